// The rate of a connection follows its link: the link meter against a
// simulated link (a send queue that drains at the link's rate), the tiers
// that connections of different rates are coded in, and the rate controller
// taking a new target.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "codec/rate.h"
#include "transport/link_meter.h"
#include "transport/tiers.h"

using namespace ndirt::transport;
using Clock = std::chrono::steady_clock;

namespace {

// A sender offering min(ceiling, the meter's target) into a socket whose
// queue drains at `link` bits a second.
struct SimLink {
    LinkMeter meter;
    double ceiling = 150e6;
    double link = 100e6;
    double written = 0, queued = 0;  // bytes
    Clock::time_point t = Clock::time_point{} + std::chrono::hours(1);
    double max_queue_s = 0;  // the longest the queue got, in seconds of the link

    void Run(double seconds) {
        const double dt = 0.005;
        for (double s = 0; s < seconds; s += dt) {
            const double offered = std::min(ceiling, meter.Target());
            written += offered / 8 * dt;
            queued = std::max(0.0, queued + offered / 8 * dt - link / 8 * dt);
            t += std::chrono::microseconds(5000);
            meter.Sample(static_cast<uint64_t>(written), static_cast<int64_t>(queued), 0, t);
            max_queue_s = std::max(max_queue_s, queued * 8 / link);
        }
    }
};

TEST(LinkMeter, TargetFollowsTheLinkDownAndBackUp) {
    SimLink sim;
    sim.Run(1.0);  // settles under the 100 Mbit/s link
    sim.max_queue_s = 0;
    sim.Run(4.0);
    EXPECT_LT(sim.meter.Target(), 100e6);
    EXPECT_GT(sim.meter.Target(), 60e6);
    EXPECT_LT(sim.max_queue_s, 0.1);  // never more than 100 ms waiting
    EXPECT_NEAR(sim.meter.Measured(), std::min(sim.ceiling, sim.meter.Target()), 25e6);
    // The link frees: back up to the ceiling within a few seconds.
    sim.link = 1e9;
    sim.Run(4.0);
    EXPECT_GE(sim.meter.Target(), sim.ceiling);
    // And a slower one again.
    sim.link = 50e6;
    sim.Run(4.0);
    EXPECT_LT(sim.meter.Target(), 50e6);
    EXPECT_GT(sim.meter.Target(), 30e6);
}

TEST(LinkMeter, LostPictureLowersTheTarget) {
    SimLink sim;
    sim.link = 1e9;
    sim.Run(2.0);
    ASSERT_GE(sim.meter.Target(), sim.ceiling);
    sim.meter.Lost();
    sim.Run(0.15);
    EXPECT_LT(sim.meter.Target(), sim.ceiling);
}

// A long link under TCP: bytes leave the socket at most at the rate the
// connection carries (`carried`: the link's rate, or less where loss holds a
// congestion control back) and within its window, and are acknowledged one
// round trip after they left. The socket reports what TCP_INFO says: bytes
// not sent yet, bytes in flight, the delivery rate over the last round trip,
// the round trip and the bytes sent again (`loss` of what left).
struct LongLink {
    LinkMeter meter;
    double ceiling = 150e6;  // what the coder would take unlimited
    double carried = 100e6;  // bits a second
    double rtt = 0.05;       // seconds
    double loss = 0;         // share of the bytes sent again
    bool in_flight_known = true;  // false: only the unacknowledged bytes (and the round trip) are known
    double window_rtts = 1.25;    // TCP's window, in round trips of `carried`
    bool model_based = true;      // BBR; false: a loss-based TCP
    double sawtooth_s = 0;        // > 0: a loss-based TCP's window, halved at a loss every this many seconds
    double carried_sum = 0, offered_sum = 0;  // bits, after Reset()
    double written = 0, notsent = 0, in_flight = 0, retrans = 0;  // bytes
    std::deque<std::pair<double, double>> flight;  // (time sent, bytes)
    std::deque<std::pair<double, double>> acked;   // (time acknowledged, bytes), the last round trip
    double acked_window = 0;
    double t = 0;
    double max_wait_s = 0;  // the longest the unsent bytes took to leave, after Reset()

    void Reset() { max_wait_s = 0, carried_sum = 0, offered_sum = 0, lost = 0; }
    int lost = 0;  // pictures' worth the connection's queue lost, after Reset()
    void Run(double seconds) {
        const double dt = 0.001;
        const auto base = Clock::time_point{} + std::chrono::hours(1);
        for (double end = t + seconds; t < end; t += dt) {
            const double offered = std::min(ceiling, meter.Target()) / 8 * dt;
            // The socket takes what fits its buffer; the connection's queue
            // loses a picture's worth of what does not.
            // (TCP grows the buffer with its window: a few windows' worth)
            const double sndbuf = std::min(4.0 * (1 << 20), std::max(128.0 * 1024, 4 * carried / 8 * rtt * window_rtts));
            if (notsent + in_flight + offered > sndbuf) {
                meter.Lost();
                ++lost;
            } else {
                written += offered, notsent += offered;
            }
            // (the sawtooth: halved at the loss, then grown back linearly)
            const double tooth = sawtooth_s > 0 ? 0.5 + 0.5 * std::fmod(t, sawtooth_s) / sawtooth_s : 1.0;
            const double window = carried / 8 * rtt * window_rtts * tooth;
            const double send = std::max(0.0, std::min({notsent, carried / 8 * dt, window - in_flight}));
            if (send > 0) flight.emplace_back(t, send), notsent -= send, in_flight += send, retrans += loss * send;
            while (!flight.empty() && flight.front().first + rtt <= t) {
                in_flight -= flight.front().second;
                acked.emplace_back(t, flight.front().second), acked_window += flight.front().second;
                flight.pop_front();
            }
            while (!acked.empty() && acked.front().first + rtt < t) acked_window -= acked.front().second, acked.pop_front();
            LinkState link;
            link.unsent = static_cast<int64_t>(in_flight_known ? notsent : notsent + in_flight);
            link.in_flight = in_flight_known ? static_cast<int64_t>(in_flight) : -1;
            link.delivery_bps = in_flight_known ? acked_window * 8 / rtt : 0;
            link.app_limited = notsent < 1;
            link.rtt_s = rtt, link.min_rtt_s = rtt;
            link.retransmitted = static_cast<uint64_t>(retrans);
            link.model_based = model_based;
            meter.Sample(static_cast<uint64_t>(written), link, 0,
                         base + std::chrono::microseconds(static_cast<int64_t>(t * 1e6)));
            max_wait_s = std::max(max_wait_s, notsent * 8 / (carried * tooth));
            carried_sum += carried * tooth * dt, offered_sum += std::min(ceiling, meter.Target()) * dt;
        }
    }
};

struct LongLinkCase {
    const char* name;
    double carried, rtt, loss;
    bool in_flight_known;
    double window_rtts;
    bool model_based = true;
};

std::ostream& operator<<(std::ostream& os, const LongLinkCase& c) { return os << c.name; }

class LongLinks : public ::testing::TestWithParam<LongLinkCase> {};

// On a long link the rate stays near what the connection carries (at least
// 70 % of it, or the ceiling where the link is wider), bytes in flight are not
// taken for a backlog, and what waits to be sent never takes more than 100 ms.
TEST_P(LongLinks, RateNearWhatTheConnectionCarries) {
    const LongLinkCase& c = GetParam();
    LongLink sim;
    sim.carried = c.carried, sim.rtt = c.rtt, sim.loss = c.loss;
    sim.in_flight_known = c.in_flight_known, sim.window_rtts = c.window_rtts, sim.model_based = c.model_based;
    sim.Run(10.0);  // settles
    sim.Reset();
    double lowest = LinkMeter::kUnlimited, mean = 0;
    for (int k = 0; k < 50; ++k) {
        sim.Run(0.1);
        lowest = std::min(lowest, sim.meter.Target());
        mean += std::min(sim.ceiling, sim.meter.Target()) / 50;
    }
    const double want = std::min(sim.ceiling, 0.7 * c.carried);
    EXPECT_GE(lowest, want) << "the rate sank to " << lowest / 1e6 << " Mbit/s";
    // (the rate probes a little above the link now and then: on the whole within 10 %)
    if (c.carried < sim.ceiling) EXPECT_LT(mean, 1.1 * c.carried);
    // (a backlog under 64 kB counts as none: at a low rate it takes a while)
    EXPECT_LT(sim.max_wait_s, 0.1 + 8.0 * 64 * 1024 / c.carried);
    EXPECT_NEAR(sim.meter.Rtt(), c.rtt, 1e-6);
    EXPECT_NEAR(sim.meter.Retransmitted(), c.loss, 0.002);
    if (c.in_flight_known && c.carried < sim.ceiling) EXPECT_NEAR(sim.meter.Delivered(), c.carried, 0.2 * c.carried);
}

const LongLinkCase kLongLinkCases[] = {
    // 100 Mbit/s at 50 ms: BBR carries it all without loss and ~90 % at 1 %.
    {"bbr_100mbit_50ms", 100e6, 0.05, 0, true, 1.25},
    {"bbr_100mbit_50ms_1pc_loss", 90e6, 0.05, 0.01, true, 1.25},
    // CUBIC at 1 % loss holds its window to ~5 Mbit/s worth.
    {"cubic_100mbit_50ms_1pc_loss", 5e6, 0.05, 0.01, true, 1.0, false},
    {"gigabit_50ms", 1e9, 0.05, 0, true, 1.25},
    {"bbr_100mbit_200ms", 100e6, 0.2, 0, true, 1.25},
    // Only the unacknowledged bytes known (and the round trip).
    {"unacknowledged_only_100mbit_50ms", 100e6, 0.05, 0, false, 1.25},
};

INSTANTIATE_TEST_SUITE_P(Table, LongLinks, ::testing::ValuesIn(kLongLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A loss-based TCP (reno, CUBIC) on the long link: its window halves at a
// loss and grows back over seconds. The rate follows it down within a few
// periods, so that what waits to be sent stays short and the queue loses
// nothing, and it still uses most of what the connection carries.
TEST(LongLinks, FollowsALossBasedWindowDownAndUp) {
    LongLink sim;
    sim.carried = 40e6, sim.rtt = 0.05, sim.loss = 0.001, sim.window_rtts = 1.0, sim.sawtooth_s = 4.0;
    sim.model_based = false;
    sim.Run(12.0);
    sim.Reset();
    sim.Run(16.0);
    if (std::getenv("LONG_LINK_DEBUG"))
        std::printf("wait %.3f s, offered %.1f of carried %.1f, lost %d\n", sim.max_wait_s, sim.offered_sum / 16e6,
                    sim.carried_sum / 16e6, sim.lost);
    EXPECT_LT(sim.max_wait_s, 0.25);
    EXPECT_EQ(sim.lost, 0);
    EXPECT_GT(sim.offered_sum, 0.6 * sim.carried_sum);
}

struct TierCase {
    const char* name;
    std::vector<double> wanted;
    double ceiling;
    std::vector<int> tier;
    std::vector<double> target;
};

std::ostream& operator<<(std::ostream& os, const TierCase& c) { return os << c.name; }

class Tiers : public ::testing::TestWithParam<TierCase> {};

TEST_P(Tiers, Plan) {
    const TierCase& c = GetParam();
    std::vector<int> tier(c.wanted.size());
    const TierPlan plan = PlanTiers(c.wanted.data(), c.wanted.size(), c.ceiling, tier.data());
    EXPECT_EQ(tier, c.tier);
    ASSERT_EQ(plan.count, static_cast<int>(c.target.size()));
    for (int k = 0; k < plan.count; ++k) EXPECT_DOUBLE_EQ(plan.target[k], c.target[k]) << "tier " << k;
}

const double kU = LinkMeter::kUnlimited;
const TierCase kTierCases[] = {
    {"none", {}, 150e6, {}, {}},
    {"all_fast_share_the_ceiling", {kU, kU, 200e6}, 150e6, {0, 0, 0}, {150e6}},
    {"one_slow_gets_its_own", {kU, 80e6, kU}, 150e6, {0, 1, 0}, {150e6, 80e6}},
    {"close_rates_share_the_lower", {140e6, 125e6}, 150e6, {0, 0}, {125e6}},
    {"beyond_three_share_the_last", {kU, 100e6, 60e6, 30e6, 10e6}, 150e6, {0, 1, 2, 2, 2}, {150e6, 100e6, 10e6}},
};

INSTANTIATE_TEST_SUITE_P(Table, Tiers, ::testing::ValuesIn(kTierCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A lower target takes effect at the next picture: the allowance shrinks in
// proportion (the window counts as coded for it) and the quality goes down
// at once; a higher one leaves the window as it is.
TEST(RateController, NewTargetActsAtOnce) {
    ndirt::codec::RateController rate(150e6, 60.0);
    for (int i = 0; i < 59; ++i) rate.Commit(250000);  // on target: 250 kB a picture
    const size_t before = rate.Allowance();
    const int quality = rate.Quality();
    rate.SetTarget(75e6);
    EXPECT_NEAR(static_cast<double>(rate.Allowance()), before / 2.0, 2.0);
    EXPECT_LT(rate.Quality(), quality);
    EXPECT_DOUBLE_EQ(rate.Target(), 75e6);
    rate.SetTarget(150e6);
    EXPECT_GT(rate.Allowance(), before);
}

}  // namespace
