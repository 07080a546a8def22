// Compressed pictures stripe by stripe (CodedStripe). At the receiving end a
// scripted sender on 127.0.0.1 sends the parts of coded pictures: a picture
// is delivered only once whole, half a picture is never delivered (the
// connection lost, or another picture first), each as the whole coded
// picture decodes though its stripes are decoded as they come, and parts that
// do not make one picture in order are refused. At the sending end a raw receiver on
// 127.0.0.1 sees each picture part by part when it asks for that, whole
// otherwise, and a queue that must lose pictures loses them whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "helpers.h"
#include "net/tcp.h"
#include "pixels/formats.h"
#include "transport/protocol.h"
#include "wait_until.h"

using namespace testing_transport;
using namespace ndirt::transport;
namespace px = ndirt::pixels;
namespace codec = ndirt::codec;
using ndirt::net::IoPart;
using ndirt::net::IoResult;
using ndirt::net::TcpSocket;

namespace {

using orvelin::test::WaitFor;

constexpr int kW = 320, kH = 288;  // four stripes

// A picture of noise over a gradient, so that every stripe is of some size.
std::vector<uint8_t> Picture(uint32_t fourcc, int w, int h, unsigned seed) {
    std::vector<uint8_t> out(px::PictureSize(fourcc, w, h));
    std::mt19937 rng(seed);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((i / 7) % 200 + (rng() % 40));
    return out;
}

// A coded picture and its parts as a sender sends them.
struct Parts {
    std::vector<uint8_t> coded;
    codec::CodedView view;
    int Count() const { return view.stripe_count + (view.alpha ? 1 : 0); }
    StripeInfo Info(int i) const {
        StripeInfo s;
        s.index = static_cast<uint8_t>(i);
        s.stripes = static_cast<uint8_t>(view.stripe_count);
        s.alpha = view.alpha != nullptr;
        s.rows = i < view.stripe_count ? static_cast<uint32_t>(view.stripes[i].rows) : 0;
        return s;
    }
    std::vector<uint8_t> Bytes(int i) const {
        if (i < view.stripe_count) return {view.stripes[i].data, view.stripes[i].data + view.stripes[i].size};
        return {view.alpha, view.alpha + view.alpha_size};
    }
};

Parts Code(uint32_t fourcc, int w, int h, unsigned seed) {
    Parts p;
    codec::Encoder enc;
    const auto data = Picture(fourcc, w, h, seed);
    EXPECT_TRUE(enc.Encode(px::Picture{fourcc, data.data(), 0, w, h}, 90, p.coded));
    EXPECT_EQ(codec::ReadCoded(p.coded.data(), p.coded.size(), codec::Limits{}, &p.view), codec::ReadStatus::kOk);
    EXPECT_GE(p.view.stripe_count, 4);  // halves to cut
    return p;
}

VideoInfo Info(uint32_t fourcc, uint32_t sequence, int w = kW, int h = kH) {
    VideoInfo v;
    v.xres = w;
    v.yres = h;
    v.fourcc = fourcc;
    v.rate_n = 60;
    v.rate_d = 1;
    v.format = 1;
    v.sequence = sequence;
    v.timecode = 1000 + sequence;
    v.timestamp = 2000 + sequence;
    return v;
}

// Plays the sender's part of one connection.
class ScriptedSender {
public:
    ScriptedSender() { listener_ = TcpSocket::Listen("127.0.0.1", 0, 1, &port_); }
    uint16_t Port() const { return port_; }

    bool Welcome() {
        if (listener_.Accept(&peer_, 5000) != IoResult::Ok) return false;
        SocketSource src(peer_);
        VecStore store;
        Message m;
        if (ReadMessage(src, Role::Sender, store, &m, 5000, 5000) != ReadStatus::Ok || m.kind != Kind::Hello)
            return false;
        if ((m.caps & kCapStripes) == 0 || (m.caps & kCapCoded) == 0) return false;
        uint8_t buf[kHeaderSize + kMaxFixed];
        return peer_.WriteAll(buf, EncodeWelcome2(buf, "BOX-A (scripted)", "BOX-A"), 2000) == IoResult::Ok;
    }

    // One CodedStripe: `bytes` then `text`; `patch` may spoil the encoded
    // header and fixed part.
    bool Part(VideoInfo v, const StripeInfo& s, const std::vector<uint8_t>& bytes, const std::string& text = "",
              const std::function<void(uint8_t*)>& patch = {}) {
        v.data_size = static_cast<uint32_t>(bytes.size());
        v.metadata_size = static_cast<uint32_t>(text.size());
        uint8_t head[kHeaderSize + kCodedStripeFixed];
        const size_t n = EncodeCodedStripe(head, v, s);
        if (patch) patch(head);
        IoPart parts[3] = {{head, n}, {bytes.data(), bytes.size()}, {text.data(), text.size()}};
        return peer_.WriteAll(parts, 3, 2000) == IoResult::Ok;
    }
    // Parts [from, to) of a picture; the text goes with the last part.
    bool Send(const Parts& p, const VideoInfo& v, int from, int to, const std::string& text = "") {
        for (int i = from; i < to; ++i)
            if (!Part(v, p.Info(i), p.Bytes(i), i + 1 == p.Count() ? text : "")) return false;
        return true;
    }
    bool Whole(const Parts& p, VideoInfo v) { return Whole(p.coded, v); }
    bool Whole(const std::vector<uint8_t>& coded, VideoInfo v) {
        v.data_size = static_cast<uint32_t>(coded.size());
        v.metadata_size = 0;
        uint8_t head[kHeaderSize + kCodedVideoFixed];
        IoPart parts[2] = {{head, EncodeCodedVideo(head, v)}, {coded.data(), coded.size()}};
        return peer_.WriteAll(parts, 2, 2000) == IoResult::Ok;
    }
    void Close() { peer_.Close(); }

private:
    TcpSocket listener_, peer_;
    uint16_t port_ = 0;
};

struct Fixture {
    ScriptedSender sender;
    std::string address = Address(sender.Port());
    std::unique_ptr<Receiver> recv;

    bool Start(NDIlib_recv_color_format_e colour = NDIlib_recv_color_format_fastest,
               size_t picture_memory = kDefaultPictureMemory) {
        NDIlib_recv_create_v3_t c{};
        c.source_to_connect_to.p_url_address = address.c_str();
        c.color_format = colour;
        c.bandwidth = NDIlib_recv_bandwidth_highest;
        c.allow_video_fields = true;
        ReceiverOptions o;
        o.machine = "BOX-B";
        o.ring = false;
        o.idle_ms = 60000;  // the scripted sender sends no keep-alives: only a violation ends the connection
        o.picture_memory = picture_memory;
        recv = std::make_unique<Receiver>(c, o);
        return sender.Welcome() && WaitFor([&] { return recv->Connections() == 1; });
    }
    // The next video frame's timecode within `ms` (-1: none).
    int64_t NextPicture(int ms, std::string* text = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            NDIlib_video_frame_v2_t v{};
            if (recv->Capture(&v, nullptr, nullptr, 50) != NDIlib_frame_type_video) continue;
            const int64_t tc = v.timecode;
            if (text) *text = v.p_metadata ? v.p_metadata : "";
            recv->FreeVideo(&v);
            return tc;
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }
    // The next video frame within `ms`: its timecode (-1: none), FourCC, text and pixels.
    struct Frame {
        int64_t timecode = -1;
        uint32_t fourcc = 0;
        std::string text;
        std::vector<uint8_t> pixels;
    };
    Frame NextFrame(int ms) {
        Frame got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            NDIlib_video_frame_v2_t v{};
            if (recv->Capture(&v, nullptr, nullptr, 50) != NDIlib_frame_type_video) continue;
            got.timecode = v.timecode;
            got.fourcc = static_cast<uint32_t>(v.FourCC);
            got.text = v.p_metadata ? v.p_metadata : "";
            got.pixels.assign(v.p_data, v.p_data + px::PictureSize(got.fourcc, v.xres, v.yres));
            recv->FreeVideo(&v);
            return got;
        } while (std::chrono::steady_clock::now() < end);
        return got;
    }
    void Counts(int64_t* total, int64_t* dropped) {
        NDIlib_recv_performance_t t{}, d{};
        recv->GetPerformance(&t, &d);
        *total = t.video_frames;
        *dropped = d.video_frames;
    }
};

// A whole picture arrives as parts and is delivered with its text; then half
// of the next one, and the connection goes: nothing of that half is
// delivered, and it counts as received and dropped.
TEST(StripesInFlight, HalfAPictureThenTheConnectionGoesDeliversNoHalfPicture) {
    Fixture f;
    ASSERT_TRUE(f.Start());
    const Parts p = Code(px::kUYVA, kW, kH, 1);  // stripes and an alpha block
    ASSERT_NE(p.view.alpha, nullptr);
    ASSERT_TRUE(f.sender.Send(p, Info(px::kUYVA, 1), 0, p.Count(), "whole"));
    std::string text;
    EXPECT_EQ(f.NextPicture(10000, &text), 1001);
    EXPECT_EQ(text, "whole");
    ASSERT_TRUE(f.sender.Send(p, Info(px::kUYVA, 2), 0, p.Count() / 2));
    f.sender.Close();
    ASSERT_TRUE(WaitFor([&] { return f.recv->Connections() == 0; }));
    // Every message was handled before the loss was seen: nothing more comes.
    EXPECT_EQ(f.NextPicture(0), -1);
    int64_t total = 0, dropped = 0;
    f.Counts(&total, &dropped);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(dropped, 1);
}

// Another picture before the parts of one were all there: that one is lost
// (counted once), the next is delivered, and the connection goes on.
struct Interrupt {
    const char* name;
    bool whole;  // the next picture as CodedVideo, else part by part
};
std::ostream& operator<<(std::ostream& os, const Interrupt& c) { return os << c.name; }
class StripesInterrupted : public ::testing::TestWithParam<Interrupt> {};

TEST_P(StripesInterrupted, TheHalfPictureIsLostTheNextDelivered) {
    Fixture f;
    ASSERT_TRUE(f.Start());
    const Parts p = Code(px::kUYVY, kW, kH, 2);
    ASSERT_TRUE(f.sender.Send(p, Info(px::kUYVY, 1), 0, p.Count() / 2));
    if (GetParam().whole) {
        ASSERT_TRUE(f.sender.Whole(p, Info(px::kUYVY, 2)));
    } else {
        ASSERT_TRUE(f.sender.Send(p, Info(px::kUYVY, 2), 0, p.Count()));
    }
    EXPECT_EQ(f.NextPicture(10000), 1002);
    int64_t total = 0, dropped = 0;
    f.Counts(&total, &dropped);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(f.recv->Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, StripesInterrupted,
                         ::testing::Values(Interrupt{"parts", false}, Interrupt{"whole", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each stripe is decoded as it arrives, into the colour format the
// application asked for: a picture is delivered exactly as the whole coded
// picture decodes, with the text of its last part. A picture whose second
// stripe is damaged (its framing whole) is lost alone: counted, nothing of it
// delivered, and the next one arrives whole.
struct Decoded {
    const char* name;
    uint32_t fourcc;
    NDIlib_recv_color_format_e colour;
    int width, height;
    const char* text;
};
std::ostream& operator<<(std::ostream& os, const Decoded& c) { return os << c.name; }
class StripesDecoded : public ::testing::TestWithParam<Decoded> {};

TEST_P(StripesDecoded, AsTheWholePictureDecodesADamagedStripeLosesItsPictureOnly) {
    const Decoded& c = GetParam();
    Fixture f;
    ASSERT_TRUE(f.Start(c.colour));
    const Parts p = Code(c.fourcc, c.width, c.height, 4);
    const uint32_t to = px::DeliveredFormat(c.colour, c.fourcc);
    codec::Decoder whole;
    std::vector<uint8_t> want;
    ASSERT_TRUE(whole.DecodeTo(p.view, to, want));
    std::vector<uint8_t> damaged = p.Bytes(1);
    for (size_t i = damaged.size() / 2; i + 2 < damaged.size(); i += 3) damaged[i] = 0xFF;
    for (uint32_t seq = 1; seq <= 3; ++seq) {
        const VideoInfo v = Info(c.fourcc, seq, c.width, c.height);
        for (int i = 0; i < p.Count(); ++i) {
            const bool last = i + 1 == p.Count();
            ASSERT_TRUE(f.sender.Part(v, p.Info(i), seq == 2 && i == 1 ? damaged : p.Bytes(i), last ? c.text : ""));
        }
    }
    for (int64_t tc : {1001, 1003}) {
        const Fixture::Frame got = f.NextFrame(10000);
        ASSERT_EQ(got.timecode, tc);
        EXPECT_EQ(got.fourcc, to);
        EXPECT_EQ(got.text, c.text);
        EXPECT_TRUE(got.pixels == want) << "picture " << tc;
    }
    EXPECT_EQ(f.NextFrame(0).timecode, -1);
    int64_t total = 0, dropped = 0;
    f.Counts(&total, &dropped);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(f.recv->Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripesDecoded,
    ::testing::Values(Decoded{"uyvy_as_sent", px::kUYVY, NDIlib_recv_color_format_fastest, kW, kH, ""},
                      Decoded{"uyvy_to_bgrx_with_text", px::kUYVY, NDIlib_recv_color_format_BGRX_BGRA, kW, kH, "text"},
                      Decoded{"uyva_to_bgra_with_text", px::kUYVA, NDIlib_recv_color_format_BGRX_BGRA, kW, kH, "text"},
                      Decoded{"nv12_as_sent_with_text", px::kNV12, NDIlib_recv_color_format_fastest, kW, 2 * kH, "text"},
                      Decoded{"bgrx_odd_size", px::kBGRX, NDIlib_recv_color_format_BGRX_BGRA, kW + 1, kH + 1, ""},
                      Decoded{"rgba_odd_width_with_text", px::kRGBA, NDIlib_recv_color_format_RGBX_RGBA, kW + 1, kH,
                              "text"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parts that cannot make one picture in order. Each case sends its messages
// after the first part of a good picture (sequence 1); every one is a
// violation: the receiver drops the connection and delivers nothing.
struct Hostile {
    const char* name;
    // Sends the spoiling message(s); `p` is the picture whose first part went.
    bool (*send)(ScriptedSender& s, const Parts& p);
};
std::ostream& operator<<(std::ostream& os, const Hostile& c) { return os << c.name; }

constexpr size_t kIndexAt = kHeaderSize + kVideoFixed;  // u8 index, u8 stripes, u8 flags, u8 reserved, u32 rows

const Hostile kHostile[] = {
    {"index_beyond_the_count",
     [](ScriptedSender& s, const Parts& p) {
         StripeInfo i = p.Info(1);
         i.index = static_cast<uint8_t>(p.Count());
         return s.Part(Info(px::kUYVY, 1), i, p.Bytes(1));
     }},
    {"no_stripes", [](ScriptedSender& s, const Parts& p) {
         StripeInfo i = p.Info(1);
         i.stripes = 0;
         return s.Part(Info(px::kUYVY, 1), i, p.Bytes(1));
     }},
    {"too_many_stripes", [](ScriptedSender& s, const Parts& p) {
         StripeInfo i = p.Info(1);
         i.stripes = codec::kMaxStripes + 1;
         return s.Part(Info(px::kUYVY, 1), i, p.Bytes(1));
     }},
    {"stripe_skipped", [](ScriptedSender& s, const Parts& p) {
         return s.Part(Info(px::kUYVY, 1), p.Info(2), p.Bytes(2));
     }},
    {"stripe_again", [](ScriptedSender& s, const Parts& p) {
         return s.Part(Info(px::kUYVY, 1), p.Info(1), p.Bytes(1)) && s.Part(Info(px::kUYVY, 1), p.Info(1), p.Bytes(1));
     }},
    {"another_pictures_stripe", [](ScriptedSender& s, const Parts& p) {
         return s.Part(Info(px::kUYVY, 7), p.Info(1), p.Bytes(1));
     }},
    {"another_size", [](ScriptedSender& s, const Parts& p) {
         return s.Part(Info(px::kUYVY, 1, kW, kH + 16), p.Info(1), p.Bytes(1));
     }},
    {"another_count", [](ScriptedSender& s, const Parts& p) {
         StripeInfo i = p.Info(1);
         i.stripes = static_cast<uint8_t>(i.stripes + 1);
         return s.Part(Info(px::kUYVY, 1), i, p.Bytes(1));
     }},
    {"alpha_block_that_was_not_announced", [](ScriptedSender& s, const Parts& p) {
         StripeInfo i = p.Info(1);
         i.alpha = true;
         return s.Part(Info(px::kUYVY, 1), i, p.Bytes(1));
     }},
    {"rows_beyond_the_picture", [](ScriptedSender& s, const Parts& p) {
         StripeInfo i = p.Info(1);
         i.rows = kH + 1;
         return s.Part(Info(px::kUYVY, 1), i, p.Bytes(1));
     }},
    {"no_rows", [](ScriptedSender& s, const Parts& p) {
         StripeInfo i = p.Info(1);
         i.rows = 0;
         return s.Part(Info(px::kUYVY, 1), i, p.Bytes(1));
     }},
    {"unknown_flag", [](ScriptedSender& s, const Parts& p) {
         return s.Part(Info(px::kUYVY, 1), p.Info(1), p.Bytes(1), "", [](uint8_t* h) { h[kIndexAt + 2] |= 2; });
     }},
    {"reserved_byte", [](ScriptedSender& s, const Parts& p) {
         return s.Part(Info(px::kUYVY, 1), p.Info(1), p.Bytes(1), "", [](uint8_t* h) { h[kIndexAt + 3] = 1; });
     }},
    {"text_before_the_last_part", [](ScriptedSender& s, const Parts& p) {
         return s.Part(Info(px::kUYVY, 1), p.Info(1), p.Bytes(1), "early");
     }},
    {"part_larger_than_a_coded_picture", [](ScriptedSender& s, const Parts& p) {
         const std::vector<uint8_t> big(MaxCodedSize(px::kUYVY, kW, kH) + 1, 0x55);
         return s.Part(Info(px::kUYVY, 1), p.Info(1), big);
     }},
    {"parts_larger_than_a_coded_picture_together", [](ScriptedSender& s, const Parts& p) {
         const std::vector<uint8_t> big(MaxCodedSize(px::kUYVY, kW, kH) / 2 + 1, 0x55);
         return s.Part(Info(px::kUYVY, 1), p.Info(1), big) && s.Part(Info(px::kUYVY, 1), p.Info(2), big);
     }},
};

class StripesHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(StripesHostile, RefusedAndNothingDelivered) {
    Fixture f;
    ASSERT_TRUE(f.Start());
    const Parts p = Code(px::kUYVY, kW, kH, 3);
    ASSERT_TRUE(f.sender.Part(Info(px::kUYVY, 1), p.Info(0), p.Bytes(0)));
    GetParam().send(f.sender, p);
    // The message itself is the violation: nothing else comes.
    ASSERT_TRUE(WaitFor([&] { return f.recv->Connections() == 0; }));
    EXPECT_EQ(f.NextPicture(0), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, StripesHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// Parts in order whose rows do not add up to the picture: the rebuilt coded
// picture fails the reader, so it is refused and counted like a bad CodedVideo,
// and the connection goes on.
TEST(StripesRefused, RowsThatDoNotAddUpFailTheReader) {
    Fixture f;
    ASSERT_TRUE(f.Start());
    const Parts p = Code(px::kUYVY, kW, kH, 4);
    for (int i = 0; i < p.Count(); ++i) {
        StripeInfo s = p.Info(i);
        if (i == 0) s.rows -= 8;
        ASSERT_TRUE(f.sender.Part(Info(px::kUYVY, 1), s, p.Bytes(i)));
    }
    ASSERT_TRUE(f.sender.Send(p, Info(px::kUYVY, 2), 0, p.Count()));
    EXPECT_EQ(f.NextPicture(10000), 1002);
    int64_t total = 0, dropped = 0;
    f.Counts(&total, &dropped);
    EXPECT_EQ(total, 2);
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(f.recv->Connections(), 1);
}


// ---- A damaged first stripe, then good pictures

// Where the first marker 0xFF `code` of a JPEG image starts (0: none).
size_t MarkerAt(const std::vector<uint8_t>& jpeg, uint8_t code) {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
    return 0;
}

// The coded picture with its first stripe's JPEG image replaced.
std::vector<uint8_t> WithFirstStripe(const Parts& p, const std::vector<uint8_t>& first) {
    int rows[codec::kMaxStripes] = {};
    size_t sizes[codec::kMaxStripes] = {};
    for (int i = 0; i < p.view.stripe_count; ++i) rows[i] = p.view.stripes[i].rows, sizes[i] = p.view.stripes[i].size;
    sizes[0] = first.size();
    std::vector<uint8_t> out;
    codec::WriteHeader(out, codec::Kind::kJpeg, p.view.fourcc, p.view.width, p.view.height, rows, sizes,
                       p.view.stripe_count, p.view.alpha_size, 0);
    out.insert(out.end(), first.begin(), first.end());
    for (int i = 1; i < p.view.stripe_count; ++i) {
        const std::vector<uint8_t> b = p.Bytes(i);
        out.insert(out.end(), b.begin(), b.end());
    }
    if (p.view.alpha) out.insert(out.end(), p.view.alpha, p.view.alpha + p.view.alpha_size);
    return out;
}

struct FirstStripeDamage {
    const char* name;
    void (*damage)(std::vector<uint8_t>& jpeg);
};
std::ostream& operator<<(std::ostream& os, const FirstStripeDamage& c) { return os << c.name; }
class StripesRecover : public ::testing::TestWithParam<FirstStripeDamage> {};

// One picture whose first stripe is damaged (its framing whole), as parts
// and as a whole coded picture, on a connection and again after a reconnect:
// it is lost alone, and every good picture after it is delivered, as parts
// and whole, exactly as a decoder that never saw the damage decodes it.
TEST_P(StripesRecover, EveryGoodPictureAfterADamagedFirstStripeIsDelivered) {
    Fixture f;
    ASSERT_TRUE(f.Start());
    const Parts p = Code(px::kUYVY, kW, kH, 5);
    std::vector<uint8_t> want;
    {
        codec::Decoder fresh;
        ASSERT_TRUE(fresh.DecodeTo(p.view, px::kUYVY, want));
    }
    std::vector<uint8_t> first = p.Bytes(0);
    ASSERT_GT(MarkerAt(first, 0xC4), 0u);
    GetParam().damage(first);
    const std::vector<uint8_t> bad_whole = WithFirstStripe(p, first);
    int64_t sent = 0;
    for (int connection = 0; connection < 2; ++connection) {
        if (connection == 1) {  // the sender goes and comes back
            f.sender.Close();
            ASSERT_TRUE(WaitFor([&] { return f.recv->Connections() == 0; }));
            ASSERT_TRUE(f.sender.Welcome());
            ASSERT_TRUE(WaitFor([&] { return f.recv->Connections() == 1; }));
        }
        const uint32_t base = 10 * static_cast<uint32_t>(connection);
        // The damaged picture: as parts on the first connection, whole on the second.
        const VideoInfo bad = Info(px::kUYVY, base + 1);
        if (connection == 0) {
            ASSERT_TRUE(f.sender.Part(bad, p.Info(0), first));
            ASSERT_TRUE(f.sender.Send(p, bad, 1, p.Count()));
        } else {
            ASSERT_TRUE(f.sender.Whole(bad_whole, bad));
        }
        for (uint32_t k = 2; k <= 5; ++k) {
            if (k % 2 == 0) {
                ASSERT_TRUE(f.sender.Send(p, Info(px::kUYVY, base + k), 0, p.Count()));
            } else {
                ASSERT_TRUE(f.sender.Whole(p, Info(px::kUYVY, base + k)));
            }
        }
        sent += 5;
        for (uint32_t k = 2; k <= 5; ++k) {
            const Fixture::Frame got = f.NextFrame(10000);
            ASSERT_EQ(got.timecode, 1000 + base + k) << "connection " << connection;
            EXPECT_TRUE(got.pixels == want) << "connection " << connection << ", picture " << k;
        }
    }
    EXPECT_EQ(f.NextFrame(0).timecode, -1);
    int64_t total = 0, dropped = 0;
    f.Counts(&total, &dropped);
    EXPECT_EQ(total, sent);
    EXPECT_EQ(dropped, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripesRecover,
    ::testing::Values(
        FirstStripeDamage{"huffman_table", [](auto& j) { std::memset(&j[MarkerAt(j, 0xC4) + 5], 0xFF, 16); }},
        FirstStripeDamage{"huffman_table_index", [](auto& j) { j[MarkerAt(j, 0xC4) + 4] = 0x17; }},
        FirstStripeDamage{"quantisation_table", [](auto& j) { j[MarkerAt(j, 0xDB) + 4] = 0x07; }},
        FirstStripeDamage{"truncated_scan",
                          [](auto& j) { j.resize(MarkerAt(j, 0xDA) + (j.size() - MarkerAt(j, 0xDA)) / 2); }},
        FirstStripeDamage{"wrong_size", [](auto& j) { j[MarkerAt(j, 0xC0) + 6] += 8; }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Picture memory

// The first part of a picture announced at 7680 x 4320 whose stripe is
// refused takes no memory for the picture; the next small one is delivered.
TEST(StripesMemory, AHugeAnnouncedPictureWithABadFirstStripeTakesNoMemory) {
    Fixture f;
    ASSERT_TRUE(f.Start());
    const int w = 7680, h = 4320;
    StripeInfo s;
    s.index = 0, s.stripes = 4, s.rows = 1088;
    const std::vector<uint8_t> garbage(4096, 0x55);
    ASSERT_TRUE(f.sender.Part(Info(px::kUYVY, 1, w, h), s, garbage));
    const Parts p = Code(px::kUYVY, kW, kH, 6);
    ASSERT_TRUE(f.sender.Send(p, Info(px::kUYVY, 2), 0, p.Count()));
    EXPECT_EQ(f.NextPicture(10000), 1002);
    EXPECT_LT(f.recv->PoolBytes(), size_t{4} << 20) << "memory taken for the announced picture";
    EXPECT_EQ(f.recv->Connections(), 1);
}

// Within its budget a receiver drops a good picture that does not fit
// (counted), delivers the small ones, and gives back the buffers of a large
// picture once the pictures are small again.
TEST(StripesMemory, PicturesWithinTheBudgetAndLargeBuffersGivenBack) {
    const int bw = 4096, bh = 2304;  // UYVY: 18.9 MB, above the 16 MiB kept in any case
    const Parts big = Code(px::kUYVY, bw, bh, 7);
    const Parts small = Code(px::kUYVY, kW, kH, 8);
    const size_t big_bytes = px::PictureSize(px::kUYVY, bw, bh);
    {
        Fixture f;
        ASSERT_TRUE(f.Start(NDIlib_recv_color_format_fastest, size_t{16} << 20));
        ASSERT_TRUE(f.sender.Send(big, Info(px::kUYVY, 1, bw, bh), 0, big.Count()));
        ASSERT_TRUE(f.sender.Whole(big, Info(px::kUYVY, 2, bw, bh)));
        ASSERT_TRUE(f.sender.Send(small, Info(px::kUYVY, 3), 0, small.Count()));
        EXPECT_EQ(f.NextPicture(10000), 1003);
        int64_t total = 0, dropped = 0;
        f.Counts(&total, &dropped);
        EXPECT_EQ(total, 3);
        EXPECT_EQ(dropped, 2) << "the large pictures over the budget";
        EXPECT_LE(f.recv->PoolBytes(), size_t{16} << 20);
        EXPECT_EQ(f.recv->Connections(), 1);
    }
    {
        Fixture f;
        ASSERT_TRUE(f.Start());
        ASSERT_TRUE(f.sender.Send(big, Info(px::kUYVY, 1, bw, bh), 0, big.Count()));
        EXPECT_EQ(f.NextPicture(10000), 1001);
        EXPECT_GE(f.recv->PoolBytes(), big_bytes);
        ASSERT_TRUE(f.sender.Send(small, Info(px::kUYVY, 2), 0, small.Count()));
        EXPECT_EQ(f.NextPicture(10000), 1002);
        EXPECT_LT(f.recv->PoolBytes(), big_bytes) << "the large picture's buffer is kept";
    }
}

// Plays a receiver of another machine that asks for compressed pictures,
// part by part or not.
class RawReceiver {
public:
    bool Connect(uint16_t port, bool stripes) {
        IoResult io = IoResult::Closed;
        sock_ = TcpSocket::Connect(Address(port), 5000, &io);
        if (io != IoResult::Ok) return false;
        sock_.SetBuffers(64 << 10);  // a receiver that stops reading holds the sender up soon
        uint8_t buf[kHeaderSize + kMaxFixed];
        const uint8_t caps = kCapCoded | kCapCodedForce | kCapNumbered | (stripes ? kCapStripes : 0);
        if (sock_.WriteAll(buf, EncodeHello2(buf, kBandwidthHighest, "raw", "BOX-B", caps), 2000) != IoResult::Ok ||
            !FinishHandshake(sock_, 2))
            return false;
        Message m;
        return Next(&m, 5000) == ReadStatus::Ok && m.kind == Kind::Welcome;
    }
    ReadStatus Next(Message* m, int idle_ms) {
        SocketSource src(sock_);
        const ReadStatus st = ReadMessage(src, Role::Receiver, store_, m, idle_ms, 5000);
        if (st == ReadStatus::Ok && m->body) body_.assign(m->body, m->body + m->video.data_size);
        return st;
    }
    const std::vector<uint8_t>& Body() const { return body_; }

private:
    TcpSocket sock_;
    VecStore store_;
    std::vector<uint8_t> body_;
};

void SendPicture(Sender* s, const std::vector<uint8_t>& data, int w, int h, int64_t timecode) {
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, w, h, const_cast<uint8_t*>(data.data()), 60);
    f.timecode = timecode;
    f.p_metadata = "<t/>";
    NDIlib_send_send_video_v2(Api(s), &f);
}

// Checks what a raw receiver reads: each picture as its parts in order (the
// same picture in all, the text with the last), never one begun before the
// last was whole; the parts rebuilt pass the coded-picture reader.
struct PartChecker {
    bool open = false;
    VideoInfo v;
    StripeInfo s;
    int next = 0;
    int rows[codec::kMaxStripes] = {};
    size_t sizes[codec::kMaxStripes] = {};
    size_t alpha = 0;
    std::vector<uint8_t> data;
    int whole = 0;  // pictures complete

    void Add(const Message& m, const std::vector<uint8_t>& body) {
        if (m.stripe.index == 0) {
            ASSERT_FALSE(open) << "a picture began before the last was whole";
            open = true;
            v = m.video;
            s = m.stripe;
            next = 0;
            data.clear();
        }
        ASSERT_TRUE(open);
        ASSERT_EQ(m.stripe.index, next);
        ASSERT_EQ(m.video.sequence, v.sequence);
        ASSERT_EQ(m.stripe.stripes, s.stripes);
        if (m.stripe.index < s.stripes) {
            rows[next] = static_cast<int>(m.stripe.rows);
            sizes[next] = body.size();
        } else {
            alpha = body.size();
        }
        data.insert(data.end(), body.begin(), body.end());
        ++next;
        if (!m.stripe.Last()) return;
        EXPECT_EQ(m.video.metadata_size, 4u);
        std::vector<uint8_t> coded;
        codec::WriteHeader(coded, codec::Kind::kJpeg, v.fourcc, v.xres, v.yres, rows, sizes, s.stripes,
                           s.alpha ? alpha : 0, 0);
        coded.insert(coded.end(), data.begin(), data.end());
        codec::CodedView view;
        EXPECT_EQ(codec::ReadCoded(coded.data(), coded.size(), codec::Limits{}, &view), codec::ReadStatus::kOk);
        open = false;
        ++whole;
    }
};

// A receiver that asks for parts gets each picture part by part; one that
// does not (an older one) gets it whole, as CodedVideo.
TEST(StripesSender, PartsOnlyToReceiversThatAskForThem) {
    SenderOptions o = LoopbackOptions();
    o.compression = Compression::On;
    o.idle_ms = 60000;   // the raw receivers send no keep-alives while the pictures are coded
    o.stall_ms = 60000;  // and read only when the test gets to them
    auto sender = MakeSender(false, o);
    ASSERT_TRUE(sender);
    RawReceiver parts, whole;
    ASSERT_TRUE(parts.Connect(sender->Port(), true));
    ASSERT_TRUE(whole.Connect(sender->Port(), false));
    ASSERT_TRUE(WaitConnections(sender.get(), 2));
    const auto data = Picture(px::kUYVY, 1280, 720, 5);
    PartChecker check;
    Message m;
    // One picture at a time: a coder that falls behind (a loaded machine)
    // loses the oldest picture waiting for it, which is not what this is about.
    for (int k = 1; k <= 3; ++k) {
        SendPicture(sender.get(), data, 1280, 720, k);
        while (check.whole < k) {
            ASSERT_EQ(parts.Next(&m, 10000), ReadStatus::Ok);
            if (m.kind == Kind::KeepAlive) continue;
            ASSERT_EQ(m.kind, Kind::CodedStripe);
            check.Add(m, parts.Body());
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    for (int got = 0; got < 3;) {
        ASSERT_EQ(whole.Next(&m, 10000), ReadStatus::Ok);
        if (m.kind == Kind::KeepAlive) continue;
        ASSERT_EQ(m.kind, Kind::CodedVideo);
        codec::CodedView view;
        EXPECT_EQ(codec::ReadCoded(whole.Body().data(), whole.Body().size(), codec::Limits{}, &view),
                  codec::ReadStatus::kOk);
        ++got;
    }
    EXPECT_EQ(sender->VideoDropped(), 0);
}

// A receiver that stops reading: its queue must lose pictures, and loses them
// whole. What it reads afterwards is whole pictures, part by part, never a
// picture left half way.
TEST(StripesSender, AFullQueueLosesWholePictures) {
    SenderOptions o = LoopbackOptions();
    o.compression = Compression::On;
    o.quality = 95;  // large parts: the socket fills soon
    o.stall_ms = 60000;  // the writer waits for the reader however long the test takes
    o.idle_ms = 60000;   // and the raw receiver sends no keep-alives
    auto sender = MakeSender(true, o);  // paced: the sending loop leaves the coder the machine
    ASSERT_TRUE(sender);
    RawReceiver r;
    ASSERT_TRUE(r.Connect(sender->Port(), true));
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    // Noise over the whole range: large parts.
    std::vector<uint8_t> data(px::PictureSize(px::kUYVY, 1280, 720));
    std::mt19937 rng(6);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    int64_t sent = 0;
    // Until the connection's queue has lost a few pictures (the coder's own
    // losses, when it falls behind, are counted apart).
    const auto lost = [&] { return sender->VideoDropped() - sender->CoderDropped(); };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lost() < 3 && std::chrono::steady_clock::now() < end) SendPicture(sender.get(), data, 1280, 720, ++sent);
    ASSERT_GE(lost(), 3) << sent << " sent, " << sender->VideoDropped() << " dropped, " << sender->CoderDropped() << " by the coder";
    PartChecker check;
    Message m;
    for (;;) {
        ASSERT_EQ(r.Next(&m, 10000), ReadStatus::Ok);
        // The writer sends keep-alives only with its queue empty: everything queued has come.
        if (m.kind == Kind::KeepAlive && (check.whole > 0 || check.open)) break;
        if (m.kind == Kind::KeepAlive) continue;
        ASSERT_EQ(m.kind, Kind::CodedStripe);
        check.Add(m, r.Body());
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_FALSE(check.open) << "half a picture was left in the queue";
    EXPECT_GT(check.whole, 0);
    EXPECT_LT(check.whole, sent);
}

}  // namespace
