// The picture codec as the Windows build has it (libjpeg-turbo built with
// MinGW-w64, zlib from MinGW's package), under Wine: the test source's
// picture round-trips in UYVY and in BGRA with its alpha, and a truncated
// coded picture is refused; the planes an RGB picture is coded from are those
// of the converter's UYVY in this build too; and a decoder whose library
// refused a stripe's tables decodes the next good picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "convert.h"
#include "picture.h"
#include "pixels/convert.h"
#include "pixels/formats.h"

using namespace ndirt::codec;
namespace px = ndirt::pixels;

namespace {

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, size_t step, size_t first) {
    double sq = 0;
    size_t n = 0;
    for (size_t i = first; i < a.size(); i += step, ++n) sq += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sq == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * n / sq);
}

// Random pictures of an even and an odd width, both byte orders, against the
// converter's UYVY (one row at a time, an odd row's last pixel repeated)
// split into planes.
TEST(CodecWin, RgbPlanesEqualConvertedUyvy) {
    for (int w : {1280, 1279}) {
        const int h = 8, pw = w + (w & 1), cw = pw / 2;
        for (uint32_t f : {px::kBGRA, px::kRGBX}) {
            std::vector<uint8_t> src(size_t(w) * h * 4);  // random bytes: every rounding case comes up
            uint32_t state = 12345u + static_cast<uint32_t>(w);
            for (auto& b : src) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
            std::vector<uint8_t> want_y(size_t(pw) * h), want_cb(size_t(cw) * h), want_cr(size_t(cw) * h);
            std::vector<uint8_t> row(size_t(pw) * 4), uyvy(size_t(pw) * 2);
            for (int r = 0; r < h; ++r) {
                const uint8_t* s = src.data() + size_t(r) * w * 4;
                std::copy(s, s + size_t(w) * 4, row.begin());
                std::copy(s + size_t(w - 1) * 4, s + size_t(w) * 4, row.end() - 4);
                ASSERT_TRUE(px::Convert(px::Picture{f, row.data(), 0, pw, 1}, px::kUYVY, uyvy.data()));
                px::SplitUyvy(uyvy.data(), 0, pw, 1, want_y.data() + size_t(r) * pw, want_cb.data() + size_t(r) * cw,
                              want_cr.data() + size_t(r) * cw);
            }
            std::vector<uint8_t> y(want_y.size()), cb(want_cb.size()), cr(want_cr.size());
            ASSERT_TRUE(px::Rgb32ToPlanes(px::Picture{f, src.data(), 0, w, h}, y.data(), size_t(pw), cb.data(),
                                          cr.data(), size_t(cw)));
            EXPECT_TRUE(y == want_y && cb == want_cb && cr == want_cr) << "width " << w << " fourcc " << f;
        }
    }
}

TEST(CodecWin, TestPictureRoundTrips) {
    const int w = 1280, h = 720;
    orvelin::source::TestPicture pic(w, h, 60, 1, "WINE CODEC");
    pic.Draw(7);
    for (uint32_t f : {px::kUYVY, px::kBGRA}) {
        std::vector<uint8_t> src(orvelin::source::FrameBytes(f, w, h));
        ASSERT_TRUE(orvelin::source::ConvertAll(pic.Data(), w, h, f, src.data()));
        px::Picture p;
        p.fourcc = f, p.data = src.data(), p.width = w, p.height = h;
        Encoder enc;
        std::vector<uint8_t> coded, out;
        ASSERT_TRUE(enc.Encode(p, 90, coded));
        EXPECT_LT(coded.size(), src.size() / 8);
        CodedView v;
        ASSERT_EQ(ReadCoded(coded.data(), coded.size(), Limits{}, &v), ReadStatus::kOk);
        Decoder dec;
        ASSERT_TRUE(dec.DecodeTo(v, f, out));
        ASSERT_EQ(out.size(), src.size());
        if (f == px::kUYVY) {
            EXPECT_GE(Psnr(src, out, 2, 1), 42.0);  // luma
        } else {
            for (size_t c = 0; c < 3; ++c) EXPECT_GE(Psnr(src, out, 4, c), 38.0) << "channel " << c;
            EXPECT_EQ(Psnr(src, out, 4, 3), 99.0);  // alpha, losslessly
        }
        EXPECT_NE(ReadCoded(coded.data(), coded.size() - 1, Limits{}, &v), ReadStatus::kOk);
    }
}

// A stripe whose Huffman table the library refuses in its header call, then
// the good picture, whole and stripe by stripe, with the same decoder: as a
// decoder that never failed makes it.
TEST(CodecWin, DecoderRecoversAfterARefusedHuffmanTable) {
    const int w = 320, h = 288;
    orvelin::source::TestPicture pic(w, h, 60, 1, "WINE");
    pic.Draw(3);
    std::vector<uint8_t> src(orvelin::source::FrameBytes(px::kUYVY, w, h));
    ASSERT_TRUE(orvelin::source::ConvertAll(pic.Data(), w, h, px::kUYVY, src.data()));
    Encoder enc;
    std::vector<uint8_t> coded;
    ASSERT_TRUE(enc.Encode(px::Picture{px::kUYVY, src.data(), 0, w, h}, 90, coded));
    CodedView v;
    ASSERT_EQ(ReadCoded(coded.data(), coded.size(), Limits{}, &v), ReadStatus::kOk);
    std::vector<uint8_t> bad(v.stripes[0].data, v.stripes[0].data + v.stripes[0].size);
    size_t dht = 0;
    for (size_t i = 2; i + 1 < bad.size() && !dht; ++i)
        if (bad[i] == 0xFF && bad[i + 1] == 0xC4) dht = i;
    ASSERT_GT(dht, 0u);
    std::fill(bad.begin() + static_cast<long>(dht) + 5, bad.begin() + static_cast<long>(dht) + 21, 0xFF);
    Decoder fresh, dec;
    std::vector<uint8_t> want, out(src.size());
    ASSERT_TRUE(fresh.DecodeTo(v, px::kUYVY, want));
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(dec.Begin(px::kUYVY, w, h, px::kUYVY, out.data()));
        EXPECT_FALSE(dec.Stripe(v.stripes[0].rows, bad.data(), bad.size()));
        std::vector<uint8_t> whole;
        EXPECT_TRUE(dec.DecodeTo(v, px::kUYVY, whole) && whole == want) << "whole, round " << round;
        EXPECT_FALSE(dec.Begin(px::kUYVY, w, h, px::kUYVY, out.data()) &&
                     dec.Stripe(v.stripes[0].rows, bad.data(), bad.size()));
        bool ok = dec.Begin(px::kUYVY, w, h, px::kUYVY, out.data());
        for (int i = 0; ok && i < v.stripe_count; ++i) ok = dec.Stripe(v.stripes[i].rows, v.stripes[i].data, v.stripes[i].size);
        EXPECT_TRUE(ok && dec.Finish(v) && out == want) << "stripe by stripe, round " << round;
    }
}

}  // namespace
