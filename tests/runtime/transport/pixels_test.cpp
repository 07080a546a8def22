// Pixel conversion against a floating-point reference: every source format to
// every output format, at a standard-definition and a high-definition width
// (BT.601 and BT.709), within one level per channel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "pixels/convert.h"
#include "pixels/formats.h"

using namespace ndirt::pixels;

namespace {

struct Yuva {
    double y, u, v, a;  // 8-bit levels (may have fractions for 16-bit sources)
};

// Reads pixel (x, y) of a packed picture straight from the layout rules.
Yuva SampleYuv(uint32_t f, const std::vector<uint8_t>& d, int w, int h, int x, int y) {
    auto at16 = [&](size_t off) { return static_cast<double>(d[off] | (d[off + 1] << 8)) / 256.0; };
    const size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
    const size_t X = static_cast<size_t>(x), Y = static_cast<size_t>(y);
    const size_t pair = X / 2 * 2;
    switch (f) {
        case kUYVY:
        case kUYVA: {
            const size_t row = Y * W * 2;
            double a = 255;
            if (f == kUYVA) a = d[W * 2 * H + Y * W + X];
            return {double(d[row + X * 2 + 1]), double(d[row + pair * 2]), double(d[row + pair * 2 + 2]), a};
        }
        case kP216:
        case kPA16: {
            const size_t yrow = Y * W * 2, uvrow = W * 2 * H + Y * W * 2;
            double a = 255;
            if (f == kPA16) a = std::floor(at16(2 * W * 2 * H + Y * W * 2 + X * 2));
            return {at16(yrow + X * 2), at16(uvrow + pair * 2), at16(uvrow + pair * 2 + 2), a};
        }
        case kNV12: {
            const size_t uv = W * H + (Y / 2) * W + pair;
            return {double(d[Y * W + X]), double(d[uv]), double(d[uv + 1]), 255};
        }
        case kI420:
        case kYV12: {
            const size_t q = (W / 2) * (H / 2);
            const size_t first = W * H, second = first + q;
            const size_t c = (Y / 2) * (W / 2) + X / 2;
            const size_t u = (f == kI420 ? first : second) + c;
            const size_t v = (f == kI420 ? second : first) + c;
            return {double(d[Y * W + X]), double(d[u]), double(d[v]), 255};
        }
    }
    return {};
}

struct Rgba {
    double r, g, b, a;
};

Rgba SampleRgb(uint32_t f, const std::vector<uint8_t>& d, int w, int x, int y) {
    const uint8_t* p = &d[(static_cast<size_t>(y) * w + x) * 4];
    const bool bgr = f == kBGRA || f == kBGRX;
    return {double(bgr ? p[2] : p[0]), double(p[1]), double(bgr ? p[0] : p[2]), HasAlpha(f) ? double(p[3]) : 255.0};
}

void Coefficients(int width, double* kr, double* kb) {
    *kr = width > 720 ? 0.2126 : 0.299;
    *kb = width > 720 ? 0.0722 : 0.114;
}

Rgba Reference(const Yuva& p, int width) {
    double kr, kb;
    Coefficients(width, &kr, &kb);
    const double kg = 1 - kr - kb;
    const double ys = 255.0 / 219.0 * (p.y - 16), u = 255.0 / 224.0 * (p.u - 128), v = 255.0 / 224.0 * (p.v - 128);
    auto c = [](double x) { return std::min(255.0, std::max(0.0, std::round(x))); };
    return {c(ys + 2 * (1 - kr) * v), c(ys - 2 * (1 - kb) * kb / kg * u - 2 * (1 - kr) * kr / kg * v),
            c(ys + 2 * (1 - kb) * u), p.a};
}

Yuva ForwardReference(const Rgba& p, int width) {
    double kr, kb;
    Coefficients(width, &kr, &kb);
    const double kg = 1 - kr - kb;
    const double yl = kr * p.r + kg * p.g + kb * p.b;
    return {16 + 219.0 / 255.0 * yl, 128 + 224.0 / 255.0 * (p.b - yl) / (2 * (1 - kb)),
            128 + 224.0 / 255.0 * (p.r - yl) / (2 * (1 - kr)), p.a};
}

// A picture with studio-range values everywhere plus some out-of-range ones.
std::vector<uint8_t> MakePicture(uint32_t f, int w, int h, unsigned seed) {
    std::vector<uint8_t> d(PictureSize(f, w, h));
    std::mt19937 rng(seed);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    return d;
}

const uint32_t kSources[] = {kUYVY, kUYVA, kP216, kPA16, kNV12, kI420, kYV12, kBGRA, kBGRX, kRGBA, kRGBX};
const uint32_t kOutputs[] = {kBGRA, kBGRX, kRGBA, kRGBX, kUYVY};

std::string Name(uint32_t f) { return std::string(reinterpret_cast<const char*>(&f), 4); }

}  // namespace

struct ConvertCase {
    uint32_t from;
    uint32_t to;
    int width;
};

class ConvertTable : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTable, MatchesReferenceWithinOneLevel) {
    const ConvertCase c = GetParam();
    const int w = c.width, h = 4;
    const auto src = MakePicture(c.from, w, h, 1234u + c.from);
    std::vector<uint8_t> out(PictureSize(c.to, w, h));
    ASSERT_TRUE(Convert(Picture{c.from, src.data(), 0, w, h}, c.to, out.data()));
    const bool src_rgb = IsRgb32(c.from);
    int worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (IsRgb32(c.to)) {
                Rgba want = src_rgb ? SampleRgb(c.from, src, w, x, y) : Reference(SampleYuv(c.from, src, w, h, x, y), w);
                if (!HasAlpha(c.to)) want.a = 255;
                const uint8_t* p = &out[(static_cast<size_t>(y) * w + x) * 4];
                const bool bgr = c.to == kBGRA || c.to == kBGRX;
                const int got[4] = {bgr ? p[2] : p[0], p[1], bgr ? p[0] : p[2], p[3]};
                const double exp[4] = {want.r, want.g, want.b, want.a};
                for (int k = 0; k < 4; ++k) {
                    int diff = static_cast<int>(std::abs(got[k] - exp[k]));
                    worst = std::max(worst, diff);
                    ASSERT_LE(diff, 1) << "pixel " << x << "," << y << " channel " << k;
                }
            } else {  // UYVY: luma per pixel, chroma per pair
                const uint8_t* p = &out[static_cast<size_t>(y) * w * 2 + static_cast<size_t>(x / 2) * 4];
                Yuva want;
                if (src_rgb) {
                    want = ForwardReference(SampleRgb(c.from, src, w, x, y), w);
                    Yuva other = ForwardReference(SampleRgb(c.from, src, w, x ^ 1, y), w);
                    want.u = (want.u + other.u) / 2;
                    want.v = (want.v + other.v) / 2;
                } else {
                    want = SampleYuv(c.from, src, w, h, x, y);
                }
                const int got[3] = {p[1 + (x & 1) * 2], p[0], p[2]};
                const double exp[3] = {std::round(want.y), std::round(want.u), std::round(want.v)};
                for (int k = 0; k < 3; ++k) {
                    int diff = static_cast<int>(std::abs(got[k] - std::min(255.0, std::max(0.0, exp[k]))));
                    worst = std::max(worst, diff);
                    ASSERT_LE(diff, 1) << "pixel " << x << "," << y << " channel " << k;
                }
            }
        }
    }
    RecordProperty("worst", worst);
}

std::vector<ConvertCase> AllCases() {
    std::vector<ConvertCase> v;
    // 720 uses BT.601, 1282 BT.709 (and a width that is no multiple of the fast path's block).
    for (int width : {720, 1282})
        for (uint32_t from : kSources)
            for (uint32_t to : kOutputs)
                if (from != to) v.push_back({from, to, width});
    return v;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ConvertTable, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ConvertCase>& i) {
                             return Name(i.param.from) + "_to_" + Name(i.param.to) + "_" +
                                    std::to_string(i.param.width);
                         });

// 32-bit RGB to UYVY at the same size takes a row-by-row path of its own; it
// gives exactly what the general (scaling) path gives, whose rows at twice the
// height repeat the source's rows. Widths with and without a remainder after
// blocks of eight pixels.
TEST(Pixels, RgbToUyvyRowPathMatchesGeneralPathExactly) {
    for (uint32_t from : {kBGRA, kBGRX, kRGBA, kRGBX}) {
        for (int w : {720, 1282, 1920}) {
            const int h = 3;
            const auto src = MakePicture(from, w, h, 99u + static_cast<unsigned>(w));
            std::vector<uint8_t> same(PictureSize(kUYVY, w, h)), doubled(PictureSize(kUYVY, w, 2 * h));
            ASSERT_TRUE(Convert(Picture{from, src.data(), 0, w, h}, kUYVY, same.data()));
            ASSERT_TRUE(Convert(Picture{from, src.data(), 0, w, h}, kUYVY, doubled.data(), w, 2 * h));
            const size_t row = static_cast<size_t>(w) * 2;
            for (int y = 0; y < h; ++y)
                for (int copy = 0; copy < 2; ++copy)
                    ASSERT_EQ(std::memcmp(&same[y * row], &doubled[(2 * y + copy) * row], row), 0)
                        << Name(from) << " width " << w << " row " << y;
        }
    }
}

TEST(Pixels, SameFormatCopyPacksRows) {
    // A picture with padded rows comes out tightly packed, plane by plane.
    for (uint32_t f : kSources) {
        const int w = 6, h = 4;
        const size_t stride = PackedStride(f, w) + 8;
        auto padded = MakePicture(f, w, h, 7);
        padded.resize(PictureSize(f, w, h, stride));
        for (auto& b : padded) b = static_cast<uint8_t>(&b - padded.data());
        std::vector<uint8_t> out(PictureSize(f, w, h));
        ASSERT_TRUE(Convert(Picture{f, padded.data(), stride, w, h}, f, out.data())) << Name(f);
        const Planes in = Locate(f, padded.data(), w, h, stride);
        // The first plane's rows are the first bytes of each padded row.
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(0, std::memcmp(out.data() + y * PackedStride(f, w), in.p[0] + y * stride, PackedStride(f, w)))
                << Name(f);
    }
}

TEST(Pixels, DeliveredFormatFollowsTheWish) {
    struct Row {
        int wish;
        uint32_t from, expect;
    } rows[] = {
        {0, kUYVY, kBGRX}, {0, kUYVA, kBGRA}, {0, kRGBA, kBGRA}, {0, kRGBX, kBGRX}, {0, kPA16, kBGRA},
        {0, kBGRA, kBGRA}, {2, kUYVY, kRGBX}, {2, kBGRA, kRGBA}, {1, kNV12, kUYVY}, {1, kUYVA, kBGRA},
        {3, kBGRX, kUYVY}, {3, kRGBA, kRGBA}, {100, kI420, kI420}, {100, kPA16, kPA16}, {101, kP216, kP216},
    };
    for (const Row& r : rows) EXPECT_EQ(DeliveredFormat(r.wish, r.from), r.expect) << r.wish << " " << Name(r.from);
}

TEST(Pixels, ReducedPictureKeepsAspectWithinLimit) {
    int w = 0, h = 0;
    ASSERT_TRUE(ReducedSize(1920, 1080, 640, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    ASSERT_TRUE(ReducedSize(3840, 2160, 640, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    EXPECT_FALSE(ReducedSize(640, 480, 640, &w, &h));
    // A reduced picture samples the source: a uniform source stays uniform.
    std::vector<uint8_t> src(PictureSize(kUYVY, 1920, 1080));
    for (size_t i = 0; i < src.size(); i += 4) {
        src[i] = 128;
        src[i + 1] = 235;
        src[i + 2] = 128;
        src[i + 3] = 235;
    }
    std::vector<uint8_t> out(PictureSize(kBGRX, 640, 360));
    ASSERT_TRUE(Convert(Picture{kUYVY, src.data(), 0, 1920, 1080}, kBGRX, out.data(), 640, 360));
    for (size_t i = 0; i < out.size(); i += 4) {
        ASSERT_EQ(out[i], 255);
        ASSERT_EQ(out[i + 1], 255);
        ASSERT_EQ(out[i + 2], 255);
    }
}

TEST(Pixels, SizesRefuseImpossiblePictures) {
    EXPECT_EQ(PictureSize(kUYVY, 3, 2), 0u);  // odd width in 4:2:2
    EXPECT_EQ(PictureSize(kNV12, 4, 3), 0u);  // odd height in 4:2:0
    EXPECT_EQ(PictureSize(0x12345678, 4, 4), 0u);
    EXPECT_EQ(PictureSize(kBGRA, 4, 4, 8), 0u);  // stride below the packed one
    EXPECT_EQ(PictureSize(kI420, 4, 2), 4u * 2 + 2 * 2 * 1);
    EXPECT_EQ(PictureSize(kPA16, 4, 2), 3u * 8 * 2);
    EXPECT_EQ(PictureSize(kUYVA, 4, 2), 8u * 2 + 4 * 2);
}
