#include "transport/link_meter.h"

#include <algorithm>

namespace ndirt::transport {

void LinkMeter::Sample(uint64_t written, const LinkState& link, size_t queued, Clock::time_point now) {
    uint64_t waiting = link.unsent > 0 ? static_cast<uint64_t>(link.unsent) : 0;
    if (link.in_flight > 0) {
        // In flight beyond what the path holds at the rate that left waits in
        // a queue on the way (the round trip unknown: all of it).
        const double path = link.min_rtt_s > 0 ? rate_ / 8.0 * link.min_rtt_s : 0;
        const double queued_on_the_way = static_cast<double>(link.in_flight) - path;
        if (queued_on_the_way > 0) waiting += static_cast<uint64_t>(queued_on_the_way);
    } else if (link.in_flight < 0 && link.rtt_s > 0 && rate_ > 0) {
        // Only the unacknowledged bytes known: what the round trip holds at
        // the rate that left is on its way, not waiting.
        const auto on_the_way = static_cast<uint64_t>(rate_ / 8.0 * link.rtt_s);
        waiting = waiting > on_the_way ? waiting - on_the_way : 0;
    }
    const uint64_t left = std::max(last_left_, waiting <= written ? written - waiting : 0);
    if (link.rtt_s > 0) rtt_.store(link.rtt_s, std::memory_order_relaxed);
    model_based_ = link.model_based;
    if (link.delivery_bps > 0 && !link.app_limited)
        delivered_ = delivered_ <= 0 ? link.delivery_bps : 0.9 * delivered_ + 0.1 * link.delivery_bps;
    if (!started_) {
        started_ = true;
        last_ = now;
        last_left_ = left;
        last_retrans_ = link.retransmitted;
        return;
    }
    const double now_backlog = static_cast<double>(waiting + queued) * 8.0;
    backlog_ = std::min(backlog_, now_backlog);
    if (now - last_ < kPeriod) return;
    const double secs = std::chrono::duration<double>(now - last_).count();
    if (secs <= 0) return;
    const double r = static_cast<double>(left - last_left_) * 8.0 / secs;
    const uint64_t offered_total = offered_bytes_.load(std::memory_order_relaxed);
    const double o = static_cast<double>(offered_total - last_offered_) * 8.0 / secs;
    const uint64_t retrans = link.retransmitted >= last_retrans_ ? link.retransmitted - last_retrans_ : 0;
    retrans_share_.store(left > last_left_ ? static_cast<double>(retrans) / static_cast<double>(left - last_left_) : 0,
                         std::memory_order_relaxed);
    last_retrans_ = link.retransmitted;
    last_ = now;
    last_left_ = left;
    last_offered_ = offered_total;
    rate_ = rate_ <= 0 ? r : 0.6 * rate_ + 0.4 * r;
    peak_ = std::max(0.97 * peak_, rate_);
    delivered_store_.store(delivered_, std::memory_order_relaxed);
    offered_ = offered_ <= 0 ? o : 0.6 * offered_ + 0.4 * o;
    measured_.store(rate_, std::memory_order_relaxed);

    // The smallest backlog of the period, in bits: what never drained
    // (a picture just written, or a receiver that paused, drain again).
    const double backlog = backlog_;
    backlog_ = kUnlimited;
    const double pace = std::max(rate_, kFloor);
    const double flow = std::max(offered_, pace);  // bits a second offered (or leaving, if more)
    double target = target_.load(std::memory_order_relaxed);
    const bool lost = lost_.exchange(false, std::memory_order_relaxed);
    if (backlog > std::max(8.0 * 64 * 1024, 0.05 * flow)) {
        // Behind (the link was busy all along, so what left is what it
        // carries): a little under that, so that the backlog drains.
        target = std::max(kFloor, std::min(target, 0.85 * pace));
    } else if (lost) {
        // A picture lost without a lasting backlog (a burst): a fifth less
        // than was offered.
        target = std::max(kFloor, std::min(target, 0.8 * std::max(offered_, pace)));
    } else if (backlog < std::max(8.0 * 32 * 1024, 0.035 * flow)) {
        // Keeping up (or nothing offered): a step up, until it no longer
        // limits anything; quickly while well under what the link has
        // carried lately.
        // Under a loss-based TCP (reno, CUBIC), above what it has measured
        // the connection delivering (while it had enough to send) only by
        // small steps: it carries a smooth flow under that, and a probe
        // beyond it ends in a queue. BBR's own probing finds the room.
        const bool careful = !model_based_ && delivered_ > 0 && target > delivered_;
        const double step = target < 0.5 * peak_ ? 1.25 : careful ? 1.01 : 1.04;
        target = target * step;
        if (target > 8.0 * pace + 1e9) target = kUnlimited;
    }
    target_.store(std::min(target, kUnlimited), std::memory_order_relaxed);
}

}  // namespace ndirt::transport
