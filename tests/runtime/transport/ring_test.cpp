// Pictures through the shared-memory ring between a sender and receivers of
// one machine, in one process over 127.0.0.1: which connections use it, the
// fallback to TCP, descriptors that must be refused, held slots, every format,
// and peers of the first protocol version.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "debug/channel.h"
#include "debug/guard.h"
#include "helpers.h"
#include "net/tcp.h"
#include "pixels/formats.h"
#include "transport/protocol.h"
#include "transport/ring.h"
#include "wait_until.h"
#include "debug_lines.h"

using namespace testing_transport;
using namespace ndirt::transport;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;
namespace px = ndirt::pixels;

namespace {

constexpr int kW = 64, kH = 36;
constexpr const char* kReaderPoint = "sender connection reader";  // the sender's fault point after each message read

std::vector<uint8_t> Noise(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

SenderOptions RingSender(const std::string& machine = "RINGBOX") {
    SenderOptions o = LoopbackOptions();
    o.machine = machine;
    // Pictures over TCP stay uncompressed here, so that they compare exactly
    // (compressed video between machines: coded_test).
    o.compression = ndirt::transport::Compression::Off;
    return o;
}

ReceiverOptions RingReceiver(const std::string& machine = "ringbox", bool ring = true) {
    ReceiverOptions o;
    o.machine = machine;
    o.ring = ring;
    o.keepalive_ms = 100;
    o.backoff_min_ms = 20;
    o.backoff_max_ms = 100;
    return o;
}

// Points into `address`: used within the expression that makes the receiver,
// or with an address that outlives it.
NDIlib_recv_create_v3_t RecvSettings(const std::string& address, NDIlib_recv_color_format_e color) {
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = color;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    c.allow_video_fields = true;
    return c;
}

// One picture; the frame is kept (the caller frees it) or none within the time.
bool CaptureVideo(Receiver& r, NDIlib_video_frame_v2_t* v, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        NDIlib_frame_type_e t = r.Capture(v, nullptr, nullptr, 100);
        if (t == NDIlib_frame_type_video) return true;
    }
    return false;
}

using orvelin::test::WaitFor;

// Pictures until one came through the ring (the first ones offer it and go
// over TCP), then until the sender has every slot back: from then on each
// picture takes a free slot.
bool WaitRingActive(Sender& s, Receiver& r, NDIlib_video_frame_v2_t f, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (r.RingFrames() == 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        s.SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        if (CaptureVideo(r, &v, 1000)) r.FreeVideo(&v);
    }
    for (;;) {  // anything still queued is taken and freed
        NDIlib_video_frame_v2_t v{};
        if (r.Capture(&v, nullptr, nullptr, 0) != NDIlib_frame_type_video) break;
        r.FreeVideo(&v);
    }
    return WaitFor([&] { return s.RingSlotsBusy() == 0; }, ms);
}

// The ring memory files this process holds open (native rings have no name:
// they show only as descriptors).
std::vector<std::string> OurRings() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        char target[256] = {};
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::strncmp(target, "/memfd:orvelin-ring-", 20) == 0) out.push_back(path);
    }
    closedir(d);
    return out;
}

using orvelin::test::DebugLines;

}  // namespace

// ---- Which connections use the ring ----

struct PathCase {
    const char* name;
    const char* sender_machine;
    const char* receiver_machine;
    bool receiver_maps;  // the receiver's ring option
    bool ring;           // expected
};

class RingPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RingPath, SameMachineNameOnly) {
    const PathCase c = GetParam();
    auto sender = Sender::Create(NDIlib_send_create_t{}, RingSender(c.sender_machine));
    ASSERT_TRUE(sender);
    Receiver recv(RecvSettings(Address(sender->Port()), NDIlib_recv_color_format_fastest),
                  RingReceiver(c.receiver_machine, c.receiver_maps));
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto pixels = Noise(px::PictureSize(px::kBGRA, kW, kH), 1);
    auto f = VideoFrame(NDIlib_FourCC_video_type_BGRA, kW, kH, pixels.data(), 60);
    // A ring is offered with the first picture or never (decided in the
    // handshake): then it is used, or nothing was offered.
    if (c.ring) ASSERT_TRUE(WaitRingActive(*sender, recv, f));
    const int64_t ring_before = recv.RingFrames();
    const int64_t detours_before = sender->RingDetours();
    for (int i = 0; i < 10; ++i) {
        pixels[0] = static_cast<uint8_t>(i);
        sender->SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        ASSERT_TRUE(CaptureVideo(recv, &v));
        EXPECT_EQ(std::memcmp(v.p_data, pixels.data(), pixels.size()), 0) << i;
        recv.FreeVideo(&v);
    }
    if (c.ring) {
        // Every one through the ring, but for those whose slot's Release had
        // not been read yet (on a busy machine): they went over TCP. That
        // happens only once every slot was taken.
        const int64_t ring = recv.RingFrames() - ring_before;
        EXPECT_EQ(ring + sender->RingDetours() - detours_before, 10);
        EXPECT_GE(ring, static_cast<int64_t>(SenderOptions{}.ring_slots));
        EXPECT_EQ(sender->RingSkipped(), 0);
    } else {
        EXPECT_EQ(sender->RingOffers(), 0);
        EXPECT_EQ(recv.RingFrames(), 0);
        EXPECT_EQ(sender->RingPictures(), 0);
    }
    EXPECT_EQ(recv.HeldSlots(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ring, RingPath,
                         ::testing::Values(PathCase{"SameName", "RINGBOX", "RINGBOX", true, true},
                                           PathCase{"SameNameOtherCase", "RINGBOX", "ringBox", true, true},
                                           PathCase{"OtherMachine", "RINGBOX", "OTHERBOX", true, false},
                                           PathCase{"ReceiverWithoutRings", "RINGBOX", "RINGBOX", false, false}),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

// ---- Fallback ----

// A ring beyond the sender's ring memory is not made: the pictures go over
// TCP, the reason is said once by this sender (whatever other tests of this
// process said before), and the memory is not taken.
TEST(RingFallback, OverTheRingMemoryPicturesGoOverTcp) {
    DebugLines log;
    SenderOptions o = RingSender();
    o.ring_memory = 6 * 4096;  // less than six slots of this picture
    auto sender = Sender::Create(NDIlib_send_create_t{}, o);
    ASSERT_TRUE(sender);
    Receiver recv(RecvSettings(Address(sender->Port()), NDIlib_recv_color_format_fastest), RingReceiver());
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto pixels = Noise(px::PictureSize(px::kUYVY, kW, kH), 2);
    auto f = VideoFrame(NDIlib_FourCC_video_type_UYVY, kW, kH, pixels.data(), 60);
    sender->SendVideo(f);  // asks for a ring
    ASSERT_TRUE(WaitFor([&] { return sender->RingsOverBudget() == 1; }));
    for (int i = 0; i < 5; ++i) {
        pixels[0] = static_cast<uint8_t>(i);
        sender->SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        ASSERT_TRUE(CaptureVideo(recv, &v));
        if (v.p_data[0] != static_cast<uint8_t>(i)) {  // the first picture, still queued
            recv.FreeVideo(&v);
            ASSERT_TRUE(CaptureVideo(recv, &v));
        }
        EXPECT_EQ(std::memcmp(v.p_data, pixels.data(), pixels.size()), 0);
        recv.FreeVideo(&v);
    }
    EXPECT_EQ(sender->RingsOverBudget(), 1);  // asked once, not for every picture
    EXPECT_EQ(sender->RingOffers(), 0);
    EXPECT_EQ(sender->RingMemory(), 0u);
    EXPECT_EQ(recv.RingFrames(), 0);
    EXPECT_TRUE(log.Has("ring memory"));
}

// ---- Held slots ----

// A frame handed out from the ring keeps its pixels while the sender goes on;
// with every slot held the sender skips (and counts) instead of waiting or
// overwriting, and goes on once the frames are freed.
TEST(RingSlots, HeldFramesStayValidAndAreSkipped) {
    SenderOptions o = RingSender();
    o.ring_slots = 2;
    auto sender = Sender::Create(NDIlib_send_create_t{}, o);
    ASSERT_TRUE(sender);
    Receiver recv(RecvSettings(Address(sender->Port()), NDIlib_recv_color_format_fastest), RingReceiver());
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto pixels = Noise(px::PictureSize(px::kBGRA, kW, kH), 3);
    auto f = VideoFrame(NDIlib_FourCC_video_type_BGRA, kW, kH, pixels.data(), 60);
    ASSERT_TRUE(WaitRingActive(*sender, recv, f));

    std::vector<uint8_t> first, second;
    NDIlib_video_frame_v2_t a{}, b{};
    pixels[0] = 0xA1;
    first = pixels;
    sender->SendVideo(f);
    ASSERT_TRUE(CaptureVideo(recv, &a));
    pixels[0] = 0xB2;
    second = pixels;
    sender->SendVideo(f);
    ASSERT_TRUE(CaptureVideo(recv, &b));
    EXPECT_EQ(recv.HeldSlots(), 2u);
    const int64_t ring_before = sender->RingPictures();
    NDIlib_recv_performance_t total{}, dropped_before{}, dropped_after{};
    recv.GetPerformance(&total, &dropped_before);
    const int64_t sender_dropped_before = sender->VideoDropped();
    // Both slots held: these are skipped, the held pictures stay as they were.
    for (int i = 0; i < 5; ++i) {
        pixels[0] = static_cast<uint8_t>(i);
        sender->SendVideo(f);
    }
    EXPECT_EQ(sender->RingSkipped(), 5);
    EXPECT_EQ(sender->RingPictures(), ring_before);
    EXPECT_EQ(sender->VideoDropped(), 5);
    NDIlib_video_frame_v2_t none{};
    EXPECT_EQ(recv.Capture(&none, nullptr, nullptr, 200), NDIlib_frame_type_none);
    EXPECT_EQ(std::memcmp(a.p_data, first.data(), first.size()), 0);
    EXPECT_EQ(std::memcmp(b.p_data, second.data(), second.size()), 0);
    // Freed: the slots come back and pictures flow again.
    recv.FreeVideo(&a);
    recv.FreeVideo(&b);
    EXPECT_EQ(recv.HeldSlots(), 0u);
    // (Until their Releases are read, pictures may go over TCP instead.)
    bool flowed = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flowed && std::chrono::steady_clock::now() < give_up) {
        pixels[0] = 0xC3;
        sender->SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        if (CaptureVideo(recv, &v, 200)) {
            flowed = v.p_data[0] == 0xC3 && std::memcmp(v.p_data, pixels.data(), pixels.size()) == 0 &&
                     sender->RingPictures() > ring_before;
            recv.FreeVideo(&v);
        }
    }
    EXPECT_TRUE(flowed);
    EXPECT_GT(sender->RingPictures(), ring_before);
    // The pictures are numbered: the receiver counted the skipped ones as
    // dropped (these five, and any skipped before its releases reached the
    // sender).
    recv.GetPerformance(&total, &dropped_after);
    EXPECT_GE(dropped_after.video_frames - dropped_before.video_frames, 5);
    EXPECT_EQ(dropped_after.video_frames - dropped_before.video_frames, sender->VideoDropped() - sender_dropped_before);
}

// Releases that reached the sender but were not read yet (its reader thread
// not run yet, as on a busy machine; here held by the test) give their slots
// back all the same: once every slot is taken, the next pictures go over TCP
// instead of being skipped, and the ring takes over again once they are read.
TEST(RingSlots, UnreadReleasesLoseNoPicture) {
    auto sender = Sender::Create(NDIlib_send_create_t{}, RingSender());
    ASSERT_TRUE(sender);
    Receiver recv(RecvSettings(Address(sender->Port()), NDIlib_recv_color_format_fastest), RingReceiver());
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto pixels = Noise(px::PictureSize(px::kBGRA, kW, kH), 6);
    auto f = VideoFrame(NDIlib_FourCC_video_type_BGRA, kW, kH, pixels.data(), 60);
    ASSERT_TRUE(WaitRingActive(*sender, recv, f));
    const int slots = SenderOptions{}.ring_slots;

    // The sender's reader stops at the next message it reads; the ones after
    // it wait in its socket.
    struct Hold {
        Hold() { ndirt::debug::HoldForTesting(kReaderPoint, true); }
        ~Hold() { ndirt::debug::HoldForTesting(kReaderPoint, false); }
    } hold;
    const int64_t ring_before = recv.RingFrames();
    const int total = slots + 4;
    for (int i = 0; i < total; ++i) {
        pixels[0] = static_cast<uint8_t>(i);
        sender->SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        ASSERT_TRUE(CaptureVideo(recv, &v)) << i;
        EXPECT_EQ(std::memcmp(v.p_data, pixels.data(), pixels.size()), 0) << i;
        recv.FreeVideo(&v);
    }
    EXPECT_TRUE(WaitFor([] { return ndirt::debug::HeldForTesting(kReaderPoint) == 1; }));  // it did stop
    EXPECT_EQ(recv.RingFrames() - ring_before, slots);
    EXPECT_EQ(sender->RingDetours(), total - slots);
    EXPECT_EQ(sender->RingSkipped(), 0);
    EXPECT_EQ(sender->VideoDropped(), 0);

    // Read at last: every slot comes back, and the ring carries pictures again.
    ndirt::debug::HoldForTesting(kReaderPoint, false);
    ASSERT_TRUE(WaitFor([&] { return sender->RingSlotsBusy() == 0; }));
    pixels[0] = 0xD4;
    sender->SendVideo(f);
    NDIlib_video_frame_v2_t v{};
    ASSERT_TRUE(CaptureVideo(recv, &v));
    EXPECT_EQ(std::memcmp(v.p_data, pixels.data(), pixels.size()), 0);
    recv.FreeVideo(&v);
    EXPECT_EQ(recv.RingFrames() - ring_before, slots + 1);
    EXPECT_EQ(sender->RingDetours(), total - slots);
}

// A picture larger than the ring's slots gets a new ring; frames of the old
// one stay valid.
TEST(RingSlots, LargerPictureGetsANewRing) {
    auto sender = Sender::Create(NDIlib_send_create_t{}, RingSender());
    ASSERT_TRUE(sender);
    Receiver recv(RecvSettings(Address(sender->Port()), NDIlib_recv_color_format_fastest), RingReceiver());
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto small = Noise(px::PictureSize(px::kBGRA, kW, kH), 4);
    auto fs = VideoFrame(NDIlib_FourCC_video_type_BGRA, kW, kH, small.data(), 60);
    ASSERT_TRUE(WaitRingActive(*sender, recv, fs));
    sender->SendVideo(fs);
    NDIlib_video_frame_v2_t held{};
    ASSERT_TRUE(CaptureVideo(recv, &held));
    const int64_t rings = recv.RingFrames();

    auto large = Noise(px::PictureSize(px::kBGRA, 4 * kW, 4 * kH), 5);
    auto fl = VideoFrame(NDIlib_FourCC_video_type_BGRA, 4 * kW, 4 * kH, large.data(), 60);
    bool through_ring = false;
    for (int i = 0; i < 50 && !through_ring; ++i) {
        sender->SendVideo(fl);
        NDIlib_video_frame_v2_t v{};
        ASSERT_TRUE(CaptureVideo(recv, &v));
        EXPECT_EQ(std::memcmp(v.p_data, large.data(), large.size()), 0);
        recv.FreeVideo(&v);
        through_ring = recv.RingFrames() > rings;
        // The new ring is made off this thread: wait for its offer's answer.
        if (!through_ring) WaitFor([&] { return sender->RingOffers() >= 2; }, 2000);
    }
    EXPECT_TRUE(through_ring);
    EXPECT_EQ(std::memcmp(held.p_data, small.data(), small.size()), 0);
    recv.FreeVideo(&held);
}

// ---- Every format ----

struct FormatCase {
    uint32_t fourcc;
    NDIlib_recv_color_format_e color;
    NDIlib_recv_bandwidth_e bandwidth = NDIlib_recv_bandwidth_highest;
};

class RingFormats : public ::testing::TestWithParam<FormatCase> {};

// Through the ring the application gets the same bytes as over TCP: the
// sent picture itself where no conversion is asked for, else its conversion.
TEST_P(RingFormats, SameBytesAsOverTcp) {
    const FormatCase c = GetParam();
    auto sender = Sender::Create(NDIlib_send_create_t{}, RingSender());
    ASSERT_TRUE(sender);
    const std::string address = Address(sender->Port());
    NDIlib_recv_create_v3_t settings = RecvSettings(address, c.color);
    settings.bandwidth = c.bandwidth;
    Receiver ring(settings, RingReceiver());
    Receiver tcp(settings, RingReceiver("ringbox", false));
    ASSERT_TRUE(WaitConnections(sender.get(), 2));
    // Reduced pictures are at most 640 wide: a larger picture shows them.
    const bool reduced = c.bandwidth == NDIlib_recv_bandwidth_lowest;
    const int w = reduced ? 1280 : kW, h = reduced ? 720 : kH;
    auto pixels = Noise(px::PictureSize(c.fourcc, w, h), c.fourcc);
    auto f = VideoFrame(static_cast<NDIlib_FourCC_video_type_e>(c.fourcc), w, h, pixels.data(), 60);
    uint32_t to = px::DeliveredFormat(c.color, c.fourcc);
    if (reduced) to = px::DeliveredFormat(c.color, px::HasAlpha(c.fourcc) ? px::kBGRA : px::kBGRX);
    const size_t bytes = reduced ? px::PictureSize(to, 640, 360) : px::PictureSize(to, w, h);
    ASSERT_TRUE(WaitRingActive(*sender, ring, f));
    const int64_t rings = ring.RingFrames();
    for (;;) {  // the TCP receiver's pictures of the wait
        NDIlib_video_frame_v2_t v{};
        if (tcp.Capture(&v, nullptr, nullptr, 0) != NDIlib_frame_type_video) break;
        tcp.FreeVideo(&v);
    }
    sender->SendVideo(f);
    NDIlib_video_frame_v2_t a{}, b{};
    ASSERT_TRUE(CaptureVideo(ring, &a));
    ASSERT_TRUE(CaptureVideo(tcp, &b));
    EXPECT_EQ(ring.RingFrames(), rings + 1) << "not through the ring";
    ASSERT_EQ(static_cast<uint32_t>(a.FourCC), to);
    ASSERT_EQ(a.xres, reduced ? 640 : w);
    EXPECT_EQ(std::memcmp(a.p_data, b.p_data, bytes), 0);
    if (to == c.fourcc && !reduced) EXPECT_EQ(std::memcmp(a.p_data, pixels.data(), bytes), 0);
    ring.FreeVideo(&a);
    tcp.FreeVideo(&b);
    EXPECT_EQ(tcp.RingFrames(), 0);
}

std::vector<FormatCase> AllFormats() {
    std::vector<FormatCase> v;
    for (uint32_t f : {px::kUYVY, px::kUYVA, px::kP216, px::kPA16, px::kNV12, px::kI420, px::kYV12, px::kBGRA,
                       px::kBGRX, px::kRGBA, px::kRGBX}) {
        v.push_back({f, NDIlib_recv_color_format_fastest});
        v.push_back({f, NDIlib_recv_color_format_BGRX_BGRA});
    }
    v.push_back({px::kUYVY, NDIlib_recv_color_format_fastest, NDIlib_recv_bandwidth_lowest});
    v.push_back({px::kUYVA, NDIlib_recv_color_format_fastest, NDIlib_recv_bandwidth_lowest});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Ring, RingFormats, ::testing::ValuesIn(AllFormats()),
                         [](const ::testing::TestParamInfo<FormatCase>& i) {
                             return std::string(reinterpret_cast<const char*>(&i.param.fourcc), 4) +
                                    (i.param.color == NDIlib_recv_color_format_fastest ? "_AsSent" : "_ToBGRX") +
                                    (i.param.bandwidth == NDIlib_recv_bandwidth_lowest ? "_Reduced" : "");
                         });

// A single field from the ring, for an application that takes whole pictures
// only: line-doubled into a frame of its own (the slot is given back at once),
// the same as over TCP.
TEST(RingFields, SingleFieldDoubledFromTheRing) {
    auto sender = Sender::Create(NDIlib_send_create_t{}, RingSender());
    ASSERT_TRUE(sender);
    const std::string address = Address(sender->Port());
    NDIlib_recv_create_v3_t settings = RecvSettings(address, NDIlib_recv_color_format_fastest);
    settings.allow_video_fields = false;
    Receiver ring(settings, RingReceiver());
    Receiver tcp(settings, RingReceiver("ringbox", false));
    ASSERT_TRUE(WaitConnections(sender.get(), 2));
    auto pixels = Noise(px::PictureSize(px::kUYVY, kW, kH), 10);
    auto f = VideoFrame(NDIlib_FourCC_video_type_UYVY, kW, kH, pixels.data(), 60);
    f.frame_format_type = NDIlib_frame_format_type_field_1;
    ASSERT_TRUE(WaitRingActive(*sender, ring, f));
    const int64_t rings = ring.RingFrames();
    for (;;) {  // the TCP receiver's pictures of the wait
        NDIlib_video_frame_v2_t v{};
        if (tcp.Capture(&v, nullptr, nullptr, 0) != NDIlib_frame_type_video) break;
        tcp.FreeVideo(&v);
    }
    sender->SendVideo(f);
    NDIlib_video_frame_v2_t a{}, b{};
    ASSERT_TRUE(CaptureVideo(ring, &a));
    ASSERT_TRUE(CaptureVideo(tcp, &b));
    EXPECT_EQ(ring.RingFrames(), rings + 1) << "not through the ring";
    ASSERT_EQ(a.yres, 2 * kH);
    EXPECT_EQ(a.frame_format_type, NDIlib_frame_format_type_progressive);
    EXPECT_EQ(std::memcmp(a.p_data, b.p_data, px::PictureSize(px::kUYVY, kW, 2 * kH)), 0);
    EXPECT_EQ(std::memcmp(a.p_data, pixels.data(), px::PackedStride(px::kUYVY, kW)), 0);
    EXPECT_EQ(ring.HeldSlots(), 0u);  // a copy: nothing of the ring held
    ring.FreeVideo(&a);
    tcp.FreeVideo(&b);
}

// ---- Descriptors from a sender of our own making ----

namespace {

class NoBodies : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t) override { return nullptr; }
};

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

// Reads messages from the receiver until one of `kind` (keep-alives skipped).
bool ReadKind(TcpSocket& s, Kind kind, Message* m) {
    SocketSource src(s);
    NoBodies none;
    for (int i = 0; i < 50; ++i) {
        if (ReadMessage(src, Role::Sender, none, m, 2000, 2000) != ReadStatus::Ok) return false;
        if (m->kind == kind) return true;
    }
    return false;
}

}  // namespace

struct DescriptorCase {
    const char* name;
    bool offer;          // offer the ring first
    uint32_t generation;
    uint32_t slot;
    uint64_t offset;
    int xres, yres;      // of a BGRA picture: 16x16 fits a slot, 64x32 does not
    bool accepted;
};

class RingDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// The ring has 2 slots of 4096 bytes. A descriptor that does not name the
// mapped ring, one of its slots at that slot's offset, and a picture no larger
// than the slot breaks the protocol: the connection is dropped (an error
// frame) and tried again. The good one shows the test can tell.
TEST_P(RingDescriptors, OutsideTheRingIsAViolation) {
    const DescriptorCase c = GetParam();
    uint16_t port = 0;
    TcpSocket listener = TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    ASSERT_TRUE(listener.Valid());
    ReceiverOptions ro = RingReceiver();
    Receiver recv(RecvSettings(Address(port), NDIlib_recv_color_format_fastest), ro);
    TcpSocket peer;
    ASSERT_EQ(listener.Accept(&peer, 3000), IoResult::Ok);
    Message m;
    ASSERT_TRUE(ReadKind(peer, Kind::Hello, &m));
    ASSERT_EQ(m.version, 2);
    ASSERT_EQ(m.caps & kCapRing, kCapRing);
    uint8_t buf[kHeaderSize + kMaxFixed];
    ASSERT_EQ(peer.WriteAll(buf, EncodeWelcome2(buf, "RINGBOX (fake)", "RINGBOX"), 1000), IoResult::Ok);

    std::string why;
    auto ring = RingWriter::Create(kRingDir, 2, 4096, &why);
    ASSERT_TRUE(ring) << why;
    auto pattern = Noise(2 * 4096, 6);
    std::memcpy(ring->Slot(0), pattern.data(), pattern.size());
    if (c.offer) {
        RingInfo info;
        info.generation = 1;
        info.slots = 2;
        info.slot_size = 4096;
        std::snprintf(info.path, sizeof info.path, "%s", ring->Path().c_str());
        ASSERT_EQ(peer.WriteAll(buf, EncodeRingOffer(buf, info), 1000), IoResult::Ok);
        ASSERT_TRUE(ReadKind(peer, Kind::RingReply, &m));
        ASSERT_TRUE(m.ok);
    }
    VideoInfo v;
    v.xres = c.xres;
    v.yres = c.yres;
    v.fourcc = px::kBGRA;
    v.rate_n = 60;
    v.rate_d = 1;
    v.format = 1;
    v.data_size = static_cast<uint32_t>(px::PictureSize(px::kBGRA, c.xres, c.yres));
    SlotRef ref{c.generation, c.slot, c.offset};
    ASSERT_EQ(peer.WriteAll(buf, EncodeVideoRef(buf, v, ref), 1000), IoResult::Ok);

    if (c.accepted) {
        NDIlib_video_frame_v2_t f{};
        ASSERT_TRUE(CaptureVideo(recv, &f));
        EXPECT_EQ(std::memcmp(f.p_data, pattern.data() + c.offset, v.data_size), 0);
        EXPECT_EQ(recv.RingFrames(), 1);
        recv.FreeVideo(&f);
        ASSERT_TRUE(ReadKind(peer, Kind::Release, &m));  // the slot comes back when freed
        EXPECT_EQ(m.ref.slot, c.slot);
        EXPECT_FALSE(ClosedByPeer(peer, 300));
        return;
    }
    EXPECT_TRUE(ClosedByPeer(peer, 5000));
    NDIlib_frame_type_e t = NDIlib_frame_type_none;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (t == NDIlib_frame_type_none && std::chrono::steady_clock::now() < end)
        t = recv.Capture(nullptr, nullptr, nullptr, 100);
    EXPECT_EQ(t, NDIlib_frame_type_error);
    EXPECT_EQ(recv.RingFrames(), 0);
    TcpSocket again;
    EXPECT_EQ(listener.Accept(&again, 3000), IoResult::Ok);
}

INSTANTIATE_TEST_SUITE_P(
    Ring, RingDescriptors,
    ::testing::Values(DescriptorCase{"Good", true, 1, 1, 4096, 16, 16, true},
                      DescriptorCase{"BeforeAnyOffer", false, 1, 0, 0, 16, 16, false},
                      DescriptorCase{"OtherGeneration", true, 2, 0, 0, 16, 16, false},
                      DescriptorCase{"SlotBeyondTheRing", true, 1, 2, 8192, 16, 16, false},
                      DescriptorCase{"OffsetNotTheSlots", true, 1, 1, 0, 16, 16, false},
                      DescriptorCase{"OffsetInsideASlot", true, 1, 0, 64, 16, 16, false},
                      DescriptorCase{"PictureLargerThanTheSlot", true, 1, 0, 0, 64, 32, false},
                      DescriptorCase{"OffsetFarBeyond", true, 1, 1, uint64_t{1} << 40, 16, 16, false}),
    [](const ::testing::TestParamInfo<DescriptorCase>& i) { return std::string(i.param.name); });

// ---- Peers of version 1 ----

// A version 1 receiver is answered and served in version 1, without a ring.
TEST(RingVersions, FirstVersionReceiverGetsPicturesOverTcp) {
    auto sender = Sender::Create(NDIlib_send_create_t{}, RingSender());
    ASSERT_TRUE(sender);
    IoResult io;
    TcpSocket peer = TcpSocket::Connect(Address(sender->Port()), 2000, &io);
    ASSERT_TRUE(peer.Valid());
    uint8_t buf[kHeaderSize + kMaxFixed];
    ASSERT_EQ(peer.WriteAll(buf, EncodeHello(buf, kBandwidthHighest, "old"), 1000), IoResult::Ok);
    ASSERT_TRUE(FinishHandshake(peer, 1));
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto pixels = Noise(px::PictureSize(px::kBGRA, kW, kH), 7);
    auto f = VideoFrame(NDIlib_FourCC_video_type_BGRA, kW, kH, pixels.data(), 60);
    SocketSource src(peer);
    class Keep : public BodyStore {
    public:
        uint8_t* Get(const Message&, size_t size) override {
            b.resize(size);
            return b.data();
        }
        std::vector<uint8_t> b;
    } store;
    Message m;
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 2000, 2000, 1), ReadStatus::Ok);
    ASSERT_EQ(m.kind, Kind::Welcome);
    for (int i = 0; i < 3; ++i) {
        sender->SendVideo(f);
        do {
            ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 2000, 2000, 1), ReadStatus::Ok);
        } while (m.kind == Kind::KeepAlive);
        ASSERT_EQ(m.kind, Kind::Video);
        EXPECT_EQ(std::memcmp(m.body, pixels.data(), pixels.size()), 0);
    }
    EXPECT_EQ(sender->RingPictures(), 0);
}

// A version 1 sender drops a later version's Hello; the receiver tries again
// in version 1 at once and gets its pictures.
TEST(RingVersions, FirstVersionSenderIsSpokenToInVersionOne) {
    uint16_t port = 0;
    TcpSocket listener = TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    ASSERT_TRUE(listener.Valid());
    Receiver recv(RecvSettings(Address(port), NDIlib_recv_color_format_fastest), RingReceiver());
    uint8_t head[kHeaderSize];
    {
        TcpSocket first;
        ASSERT_EQ(listener.Accept(&first, 3000), IoResult::Ok);
        ASSERT_EQ(first.ReadExact(head, kHeaderSize, 2000), IoResult::Ok);
        ASSERT_EQ(head[4], 2);  // what a version 1 sender refuses: it closes
    }
    TcpSocket second;
    ASSERT_EQ(listener.Accept(&second, 3000), IoResult::Ok);
    Message m;
    ASSERT_TRUE(ReadKind(second, Kind::Hello, &m));
    ASSERT_EQ(m.version, 1);
    uint8_t buf[kHeaderSize + kMaxFixed];
    ASSERT_EQ(second.WriteAll(buf, EncodeWelcome(buf, "OLD (sender)"), 1000), IoResult::Ok);
    auto pixels = Noise(px::PictureSize(px::kBGRA, kW, kH), 8);
    VideoInfo v;
    v.xres = kW;
    v.yres = kH;
    v.fourcc = px::kBGRA;
    v.rate_n = 60;
    v.rate_d = 1;
    v.format = 1;
    v.data_size = static_cast<uint32_t>(pixels.size());
    const size_t n = EncodeVideo(buf, v);
    SetVersion(buf, 1);
    ASSERT_EQ(second.WriteAll(buf, n, 1000), IoResult::Ok);
    ASSERT_EQ(second.WriteAll(pixels.data(), pixels.size(), 1000), IoResult::Ok);
    NDIlib_video_frame_v2_t f{};
    ASSERT_TRUE(CaptureVideo(recv, &f));
    EXPECT_EQ(std::memcmp(f.p_data, pixels.data(), pixels.size()), 0);
    recv.FreeVideo(&f);
    // Its keep-alives are in version 1 too.
    ASSERT_EQ(second.ReadExact(head, kHeaderSize, 2000), IoResult::Ok);
    EXPECT_EQ(head[4], 1);
}

// The sender's ring is a sealed memory file of its own, owner-only, that
// cannot be cut short while mapped; it goes with the sender.
TEST(RingLife, SealedAndGoneWithTheSender) {
    const size_t before = OurRings().size();
    auto sender = Sender::Create(NDIlib_send_create_t{}, RingSender());
    ASSERT_TRUE(sender);
    Receiver recv(RecvSettings(Address(sender->Port()), NDIlib_recv_color_format_fastest), RingReceiver());
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto pixels = Noise(px::PictureSize(px::kBGRA, kW, kH), 9);
    auto f = VideoFrame(NDIlib_FourCC_video_type_BGRA, kW, kH, pixels.data(), 60);
    ASSERT_TRUE(WaitRingActive(*sender, recv, f));
    const std::vector<std::string> rings = OurRings();
    ASSERT_EQ(rings.size(), before + 1);
    EXPECT_EQ(sender->RingMemory(), 6 * SlotSizeFor(pixels.size()));
    for (const std::string& path : rings) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(ftruncate(fd, 4096), 0) << "a ring could be cut short";
        EXPECT_EQ(errno, EPERM);
        EXPECT_NE(ftruncate(fd, st.st_size + 4096), 0) << "a ring could grow";
        close(fd);
    }
    // Pictures still come through the ring after the attempts.
    const int64_t through = recv.RingFrames();
    sender->SendVideo(f);
    NDIlib_video_frame_v2_t v{};
    ASSERT_TRUE(CaptureVideo(recv, &v));
    EXPECT_EQ(std::memcmp(v.p_data, pixels.data(), pixels.size()), 0);
    recv.FreeVideo(&v);
    EXPECT_EQ(recv.RingFrames(), through + 1);
    sender.reset();
    EXPECT_EQ(OurRings().size(), before);
}
