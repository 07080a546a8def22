// Waiting in tests for something to happen, rather than for a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace orvelin::test {

// Asks `done` every `step_ms` until it holds (true) or `ms` have passed
// (false, after asking a last time).
template <typename F>
bool WaitFor(F&& done, int ms = 10000, int step_ms = 5) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
    return true;
}

}  // namespace orvelin::test
