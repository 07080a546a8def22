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

}  // namespace
