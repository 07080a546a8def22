#include "debug/guard.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "debug/channel.h"

namespace ndirt::debug {

namespace detail {
std::atomic<int> g_armed_faults{0};
}  // namespace detail

namespace {

struct Armed {
    int left = 0;
    int thrown = 0;
    bool held = false;
    int waiting = 0;
};

std::mutex& FaultMutex() {
    static std::mutex m;
    return m;
}
std::condition_variable& HoldLetGo() {
    static std::condition_variable cv;
    return cv;
}
std::map<std::string, Armed>& Faults() {
    static std::map<std::string, Armed> faults;
    return faults;
}

// Reports one failure; a thread that fails over and over is reported at the
// first failures and then only now and then.
void Report(const char* what, const std::string& reason, int failures) {
    if (failures > 3 && failures % 100 != 0) return;
    Write(std::string("NDI runtime: ") + what + " thread: " + reason + " (failure " + std::to_string(failures) +
          "); it carries on");
}

}  // namespace

void GuardThread(const char* what, const std::function<void()>& body, const std::function<void()>& failed,
                 const std::function<bool()>& again) noexcept {
    using Clock = std::chrono::steady_clock;
    int failures = 0;
    auto pause = std::chrono::milliseconds(20);
    for (;;) {
        std::string reason;
        const auto started = Clock::now();
        try {
            body();
            return;
        } catch (const std::exception& e) {
            reason = std::string("exception: ") + e.what();
        } catch (...) {
            reason = "an exception of unknown type";
        }
        // A body that ran a good while before failing starts the count afresh.
        if (Clock::now() - started > std::chrono::seconds(10)) {
            failures = 0;
            pause = std::chrono::milliseconds(20);
        }
        ++failures;
        // Whatever the failure handling itself throws ends the thread, never the process.
        auto go_on = [&again] {
            try {
                return again && again();
            } catch (...) {
                return false;
            }
        };
        try {
            Report(what, reason, failures);
            if (failed) failed();
        } catch (...) {
            return;
        }
        // Waits in short steps, asking again, so that a stop does not wait out the pause.
        const auto until = Clock::now() + pause;
        do {
            if (!go_on()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (Clock::now() < until);
        if (!go_on()) return;
        pause = pause * 2 > std::chrono::milliseconds(1000) ? std::chrono::milliseconds(1000) : pause * 2;
    }
}

namespace detail {
void FaultSlow(const char* where) {
    {
        std::unique_lock<std::mutex> lock(FaultMutex());
        auto it = Faults().find(where);
        if (it == Faults().end()) return;
        if (it->second.held) {
            ++it->second.waiting;
            HoldLetGo().wait(lock, [&] { return !it->second.held; });
            --it->second.waiting;
        }
        if (it->second.left <= 0) return;
        --it->second.left;
        ++it->second.thrown;
        g_armed_faults.fetch_sub(1, std::memory_order_relaxed);
    }
    throw std::runtime_error(std::string("fault injected at ") + where);
}
}  // namespace detail

void ArmFaultForTesting(const char* where, int times) {
    std::lock_guard<std::mutex> lock(FaultMutex());
    Armed& a = Faults()[where];
    detail::g_armed_faults.fetch_add((times > 0 ? times : 0) - a.left, std::memory_order_relaxed);
    a.left = times > 0 ? times : 0;
    a.thrown = 0;
}

void HoldForTesting(const char* where, bool hold) {
    {
        std::lock_guard<std::mutex> lock(FaultMutex());
        Armed& a = Faults()[where];
        if (a.held != hold) detail::g_armed_faults.fetch_add(hold ? 1 : -1, std::memory_order_relaxed);
        a.held = hold;
    }
    HoldLetGo().notify_all();
}

int HeldForTesting(const char* where) {
    std::lock_guard<std::mutex> lock(FaultMutex());
    auto it = Faults().find(where);
    return it == Faults().end() ? 0 : it->second.waiting;
}

int FaultsThrownForTesting(const char* where) {
    std::lock_guard<std::mutex> lock(FaultMutex());
    auto it = Faults().find(where);
    return it == Faults().end() ? 0 : it->second.thrown;
}

}  // namespace ndirt::debug
