// Unicast DNS-SD against a real DNS server: BIND's named in a namespace that
// routes between two client namespaces that share no link (scripts/dns-netns.sh
// makes them and runs this test with their names in the environment). A sender
// in one client is found from the other only through the server; it leaves the
// list when destroyed and, when killed, within its lease; a wrong key is
// refused by the server and reported.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "child_process.h"

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A settings folder for one side: restricted to its address, naming its
// machine, with the server's keys (`key_file` empty: browse only; no `dns`:
// multicast DNS only).
struct Side {
    std::string ns, machine, address;
};

// Every folder a test made, removed when it ends.
std::vector<std::string>& Made() {
    static std::vector<std::string> dirs;
    return dirs;
}

std::string MakeSettings(const Side& side, bool dns, const std::string& key_file, int lease) {
    char dir[] = "/tmp/orvelin-udns-XXXXXX";
    if (!mkdtemp(dir)) return {};
    Made().push_back(dir);
    std::string json = R"({"ndi": {"machinename": ")" + side.machine + R"(", "adapters": {"allowed": [")" + side.address + "\"]}";
    if (dns) {
        json += R"(, "orvelin": {"dns": {"domain": ")" + Env("DNS_ZONE") + R"(", "server": ")" + Env("DNS_SERVER") +
                R"(", "port": )" + Env("DNS_PORT") + R"(, "lease_seconds": )" + std::to_string(lease);
        if (!key_file.empty()) json += R"(, "key_file": ")" + key_file + "\"";
        json += "}}";
    }
    json += "}}";
    std::ofstream(std::string(dir) + "/ndi-config.v1.json") << json;
    return dir;
}

// The sender helper in a namespace with these settings; its standard error
// goes to `<settings>/stderr`.
std::unique_ptr<ChildProcess> Helper(const Side& side, const std::string& settings) {
    return std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec ip netns exec \"$0\" env NDI_CONFIG_DIR=\"$1\" \"$2\" 2>\"$1/stderr\"",
                                            side.ns, settings, SENDER_HELPER});
}

class UnicastServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("DNS_NS_A").empty()) GTEST_SKIP() << "run through scripts/dns-netns.sh";
        a_ = {Env("DNS_NS_A"), "DNS-A", Env("DNS_ADDR_A")};
        b_ = {Env("DNS_NS_B"), "DNS-B", Env("DNS_ADDR_B")};
    }
    void TearDown() override {
        for (const auto& d : Made()) std::filesystem::remove_all(d);
        Made().clear();
    }
    // Advertises `name` from side a and returns the helper.
    std::unique_ptr<ChildProcess> Advertise(const std::string& settings, const std::string& name, int port) {
        auto h = Helper(a_, settings);
        EXPECT_TRUE(h->Send("advertise " + name + " " + std::to_string(port)));
        EXPECT_EQ(h->ReadLine(15000).rfind("advertised", 0), 0u);
        return h;
    }
    Side a_, b_;
};

TEST_F(UnicastServer, ASourceOfTheOtherSideIsListedOnlyThroughTheServerAndGoesWhenDestroyed) {
    auto sender = Advertise(MakeSettings(a_, true, Env("DNS_KEY_FILE"), 40), "Cam_1", 5961);
    auto finder = Helper(b_, MakeSettings(b_, true, "", 40));
    finder->Send("watch DNS-A_(Cam_1) 20000");
    EXPECT_EQ(finder->ReadLine(25000), "listed " + a_.address + ":5961");

    // On side a the source is found both ways, and listed once.
    auto same_link = Helper(a_, MakeSettings(a_, true, "", 40));
    same_link->Send("find 5000");
    EXPECT_EQ(same_link->ReadLine(12000), "found 1");
    EXPECT_EQ(same_link->ReadLine(2000), "0: DNS-A (Cam 1) " + a_.address + ":5961");

    // Without the server's settings side b sees nothing of side a.
    auto mdns_only = Helper(b_, MakeSettings(b_, false, "", 0));
    mdns_only->Send("find 3000");
    EXPECT_EQ(mdns_only->ReadLine(10000), "found 0");

    sender->Send("withdraw");
    EXPECT_EQ(sender->ReadLine(10000), "withdrawn");
    finder->Send("gone 20000");
    const std::string gone = finder->ReadLine(25000);
    EXPECT_EQ(gone.rfind("gone ", 0), 0u) << gone;
}

TEST_F(UnicastServer, AKilledSenderLeavesTheListWithinItsLeaseAndAFinderWithTheKeyCleansUp) {
    constexpr int kLease = 10;
    auto sender = Advertise(MakeSettings(a_, true, Env("DNS_KEY_FILE"), kLease), "Cam_2", 5962);
    auto finder = Helper(b_, MakeSettings(b_, true, Env("DNS_KEY_FILE"), kLease));
    finder->Send("watch DNS-A_(Cam_2) 20000");
    ASSERT_EQ(finder->ReadLine(25000), "listed " + a_.address + ":5962");
    // Stays listed while the sender lives: three leases' worth of refreshes.
    finder->Send("gone " + std::to_string(3 * kLease * 1000));
    EXPECT_EQ(finder->ReadLine((3 * kLease + 10) * 1000), "still");

    sender->Kill();
    // Gone within the lease and the time the finder takes to look (two polls of at most 8 s).
    finder->Send("gone 60000");
    const std::string gone = finder->ReadLine(65000);
    ASSERT_EQ(gone.rfind("gone ", 0), 0u) << gone;
    const long ms = std::stol(gone.substr(5));
    EXPECT_LE(ms, (kLease + 16 + 4) * 1000) << "the lease is " << kLease << " s";

    // The finder deleted the dead records: a new finder never lists them.
    auto fresh = Helper(b_, MakeSettings(b_, true, "", kLease));
    fresh->Send("find 4000");
    EXPECT_EQ(fresh->ReadLine(10000), "found 0");
}

TEST_F(UnicastServer, AWrongKeyIsRefusedByTheServerAndReportedAndALooseKeyFileIsReported) {
    const std::string wrong = MakeSettings(a_, true, Env("DNS_WRONG_KEY_FILE"), 40);
    auto sender = Advertise(wrong, "Cam_3", 5963);
    auto finder = Helper(b_, MakeSettings(b_, true, "", 40));
    finder->Send("watch DNS-A_(Cam_3) 8000");
    EXPECT_EQ(finder->ReadLine(15000), "missing");
    sender.reset();
    const std::string err = ReadFile(wrong + "/stderr");
    EXPECT_NE(err.find("refused our key"), std::string::npos) << err;

    // The right key in a file others can read: it works, and says so once.
    char dir[] = "/tmp/orvelin-udns-key-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    Made().push_back(dir);
    const std::string loose = std::string(dir) + "/update.key";
    std::ofstream(loose) << ReadFile(Env("DNS_KEY_FILE"));
    ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
    const std::string settings = MakeSettings(a_, true, loose, 40);
    auto ok = Advertise(settings, "Cam_4", 5964);
    finder->Send("watch DNS-A_(Cam_4) 20000");
    EXPECT_EQ(finder->ReadLine(25000), "listed " + a_.address + ":5964");
    ok.reset();
    const std::string err2 = ReadFile(settings + "/stderr");
    const size_t first = err2.find("can be read by other users");
    EXPECT_NE(first, std::string::npos) << err2;
    EXPECT_EQ(err2.find("can be read by other users", first + 1), std::string::npos) << "reported once";
    EXPECT_EQ(err2.find("refused"), std::string::npos) << err2;
}

}  // namespace
