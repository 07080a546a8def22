// Peers that break the protocol, on both ends of a connection: garbage, a
// wrong version, oversized sizes, truncated messages and silence. Each is
// dropped without trusting it, and the other end carries on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "helpers.h"
#include "net/tcp.h"
#include "pixels/formats.h"
#include "transport/protocol.h"

using namespace testing_transport;
using namespace ndirt::transport;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;

namespace {

constexpr int kShort = 400;  // handshake and idle limits in these tests (ms)

std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

std::vector<uint8_t> Header(uint8_t version, uint8_t kind, uint32_t length) {
    uint8_t h[kHeaderSize];
    EncodeHeader(h, static_cast<Kind>(kind), length);
    h[4] = version;
    return Bytes(h, kHeaderSize);
}

std::vector<uint8_t> Hello() {
    uint8_t b[kHeaderSize + kHelloFixed + kMaxName];
    return Bytes(b, EncodeHello(b, kBandwidthHighest, "peer"));
}

std::vector<uint8_t> Welcome() {
    uint8_t b[kHeaderSize + kWelcomeFixed + kMaxName];
    return Bytes(b, EncodeWelcome(b, "PEER (fake)"));
}

std::vector<uint8_t> VideoHead(int w, int h, uint32_t fourcc, uint32_t data_size) {
    VideoInfo v;
    v.xres = w;
    v.yres = h;
    v.fourcc = fourcc;
    v.rate_n = 30;
    v.rate_d = 1;
    v.format = 1;
    v.data_size = data_size;
    uint8_t b[kHeaderSize + kVideoFixed];
    return Bytes(b, EncodeVideo(b, v));
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads until the other end closes; false when it stays open past the deadline.
bool ClosedByPeer(TcpSocket& s, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        size_t got = 0;
        IoResult r = s.ReadExact(buf, sizeof buf, 50, &got);
        if (r == IoResult::Closed || r == IoResult::Error) return true;
    }
    return false;
}

SenderOptions ShortSender() {
    SenderOptions o = LoopbackOptions();
    o.handshake_ms = kShort;
    o.idle_ms = kShort;
    return o;
}

ReceiverOptions ShortReceiver() {
    ReceiverOptions o;
    o.handshake_ms = kShort;
    o.idle_ms = kShort;
    o.stall_ms = kShort;
    o.keepalive_ms = 100;
    o.backoff_min_ms = 20;
    o.backoff_max_ms = 100;
    return o;
}

}  // namespace

// ---- A bad receiver against our sender ----

struct BadReceiver {
    const char* name;
    std::vector<uint8_t> bytes;  // what it sends, then it goes silent
};

class SenderFacesBadReceiver : public ::testing::TestWithParam<BadReceiver> {};

TEST_P(SenderFacesBadReceiver, DropsItAndServesOthers) {
    auto sender = MakeSender(false, ShortSender());
    ASSERT_TRUE(sender);
    IoResult io;
    TcpSocket peer = TcpSocket::Connect(Address(sender->Port()), 2000, &io);
    ASSERT_TRUE(peer.Valid());
    const auto& b = GetParam().bytes;
    if (!b.empty()) ASSERT_EQ(peer.WriteAll(b.data(), b.size(), 1000), IoResult::Ok);
    EXPECT_TRUE(ClosedByPeer(peer, 5 * kShort));
    EXPECT_EQ(sender->GetConnections(0), 0);

    // A proper receiver still gets pictures.
    auto recv = MakeReceiver(Address(sender->Port()), NDIlib_recv_color_format_fastest);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    std::vector<uint8_t> px(64 * 4 * 4, 9);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRX, 64, 4, px.data(), 30);
    sender->SendVideo(f);
    EXPECT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_video, nullptr, nullptr, nullptr), NDIlib_frame_type_video);
}

std::vector<BadReceiver> BadReceivers() {
    const char http[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto hello = Hello();
    return {
        {"Garbage", Bytes(reinterpret_cast<const uint8_t*>(http), sizeof http - 1)},
        {"WrongVersion", Cat(Header(3, 1, 6), {100, 0, 0, 0, 0, 0})},
        {"OversizedHello", Header(kVersion, 1, 0xFFFFFFF0u)},
        {"HelloNameLongerThanItsMessage", Cat(Header(kVersion, 1, 8), {100, 0, 0, 0, 200, 0, 'a', 'b'})},
        {"UnknownKind", Header(kVersion, 99, 0)},
        {"VideoFromAReceiver", Cat(Hello(), VideoHead(64, 4, ndirt::pixels::kBGRX, 1024))},
        {"TruncatedHello", std::vector<uint8_t>(hello.begin(), hello.begin() + 9)},
        {"Silent", {}},
        {"SilentAfterHello", Hello()},
        {"OversizedTally", Cat(Hello(), Header(kVersion, 6, 1000000))},
        {"TallyOutOfRange", Cat(Hello(), Cat(Header(kVersion, 6, 2), {7, 0}))},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, SenderFacesBadReceiver, ::testing::ValuesIn(BadReceivers()),
                         [](const ::testing::TestParamInfo<BadReceiver>& i) { return std::string(i.param.name); });

// ---- A bad sender against our receiver ----

struct BadSender {
    const char* name;
    std::vector<uint8_t> bytes;  // sent after reading the receiver's hello
    bool welcomed;               // whether the receiver counts as having been connected
};

class ReceiverFacesBadSender : public ::testing::TestWithParam<BadSender> {};

TEST_P(ReceiverFacesBadSender, DropsItAndTriesAgain) {
    const BadSender c = GetParam();
    uint16_t port = 0;
    TcpSocket listener = TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    ASSERT_TRUE(listener.Valid());
    NDIlib_recv_create_v3_t rc{};
    const std::string address = Address(port);
    rc.source_to_connect_to.p_url_address = address.c_str();
    rc.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    Receiver recv(rc, ShortReceiver());

    TcpSocket peer;
    ASSERT_EQ(listener.Accept(&peer, 3000), IoResult::Ok);
    // The receiver speaks first, with a proper hello.
    uint8_t head[kHeaderSize];
    ASSERT_EQ(peer.ReadExact(head, kHeaderSize, 2000), IoResult::Ok);
    Kind kind;
    uint32_t length = 0;
    ASSERT_EQ(ParseHeader(head, &kind, &length), ReadStatus::Ok);
    ASSERT_EQ(kind, Kind::Hello);
    std::vector<uint8_t> rest(length);
    ASSERT_EQ(peer.ReadExact(rest.data(), rest.size(), 2000), IoResult::Ok);

    if (!c.bytes.empty()) ASSERT_EQ(peer.WriteAll(c.bytes.data(), c.bytes.size(), 1000), IoResult::Ok);
    EXPECT_TRUE(ClosedByPeer(peer, 6 * kShort));
    // Nothing huge was taken on the word of the peer.
    EXPECT_LT(recv.PoolBytes(), size_t{1} << 20);

    if (c.welcomed) {
        NDIlib_video_frame_v2_t v{};
        NDIlib_frame_type_e t = NDIlib_frame_type_none;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (t == NDIlib_frame_type_none && std::chrono::steady_clock::now() < end)
            t = recv.Capture(&v, nullptr, nullptr, 100);
        EXPECT_EQ(t, NDIlib_frame_type_error);
    }
    // It comes back for another try.
    TcpSocket again;
    EXPECT_EQ(listener.Accept(&again, 3000), IoResult::Ok);
    EXPECT_EQ(recv.Capture(nullptr, nullptr, nullptr, 0), NDIlib_frame_type_none);  // one error per loss
}

std::vector<BadSender> BadSenders() {
    using ndirt::pixels::kBGRA;
    const char http[] = "HTTP/1.1 200 OK\r\n\r\n";
    const auto half = VideoHead(64, 4, kBGRA, 64 * 4 * 4);
    return {
        {"Garbage", Bytes(reinterpret_cast<const uint8_t*>(http), sizeof http - 1), false},
        {"WrongVersion", Cat(Header(9, 2, 2), {0, 0}), false},
        {"Silent", {}, false},
        {"VideoBeforeWelcome", Cat(half, std::vector<uint8_t>(1024, 1)), false},
        {"OversizedLength", Cat(Welcome(), Header(kVersion, 3, 0xFFFFFF00u)), true},
        // Dimensions beyond the limits, sizes claimed to match them.
        {"OversizedPicture", Cat(Welcome(), VideoHead(8192, 8192, kBGRA, 8192u * 8192u * 4u)), true},
        {"SizeNotMatchingPicture", Cat(Welcome(), VideoHead(64, 4, kBGRA, 999)), true},
        {"OversizedAudio", Cat(Welcome(), Header(kVersion, 4, 200u << 20)), true},
        {"TruncatedFrame", Cat(Cat(Welcome(), half), std::vector<uint8_t>(500, 3)), true},
        {"SilentAfterWelcome", Welcome(), true},
        {"TallyFromASender", Cat(Welcome(), Cat(Header(kVersion, 6, 2), {1, 0})), true},
        {"GarbageAfterWelcome", Cat(Welcome(), std::vector<uint8_t>(64, 0xAB)), true},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, ReceiverFacesBadSender, ::testing::ValuesIn(BadSenders()),
                         [](const ::testing::TestParamInfo<BadSender>& i) { return std::string(i.param.name); });

// A sender whose connection queue is full never answers the connection
// attempt; destroying the receiver meanwhile does not wait out the attempt.
TEST(ReceiverLife, DestroyDoesNotWaitForAConnectionAttempt) {
    uint16_t port = 0;
    TcpSocket listener = TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    ASSERT_TRUE(listener.Valid());
    std::vector<TcpSocket> filling;
    IoResult io;
    for (int i = 0; i < 64; ++i) {
        TcpSocket s = TcpSocket::Connect(Address(port), 200, &io);
        if (!s.Valid()) break;  // the queue is full: attempts hang from here on
        filling.push_back(std::move(s));
    }
    TcpSocket probe = TcpSocket::Connect(Address(port), 300, &io);
    if (probe.Valid() || io != IoResult::Timeout) GTEST_SKIP() << "this system answers beyond the listen queue";
    NDIlib_recv_create_v3_t rc{};
    const std::string address = Address(port);
    rc.source_to_connect_to.p_url_address = address.c_str();
    ReceiverOptions o;
    o.connect_ms = 10000;
    auto recv = std::make_unique<Receiver>(rc, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // inside the attempt now
    auto start = std::chrono::steady_clock::now();
    recv.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}
