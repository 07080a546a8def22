// The handshake budget on a virtual clock: who gives a place up when a
// connection arrives (the share of one address, the whole budget), deadlines,
// and places given back; then the handshake settings as read from a file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/settings.h"
#include "transport/handshake.h"

using namespace ndirt::transport;
using Clock = HandshakeBudget::Clock;
using std::chrono::milliseconds;

namespace {

// One arrival: which address, and which earlier arrival (by its number,
// counting from 1) it displaces (0: none).
struct Arrival {
    const char* address;
    uint64_t displaced;
};

}  // namespace

TEST(HandshakeBudget, WhoGivesUpAPlace) {
    struct Case {
        const char* name;
        HandshakeLimits limits;
        std::vector<Arrival> arrivals;
    };
    const Case cases[] = {
        {"room for all", {4, 4, 1000}, {{"A", 0}, {"A", 0}, {"B", 0}, {"C", 0}}},
        // One address beyond its share: its own oldest goes, over and over.
        {"an address's share", {8, 2, 1000}, {{"A", 0}, {"A", 0}, {"A", 1}, {"A", 2}, {"B", 0}, {"A", 3}}},
        // Full: the address holding the most places gives one up, however
        // many of them the newcomer's address has below its share.
        {"full budget, the largest address", {4, 3, 1000}, {{"A", 0}, {"A", 0}, {"A", 0}, {"B", 0}, {"C", 1}, {"D", 2}}},
        // Full with the newcomer's address holding as many as any: its own
        // oldest goes, and nobody else is pushed out.
        {"full and even", {4, 3, 1000}, {{"A", 0}, {"B", 0}, {"A", 0}, {"B", 0}, {"A", 1}, {"B", 2}}},
        // Ties among the largest: the one that came first gives up a place.
        {"full, largest tied", {4, 4, 1000}, {{"B", 0}, {"A", 0}, {"A", 0}, {"B", 0}, {"C", 1}}},
        // A share larger than the budget is the budget.
        {"share over the budget", {2, 9, 1000}, {{"A", 0}, {"A", 0}, {"A", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandshakeBudget b(c.limits);
        const Clock::time_point t0{};
        for (size_t i = 0; i < c.arrivals.size(); ++i) {
            SCOPED_TRACE("arrival " + std::to_string(i + 1));
            EXPECT_EQ(b.Admit(i + 1, c.arrivals[i].address, t0 + milliseconds(i)), c.arrivals[i].displaced);
            EXPECT_LE(b.Size(), static_cast<size_t>(b.Limits().connections));
            EXPECT_LE(b.From(c.arrivals[i].address), static_cast<size_t>(b.Limits().per_address));
        }
    }
}

// Each connection has its time from its own arrival; the ones that ran out
// leave, in one call, and the next deadline follows the oldest left.
TEST(HandshakeBudget, DeadlinesFromArrival) {
    HandshakeBudget b({8, 8, 300});
    const Clock::time_point t0{};
    EXPECT_EQ(b.NextDeadline(), Clock::time_point::max());
    b.Admit(1, "A", t0);
    b.Admit(2, "B", t0 + milliseconds(100));
    b.Admit(3, "A", t0 + milliseconds(250));
    EXPECT_EQ(b.NextDeadline(), t0 + milliseconds(300));
    std::vector<uint64_t> late;
    b.Expire(t0 + milliseconds(299), &late);
    EXPECT_TRUE(late.empty());
    b.Expire(t0 + milliseconds(400), &late);
    EXPECT_EQ(late, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(b.Size(), 1u);
    EXPECT_EQ(b.NextDeadline(), t0 + milliseconds(550));
    late.clear();
    b.Expire(t0 + milliseconds(550), &late);
    EXPECT_EQ(late, (std::vector<uint64_t>{3}));
    EXPECT_EQ(b.NextDeadline(), Clock::time_point::max());
}

// A connection that finished (or ended) gives its place back once; one the
// budget ended already holds none, so finishing then is refused.
TEST(HandshakeBudget, PlacesGivenBack) {
    HandshakeBudget b({2, 1, 1000});
    const Clock::time_point t0{};
    EXPECT_EQ(b.Admit(1, "A", t0), 0u);
    EXPECT_EQ(b.Admit(2, "A", t0), 1u);  // A's share is one
    EXPECT_FALSE(b.Leave(1)) << "displaced, yet it could still finish";
    EXPECT_EQ(b.Admit(3, "B", t0), 0u);
    EXPECT_TRUE(b.Leave(2));
    EXPECT_FALSE(b.Leave(2));
    EXPECT_EQ(b.From("A"), 0u);
    EXPECT_EQ(b.Admit(4, "A", t0), 0u);  // room again
    std::vector<uint64_t> late;
    b.Expire(t0 + milliseconds(1000), &late);
    EXPECT_EQ(late.size(), 2u);
    EXPECT_FALSE(b.Leave(3)) << "ran out, yet it could still finish";
}

TEST(HandshakeBudget, LimitsOutOfRangeAreTheDefaults) {
    const HandshakeLimits d;
    struct Case {
        HandshakeLimits given, want;
    };
    const Case cases[] = {
        {{0, 0, 0}, d},
        {{-3, -1, -5}, d},
        {{kMaxHandshakes + 1, 2, 100}, {d.connections, 2, 100}},
        {{3, 7, 100}, {3, 3, 100}},
        {{1, 1, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        const HandshakeLimits got = CheckedLimits(c.given);
        EXPECT_EQ(got.connections, c.want.connections);
        EXPECT_EQ(got.per_address, c.want.per_address);
        EXPECT_EQ(got.timeout_ms, c.want.timeout_ms);
    }
}

TEST(HandshakeSettings, ReadFromTheFile) {
    struct Case {
        const char* name;
        const char* json;
        int connections, per_address, ms;
    };
    const Case cases[] = {
        {"absent", R"({"ndi": {"orvelin": {"sender": {}}}})", 0, 0, 0},
        {"all three",
         R"({"ndi": {"orvelin": {"sender": {"handshake_connections": 8, "handshake_per_address": 2, "handshake_ms": 500}}}})",
         8, 2, 500},
        {"highest in range",
         R"({"ndi": {"orvelin": {"sender": {"handshake_connections": 1024, "handshake_per_address": 1024, "handshake_ms": 60000}}}})",
         1024, 1024, 60000},
        {"out of range",
         R"({"ndi": {"orvelin": {"sender": {"handshake_connections": 0, "handshake_per_address": 1025, "handshake_ms": 99}}}})",
         0, 0, 0},
        {"wrong types",
         R"({"ndi": {"orvelin": {"sender": {"handshake_connections": "8", "handshake_per_address": 1.5, "handshake_ms": true}}}})",
         0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ndirt::config::Settings s = ndirt::config::ParseSettings(c.json);
        EXPECT_EQ(s.sender_handshakes, c.connections);
        EXPECT_EQ(s.sender_handshakes_per_address, c.per_address);
        EXPECT_EQ(s.sender_handshake_ms, c.ms);
    }
}
