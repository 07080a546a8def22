// Whether a connection's pictures travel compressed: the decision as a table,
// then the same decisions made by a real sender in the handshake with real
// receivers (and with a raw older-style Hello that lacks the bit).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "helpers.h"
#include "net/tcp.h"
#include "transport/compression.h"
#include "transport/protocol.h"

using namespace testing_transport;
using namespace ndirt::transport;

namespace {

constexpr auto kAuto = Compression::Auto;
constexpr auto kOn = Compression::On;
constexpr auto kOff = Compression::Off;

TEST(Compression, ParsesTheSetting) {
    EXPECT_EQ(ParseCompression("on"), kOn);
    EXPECT_EQ(ParseCompression("OFF"), kOff);
    EXPECT_EQ(ParseCompression("Auto"), kAuto);
    EXPECT_EQ(ParseCompression(""), kAuto);
    EXPECT_EQ(ParseCompression("yes"), kAuto);
    EXPECT_EQ(CodedCaps(kOff), 0);
    EXPECT_EQ(CodedCaps(kAuto), kCapCoded);
    EXPECT_EQ(CodedCaps(kOn), kCapCoded | kCapCodedForce);
}

struct Case {
    const char* name;
    Compression sender;
    uint8_t caps;  // the receiver's Hello
    bool same_machine;
    bool coded;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const uint8_t kOld = kCapRing;  // a receiver from before compressed video
const uint8_t kRecvAuto = kCapRing | kCapCoded;
const uint8_t kRecvOn = kCapRing | kCapCoded | kCapCodedForce;
const uint8_t kRecvOff = kCapRing;

const Case kCases[] = {
    {"auto_same_host", kAuto, kRecvAuto, true, false},
    {"auto_two_machines", kAuto, kRecvAuto, false, true},
    {"sender_on_same_host", kOn, kRecvAuto, true, true},
    {"receiver_on_same_host", kAuto, kRecvOn, true, true},
    {"sender_off_two_machines", kOff, kRecvAuto, false, false},
    {"receiver_off_two_machines", kAuto, kRecvOff, false, false},
    {"sender_off_beats_receiver_on", kOff, kRecvOn, false, false},
    {"receiver_off_beats_sender_on", kOn, kRecvOff, true, false},
    {"older_receiver_two_machines", kAuto, kOld, false, false},
    {"older_receiver_sender_on", kOn, kOld, false, false},
    {"no_ring_still_coded", kAuto, kCapCoded, false, true},
};

class Decision : public ::testing::TestWithParam<Case> {};

TEST_P(Decision, Table) {
    const Case& c = GetParam();
    EXPECT_EQ(UseCoded(c.sender, c.caps, c.same_machine), c.coded);
}

INSTANTIATE_TEST_SUITE_P(All, Decision, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same rule in a real handshake: machine names from the options, each
// end's setting, the sender counting the connections it will code for.
struct Handshake {
    const char* name;
    const char* sender_machine;
    const char* receiver_machine;
    Compression sender, receiver;
    NDIlib_recv_bandwidth_e bandwidth;
    int coded;
};

std::ostream& operator<<(std::ostream& os, const Handshake& c) { return os << c.name; }

const Handshake kHandshakes[] = {
    {"same_host_case_differs", "BOX-A", "box-a", kAuto, kAuto, NDIlib_recv_bandwidth_highest, 0},
    {"two_machines", "BOX-A", "BOX-B", kAuto, kAuto, NDIlib_recv_bandwidth_highest, 1},
    {"two_machines_lowest", "BOX-A", "BOX-B", kAuto, kAuto, NDIlib_recv_bandwidth_lowest, 1},
    {"same_host_forced_on", "BOX-A", "BOX-A", kOn, kAuto, NDIlib_recv_bandwidth_highest, 1},
    {"same_host_receiver_on", "BOX-A", "BOX-A", kAuto, kOn, NDIlib_recv_bandwidth_highest, 1},
    {"two_machines_forced_off", "BOX-A", "BOX-B", kOff, kAuto, NDIlib_recv_bandwidth_highest, 0},
    {"two_machines_receiver_off", "BOX-A", "BOX-B", kAuto, kOff, NDIlib_recv_bandwidth_highest, 0},
};

class Negotiation : public ::testing::TestWithParam<Handshake> {};

bool WaitCoded(Sender* s, int n, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (s->CodedConnections() == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Captures until a picture arrives; its size in *w, *h.
bool CapturePicture(Receiver& r, int* w, int* h, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        NDIlib_metadata_frame_t m{};
        const NDIlib_frame_type_e t = r.Capture(&v, nullptr, &m, 100);
        if (t == NDIlib_frame_type_metadata) r.FreeMetadata(&m);
        if (t != NDIlib_frame_type_video) continue;
        if (w) *w = v.xres;
        if (h) *h = v.yres;
        r.FreeVideo(&v);
        return true;
    }
    return false;
}

TEST_P(Negotiation, SenderDecidesPerConnection) {
    const Handshake& c = GetParam();
    SenderOptions so = LoopbackOptions();
    so.machine = c.sender_machine;
    so.compression = c.sender;
    auto sender = MakeSender(false, so);
    ASSERT_NE(sender, nullptr);
    const std::string address = Address(sender->Port());
    NDIlib_recv_create_v3_t rc{};
    rc.source_to_connect_to.p_url_address = address.c_str();
    rc.color_format = NDIlib_recv_color_format_fastest;
    rc.bandwidth = c.bandwidth;
    ReceiverOptions ro;
    ro.machine = c.receiver_machine;
    ro.compression = c.receiver;
    Receiver recv(rc, ro);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    EXPECT_TRUE(WaitCoded(sender.get(), c.coded));
    // What the pictures then do: coded before they reach the receiver, or
    // never coded at all.
    PictureFeeder feeder(sender.get(), 320, 180);
    ASSERT_TRUE(CapturePicture(recv, nullptr, nullptr)) << "no picture arrived";
    EXPECT_EQ(sender->CodedPictures() > 0, c.coded > 0) << sender->CodedPictures() << " pictures coded";
    EXPECT_EQ(sender->CodedConnections(), c.coded);
}

INSTANTIATE_TEST_SUITE_P(All, Negotiation, ::testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return std::string(info.param.name); });

// A lowest-bandwidth receiver on another machine gets the sender's reduced
// picture (at most 640 wide, never enlarged) and gets it compressed; a
// highest one the whole picture.
TEST(Negotiation, LowestGetsTheReducedPictureCompressed) {
    const struct {
        NDIlib_recv_bandwidth_e bandwidth;
        int w, h;          // sent
        int want_w, want_h;  // received
    } kCases[] = {
        {NDIlib_recv_bandwidth_lowest, 1280, 720, 640, 360},
        {NDIlib_recv_bandwidth_lowest, 1920, 1080, 640, 360},
        {NDIlib_recv_bandwidth_lowest, 320, 180, 320, 180},
        {NDIlib_recv_bandwidth_highest, 1280, 720, 1280, 720},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " bandwidth " + std::to_string(c.bandwidth));
        SenderOptions so = LoopbackOptions();
        so.machine = "BOX-A";
        auto sender = MakeSender(false, so);
        ASSERT_NE(sender, nullptr);
        const std::string address = Address(sender->Port());
        NDIlib_recv_create_v3_t rc{};
        rc.source_to_connect_to.p_url_address = address.c_str();
        rc.color_format = NDIlib_recv_color_format_fastest;
        rc.bandwidth = c.bandwidth;
        ReceiverOptions ro;
        ro.machine = "BOX-B";
        Receiver recv(rc, ro);
        ASSERT_TRUE(WaitConnections(sender.get(), 1));
        ASSERT_TRUE(WaitCoded(sender.get(), 1));
        PictureFeeder feeder(sender.get(), c.w, c.h);
        int w = 0, h = 0;
        ASSERT_TRUE(CapturePicture(recv, &w, &h));
        EXPECT_EQ(w, c.want_w);
        EXPECT_EQ(h, c.want_h);
        EXPECT_GT(sender->CodedPictures(), 0) << "it went uncompressed";
    }
}

// A receiver that predates the bit, on another machine: uncompressed.
TEST(Negotiation, OlderReceiverStaysUncompressed) {
    SenderOptions so = LoopbackOptions();
    so.machine = "BOX-A";
    auto sender = MakeSender(false, so);
    ASSERT_NE(sender, nullptr);
    ndirt::net::IoResult r{};
    ndirt::net::TcpSocket s = ndirt::net::TcpSocket::Connect(Address(sender->Port()), 2000, &r);
    ASSERT_TRUE(s.Valid());
    uint8_t hello[kHeaderSize + kMaxFixed];
    const size_t n = EncodeHello2(hello, kBandwidthHighest, "old", "BOX-B", kCapRing);
    ASSERT_EQ(s.WriteAll(hello, n, 1000), ndirt::net::IoResult::Ok);
    ASSERT_TRUE(FinishHandshake(s, 2));
    // The sender settles compression before the connection counts.
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    EXPECT_EQ(sender->CodedConnections(), 0);
}

}  // namespace
