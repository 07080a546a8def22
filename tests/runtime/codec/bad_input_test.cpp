// Coded pictures that must be refused: a table of framing faults for the
// reader (truncated, corrupt, oversized), of stripe and alpha faults for the
// decoder, which must fail without allocating beyond the declared picture,
// and of stripes that arrive where they cannot belong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "pixels/formats.h"

using namespace ndirt::codec;
namespace px = ndirt::pixels;

namespace {

constexpr int kW = 64, kH = 48;  // two stripes of 4:2:2 (32 + 16 rows)

// A UYVA picture (alpha included) with a little structure, coded at quality 80.
std::vector<uint8_t> Coded(int w = kW, int h = kH) {
    std::vector<uint8_t> pic(px::PictureSize(px::kUYVA, w, h));
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(16 + (i * 7 + i / 97) % 200);
    px::Picture p;
    p.fourcc = px::kUYVA, p.data = pic.data(), p.width = w, p.height = h;
    Encoder enc;
    std::vector<uint8_t> out;
    EXPECT_TRUE(enc.Encode(p, 80, out));
    return out;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
size_t StripeStart(const std::vector<uint8_t>& b, int i) {
    size_t at = kHeaderSize + 8 * b[6];
    for (int k = 0; k < i; ++k) at += Get32(b, kHeaderSize + 8 * k + 4);
    return at;
}

struct FramingCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    ReadStatus want;
};

TEST(CodecBadInput, ReaderRefusesDamagedFraming) {
    const std::vector<uint8_t> good = Coded();
    CodedView v;
    ASSERT_EQ(ReadCoded(good.data(), good.size(), Limits{}, &v), ReadStatus::kOk);
    ASSERT_EQ(v.stripe_count, 2);
    ASSERT_GT(v.alpha_size, 0u);
    const FramingCase cases[] = {
        {"empty", [](auto& b) { b.clear(); }, ReadStatus::kTruncated},
        {"half header", [](auto& b) { b.resize(kHeaderSize / 2); }, ReadStatus::kTruncated},
        {"no stripe table", [](auto& b) { b.resize(kHeaderSize + 4); }, ReadStatus::kTruncated},
        {"stripe cut", [](auto& b) { b.resize(StripeStart(b, 1) + 10); }, ReadStatus::kTruncated},
        {"alpha cut", [](auto& b) { b.pop_back(); }, ReadStatus::kTruncated},
        {"trailing byte", [](auto& b) { b.push_back(0); }, ReadStatus::kBadLayout},
        {"magic", [](auto& b) { b[0] ^= 1; }, ReadStatus::kBadHeader},
        {"version", [](auto& b) { b[4] = 2; }, ReadStatus::kBadHeader},
        {"kind", [](auto& b) { b[5] = 7; }, ReadStatus::kBadHeader},
        {"unknown flag", [](auto& b) { b[7] |= 2; }, ReadStatus::kBadHeader},
        {"reserved", [](auto& b) { b[28] = 1; }, ReadStatus::kBadHeader},
        {"unknown fourcc", [](auto& b) { Put32(b, 8, 0x31313131); }, ReadStatus::kBadFormat},
        {"raw-only fourcc as JPEG", [](auto& b) { Put32(b, 8, px::kP216); }, ReadStatus::kBadFormat},
        {"odd width", [](auto& b) { Put32(b, 12, kW - 1); }, ReadStatus::kBadFormat},
        {"zero height", [](auto& b) { Put32(b, 16, 0); }, ReadStatus::kBadFormat},
        {"width over limit", [](auto& b) { Put32(b, 12, 8192); }, ReadStatus::kTooLarge},
        {"height over limit", [](auto& b) { Put32(b, 16, 0xFFFFFFF0u); }, ReadStatus::kTooLarge},
        {"alpha flag without alpha format", [](auto& b) { Put32(b, 8, px::kUYVY); }, ReadStatus::kBadLayout},
        {"alpha size without flag", [](auto& b) { b[7] = 0; }, ReadStatus::kBadLayout},
        {"no stripes", [](auto& b) { b[6] = 0; }, ReadStatus::kBadLayout},
        {"too many stripes", [](auto& b) { b[6] = kMaxStripes + 1; }, ReadStatus::kBadLayout},
        {"raw size on JPEG", [](auto& b) { Put32(b, 24, 10); }, ReadStatus::kBadLayout},
        {"rows do not add up", [](auto& b) { Put32(b, kHeaderSize + 8, 8); }, ReadStatus::kBadLayout},
        {"rows past the height", [](auto& b) { Put32(b, kHeaderSize + 8, 0xFFFFFFF0u); }, ReadStatus::kBadLayout},
        {"first stripe not block-aligned",
         [](auto& b) { Put32(b, kHeaderSize, 30), Put32(b, kHeaderSize + 8, 18); }, ReadStatus::kBadLayout},
        {"zero-byte stripe", [](auto& b) { Put32(b, kHeaderSize + 4, 0); }, ReadStatus::kBadLayout},
        {"stripe larger than the input", [](auto& b) { Put32(b, kHeaderSize + 4, 0x7FFFFFFF); },
         ReadStatus::kTruncated},
        {"alpha larger than the input", [](auto& b) { Put32(b, 20, 0xFFFFFFFFu); }, ReadStatus::kTruncated},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        c.damage(b);
        CodedView out;
        EXPECT_EQ(ReadCoded(b.data(), b.size(), Limits{}, &out), c.want)
            << c.name << ": " << ReadStatusName(ReadCoded(b.data(), b.size(), Limits{}, &out));
    }
    // The receiver's own limits: a picture above its negotiated size, and input above its byte limit.
    Limits small;
    small.max_width = kW - 2;
    EXPECT_EQ(ReadCoded(good.data(), good.size(), small, &v), ReadStatus::kTooLarge);
    Limits short_input;
    short_input.max_bytes = good.size() - 1;
    EXPECT_EQ(ReadCoded(good.data(), good.size(), short_input, &v), ReadStatus::kTooLarge);
}

struct DecodeCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
};

// Damage that keeps the framing valid reaches the decoder, which refuses it.
TEST(CodecBadInput, DecoderRefusesDamagedStripesAndAlpha) {
    const std::vector<uint8_t> good = Coded();
    const std::vector<uint8_t> wider = Coded(kW + 16, kH);
    const size_t declared = px::PictureSize(px::kUYVA, kW, kH);
    const DecodeCase cases[] = {
        {"stripe of another width",  // the wider picture's first stripe in place of ours
         [&](auto& b) {
             CodedView o;
             ASSERT_EQ(ReadCoded(wider.data(), wider.size(), Limits{}, &o), ReadStatus::kOk);
             std::vector<uint8_t> s(o.stripes[0].data, o.stripes[0].data + o.stripes[0].size);
             const size_t at = StripeStart(b, 0), old = Get32(b, kHeaderSize + 4);
             b.erase(b.begin() + at, b.begin() + at + old);
             b.insert(b.begin() + at, s.begin(), s.end());
             Put32(b, kHeaderSize + 4, static_cast<uint32_t>(s.size()));
         }},
        {"stripe cut short (table agrees)",
         [](auto& b) {
             const size_t at = StripeStart(b, 1), old = Get32(b, kHeaderSize + 12);
             b.erase(b.begin() + at + old / 2, b.begin() + at + old);
             Put32(b, kHeaderSize + 12, static_cast<uint32_t>(old - old / 2));
         }},
        {"not a JPEG", [](auto& b) { std::memset(&b[StripeStart(b, 0)], 0x55, 16); }},
        {"corrupt entropy data",
         [](auto& b) {
             const size_t at = StripeStart(b, 1), n = Get32(b, kHeaderSize + 12);
             for (size_t i = n / 2; i + 2 < n; i += 3) b[at + i] = 0xFF;
         }},
        {"alpha stream corrupt", [](auto& b) { b[b.size() - 6] ^= 0xFF, b[b.size() - 3] ^= 0xFF; }},
        {"alpha for a smaller picture",
         [&](auto& b) {
             const size_t a = Get32(b, 20);
             const std::vector<uint8_t> small = Coded(kW, kH - 16);
             const size_t sa = Get32(small, 20);
             b.resize(b.size() - a);
             b.insert(b.end(), small.end() - static_cast<long>(sa), small.end());
             Put32(b, 20, static_cast<uint32_t>(sa));
         }},
    };
    // One decoder and one pair of outputs through every case, as on a
    // receiver's network thread: nothing a damaged picture does may grow an
    // output beyond the declared picture, nor leave the decoder unable to
    // decode the next good one.
    Decoder dec;
    std::vector<uint8_t> out, rgb;
    const size_t declared_rgb = px::PictureSize(px::kBGRA, kW, kH);
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        c.damage(b);
        CodedView v;
        ASSERT_EQ(ReadCoded(b.data(), b.size(), Limits{}, &v), ReadStatus::kOk) << c.name;
        EXPECT_FALSE(dec.Decode(v, out)) << c.name;
        EXPECT_LE(out.capacity(), declared) << c.name;
        EXPECT_FALSE(dec.DecodeTo(v, px::kBGRA, rgb)) << c.name;
        EXPECT_LE(rgb.capacity(), declared_rgb) << c.name;
    }
    // The undamaged picture decodes with the same decoder afterwards, into
    // exactly what a decoder that never saw damage makes of it.
    CodedView v;
    ASSERT_EQ(ReadCoded(good.data(), good.size(), Limits{}, &v), ReadStatus::kOk);
    ASSERT_TRUE(dec.Decode(v, out));
    ASSERT_TRUE(dec.DecodeTo(v, px::kBGRA, rgb));
    Decoder fresh;
    std::vector<uint8_t> fresh_out, fresh_rgb;
    ASSERT_TRUE(fresh.Decode(v, fresh_out));
    ASSERT_TRUE(fresh.DecodeTo(v, px::kBGRA, fresh_rgb));
    EXPECT_EQ(out.size(), declared);
    EXPECT_TRUE(out == fresh_out) << "the decoder that saw the damage decodes differently";
    EXPECT_TRUE(rgb == fresh_rgb) << "the decoder that saw the damage converts differently";
}

// Stripes given one by one as they arrive must come in order, each in its
// place: anything else ends the picture (no later stripe nor Finish makes it
// a picture), and the decoder then decodes the next good one as a fresh one.
struct ArrivalCase {
    const char* name;
    std::function<bool(Decoder&, const CodedView&, uint8_t*)> refused;  // true when refused as it must be
};

TEST(CodecBadInput, StripesOutOfOrderOrPlaceEndThePicture) {
    const std::vector<uint8_t> good = Coded();
    CodedView v;
    ASSERT_EQ(ReadCoded(good.data(), good.size(), Limits{}, &v), ReadStatus::kOk);
    ASSERT_EQ(v.stripe_count, 2);
    // A JPEG image of 7 rows: the right width and sampling, but not a block row.
    std::vector<uint8_t> seven = Coded(kW, 7);
    CodedView sv;
    ASSERT_EQ(ReadCoded(seven.data(), seven.size(), Limits{}, &sv), ReadStatus::kOk);
    std::vector<uint8_t> damaged(v.stripes[0].data, v.stripes[0].data + v.stripes[0].size);
    for (size_t i = damaged.size() / 2; i + 2 < damaged.size(); i += 3) damaged[i] = 0xFF;
    auto begin = [](Decoder& d, uint8_t* out) { return d.Begin(px::kUYVA, kW, kH, px::kUYVA, out); };
    auto stripe = [](Decoder& d, const StripeView& s) { return d.Stripe(s.rows, s.data, s.size); };
    const ArrivalCase cases[] = {
        {"a stripe before any picture", [&](Decoder& d, auto& pv, uint8_t*) { return !stripe(d, pv.stripes[0]); }},
        {"not a block row, and not the last",
         [&](Decoder& d, auto& pv, uint8_t* out) {
             return begin(d, out) && !stripe(d, sv.stripes[0]) && !stripe(d, pv.stripes[0]) && !d.Finish(pv);
         }},
        {"more rows than are left",
         [&](Decoder& d, auto& pv, uint8_t* out) {
             // A picture one block row shorter than the stripes make.
             return d.Begin(px::kUYVA, kW, kH - 8, px::kUYVA, out) && stripe(d, pv.stripes[0]) &&
                    !stripe(d, pv.stripes[1]) && !d.Finish(pv);
         }},
        {"a damaged stripe, then the rest",
         [&](Decoder& d, auto& pv, uint8_t* out) {
             return begin(d, out) && !d.Stripe(pv.stripes[0].rows, damaged.data(), damaged.size()) &&
                    !stripe(d, pv.stripes[1]) && !d.Finish(pv);
         }},
        {"finished before its last stripe",
         [&](Decoder& d, auto& pv, uint8_t* out) { return begin(d, out) && stripe(d, pv.stripes[0]) && !d.Finish(pv); }},
        {"finished as another cut of the rows",
         [&](Decoder& d, auto& pv, uint8_t* out) {
             CodedView other = pv;
             other.stripes[0].rows -= 8;
             other.stripes[1].rows += 8;
             return begin(d, out) && stripe(d, pv.stripes[0]) && stripe(d, pv.stripes[1]) && !d.Finish(other);
         }},
        {"finished as another picture",
         [&](Decoder& d, auto& pv, uint8_t* out) {
             return d.Begin(px::kUYVY, kW, kH, px::kUYVY, out) && stripe(d, pv.stripes[0]) &&
                    stripe(d, pv.stripes[1]) && !d.Finish(pv);
         }},
        {"finished twice",
         [&](Decoder& d, auto& pv, uint8_t* out) {
             return begin(d, out) && stripe(d, pv.stripes[0]) && stripe(d, pv.stripes[1]) && d.Finish(pv) &&
                    !d.Finish(pv);
         }},
        {"a picture it cannot deliver",
         [&](Decoder& d, auto&, uint8_t* out) {
             return !d.Begin(px::kUYVA, kW - 1, kH, px::kUYVA, out) && !d.Begin(px::kUYVA, kW, kH, px::kUYVA, nullptr) &&
                    !d.Begin(px::kP216, kW, kH, px::kP216, out);
         }},
    };
    Decoder dec;
    std::vector<uint8_t> out(px::PictureSize(px::kUYVA, kW, kH));
    for (const auto& c : cases) EXPECT_TRUE(c.refused(dec, v, out.data())) << c.name;
    // The good picture, stripe by stripe after all that: as a fresh decoder makes it.
    ASSERT_TRUE(begin(dec, out.data()) && stripe(dec, v.stripes[0]) && stripe(dec, v.stripes[1]) && dec.Finish(v));
    Decoder fresh;
    std::vector<uint8_t> want;
    ASSERT_TRUE(fresh.DecodeTo(v, px::kUYVA, want));
    EXPECT_TRUE(out == want);
}

}  // namespace

// ---- Recovery after the library failed

// A smooth UYVY picture of two stripes (so that its decoded pixels can be
// held to the source), and its coded form.
struct Smooth {
    std::vector<uint8_t> pic, coded;
    Smooth() : pic(px::PictureSize(px::kUYVY, kW, kH)) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; x += 2) {
                uint8_t* d = &pic[(static_cast<size_t>(y) * kW + x) * 2];
                d[0] = static_cast<uint8_t>(90 + x), d[1] = static_cast<uint8_t>(40 + 2 * x + y);
                d[2] = static_cast<uint8_t>(170 - y), d[3] = static_cast<uint8_t>(41 + 2 * x + y);
            }
        px::Picture p;
        p.fourcc = px::kUYVY, p.data = pic.data(), p.width = kW, p.height = kH;
        Encoder enc;
        EXPECT_TRUE(enc.Encode(p, 90, coded));
    }
};

// Where the first marker `code` (0xFF code) of a JPEG image starts; 0 when
// there is none.
size_t MarkerAt(const std::vector<uint8_t>& jpeg, uint8_t code) {
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
    return 0;
}

// The coded picture with its first stripe's JPEG image replaced by `jpeg`.
std::vector<uint8_t> WithFirstStripe(const std::vector<uint8_t>& coded, const std::vector<uint8_t>& jpeg) {
    std::vector<uint8_t> b = coded;
    const size_t at = StripeStart(b, 0), old = Get32(b, kHeaderSize + 4);
    b.erase(b.begin() + at, b.begin() + at + old);
    b.insert(b.begin() + at, jpeg.begin(), jpeg.end());
    Put32(b, kHeaderSize + 4, static_cast<uint32_t>(jpeg.size()));
    return b;
}

struct LibraryFailure {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;  // of the first stripe's JPEG image
};

// Every kind of JPEG image the library refuses, in the header or in the scan,
// leaves a decoder that decodes the next good picture, whole and stripe by
// stripe, to the right pixels. (After some of these a TurboJPEG handle that
// is used on refuses every later image.)
TEST(CodecBadInput, DecoderRecoversAfterEveryLibraryFailure) {
    const Smooth good;
    CodedView gv;
    ASSERT_EQ(ReadCoded(good.coded.data(), good.coded.size(), Limits{}, &gv), ReadStatus::kOk);
    ASSERT_EQ(gv.stripe_count, 2);
    const std::vector<uint8_t> first(gv.stripes[0].data, gv.stripes[0].data + gv.stripes[0].size);
    ASSERT_GT(MarkerAt(first, 0xC4), 0u);
    ASSERT_GT(MarkerAt(first, 0xDB), 0u);
    ASSERT_GT(MarkerAt(first, 0xC0), 0u);
    ASSERT_GT(MarkerAt(first, 0xDA), 0u);
    const LibraryFailure cases[] = {
        {"Huffman table counts over 256",
         [](auto& j) { std::memset(&j[MarkerAt(j, 0xC4) + 5], 0xFF, 16); }},
        {"Huffman table index", [](auto& j) { j[MarkerAt(j, 0xC4) + 4] = 0x17; }},
        {"Huffman table longer than its segment", [](auto& j) { j[MarkerAt(j, 0xC4) + 3] = 4; }},
        {"quantisation table index", [](auto& j) { j[MarkerAt(j, 0xDB) + 4] = 0x07; }},
        {"quantisation table cut", [](auto& j) { j.resize(MarkerAt(j, 0xDB) + 20); }},
        {"frame of no width", [](auto& j) { j[MarkerAt(j, 0xC0) + 7] = 0, j[MarkerAt(j, 0xC0) + 8] = 0; }},
        {"frame of 200 components", [](auto& j) { j[MarkerAt(j, 0xC0) + 9] = 200; }},
        {"frame of another height", [](auto& j) { j[MarkerAt(j, 0xC0) + 6] += 8; }},
        {"scan of an unknown component", [](auto& j) { j[MarkerAt(j, 0xDA) + 5] = 9; }},
        {"scan cut short", [](auto& j) { j.resize(MarkerAt(j, 0xDA) + (j.size() - MarkerAt(j, 0xDA)) / 2); }},
        {"scan data spoilt",
         [](auto& j) {
             for (size_t i = MarkerAt(j, 0xDA) + 14; i + 2 < j.size(); i += 5) j[i] = 0xFF;
         }},
        {"header only", [](auto& j) { j.resize(MarkerAt(j, 0xDA)); }},
        {"no start of image", [](auto& j) { j[1] = 0xD9; }},
        {"garbage", [](auto& j) { std::memset(j.data(), 0x55, j.size()); }},
        {"two bytes", [](auto& j) { j.resize(2); }},
    };
    // What a decoder that never failed makes of the good picture, and that
    // it is the source's picture.
    std::vector<uint8_t> want;
    {
        Decoder fresh;
        ASSERT_TRUE(fresh.DecodeTo(gv, px::kUYVY, want));
        ASSERT_EQ(want.size(), good.pic.size());
        int worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(want[i]) - good.pic[i]));
        ASSERT_LE(worst, 12);
    }
    for (const auto& c : cases) {
        std::vector<uint8_t> jpeg = first;
        c.damage(jpeg);
        const std::vector<uint8_t> bad = WithFirstStripe(good.coded, jpeg);
        CodedView bv;
        ASSERT_EQ(ReadCoded(bad.data(), bad.size(), Limits{}, &bv), ReadStatus::kOk) << c.name;
        // Whole pictures: the damaged one, then the good one.
        Decoder dec;
        std::vector<uint8_t> out;
        EXPECT_FALSE(dec.DecodeTo(bv, px::kUYVY, out)) << c.name;
        EXPECT_TRUE(dec.DecodeTo(gv, px::kUYVY, out) && out == want) << c.name << ": whole, after a whole one";
        // Stripe by stripe: the damaged stripe, then the good picture.
        std::vector<uint8_t> striped(want.size());
        EXPECT_TRUE(dec.Begin(px::kUYVY, kW, kH, px::kUYVY, striped.data())) << c.name;
        EXPECT_FALSE(dec.Stripe(bv.stripes[0].rows, bv.stripes[0].data, bv.stripes[0].size)) << c.name;
        const bool again = dec.Begin(px::kUYVY, kW, kH, px::kUYVY, striped.data()) &&
                           dec.Stripe(gv.stripes[0].rows, gv.stripes[0].data, gv.stripes[0].size) &&
                           dec.Stripe(gv.stripes[1].rows, gv.stripes[1].data, gv.stripes[1].size) && dec.Finish(gv);
        EXPECT_TRUE(again && striped == want) << c.name << ": stripe by stripe, after a damaged stripe";
        // And converted, as a receiver that delivers BGRA decodes it.
        Decoder fresh;
        std::vector<uint8_t> bgra, fresh_bgra;
        EXPECT_FALSE(dec.DecodeTo(bv, px::kBGRA, bgra)) << c.name;
        ASSERT_TRUE(fresh.DecodeTo(gv, px::kBGRA, fresh_bgra));
        EXPECT_TRUE(dec.DecodeTo(gv, px::kBGRA, bgra) && bgra == fresh_bgra) << c.name << ": converted";
    }
}

// The picture's memory is asked for only once its first stripe passed the
// header checks, once, for the delivered picture's bytes; a stripe refused
// before that never costs the picture.
TEST(CodecBadInput, PictureMemoryTakenOnlyAfterTheFirstStripeIsChecked) {
    const Smooth good;
    CodedView gv;
    ASSERT_EQ(ReadCoded(good.coded.data(), good.coded.size(), Limits{}, &gv), ReadStatus::kOk);
    const std::vector<uint8_t> first(gv.stripes[0].data, gv.stripes[0].data + gv.stripes[0].size);
    const std::vector<uint8_t> garbage(first.size(), 0x55);
    std::vector<uint8_t> taller = first;
    taller[MarkerAt(taller, 0xC0) + 6] += 8;  // a frame of more rows than the stripe's
    std::vector<uint8_t> huffman = first;
    std::memset(&huffman[MarkerAt(huffman, 0xC4) + 5], 0xFF, 16);
    const struct {
        const char* name;
        const std::vector<uint8_t>* stripe;
        bool taken;
    } cases[] = {{"garbage", &garbage, false}, {"another frame size", &taller, false},
                 {"bad Huffman table", &huffman, false}, {"good stripe", &first, true}};
    for (const auto& c : cases) {
        Decoder dec;
        std::vector<uint8_t> out;
        int asked = 0;
        size_t bytes = 0;
        ASSERT_TRUE(dec.Begin(px::kUYVY, kW, kH, px::kBGRA, [&](size_t n) {
            ++asked, bytes = n;
            out.resize(n);
            return out.data();
        })) << c.name;
        EXPECT_EQ(dec.Output(), nullptr) << c.name;
        EXPECT_EQ(dec.Stripe(gv.stripes[0].rows, c.stripe->data(), c.stripe->size()), c.taken) << c.name;
        EXPECT_EQ(asked, c.taken ? 1 : 0) << c.name;
        if (!c.taken) continue;
        EXPECT_EQ(bytes, px::PictureSize(px::kBGRA, kW, kH)) << c.name;
        EXPECT_EQ(dec.Output(), out.data()) << c.name;
        EXPECT_TRUE(dec.Stripe(gv.stripes[1].rows, gv.stripes[1].data, gv.stripes[1].size) && dec.Finish(gv)) << c.name;
        EXPECT_EQ(asked, 1) << c.name;
    }
    // Null memory refuses the picture.
    Decoder dec;
    ASSERT_TRUE(dec.Begin(px::kUYVY, kW, kH, px::kUYVY, [](size_t) { return static_cast<uint8_t*>(nullptr); }));
    EXPECT_FALSE(dec.Stripe(gv.stripes[0].rows, gv.stripes[0].data, gv.stripes[0].size));
}
