// A receiver restricted by adapters.allowed (the settings file in
// NDI_CONFIG_DIR) connects only from an allowed adapter, and never to a
// sender that none of them can reach.
//
// Run in a network namespace of its own whose loopback interface also holds
// kOther, a local address outside 127/8, so that a connection to "another
// machine" stays inside the namespace. Rows that need it are skipped when the
// address is not there.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "helpers.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "config_dir.h"

using namespace testing_transport;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;

namespace {

constexpr const char* kOther = "10.77.0.1";

bool HaveAddress(const std::string& text) {
    for (const auto& i : ndirt::net::ListIpv4Interfaces())
        if (ndirt::net::Ipv4ToString(i.address) == text) return true;
    return false;
}

using orvelin::test::ConfigDir;

std::string AllowedJson(const std::vector<std::string>& allowed) {
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "\"" : ", \"") + a + "\"";
    return R"({"ndi": {"adapters": {"allowed": [)" + list + "]}}}";
}

struct AdapterCase {
    const char* name;
    std::vector<std::string> allowed;
    std::string sender_ip;  // where the sender listens
    bool connects;
    std::string from;       // the receiver's address as the sender sees it
};

std::ostream& operator<<(std::ostream& os, const AdapterCase& c) { return os << c.name; }

const AdapterCase kCases[] = {
    {"unrestricted", {}, "127.0.0.1", true, "127.0.0.1"},
    {"bound_to_the_allowed_loopback_address", {"127.0.0.2"}, "127.0.0.1", true, "127.0.0.2"},
    {"first_allowed_that_reaches_the_sender", {kOther, "127.0.0.3", "127.0.0.2"}, "127.0.0.1", true, "127.0.0.3"},
    {"other_adapter_reaches_other_address", {"127.0.0.1", kOther}, kOther, true, kOther},
    {"loopback_only_never_reaches_another_address", {"127.0.0.1"}, kOther, false, ""},
    {"other_adapter_never_reaches_loopback", {kOther}, "127.0.0.1", false, ""},
};

class Adapters : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(Adapters, ConnectsOnlyFromAndToAllowedAddresses) {
    const AdapterCase c = GetParam();
    bool needs_other = c.sender_ip == kOther;
    for (const auto& a : c.allowed) needs_other = needs_other || a == kOther;
    if (needs_other && !HaveAddress(kOther)) GTEST_SKIP() << kOther << " is not a local address here";

    ConfigDir config(AllowedJson(c.allowed));
    ASSERT_TRUE(config.Valid());
    // A plain listener stands for the sender: it sees every attempt.
    uint16_t port = 0;
    TcpSocket listener = TcpSocket::Listen(c.sender_ip, 0, 1, &port);
    ASSERT_TRUE(listener.Valid());
    const std::string address = c.sender_ip + ":" + std::to_string(port);
    RecvPtr recv = MakeReceiver(address, NDIlib_recv_color_format_fastest);
    ASSERT_TRUE(recv);

    TcpSocket peer;
    // A refused address is never tried, however often the receiver retries.
    const IoResult r = listener.Accept(&peer, c.connects ? 5000 : 800);
    if (!c.connects) {
        EXPECT_EQ(r, IoResult::Timeout) << "a connection came from " << peer.PeerAddress();
        EXPECT_EQ(NDIlib_recv_get_no_connections(recv.get()), 0);
        return;
    }
    ASSERT_EQ(r, IoResult::Ok);
    EXPECT_EQ(peer.PeerAddress(), c.from);
}

INSTANTIATE_TEST_SUITE_P(Table, Adapters, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AdapterCase>& i) { return std::string(i.param.name); });

// Which adapter a connection leaves from, without sockets.
TEST(AdapterFor, PicksTheFirstAllowedThatReaches) {
    struct Row {
        const char* address;
        std::vector<std::string> allowed;
        bool ok;
        const char* bind;
    };
    const Row rows[] = {
        {"127.0.0.1:5961", {"127.0.0.1"}, true, "127.0.0.1"},
        {"127.0.0.1:5961", {"192.168.1.2", "127.0.0.5"}, true, "127.0.0.5"},
        {"192.168.1.9:5961", {"127.0.0.1", "192.168.1.2", "10.0.0.2"}, true, "192.168.1.2"},
        {"192.168.1.9:5961", {"127.0.0.1"}, false, ""},
        {"127.0.0.1:5961", {"10.0.0.2"}, false, ""},
        {"127.0.0.1:5961", {"not an address", "0.0.0.0", "127.0.0.1"}, true, "127.0.0.1"},
        {"not an address", {"127.0.0.1"}, false, ""},
        {"127.0.0.1:5961", {}, false, ""},
    };
    for (const Row& row : rows) {
        std::string bind;
        EXPECT_EQ(ndirt::net::AdapterFor(row.address, row.allowed, &bind), row.ok) << row.address;
        if (row.ok) EXPECT_EQ(bind, row.bind) << row.address;
    }
}

}  // namespace
