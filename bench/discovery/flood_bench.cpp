// discovery_flood_bench [FLOOD_SECONDS] [POLL_MS] [COUNT]
//
// A running finder under a flood of made-up sources. Run it inside
// scripts/netns-run.sh (its settings restrict the runtime to loopback). Each
// row runs in a fresh process: a live sender (another process, 127.0.0.1) is
// listed by a finder in the row's process, which runs for 20 s (its browse
// questions are seconds apart by then) and then polls its list every
// POLL_MS (default 1000) while COUNT (default 10000) made-up sources, with
// valid records and a TTL of 4500 s, are announced over FLOOD_SECONDS (default
// 10) and for 25 s after. Printed for each row: the share of polls that listed
// the live source (goal: at least 99 % in every flood row), the most sources
// the finder listed (the cache's bound, 8192) and the row process's memory
// growth (best from a tree without sanitizers: AddressSanitizer's quarantine
// adds a few hundred MB).
//   baseline              no flood: the same polls over the same time
//   flood, other address  the flood from 127.0.0.2
//   flood, same address   the flood from the live sender's own address (what
//                         a spoofed flood on a LAN looks like): no group pays
//                         for it; the live source is kept because it answered
//                         the finder's question and the flood did not
//   same address, 2x24000 24 000 made-up sources announced twice each (as
//                         announcements repeat) over the same time
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "child_process.h"
#include "dns/message.h"
#include "dns/writer.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* kLive = "FLOODBENCH (Live)";
constexpr int kAfter = 25;  // seconds of polls after the flood
constexpr int kQuiet = 20;  // seconds the finder runs before the flood (its browses are seconds apart by then)

long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Announces `count` made-up sources from `from`:5353 over `seconds`, `rounds` times each.
void Flood(const char* from, int count, int seconds, int rounds) {
    namespace dns = ndirt::dns;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(5353);
    me.sin_addr.s_addr = inet_addr(from);
    if (bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)) != 0) {
        std::perror("flood bind");
        std::exit(2);
    }
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = inet_addr("224.0.0.251");
    const auto start = Clock::now();
    const auto span = std::chrono::milliseconds(seconds * 1000);
    for (int k = 0; k < count * rounds; ++k) {
        const int i = k % count;
        const std::string n = std::to_string(i);
        dns::Name inst(std::vector<std::string>{"FAKE" + n + " (Flood)", "_ndi", "_tcp", "local"});
        dns::Name host(std::vector<std::string>{"fake" + n, "local"});
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers.push_back(dns::MakePtr(dns::Name::FromText("_ndi._tcp.local."), inst, 4500));
        m.answers.push_back(dns::MakeSrv(inst, 6000, host, 4500, true));
        m.answers.push_back(dns::MakeTxt(inst, {"txtvers=1"}, 4500, true));
        m.answers.push_back(dns::MakeA(host, {127, 0, 1, static_cast<uint8_t>(i % 250 + 1)}, 4500, true));
        auto data = dns::Serialize(m);
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
        std::this_thread::sleep_until(start + span * (k + 1) / (count * rounds));
    }
    close(s);
}

bool ListsLive(NDIlib_find_instance_t f, uint32_t* count) {
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, count);
    for (uint32_t i = 0; i < *count; ++i) {
        if (std::strcmp(s[i].p_ndi_name, kLive) == 0) return true;
    }
    return false;
}

// One row, in this (fresh) process: prints "row LISTED POLLS MAX_SOURCES RSS_GROWTH_KB".
int Row(const std::string& from, int seconds, int poll_ms, int count, int rounds) {
    ChildProcess live(SENDER_HELPER);
    live.Send("advertise Live 5960 0");
    if (live.ReadLine(20000) != std::string("advertised ") + kLive) return 1;
    NDIlib_initialize();
    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t f = NDIlib_find_create_v2(&fc);
    uint32_t n = 0;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!ListsLive(f, &n) && Clock::now() < until) NDIlib_find_wait_for_sources(f, 100);
    if (!ListsLive(f, &n)) return 1;
    std::this_thread::sleep_for(std::chrono::seconds(kQuiet));
    const long rss_before = RssKb();
    std::thread flood;
    if (!from.empty()) flood = std::thread([&] { Flood(from.c_str(), count, seconds, rounds); });
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds + kAfter);
    int polls = 0, listed = 0;
    uint32_t most = 0;
    for (auto next = start + std::chrono::milliseconds(poll_ms); next <= end; next += std::chrono::milliseconds(poll_ms)) {
        std::this_thread::sleep_until(next);
        ++polls;
        listed += ListsLive(f, &n) ? 1 : 0;
        most = std::max(most, n);
    }
    if (flood.joinable()) flood.join();
    std::printf("row %d %d %u %ld\n", listed, polls, most, RssKb() - rss_before);
    std::fflush(stdout);
    NDIlib_find_destroy(f);
    NDIlib_destroy();
    live.Send("quit");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "row") {
        if (argc < 7) return 2;
        return Row(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int poll_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int count = argc > 3 ? std::atoi(argv[3]) : 10000;
    char dir[] = "/tmp/orvelin-disc-flood-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    std::string path = std::string(dir) + "/ndi-config.v1.json";
    std::FILE* cf = std::fopen(path.c_str(), "w");
    if (!cf) return 2;
    std::fputs(R"({"ndi": {"machinename": "FLOODBENCH", "adapters": {"allowed": ["127.0.0.1"]}}})", cf);
    std::fclose(cf);
    setenv("NDI_CONFIG_DIR", dir, 1);

    std::printf("A running finder polled every %d ms while %d made-up sources arrive over %d s (and %d s after)\n",
                poll_ms, count, seconds, kAfter);
    std::printf("%-22s %16s %12s %14s\n", "", "live listed", "most listed", "memory growth");
    struct Case {
        const char* what;
        const char* from;
        int count;
        int rounds;
    };
    int status = 0;
    for (const Case& c : {Case{"baseline (no flood)", "", count, 1}, Case{"flood, other address", "127.0.0.2", count, 1},
                          Case{"flood, same address", "127.0.0.1", count, 1},
                          Case{"same address, 2x24000", "127.0.0.1", 24000, 2}}) {
        std::fflush(stdout);
        int pipe_fd[2];
        if (pipe(pipe_fd) != 0) return 2;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipe_fd[1], 1);
            close(pipe_fd[0]);
            close(pipe_fd[1]);
            execl("/proc/self/exe", argv[0], "row", c.from, std::to_string(seconds).c_str(),
                  std::to_string(poll_ms).c_str(), std::to_string(c.count).c_str(), std::to_string(c.rounds).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_fd[1]);
        std::string out;
        char buf[256];
        for (ssize_t got; (got = read(pipe_fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(got));
        close(pipe_fd[0]);
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        int listed = 0, polls = 0;
        unsigned most = 0;
        long growth = 0;
        const size_t at = out.find("row ");
        if (at == std::string::npos ||
            std::sscanf(out.c_str() + at, "row %d %d %u %ld", &listed, &polls, &most, &growth) != 4 || polls == 0) {
            std::printf("%-22s failed: %s\n", c.what, out.c_str());
            status = 1;
            continue;
        }
        std::printf("%-22s %6.1f %% (%d/%d) %12u %11.1f MB\n", c.what, 100.0 * listed / polls, listed, polls, most,
                    growth / 1024.0);
    }
    std::printf("goal: at least 99 %% in every flood row; at most 8192 listed (the cache's bound)\n");
    return status;
}
