// transport_bench [seconds]
//
// Side by side, over 127.0.0.1 only:
//   1. unthrottled 1080p BGRA pictures, sender -> receiver (our stream),
//      through the shared-memory ring (both ends on this machine) and over
//      TCP (a receiver that does not map rings);
//   2. raw TCP carrying the same bytes, one socket, one writer, one reader;
//   3. GStreamer tcpserversink -> tcpclientsrc carrying the same raw pictures
//      (needs gst-launch-1.0: apt-get install gstreamer1.0-tools
//      gstreamer1.0-plugins-base; skipped when missing);
//   4. latency from submission to capture at 1080p (median, 99th percentile),
//      ring and TCP;
//   5. UYVY -> BGRX conversion, pixels per second on one core;
//   6. unthrottled 2160p pictures (BGRA as sent, and UYVY converted to BGRX).
// Build it in an optimised tree without sanitizers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Processing.NDI.Lib.h"
#include "net/tcp.h"
#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/receiver.h"
#include "transport/sender.h"

using namespace ndirt;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a steady-clock duration to floating-point seconds; every rate and latency below is
// computed through it.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

transport::SenderOptions Loopback() {
    transport::SenderOptions o;
    o.bind_ip = "127.0.0.1";
    o.first_port = 0;
    o.advertise = false;
    return o;
}

// fps is pictures the receiver captured per second of the counted window. submitted_fps is
// SendVideo calls per second over the same window, so a gap between the two is submissions that
// were not captured in that window.
struct StreamResult {
    double fps = 0;
    double submitted_fps = 0;
};

// Our stream: the application submits as fast as it can, the receiving
// application captures and frees as fast as it can.
transport::ReceiverOptions Receiving(bool ring) {
    // Only the ring flag is set: true asks for the shared-memory ring, false for TCP. Stream and
    // Latency pass it straight through.
    transport::ReceiverOptions o;
    o.ring = ring;
    return o;
}

// Stream connects the receiver to the sender by URL, with the sender's port. A second thread then
// submits one fixed picture in a loop. After a 500 ms warm-up, the calling thread counts the video
// frames it captures until seconds have passed.
StreamResult Stream(uint32_t fourcc, int w, int h, NDIlib_recv_color_format_e color, double seconds, bool ring) {
    NDIlib_send_create_t sc{};
    sc.p_ndi_name = "Bench";
    auto sender = transport::Sender::Create(sc, Loopback());
    NDIlib_recv_create_v3_t rc{};
    std::string address = "127.0.0.1:" + std::to_string(sender->Port());
    rc.source_to_connect_to.p_url_address = address.c_str();
    rc.color_format = color;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    transport::Receiver recv(rc, Receiving(ring));
    // Submission starts only once the sender reports a connection, so no pictures are sent before
    // the receiver is attached.
    while (sender->GetConnections(100) == 0) {
    }
    // The buffer size comes from PictureSize for the format. Every byte is 0x60, since only the
    // amount of data matters here.
    std::vector<uint8_t> pixels(pixels::PictureSize(fourcc, w, h), 0x60);
    NDIlib_video_frame_v2_t f{};
    f.xres = w;
    f.yres = h;
    f.FourCC = static_cast<NDIlib_FourCC_video_type_e>(fourcc);
    f.frame_rate_N = 60;
    f.frame_rate_D = 1;
    f.p_data = pixels.data();
    std::atomic<bool> stop{false};
    std::atomic<long> submitted{0};
    // Submits the same frame back to back until stop is set. The count is atomic so the main
    // thread can sample it while the loop runs.
    std::thread tx([&] {
        while (!stop.load()) {
            sender->SendVideo(f);
            submitted.fetch_add(1);
        }
    });
    // Warm up, then count.
    auto warm = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < warm) {
        // Audio and metadata pointers are null, so only video is asked for. Each captured frame is
        // freed at once, as in the counted loop.
        NDIlib_video_frame_v2_t v{};
        if (recv.Capture(&v, nullptr, nullptr, 100) == NDIlib_frame_type_video) recv.FreeVideo(&v);
    }
    long frames = 0;
    // The submission count is sampled right before timing starts, so both rates cover the same
    // window.
    long sub0 = submitted.load();
    auto start = Clock::now();
    // Fractional seconds are allowed: main gives each round seconds / 4, for example 1.25 s out of
    // 5.
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        if (recv.Capture(&v, nullptr, nullptr, 100) == NDIlib_frame_type_video) {
            ++frames;
            recv.FreeVideo(&v);
        }
    }
    // The window is measured after the loop, because the last Capture can wait up to 100 past end.
    double took = Seconds(Clock::now() - start);
    long sub1 = submitted.load();
    // stop is set only after sub1 is read. The thread is joined before returning because it uses f
    // and pixels, which belong to this function, by reference.
    stop.store(true);
    tx.join();
    return {frames / took, (sub1 - sub0) / took};
}

// Raw TCP: the same number of bytes per picture, written and read whole.
double RawTcp(size_t bytes, double seconds) {
    uint16_t port = 0;
    // Listens on port 0 with a backlog of 1 and gets the chosen port back. The accept runs on its
    // own thread while this thread connects.
    net::TcpSocket listener = net::TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    net::TcpSocket server;
    std::thread acceptor([&] { listener.Accept(&server, 5000); });
    net::IoResult io;
    net::TcpSocket client = net::TcpSocket::Connect("127.0.0.1:" + std::to_string(port), 2000, &io);
    acceptor.join();
    // out carries the same byte count and fill as a Stream picture; in receives one whole picture
    // per ReadExact.
    std::vector<uint8_t> out(bytes, 0x60), in(bytes);
    std::atomic<bool> stop{false};
    std::thread tx([&] {
        while (!stop.load())
            if (server.WriteAll(out.data(), out.size(), 1000) != net::IoResult::Ok) break;
    });
    auto warm = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < warm) client.ReadExact(in.data(), in.size(), 1000);
    long frames = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        // Only whole pictures are counted. A read that is not Ok ends the window early, and took
        // still reflects the real time spent.
        if (client.ReadExact(in.data(), in.size(), 1000) != net::IoResult::Ok) break;
        ++frames;
    }
    double took = Seconds(Clock::now() - start);
    stop.store(true);
    // stop is set before Shutdown, so the writer leaves its loop at the next check or when a write
    // is no longer Ok, and the join can return.
    client.Shutdown();
    tx.join();
    return frames / took;
}

pid_t Spawn(const std::string& command) {
    // In the child, setpgid(0, 0) makes it a process group leader, so Stop can signal the shell
    // and gst-launch together. 127 is the exit code if exec fails. The parent gets the pid, or -1
    // when fork fails.
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid) {
    // Sends SIGTERM to the group and the process, then polls 50 times at 20 ms, about 1 s in all.
    // If the child has not exited by then, it gets SIGKILL and a blocking wait, which reaps it
    // either way.
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    int status;
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Bytes the peer of the TCP connection from this local port has acknowledged,
// as the kernel counts them (ss from iproute2).
long long AckedBytes(int port) {
    // Uses ss to list established TCP connections on this source port, with -i for internal
    // counters and -H to drop the header.
    std::string cmd = "ss -tinH state established '( sport = :" + std::to_string(port) + " )' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[4096];
    long long best = -1;
    while (fgets(line, sizeof line, p)) {
        const char* at = std::strstr(line, "bytes_acked:");
        // 12 is the length of "bytes_acked:". Of all matching lines, the largest count wins, and
        // -1 means no line matched.
        if (at) best = std::max(best, std::atoll(at + 12));
    }
    pclose(p);
    return best;
}

// GStreamer: the same picture bytes, read from a file in memory over and over
// (multifilesrc), sent with tcpserversink and read with tcpclientsrc into a
// fakesink.
double Gstreamer(const std::vector<uint8_t>& picture, double seconds) {
    // Returns -1 when gst-launch-1.0 is not on the path.
    if (system("command -v gst-launch-1.0 >/dev/null 2>&1") != 0) return -1;
    // The picture file goes in /dev/shm, a memory file system, and the pid in its name keeps runs
    // apart.
    const std::string file = "/dev/shm/orvelin-bench-" + std::to_string(getpid()) + ".bgra";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    }
    const int port = 47123;
    pid_t server = Spawn("exec gst-launch-1.0 -q multifilesrc location=" + file +
                         " loop=true caps=video/x-raw,format=BGRA,width=1920,height=1080,framerate=60/1 ! "
                         "tcpserversink host=127.0.0.1 port=" + std::to_string(port) + " sync=false >/dev/null 2>&1");
    // 1.5 s for the server pipeline to start listening, and another 1.5 s after the client starts
    // before the first sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    pid_t client = Spawn("exec gst-launch-1.0 -q tcpclientsrc host=127.0.0.1 port=" + std::to_string(port) +
                         " blocksize=1048576 ! fakesink sync=false >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The rate comes from the kernel's acknowledged byte count, sampled twice. For example, over 5
    // s a rise of 41472000000 bytes divided by 8294400 bytes a picture gives 1000 pictures per
    // second.
    long long b0 = AckedBytes(port);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long long b1 = AckedBytes(port);
    double took = Seconds(Clock::now() - start);
    Stop(client);
    Stop(server);
    std::remove(file.c_str());
    // A failed sample also gives -1.
    if (b0 < 0 || b1 < 0) return -1;
    return static_cast<double>(b1 - b0) / static_cast<double>(picture.size()) / took;
}

// Sends one picture every 16667 us, about 60 a second, and times each from just before SendVideo
// to when Capture returns it. The first 10 samples are warm-up and dropped. A capture that misses
// its 1000 timeout leaves no sample.
void Latency(uint32_t fourcc, NDIlib_recv_color_format_e color, int count, bool ring, double* median, double* p99) {
    NDIlib_send_create_t sc{};
    sc.p_ndi_name = "Latency";
    auto sender = transport::Sender::Create(sc, Loopback());
    NDIlib_recv_create_v3_t rc{};
    std::string address = "127.0.0.1:" + std::to_string(sender->Port());
    rc.source_to_connect_to.p_url_address = address.c_str();
    rc.color_format = color;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    transport::Receiver recv(rc, Receiving(ring));
    while (sender->GetConnections(100) == 0) {
    }
    const int w = 1920, h = 1080;
    std::vector<uint8_t> pixels(pixels::PictureSize(fourcc, w, h), 0x60);
    NDIlib_video_frame_v2_t f{};
    f.xres = w;
    f.yres = h;
    f.FourCC = static_cast<NDIlib_FourCC_video_type_e>(fourcc);
    f.frame_rate_N = 60;
    f.frame_rate_D = 1;
    f.p_data = pixels.data();
    std::vector<double> ms;
    for (int i = 0; i < count + 10; ++i) {
        // next is taken before sending, so the period includes the send and capture time.
        auto next = Clock::now() + std::chrono::microseconds(16667);  // 60 frames a second
        auto t0 = Clock::now();
        sender->SendVideo(f);
        NDIlib_video_frame_v2_t v{};
        if (recv.Capture(&v, nullptr, nullptr, 1000) == NDIlib_frame_type_video) {
            auto t1 = Clock::now();
            recv.FreeVideo(&v);
            if (i >= 10) ms.push_back(Seconds(t1 - t0) * 1000.0);
        }
        std::this_thread::sleep_until(next);
    }
    // Median and 99th percentile by index into the sorted samples. With 600 samples these are
    // ms[300] and ms[594]; the min keeps the p99 index inside the vector.
    std::sort(ms.begin(), ms.end());
    *median = ms.empty() ? -1 : ms[ms.size() / 2];
    *p99 = ms.empty() ? -1 : ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.99))];
}

// Raw TCP latency for comparison: one picture's bytes written, read whole.
void RawLatency(size_t bytes, int count, double* median, double* p99) {
    uint16_t port = 0;
    // The connection is set up as in RawTcp, with the server end writing and the client end, on a
    // reader thread, reading.
    net::TcpSocket listener = net::TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    net::TcpSocket server;
    std::thread acceptor([&] { listener.Accept(&server, 5000); });
    net::IoResult io;
    net::TcpSocket client = net::TcpSocket::Connect("127.0.0.1:" + std::to_string(port), 2000, &io);
    acceptor.join();
    std::vector<uint8_t> out(bytes, 0x60), in(bytes);
    std::vector<double> ms;
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    // The send time is passed as a raw tick count in an atomic, and the reader rebuilds the time
    // point from it.
    std::atomic<Clock::rep> t0{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // A read that is not Ok, such as a 200 timeout, just retries, so the reader can notice
            // stop. ms is filled only by the reader and read here only after join.
            if (client.ReadExact(in.data(), in.size(), 200) != net::IoResult::Ok) continue;
            ms.push_back(Seconds(Clock::now() - Clock::time_point(Clock::duration(t0.load()))) * 1000.0);
            go.store(true);
        }
    });
    for (int i = 0; i < count + 10; ++i) {
        auto next = Clock::now() + std::chrono::microseconds(16667);
        // go is cleared before t0 is stored and the picture is written, so a true left over from
        // the previous picture is not taken as this one's arrival.
        go.store(false);
        t0.store(Clock::now().time_since_epoch().count());
        server.WriteAll(out.data(), out.size(), 1000);
        while (!go.load()) std::this_thread::yield();
        std::this_thread::sleep_until(next);
    }
    stop.store(true);
    reader.join();
    // Drops the first 10 samples as warm-up; the min guards against fewer samples than that.
    ms.erase(ms.begin(), ms.begin() + std::min<size_t>(10, ms.size()));
    std::sort(ms.begin(), ms.end());
    *median = ms.empty() ? -1 : ms[ms.size() / 2];
    *p99 = ms.empty() ? -1 : ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.99))];
}

double ConvertRate(double seconds) {
    const int w = 1920, h = 1080;
    std::vector<uint8_t> src(pixels::PictureSize(pixels::kUYVY, w, h));
    // i * 7 truncated to a byte gives a source that is not one constant value.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> dst(pixels::PictureSize(pixels::kBGRX, w, h));
    long frames = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        pixels::Convert(pixels::Picture{pixels::kUYVY, src.data(), 0, w, h}, pixels::kBGRX, dst.data());
        ++frames;
    }
    // Pixels per second. For example, 1000 pictures of 1920x1080 in 2.5 s gives 1000 * 2073600 /
    // 2.5, about 0.83 Gpixel/s.
    return static_cast<double>(frames) * w * h / Seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults to 5 seconds. Each part below is timed with this value, or with a share of it.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    NDIlib_initialize();
    const size_t frame = pixels::PictureSize(pixels::kBGRA, 1920, 1080);
    std::printf("1080p BGRA, %zu bytes a picture, %.1f s each, 127.0.0.1\n", frame, seconds);

    // Alternating rounds, so that other load on the machine falls on both alike.
    const int rounds = 4;
    // Each round runs ring, TCP and raw TCP for seconds / rounds each and adds a quarter of each
    // result, so the totals are means over the four rounds.
    StreamResult ours, ring;
    double raw = 0;
    for (int i = 0; i < rounds; ++i) {
        StreamResult g = Stream(pixels::kBGRA, 1920, 1080, NDIlib_recv_color_format_BGRX_BGRA, seconds / rounds, true);
        ring.fps += g.fps / rounds;
        ring.submitted_fps += g.submitted_fps / rounds;
        StreamResult r = Stream(pixels::kBGRA, 1920, 1080, NDIlib_recv_color_format_BGRX_BGRA, seconds / rounds, false);
        ours.fps += r.fps / rounds;
        ours.submitted_fps += r.submitted_fps / rounds;
        raw += RawTcp(frame, seconds / rounds) / rounds;
    }
    // GStreamer runs once for the full time, not in rounds.
    double gst = Gstreamer(std::vector<uint8_t>(frame, 0x60), seconds);
    // The last figure is the ring rate divided by the raw TCP rate.
    std::printf("  our ring         %8.1f pictures/s  (%.2f GB/s; application submitted %.1f/s)   raw TCP x %.2f\n",
                ring.fps, ring.fps * frame / 1e9, ring.submitted_fps, ring.fps / raw);
    std::printf("  our stream, TCP  %8.1f pictures/s  (%.2f GB/s; application submitted %.1f/s)\n", ours.fps,
                ours.fps * frame / 1e9, ours.submitted_fps);
    std::printf("  raw TCP          %8.1f pictures/s  (%.2f GB/s)   ours = %.0f %%\n", raw, raw * frame / 1e9,
                100.0 * ours.fps / raw);
    if (gst >= 0)
        std::printf("  GStreamer TCP    %8.1f pictures/s  (%.2f GB/s)   ours = %.0f %%\n", gst, gst * frame / 1e9,
                    100.0 * ours.fps / gst);
    else
        std::printf("  GStreamer TCP    skipped (gst-launch-1.0 not found)\n");

    double med, p99;
    // Each latency run counts 600 pictures at 60 a second, about 10 s, plus 10 warm-up pictures.
    Latency(pixels::kBGRA, NDIlib_recv_color_format_BGRX_BGRA, 600, true, &med, &p99);
    std::printf("latency submit -> capture, 1080p BGRA at 60/s, ring: median %.2f ms, p99 %.2f ms\n", med, p99);
    Latency(pixels::kBGRA, NDIlib_recv_color_format_BGRX_BGRA, 600, false, &med, &p99);
    std::printf("latency submit -> capture, 1080p BGRA at 60/s, TCP:  median %.2f ms, p99 %.2f ms\n", med, p99);
    RawLatency(frame, 600, &med, &p99);
    std::printf("latency raw TCP, the same 1080p BGRA bytes at 60/s:  median %.2f ms, p99 %.2f ms\n", med, p99);
    // The same UYVY pictures, once with the fastest color format and once asking for BGRX_BGRA,
    // which the printed line labels as UYVY converted to BGRX.
    Latency(pixels::kUYVY, NDIlib_recv_color_format_fastest, 600, true, &med, &p99);
    std::printf("latency submit -> capture, 1080p UYVY at 60/s, ring: median %.2f ms, p99 %.2f ms\n", med, p99);
    Latency(pixels::kUYVY, NDIlib_recv_color_format_BGRX_BGRA, 600, true, &med, &p99);
    std::printf("latency submit -> capture, 1080p UYVY -> BGRX at 60/s, ring: median %.2f ms, p99 %.2f ms\n", med, p99);

    // Conversion is timed for half the given seconds.
    double rate = ConvertRate(seconds / 2);
    std::printf("UYVY -> BGRX conversion, one core: %.2f Gpixel/s\n", rate / 1e9);

    // The 2160p runs each take the full time and are not split into rounds.
    StreamResult uhd = Stream(pixels::kBGRA, 3840, 2160, NDIlib_recv_color_format_BGRX_BGRA, seconds, true);
    StreamResult uhd_tcp = Stream(pixels::kBGRA, 3840, 2160, NDIlib_recv_color_format_BGRX_BGRA, seconds, false);
    std::printf("2160p BGRA unthrottled: ring %.1f pictures/s, TCP %.1f pictures/s\n", uhd.fps, uhd_tcp.fps);
    StreamResult uhd_uyvy = Stream(pixels::kUYVY, 3840, 2160, NDIlib_recv_color_format_BGRX_BGRA, seconds, true);
    std::printf("2160p UYVY sent, BGRX delivered, unthrottled, ring: %.1f pictures/s\n", uhd_uyvy.fps);
    // Called after every sender and receiver has gone out of scope at the end of its function.
    NDIlib_destroy();
    return 0;
}
