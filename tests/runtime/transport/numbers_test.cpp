// Uncompressed pictures are numbered too: a receiver that says it reads the
// numbers gets them in every picture and counts the ones it never got as
// dropped, wherever they were lost; one that does not say so gets 0 there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "net/tcp.h"
#include "pixels/formats.h"
#include "transport/protocol.h"
#include "wait_until.h"

using namespace testing_transport;
using namespace ndirt::transport;
namespace px = ndirt::pixels;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;
using Clock = std::chrono::steady_clock;

namespace {

// A TCP relay from a receiver to a sender whose sender-to-receiver direction
// can be held: while held it reads nothing, the sender's socket fills and the
// sender's queue for that receiver loses pictures, as behind a slow network.
class Relay {
public:
    explicit Relay(std::string to) : to_(std::move(to)) {
        listener_ = TcpSocket::Listen("127.0.0.1", 0, 1, &port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    std::string Address() const { return testing_transport::Address(port_); }
    void Hold(bool on) { held_ = on; }

private:
    void Run() {
        TcpSocket down;
        if (listener_.Accept(&down, 5000) != IoResult::Ok) return;
        IoResult r;
        TcpSocket up = TcpSocket::Connect(to_, 2000, &r);
        if (!up.Valid()) return;
        std::thread back([&] { Pump(down, up, false); });
        Pump(up, down, true);
        down.Shutdown();
        up.Shutdown();
        back.join();
    }
    void Pump(TcpSocket& from, TcpSocket& to, bool holds) {
        std::vector<uint8_t> buf(64 * 1024);
        while (!stop_) {
            if (holds && held_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            size_t got = 0;
            const IoResult r = from.ReadExact(buf.data(), buf.size(), 20, &got);
            if (got && to.WriteAll(buf.data(), got, 5000) != IoResult::Ok) return;
            if (r != IoResult::Ok && r != IoResult::Timeout) return;
        }
    }

    std::string to_;
    TcpSocket listener_;
    uint16_t port_ = 0;
    std::atomic<bool> held_{false}, stop_{false};  // written by the test's thread
    std::thread thread_;
};

SenderOptions BoxA() {
    SenderOptions o = LoopbackOptions();
    o.machine = "BOX-A";
    return o;
}

// Waits for the picture with this timecode; counts the pictures captured.
bool CaptureUntil(Receiver& r, int64_t timecode, int* captured) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        if (r.Capture(&v, nullptr, nullptr, 100) != NDIlib_frame_type_video) continue;
        ++*captured;
        const bool last = v.timecode == timecode;
        r.FreeVideo(&v);
        if (last) return true;
    }
    return false;
}

}  // namespace

// A receiver of another machine with compression off behind a relay that
// holds its pictures for a while: the sender's queue loses pictures for it,
// and the receiver's dropped counter says exactly how many.
TEST(PictureNumbers, UncompressedLossesInTheSenderQueueAreCounted) {
    auto sender = MakeSender(false, BoxA());
    ASSERT_NE(sender, nullptr);
    Relay relay(Address(sender->Port()));
    const std::string address = relay.Address();
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    ReceiverOptions o;
    o.machine = "BOX-B";
    o.compression = Compression::Off;
    o.max_video = 64;  // its own queue never loses one here
    Receiver recv(c, o);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    EXPECT_EQ(sender->CodedConnections(), 0);

    // 1280x720 BGRA: 3.7 MB a picture; thirty of them are far more than the
    // sockets between the two ends hold.
    const int w = 1280, h = 720, held = 30;
    std::vector<uint8_t> pixels(px::PictureSize(px::kBGRA, w, h), 0x40);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRA, w, h, pixels.data(), 60);
    int captured = 0;
    f.timecode = 0;
    sender->SendVideo(f);
    ASSERT_TRUE(CaptureUntil(recv, 0, &captured));
    relay.Hold(true);
    for (int i = 1; i <= held; ++i) {
        f.timecode = i;
        sender->SendVideo(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Held until the sender's queue has lost pictures for this receiver.
    ASSERT_TRUE(orvelin::test::WaitFor([&] { return sender->VideoDropped() > 0; }));
    relay.Hold(false);
    f.timecode = held + 1;
    sender->SendVideo(f);
    ASSERT_TRUE(CaptureUntil(recv, held + 1, &captured));

    NDIlib_recv_performance_t total{}, dropped{};
    recv.GetPerformance(&total, &dropped);
    EXPECT_GT(sender->VideoDropped(), 0);
    EXPECT_EQ(dropped.video_frames, sender->VideoDropped());
    EXPECT_EQ(total.video_frames, held + 2);
    EXPECT_EQ(captured + dropped.video_frames, held + 2);
}

// Scripted receivers: with the capability every picture carries the next
// number; without it (an older receiver) every picture carries 0.
TEST(PictureNumbers, OnlyReceiversThatReadThemGetNumbers) {
    for (const bool numbered : {true, false}) {
        SCOPED_TRACE(numbered ? "numbered" : "older receiver");
        auto sender = MakeSender(false, BoxA());
        ASSERT_NE(sender, nullptr);
        IoResult io;
        TcpSocket peer = TcpSocket::Connect(Address(sender->Port()), 2000, &io);
        ASSERT_TRUE(peer.Valid());
        uint8_t hello[kHeaderSize + kMaxFixed];
        const uint8_t caps = numbered ? kCapNumbered : 0;
        ASSERT_EQ(peer.WriteAll(hello, EncodeHello2(hello, kBandwidthHighest, "r", "BOX-B", caps), 2000), IoResult::Ok);
        ASSERT_TRUE(FinishHandshake(peer, 2));
        SocketSource src(peer);
        VecStore store;
        Message m;
        ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 5000, 5000), ReadStatus::Ok);
        ASSERT_EQ(m.kind, Kind::Welcome);
        ASSERT_TRUE(WaitConnections(sender.get(), 1));

        const int w = 64, h = 32;
        std::vector<uint8_t> pixels(px::PictureSize(px::kUYVY, w, h), 0x80);
        NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, w, h, pixels.data(), 30);
        std::vector<uint32_t> numbers;
        for (int i = 0; i < 3; ++i) {
            sender->SendVideo(f);
            do {
                ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 5000, 5000, 2), ReadStatus::Ok);
            } while (m.kind != Kind::Video);
            numbers.push_back(m.video.sequence);
        }
        if (numbered) {
            EXPECT_NE(numbers[0], 0u);
            EXPECT_EQ(numbers[1], numbers[0] + 1);
            EXPECT_EQ(numbers[2], numbers[0] + 2);
        } else {
            EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 0, 0}));
        }
    }
}
