// codec_bench [seconds] [picture.bgra] [--content FILE]
//
// Speed of our picture codec on one core: a detailed 1080p 4:2:2 picture
// (UYVY; gradients, one-pixel lines, text, noise) and the test source's
// picture, coded at quality 85 and at the quality the rate controller settles
// on for the default target (150 Mbit/s at 1080p60), then decoded, each for
// `seconds` (default 3). Then the sender's coder pool on every core beside
// one encoder, UYVY and BGRA. Figures in pictures a second and Mpixel/s, so they
// stand beside libjpeg-turbo's own tjbench -yuv ("Comp Perf", "Decomp Perf")
// that bench/codec/run.sh runs on the same picture, written as BGRA to the
// file named second. A BGRA picture's coding beside the same content's as
// UYVY, and its planes made the old way (the converter's UYVY split) beside
// the direct way. With --content FILE (a raw 1920x1080 BGRA frame, e.g. from
// ffmpeg's lavfi testsrc2 with temporal noise), that picture only. Built
// natively and for Windows (run under Wine).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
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
#include "transport/coder_pool.h"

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

// The sender's coder pool (every core) beside one encoder on one core: the
// same picture at quality 85, one picture at a time, so pictures a second is
// also the time from a picture queued to the picture coded.
void MeasurePool(const char* name, uint32_t fourcc, const std::vector<uint8_t>& bgra, double seconds) {
    std::vector<uint8_t> data(orvelin::source::FrameBytes(fourcc, kW, kH));
    orvelin::source::ConvertAll(bgra.data(), kW, kH, fourcc, data.data());
    const px::Picture pic{fourcc, data.data(), 0, kW, kH};
    Encoder enc;
    std::vector<uint8_t> coded;
    const double one = Rate(seconds, [&] { return enc.Encode(pic, 85, coded, true); });
    std::mutex m;
    std::condition_variable cv;
    int released = 0;
    bool ok = true;
    ndirt::transport::CoderPool::Hooks hooks;
    hooks.coded = [](const ndirt::transport::CoderPool::Job&, const std::vector<uint8_t>&) {};
    hooks.uncoded = [&](const ndirt::transport::CoderPool::Job&) { ok = false; };
    hooks.dropped = [&] { ok = false; };
    hooks.release = [&](void*) {
        std::lock_guard<std::mutex> lock(m);
        ++released;
        cv.notify_all();
    };
    ndirt::transport::CoderPool pool(85, 0, hooks);
    ndirt::transport::VideoInfo vi{};
    vi.xres = kW, vi.yres = kH, vi.fourcc = fourcc, vi.rate_n = 60, vi.rate_d = 1;
    int token = 0;
    const double pooled = Rate(seconds, [&] {
        std::unique_lock<std::mutex> lock(m);
        const int want = released + 1;
        lock.unlock();
        pool.Queue(ndirt::transport::CoderPool::Job{&token, data.data(), vi});
        lock.lock();
        cv.wait(lock, [&] { return released >= want; });
        return ok;
    });
    pool.Stop();
    std::printf("codec_bench: %-12s 1920x1080 %.4s q85  one encoder %6.1f pictures/s (%5.2f ms a picture)  "
                "coder pool of %d threads %6.1f pictures/s (%5.2f ms a picture)\n",
                name, reinterpret_cast<const char*>(&fourcc), one, 1000 / one, pool.Threads(), pooled, 1000 / pooled);
}

// An RGB picture on one encoder beside the same content as UYVY (made from it
// by our own converter, as a receiver of the uncompressed picture would get
// it), at quality 85: what coding from RGB costs over coding from 4:2:2.
void MeasureRgb(const char* name, const std::vector<uint8_t>& bgra, double seconds) {
    const px::Picture rgb{px::kBGRA, bgra.data(), 0, kW, kH};
    std::vector<uint8_t> uyvy(px::PictureSize(px::kUYVY, kW, kH));
    if (!px::Convert(rgb, px::kUYVY, uyvy.data())) return;
    const px::Picture yuv{px::kUYVY, uyvy.data(), 0, kW, kH};
    Encoder enc;
    std::vector<uint8_t> coded;
    const double from_uyvy = Rate(seconds, [&] { return enc.Encode(yuv, 85, coded); });
    const double from_bgra = Rate(seconds, [&] { return enc.Encode(rgb, 85, coded); });
    bool opaque = true;  // an alpha plane of one value is compressed once; another costs zlib every picture
    for (size_t i = 3; i < bgra.size() && opaque; i += 4) opaque = bgra[i] == bgra[3];
    std::printf("codec_bench: %-12s 1920x1080 q85 one encoder  UYVY %6.1f pictures/s (%5.2f ms)  "
                "BGRA %6.1f pictures/s (%5.2f ms, +%.2f ms a picture; alpha %s)\n",
                name, from_uyvy, 1000 / from_uyvy, from_bgra, 1000 / from_bgra, 1000 / from_bgra - 1000 / from_uyvy,
                opaque ? "of one value" : "varies");

    // The planes the coder codes the BGRA picture from: the converter's UYVY a
    // row at a time split into planes (how the coder made them before), and
    // straight from RGB. Both must give the same bytes.
    const size_t cw = kW / 2;
    std::vector<uint8_t> y0(static_cast<size_t>(kW) * kH), cb0(cw * kH), cr0(cw * kH);
    std::vector<uint8_t> y1(y0.size()), cb1(cb0.size()), cr1(cr0.size()), row(static_cast<size_t>(kW) * 2);
    const double old_path = Rate(seconds, [&] {
        for (int r = 0; r < kH; ++r) {
            const px::Picture one{px::kBGRA, bgra.data() + static_cast<size_t>(r) * kW * 4, 0, kW, 1};
            if (!px::Convert(one, px::kUYVY, row.data())) return false;
            px::SplitUyvy(row.data(), 0, kW, 1, y0.data() + static_cast<size_t>(r) * kW, cb0.data() + r * cw,
                          cr0.data() + r * cw);
        }
        return true;
    });
    const double new_path =
        Rate(seconds, [&] { return px::Rgb32ToPlanes(rgb, y1.data(), kW, cb1.data(), cr1.data(), cw); });
    const bool same = y0 == y1 && cb0 == cb1 && cr0 == cr1;
    std::printf("codec_bench: %-12s 1920x1080 BGRA to planes  Convert to UYVY + SplitUyvy %6.1f pictures/s "
                "(%5.2f ms)  Rgb32ToPlanes %6.1f pictures/s (%5.2f ms)  %.2fx, planes %s\n",
                name, old_path, 1000 / old_path, new_path, 1000 / new_path, new_path / old_path,
                same ? "identical" : "DIFFER");
}

// A 1920x1080 BGRA picture read from a raw frame file (e.g. ffmpeg -f rawvideo
// -pix_fmt bgra); empty when it cannot be read whole.
std::vector<uint8_t> ReadBgra(const char* path) {
    std::vector<uint8_t> data(static_cast<size_t>(kW) * kH * 4);
    FILE* f = std::fopen(path, "rb");
    if (!f) return {};
    const size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (got != data.size()) return {};
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    const char* content_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--content" && i + 1 < argc) {
            content_path = argv[++i];
        } else {
            args.push_back(argv[i]);
        }
    }
    const double seconds = args.size() > 0 ? std::atof(args[0].c_str()) : 3.0;
    const auto detailed = codec_test::DetailedPicture(kW, kH);
    if (args.size() > 1) {
        FILE* f = std::fopen(args[1].c_str(), "wb");
        if (!f || std::fwrite(detailed.data(), 1, detailed.size(), f) != detailed.size()) return 1;
        std::fclose(f);
    }
    std::printf("codec_bench: one core, %.1f s a figure%s\n", seconds,
                std::getenv("JSIMD_FORCENONE") ? ", libjpeg-turbo's SIMD off (JSIMD_FORCENONE)" : "");
    if (content_path) {  // that picture only
        const auto content = ReadBgra(content_path);
        if (content.empty()) {
            std::fprintf(stderr, "codec_bench: %s is not a 1920x1080 BGRA frame\n", content_path);
            return 1;
        }
        MeasureRgb("content", content, seconds);
        MeasurePool("content", px::kUYVY, content, seconds);
        MeasurePool("content", px::kBGRA, content, seconds);
        return 0;
    }
    Measure("detailed", detailed, seconds);
    MeasureRgb("detailed", detailed, seconds);
    MeasurePool("detailed", px::kUYVY, detailed, seconds);
    MeasurePool("detailed", px::kBGRA, detailed, seconds);
    orvelin::source::TestPicture tp(kW, kH, 60, 1, "1920X1080 UYVY 60");
    tp.Draw(0);
    Measure("test source", std::vector<uint8_t>(tp.Data(), tp.Data() + tp.Stride() * kH), seconds);
    return 0;
}
