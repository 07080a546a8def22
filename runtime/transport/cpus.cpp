#include "transport/cpus.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace ndirt::transport {

namespace {

constexpr int kMaxCpus = 4096;  // beyond any machine's count: a mask or quota above it is not believed
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

}  // namespace

std::optional<double> ParseCpuMax(const std::string& text) {
    std::istringstream in(text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || period <= 0 || quota == "max") return std::nullopt;
    char* end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    if (end == quota.c_str() || *end || q <= 0) return std::nullopt;
    const double cpus = static_cast<double>(q) / static_cast<double>(period);
    if (cpus > kMaxCpus) return std::nullopt;
    return cpus;
}

std::optional<double> CgroupCpus(const std::string& proc_self_cgroup, const CgroupReader& read) {
    // cgroup v2 has one line, "0::/some/path"; v1 hierarchies are not read.
    std::istringstream lines(proc_self_cgroup);
    std::string line, path;
    bool found = false;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
            found = true;
            break;
        }
    }
    if (!found || path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) return std::nullopt;
    std::optional<double> tightest;
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (auto text = read(path == "/" ? "cpu.max" : path.substr(1) + "/cpu.max")) {
            if (auto cpus = ParseCpuMax(*text); cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
        }
        if (path == "/") break;
        path.resize(std::max<size_t>(1, path.rfind('/')));
    }
    return tightest;
}

int UsableCpus(int affinity, std::optional<double> quota, int cap, int fallback) {
    int n = affinity > 0 && affinity <= kMaxCpus ? affinity : 0;
    if (quota && *quota > 0) {
        const int q = static_cast<int>(std::ceil(*quota - 1e-9));
        n = n ? std::min(n, q) : q;
    }
    if (!n) n = fallback;
    if (cap > 0) n = std::min(n, cap);
    return std::max(1, n);
}

int AffinityCpus() {
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    int n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
#else
    // A set sized for machines beyond CPU_SETSIZE as well.
    for (int size = 1024; size <= kMaxCpus; size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const int rc = sched_getaffinity(0, bytes, set);
        const int n = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (rc == 0) return n;
        if (errno != EINVAL) return 0;
    }
    return 0;
#endif
}

std::optional<double> SystemCgroupCpus() {
#ifdef __linux__
    auto slurp = [](const std::string& file) -> std::optional<std::string> {
        std::ifstream in(file);
        if (!in) return std::nullopt;
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const auto self = slurp("/proc/self/cgroup");
    if (!self) return std::nullopt;
    return CgroupCpus(*self, [&](const std::string& path) { return slurp(std::string(kCgroupRoot) + "/" + path); });
#else
    return std::nullopt;
#endif
}

int CoderThreads(int cap) {
    return UsableCpus(AffinityCpus(), SystemCgroupCpus(), cap, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace ndirt::transport
