// The CPUs this process may use, for sizing the coder's threads.
//
// std::thread::hardware_concurrency() counts the machine's cores; a process
// limited to fewer (taskset, a container's cpuset, a Windows affinity mask)
// or given a CPU quota (cgroup v2 cpu.max) gains nothing from threads beyond
// what it may run at once. The parsing and the walk up the cgroup tree are
// pure functions, fed the files' contents, so that they can be tested with
// made-up machines.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ndirt::transport {

// The CPUs of a cgroup v2 `cpu.max` ("QUOTA PERIOD" in microseconds, or
// "max PERIOD"): QUOTA/PERIOD (fractions of a CPU kept), or nothing when it
// is unlimited or not understood.
std::optional<double> ParseCpuMax(const std::string& text);

// Reads one file under the cgroup mount ("" is its root), nothing when absent.
using CgroupReader = std::function<std::optional<std::string>(const std::string& path)>;

// The tightest cpu.max on the way from this process's cgroup (named in
// /proc/self/cgroup's "0::PATH" line, `proc_self_cgroup`) up to the root:
// a quota anywhere above limits everything below it.
std::optional<double> CgroupCpus(const std::string& proc_self_cgroup, const CgroupReader& read);

// Threads for `affinity` CPUs (0: not known) under a quota of `quota` CPUs
// (rounded up: a quota of 1.5 keeps two threads busy half of the time) and
// `cap` (0: none), at least one; `fallback` when nothing is known.
int UsableCpus(int affinity, std::optional<double> quota, int cap, int fallback);

// This process's affinity mask (sched_getaffinity, GetProcessAffinityMask):
// CPUs in it, 0 when it cannot be read.
int AffinityCpus();
// This process's cgroup v2 quota (Linux; nothing elsewhere).
std::optional<double> SystemCgroupCpus();

// Coding threads for this process: its usable CPUs, at most `cap` (0: no cap).
int CoderThreads(int cap);

}  // namespace ndirt::transport
