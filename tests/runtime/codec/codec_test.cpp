// The picture codec: round trips of the test source's picture and of a
// detailed picture at the default target, every FourCC through the codec into
// every output against the uncompressed conversion, a stripe decoded by
// Debian's djpeg, and the rate controller's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "codec/rate.h"
#include "convert.h"
#include "detail_picture.h"
#include "picture.h"
#include "pixels/convert.h"
#include "pixels/formats.h"

using namespace ndirt::codec;
namespace px = ndirt::pixels;

namespace {

// A source picture in one FourCC, made from BGRA by the test source's converter.
struct Source {
    uint32_t fourcc;
    int w, h;
    std::vector<uint8_t> data;
    px::Picture Pic() const {
        px::Picture p;
        p.fourcc = fourcc, p.data = data.data(), p.width = w, p.height = h;
        return p;
    }
};

Source FromBgra(const std::vector<uint8_t>& bgra, int w, int h, uint32_t fourcc) {
    Source s{fourcc, w, h, std::vector<uint8_t>(orvelin::source::FrameBytes(fourcc, w, h))};
    EXPECT_TRUE(orvelin::source::ConvertAll(bgra.data(), w, h, fourcc, s.data.data()));
    return s;
}

std::vector<uint8_t> TestSourceBgra(int w, int h) {
    orvelin::source::TestPicture pic(w, h, 60, 1, "CODEC TEST");
    pic.Draw(42);
    return std::vector<uint8_t>(pic.Data(), pic.Data() + pic.Stride() * h);
}

double Psnr(double mse) { return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); }

// PSNR of the luma bytes of two UYVY pictures.
double LumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 1; i < a.size() && i < b.size(); i += 2, ++n) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return Psnr(n ? sum / n : 1e9);
}

std::vector<uint8_t> EncodeOk(Encoder& enc, const px::Picture& pic, int quality) {
    std::vector<uint8_t> coded;
    EXPECT_TRUE(enc.Encode(pic, quality, coded));
    return coded;
}

bool DecodeAs(const std::vector<uint8_t>& coded, uint32_t to, std::vector<uint8_t>& out) {
    CodedView v;
    if (ReadCoded(coded.data(), coded.size(), Limits{}, &v) != ReadStatus::kOk) return false;
    Decoder dec;
    return dec.DecodeTo(v, to, out);
}

// ---- Round trips at the default target

struct RoundTripCase {
    const char* name;
    bool detailed;
    double min_psnr;  // Y, dB; the detailed picture's quarter of one-pixel lines at
                      // full contrast is the worst case for a DCT coder
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// A second of 1080p60 UYVY through the rate controller: every picture within
// the window's allowance, the second's total within the target, Y PSNR of the
// last picture above the case's floor.
TEST_P(RoundTrip, DefaultTargetKeepsRateAndQuality) {
    const int w = 1920, h = 1080;
    const auto bgra = GetParam().detailed ? codec_test::DetailedPicture(w, h) : TestSourceBgra(w, h);
    const Source src = FromBgra(bgra, w, h, px::kUYVY);
    const double target = DefaultTargetBitsPerSecond(w, h, 60.0);
    RateController rate(target, 60.0);
    Encoder enc;
    std::vector<uint8_t> coded, decoded;
    size_t total = 0;
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(EncodeWithin(enc, rate, src.Pic(), coded)) << "picture " << i;
        total += coded.size();
    }
    EXPECT_LE(total * 8.0, target);
    ASSERT_TRUE(DecodeAs(coded, px::kUYVY, decoded));
    const double psnr = LumaPsnr(src.data, decoded);
    std::printf("%s: %.1f Mbit/s, quality %d, last picture %zu bytes, Y PSNR %.2f dB\n", GetParam().name,
                total * 8.0 / 1e6, rate.Quality(), coded.size(), psnr);
    EXPECT_GE(psnr, GetParam().min_psnr);
}

INSTANTIATE_TEST_SUITE_P(Pictures, RoundTrip,
                         ::testing::Values(RoundTripCase{"TestSource", false, 42.0},
                                           RoundTripCase{"Detailed", true, 33.0}),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- Every FourCC into every output, against the uncompressed conversion

const uint32_t kFourccs[] = {px::kUYVY, px::kUYVA, px::kP216, px::kPA16, px::kYV12, px::kI420,
                             px::kNV12, px::kBGRA, px::kBGRX, px::kRGBA, px::kRGBX};
const int kColorFormats[] = {0, 1, 2, 3, 100, 101};

enum class ByteKind { kColour, kAlpha, kPadding };

// What a byte of a picture of format `f` carries (the X of BGRX and RGBX is
// padding, whatever the sender left there).
ByteKind KindOf(uint32_t f, int w, int h, size_t i) {
    if (px::IsRgb32(f) && i % 4 == 3) return px::HasAlpha(f) ? ByteKind::kAlpha : ByteKind::kPadding;
    if (f == px::kUYVA && i >= static_cast<size_t>(w) * 2 * h) return ByteKind::kAlpha;
    if (f == px::kPA16 && i >= static_cast<size_t>(w) * 4 * h) return ByteKind::kAlpha;
    return ByteKind::kColour;
}

struct Difference {
    double psnr = 99;       // over the colour bytes
    double bias = 0;        // mean signed difference of the colour bytes
    int alpha_mismatch = 0; // alpha bytes that differ
};

Difference Compare(uint32_t f, int w, int h, const std::vector<uint8_t>& want, const std::vector<uint8_t>& got) {
    Difference d;
    double sq = 0, sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double e = double(got[i]) - want[i];
        const ByteKind k = KindOf(f, w, h, i);
        if (k == ByteKind::kPadding) continue;
        if (k == ByteKind::kAlpha) {
            d.alpha_mismatch += e != 0;
            continue;
        }
        sq += e * e, sum += e, ++n;
    }
    d.psnr = Psnr(n ? sq / n : 0);
    d.bias = n ? sum / n : 0;
    return d;
}

// Tolerance of the compressed path against the uncompressed one, for the test
// source's picture coded at quality 90: PSNR of the colour bytes at least
// 38 dB, mean difference within half a level, alpha identical; the 16-bit
// formats travel raw and must be identical.
TEST(CodecColours, EveryFourccIntoEveryOutputMatchesUncompressed) {
    for (const auto& size : {std::pair<int, int>{1280, 720}, std::pair<int, int>{640, 480}}) {
        const int w = size.first, h = size.second;
        auto bgra = TestSourceBgra(w, h);
        for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = static_cast<uint8_t>((i / 4) % 256);
        for (uint32_t f : kFourccs) {
            const Source src = FromBgra(bgra, w, h, f);
            Encoder enc;
            const auto coded = EncodeOk(enc, src.Pic(), 90);
            for (int cf : kColorFormats) {
                const uint32_t to = px::DeliveredFormat(cf, f);
                SCOPED_TRACE(testing::Message() << w << "x" << h << " fourcc " << std::hex << f << std::dec
                                                << " colour format " << cf);
                std::vector<uint8_t> want(px::PictureSize(to, w, h)), got;
                ASSERT_TRUE(px::Convert(src.Pic(), to, want.data()));
                ASSERT_TRUE(DecodeAs(coded, to, got));
                ASSERT_EQ(got.size(), want.size());
                const Difference d = Compare(to, w, h, want, got);
                EXPECT_EQ(d.alpha_mismatch, 0);
                if (f == px::kP216 || f == px::kPA16) {  // raw: identical
                    EXPECT_EQ(d.psnr, 99.0);
                    continue;
                }
                EXPECT_GE(d.psnr, 38.0);
                EXPECT_LE(std::fabs(d.bias), 0.5);
            }
        }
    }
}

// Decoding into another format converts each stripe's rows as soon as they
// are decoded where nothing later is needed (no alpha), the whole picture
// after its last stripe otherwise: either way exactly what the whole decoded
// picture converted at once gives.
TEST(CodecStripes, RowByRowConversionEqualsTheWholePictureConverted) {
    const int w = 640, h = 600;  // four stripes, the last a shorter one
    auto bgra = TestSourceBgra(w, h);
    for (size_t i = 3; i < bgra.size(); i += 4) bgra[i] = static_cast<uint8_t>((i / 4) % 256);
    for (uint32_t f : kFourccs) {
        if (f == px::kP216 || f == px::kPA16) continue;  // raw: no stripes
        const Source src = FromBgra(bgra, w, h, f);
        Encoder enc;
        const auto coded = EncodeOk(enc, src.Pic(), 90);
        CodedView v;
        ASSERT_EQ(ReadCoded(coded.data(), coded.size(), Limits{}, &v), ReadStatus::kOk);
        ASSERT_EQ(v.stripe_count, 4);
        Decoder dec;
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(dec.Decode(v, decoded));
        for (int cf : kColorFormats) {
            const uint32_t to = px::DeliveredFormat(cf, f);
            SCOPED_TRACE(testing::Message() << "fourcc " << std::hex << f << std::dec << " colour format " << cf);
            std::vector<uint8_t> want(px::PictureSize(to, w, h)), got;
            ASSERT_TRUE(px::Convert(px::Picture{DecodedFormat(f), decoded.data(), 0, w, h}, to, want.data()));
            ASSERT_TRUE(dec.DecodeTo(v, to, got));
            EXPECT_TRUE(got == want);
        }
    }
}

// ---- RGB straight to planes, against the converter's UYVY split into planes

// The planes the coder codes an RGB picture from must be exactly those of our
// converter's UYVY (Convert, one row at a time, an odd width's last pixel
// repeated into a row one pixel wider) split by SplitUyvy: every RGB FourCC,
// even and odd widths on both sides of the vector widths and of the BT.601 /
// BT.709 switch at 720, random bytes (saturating chroma included), rows with
// a stride of their own.
struct PlanesCase {
    uint32_t fourcc;
    int width;
};

class RgbPlanes : public ::testing::TestWithParam<PlanesCase> {};

TEST_P(RgbPlanes, EqualConvertedUyvySplit) {
    const uint32_t f = GetParam().fourcc;
    const int w = GetParam().width, h = 5;
    const int pw = w + (w & 1);
    const size_t cw = static_cast<size_t>(pw / 2);
    const size_t stride = static_cast<size_t>(w) * 4 + 12;  // not packed
    std::vector<uint8_t> rgb(stride * h);
    uint32_t state = 0x9E3779B9u ^ f ^ static_cast<uint32_t>(w);
    for (auto& b : rgb) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    // Whole rows of the extremes too: black, white, and full red/blue.
    for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
            rgb[static_cast<size_t>(x) * 4 + c] = 0;
            rgb[stride + static_cast<size_t>(x) * 4 + c] = 255;
            rgb[2 * stride + static_cast<size_t>(x) * 4 + c] = c == 0 || c == 3 ? 255 : 0;
        }
    }
    std::vector<uint8_t> want_y(static_cast<size_t>(pw) * h), want_cb(cw * h), want_cr(cw * h);
    std::vector<uint8_t> row(static_cast<size_t>(pw) * 4), uyvy(static_cast<size_t>(pw) * 2);
    for (int r = 0; r < h; ++r) {
        const uint8_t* s = rgb.data() + stride * r;
        std::copy(s, s + static_cast<size_t>(w) * 4, row.begin());
        std::copy(s + static_cast<size_t>(w - 1) * 4, s + static_cast<size_t>(w) * 4, row.end() - 4);
        ASSERT_TRUE(px::Convert(px::Picture{f, row.data(), 0, pw, 1}, px::kUYVY, uyvy.data()));
        px::SplitUyvy(uyvy.data(), 0, pw, 1, want_y.data() + static_cast<size_t>(pw) * r, want_cb.data() + cw * r,
                      want_cr.data() + cw * r);
    }
    std::vector<uint8_t> got_y(want_y.size(), 0xAB), got_cb(want_cb.size(), 0xAB), got_cr(want_cr.size(), 0xAB);
    ASSERT_TRUE(px::Rgb32ToPlanes(px::Picture{f, rgb.data(), stride, w, h}, got_y.data(), static_cast<size_t>(pw),
                                  got_cb.data(), got_cr.data(), cw));
    for (size_t i = 0; i < want_y.size(); ++i)
        ASSERT_EQ(int(got_y[i]), int(want_y[i])) << "Y row " << i / pw << " column " << i % pw;
    for (size_t i = 0; i < want_cb.size(); ++i) {
        ASSERT_EQ(int(got_cb[i]), int(want_cb[i])) << "Cb row " << i / cw << " pair " << i % cw;
        ASSERT_EQ(int(got_cr[i]), int(want_cr[i])) << "Cr row " << i / cw << " pair " << i % cw;
    }
}

std::vector<PlanesCase> PlanesCases() {
    std::vector<PlanesCase> cases;
    for (uint32_t f : {px::kBGRA, px::kBGRX, px::kRGBA, px::kRGBX})
        for (int w : {1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 30, 33, 719, 720, 721, 722, 1279, 1920})
            cases.push_back(PlanesCase{f, w});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, RgbPlanes, ::testing::ValuesIn(PlanesCases()), [](const auto& i) {
    const uint32_t f = i.param.fourcc;
    return std::string(reinterpret_cast<const char*>(&f), 4) + "_" + std::to_string(i.param.width);
});

// Other formats are refused.
TEST(RgbPlanesFormats, RefusesOtherFormats) {
    std::vector<uint8_t> data(64), y(64), c(64);
    EXPECT_FALSE(px::Rgb32ToPlanes(px::Picture{px::kUYVY, data.data(), 0, 8, 2}, y.data(), 8, c.data(), c.data(), 4));
}

// ---- The alpha block of pictures in a row on one coder

// One coder, pictures one after the other whose alpha planes are of one value
// (kept from picture to picture) or not, at two sizes: each coded picture is
// byte for byte what a fresh coder makes of it, and its alpha comes back.
TEST(CodecAlpha, PicturesInARowCodeAsAFreshCoder) {
    struct Step {
        uint32_t fourcc;
        int w, h;
        int alpha;  // the plane's value; -1: a different value every pixel
    };
    const Step steps[] = {{px::kBGRA, 64, 40, 255}, {px::kBGRA, 64, 40, 255}, {px::kBGRA, 64, 40, 128},
                          {px::kRGBA, 64, 40, 128}, {px::kBGRA, 66, 40, 128}, {px::kBGRA, 64, 41, 128},
                          {px::kBGRA, 64, 40, -1},  {px::kUYVA, 64, 40, 128}, {px::kBGRA, 64, 40, 255}};
    Encoder enc;
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << st.w << "x" << st.h << " alpha " << st.alpha);
        auto bgra = TestSourceBgra(st.w, st.h);
        for (size_t i = 3; i < bgra.size(); i += 4)
            bgra[i] = static_cast<uint8_t>(st.alpha >= 0 ? st.alpha : static_cast<int>((i / 4) % 251));
        const Source src = FromBgra(bgra, st.w, st.h, st.fourcc);
        const auto coded = EncodeOk(enc, src.Pic(), 80);
        Encoder fresh;
        EXPECT_TRUE(coded == EncodeOk(fresh, src.Pic(), 80)) << "coded bytes differ from a fresh coder's";
        std::vector<uint8_t> out;
        ASSERT_TRUE(DecodeAs(coded, px::kBGRA, out));
        ASSERT_EQ(out.size(), bgra.size());
        int wrong = 0;
        for (size_t i = 3; i < bgra.size(); i += 4) wrong += out[i] != bgra[i];
        EXPECT_EQ(wrong, 0);
    }
}

// ---- An independent decoder: Debian's djpeg on one stripe

std::vector<uint8_t> ReadNetpbm(const std::string& path, int* w, int* h, int* channels) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> *w >> *h >> maxval;
    in.get();
    *channels = magic == "P6" ? 3 : 1;
    std::vector<uint8_t> data(static_cast<size_t>(*w) * *h * *channels);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!in || maxval != 255 || (magic != "P5" && magic != "P6")) data.clear();
    return data;
}

int Clamp(double v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(std::lround(v)); }

// The second stripe of a detailed 1080p UYVY picture, written to a file:
// djpeg's luma (-grayscale) and its JFIF RGB (-nosmooth: chroma repeated, as
// our planes are) agree within one level with our decoder's planes.
TEST(CodecInterop, StripeDecodesWithDjpeg) {
    const int w = 1920, h = 1080;
    const Source src = FromBgra(codec_test::DetailedPicture(w, h), w, h, px::kUYVY);
    Encoder enc;
    const auto coded = EncodeOk(enc, src.Pic(), 85);
    CodedView v;
    ASSERT_EQ(ReadCoded(coded.data(), coded.size(), Limits{}, &v), ReadStatus::kOk);
    ASSERT_GE(v.stripe_count, 2);
    std::vector<uint8_t> ours;
    Decoder dec;
    ASSERT_TRUE(dec.Decode(v, ours));
    const StripeView& s = v.stripes[1];
    const std::string dir = ::testing::TempDir();
    const std::string jpg = dir + "/codec-stripe.jpg", pgm = dir + "/codec-stripe.pgm", ppm = dir + "/codec-stripe.ppm";
    std::ofstream(jpg, std::ios::binary).write(reinterpret_cast<const char*>(s.data), static_cast<std::streamsize>(s.size));
    ASSERT_EQ(std::system((std::string(DJPEG) + " -grayscale -outfile " + pgm + " " + jpg).c_str()), 0);
    ASSERT_EQ(std::system((std::string(DJPEG) + " -nosmooth -outfile " + ppm + " " + jpg).c_str()), 0);
    int gw = 0, gh = 0, gc = 0, cw = 0, ch = 0, cc = 0;
    const auto grey = ReadNetpbm(pgm, &gw, &gh, &gc);
    const auto rgb = ReadNetpbm(ppm, &cw, &ch, &cc);
    ASSERT_EQ(gw, w);
    ASSERT_EQ(gh, s.rows);
    ASSERT_EQ(cw, w);
    ASSERT_EQ(ch, s.rows);
    ASSERT_FALSE(grey.empty());
    ASSERT_FALSE(rgb.empty());
    int worst_y = 0, worst_rgb = 0;
    for (int y = 0; y < s.rows; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = &ours[(static_cast<size_t>(s.row + y) * w + x / 2 * 2) * 2];
            const int Y = p[1 + (x % 2) * 2], cb = p[0] - 128, cr = p[2] - 128;
            const size_t i = static_cast<size_t>(y) * w + x;
            worst_y = std::max(worst_y, std::abs(Y - grey[i]));
            // JFIF's conversion (full range, BT.601 coefficients) of our planes.
            const int r = Clamp(Y + 1.402 * cr), g = Clamp(Y - 0.344136 * cb - 0.714136 * cr), b = Clamp(Y + 1.772 * cb);
            worst_rgb = std::max({worst_rgb, std::abs(r - rgb[i * 3]), std::abs(g - rgb[i * 3 + 1]),
                                  std::abs(b - rgb[i * 3 + 2])});
        }
    EXPECT_LE(worst_y, 1);
    EXPECT_LE(worst_rgb, 1);
}

// ---- The rate controller

TEST(CodecRate, DefaultTargetScalesWithPixelRate) {
    EXPECT_DOUBLE_EQ(DefaultTargetBitsPerSecond(1920, 1080, 60.0), 150e6);
    EXPECT_DOUBLE_EQ(DefaultTargetBitsPerSecond(3840, 2160, 30.0), 300e6);
    EXPECT_DOUBLE_EQ(DefaultTargetBitsPerSecond(1280, 720, 30.0), 150e6 * (1280.0 * 720 * 30) / (1920.0 * 1080 * 60));
}

// Pictures that grow more detailed, at a target below what the start quality
// gives: no second (any run of 30 pictures) goes over the target, and the
// quality comes down; with a generous target it climbs to its maximum.
TEST(CodecRate, NoSecondAboveTargetAndQualityFollows) {
    const int w = 320, h = 240;
    const auto detailed = codec_test::DetailedPicture(w, h);
    const auto plain = TestSourceBgra(w, h);
    const double target = 30 * 8 * 9000.0;  // 9000 bytes a picture at 30 a second
    RateController tight(target, 30.0), loose(1e9, 30.0);
    Encoder enc;
    std::vector<size_t> sizes;
    std::vector<uint8_t> coded;
    for (int i = 0; i < 90; ++i) {
        const Source src = FromBgra(i < 20 ? plain : detailed, w, h, px::kBGRX);
        sizes.push_back(EncodeWithin(enc, tight, src.Pic(), coded) ? coded.size() : 0);
        EncodeWithin(enc, loose, src.Pic(), coded);
    }
    for (size_t i = 0; i + 30 <= sizes.size(); ++i) {
        size_t sum = 0;
        for (size_t k = i; k < i + 30; ++k) sum += sizes[k];
        EXPECT_LE(sum * 8.0, target) << "second starting at picture " << i;
    }
    EXPECT_LT(tight.Quality(), RateController::kStartQuality);
    EXPECT_EQ(loose.Quality(), RateController::kMaxQuality);
}

}  // namespace
