// discovery_scale_bench [STEADY_SECONDS] [PROCESSES] [COUNT...]
//
// Discovery at scale, in one namespace (run it inside scripts/netns-run.sh;
// its settings restrict the runtime to loopback). For each COUNT (default
// 1000 and 5000) the sources are advertised from PROCESSES sender processes
// (default 5) while a finder in this process is running, and it prints:
//   - the time from starting the senders until the running finder lists all,
//   - the time a new finder in a fresh process (empty cache) needs to list all
//     from its first query,
//   - the mDNS packets and bytes on the group per source per hour over
//     STEADY_SECONDS (default 150: one refresh cycle of the 120 s records)
//     once the announcements are over, beside what RFC 6762's refresh
//     schedule needs,
//   - the time until the running finder lists one new source while COUNT are
//     known, beside the shortest time RFC 6762's probing allows,
//   - the finder process's memory growth per source.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Counts what is sent to the group, as one more member of it.
class GroupCounter {
public:
    GroupCounter() {
        s_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(s_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        int buf = 8 << 20;
        setsockopt(s_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(5353);
        bind(s_, reinterpret_cast<sockaddr*>(&me), sizeof(me));
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(s_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m));
        thread_ = std::thread([this] { Run(); });
    }
    ~GroupCounter() {
        stop_ = true;
        thread_.join();
        close(s_);
    }
    void Reset() {
        packets_ = 0;
        bytes_ = 0;
    }
    long Packets() const { return packets_; }
    long Bytes() const { return bytes_; }

private:
    void Run() {
        static uint8_t buf[65536];
        while (!stop_) {
            pollfd p{s_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(s_, buf, sizeof(buf), 0);
            if (n > 0) {
                ++packets_;
                bytes_ += n;
            }
        }
    }
    int s_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> packets_{0}, bytes_{0};
    std::thread thread_;
};

uint32_t Count(NDIlib_find_instance_t f) {
    uint32_t n = 0;
    NDIlib_find_get_current_sources(f, &n);
    return n;
}

// Waits until the finder lists at least `n`; seconds since `start`, or -1.
double WaitForCount(NDIlib_find_instance_t f, uint32_t n, Clock::time_point start, int timeout_s) {
    while (Count(f) < n) {
        if (Clock::now() - start > std::chrono::seconds(timeout_s)) return -1;
        NDIlib_find_wait_for_sources(f, 100);
    }
    return Secs(Clock::now() - start);
}

void RunScale(int count, int procs, int steady_s, NDIlib_find_instance_t finder, GroupCounter& group) {
    const long rss0 = RssKb();
    const uint32_t before = Count(finder);
    std::vector<std::unique_ptr<ChildProcess>> senders;
    const auto start = Clock::now();
    for (int p = 0; p < procs; ++p) {
        senders.push_back(std::make_unique<ChildProcess>(SENDER_HELPER));
        senders.back()->Send("many S" + std::to_string(count) + "x" + std::to_string(p) + " " +
                             std::to_string(count / procs) + " " + std::to_string(6000 + p));
    }
    const double all = WaitForCount(finder, before + static_cast<uint32_t>(count), start, 120);
    for (auto& s : senders) s->ReadLine(120000);
    const double announced = Secs(Clock::now() - start);
    std::printf("%5d sources: running finder lists all after %.2f s (senders announced all after %.2f s)\n", count,
                all, announced);

    ChildProcess fresh(SENDER_HELPER);
    fresh.Send("findall " + std::to_string(before + count) + " 30000");
    std::printf("%5d sources: a new finder in a fresh process: %s (listed, ms)\n", count, fresh.ReadLine(40000).c_str());

    std::this_thread::sleep_for(std::chrono::seconds(5));  // the last announcements are over
    group.Reset();
    std::this_thread::sleep_for(std::chrono::seconds(steady_s));
    const double hours = steady_s / 3600.0;
    std::printf("%5d sources: steady state over %d s: %.1f packets and %.0f bytes per source per hour "
                "(RFC 6762 refresh of the 120 s records at 80 %% of their life: %.1f answers per source per hour)\n",
                count, steady_s, group.Packets() / hours / count, group.Bytes() / hours / count, 3600.0 / 96.0);

    ChildProcess extra(SENDER_HELPER);
    const auto t = Clock::now();
    extra.Send("advertise New_" + std::to_string(count) + " 7000");
    const double one = WaitForCount(finder, Count(finder) + 1, t, 30);
    std::printf("%5d sources: one new source listed after %.2f s (RFC 6762 probing alone takes 0.50-0.75 s)\n", count,
                one);
    std::printf("%5d sources: finder process memory +%ld KB, %.2f KB per source\n", count, RssKb() - rss0,
                double(RssKb() - rss0) / count);
    // Ended by "quit", the senders say goodbye before they exit.
    for (auto& s : senders) s->Send("quit");
    extra.Send("quit");
    fresh.Send("quit");
    std::this_thread::sleep_for(std::chrono::seconds(3));
}

}  // namespace

int main(int argc, char** argv) {
    const int steady_s = argc > 1 ? std::atoi(argv[1]) : 150;
    const int procs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<int> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1000, 5000};
    char dir[] = "/tmp/orvelin-disc-scale-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    std::string path = std::string(dir) + "/ndi-config.v1.json";
    std::FILE* cf = std::fopen(path.c_str(), "w");
    if (!cf) return 2;
    std::fputs(R"({"ndi": {"machinename": "SCALE", "adapters": {"allowed": ["127.0.0.1"]}}})", cf);
    std::fclose(cf);
    setenv("NDI_CONFIG_DIR", dir, 1);

    NDIlib_initialize();
    GroupCounter group;
    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t f = NDIlib_find_create_v2(&fc);
    if (!f) {
        std::fprintf(stderr, "no finder\n");
        return 1;
    }
    for (int count : counts) {
        RunScale(count, procs, steady_s, f, group);
    }
    NDIlib_find_destroy(f);
    NDIlib_destroy();
    return 0;
}
