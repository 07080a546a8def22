// The multicast DNS core on a virtual clock: no sockets, no threads, no
// waiting. A small simulated link joins several cores: every multicast packet
// one sends reaches all of them (itself too, as multicast loopback does).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "discovery/core.h"
#include "dns/reader.h"
#include "dns/writer.h"

namespace {

namespace dns = ndirt::dns;
using ndirt::discovery::Clock;
using ndirt::discovery::Core;
using ndirt::discovery::CoreConfig;
using ndirt::discovery::Outgoing;
using ndirt::discovery::ServiceType;
using ndirt::net::Ipv4;
using std::chrono::milliseconds;
using std::chrono::seconds;

dns::Name Instance(const std::string& full) { return dns::Name(std::vector<std::string>{full, "_ndi", "_tcp", "local"}); }

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Sent {
    size_t node;
    Clock::time_point at;
    dns::Message m;
};

class Link {
public:
    Clock::time_point t0 = Clock::time_point() + seconds(10000);
    Clock::time_point now = t0;
    std::vector<Sent> log;  // every multicast packet, in order
    // Called for each packet before delivery; return false to drop it.
    std::function<bool(const Sent&)> filter;

    size_t Add(const std::string& machine, Ipv4 ip, uint32_t seed = 7, size_t max_sources = 8192) {
        CoreConfig c;
        c.limits.max_sources = max_sources;
        c.machine = machine;
        c.addresses = {ip};
        c.local = {ip};
        c.seed = seed;
        nodes_.push_back(Node{std::make_unique<Core>(c), ip, now});
        return nodes_.size() - 1;
    }
    Core& operator[](size_t i) { return *nodes_[i].core; }

    // Runs every core until `until`, delivering what they send.
    void RunFor(Clock::duration d) {
        const auto until = now + d;
        for (int guard = 0; guard < 100000; ++guard) {
            Clock::time_point next = until;
            for (auto& n : nodes_) next = std::min(next, n.next);
            if (next > now) now = next;
            for (size_t i = 0; i < nodes_.size(); ++i) {
                if (nodes_[i].next <= now) nodes_[i].next = nodes_[i].core->Tick(now);
                Deliver(i);
            }
            if (now >= until) return;
        }
        FAIL() << "the cores never settled";
    }
    // Makes every core run at once (after an API call, as the shell's wake does).
    void Wake() {
        for (auto& n : nodes_) n.next = now;
    }
    // A packet from outside, as if from `from`:5353.
    void Inject(size_t to, const dns::Message& m, Ipv4 from, uint16_t port = 5353) {
        auto data = dns::Serialize(m);
        nodes_[to].core->HandlePacket(data.data(), data.size(), from, port, false, now);
        nodes_[to].next = now;
    }
    std::vector<Outgoing> unicast;  // packets sent to one address

private:
    struct Node {
        std::unique_ptr<Core> core;
        Ipv4 ip;
        Clock::time_point next;
    };
    void Deliver(size_t i) {
        for (auto& o : nodes_[i].core->TakeOutgoing()) {
            if (!o.multicast) {
                unicast.push_back(o);
                continue;
            }
            Sent s{i, now, {}};
            ASSERT_EQ(dns::ParseMessage(o.data.data(), o.data.size(), &s.m), dns::Status::kOk);
            log.push_back(s);
            if (filter && !filter(s)) continue;
            for (auto& n : nodes_) {
                n.core->HandlePacket(o.data.data(), o.data.size(), nodes_[i].ip, 5353, false, now);
                n.next = now;
            }
        }
    }
    std::vector<Node> nodes_;
};

bool IsProbe(const dns::Message& m) { return !m.IsResponse() && !m.authorities.empty(); }
bool Announces(const dns::Message& m, uint16_t type) {
    if (!m.IsResponse()) return false;
    for (const auto& r : m.answers) {
        if (r.type == type && r.ttl > 0) return true;
    }
    return false;
}

// RFC 6762 8.1 and 8.3: three probes 250 ms apart after a random delay of at
// most 250 ms, each asking for the instance and the host name and proposing
// their records; then announcements one and two seconds apart.
TEST(DiscoveryCore, ProbesAndAnnouncesOnTheRfcSchedule) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        Link link;
        size_t a = link.Add("CAMHOST", {10, 0, 0, 1}, seed);
        link[a].AddService("Bars", 5960, {"public"}, 0, link.now);
        link.RunFor(seconds(6));
        std::vector<double> probes, announcements;
        for (const auto& s : link.log) {
            if (IsProbe(s.m)) {
                probes.push_back(Secs(s.at - link.t0));
                ASSERT_EQ(s.m.questions.size(), 2u);
                EXPECT_EQ(s.m.questions[0].name, Instance("CAMHOST (Bars)"));
                EXPECT_EQ(s.m.questions[1].name, link[a].HostName());
                size_t host_a = 0;
                for (const auto& r : s.m.authorities) host_a += r.type == dns::kTypeA && r.name == link[a].HostName();
                EXPECT_EQ(host_a, 1u) << "the host's address is probed too";
            }
            if (Announces(s.m, dns::kTypeSRV)) announcements.push_back(Secs(s.at - link.t0));
        }
        ASSERT_EQ(probes.size(), 3u);
        EXPECT_LE(probes[0], 0.25);
        EXPECT_DOUBLE_EQ(probes[1] - probes[0], 0.25);
        EXPECT_DOUBLE_EQ(probes[2] - probes[1], 0.25);
        ASSERT_EQ(announcements.size(), 3u);
        EXPECT_DOUBLE_EQ(announcements[0] - probes[2], 0.25);
        EXPECT_DOUBLE_EQ(announcements[1] - announcements[0], 1.0);
        EXPECT_DOUBLE_EQ(announcements[2] - announcements[1], 2.0);
        EXPECT_TRUE(link[a].ServiceAnnounced(1));
    }
}

// Two machines of the same name advertise the same source, the second
// starting `delay` after the first. They end with two names; once the first
// has finished probing, the name stays with the first.
TEST(DiscoveryCore, ANameConflictEndsWithTwoNamesAndTheEarlierKeepsAnAnnouncedName) {
    for (int delay_ms : {0, 100, 300, 600, 900, 1500, 3000}) {
        SCOPED_TRACE(delay_ms);
        Link link;
        size_t a = link.Add("PEERTEST", {10, 0, 0, 1}, 11);
        size_t b = link.Add("PEERTEST", {10, 0, 0, 2}, 12);
        link[a].AddService("Bars", 5960, {"public"}, 0, link.now);
        link.RunFor(milliseconds(delay_ms));
        link[b].AddService("Bars", 5961, {"public"}, 0, link.now);
        link.Wake();
        link.RunFor(seconds(15));
        const std::string na = link[a].ServiceFullName(1), nb = link[b].ServiceFullName(1);
        EXPECT_NE(na, nb);
        EXPECT_NE(link[a].HostName(), link[b].HostName());
        EXPECT_TRUE(link[a].ServiceAnnounced(1) && link[b].ServiceAnnounced(1));
        if (delay_ms >= 1000) {
            EXPECT_EQ(na, "PEERTEST (Bars)");
            EXPECT_EQ(nb, "PEERTEST (Bars (2))");
        }
        // Each side's finder view holds both, with the right ports.
        link[a].AddBrowser({}, link.now);
        link.Wake();
        link.RunFor(seconds(2));
        auto found = link[a].Sources();
        ASSERT_EQ(found.size(), 2u);
        for (const auto& f : found) EXPECT_EQ(f.address, f.name == na ? "10.0.0.1:5960" : "10.0.0.2:5961");
    }
}

// Another machine answering for our host name with another address makes us
// rename the host; the same name from our own machine (another process) does not.
TEST(DiscoveryCore, AnotherMachineHoldingOurHostNameMakesUsRenameTheHost) {
    struct Case {
        Ipv4 from;
        Ipv4 address;
        bool renamed;
    };
    for (const Case c : {Case{{10, 0, 0, 9}, {10, 0, 0, 9}, true}, Case{{10, 0, 0, 1}, {10, 0, 0, 7}, false},
                         Case{{10, 0, 0, 9}, {10, 0, 0, 1}, false}}) {
        Link link;
        size_t a = link.Add("CAMHOST", {10, 0, 0, 1});
        link[a].AddService("Bars", 5960, {"public"}, 0, link.now);
        link.RunFor(seconds(5));
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers.push_back(dns::MakeA(dns::Name::FromText("CAMHOST.local."), c.address, 120, true));
        link.Inject(a, m, c.from);
        link.RunFor(seconds(5));
        EXPECT_EQ(link[a].HostName() == dns::Name::FromText("CAMHOST-2.local."), c.renamed);
        EXPECT_TRUE(link[a].ServiceAnnounced(1));
    }
}

// Answers: shared ones after a random 20-120 ms, none for what the asker
// already knows with half its TTL, a one-shot querier by unicast at once.
TEST(DiscoveryCore, AnswersQuestionsWithDelaysKnownAnswersAndUnicast) {
    Link link;
    size_t a = link.Add("CAMHOST", {10, 0, 0, 1});
    link[a].AddService("Bars", 5960, {"public"}, 0, link.now);
    link.RunFor(seconds(5));
    const auto ptr = dns::MakePtr(ServiceType(), Instance("CAMHOST (Bars)"), 4500);
    struct Case {
        const char* what;
        uint32_t known_ttl;  // 0: no known answer
        uint16_t port;
        bool answered;
    };
    for (const Case c : {Case{"plain", 0, 5353, true}, Case{"known with 3000 s", 3000, 5353, false},
                         Case{"known with 1000 s", 1000, 5353, true}, Case{"one-shot", 0, 40000, true}}) {
        SCOPED_TRACE(c.what);
        link.log.clear();
        link.unicast.clear();
        dns::Message q;
        q.id = 77;
        q.questions.push_back(dns::Question{ServiceType(), dns::kTypePTR});
        if (c.known_ttl) {
            q.answers.push_back(ptr);
            q.answers.back().ttl = c.known_ttl;
        }
        const auto asked = link.now;
        link.Inject(a, q, {10, 0, 0, 5}, c.port);
        link.RunFor(milliseconds(300));
        if (c.port != 5353) {
            ASSERT_EQ(link.unicast.size(), 1u);
            dns::Message r;
            ASSERT_EQ(dns::ParseMessage(link.unicast[0].data.data(), link.unicast[0].data.size(), &r), dns::Status::kOk);
            EXPECT_EQ(r.id, 77);
            EXPECT_LE(r.answers.at(0).ttl, 10u);
            continue;
        }
        size_t answers = 0;
        for (const auto& s : link.log) {
            if (!Announces(s.m, dns::kTypePTR)) continue;
            ++answers;
            EXPECT_GE(s.at - asked, milliseconds(20));
            EXPECT_LE(s.at - asked, milliseconds(120));
        }
        EXPECT_EQ(answers, c.answered ? 1u : 0u);
    }
}

// A probe is answered when it proposes other data for a name we hold, and not
// when it proposes what we hold already (another process of this machine
// probing the host name they share).
TEST(DiscoveryCore, ProbesAreAnsweredOnlyWhenTheyProposeOtherData) {
    for (const Ipv4 proposed : {Ipv4{10, 0, 0, 1}, Ipv4{10, 0, 0, 9}}) {
        Link link;
        size_t a = link.Add("CAMHOST", {10, 0, 0, 1});
        link[a].AddService("Bars", 5960, {"public"}, 0, link.now);
        link.RunFor(seconds(5));
        link.log.clear();
        dns::Message probe;
        probe.questions.push_back(dns::Question{link[a].HostName(), dns::kTypeANY});
        probe.authorities.push_back(dns::MakeA(link[a].HostName(), proposed, 120, true));
        link.Inject(a, probe, {10, 0, 0, 1});
        link.RunFor(milliseconds(200));
        const bool ours = proposed == Ipv4{10, 0, 0, 1};
        EXPECT_EQ(link.log.size(), ours ? 0u : 1u);
    }
}

// A finder's questions: at once, then gaps doubling from one second up to an
// hour, carrying what it knows; records are asked for again at 80 % of their
// life, and a source nobody refreshes leaves at the end of its TTL.
TEST(DiscoveryCore, QueriesWithDoublingGapsKnownAnswersAndRefreshes) {
    Link link;
    size_t f = link.Add("FINDER", {10, 0, 0, 1});
    size_t s = link.Add("CAMHOST", {10, 0, 0, 2});
    link[s].AddService("Bars", 5960, {"public"}, 100, link.now);
    link[f].AddBrowser({}, link.now);
    link.Wake();
    link.RunFor(seconds(3));
    ASSERT_EQ(link[f].Sources().size(), 1u);
    // From now on the source is silent: it hears nothing and answers nothing.
    link.filter = [&](const Sent& x) { return x.node == f; };
    link.RunFor(seconds(200));
    std::vector<double> browse;
    std::vector<size_t> known;
    bool refreshed = false;
    for (const auto& x : link.log) {
        if (x.node != f || x.m.IsResponse()) continue;
        for (const auto& q : x.m.questions) {
            if (q.name == ServiceType() && q.type == dns::kTypePTR) {
                browse.push_back(Secs(x.at - link.t0));
                known.push_back(x.m.answers.size());
            }
            refreshed |= q.type == dns::kTypeSRV && Secs(x.at - link.t0) > 80;
        }
    }
    ASSERT_GE(browse.size(), 7u);
    EXPECT_EQ(browse[0], 0.0);
    for (size_t i = 1; i < 7; ++i) EXPECT_DOUBLE_EQ(browse[i] - browse[i - 1], double(1 << (i - 1))) << i;
    EXPECT_EQ(known[4], 1u) << "the source is a known answer";
    EXPECT_TRUE(refreshed);
    EXPECT_TRUE(link[f].Sources().empty()) << "gone when its TTL ran out";
}

// A listed source pushed out of a full cache by made-up sources from as many
// addresses and hosts (so no group pays for them) is asked about again at
// once, not at the next browse of the backoff (many seconds away by then),
// and comes back. The source starts after the finder's first browses, so
// that it only ever announced itself: one that answered a question of ours
// would not be pushed out at all.
TEST(DiscoveryCore, AListedSourcePushedOutByAFloodIsAskedAboutAgainAtOnce) {
    Link link;
    size_t f = link.Add("FINDER", {10, 0, 0, 1}, 7, 64);
    size_t s = link.Add("CAMHOST", {10, 0, 0, 2});
    link[f].AddBrowser({}, link.now);
    link.Wake();
    link.RunFor(seconds(20));  // browses at 0, 1, 3, 7 and 15 s; the next at 31 and 63 s
    link[s].AddService("Bars", 5960, {"public"}, 0, link.now);
    link.Wake();
    link.RunFor(seconds(30));
    auto listed = [&] {
        const auto found = link[f].Sources();
        return std::any_of(found.begin(), found.end(), [](const auto& x) { return x.name == "CAMHOST (Bars)"; });
    };
    ASSERT_TRUE(listed());
    const auto flood_at = link.now;
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        const dns::Name inst = Instance("FAKE" + n + " (Flood)");
        const dns::Name host(std::vector<std::string>{"fake" + n, "local"});
        const Ipv4 from{10, 2, 0, static_cast<uint8_t>(i + 1)};
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers.push_back(dns::MakePtr(ServiceType(), inst, 4500));
        m.answers.push_back(dns::MakeSrv(inst, 6000, host, 4500, true));
        m.answers.push_back(dns::MakeA(host, from, 4500, true));
        link.Inject(f, m, from);
    }
    ASSERT_FALSE(listed()) << "the flood did not push the source out";
    link.RunFor(seconds(2));
    double asked = -1;
    for (const auto& x : link.log) {
        if (x.node != f || x.m.IsResponse() || x.at < flood_at) continue;
        for (const auto& q : x.m.questions) {
            if (q.name == ServiceType() && q.type == dns::kTypePTR && asked < 0) asked = Secs(x.at - flood_at);
        }
    }
    EXPECT_GE(asked, 0.0) << "never asked again";
    EXPECT_LE(asked, 1.0);
    EXPECT_TRUE(listed());
}

bool Lists(Core& c, const std::string& name) {
    const auto found = c.Sources();
    return std::any_of(found.begin(), found.end(), [&](const auto& x) { return x.name == name; });
}

// A flood of made-up announcements from the live source's own address, far
// more than the cache holds: the live source answered the finder's browse,
// the flood never answered anything, so the flood's records make room for
// each other and the live source is listed at every look.
TEST(DiscoveryCore, ASourceThatAnsweredOutlastsAFloodFromItsOwnAddress) {
    Link link;
    size_t f = link.Add("FINDER", {10, 0, 0, 1}, 7, 256);
    size_t s = link.Add("CAMHOST", {10, 0, 0, 2});
    link[s].AddService("Bars", 5960, {"public"}, 0, link.now);
    link.RunFor(seconds(3));
    link[f].AddBrowser({}, link.now);
    link.Wake();
    link.RunFor(seconds(30));
    ASSERT_TRUE(Lists(link[f], "CAMHOST (Bars)"));
    int looks = 0, missing = 0;
    for (int round = 0; round < 2; ++round) {  // the same made-up sources twice, as announcements repeat
        for (int i = 0; i < 2000; ++i) {
            const std::string n = std::to_string(i);
            const dns::Name inst = Instance("FAKE" + n + " (Flood)");
            const dns::Name host(std::vector<std::string>{"fake" + n, "local"});
            dns::Message m;
            m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
            m.answers.push_back(dns::MakePtr(ServiceType(), inst, 4500));
            m.answers.push_back(dns::MakeSrv(inst, 6000, host, 4500, true));
            m.answers.push_back(dns::MakeTxt(inst, {"txtvers=1"}, 4500, true));
            m.answers.push_back(dns::MakeA(host, {10, 0, 1, static_cast<uint8_t>(i % 250 + 1)}, 4500, true));
            link.Inject(f, m, {10, 0, 0, 2});
            if (i % 25 == 0) {
                link.RunFor(milliseconds(5));
                ++looks;
                missing += Lists(link[f], "CAMHOST (Bars)") ? 0 : 1;
            }
        }
    }
    EXPECT_EQ(missing, 0) << "the live source was missing from " << missing << " of " << looks << " looks";
    EXPECT_EQ(link[f].Cache().SourceCount(), 256u);
}

// A receiver's connection failed (the source was killed: it answers nothing
// any more). Its finder asks for the SRV and address at 0, 1, 3 and 7 s and
// flushes them ten seconds after the failure; another finder on the link that
// saw those questions go unanswered flushes them as well (RFC 6762 10.4, 10.5).
// A live source that answers only the last of the questions (a lossy link)
// stays listed everywhere.
TEST(DiscoveryCore, AFailedConnectionFlushesADeadSourceAndKeepsALiveOne) {
    struct Case {
        const char* what;
        std::function<bool(const Sent&, Clock::time_point)> source_heard;  // (packet of the source, failure time)
        bool listed_after;
    };
    const std::vector<Case> cases = {
        {"killed", [](const Sent&, Clock::time_point) { return false; }, false},
        {"alive, only its last answer gets through",
         [](const Sent& x, Clock::time_point failed) { return x.at >= failed + seconds(5); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Link link;
        size_t f = link.Add("FINDER", {10, 0, 0, 1});
        size_t g = link.Add("OTHER", {10, 0, 0, 3});
        size_t s = link.Add("CAMHOST", {10, 0, 0, 2});
        link[s].AddService("Bars", 5960, {"public"}, 0, link.now);
        link[f].AddBrowser({}, link.now);
        link[g].AddBrowser({}, link.now);
        link.Wake();
        link.RunFor(seconds(20));
        ASSERT_TRUE(Lists(link[f], "CAMHOST (Bars)"));
        ASSERT_TRUE(Lists(link[g], "CAMHOST (Bars)"));
        const auto failed = link.now;
        link.filter = [&](const Sent& x) { return x.node != s || c.source_heard(x, failed); };
        const dns::Name inst = Instance("CAMHOST (Bars)");
        EXPECT_FALSE(link[f].Reconfirm(inst, "10.0.0.2:5961", link.now)) << "another address than the cache's";
        EXPECT_TRUE(link[f].Reconfirm(inst, "10.0.0.2:5960", link.now));
        EXPECT_FALSE(link[f].Reconfirm(inst, "10.0.0.2:5960", link.now)) << "one at a time";
        link.log.clear();
        link.Wake();
        link.RunFor(milliseconds(9900));
        EXPECT_TRUE(Lists(link[f], "CAMHOST (Bars)")) << "flushed before ten seconds";
        EXPECT_TRUE(Lists(link[g], "CAMHOST (Bars)")) << "flushed before ten seconds";
        std::vector<double> asked;
        for (const auto& x : link.log) {
            if (x.node != f || x.m.IsResponse()) continue;
            for (const auto& q : x.m.questions) {
                if (q.name == inst && q.type == dns::kTypeSRV) asked.push_back(Secs(x.at - failed));
            }
        }
        EXPECT_EQ(asked, (std::vector<double>{0, 1, 3, 7}));
        link.RunFor(milliseconds(600));
        EXPECT_EQ(Lists(link[f], "CAMHOST (Bars)"), c.listed_after);
        EXPECT_EQ(Lists(link[g], "CAMHOST (Bars)"), c.listed_after) << "the other finder";
        link.RunFor(seconds(30));
        EXPECT_EQ(Lists(link[f], "CAMHOST (Bars)"), c.listed_after);
        EXPECT_EQ(Lists(link[g], "CAMHOST (Bars)"), c.listed_after) << "the other finder";
        if (c.listed_after) EXPECT_TRUE(link[f].Reconfirm(inst, "", link.now)) << "again, once the last one is 15 s old";
    }
}

// A finder's own refresh questions, looped back to it, are not another
// host's unanswered questions: a silent source is kept to the end of its TTL.
TEST(DiscoveryCore, OurOwnRefreshQuestionsDoNotFlushEarly) {
    Link link;
    size_t f = link.Add("FINDER", {10, 0, 0, 1});
    size_t s = link.Add("CAMHOST", {10, 0, 0, 2});
    link[s].AddService("Bars", 5960, {"public"}, 100, link.now);
    link[f].AddBrowser({}, link.now);
    link.Wake();
    link.RunFor(seconds(5));
    ASSERT_TRUE(Lists(link[f], "CAMHOST (Bars)"));
    link.filter = [&](const Sent& x) { return x.node == f; };
    link.RunFor(seconds(90));  // refresh questions at 80, 85 and 90 % of the TTL went unanswered
    EXPECT_TRUE(Lists(link[f], "CAMHOST (Bars)"));
    link.RunFor(seconds(15));
    EXPECT_FALSE(Lists(link[f], "CAMHOST (Bars)"));
}

// A goodbye names the service's PTR, SRV and TXT with TTL 0 and not the host
// address others share; the finder keeps the source one more second.
TEST(DiscoveryCore, GoodbyeWithdrawsWhatTheSenderAloneOwnsAfterOneSecond) {
    Link link;
    size_t f = link.Add("FINDER", {10, 0, 0, 1});
    size_t s = link.Add("CAMHOST", {10, 0, 0, 2});
    link[f].AddBrowser({}, link.now);
    link[s].AddService("Bars", 5960, {"public"}, 0, link.now);
    link.Wake();
    link.RunFor(seconds(5));
    ASSERT_EQ(link[f].Sources().size(), 1u);
    const uint64_t generation = link[f].Generation();
    link.log.clear();
    link[s].RemoveService(1);
    link.Wake();
    link.RunFor(milliseconds(900));
    auto bye = std::find_if(link.log.begin(), link.log.end(), [&](const Sent& x) { return x.node == s && x.m.IsResponse(); });
    ASSERT_NE(bye, link.log.end());
    std::vector<uint16_t> types;
    for (const auto& r : bye->m.answers) {
        EXPECT_EQ(r.ttl, 0u);
        types.push_back(r.type);
    }
    EXPECT_EQ(types, (std::vector<uint16_t>{dns::kTypePTR, dns::kTypeSRV, dns::kTypeTXT}));
    EXPECT_EQ(link[f].Sources().size(), 1u) << "kept for the RFC's one second";
    link.RunFor(milliseconds(200));
    EXPECT_TRUE(link[f].Sources().empty());
    EXPECT_GT(link[f].Generation(), generation);
    EXPECT_EQ(link[f].Cache().RecordCount(), 0u) << "the host address went with the last SRV naming it";
}

// Records from another source than multicast (a unicast DNS-SD browser) feed
// the same finder.
TEST(DiscoveryCore, RecordsFromAnotherSourceFeedTheSameFinder) {
    Link link;
    size_t f = link.Add("FINDER", {10, 0, 0, 1});
    const dns::Name inst = Instance("FAR (Cam)"), host = dns::Name::FromText("far.example.");
    link[f].AddRecords({dns::MakePtr(ServiceType(), inst, 60), dns::MakeSrv(inst, 5970, host, 60, false),
                        dns::MakeA(host, {192, 0, 2, 7}, 60, false)},
                       {192, 0, 2, 1}, link.now);
    auto found = link[f].Sources();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "192.0.2.7:5970");
}

}  // namespace
