// Leases in unicast DNS-SD against BIND's named (scripts/dns-netns.sh runs this
// test and stops and restarts named for it). The test process joins client
// b's namespace, so its finders and senders are the runtime's own objects, with
// a short lease and quick polls. A dead sender is one registration written by
// hand and never renewed; a live one is a sender object that renews.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "discovery/unicast.h"
#include "dns/client.h"
#include "dns/tsig.h"
#include "dns/writer.h"
#include "wait_until.h"

namespace dns = ndirt::dns;
namespace disc = ndirt::discovery;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr uint32_t kLease = 5;  // the shortest a TXT may carry
const auto kLeaseTime = seconds(kLease);

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool WaitUntil(const std::function<bool()>& done, milliseconds within) {
    return orvelin::test::WaitFor(done, static_cast<int>(within.count()), 20);
}

bool Listed(const disc::UnicastSd& sd, const std::string& name) {
    for (const auto& f : sd.Sources()) {
        if (f.name == name) return true;
    }
    return false;
}

class Lease : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("DNS_NS_B").empty()) GTEST_SKIP() << "run through scripts/dns-netns.sh";
        static bool joined = false;
        if (!joined) {
            // Threads made from now on (the workers) live in b too.
            const int fd = open(("/var/run/netns/" + Env("DNS_NS_B")).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            joined = true;
        }
        std::ifstream f(Env("DNS_KEY_FILE"));
        std::stringstream text;
        text << f.rdbuf();
        std::string error;
        ASSERT_TRUE(dns::ParseKeyFile(text.str(), "", "", &key_, &error)) << error;
        ASSERT_TRUE(ndirt::net::ParseIpv4(Env("DNS_SERVER"), &server_.ip));
        server_.port = static_cast<uint16_t>(std::stoi(Env("DNS_PORT")));
        ASSERT_TRUE(ndirt::net::ParseIpv4(Env("DNS_ADDR_B"), &address_));
        domain_ = dns::Name::FromText(Env("DNS_ZONE"));
    }
    void TearDown() override {
        if (stopped_) Named("start");
    }

    disc::UnicastConfig Config(bool with_key) const {
        disc::UnicastConfig c;
        c.domain = domain_;
        c.server = server_;
        c.has_key = with_key;
        c.key = key_;
        c.lease_seconds = kLease;
        c.poll_min = milliseconds(200);
        c.poll_max = milliseconds(1000);
        c.txt_period = milliseconds(1000);
        return c;
    }
    disc::ServiceInfo Service(const std::string& source, uint16_t port) const {
        return disc::ServiceInfo{"DNS-B (" + source + ")", "DNS-B", port, {"public"}, address_};
    }
    std::unique_ptr<disc::UnicastSd> Sender(const std::string& source, uint16_t port) const {
        auto sd = std::make_unique<disc::UnicastSd>(Config(true), nullptr);
        sd->AddService(1, Service(source, port));
        return sd;
    }
    std::unique_ptr<disc::UnicastSd> Finder(bool with_key) const {
        auto sd = std::make_unique<disc::UnicastSd>(Config(with_key), nullptr);
        sd->AddBrowser();
        return sd;
    }
    // One registration, never renewed: a sender that died right after it.
    void RegisterOnce(const std::string& source, uint16_t port, uint64_t renewed) const {
        dns::Message m = disc::RegisterUpdate(domain_, Service(source, port), kLease, renewed);
        m.id = static_cast<uint16_t>(renewed);
        auto wire = dns::SerializeUnicast(m);
        const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
        ASSERT_FALSE(dns::Sign(&wire, key_, now).empty());
        dns::Client client(server_, {});
        const auto a = client.Exchange(wire);
        ASSERT_EQ(a.status, dns::ClientStatus::kOk);
        ASSERT_EQ(a.Rcode(), dns::kRcodeNoError);
    }
    // The instance's TXT on the server (empty when it has none).
    std::vector<std::string> TxtOnServer(const std::string& source) const {
        dns::Client client(server_, {});
        const auto name = disc::InstanceNameIn(domain_, "DNS-B (" + source + ")");
        const auto a = client.QueryMany({dns::Question{name, dns::kTypeTXT, dns::kClassIN, false}})[0];
        for (const auto& r : a.message.answers) {
            if (r.type == dns::kTypeTXT) return r.txt;
        }
        return {};
    }
    void Named(const char* what) {
        const std::string cmd = std::string("'") + DNS_NETNS_SCRIPT + "' named " + what;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        stopped_ = std::string(what) == "stop";
    }

    dns::TsigKey key_;
    dns::ServerAddress server_;
    ndirt::net::Ipv4 address_{};
    dns::Name domain_;
    bool stopped_ = false;
};

// Over `span`, looks every 50 ms: how many looks, and how many `ok` failed.
struct Watch {
    int looks = 0, misses = 0;
};
Watch Observe(milliseconds span, const std::function<bool()>& ok) {
    Watch w;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        ++w.looks;
        if (!ok()) ++w.misses;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return w;
}

TEST_F(Lease, AnExpiredInstanceStaysGoneWhileTheZoneChangesAndComesBackWhenRenewed) {
    // A live sender renews every lease/3, so the zone's serial keeps moving.
    auto live = Sender("Live 1", 6101);
    const uint64_t renewed = static_cast<uint64_t>(std::time(nullptr));
    RegisterOnce("Dead 1", 6102, renewed);
    auto finder = Finder(false);  // the usual browsing machine: no key, deletes nothing
    ASSERT_TRUE(WaitUntil([&] { return Listed(*finder, "DNS-B (Live 1)") && Listed(*finder, "DNS-B (Dead 1)"); }, seconds(20)));
    ASSERT_TRUE(WaitUntil([&] { return !Listed(*finder, "DNS-B (Dead 1)"); }, kLeaseTime + seconds(15)));
    const auto polls = finder->GetStats().polls;

    // Three leases of renewals later, it has not come back.
    const auto txt_before = TxtOnServer("Live 1");
    const Watch dead = Observe(3 * kLeaseTime, [&] { return !Listed(*finder, "DNS-B (Dead 1)"); });
    EXPECT_EQ(dead.misses, 0) << "the dead instance was listed again in " << dead.misses << " of " << dead.looks << " looks";
    EXPECT_TRUE(Listed(*finder, "DNS-B (Live 1)"));
    EXPECT_NE(TxtOnServer("Live 1"), txt_before) << "the live sender renewed meanwhile";
    EXPECT_GT(finder->GetStats().polls, polls + 5);
    EXPECT_FALSE(TxtOnServer("Dead 1").empty()) << "nobody deleted it";

    // Its sender comes back: a new TXT lists it again.
    RegisterOnce("Dead 1", 6102, renewed + 100);
    EXPECT_TRUE(WaitUntil([&] { return Listed(*finder, "DNS-B (Dead 1)"); }, seconds(10)));
}

TEST_F(Lease, AnOutageOfTwoLeasesRemovesNoLiveSenderAndTheDeadStillGo) {
    auto live = Sender("Live 2", 6201);
    auto keeper = Finder(true);    // holds the key: cleans up dead records
    auto browser = Finder(false);
    auto both = [&](const std::string& name) { return Listed(*keeper, name) && Listed(*browser, name); };
    ASSERT_TRUE(WaitUntil([&] { return both("DNS-B (Live 2)"); }, seconds(20)));
    RegisterOnce("Dead 2", 6202, static_cast<uint64_t>(std::time(nullptr)));
    ASSERT_TRUE(WaitUntil([&] { return both("DNS-B (Dead 2)"); }, seconds(10)));

    Named("stop");
    const Watch during = Observe(2 * kLeaseTime, [&] { return both("DNS-B (Live 2)"); });
    EXPECT_EQ(during.misses, 0) << "the live sender left a list in " << during.misses << " of " << during.looks
                                << " looks during the outage";
    // Destroying a finder and a sender while the server is away does not wait for it.
    auto finder = Finder(true);
    auto sender = Sender("Short", 6203);
    // The sender is waiting on the server once its first update is out.
    ASSERT_TRUE(WaitUntil([&] { return sender->GetStats().updates >= 1; }, seconds(10)));
    const auto start = Clock::now();
    finder.reset();
    sender.reset();
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), 1000) << "ms to destroy";

    Named("start");
    const Watch after = Observe(2 * kLeaseTime, [&] { return both("DNS-B (Live 2)"); });
    EXPECT_EQ(after.misses, 0) << "the live sender left a list in " << after.misses << " of " << after.looks
                               << " looks after the outage";
    EXPECT_FALSE(TxtOnServer("Live 2").empty()) << "the live sender's records were deleted";
    // The dead one still goes, from both lists, and the key holder deletes it.
    EXPECT_TRUE(WaitUntil([&] { return !Listed(*keeper, "DNS-B (Dead 2)") && !Listed(*browser, "DNS-B (Dead 2)"); },
                          kLeaseTime + seconds(15)));
    EXPECT_TRUE(WaitUntil([&] { return TxtOnServer("Dead 2").empty(); }, seconds(10)));
}

}  // namespace
