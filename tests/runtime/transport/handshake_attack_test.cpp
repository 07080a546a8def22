// Cheap connections against a sender: idle ones, ones that sent a part of a
// Hello, ones that sent a Hello and nothing more, kept up continuously from
// one address or from several. A real receiver still gets in and keeps its
// pictures; the handshake budget's settings take effect; what the budget
// ends is counted and said once. Run in a network namespace of its own: the
// attack comes from other loopback addresses (127.0.0.2 and up).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "attack.h"
#include "debug/channel.h"
#include "helpers.h"
#include "net/tcp.h"
#include "pixels/formats.h"
#include "wait_until.h"
#include "config_dir.h"
#include "debug_lines.h"

using namespace testing_transport;
using namespace ndirt::transport;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;
namespace px = ndirt::pixels;

namespace {

constexpr int kW = 64, kH = 36;

using orvelin::test::WaitFor;

std::vector<std::string> Addresses(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back("127.0.0." + std::to_string(first + i));
    return out;
}

std::unique_ptr<Receiver> MakeRecv(const std::string& address) {
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    ReceiverOptions o;
    o.backoff_min_ms = 20;
    o.backoff_max_ms = 200;
    return std::make_unique<Receiver>(c, o);
}

// Pictures sent until `r` captured `want` of them (or the time is up); how many it captured.
int Receive(Sender& s, Receiver& r, int want, int ms = 10000) {
    std::vector<uint8_t> pixels(px::PictureSize(px::kUYVY, kW, kH), 0x80);
    const auto f = VideoFrame(NDIlib_FourCC_video_type_UYVY, kW, kH, pixels.data(), 60);
    int got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got < want && std::chrono::steady_clock::now() < end) {
        s.SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        while (r.Capture(&v, nullptr, nullptr, got ? 20 : 50) == NDIlib_frame_type_video) {
            r.FreeVideo(&v);
            ++got;
        }
    }
    return got;
}

}  // namespace

// Far more cheap connections than the receivers' cap (32) and the handshake
// budget: the receiver gets in while the attack goes on, keeps its
// pictures, and is the sender's only receiver.
TEST(HandshakeAttack, ReceiverGetsInAndKeepsItsPictures) {
    struct Case {
        Cheap kind;
        int addresses, each;
    };
    const Case cases[] = {
        {Cheap::Idle, 1, 48},     {Cheap::HalfHello, 1, 48}, {Cheap::HelloOnly, 1, 48},
        {Cheap::Idle, 4, 12},     {Cheap::HalfHello, 4, 12}, {Cheap::HelloOnly, 4, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(CheapName(c.kind)) + " from " + std::to_string(c.addresses) + " address(es)");
        SenderOptions o = LoopbackOptions();
        o.compression = Compression::Off;
        auto sender = Sender::Create(NDIlib_send_create_t{}, o);
        ASSERT_TRUE(sender);
        ConnectionAttack attack(sender->Port(), Addresses(2, c.addresses), c.each, c.kind);
        // In force: every attacking connection made at least once, and more
        // than the sender would ever hold at once.
        ASSERT_TRUE(WaitFor([&] { return attack.Opened() >= 2 * c.addresses * c.each; })) << "the attack never began";
        auto recv = MakeRecv(Address(sender->Port()));
        const int64_t ended_before = sender->HandshakesRefused() + sender->HandshakesExpired();
        EXPECT_GE(Receive(*sender, *recv, 1), 1) << "the receiver never got in";
        EXPECT_EQ(Receive(*sender, *recv, 30), 30) << "the receiver lost its pictures";
        EXPECT_EQ(sender->GetConnections(0), 1);
        EXPECT_GT(sender->HandshakesRefused() + sender->HandshakesExpired(), ended_before) << "the attack had stopped";
        EXPECT_LE(sender->Handshakes(), sender->HandshakeCaps().connections);
        attack.Stop();
    }
}

namespace {

using orvelin::test::ConfigDir;

struct SenderDeleter {
    void operator()(NDIlib_send_instance_type* s) const { NDIlib_send_destroy(s); }
};

using orvelin::test::DebugLines;

TcpSocket Idle(uint16_t port, const std::string& from) {
    IoResult io;
    return TcpSocket::Connect(Address(port), 2000, &io, nullptr, from);
}

// True once the sender has closed `s` (nothing is ever sent to an idle connection).
bool ClosedBySender(TcpSocket& s) {
    uint8_t b;
    return s.ReadExact(&b, 1, 5000) == IoResult::Closed;
}

}  // namespace

// The budget's three settings from the file, through the contract's create
// call: the share of one address, the whole budget, the time each has. Every
// connection the budget ends is counted; it is said once.
TEST(HandshakeSettings, CapsFromTheFileTakeEffectAndAreSaidOnce) {
    ConfigDir config(R"({"ndi": {"adapters": {"allowed": "127.0.0.1"}, "orvelin": {"sender": {)"
                     R"("handshake_connections": 3, "handshake_per_address": 2, "handshake_ms": 400}}}})");
    DebugLines debug;
    NDIlib_send_create_t sc{};
    sc.p_ndi_name = "Handshakes";
    std::unique_ptr<NDIlib_send_instance_type, SenderDeleter> api(NDIlib_send_create(&sc));
    ASSERT_TRUE(api);
    Sender* sender = reinterpret_cast<Sender*>(api.get());
    const HandshakeLimits caps = sender->HandshakeCaps();
    EXPECT_EQ(caps.connections, 3);
    EXPECT_EQ(caps.per_address, 2);
    EXPECT_EQ(caps.timeout_ms, 400);
    const uint16_t port = sender->Port();

    // The share of one address: its third connection pushes its first out.
    TcpSocket a1 = Idle(port, "127.0.0.2");
    ASSERT_TRUE(WaitFor([&] { return sender->Handshakes() == 1; }));
    TcpSocket a2 = Idle(port, "127.0.0.2");
    ASSERT_TRUE(WaitFor([&] { return sender->Handshakes() == 2; }));
    TcpSocket a3 = Idle(port, "127.0.0.2");
    EXPECT_TRUE(ClosedBySender(a1)) << "one address took more than its share";
    EXPECT_EQ(sender->HandshakesRefused(), 1);
    // The whole budget: a third address finds it full, and the address
    // holding the most gives a place up.
    TcpSocket b1 = Idle(port, "127.0.0.3");
    ASSERT_TRUE(WaitFor([&] { return sender->Handshakes() == 3; }));
    TcpSocket c1 = Idle(port, "127.0.0.4");
    EXPECT_TRUE(ClosedBySender(a2)) << "a full budget kept out a new address";
    EXPECT_EQ(sender->HandshakesRefused(), 2);
    EXPECT_EQ(sender->Handshakes(), 3);
    // Their time: every one left runs out.
    EXPECT_TRUE(ClosedBySender(a3));
    EXPECT_TRUE(ClosedBySender(b1));
    EXPECT_TRUE(ClosedBySender(c1));
    EXPECT_TRUE(WaitFor([&] { return sender->HandshakesExpired() == 3 && sender->Handshakes() == 0; }));
    // More of both: counted, and still said only once.
    {
        ConnectionAttack more(port, Addresses(2, 1), 6, Cheap::HalfHello, 60);
        EXPECT_TRUE(WaitFor([&] { return sender->HandshakesRefused() >= 10; }));
    }
    EXPECT_TRUE(WaitFor([&] { return sender->Handshakes() == 0; }));
    EXPECT_EQ(debug.Containing("stream handshake"), 1);
    EXPECT_EQ(debug.Containing("ndi.orvelin.sender.handshake_connections"), 1);
}
