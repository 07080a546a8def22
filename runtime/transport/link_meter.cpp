#include "transport/link_meter.h"

#include <algorithm>

namespace ndirt::transport {

void LinkMeter::Sample(uint64_t written, int64_t unsent, size_t queued, Clock::time_point now) {
    const uint64_t waiting = unsent > 0 ? static_cast<uint64_t>(unsent) : 0;
    const uint64_t left = std::max(last_left_, waiting <= written ? written - waiting : 0);
    if (!started_) {
        started_ = true;
        last_ = now;
        last_left_ = left;
        return;
    }
    if (now - last_ < kPeriod) return;
    const double secs = std::chrono::duration<double>(now - last_).count();
    if (secs <= 0) return;
    const double r = static_cast<double>(left - last_left_) * 8.0 / secs;
    last_ = now;
    last_left_ = left;
    rate_ = rate_ <= 0 ? r : 0.6 * rate_ + 0.4 * r;
    measured_.store(rate_, std::memory_order_relaxed);

    const double backlog = static_cast<double>(waiting + queued) * 8.0;  // bits
    const double pace = std::max(rate_, kFloor);
    double target = target_.load(std::memory_order_relaxed);
    const bool lost = lost_.exchange(false, std::memory_order_relaxed);
    if (lost || (backlog > 0.04 * pace && backlog > 8.0 * 64 * 1024)) {
        // Behind: a little under what leaves, so that the backlog drains.
        target = std::max(kFloor, std::min(target, 0.85 * pace));
    } else if (backlog < 0.015 * pace || backlog < 8.0 * 16 * 1024) {
        // Keeping up: a small step up, until it no longer limits anything.
        target = target * 1.04;
        if (target > 8.0 * pace + 1e9) target = kUnlimited;
    }
    target_.store(std::min(target, kUnlimited), std::memory_order_relaxed);
}

}  // namespace ndirt::transport
