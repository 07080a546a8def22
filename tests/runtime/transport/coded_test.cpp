// Compressed pictures at the receiving end: a scripted sender on 127.0.0.1
// grants a receiver of another machine compressed video and sends the same
// picture uncompressed and coded; the two deliveries agree within the codec's
// tolerance. Bad coded pictures are refused, counted as dropped, and the
// connection goes on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "codec/jpeg.h"
#include "convert.h"
#include "helpers.h"
#include "net/tcp.h"
#include "picture.h"
#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/protocol.h"

using namespace testing_transport;
using namespace ndirt::transport;
namespace px = ndirt::pixels;
using ndirt::net::IoPart;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;

namespace {

constexpr int kW = 640, kH = 360;

// Plays the sender's part of one connection.
class ScriptedSender {
public:
    ScriptedSender() { listener_ = TcpSocket::Listen("127.0.0.1", 0, 1, &port_); }
    uint16_t Port() const { return port_; }

    // Accepts the receiver, checks it asks for compressed pictures, welcomes it.
    bool Welcome() {
        if (listener_.Accept(&peer_, 5000) != IoResult::Ok) return false;
        SocketSource src(peer_);
        VecStore store;
        Message m;
        if (ReadMessage(src, Role::Sender, store, &m, 5000, 5000) != ReadStatus::Ok || m.kind != Kind::Hello)
            return false;
        if ((m.caps & kCapCoded) == 0) return false;
        uint8_t buf[kHeaderSize + kMaxFixed];
        return peer_.WriteAll(buf, EncodeWelcome2(buf, "BOX-A (scripted)", "BOX-A"), 2000) == IoResult::Ok;
    }

    // A Video (coded false) or CodedVideo message: `data` then the text.
    bool Send(bool coded, VideoInfo v, const std::vector<uint8_t>& data, const std::string& text) {
        v.data_size = static_cast<uint32_t>(data.size());
        v.metadata_size = static_cast<uint32_t>(text.size());
        uint8_t head[kHeaderSize + kVideoFixed];
        const size_t n = coded ? EncodeCodedVideo(head, v) : EncodeVideo(head, v);
        IoPart parts[3] = {{head, n}, {data.data(), data.size()}, {text.data(), text.size()}};
        return peer_.WriteAll(parts, 3, 2000) == IoResult::Ok;
    }

private:
    TcpSocket listener_, peer_;
    uint16_t port_ = 0;
};

struct Fixture {
    ScriptedSender sender;
    std::string address = Address(sender.Port());
    std::unique_ptr<Receiver> recv;

    bool Start(NDIlib_recv_color_format_e color) {
        NDIlib_recv_create_v3_t c{};
        c.source_to_connect_to.p_url_address = address.c_str();
        c.color_format = color;
        c.bandwidth = NDIlib_recv_bandwidth_highest;
        c.allow_video_fields = true;
        ReceiverOptions o;
        o.machine = "BOX-B";
        o.ring = false;
        recv = std::make_unique<Receiver>(c, o);
        return sender.Welcome();
    }

    // The next picture, copied out with its FourCC, timecode and text.
    struct Got {
        uint32_t fourcc = 0;
        int64_t timecode = 0;
        std::string text;
        std::vector<uint8_t> pixels;
    };
    bool Capture(Got* g) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            NDIlib_video_frame_v2_t v{};
            if (recv->Capture(&v, nullptr, nullptr, 100) != NDIlib_frame_type_video) continue;
            g->fourcc = v.FourCC;
            g->timecode = v.timecode;
            g->text = v.p_metadata ? v.p_metadata : "";
            const size_t n = px::PictureSize(v.FourCC, v.xres, v.yres);
            g->pixels.assign(v.p_data, v.p_data + n);
            recv->FreeVideo(&v);
            return true;
        }
        return false;
    }
};

std::vector<uint8_t> Picture(uint32_t fourcc, int w, int h) {
    orvelin::source::TestPicture pic(w, h, 60, 1, "CODED");
    pic.Draw(7);
    std::vector<uint8_t> bgra(pic.Data(), pic.Data() + pic.Stride() * h);
    for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = static_cast<uint8_t>((i / 4) % 251);  // alpha varies
    std::vector<uint8_t> out(orvelin::source::FrameBytes(fourcc, w, h));
    EXPECT_TRUE(orvelin::source::ConvertAll(bgra.data(), w, h, fourcc, out.data()));
    return out;
}

std::vector<uint8_t> Code(uint32_t fourcc, int w, int h, const std::vector<uint8_t>& data) {
    ndirt::codec::Encoder enc;
    std::vector<uint8_t> coded;
    EXPECT_TRUE(enc.Encode(px::Picture{fourcc, data.data(), 0, w, h}, 90, coded));
    return coded;
}

VideoInfo Info(uint32_t fourcc, int64_t timecode, int w = kW, int h = kH) {
    VideoInfo v;
    v.xres = w;
    v.yres = h;
    v.fourcc = fourcc;
    v.rate_n = 60;
    v.rate_d = 1;
    v.format = 1;
    v.timecode = timecode;
    v.timestamp = timecode + 1;
    return v;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sq = 0;
    for (size_t i = 0; i < a.size(); ++i) sq += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double mse = a.empty() ? 0 : sq / static_cast<double>(a.size());
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct ColourCase {
    const char* name;
    uint32_t fourcc;
    NDIlib_recv_color_format_e color;
};

std::ostream& operator<<(std::ostream& os, const ColourCase& c) { return os << c.name; }

const ColourCase kColourCases[] = {
    {"uyvy_fastest", px::kUYVY, NDIlib_recv_color_format_fastest},
    {"uyvy_to_bgrx", px::kUYVY, NDIlib_recv_color_format_BGRX_BGRA},
    {"bgra_fastest", px::kBGRA, NDIlib_recv_color_format_fastest},
    {"bgra_to_uyva", px::kBGRA, NDIlib_recv_color_format_UYVY_BGRA},
    {"uyva_to_rgba", px::kUYVA, NDIlib_recv_color_format_RGBX_RGBA},
    {"i420_fastest", px::kI420, NDIlib_recv_color_format_fastest},
    {"pa16_raw", px::kPA16, NDIlib_recv_color_format_fastest},
};

class CodedColours : public ::testing::TestWithParam<ColourCase> {};

// The codec's stated tolerance (codec_test): PSNR of at least 38 dB against
// the uncompressed path; the 16-bit formats travel raw and are identical.
TEST_P(CodedColours, MatchUncompressedDelivery) {
    const ColourCase& c = GetParam();
    Fixture f;
    ASSERT_TRUE(f.Start(c.color));
    const auto data = Picture(c.fourcc, kW, kH);
    ASSERT_TRUE(f.sender.Send(false, Info(c.fourcc, 100), data, "plain"));
    ASSERT_TRUE(f.sender.Send(true, Info(c.fourcc, 200), Code(c.fourcc, kW, kH, data), "coded"));
    Fixture::Got plain, coded;
    ASSERT_TRUE(f.Capture(&plain));
    ASSERT_TRUE(f.Capture(&coded));
    EXPECT_EQ(plain.timecode, 100);
    EXPECT_EQ(plain.text, "plain");
    EXPECT_EQ(coded.timecode, 200);
    EXPECT_EQ(coded.text, "coded");
    ASSERT_EQ(coded.fourcc, plain.fourcc);
    ASSERT_EQ(coded.pixels.size(), plain.pixels.size());
    if (c.fourcc == px::kPA16) EXPECT_EQ(coded.pixels, plain.pixels);
    else EXPECT_GE(Psnr(plain.pixels, coded.pixels), 38.0);
    NDIlib_recv_performance_t total{}, dropped{};
    f.recv->GetPerformance(&total, &dropped);
    EXPECT_EQ(total.video_frames, 2);
    EXPECT_EQ(dropped.video_frames, 0);
}

INSTANTIATE_TEST_SUITE_P(Fourccs, CodedColours, ::testing::ValuesIn(kColourCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first stripe's start frame (SOF0) in a coded picture.
size_t StripeSof(const std::vector<uint8_t>& coded) {
    const size_t start = ndirt::codec::kHeaderSize + 8 * coded[6];
    for (size_t i = start; i + 1 < coded.size(); ++i)
        if (coded[i] == 0xFF && coded[i + 1] == 0xC0) return i;
    return 0;
}

struct BadCase {
    const char* name;
    // Changes the coded picture and the message's picture.
    void (*spoil)(std::vector<uint8_t>& coded, VideoInfo& v);
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

const BadCase kBadCases[] = {
    {"bad_magic", [](std::vector<uint8_t>& c, VideoInfo&) { c[0] ^= 0xFF; }},
    {"truncated", [](std::vector<uint8_t>& c, VideoInfo&) { c.resize(c.size() - 100); }},
    {"larger_than_announced", [](std::vector<uint8_t>&, VideoInfo& v) { v.yres = kH - 8; }},
    {"another_fourcc", [](std::vector<uint8_t>&, VideoInfo& v) { v.fourcc = px::kBGRA; }},
    {"stripe_lies_about_its_rows",
     [](std::vector<uint8_t>& c, VideoInfo&) {
         const size_t sof = StripeSof(c);
         ASSERT_NE(sof, 0u);
         c[sof + 5] ^= 0x01;  // the stripe's height, high byte
     }},
    {"trailing_bytes", [](std::vector<uint8_t>& c, VideoInfo&) { c.push_back(0); }},
};

class BadCoded : public ::testing::TestWithParam<BadCase> {};

// Refused and counted; the next good picture arrives on the same connection.
TEST_P(BadCoded, RefusedCountedAndTheStreamGoesOn) {
    Fixture f;
    ASSERT_TRUE(f.Start(NDIlib_recv_color_format_fastest));
    const auto data = Picture(px::kUYVY, kW, kH);
    const auto good = Code(px::kUYVY, kW, kH, data);
    std::vector<uint8_t> bad = good;
    VideoInfo v = Info(px::kUYVY, 1);
    GetParam().spoil(bad, v);
    ASSERT_TRUE(f.sender.Send(true, v, bad, "bad"));
    ASSERT_TRUE(f.sender.Send(true, Info(px::kUYVY, 2), good, "good"));
    Fixture::Got got;
    ASSERT_TRUE(f.Capture(&got));
    EXPECT_EQ(got.timecode, 2);
    EXPECT_EQ(got.text, "good");
    NDIlib_recv_performance_t total{}, dropped{};
    f.recv->GetPerformance(&total, &dropped);
    EXPECT_EQ(dropped.video_frames, 1);
    EXPECT_EQ(total.video_frames, 2);
    EXPECT_EQ(f.recv->Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, BadCoded, ::testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A real sender of machine BOX-A and two receivers of BOX-B on loopback: each
// picture is coded once for the full receivers (shared), once more for the
// `lowest` one (at most 640 wide), and all of them arrive compressed, close to
// what was sent; the timecode and text travel unchanged.
TEST(CodedEndToEnd, CodedOncePerVariantAndShared) {
    SenderOptions so = LoopbackOptions();
    so.machine = "BOX-A";
    auto sender = MakeSender(false, so);
    ASSERT_NE(sender, nullptr);
    const std::string address = Address(sender->Port());
    auto make = [&](NDIlib_recv_bandwidth_e bw) {
        NDIlib_recv_create_v3_t c{};
        c.source_to_connect_to.p_url_address = address.c_str();
        c.color_format = NDIlib_recv_color_format_fastest;
        c.bandwidth = bw;
        ReceiverOptions o;
        o.machine = "BOX-B";
        return std::make_unique<Receiver>(c, o);
    };
    auto a = make(NDIlib_recv_bandwidth_highest);
    auto b = make(NDIlib_recv_bandwidth_highest);
    auto low = make(NDIlib_recv_bandwidth_lowest);
    ASSERT_TRUE(WaitConnections(sender.get(), 3));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender->CodedConnections() < 3 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sender->CodedConnections(), 3);

    const int w = 1280, h = 720;
    auto data = Picture(px::kUYVY, w, h);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, w, h, data.data(), 60);
    f.timecode = 4242;
    f.p_metadata = "<m/>";
    NDIlib_send_send_video_v2(Api(sender.get()), &f);

    for (Receiver* r : {a.get(), b.get(), low.get()}) {
        NDIlib_video_frame_v2_t v{};
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        NDIlib_frame_type_e t = NDIlib_frame_type_none;
        while (t != NDIlib_frame_type_video && std::chrono::steady_clock::now() < until)
            t = r->Capture(&v, nullptr, nullptr, 100);
        ASSERT_EQ(t, NDIlib_frame_type_video);
        EXPECT_EQ(v.timecode, 4242);
        EXPECT_STREQ(v.p_metadata, "<m/>");
        if (r == low.get()) {
            EXPECT_LE(v.xres, 640);
            EXPECT_GT(v.xres, 0);
        } else {
            ASSERT_EQ(v.xres, w);
            ASSERT_EQ(v.yres, h);
            ASSERT_EQ(v.FourCC, NDIlib_FourCC_video_type_UYVY);
            std::vector<uint8_t> got(v.p_data, v.p_data + data.size());
            EXPECT_GE(Psnr(data, got), 38.0);
        }
        r->FreeVideo(&v);
    }
    EXPECT_EQ(sender->CodedPictures(), 2);  // one full, one reduced: not one per receiver
    EXPECT_EQ(sender->CoderDropped(), 0);
}

// Pictures handed over faster than they can be coded: the coder loses the
// oldest waiting ones and counts them; every picture is either coded or
// counted, the receiver's pictures are in the order sent, and the receiver
// sees every loss in its own counters.
TEST(CodedEndToEnd, CoderBehindDropsOldestAndCounts) {
    SenderOptions so = LoopbackOptions();
    so.machine = "BOX-A";
    // A fixed quality: the coder's queue is under test, not the rate. With the
    // rate following the link, a receiver that decodes slowly (as under the
    // sanitizers) lowers the rate so far that the burst's last pictures do not
    // fit even at the lowest quality, and are lost there by design.
    so.quality = 85;
    auto sender = MakeSender(false, so);
    ASSERT_NE(sender, nullptr);
    const std::string address = Address(sender->Port());
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    ReceiverOptions o;
    o.machine = "BOX-B";
    o.max_video = 64;
    Receiver recv(c, o);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender->CodedConnections() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sender->CodedConnections(), 1);

    const int w = 1920, h = 1080, sent = 60;
    auto data = Picture(px::kUYVY, w, h);
    for (int i = 0; i < sent; ++i) {  // back to back: a copy each, far quicker than coding
        NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, w, h, data.data(), 60);
        f.timecode = i;
        NDIlib_send_send_video_v2(Api(sender.get()), &f);
    }
    end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sender->CodedPictures() + sender->CoderDropped() < sent && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sender->CodedPictures() + sender->CoderDropped(), sent);
    EXPECT_GT(sender->CoderDropped(), 0);
    EXPECT_GE(sender->VideoDropped(), sender->CoderDropped());
    // The last picture is never the one lost: the newest waiting survive.
    int64_t last = -1;
    NDIlib_video_frame_v2_t v{};
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (last != sent - 1 && std::chrono::steady_clock::now() < end) {
        if (recv.Capture(&v, nullptr, nullptr, 100) != NDIlib_frame_type_video) continue;
        EXPECT_GT(v.timecode, last);
        last = v.timecode;
        recv.FreeVideo(&v);
    }
    EXPECT_EQ(last, sent - 1);
    // The pictures are numbered: every one the sender lost for this receiver
    // is in the receiver's dropped counter too (its own queue lost none).
    NDIlib_recv_performance_t total{}, dropped{};
    recv.GetPerformance(&total, &dropped);
    EXPECT_GT(dropped.video_frames, 0);
    EXPECT_EQ(dropped.video_frames, sender->VideoDropped());
    EXPECT_EQ(total.video_frames, sent);
}

// Every FourCC, even and odd widths and heights (where the format has them),
// through a real sender of BOX-A to two receivers of BOX-B: one whose colour
// format hands out the source's format (16 bits for P216, PA16) and one that
// delivers 8 bits (BGRX/BGRA). Each picture arrives at its size in the format
// the uncompressed path delivers, within the codec's tolerance of what that
// path would deliver (38 dB); the 16-bit picture to the 16-bit receiver
// arrives uncompressed and exact. Every picture is coded once (shared by
// both where both take it coded), and none is lost.
TEST(CodedEndToEnd, EveryFormatOddAndEvenSizesToEightAndSixteenBitReceivers) {
    SenderOptions so = LoopbackOptions();
    so.machine = "BOX-A";
    so.quality = 90;  // the colour tolerance, not the rate, is under test
    auto sender = MakeSender(false, so);
    ASSERT_NE(sender, nullptr);
    const std::string address = Address(sender->Port());
    const NDIlib_recv_color_format_e colours[] = {NDIlib_recv_color_format_fastest,
                                                  NDIlib_recv_color_format_BGRX_BGRA};
    std::unique_ptr<Receiver> recvs[2];
    for (int i = 0; i < 2; ++i) {
        NDIlib_recv_create_v3_t c{};
        c.source_to_connect_to.p_url_address = address.c_str();
        c.color_format = colours[i];
        c.bandwidth = NDIlib_recv_bandwidth_highest;
        ReceiverOptions o;
        o.machine = "BOX-B";
        recvs[i] = std::make_unique<Receiver>(c, o);
    }
    ASSERT_TRUE(WaitConnections(sender.get(), 2));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender->CodedConnections() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sender->CodedConnections(), 2);

    const uint32_t fourccs[] = {px::kUYVY, px::kUYVA, px::kP216, px::kPA16, px::kI420, px::kYV12,
                                px::kNV12, px::kBGRA, px::kBGRX, px::kRGBA, px::kRGBX};
    int64_t timecode = 0;
    for (uint32_t fourcc : fourccs) {
        for (int odd_w = 0; odd_w < 2; ++odd_w) {
            for (int odd_h = 0; odd_h < 2; ++odd_h) {
                const int w = 96 + odd_w, h = 54 + odd_h;
                if (px::PictureSize(fourcc, w, h) == 0) continue;  // no such picture in this format
                const std::string name = std::string(reinterpret_cast<const char*>(&fourcc), 4) + " " +
                                         std::to_string(w) + "x" + std::to_string(h);
                SCOPED_TRACE(name);
                // A smooth picture with varying alpha, in the format.
                std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
                        p[0] = static_cast<uint8_t>(40 + 2 * x);
                        p[1] = static_cast<uint8_t>(30 + 3 * y);
                        p[2] = static_cast<uint8_t>(200 - x - y);
                        // (the X of BGRX and RGBX carries nothing: opaque)
                        p[3] = px::HasAlpha(fourcc) ? static_cast<uint8_t>((x * 5 + y * 3) % 256) : 255;
                    }
                std::vector<uint8_t> data(orvelin::source::FrameBytes(fourcc, w, h));
                ASSERT_FALSE(data.empty());
                ASSERT_TRUE(orvelin::source::ConvertAll(bgra.data(), w, h, fourcc, data.data()));
                const int64_t coded_before = sender->CodedPictures();
                NDIlib_video_frame_v2_t f =
                    VideoFrame(static_cast<NDIlib_FourCC_video_type_e>(fourcc), w, h, data.data(), 60);
                f.timecode = ++timecode;
                NDIlib_send_send_video_v2(Api(sender.get()), &f);
                for (int i = 0; i < 2; ++i) {
                    SCOPED_TRACE(i == 0 ? "fastest" : "BGRX/BGRA");
                    // What the uncompressed path delivers.
                    const uint32_t to = px::DeliveredFormat(colours[i], fourcc);
                    std::vector<uint8_t> want(px::PictureSize(to, w, h));
                    ASSERT_TRUE(px::Convert(px::Picture{fourcc, data.data(), 0, w, h}, to, want.data()));
                    NDIlib_video_frame_v2_t v{};
                    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    NDIlib_frame_type_e t = NDIlib_frame_type_none;
                    while (t != NDIlib_frame_type_video && std::chrono::steady_clock::now() < until)
                        t = recvs[i]->Capture(&v, nullptr, nullptr, 100);
                    ASSERT_EQ(t, NDIlib_frame_type_video);
                    EXPECT_EQ(v.timecode, timecode);
                    EXPECT_EQ(v.xres, w);
                    EXPECT_EQ(v.yres, h);
                    EXPECT_EQ(static_cast<uint32_t>(v.FourCC), to);
                    if (v.xres == w && v.yres == h && static_cast<uint32_t>(v.FourCC) == to) {
                        std::vector<uint8_t> got(v.p_data, v.p_data + want.size());
                        if (to == px::kP216 || to == px::kPA16) EXPECT_EQ(got, want);
                        else EXPECT_GE(Psnr(want, got), 38.0);
                    }
                    recvs[i]->FreeVideo(&v);
                }
                EXPECT_EQ(sender->CodedPictures(), coded_before + 1);
            }
        }
    }
    for (auto& r : recvs) {
        NDIlib_recv_performance_t total{}, dropped{};
        r->GetPerformance(&total, &dropped);
        EXPECT_EQ(total.video_frames, timecode);
        EXPECT_EQ(dropped.video_frames, 0);
    }
    EXPECT_EQ(sender->VideoDropped(), 0);
}

// Audio and metadata between coded pictures are not pictures: a receiver that
// got every picture counts none as dropped, however much else came between.
TEST(CodedEndToEnd, AudioAndMetadataBetweenPicturesAreNoLoss) {
    SenderOptions so = LoopbackOptions();
    so.machine = "BOX-A";
    auto sender = MakeSender(false, so);
    ASSERT_NE(sender, nullptr);
    const std::string address = Address(sender->Port());
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    ReceiverOptions o;
    o.machine = "BOX-B";
    Receiver recv(c, o);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sender->CodedConnections() < 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sender->CodedConnections(), 1);

    const int pictures = 8;
    auto data = Picture(px::kUYVY, kW, kH);
    std::vector<float> samples(2 * 480, 0.25f);
    for (int i = 0; i < pictures; ++i) {
        NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, kW, kH, data.data(), 60);
        f.timecode = i;
        NDIlib_send_send_video_v2(Api(sender.get()), &f);
        for (int k = 0; k < 2; ++k) {
            NDIlib_audio_frame_v2_t a{};
            a.sample_rate = 48000, a.no_channels = 2, a.no_samples = 480, a.p_data = samples.data();
            NDIlib_send_send_audio_v2(Api(sender.get()), &a);
            NDIlib_metadata_frame_t m{};
            m.p_data = const_cast<char*>("<between/>");
            NDIlib_send_send_metadata(Api(sender.get()), &m);
        }
        // The picture arrives before the next is sent, so neither the coder
        // nor any queue has a reason to lose one.
        bool got = false;
        end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!got && std::chrono::steady_clock::now() < end) {
            NDIlib_video_frame_v2_t v{};
            NDIlib_audio_frame_v2_t a{};
            NDIlib_metadata_frame_t m{};
            switch (recv.Capture(&v, &a, &m, 100)) {
                case NDIlib_frame_type_video: got = v.timecode == i; recv.FreeVideo(&v); break;
                case NDIlib_frame_type_audio: recv.FreeAudio(&a); break;
                case NDIlib_frame_type_metadata: recv.FreeMetadata(&m); break;
                default: break;
            }
        }
        ASSERT_TRUE(got) << "picture " << i;
    }
    NDIlib_recv_performance_t total{}, dropped{};
    recv.GetPerformance(&total, &dropped);
    EXPECT_EQ(total.video_frames, pictures);
    EXPECT_EQ(dropped.video_frames, 0);
    EXPECT_EQ(sender->VideoDropped(), 0);
}

}  // namespace
