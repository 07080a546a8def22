// codec_bench [seconds] [picture.bgra]
//
// Speed of our picture codec on one core: a detailed 1080p 4:2:2 picture
// (UYVY; gradients, one-pixel lines, text, noise) and the test source's
// picture, coded at quality 85 and at the quality the rate controller settles
// on for the default target (150 Mbit/s at 1080p60), then decoded, each for
// `seconds` (default 3). Figures in pictures a second and Mpixel/s, so they
// stand beside libjpeg-turbo's own tjbench -yuv ("Comp Perf", "Decomp Perf")
// that bench/codec/run.sh runs on the same picture, written as BGRA to the
// file named second. Built natively and for Windows (run under Wine).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "codec/rate.h"
#include "convert.h"
#include "detail_picture.h"
#include "picture.h"
#include "pixels/formats.h"

using namespace ndirt::codec;
namespace px = ndirt::pixels;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 1920, kH = 1080;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Runs `step` for about `seconds`; returns calls a second.
template <typename F>
double Rate(double seconds, F step) {
    step();  // warm-up
    int n = 0;
    const auto start = Clock::now();
    do {
        if (!step()) return 0;
        ++n;
    } while (Seconds(start) < seconds);
    return n / Seconds(start);
}

// The quality the controller settles on for this picture at the default target.
int SettledQuality(Encoder& enc, const px::Picture& pic) {
    RateController rate(DefaultTargetBitsPerSecond(kW, kH, 60.0), 60.0);
    std::vector<uint8_t> out;
    for (int i = 0; i < 120; ++i) EncodeWithin(enc, rate, pic, out);
    return rate.Quality();
}

void Measure(const char* name, const std::vector<uint8_t>& bgra, double seconds) {
    std::vector<uint8_t> uyvy(orvelin::source::FrameBytes(px::kUYVY, kW, kH));
    orvelin::source::ConvertAll(bgra.data(), kW, kH, px::kUYVY, uyvy.data());
    px::Picture pic;
    pic.fourcc = px::kUYVY, pic.data = uyvy.data(), pic.width = kW, pic.height = kH;
    Encoder enc;
    Decoder dec;
    std::vector<uint8_t> coded, decoded;
    for (int q : {85, SettledQuality(enc, pic)}) {
        const double enc_rate = Rate(seconds, [&] { return enc.Encode(pic, q, coded); });
        CodedView v;
        if (ReadCoded(coded.data(), coded.size(), Limits{}, &v) != ReadStatus::kOk) return;
        const double dec_rate = Rate(seconds, [&] { return dec.Decode(v, decoded); });
        const double mpix = kW * kH / 1e6;
        std::printf("codec_bench: %-12s 1920x1080 UYVY q%-2d %7zu bytes (%5.1f Mbit/s at 60)  "
                    "encode %6.1f pictures/s (%5.1f Mpixel/s)  decode %6.1f pictures/s (%5.1f Mpixel/s)\n",
                    name, q, coded.size(), coded.size() * 8 * 60 / 1e6, enc_rate, enc_rate * mpix, dec_rate,
                    dec_rate * mpix);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const auto detailed = codec_test::DetailedPicture(kW, kH);
    if (argc > 2) {
        FILE* f = std::fopen(argv[2], "wb");
        if (!f || std::fwrite(detailed.data(), 1, detailed.size(), f) != detailed.size()) return 1;
        std::fclose(f);
    }
    std::printf("codec_bench: one core, %.1f s a figure%s\n", seconds,
                std::getenv("JSIMD_FORCENONE") ? ", libjpeg-turbo's SIMD off (JSIMD_FORCENONE)" : "");
    Measure("detailed", detailed, seconds);
    orvelin::source::TestPicture tp(kW, kH, 60, 1, "1920X1080 UYVY 60");
    tp.Draw(0);
    Measure("test source", std::vector<uint8_t>(tp.Data(), tp.Data() + tp.Stride() * kH), seconds);
    return 0;
}
