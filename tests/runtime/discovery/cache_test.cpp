// The finder's source cache on a virtual clock: bounded, yet a full cache
// makes room for a live source; goodbyes, cache flushes, TTL caps, refreshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "discovery/cache.h"

namespace {

namespace dns = ndirt::dns;
using ndirt::discovery::Clock;
using ndirt::discovery::FoundSource;
using ndirt::discovery::ServiceType;
using ndirt::discovery::SourceCache;
using std::chrono::milliseconds;
using std::chrono::seconds;

dns::Name Instance(const std::string& full) {
    return dns::Name(std::vector<std::string>{full, "_ndi", "_tcp", "local"});
}
dns::Name Host(const std::string& h) { return dns::Name(std::vector<std::string>{h, "local"}); }

// A source as its announcement carries it: PTR, SRV, TXT, A.
struct Fixture {
    SourceCache cache;
    Clock::time_point t0 = Clock::time_point() + seconds(1000);
    Clock::time_point now = t0;

    explicit Fixture(size_t max_sources = 8192) : cache(Limits(max_sources)) {}
    static SourceCache::Limits Limits(size_t max_sources) {
        SourceCache::Limits l;
        l.max_sources = max_sources;
        return l;
    }
    void Announce(const std::string& name, uint8_t last_octet, uint32_t ttl = 120, uint16_t port = 5960) {
        const dns::Name inst = Instance(name), host = Host("h" + std::to_string(last_octet));
        const ndirt::net::Ipv4 ip{10, 0, 0, last_octet};
        cache.Add(dns::MakePtr(ServiceType(), inst, ttl), ip, now);
        cache.Add(dns::MakeSrv(inst, port, host, ttl, true), ip, now);
        cache.Add(dns::MakeTxt(inst, {"groups=public"}, ttl, true), ip, now);
        cache.Add(dns::MakeA(host, ip, ttl, true), ip, now);
    }
    void Advance(Clock::duration d) {
        now += d;
        cache.Expire(now);
    }
    std::vector<FoundSource> Found() const {
        std::vector<FoundSource> f;
        cache.Collect(&f, nullptr);
        return f;
    }
    bool Listed(const std::string& name) const {
        for (const auto& f : Found()) {
            if (f.name == name) return true;
        }
        return false;
    }
};

TEST(DiscoveryCache, AFullCacheDropsTheLeastRecentlyConfirmedSourceForANewOne) {
    Fixture fx(16);
    for (int i = 0; i < 16; ++i) {
        fx.Announce("FAKE (" + std::to_string(i) + ")", static_cast<uint8_t>(i + 1));
        fx.now += milliseconds(10);
    }
    ASSERT_EQ(fx.Found().size(), 16u);
    // Source 0 answers again: now it is one of the most recently confirmed.
    fx.Announce("FAKE (0)", 1);
    fx.now += seconds(1);
    fx.Announce("REAL (Cam)", 200);
    EXPECT_TRUE(fx.Listed("REAL (Cam)"));
    EXPECT_EQ(fx.cache.SourceCount(), 16u);
    EXPECT_TRUE(fx.Listed("FAKE (0)"));
    EXPECT_FALSE(fx.Listed("FAKE (1)")) << "the least recently confirmed should have gone";
}

// The defect this cache fixes: thousands of made-up sources, several times
// the limit, then a live source that announces and answers is listed at once,
// and stays listed as long as it answers refresh questions.
TEST(DiscoveryCache, AFloodOfMadeUpSourcesNeverHidesALiveOne) {
    Fixture fx(1024);
    for (int i = 0; i < 5000; ++i) {
        fx.Announce("FLOOD (" + std::to_string(i) + ")", static_cast<uint8_t>(i % 250 + 1), 4500);
        if (i % 100 == 0) fx.now += milliseconds(1);
    }
    EXPECT_EQ(fx.cache.SourceCount(), 1024u);
    EXPECT_LE(fx.cache.RecordCount(), 1024u * 3 + 250);
    fx.now += milliseconds(5);
    fx.Announce("REAL (Cam)", 251);
    EXPECT_TRUE(fx.Listed("REAL (Cam)"));
    // The flood goes on, more than the cache holds each round; whenever the
    // live source answers it is listed again at once.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2000; ++i) fx.Announce("MORE (" + std::to_string(round * 10000 + i) + ")", 7, 4500);
        fx.now += seconds(1);
        fx.Announce("REAL (Cam)", 251);
        EXPECT_TRUE(fx.Listed("REAL (Cam)")) << "round " << round;
    }
}

// A quiet live source (announced once, long TTL, nothing asks it meanwhile)
// and a flood of made-up sources several times the cache: the live one is
// listed at every look, as long as the flood comes from one address or names
// one host, and the cache stays bounded.
TEST(DiscoveryCache, AFloodFromOneAddressOrNamingOneHostEvictsItsOwnRecordsFirst) {
    struct Case {
        const char* what;
        std::function<ndirt::net::Ipv4(int)> from;
        std::function<std::string(int)> host;
    };
    const std::vector<Case> cases = {
        {"one address, a host each", [](int) { return ndirt::net::Ipv4{10, 0, 9, 9}; },
         [](int i) { return "flood" + std::to_string(i); }},
        {"an address each, one host", [](int i) { return ndirt::net::Ipv4{10, 1, static_cast<uint8_t>(i / 250), static_cast<uint8_t>(i % 250 + 1)}; },
         [](int) { return std::string("flood"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx(512);
        // Another address holds a few sources too: it is not the one that pays.
        for (int i = 0; i < 8; ++i) fx.Announce("OTHER (" + std::to_string(i) + ")", 50, 4500, static_cast<uint16_t>(6000 + i));
        fx.now += seconds(1);
        fx.Announce("REAL (Cam)", 200, 4500);
        int looks = 0, missing = 0;
        for (int i = 0; i < 5000; ++i) {
            const dns::Name inst = Instance("FLOOD (" + std::to_string(i) + ")"), host = Host(c.host(i));
            const auto ip = c.from(i);
            fx.now += milliseconds(1);
            fx.cache.Add(dns::MakePtr(ServiceType(), inst, 4500), ip, fx.now);
            fx.cache.Add(dns::MakeSrv(inst, 6000, host, 4500, true), ip, fx.now);
            fx.cache.Add(dns::MakeA(host, ip, 4500, true), ip, fx.now);
            if (i % 25 == 0) {
                ++looks;
                missing += fx.Listed("REAL (Cam)") ? 0 : 1;
            }
        }
        EXPECT_EQ(missing, 0) << "the live source was missing from " << missing << " of " << looks << " looks";
        EXPECT_TRUE(fx.Listed("OTHER (7)"));
        EXPECT_EQ(fx.cache.SourceCount(), 512u);
        EXPECT_LE(fx.cache.RecordCount(), 512u * 4);
        EXPECT_FALSE(fx.cache.TakeLostSources()) << "no listed source of another address had to go";
    }
}

// A full cache evicts in tiers: incomplete or implausible instances first
// (however recent), then those that only announced themselves (even from the
// address of one that answered, and confirmed later), and of those that
// answered us, the one whose first answer came last.
TEST(DiscoveryCache, AFullCacheEvictsIncompleteThenUnsolicitedThenTheLatestToAnswer) {
    struct Held {
        const char* name;
        int at;  // seconds after the start
        enum Kind { kAnswered, kUnsolicited, kIncomplete, kPortZero } kind;
    };
    struct Case {
        const char* what;
        std::vector<Held> held;  // a full cache
        bool new_answered;
        std::vector<const char*> gone;  // in the order new sources push them out
    };
    const std::vector<Case> cases = {
        {"incomplete first",
         {{"OLD (Answered)", 1, Held::kAnswered}, {"OLD (Plain)", 2, Held::kUnsolicited}, {"NEW (Half)", 3, Held::kIncomplete}},
         false,
         {"NEW (Half)"}},
        {"port 0 first",
         {{"OLD (Answered)", 1, Held::kAnswered}, {"OLD (Plain)", 2, Held::kUnsolicited}, {"NEW (Zero)", 3, Held::kPortZero}},
         false,
         {"NEW (Zero)"}},
        {"unsolicited before answered, from the same address",
         {{"OLD (Answered)", 1, Held::kAnswered}, {"MID (Plain)", 5, Held::kUnsolicited}, {"NEW (Plain)", 6, Held::kUnsolicited}},
         false,
         {"MID (Plain)", "NEW (Plain)", "ADDED (0)", "ADDED (1)"}},
        {"of the answered, the latest to answer",
         {{"A (Answered)", 3, Held::kAnswered}, {"B (Answered)", 1, Held::kAnswered}, {"C (Answered)", 2, Held::kAnswered}},
         true,
         {"A (Answered)", "ADDED (0)", "ADDED (1)", "ADDED (2)"}},
    };
    const ndirt::net::Ipv4 ip{10, 0, 0, 9};  // one address for everything
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx(c.held.size());
        auto add = [&](const std::string& name, bool answered, bool complete, uint16_t port) {
            const dns::Name inst = Instance(name), host = Host("h");
            fx.cache.Add(dns::MakePtr(ServiceType(), inst, 4500), ip, fx.now, answered);
            if (!complete) return;
            fx.cache.Add(dns::MakeSrv(inst, port, host, 4500, true), ip, fx.now, answered);
            fx.cache.Add(dns::MakeA(host, ip, 4500, true), ip, fx.now, answered);
        };
        for (const auto& h : c.held) {
            fx.now = fx.t0 + seconds(h.at);
            add(h.name, h.kind == Held::kAnswered, h.kind != Held::kIncomplete, h.kind == Held::kPortZero ? 0 : 5960);
        }
        auto held = [&](const std::string& name) {
            std::vector<dns::Question> missing;
            fx.cache.Collect(nullptr, &missing);
            for (const auto& q : missing) {
                if (q.name == Instance(name)) return true;
            }
            std::string address;
            return fx.cache.Resolve(Instance(name), &address);
        };
        std::vector<std::string> names;
        for (const auto& h : c.held) names.push_back(h.name);
        for (size_t i = 0; i < c.gone.size(); ++i) {
            fx.now = fx.t0 + seconds(10 + static_cast<int>(i));
            const std::string added = "ADDED (" + std::to_string(i) + ")";
            add(added, c.new_answered, true, 5960);
            names.push_back(added);
            EXPECT_FALSE(held(c.gone[i])) << "arrival " << i << ": " << c.gone[i] << " should have gone";
            for (const auto& n : names) {
                bool expected_gone = false;
                for (size_t k = 0; k <= i; ++k) expected_gone |= n == c.gone[k];
                if (!expected_gone) EXPECT_TRUE(held(n)) << "arrival " << i << ": " << n << " should be kept";
            }
            EXPECT_EQ(fx.cache.SourceCount(), c.held.size());
        }
    }
}

// An address no one can connect to is not kept.
TEST(DiscoveryCache, AnUnusableAddressIsNotKept) {
    Fixture fx;
    const ndirt::net::Ipv4 ip{10, 0, 0, 9};
    fx.cache.Add(dns::MakePtr(ServiceType(), Instance("X (Cam)"), 120), ip, fx.now);
    fx.cache.Add(dns::MakeSrv(Instance("X (Cam)"), 5960, Host("h"), 120, true), ip, fx.now);
    for (const ndirt::net::Ipv4 a : {ndirt::net::Ipv4{0, 0, 0, 0}, ndirt::net::Ipv4{224, 0, 0, 251},
                                     ndirt::net::Ipv4{239, 1, 2, 3}, ndirt::net::Ipv4{255, 255, 255, 255}}) {
        EXPECT_FALSE(fx.cache.Add(dns::MakeA(Host("h"), a, 120, true), ip, fx.now));
    }
    EXPECT_FALSE(fx.Listed("X (Cam)"));
    EXPECT_TRUE(fx.cache.Add(dns::MakeA(Host("h"), ip, 120, true), ip, fx.now));
    EXPECT_TRUE(fx.Listed("X (Cam)"));
}

// Stale records (RFC 6762 10.4, 10.5): questions for a cached record that
// nobody answers flush it ten seconds after the first, when there were two
// or more at least a second apart; an SRV takes its instance along. Anything
// less keeps it.
TEST(DiscoveryCache, UnansweredQuestionsFlushARecordAndOnlyThose) {
    struct Question {
        double at;  // seconds after the first
        uint16_t type;
        bool listed_as_known = false;
    };
    struct Case {
        const char* what;
        std::vector<Question> questions;
        double answer_at;  // < 0: no answer
        bool listed_after;  // 10.5 s after the first question
        size_t records_after;
    };
    const std::vector<Case> cases = {
        {"two SRV questions, no answer", {{0, dns::kTypeSRV}, {2, dns::kTypeSRV}}, -1, false, 0},
        {"four, no answer", {{0, dns::kTypeSRV}, {1, dns::kTypeSRV}, {3, dns::kTypeSRV}, {7, dns::kTypeSRV}}, -1, false, 0},
        {"ANY questions, no answer", {{0, dns::kTypeANY}, {2, dns::kTypeANY}}, -1, false, 0},
        {"one question", {{0, dns::kTypeSRV}}, -1, true, 4},
        {"two within a second count once", {{0, dns::kTypeSRV}, {0.5, dns::kTypeSRV}}, -1, true, 4},
        {"answered in time", {{0, dns::kTypeSRV}, {1, dns::kTypeSRV}, {3, dns::kTypeSRV}}, 9, true, 4},
        {"the asker knows the answer", {{0, dns::kTypeSRV, true}, {2, dns::kTypeSRV, true}}, -1, true, 4},
        {"questions for the PTR do not count", {{0, dns::kTypePTR}, {2, dns::kTypePTR}}, -1, true, 4},
        {"the host's address, no answer: kept but not listed", {{0, dns::kTypeA}, {2, dns::kTypeA}}, -1, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.Announce("A (Cam)", 1, 120);
        const auto first = fx.now + seconds(5);
        const dns::Name inst = Instance("A (Cam)");
        std::vector<std::pair<double, int>> events;  // (time, index of question; -1: the answer)
        for (size_t i = 0; i < c.questions.size(); ++i) events.emplace_back(c.questions[i].at, static_cast<int>(i));
        if (c.answer_at >= 0) events.emplace_back(c.answer_at, -1);
        std::sort(events.begin(), events.end());
        for (const auto& [at, i] : events) {
            fx.Advance(first + milliseconds(static_cast<int>(at * 1000)) - fx.now);
            ASSERT_TRUE(fx.Listed("A (Cam)")) << "gone before ten seconds, at " << at;
            if (i < 0) {
                fx.Announce("A (Cam)", 1, 120);
                continue;
            }
            const Question& q = c.questions[static_cast<size_t>(i)];
            const dns::Name name = q.type == dns::kTypeA ? Host("h1") : q.type == dns::kTypePTR ? ServiceType() : inst;
            std::vector<dns::Record> known;
            if (q.listed_as_known) known.push_back(dns::MakeSrv(inst, 5960, Host("h1"), 120, true));
            fx.cache.Questioned(dns::Question{name, q.type}, known, fx.now);
        }
        fx.Advance(first + milliseconds(9900) - fx.now);
        EXPECT_TRUE(fx.Listed("A (Cam)") || c.questions[0].type == dns::kTypeA) << "flushed before ten seconds";
        if (!c.listed_after) EXPECT_LE(fx.cache.NextDeadline(fx.now + seconds(60), false), first + seconds(10));
        fx.Advance(first + milliseconds(10500) - fx.now);
        EXPECT_EQ(fx.Listed("A (Cam)"), c.listed_after);
        EXPECT_EQ(fx.cache.RecordCount(), c.records_after);
    }
}

TEST(DiscoveryCache, AGoodbyeKeepsTheSourceOneSecondAndTakesEverythingItsSenderAloneOwns) {
    Fixture fx;
    fx.Announce("A (Cam)", 1);
    fx.Announce("B (Cam)", 2);
    const size_t records = fx.cache.RecordCount();
    // Only the PTR's goodbye comes (as from a stack that sends just that).
    fx.cache.Add(dns::MakePtr(ServiceType(), Instance("A (Cam)"), 0), {10, 0, 0, 1}, fx.now);
    fx.Advance(milliseconds(900));
    EXPECT_TRUE(fx.Listed("A (Cam)")) << "kept for one second";
    fx.Advance(milliseconds(200));
    EXPECT_FALSE(fx.Listed("A (Cam)"));
    EXPECT_TRUE(fx.Listed("B (Cam)"));
    EXPECT_EQ(fx.cache.RecordCount(), records / 2) << "its SRV, TXT and host address went as well";
    // A goodbye for something not held changes nothing.
    EXPECT_FALSE(fx.cache.Add(dns::MakePtr(ServiceType(), Instance("C (Cam)"), 0), {10, 0, 0, 3}, fx.now));
    EXPECT_EQ(fx.cache.SourceCount(), 1u);
}

TEST(DiscoveryCache, AGoodbyeFollowedByAFreshAnnouncementKeepsTheSource) {
    Fixture fx;
    fx.Announce("A (Cam)", 1);
    fx.cache.Add(dns::MakeSrv(Instance("A (Cam)"), 5960, Host("h1"), 0, true), {10, 0, 0, 1}, fx.now);
    fx.Advance(milliseconds(500));
    fx.Announce("A (Cam)", 1);
    fx.Advance(seconds(5));
    EXPECT_TRUE(fx.Listed("A (Cam)"));
}

TEST(DiscoveryCache, RecordsExpireAtTheirCappedTtlAndAreAskedForBeforeThat) {
    struct Case {
        uint32_t ttl;
        uint32_t held;  // seconds it is kept
    };
    for (const Case c : {Case{10, 10}, Case{120, 120}, Case{4500, 4500}, Case{3000000, 4500}}) {
        SCOPED_TRACE(c.ttl);
        Fixture fx;
        fx.Announce("A (Cam)", 1, c.ttl);
        std::vector<int> percent;  // when refresh questions for the PTR came
        for (int k = 1; k < 100; ++k) {  // steps of 1 % of its life
            fx.Advance(milliseconds(c.held * 10));
            std::vector<dns::Question> ask;
            fx.cache.DueRefreshes(fx.now, &ask);
            for (const auto& q : ask) {
                if (q.type == dns::kTypePTR) percent.push_back(k);
            }
        }
        EXPECT_EQ(percent, (std::vector<int>{80, 85, 90, 95}));
        EXPECT_TRUE(fx.Listed("A (Cam)"));
        fx.Advance(milliseconds(c.held * 10));
        EXPECT_FALSE(fx.Listed("A (Cam)"));
        EXPECT_EQ(fx.cache.RecordCount(), 0u);
    }
}

TEST(DiscoveryCache, AUniqueRecordReplacesOlderDataOfItsNameAfterOneSecond) {
    Fixture fx;
    fx.Announce("A (Cam)", 1, 120, 5960);
    fx.now += seconds(5);
    fx.Announce("A (Cam)", 1, 120, 5961);
    fx.Advance(milliseconds(1100));
    auto found = fx.Found();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "10.0.0.1:5961");
    EXPECT_EQ(fx.cache.RecordCount(), 4u);
}

TEST(DiscoveryCache, WhatNoSourceNeedsIsNotKept) {
    Fixture fx;
    const ndirt::net::Ipv4 ip{10, 0, 0, 9};
    struct Case {
        const char* what;
        dns::Record rec;
    };
    std::vector<Case> cases = {
        {"address of a host no SRV names", dns::MakeA(Host("nobody"), ip, 120, true)},
        {"PTR of another type", dns::MakePtr(dns::Name::FromText("_http._tcp.local."), Instance("X"), 120)},
        {"SRV of another type", dns::MakeSrv(dns::Name::FromText("X._http._tcp.local."), 80, Host("h"), 120, true)},
        {"SRV below an instance", dns::MakeSrv(dns::Name::FromText("a.X._ndi._tcp.local."), 80, Host("h"), 120, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(fx.cache.Add(c.rec, ip, fx.now));
        EXPECT_EQ(fx.cache.RecordCount(), 0u);
    }
    // Many TXT records for one instance: a few are kept.
    for (int i = 0; i < 50; ++i) fx.cache.Add(dns::MakeTxt(Instance("X"), {"n=" + std::to_string(i)}, 120, false), ip, fx.now);
    EXPECT_EQ(fx.cache.RecordCount(), SourceCache::Limits{}.max_per_type);
}

TEST(DiscoveryCache, MissingRecordsAreAskedForAndKnownAnswersHaveTheTimeLeft) {
    Fixture fx;
    fx.cache.Add(dns::MakePtr(ServiceType(), Instance("A (Cam)"), 120), {10, 0, 0, 1}, fx.now);
    std::vector<dns::Question> missing;
    fx.cache.Collect(nullptr, &missing);
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].type, dns::kTypeSRV);
    EXPECT_EQ(missing[1].type, dns::kTypeTXT);
    fx.cache.Add(dns::MakeSrv(Instance("A (Cam)"), 5960, Host("h1"), 120, true), {10, 0, 0, 1}, fx.now);
    missing.clear();
    fx.cache.Collect(nullptr, &missing);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].type, dns::kTypeA);
    EXPECT_EQ(missing[0].name, Host("h1"));
    fx.Advance(seconds(30));
    auto known = fx.cache.KnownAnswers(fx.now, 10);
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].ttl, 90u);
    fx.Advance(seconds(40));
    EXPECT_TRUE(fx.cache.KnownAnswers(fx.now, 10).empty()) << "less than half its TTL left";
}

}  // namespace
