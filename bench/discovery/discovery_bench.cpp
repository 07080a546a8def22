// discovery_bench [runs]
//
// A finder in this process, a sender in a child process. Each run advertises a
// new source in the child and measures until this process's finder lists it
// with its address, then withdraws it and measures until the finder drops it.
// Prints the median and the worst of each. Restricted to loopback by its own
// settings file; run it inside scripts/netns-run.sh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Has(NDIlib_find_instance_t f, const std::string& name, const std::string& address) {
    uint32_t n = 0;
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, &n);
    for (uint32_t i = 0; i < n; ++i) {
        if (name == s[i].p_ndi_name && (address.empty() || address == s[i].p_url_address)) return true;
    }
    return false;
}

// Waits for the finder to report changes until `want` holds; the time it held, or -1.
double WaitUntil(NDIlib_find_instance_t f, Clock::time_point start, bool present, const std::string& name,
                 const std::string& address) {
    auto deadline = start + std::chrono::seconds(10);
    for (;;) {
        if (Has(f, name, address) == present) return Ms(Clock::now() - start);
        if (Clock::now() >= deadline) return -1;
        NDIlib_find_wait_for_sources(f, 100);
    }
}

void Report(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    std::printf("%-22s runs %zu  median %7.1f ms  best %7.1f ms  worst %7.1f ms\n", what, v.size(), median, v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 25;
    if (runs < 1) runs = 1;
    char dir[] = "/tmp/orvelin-disc-bench-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    std::string path = std::string(dir) + "/ndi-config.v1.json";
    std::FILE* cf = std::fopen(path.c_str(), "w");
    if (!cf) return 2;
    std::fputs(R"({"ndi": {"machinename": "BENCH", "adapters": {"allowed": ["127.0.0.1"]}}})", cf);
    std::fclose(cf);
    setenv("NDI_CONFIG_DIR", dir, 1);

    NDIlib_initialize();
    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t f = NDIlib_find_create_v2(&fc);
    if (!f) {
        std::fprintf(stderr, "no finder\n");
        return 1;
    }
    ChildProcess sender(SENDER_HELPER);
    std::vector<double> listed, gone;
    for (int i = 0; i < runs; ++i) {
        const std::string source = "Bench " + std::to_string(i);
        const std::string full = "BENCH (" + source + ")";
        const int port = 5961 + (i % 10);
        auto t0 = Clock::now();
        sender.Send("advertise Bench_" + std::to_string(i) + " " + std::to_string(port));
        double l = WaitUntil(f, t0, true, full, "127.0.0.1:" + std::to_string(port));
        if (sender.ReadLine(10000).rfind("advertised ", 0) != 0 || l < 0) {
            std::fprintf(stderr, "run %d: not listed\n", i);
            return 1;
        }
        auto t1 = Clock::now();
        sender.Send("withdraw");
        double g = WaitUntil(f, t1, false, full, "");
        sender.ReadLine(5000);
        if (g < 0) {
            std::fprintf(stderr, "run %d: not gone\n", i);
            return 1;
        }
        listed.push_back(l);
        gone.push_back(g);
    }
    Report("create -> listed", listed);
    Report("destroy -> gone", gone);
    NDIlib_find_destroy(f);
    NDIlib_destroy();
    return 0;
}
