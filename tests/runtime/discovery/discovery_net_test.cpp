// Discovery between processes over multicast DNS on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "discovery/discovery.h"
#include "dns/reader.h"
#include "dns/writer.h"
#include "net_fixture.h"

namespace {

std::string Full(const std::string& source) { return std::string(kMachine) + " (" + source + ")"; }

TEST(DiscoveryNet, SenderInAnotherProcessIsListedWithItsAddressAndLeavesOnWithdraw) {
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    SenderProcess sender;
    ASSERT_EQ(sender.Advertise("Cam A", 5961), Full("Cam A"));
    EXPECT_GE(WaitFor(f, Listed(Full("Cam A"), "127.0.0.1:5961"), 5000), 0);
    ASSERT_TRUE(sender.Withdraw());
    // The goodbye removes it; without one it would stay for its 120 s TTL.
    long gone = WaitFor(f, Absent(Full("Cam A")), 3000);
    EXPECT_GE(gone, 0) << "still listed after the goodbye";
    NDIlib_find_destroy(f);
}

TEST(DiscoveryNet, KilledSenderLeavesWhenItsRecordsExpireWhileALiveOneIsRefreshed) {
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    SenderProcess doomed, alive;
    ASSERT_FALSE(doomed.Advertise("Short Lived", 5962, 2).empty());
    ASSERT_FALSE(alive.Advertise("Kept Alive", 5963, 2).empty());
    ASSERT_GE(WaitFor(f, [](const SourceMap& m) { return m.count(Full("Short Lived")) && m.count(Full("Kept Alive")); }, 5000), 0);
    doomed.Kill();  // no goodbye
    EXPECT_GE(WaitFor(f, Absent(Full("Short Lived")), 6000), 0);
    // Three TTLs later the live one is still there: the cache asked it again in time.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(Snapshot(f).count(Full("Kept Alive")), 1u);
    NDIlib_find_destroy(f);
}

TEST(DiscoveryNet, WaitReportsAChangeExactlyWhenTheSetChanged) {
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(NDIlib_find_wait_for_sources(f, 300));  // nothing there, nothing changed
    SenderProcess sender;
    ASSERT_FALSE(sender.Advertise("Changing", 5964).empty());
    ASSERT_TRUE(NDIlib_find_wait_for_sources(f, 5000));
    // Wait until it is listed (the first change may have been another source going).
    ASSERT_GE(WaitFor(f, Listed(Full("Changing"), "127.0.0.1:5964"), 5000), 0);
    while (NDIlib_find_wait_for_sources(f, 0)) {
    }
    // Re-announcements and answers repeat the same records: no change.
    EXPECT_FALSE(NDIlib_find_wait_for_sources(f, 2500));
    // Same name, new port: a change.
    ASSERT_FALSE(sender.Advertise("Changing", 5965).empty());
    ASSERT_TRUE(NDIlib_find_wait_for_sources(f, 5000));
    ASSERT_GE(WaitFor(f, Listed(Full("Changing"), "127.0.0.1:5965"), 5000), 0);
    while (NDIlib_find_wait_for_sources(f, 0)) {
    }
    EXPECT_FALSE(NDIlib_find_wait_for_sources(f, 1500));
    ASSERT_TRUE(sender.Withdraw());
    EXPECT_TRUE(NDIlib_find_wait_for_sources(f, 3000));
    NDIlib_find_destroy(f);
}

TEST(DiscoveryNet, GroupsAndLocalSourcesFilterTheList) {
    NDIlib_find_instance_t news = MakeFinder(true, "news");
    NDIlib_find_instance_t pub = MakeFinder(true, nullptr);
    NDIlib_find_instance_t remote_only = MakeFinder(false, "news");
    ASSERT_TRUE(news && pub && remote_only);
    SenderProcess grouped, plain;
    ASSERT_FALSE(grouped.Advertise("Grouped", 5966, 0, "studio,News").empty());
    ASSERT_FALSE(plain.Advertise("Plain", 5967).empty());
    ASSERT_GE(WaitFor(news, Listed(Full("Grouped"), "127.0.0.1:5966"), 5000), 0);
    ASSERT_GE(WaitFor(pub, Listed(Full("Plain"), "127.0.0.1:5967"), 5000), 0);
    // The three finders share one cache, so what one sees the others have too.
    EXPECT_EQ(Snapshot(news).count(Full("Plain")), 0u);
    EXPECT_EQ(Snapshot(pub).count(Full("Grouped")), 0u);
    EXPECT_TRUE(Snapshot(remote_only).empty()) << "everything in this namespace is local";
    NDIlib_find_destroy(news);
    NDIlib_find_destroy(pub);
    NDIlib_find_destroy(remote_only);
}

TEST(DiscoveryNet, SeveralFindersAndSeveralProcessesShareThePort) {
    NDIlib_find_instance_t a = MakeFinder();
    NDIlib_find_instance_t b = MakeFinder();
    ASSERT_TRUE(a && b);
    SenderProcess one, two, looker;
    ASSERT_FALSE(one.Advertise("One", 5968).empty());
    ASSERT_FALSE(two.Advertise("Two", 5969).empty());
    auto both = [](const SourceMap& m) {
        return Listed(Full("One"), "127.0.0.1:5968")(m) && Listed(Full("Two"), "127.0.0.1:5969")(m);
    };
    EXPECT_GE(WaitFor(a, both, 5000), 0);
    EXPECT_GE(WaitFor(b, both, 5000), 0);
    // A finder in a fourth process sees them too.
    looker.Child().Send("find 1500");
    std::string head = looker.Child().ReadLine(5000);
    ASSERT_EQ(head.rfind("found ", 0), 0u) << head;
    std::string lines;
    for (int i = 0, n = std::stoi(head.substr(6)); i < n; ++i) lines += looker.Child().ReadLine(1000) + "\n";
    EXPECT_NE(lines.find(Full("One") + " 127.0.0.1:5968"), std::string::npos) << lines;
    EXPECT_NE(lines.find(Full("Two") + " 127.0.0.1:5969"), std::string::npos) << lines;
    NDIlib_find_destroy(a);
    NDIlib_find_destroy(b);
}

TEST(DiscoveryNet, ATakenNameIsRenamedAfterProbing) {
    UseLoopbackSettings();
    SenderProcess first, second;
    ASSERT_EQ(first.Advertise("Clash", 5970), Full("Clash"));
    ASSERT_EQ(second.Advertise("Clash", 5971), Full("Clash (2)"));
    // Within one process as well.
    auto x = ndirt::discovery::Advertise("Twin", 5972, nullptr);
    auto y = ndirt::discovery::Advertise("Twin", 5973, nullptr);
    ASSERT_TRUE(x && y);
    EXPECT_NE(x->FullName(), y->FullName());
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    auto all = [&](const SourceMap& m) {
        return Listed(Full("Clash"), "127.0.0.1:5970")(m) && Listed(Full("Clash (2)"), "127.0.0.1:5971")(m) &&
               Listed(x->FullName(), "127.0.0.1:5972")(m) && Listed(y->FullName(), "127.0.0.1:5973")(m);
    };
    EXPECT_GE(WaitFor(f, all, 5000), 0);
    NDIlib_find_destroy(f);
}

TEST(DiscoveryNet, SimultaneousProbesForOneNameEndWithTwoNames) {
    UseLoopbackSettings();
    SenderProcess a, b;
    a.Child().Send("advertise Race 5974 0");
    b.Child().Send("advertise Race 5975 0");
    std::string na = a.Child().ReadLine(10000), nb = b.Child().ReadLine(10000);
    ASSERT_EQ(na.rfind("advertised ", 0), 0u);
    ASSERT_EQ(nb.rfind("advertised ", 0), 0u);
    EXPECT_NE(na, nb);
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    EXPECT_GE(WaitFor(f, [&](const SourceMap& m) { return m.size() >= 2 && m.count(na.substr(11)) && m.count(nb.substr(11)); }, 5000), 0);
    NDIlib_find_destroy(f);
}

TEST(DiscoveryNet, ResolveFindsTheAddressOfANamedSource) {
    UseLoopbackSettings();
    SenderProcess sender;
    ASSERT_FALSE(sender.Advertise("Resolvable", 5976).empty());
    EXPECT_EQ(ndirt::discovery::Resolve(Full("Resolvable"), 3000), "127.0.0.1:5976");
    EXPECT_EQ(ndirt::discovery::Resolve(Full("Nobody"), 300), "");
}

TEST(DiscoveryNet, ReturnedArrayStaysValidUntilTheNextCall) {
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    SenderProcess sender;
    ASSERT_FALSE(sender.Advertise("Short Stay", 5977).empty());
    ASSERT_GE(WaitFor(f, Listed(Full("Short Stay"), "127.0.0.1:5977"), 5000), 0);
    uint32_t n = 0;
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, &n);
    ASSERT_EQ(n, 1u);
    while (NDIlib_find_wait_for_sources(f, 0)) {
    }
    ASSERT_TRUE(sender.Withdraw());
    ASSERT_TRUE(NDIlib_find_wait_for_sources(f, 3000)) << "the goodbye is a change";
    // The source has gone, but the array from the last call is still ours.
    EXPECT_EQ(std::string(s[0].p_ndi_name), Full("Short Stay"));
    EXPECT_EQ(std::string(s[0].p_url_address), "127.0.0.1:5977");
    EXPECT_TRUE(Snapshot(f).empty());
    NDIlib_find_destroy(f);
}

// A one-shot querier (any port but 5353) gets a unicast answer carrying its
// question, its id and TTLs of at most 10 s. No finder of this process holds
// port 5353 here, so the sender process is the one that gets the question.
TEST(DiscoveryNet, OneShotQueriesGetAUnicastAnswer) {
    UseLoopbackSettings();
    SenderProcess sender;
    ASSERT_FALSE(sender.Advertise("Legacy", 5978).empty());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ndirt::dns::Message q;
    q.id = 0x4242;
    q.questions.push_back({ndirt::dns::Name::FromText("_ndi._tcp.local."), ndirt::dns::kTypePTR});
    auto data = ndirt::dns::Serialize(q);
    ndirt::dns::Message answer;
    bool got = false;
    for (int attempt = 0; attempt < 10 && !got; ++attempt) {
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        uint8_t buf[9000];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        got = n > 0 && ndirt::dns::ParseMessage(buf, static_cast<size_t>(n), &answer) == ndirt::dns::Status::kOk;
    }
    close(s);
    ASSERT_TRUE(got);
    EXPECT_EQ(answer.id, 0x4242);
    EXPECT_TRUE(answer.IsResponse());
    ASSERT_EQ(answer.questions.size(), 1u);
    ASSERT_EQ(answer.answers.size(), 1u);
    EXPECT_EQ(answer.answers[0].ptr.labels[0], Full("Legacy"));
    EXPECT_LE(answer.answers[0].ttl, 10u);
    bool srv = false, a = false;
    for (const auto& r : answer.additionals) {
        EXPECT_LE(r.ttl, 10u);
        if (r.type == ndirt::dns::kTypeSRV) srv = r.srv.port == 5978;
        if (r.type == ndirt::dns::kTypeA) a = r.a == std::array<uint8_t, 4>{127, 0, 0, 1};
    }
    EXPECT_TRUE(srv);
    EXPECT_TRUE(a);
}

// Extra addresses are asked directly. A responder that only answers unicast
// (standing in for one on a network that drops multicast) is found through them.
TEST(DiscoveryNet, ExtraAddressesAreAskedByUnicast) {
    namespace dns = ndirt::dns;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(5400);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> questions{0};
    std::thread responder([&] {
        while (!stop) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[9000];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            dns::Message q;
            if (n <= 0 || dns::ParseMessage(buf, static_cast<size_t>(n), &q) != dns::Status::kOk || q.IsResponse()) continue;
            bool asks_ptr = false;
            for (const auto& x : q.questions) asks_ptr |= x.name == dns::Name::FromText("_ndi._tcp.local.") && x.type == dns::kTypePTR;
            if (!asks_ptr) continue;
            ++questions;
            dns::Name inst(std::vector<std::string>{"FARHOST (Unicast Cam)", "_ndi", "_tcp", "local"});
            dns::Message r;
            r.id = q.id;
            r.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
            r.questions = q.questions;
            r.answers.push_back(dns::MakePtr(dns::Name::FromText("_ndi._tcp.local."), inst, 10));
            r.additionals.push_back(dns::MakeSrv(inst, 5999, dns::Name::FromText("farhost.local."), 10, false));
            r.additionals.push_back(dns::MakeA(dns::Name::FromText("farhost.local."), {127, 0, 0, 9}, 10, false));
            auto data = dns::Serialize(r);
            sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    UseLoopbackSettings();
    NDIlib_find_create_t c{};
    c.show_local_sources = true;
    c.p_extra_ips = "127.0.0.1:5400";
    NDIlib_find_instance_t f = NDIlib_find_create_v2(&c);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(WaitFor(f, Listed("FARHOST (Unicast Cam)", "127.0.0.9:5999"), 5000), 0);
    EXPECT_GE(questions.load(), 1);
    NDIlib_find_destroy(f);
    stop = true;
    responder.join();
    close(s);
}

}  // namespace
