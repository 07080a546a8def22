// What one sender holds for its receivers is bounded: connections (a receiver
// beyond the cap is refused, and gets in once another leaves), ring memory (a
// receiver beyond it gets its pictures over TCP), and a ring offer survives a
// full connection queue. In-process over 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "net/tcp.h"
#include "pixels/formats.h"
#include "transport/protocol.h"
#include "transport/ring.h"
#include "wait_until.h"

using namespace testing_transport;
using namespace ndirt::transport;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;
namespace px = ndirt::pixels;

namespace {

constexpr int kW = 64, kH = 36;

using orvelin::test::WaitFor;

SenderOptions Options() {
    SenderOptions o = LoopbackOptions();
    o.machine = "CAPBOX";
    o.compression = Compression::Off;
    return o;
}

ReceiverOptions RecvOptions() {
    ReceiverOptions o;
    o.machine = "capbox";
    o.keepalive_ms = 100;
    o.backoff_min_ms = 20;
    o.backoff_max_ms = 100;
    return o;
}

std::unique_ptr<Receiver> MakeRecv(const std::string& address) {
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    return std::make_unique<Receiver>(c, RecvOptions());
}

// Sends until `r` captured a picture (or the time is up).
bool Receives(Sender& s, Receiver& r, const NDIlib_video_frame_v2_t& f, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        s.SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        if (r.Capture(&v, nullptr, nullptr, 100) == NDIlib_frame_type_video) {
            r.FreeVideo(&v);
            return true;
        }
    }
    return false;
}

}  // namespace

// Two connections at most: the third receiver is refused (again and again,
// as it retries) and the two keep their pictures; when one leaves, the third
// gets in.
TEST(SenderCaps, ConnectionsBeyondTheCapAreRefused) {
    SenderOptions o = Options();
    o.max_connections = 2;
    auto sender = Sender::Create(NDIlib_send_create_t{}, o);
    ASSERT_TRUE(sender);
    const std::string address = Address(sender->Port());
    std::vector<uint8_t> pixels(px::PictureSize(px::kUYVY, kW, kH), 0x80);
    auto f = VideoFrame(NDIlib_FourCC_video_type_UYVY, kW, kH, pixels.data(), 60);
    auto a = MakeRecv(address);
    auto b = MakeRecv(address);
    ASSERT_TRUE(WaitConnections(sender.get(), 2));
    auto c = MakeRecv(address);
    ASSERT_TRUE(WaitFor([&] { return sender->RefusedConnections() >= 2; })) << "the third was not refused";
    EXPECT_EQ(sender->GetConnections(0), 2);
    EXPECT_TRUE(Receives(*sender, *a, f));
    EXPECT_TRUE(Receives(*sender, *b, f));
    EXPECT_EQ(c->Connections(), 0);
    a.reset();
    EXPECT_TRUE(Receives(*sender, *c, f)) << "the third never got in";
    EXPECT_EQ(sender->GetConnections(0), 2);
}

// Ring memory for one ring: the first receiver of this machine gets it, the
// second its pictures over TCP; the memory comes back when the first leaves.
TEST(SenderCaps, RingMemoryBeyondTheCapStaysOnTcp) {
    std::vector<uint8_t> pixels(px::PictureSize(px::kUYVY, kW, kH), 0x40);
    auto f = VideoFrame(NDIlib_FourCC_video_type_UYVY, kW, kH, pixels.data(), 60);
    SenderOptions o = Options();
    const uint64_t one_ring = o.ring_slots * SlotSizeFor(pixels.size());
    o.ring_memory = one_ring + one_ring / 2;
    auto sender = Sender::Create(NDIlib_send_create_t{}, o);
    ASSERT_TRUE(sender);
    const std::string address = Address(sender->Port());
    auto a = MakeRecv(address);
    auto b = MakeRecv(address);
    ASSERT_TRUE(WaitConnections(sender.get(), 2));
    // Pictures until one receiver gets them through a ring and the other's was refused.
    ASSERT_TRUE(WaitFor([&] {
        sender->SendVideo(f);
        for (Receiver* r : {a.get(), b.get()}) {
            NDIlib_video_frame_v2_t v{};
            while (r->Capture(&v, nullptr, nullptr, 0) == NDIlib_frame_type_video) r->FreeVideo(&v);
        }
        return (a->RingFrames() > 0 || b->RingFrames() > 0) && sender->RingsOverBudget() >= 1;
    }));
    EXPECT_EQ(sender->RingOffers(), 1);
    EXPECT_EQ(sender->RingMemory(), one_ring);
    EXPECT_TRUE((a->RingFrames() > 0) != (b->RingFrames() > 0));
    Receiver* tcp = a->RingFrames() > 0 ? b.get() : a.get();
    EXPECT_TRUE(Receives(*sender, *tcp, f));  // still gets its pictures
    EXPECT_EQ(tcp->RingFrames(), 0);
    (a->RingFrames() > 0 ? a : b).reset();
    EXPECT_TRUE(WaitFor([&] { return sender->RingMemory() == 0; })) << "the ring's memory was not given back";
}

// ---- A ring offer and a full queue ----

namespace {

class Keep : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t size) override {
        b.resize(size);
        return b.data();
    }
    std::vector<uint8_t> b;
};

}  // namespace

// A receiver that reads nothing for a while: its queue fills with metadata,
// the ring offer comes, more metadata pushes the oldest out. When it reads at
// last, the offer is there (else that connection would stay on TCP for good).
TEST(SenderCaps, RingOfferSurvivesAFullQueue) {
    SenderOptions o = Options();
    o.queue = 4;
    o.stall_ms = 60000;  // the writer waits for the stuck reader
    o.idle_ms = 60000;
    auto sender = Sender::Create(NDIlib_send_create_t{}, o);
    ASSERT_TRUE(sender);
    IoResult io;
    TcpSocket peer = TcpSocket::Connect(Address(sender->Port()), 2000, &io);
    ASSERT_TRUE(peer.Valid());
    uint8_t buf[kHeaderSize + kMaxFixed];
    ASSERT_EQ(peer.WriteAll(buf, EncodeHello2(buf, kBandwidthHighest, "stuck", "CAPBOX", kCapRing | kCapNumbered), 1000),
              IoResult::Ok);
    ASSERT_TRUE(FinishHandshake(peer, 2));
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    // Far more than the socket buffers hold: the writer blocks, the queue fills.
    std::string text(512 * 1024, 'm');
    NDIlib_metadata_frame_t meta{};
    meta.p_data = text.data();
    for (int i = 0; i < 60; ++i) sender->SendMetadata(meta);
    std::vector<uint8_t> pixels(px::PictureSize(px::kUYVY, kW, kH), 0x20);
    sender->SendVideo(VideoFrame(NDIlib_FourCC_video_type_UYVY, kW, kH, pixels.data(), 60));
    ASSERT_TRUE(WaitFor([&] { return sender->RingOffers() == 1; })) << "no ring was offered";
    for (int i = 0; i < 2 * 4; ++i) sender->SendMetadata(meta);
    // Now read everything.
    SocketSource src(peer);
    Keep store;
    Message m;
    bool offered = false;
    ReadStatus st;
    // Keep-alives come only once the queue is empty: everything was read.
    while (!offered && (st = ReadMessage(src, Role::Receiver, store, &m, 3000, 3000)) == ReadStatus::Ok &&
           m.kind != Kind::KeepAlive)
        offered = m.kind == Kind::RingOffer;
    EXPECT_TRUE(offered) << "the offer was lost";
}
