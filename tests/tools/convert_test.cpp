// Conversion of the BGRA test picture into every video format: known Y'CbCr
// values of the bars, the same sizes and layouts as the runtime's, and the
// round trip through the runtime's own receiving conversion back to BGRA.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "convert.h"
#include "options.h"
#include "picture.h"
#include "pixels/convert.h"
#include "pixels/formats.h"

using namespace orvelin::source;

namespace {

const uint32_t kAllCodes[] = {
    NDIlib_FourCC_video_type_UYVY, NDIlib_FourCC_video_type_UYVA, NDIlib_FourCC_video_type_P216,
    NDIlib_FourCC_video_type_PA16, NDIlib_FourCC_video_type_YV12, NDIlib_FourCC_video_type_I420,
    NDIlib_FourCC_video_type_NV12, NDIlib_FourCC_video_type_BGRA, NDIlib_FourCC_video_type_BGRX,
    NDIlib_FourCC_video_type_RGBA, NDIlib_FourCC_video_type_RGBX,
};

std::string NameOf(const ::testing::TestParamInfo<uint32_t>& i) { return FourccName(i.param); }

std::vector<uint8_t> Uniform(int w, int h, Bgra c) {
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < v.size(); i += 4) {
        v[i] = c.b;
        v[i + 1] = c.g;
        v[i + 2] = c.r;
        v[i + 3] = c.a;
    }
    return v;
}

// The 75 % bars in 8-bit studio-range Y'CbCr, from the standard formulas.
struct Ycc {
    int y, cb, cr;
};
const Ycc kBars601[kBarCount] = {{180, 128, 128}, {161, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                 {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
const Ycc kBars709[kBarCount] = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44}, {133, 63, 52},
                                 {63, 193, 204},  {51, 109, 212}, {28, 212, 120}, {16, 128, 128}};

TEST(Convert, BarsGiveTheirStandardValuesInUyvyAndNv12) {
    for (int w : {720, 1280}) {  // BT.601 up to 720 columns, BT.709 above
        const Ycc* expect = w > 720 ? kBars709 : kBars601;
        for (int bar = 0; bar < kBarCount; ++bar) {
            const std::vector<uint8_t> in = Uniform(w, 4, kBarColours[bar]);
            std::vector<uint8_t> uyvy(FrameBytes(NDIlib_FourCC_video_type_UYVY, w, 4));
            ASSERT_TRUE(ConvertAll(in.data(), w, 4, NDIlib_FourCC_video_type_UYVY, uyvy.data()));
            EXPECT_EQ(uyvy[0], expect[bar].cb) << "width " << w << " bar " << bar;
            EXPECT_EQ(uyvy[1], expect[bar].y) << "width " << w << " bar " << bar;
            EXPECT_EQ(uyvy[2], expect[bar].cr) << "width " << w << " bar " << bar;
            EXPECT_EQ(uyvy[3], expect[bar].y) << "width " << w << " bar " << bar;
            std::vector<uint8_t> nv12(FrameBytes(NDIlib_FourCC_video_type_NV12, w, 4));
            ASSERT_TRUE(ConvertAll(in.data(), w, 4, NDIlib_FourCC_video_type_NV12, nv12.data()));
            EXPECT_EQ(nv12[0], expect[bar].y);
            EXPECT_EQ(nv12[static_cast<size_t>(w) * 4], expect[bar].cb);
            EXPECT_EQ(nv12[static_cast<size_t>(w) * 4 + 1], expect[bar].cr);
        }
    }
}

TEST(Convert, SixteenBitLevelsAreEightBitLevelsTimes256) {
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    for (int bar = 0; bar < kBarCount; ++bar) {
        const Bgra c = kBarColours[bar];
        const std::vector<uint8_t> in = Uniform(1920, 2, c);
        std::vector<uint8_t> p216(FrameBytes(NDIlib_FourCC_video_type_P216, 1920, 2));
        ASSERT_TRUE(ConvertAll(in.data(), 1920, 2, NDIlib_FourCC_video_type_P216, p216.data()));
        const double e = kr * c.r + kg * c.g + kb * c.b;
        const double y = 256 * (16 + 219.0 / 255 * e);
        const double cb = 256 * (128 + 224.0 / 255 * (c.b - e) / (2 * (1 - kb)));
        const double cr = 256 * (128 + 224.0 / 255 * (c.r - e) / (2 * (1 - kr)));
        auto at = [&](size_t i) { return p216[i] | p216[i + 1] << 8; };
        const size_t uv = 1920 * 2 * 2;
        EXPECT_NEAR(at(0), y, 1.0) << bar;
        EXPECT_NEAR(at(uv), cb, 1.0) << bar;
        EXPECT_NEAR(at(uv + 2), cr, 1.0) << bar;
    }
}

class EveryCode : public ::testing::TestWithParam<uint32_t> {};

TEST_P(EveryCode, SizeAndStrideAsTheRuntimeLaysThemOut) {
    const uint32_t f = GetParam();
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{64, 36}, std::pair{720, 486}}) {
        EXPECT_EQ(FrameBytes(f, w, h), ndirt::pixels::PictureSize(f, w, h)) << w << "x" << h;
        EXPECT_EQ(static_cast<size_t>(FirstStride(f, w)), ndirt::pixels::PackedStride(f, w));
    }
    EXPECT_EQ(FrameBytes(f, 63, 36) == 0, ndirt::pixels::PictureSize(f, 63, 36) == 0);
    EXPECT_EQ(FrameBytes(f, 64, 35) == 0, ndirt::pixels::PictureSize(f, 64, 35) == 0);
}

// A picture of random colours, constant over 2x2 blocks (so that chroma
// subsampling loses nothing), with random alpha.
std::vector<uint8_t> RandomBlocks(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(static_cast<size_t>(w) * h * 4);
    for (int by = 0; by < h; by += 2) {
        for (int bx = 0; bx < w; bx += 2) {
            const uint32_t c = rng();
            for (int y = by; y < by + 2 && y < h; ++y)
                for (int x = bx; x < bx + 2 && x < w; ++x) std::memcpy(&v[(static_cast<size_t>(y) * w + x) * 4], &c, 4);
        }
    }
    return v;
}

int Tolerance(uint32_t f) {
    if (ndirt::pixels::IsRgb32(f)) return 0;
    if (f == NDIlib_FourCC_video_type_P216 || f == NDIlib_FourCC_video_type_PA16) return 1;
    return 2;  // 8-bit levels
}

TEST_P(EveryCode, RoundTripThroughTheRuntimesConversion) {
    const uint32_t f = GetParam();
    for (int w : {720, 722}) {  // both matrices
        const int h = 16;
        const std::vector<uint8_t> in = RandomBlocks(w, h, 7u + static_cast<unsigned>(w));
        std::vector<uint8_t> mid(FrameBytes(f, w, h));
        ASSERT_TRUE(ConvertAll(in.data(), w, h, f, mid.data()));
        ndirt::pixels::Picture pic;
        pic.fourcc = f;
        pic.data = mid.data();
        pic.width = w;
        pic.height = h;
        std::vector<uint8_t> back(static_cast<size_t>(w) * h * 4);
        ASSERT_TRUE(ndirt::pixels::Convert(pic, NDIlib_FourCC_video_type_BGRA, back.data()));
        const bool alpha = ndirt::pixels::HasAlpha(f);
        int worst = 0;
        for (size_t i = 0; i < back.size(); ++i) {
            const int expect = (i % 4 == 3 && !alpha) ? 255 : in[i];
            const int d = std::abs(back[i] - expect);
            worst = std::max(worst, d);
            ASSERT_LE(d, Tolerance(f)) << FourccName(f) << " width " << w << " byte " << i << " pixel " << i / 4;
        }
        RecordProperty(FourccName(f) + "_" + std::to_string(w) + "_worst", worst);
    }
}

TEST_P(EveryCode, BarsSurviveTheRuntimesConversion) {
    const uint32_t f = GetParam();
    const int w = 1280, h = 720;
    TestPicture p(w, h, 30000, 1001, "BARS");
    FrameBuffer out(f, w, h);
    ASSERT_TRUE(out.Valid());
    out.Update(p.Data(), p.Draw(0));
    ndirt::pixels::Picture pic;
    pic.fourcc = f;
    pic.data = out.Data();
    pic.stride = static_cast<size_t>(out.Stride());
    pic.width = w;
    pic.height = h;
    std::vector<uint8_t> back(static_cast<size_t>(w) * h * 4);
    ASSERT_TRUE(ndirt::pixels::Convert(pic, NDIlib_FourCC_video_type_BGRA, back.data()));
    for (int bar = 0; bar < kBarCount; ++bar) {
        const int x = (BarLeft(bar, w) + BarLeft(bar + 1, w)) / 2;
        for (int y : {0, BarsHeight(h) / 2, BarsHeight(h) - 1}) {
            const uint8_t* px = &back[(static_cast<size_t>(y) * w + x) * 4];
            const Bgra c = kBarColours[bar];
            EXPECT_NEAR(px[0], c.b, Tolerance(f)) << "bar " << bar;
            EXPECT_NEAR(px[1], c.g, Tolerance(f)) << "bar " << bar;
            EXPECT_NEAR(px[2], c.r, Tolerance(f)) << "bar " << bar;
            EXPECT_EQ(px[3], 255);
        }
    }
}

TEST_P(EveryCode, UpdatingChangedAreasEqualsConvertingTheWhole) {
    const uint32_t f = GetParam();
    const int w = 322, h = 182;  // areas of odd size and place
    TestPicture p(w, h, 30, 1, "ODD");
    FrameBuffer out(f, w, h);
    for (int64_t frame = 0; frame < 12; ++frame) out.Update(p.Data(), p.Draw(frame * 5));
    std::vector<uint8_t> whole(FrameBytes(f, w, h));
    ASSERT_TRUE(ConvertAll(p.Data(), w, h, f, whole.data()));
    ASSERT_EQ(out.Size(), whole.size());
    EXPECT_EQ(std::memcmp(out.Data(), whole.data(), whole.size()), 0) << FourccName(f);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryCode, ::testing::ValuesIn(kAllCodes), NameOf);

}  // namespace
