// Every thread the runtime starts runs its body through GuardThread: an
// exception that gets out of the body is caught (a runtime thread must never
// end the application's process), written on the debug channel, and handed
// to the thread's own failure handling, which turns it into the instance's
// ordinary failure (a receiver's lost connection, a sender's closed
// connection, a dropped picture); then the body runs again while the
// instance goes on.
//
// Fault points let the tests throw on a given kind of thread, or hold it
// there. Nothing happens unless a test armed the point; an unarmed check is
// one relaxed atomic load.
#pragma once

#include <atomic>
#include <functional>

namespace ndirt::debug {

// Runs `body` on the calling thread until it returns normally. When it
// throws, the exception is reported as "NDI runtime: <what> thread: ..." and
// `failed` is called once; then, while `again` says so, `body` runs again
// after a pause that grows while failures repeat (20 ms to 1 s; `again` is
// asked every 10 ms meanwhile, so a stop is never held up for long). An
// empty `again` means never again.
void GuardThread(const char* what, const std::function<void()>& body, const std::function<void()>& failed,
                 const std::function<bool()>& again) noexcept;

namespace detail {
extern std::atomic<int> g_armed_faults;
void FaultSlow(const char* where);
}  // namespace detail

// Throws std::runtime_error when a test armed faults at `where`; waits there
// while a test holds it.
inline void FaultPoint(const char* where) {
    if (detail::g_armed_faults.load(std::memory_order_relaxed) > 0) detail::FaultSlow(where);
}

// Tests: the next `times` passes through FaultPoint(where) throw (0 disarms).
void ArmFaultForTesting(const char* where, int times);
// Tests: how often `where` has thrown since it was last armed.
int FaultsThrownForTesting(const char* where);
// Tests: while held, threads that pass FaultPoint(where) wait there; letting
// go of it lets them on.
void HoldForTesting(const char* where, bool hold);
// Tests: the threads waiting at `where` now.
int HeldForTesting(const char* where);

}  // namespace ndirt::debug
