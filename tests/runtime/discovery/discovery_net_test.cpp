// Discovery between processes over multicast DNS on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// Announces `count` made-up sources from port 5353, as a busy or hostile
// network would, paced so that the receiver's socket buffer keeps up.
void FloodMadeUpSources(int count, uint32_t ttl) {
    namespace dns = ndirt::dns;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(5353);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = inet_addr("224.0.0.251");
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        dns::Name inst(std::vector<std::string>{"FAKE" + n + " (Flood)", "_ndi", "_tcp", "local"});
        dns::Name host(std::vector<std::string>{"fake" + n, "local"});
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers.push_back(dns::MakePtr(dns::Name::FromText("_ndi._tcp.local."), inst, ttl));
        m.answers.push_back(dns::MakeSrv(inst, 6000, host, ttl, true));
        m.answers.push_back(dns::MakeTxt(inst, {"txtvers=1"}, ttl, true));
        m.answers.push_back(dns::MakeA(host, {127, 0, 1, static_cast<uint8_t>(i % 250 + 1)}, ttl, true));
        auto data = dns::Serialize(m);
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));
        if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(s);
}

// A finder that has seen more made-up sources than its cache holds (valid
// records, TTL 4500 s) still lists a real sender that starts afterwards.
TEST(DiscoveryNet, AFinderFloodedWithMadeUpSourcesStillListsARealSender) {
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    FloodMadeUpSources(10000, 4500);
    size_t fakes = 0;
    for (size_t last = SIZE_MAX; fakes != last;) {  // until the list stops growing
        last = fakes;
        NDIlib_find_wait_for_sources(f, 1000);
        while (NDIlib_find_wait_for_sources(f, 300)) {
        }
        fakes = Snapshot(f).size();
    }
    EXPECT_GE(fakes, 4000u) << "the flood did not fill the cache";
    EXPECT_LE(fakes, 8192u) << "the cache is bounded";
    SenderProcess sender;
    ASSERT_EQ(sender.Advertise("After Flood", 5960), Full("After Flood"));
    EXPECT_GE(WaitFor(f, Listed(Full("After Flood"), "127.0.0.1:5960"), 10000), 0);
    EXPECT_LE(Snapshot(f).size(), 8192u);
    NDIlib_find_destroy(f);
}

}  // namespace
