#include "stdout_reader.h"

#include <atomic>
#include <cstdio>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvelin::tools {

namespace {
std::atomic<bool> g_gone{false};
}  // namespace

void WatchStdoutReader(void (*on_gone)()) {
#ifndef _WIN32
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    // Polled for no event at all, the writing end of a pipe still reports
    // POLLERR once the last reader has closed it.
    std::thread([on_gone] {
        for (;;) {
            pollfd p{STDOUT_FILENO, 0, 0};
            const int n = poll(&p, 1, -1);
            if (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
        }
        g_gone.store(true);
        on_gone();
    }).detach();
#else
    (void)on_gone;
#endif
}

bool StdoutReaderGone() { return g_gone.load(); }

void ExitIfStdoutReaderGone() {
    std::fflush(stdout);
#ifndef _WIN32
    if (!g_gone.load()) return;
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGPIPE);
    _exit(141);  // not reached
#endif
}

}  // namespace orvelin::tools
