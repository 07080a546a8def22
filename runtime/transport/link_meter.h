// What one connection carries: the rate at which its bytes actually leave
// (bytes written less what still waits in the socket's send queue), and the
// coding rate that connection should get so that its pictures fit its link.
//
// The rate follows the link in the manner of TCP's own control: while the
// backlog (the socket's unsent bytes and the pictures waiting in the
// connection's queue) stays short, the rate a connection may get climbs by a
// small step a period; when the backlog grows longer than a few pictures'
// time, or the connection's queue had to lose a picture, it falls to a little
// under the rate that was measured leaving. The quality of what is coded for
// it goes down before pictures are lost, and back up when the link frees.
//
// Bytes on their way (sent, not yet acknowledged: about rate x round trip)
// are not backlog: on a long link they alone would be more than a few
// pictures' time, and cutting the rate would not shorten them. Where TCP says
// which bytes are in flight (LinkState), the unsent ones, the connection's
// queue and what is in flight beyond what the path holds without queues
// (rate x the shortest round trip: the rest waits in a queue along the way)
// count; where it says only how many are unacknowledged, what the round trip
// holds at the measured rate is taken off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ndirt::transport {

// What TCP says of a connection at one sample (net::TcpSocket::Stats).
struct LinkState {
    int64_t unsent = -1;         // written, not sent yet; with in_flight -1: not acknowledged yet (-1: unknown)
    int64_t in_flight = -1;      // sent, not acknowledged yet (-1: unknown)
    double delivery_bps = 0;     // TCP's delivery rate (0: unknown)
    bool app_limited = false;    // ... measured while we had too little to send
    double rtt_s = 0;            // smoothed round trip (0: unknown)
    double min_rtt_s = 0;        // the shortest round trip seen (0: unknown)
    uint64_t retransmitted = 0;  // bytes sent again so far
    bool model_based = false;    // TCP paces at a model of the path (BBR) rather than halving at a loss
};

class LinkMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr double kUnlimited = 1e12;  // bits a second: no limit seen
    static constexpr double kFloor = 1e6;       // the rate never falls below 1 Mbit/s
    static constexpr auto kPeriod = std::chrono::milliseconds(100);

    // Called by the connection's writer before each write (and every period
    // while it has nothing to write): bytes written so
    // far, the socket's unsent bytes (TcpSocket::Unsent; -1 when unknown:
    // then what the writes completed counts as having left) and the bytes
    // waiting in the connection's queue. What still waits when the next
    // message is about to be written is the backlog: a link that keeps up
    // has carried the previous message by then.
    void Sample(uint64_t written, int64_t unsent, size_t queued, Clock::time_point now) {
        LinkState link;
        link.unsent = unsent;
        Sample(written, link, queued, now);
    }
    // The same with what TCP says of the connection.
    void Sample(uint64_t written, const LinkState& link, size_t queued, Clock::time_point now);
    // The connection's queue lost a picture: the link is behind.
    void Lost() { lost_.store(true, std::memory_order_relaxed); }
    // Bytes queued for the connection (what it is offered); any thread.
    void Offered(size_t bytes) { offered_bytes_.fetch_add(bytes, std::memory_order_relaxed); }

    // The rate (bits a second) this connection's pictures may take; any
    // thread. kUnlimited until the link has shown a limit.
    double Target() const { return target_.load(std::memory_order_relaxed); }
    // The rate last measured leaving (bits a second); any thread.
    double Measured() const { return measured_.load(std::memory_order_relaxed); }
    // TCP's round trip at the last sample (seconds, 0: unknown), and the
    // share of the bytes sent in the last period that went again; any thread.
    double Rtt() const { return rtt_.load(std::memory_order_relaxed); }
    double Retransmitted() const { return retrans_share_.load(std::memory_order_relaxed); }
    // TCP's delivery rate while the connection had enough to send, smoothed
    // (bits a second, 0: unknown); any thread. Reported, not steering: its
    // samples of a burst into a shaper's bucket run far above the link.
    double Delivered() const { return delivered_store_.load(std::memory_order_relaxed); }

private:
    bool started_ = false;
    Clock::time_point last_{};
    uint64_t last_left_ = 0;
    double rate_ = 0;     // smoothed bits a second that left
    double backlog_ = kUnlimited;  // the smallest backlog of the period so far, bits
    double offered_ = 0;  // smoothed bits a second offered
    double peak_ = 0;     // the highest rate that left lately (slowly forgotten)
    double delivered_ = 0;  // TCP's delivery rate while not app-limited, smoothed
    uint64_t last_retrans_ = 0;
    bool model_based_ = false;  // at the last sample
    std::atomic<uint64_t> offered_bytes_{0};
    uint64_t last_offered_ = 0;
    std::atomic<bool> lost_{false};
    std::atomic<double> target_{kUnlimited};
    std::atomic<double> measured_{0};
    std::atomic<double> rtt_{0};
    std::atomic<double> delivered_store_{0};
    std::atomic<double> retrans_share_{0};
};

}  // namespace ndirt::transport
