// link_bench: the two ends of the link benchmark (bench/link/run.sh) and the
// picture it sends, written out for the reference coders.
//
//   link_bench send NAME WIDTH HEIGHT RATE FOURCC SECONDS [DEVICE [--receivers N]]
//       waits for a receiver (N of them), then submits RATE*SECONDS pictures at RATE a
//       second (its own steady clock); the timecode of each is the steady
//       clock at submission (100 ns units, shared by every process of the
//       machine) and its metadata carries the picture's number. Prints the
//       pictures sent, its CPU per second of video and, given the link's
//       DEVICE, the bytes it sent per second of video (tx_bytes), and where its
//       runtime lost pictures (the coder, the connection's queue; the
//       benchmark links the runtime's own library, whose send instance is its
//       sender).
//   link_bench recv SOURCE WIDTH HEIGHT RATE FOURCC WAIT_SECONDS
//       receives until no picture came for 3 s: pictures received, the gap in
//       their numbers, the runtime's counters, submit -> capture latency, Y
//       PSNR against the picture regenerated from its number (every 15th
//       picture), CPU per second of video (without the PSNR's own time).
//   link_bench dump WIDTH HEIGHT RATE PREFIX
//       writes the UYVY cycle as planar 4:2:2 (PREFIX.yuv422p, for ffmpeg)
//       and its first picture as BGRA (PREFIX.bgra, for tjbench).
//
// The picture (LINK_BENCH_CONTENT in the environment of both ends):
//   test (the default)  the test source's (bars, frame counter, timecode,
//                       moving box) with a detailed region (gradients,
//                       one-pixel lines, text, noise) moving across the bars
//                       once a second
//   noisy               the test picture with noise that changes every
//                       picture (more than 100 Mbit/s at 1080p60 at the
//                       coder's usual quality)
//   file:PATH           raw pictures of the size in the FourCC, back to back
//                       (at most RATE of them are used; bench/link/run.sh
//                       makes them with ffmpeg)
// The pictures of one second are made (or read) before sending starts and
// repeat, so the sender's CPU is the runtime's. FourCC UYVY, BGRA, P216 or
// PA16; the receiver's colour format is UYVY_BGRA (8 bits), and its pictures
// are compared with the sent ones as the runtime's converter delivers them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "Processing.NDI.Lib.h"
#include "convert.h"
#include "detail_picture.h"
#include "picture.h"
#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/receiver.h"
#include "transport/sender.h"

using Clock = std::chrono::steady_clock;
namespace src = orvelin::source;

namespace {

constexpr int kPsnrEvery = 15;  // pictures between PSNR samples
constexpr double kIdleEnd = 3.0;  // seconds without a picture that end receiving

uint32_t FourCC(const std::string& s) {
    if (s.size() != 4) return 0;
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}
const uint32_t kUYVY = FourCC("UYVY"), kBGRA = FourCC("BGRA"), kP216 = FourCC("P216"), kPA16 = FourCC("PA16");

std::string Content() {
    const char* c = std::getenv("LINK_BENCH_CONTENT");
    return c && *c ? c : "test";
}

int64_t Now100ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() / 100;
}

// utime + stime of this process in seconds (/proc/self/stat).
double ProcessCpu() {
    std::ifstream in("/proc/self/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the command: state is field 3, utime 14 and stime 15.
    unsigned long long ut = 0, st = 0;
    const char* p = all.c_str() + close + 2;
    for (int field = 3; field < 14 && *p; ++p)
        if (*p == ' ') ++field;
    if (std::sscanf(p, "%llu %llu", &ut, &st) != 2) return 0;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

unsigned long long TxBytes(const std::string& dev) {
    if (dev.empty()) return 0;
    std::ifstream in("/sys/class/net/" + dev + "/statistics/tx_bytes");
    unsigned long long v = 0;
    in >> v;
    return v;
}

// The BGRA pictures of one second (RATE of them, at least one), numbered 0..
std::vector<std::vector<uint8_t>> BgraCycle(int w, int h, int rate) {
    const int count = std::max(1, rate);
    src::TestPicture base(w, h, rate, 1, std::to_string(w) + "X" + std::to_string(h) + " LINK");
    const int dw = (w / 4) & ~1, dh = (h / 4) & ~1, dy = (src::BarsHeight(h) / 4) & ~1;
    std::vector<uint8_t> detail = codec_test::DetailedPicture(dw, dh);
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k < count; ++k) {
        base.Draw(k);
        std::vector<uint8_t> pic(base.Data(), base.Data() + base.Stride() * h);
        const int dx = count > 1 ? ((w - dw) * k / (count - 1)) & ~1 : 0;
        for (int y = 0; y < dh; ++y) {
            uint8_t* row = &pic[(static_cast<size_t>(dy + y) * w + dx) * 4];
            std::memcpy(row, &detail[static_cast<size_t>(y) * dw * 4], static_cast<size_t>(dw) * 4);
            for (int x = 0; x < dw; ++x) row[x * 4 + 3] = 255;  // the test picture is opaque
        }
        out.push_back(std::move(pic));
    }
    return out;
}

// The test cycle with noise of its own in each picture (camera-like, ±6
// levels a channel): at 1080p60 more than 100 Mbit/s at the coder's usual
// quality (85), about a third of that at its lowest.
std::vector<std::vector<uint8_t>> NoisyCycle(int w, int h, int rate) {
    std::vector<std::vector<uint8_t>> out = BgraCycle(w, h, rate);
    uint32_t seed = 2463534242u;
    for (auto& pic : out) {
        for (size_t i = 0; i < pic.size(); i += 4) {
            seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
            const int n = static_cast<int>(seed % 13) - 6;
            for (int c = 0; c < 3; ++c) pic[i + c] = static_cast<uint8_t>(std::clamp(pic[i + c] + n, 0, 255));
        }
    }
    return out;
}

// Up to RATE raw pictures of the FourCC from a file.
std::vector<std::vector<uint8_t>> FileCycle(const std::string& path, int w, int h, int rate, uint32_t fourcc) {
    const size_t bytes = src::FrameBytes(fourcc, w, h);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k < std::max(1, rate) && bytes; ++k) {
        std::vector<uint8_t> pic(bytes);
        if (!in.read(reinterpret_cast<char*>(pic.data()), static_cast<std::streamsize>(bytes))) break;
        out.push_back(std::move(pic));
    }
    if (out.empty()) std::fprintf(stderr, "link_bench: no %dx%d picture in %s\n", w, h, path.c_str());
    return out;
}

// The cycle in the FourCC the benchmark sends.
std::vector<std::vector<uint8_t>> Cycle(int w, int h, int rate, uint32_t fourcc) {
    const std::string content = Content();
    if (content.rfind("file:", 0) == 0) return FileCycle(content.substr(5), w, h, rate, fourcc);
    std::vector<std::vector<uint8_t>> out = content == "noisy" ? NoisyCycle(w, h, rate) : BgraCycle(w, h, rate);
    if (fourcc == kBGRA) return out;
    for (auto& pic : out) {
        std::vector<uint8_t> conv(src::FrameBytes(fourcc, w, h));
        src::ConvertAll(pic.data(), w, h, fourcc, conv.data());
        pic.swap(conv);
    }
    return out;
}

// Studio-range BT.709 luma of a UYVY or BGRA/BGRX picture.
std::vector<uint8_t> Luma(const uint8_t* data, int w, int h, int stride, uint32_t fourcc) {
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row) {
        const uint8_t* p = data + static_cast<size_t>(row) * stride;
        uint8_t* o = &y[static_cast<size_t>(row) * w];
        if (fourcc == kUYVY) {
            for (int x = 0; x < w; ++x) o[x] = p[2 * x + 1];
        } else {
            for (int x = 0; x < w; ++x, p += 4) o[x] = static_cast<uint8_t>(16 + ((16 * p[0] + 157 * p[1] + 47 * p[2] + 128) >> 8));
        }
    }
    return y;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.size());
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

bool WaitConnections(NDIlib_send_instance_t s, int n, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (NDIlib_send_get_no_connections(s, 200) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int Send(const std::string& name, int w, int h, int rate, uint32_t fourcc, int seconds, const std::string& dev,
         int receivers) {
    const auto cycle = Cycle(w, h, rate, fourcc);
    if (cycle.empty()) return 1;
    NDIlib_send_create_t sc{};
    sc.p_ndi_name = name.c_str();
    NDIlib_send_instance_t s = NDIlib_send_create(&sc);
    if (!s) return 1;
    if (!WaitConnections(s, receivers, 60)) {
        std::fprintf(stderr, "link_bench send: no receiver connected\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int total = rate * seconds;
    NDIlib_video_frame_v2_t f{};
    f.xres = w, f.yres = h, f.FourCC = static_cast<NDIlib_FourCC_video_type_e>(fourcc);
    f.frame_rate_N = rate, f.frame_rate_D = 1;
    f.frame_format_type = NDIlib_frame_format_type_progressive;
    f.line_stride_in_bytes = src::FirstStride(fourcc, w);
    const unsigned long long tx0 = TxBytes(dev);
    const double cpu0 = ProcessCpu();
    const auto t0 = Clock::now();
    int late = 0;
    const auto* runtime = reinterpret_cast<const ndirt::transport::Sender*>(s);
    long long first_second = -1;  // pictures lost in the sender's first second: its buffers' first use
    for (int n = 0; n < total; ++n) {
        if (n == rate) first_second = runtime->VideoDropped();
        const auto due = t0 + std::chrono::microseconds(int64_t{1000000} * n / rate);
        std::this_thread::sleep_until(due);
        if (Clock::now() - due > std::chrono::microseconds(1000000 / rate)) ++late;
        const std::string meta = "<link_bench n=\"" + std::to_string(n) + "\"/>";
        f.p_data = const_cast<uint8_t*>(cycle[static_cast<size_t>(n) % cycle.size()].data());
        f.p_metadata = meta.c_str();
        f.timecode = Now100ns();
        NDIlib_send_send_video_v2(s, &f);
    }
    const double cpu1 = ProcessCpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the queues drain onto the link
    const unsigned long long tx1 = TxBytes(dev);
    const double video_s = static_cast<double>(total) / rate;
    const long long coder = runtime->CoderDropped(), queues = runtime->VideoDropped() - coder;
    std::printf("send sent=%d late=%d cpu_pct=%.1f wire_mbps=%.1f coder_lost=%lld queue_lost=%lld "
                "lost_first_second=%lld ring_pictures=%lld tiers=%d tier0_mbps=%.1f tier1_mbps=%.1f\n",
                total, late, 100.0 * (cpu1 - cpu0) / video_s, dev.empty() ? 0.0 : (tx1 - tx0) * 8.0 / video_s / 1e6,
                coder, queues, first_second < 0 ? runtime->VideoDropped() : first_second,
                static_cast<long long>(runtime->RingPictures()), runtime->CodedTiers(), runtime->TierTarget(0) / 1e6,
                runtime->TierTarget(1) / 1e6);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    NDIlib_send_destroy(s);
    return 0;
}

struct RecvFigures {
    int received = 0, first = -1, highest = -1;
    std::vector<double> latency_ms, psnr;
    double cpu_first = 0, cpu_last = 0, psnr_cpu = 0;
};

void OnPicture(const NDIlib_video_frame_v2_t& v, uint32_t fourcc, const std::vector<std::vector<uint8_t>>& refs,
               RecvFigures& r) {
    const int64_t now = Now100ns();
    int n = -1;
    if (v.p_metadata) std::sscanf(v.p_metadata, "<link_bench n=\"%d\"", &n);
    if (n < 0) return;
    if (r.received++ == 0) r.first = n, r.cpu_first = ProcessCpu();
    r.highest = std::max(r.highest, n);
    r.latency_ms.push_back(static_cast<double>(now - v.timecode) / 1e4);
    if (n % kPsnrEvery == 0) {
        const double t = ThreadCpu();
        const int stride = v.line_stride_in_bytes ? v.line_stride_in_bytes : src::FirstStride(fourcc, v.xres);
        r.psnr.push_back(Psnr(refs[static_cast<size_t>(n) % refs.size()], Luma(v.p_data, v.xres, v.yres, stride, fourcc)));
        r.psnr_cpu += ThreadCpu() - t;
    }
    r.cpu_last = ProcessCpu();
}

int Recv(const std::string& source, int w, int h, int rate, uint32_t fourcc, double wait_s) {
    // The pictures as the runtime's converter delivers them to this colour format.
    const NDIlib_recv_color_format_e colour = NDIlib_recv_color_format_UYVY_BGRA;
    const uint32_t delivered = ndirt::pixels::DeliveredFormat(colour, fourcc);
    std::vector<std::vector<uint8_t>> refs;
    for (const auto& pic : Cycle(w, h, rate, fourcc)) {
        std::vector<uint8_t> d(src::FrameBytes(delivered, w, h));
        if (!ndirt::pixels::Convert(ndirt::pixels::Picture{fourcc, pic.data(), 0, w, h}, delivered, d.data())) return 1;
        refs.push_back(Luma(d.data(), w, h, src::FirstStride(delivered, w), delivered));
    }
    if (refs.empty()) return 1;
    fourcc = delivered;
    NDIlib_recv_create_v3_t rc{};
    rc.color_format = colour;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    NDIlib_recv_instance_t recv = NDIlib_recv_create_v3(&rc);
    if (!recv) return 1;
    NDIlib_source_t by_name{};
    by_name.p_ndi_name = source.c_str();
    NDIlib_recv_connect(recv, &by_name);
    RecvFigures r;
    auto last = Clock::now();
    const auto give_up = last + std::chrono::duration<double>(wait_s);
    while (r.received ? Clock::now() - last < std::chrono::duration<double>(kIdleEnd) : Clock::now() < give_up) {
        NDIlib_video_frame_v2_t v{};
        if (NDIlib_recv_capture_v2(recv, &v, nullptr, nullptr, 200) != NDIlib_frame_type_video) continue;
        if (v.xres == w && v.yres == h && static_cast<uint32_t>(v.FourCC) == fourcc) OnPicture(v, fourcc, refs, r);
        NDIlib_recv_free_video_v2(recv, &v);
        last = Clock::now();
    }
    NDIlib_recv_performance_t total{}, dropped{};
    NDIlib_recv_get_performance(recv, &total, &dropped);
    const auto* runtime = reinterpret_cast<const ndirt::transport::Receiver*>(recv);
    const double video_s = r.received ? static_cast<double>(r.highest - r.first + 1) / rate : 1.0;
    double psnr_min = 99, psnr_mean = 0;
    for (double p : r.psnr) psnr_min = std::min(psnr_min, p), psnr_mean += p / static_cast<double>(r.psnr.size());
    std::printf("recv received=%d first=%d highest=%d runtime_received=%lld runtime_dropped=%lld lat_p50_ms=%.1f "
                "lat_p99_ms=%.1f psnr_min=%.1f psnr_mean=%.1f psnr_samples=%zu cpu_pct=%.1f coded=%lld ring=%lld\n",
                r.received, r.first, r.highest, static_cast<long long>(total.video_frames),
                static_cast<long long>(dropped.video_frames), Percentile(r.latency_ms, 0.5),
                Percentile(r.latency_ms, 0.99), r.psnr.empty() ? 0.0 : psnr_min, psnr_mean, r.psnr.size(),
                100.0 * (r.cpu_last - r.cpu_first - r.psnr_cpu) / video_s,
                static_cast<long long>(runtime->CodedFrames()), static_cast<long long>(runtime->RingFrames()));
    NDIlib_recv_destroy(recv);
    return r.received ? 0 : 1;
}

// The UYVY cycle as planar 4:2:2 (Y, then U, then V planes per picture) and
// its first picture in BGRA.
int Dump(int w, int h, int rate, const std::string& prefix) {
    std::ofstream planes(prefix + ".yuv422p", std::ios::binary);
    for (const auto& pic : Cycle(w, h, rate, kUYVY)) {
        std::vector<uint8_t> y, u, v;
        for (size_t i = 0; i + 3 < pic.size(); i += 4) {
            u.push_back(pic[i]), y.push_back(pic[i + 1]), v.push_back(pic[i + 2]), y.push_back(pic[i + 3]);
        }
        for (const auto* plane : {&y, &u, &v}) planes.write(reinterpret_cast<const char*>(plane->data()), plane->size());
    }
    const auto first = BgraCycle(w, h, rate).front();
    std::ofstream bgra(prefix + ".bgra", std::ios::binary);
    bgra.write(reinterpret_cast<const char*>(first.data()), first.size());
    return planes && bgra ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: link_bench send NAME WIDTH HEIGHT RATE FOURCC SECONDS [DEVICE [--receivers N]]\n"
                 "       link_bench recv SOURCE WIDTH HEIGHT RATE FOURCC WAIT_SECONDS\n"
                 "       link_bench dump WIDTH HEIGHT RATE PREFIX\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    if (mode == "dump" && argc == 6) return Dump(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if ((mode != "send" && mode != "recv") || argc < 8) return Usage();
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]), rate = std::atoi(argv[5]);
    const uint32_t fourcc = FourCC(argv[6]);
    if (w < 64 || h < 64 || rate < 1 || (fourcc != kUYVY && fourcc != kBGRA && fourcc != kP216 && fourcc != kPA16))
        return Usage();
    if (!NDIlib_initialize()) return 1;
    int receivers = 1;
    if (argc > 10 && std::string(argv[9]) == "--receivers") receivers = std::max(1, std::atoi(argv[10]));
    const int rc = mode == "send" ? Send(argv[2], w, h, rate, fourcc, std::atoi(argv[7]), argc > 8 ? argv[8] : "", receivers)
                                  : Recv(argv[2], w, h, rate, fourcc, std::atof(argv[7]));
    NDIlib_destroy();
    return rc;
}
