// Interoperability with a DNS-SD stack written elsewhere: bonjour-service on
// multicast-dns, run with node in this test's network namespace.
#include <gtest/gtest.h>

#include <cstdlib>

#include "discovery/discovery.h"
#include "net_fixture.h"

namespace {

class Peer {
public:
    Peer() : child_("node", {std::getenv("MDNS_PEER") ? std::getenv("MDNS_PEER") : "mdns_peer.js"}) {}
    ~Peer() { child_.Send("quit"); }
    bool Send(const std::string& line) { return child_.Send(line); }
    // Lines until one starts with `prefix`; "" if none within the time-out.
    std::string Expect(const std::string& prefix, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return {};
            std::string line = child_.ReadLine(static_cast<int>(left));
            if (line.rfind(prefix, 0) == 0) return line;
            if (line.empty()) return {};
        }
    }

private:
    ChildProcess child_;
};

TEST(DiscoveryInterop, ServicePublishedByTheOtherStackIsListedAndLeaves) {
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    Peer peer;
    peer.Send("publish NODEHOST (Node Cam)|5990");
    ASSERT_EQ(peer.Expect("published", 10000), "published NODEHOST (Node Cam)");
    EXPECT_GE(WaitFor(f, Listed("NODEHOST (Node Cam)", "127.0.0.1:5990"), 5000), 0);
    peer.Send("unpublish");
    ASSERT_EQ(peer.Expect("unpublished", 5000), "unpublished");
    EXPECT_GE(WaitFor(f, Absent("NODEHOST (Node Cam)"), 3000), 0);
    NDIlib_find_destroy(f);
}

TEST(DiscoveryInterop, OurSenderShowsUpInTheOtherStacksBrowser) {
    UseLoopbackSettings();
    Peer peer;
    peer.Send("browse");
    ASSERT_EQ(peer.Expect("browsing", 10000), "browsing");
    auto ad = ndirt::discovery::Advertise("Our Cam", 5991, nullptr);
    ASSERT_NE(ad, nullptr);
    std::string up = peer.Expect("up ", 5000);
    EXPECT_EQ(up, "up TESTHOST (Our Cam)|5991|127.0.0.1");
    ad.reset();  // goodbye
    EXPECT_EQ(peer.Expect("down ", 3000), "down TESTHOST (Our Cam)");
}

}  // namespace
