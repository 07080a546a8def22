// The CPUs the coder sizes itself by: cgroup v2 cpu.max parsed, the tightest
// quota on the way up the tree, the affinity mask and the cap combined; and
// the real affinity mask followed (a thread limited to one CPU).
#include "transport/cpus.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

#include "transport/coder_pool.h"

namespace ndirt::transport {
namespace {

TEST(Cpus, ParseCpuMax) {
    struct Case {
        const char* text;
        std::optional<double> cpus;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0}, {"150000 100000", 1.5},
        {"50000 100000", 0.5},          {"", std::nullopt},        {"max", std::nullopt},
        {"abc 100000", std::nullopt},   {"100000 0", std::nullopt}, {"-5 100000", std::nullopt},
        {"0 100000", std::nullopt},     {"12x 100000", std::nullopt}, {"900000000000 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseCpuMax(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(Cpus, TightestQuotaUpTheTree) {
    // A made-up cgroup mount: path below the mount -> the file's contents.
    const std::map<std::string, std::string> files = {
        {"cpu.max", "300000 100000"},            // the root of a cgroup namespace (a container)
        {"box/cpu.max", "200000 100000"},
        {"box/svc/cpu.max", "max 100000"},       // no quota of its own: its parent's holds
        {"box/svc/job/cpu.max", "400000 100000"},
        {"open/cpu.max", "max 100000"},
        {"small/cpu.max", "50000 100000"},
        {"small/big/cpu.max", "800000 100000"},
    };
    int reads = 0;
    const CgroupReader read = [&](const std::string& path) -> std::optional<std::string> {
        ++reads;
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        const char* proc_self_cgroup;
        std::optional<double> cpus;
    };
    const Case cases[] = {
        {"0::/box/svc/job\n", 2.0},
        {"0::/box/svc/\n", 2.0},
        {"0::/small/big\n", 0.5},
        {"0::/open\n", 3.0},
        {"0::/\n", 3.0},
        {"0::/absent/path\n", 3.0},
        {"12:cpu,cpuacct:/box\n4:memory:/x\n0::/small\n", 0.5},  // hybrid: the v2 line counts
        {"12:cpu,cpuacct:/box\n", std::nullopt},                   // v1 only: not read
        {"0::/box/../small\n", std::nullopt},
        {"0::relative\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(CgroupCpus(c.proc_self_cgroup, read), c.cpus) << c.proc_self_cgroup;
    EXPECT_GT(reads, 0);
}

TEST(Cpus, UsableCombinesMaskQuotaAndCap) {
    struct Case {
        int affinity;
        std::optional<double> quota;
        int cap, fallback, want;
    };
    const Case cases[] = {
        {2, std::nullopt, 0, 15, 2},   // taskset -c 12,13 on a 15-core machine
        {0, std::nullopt, 0, 15, 15},  // no mask known: the machine's count
        {15, 1.5, 0, 15, 2},           // a quota of 1.5 CPUs keeps two threads busy
        {15, 0.5, 0, 15, 1},
        {4, 8.0, 0, 15, 4},            // the mask is tighter than the quota
        {0, 3.0, 0, 15, 3},
        {15, std::nullopt, 3, 15, 3},  // the cap
        {2, std::nullopt, 8, 15, 2},   // a cap above what may run changes nothing
        {0, std::nullopt, 0, 0, 1},    // nothing known at all: one
        {100000, std::nullopt, 0, 6, 6},  // a mask beyond belief is not believed
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsableCpus(c.affinity, c.quota, c.cap, c.fallback), c.want)
            << c.affinity << " CPUs in the mask, quota " << (c.quota ? *c.quota : -1) << ", cap " << c.cap;
}

#ifdef __linux__
// A thread limited to one CPU of its mask: the mask says one, and so does the
// coder's count (never more than the mask, whatever the quota).
TEST(Cpus, FollowsTheAffinityMask) {
    const int all = AffinityCpus();
    ASSERT_GE(all, 1);
    EXPECT_LE(CoderThreads(0), all);
    EXPECT_EQ(CoderThreads(1), 1);
    int one = -1, threads_one = -1, pool_threads = -1, capped = -1;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
        ASSERT_LT(first, CPU_SETSIZE);
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        one = AffinityCpus();
        threads_one = CoderThreads(0);
        capped = CoderThreads(4);
        CoderPool pool(80, 0, CoderPool::Hooks{});
        pool_threads = pool.Threads();
    }).join();
    EXPECT_EQ(one, 1);
    EXPECT_EQ(threads_one, 1);
    EXPECT_EQ(capped, 1);
    EXPECT_EQ(pool_threads, 2);  // the pool keeps a helper beside its coder thread
}
#endif

}  // namespace
}  // namespace ndirt::transport
