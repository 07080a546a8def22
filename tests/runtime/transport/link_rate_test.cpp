// The rate of a connection follows its link: the link meter against a
// simulated link (a send queue that drains at the link's rate), the tiers
// that connections of different rates are coded in, and the rate controller
// taking a new target.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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
