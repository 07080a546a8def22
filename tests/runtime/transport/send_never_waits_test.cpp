// The application's send call only queues: a receiver that never reads its
// socket does not make NDIlib_send_send_video_v2 wait, and a second receiver
// that keeps up still gets the pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "helpers.h"
#include "net/tcp.h"
#include "pixels/formats.h"
#include "transport/protocol.h"

using namespace testing_transport;
namespace px = ndirt::pixels;
using Clock = std::chrono::steady_clock;

namespace {

// The stuck peer's silence and its full socket would end its connection
// only after these; a send call that waited for that socket would take this
// long, which no call that merely queues comes near.
constexpr int kPatienceMs = 30000;

struct Round {
    double slowest_ms = 0;     // the longest send call
    double slept_ms = 0;       // the longest send call that went to sleep
    int64_t fast_last = -1;    // the last timecode the fast receiver captured
    int fast_frames = 0;       // pictures the fast receiver captured
    int64_t dropped = 0;       // pictures the sender's queues lost
    int connections_after = 0; // connections the sender still had at the end
};

// One sender, a peer that says hello and then never reads, and a receiver
// that captures as fast as it can; `frames` unclocked pictures, each call timed.
Round RunRound(int frames) {
    Round r;
    SenderOptions o = LoopbackOptions();
    o.idle_ms = kPatienceMs;
    o.stall_ms = kPatienceMs;
    auto sender = MakeSender(false, o);
    EXPECT_TRUE(sender);
    if (!sender) return r;
    const std::string address = Address(sender->Port());
    ndirt::net::IoResult io;
    auto stuck = ndirt::net::TcpSocket::Connect(address, 2000, &io);
    EXPECT_TRUE(stuck.Valid());
    uint8_t hello[64];
    const size_t n = ndirt::transport::EncodeHello(hello, ndirt::transport::kBandwidthHighest, "stuck");
    EXPECT_EQ(stuck.WriteAll(hello, n, 1000), ndirt::net::IoResult::Ok);
    EXPECT_TRUE(FinishHandshake(stuck, 1));
    auto fast = MakeReceiver(address, NDIlib_recv_color_format_fastest);
    EXPECT_TRUE(WaitConnections(sender.get(), 2));

    std::atomic<int64_t> last{-1};
    std::atomic<int> captured{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            NDIlib_video_frame_v2_t v{};
            if (NDIlib_recv_capture_v2(fast.get(), &v, nullptr, nullptr, 20) == NDIlib_frame_type_video) {
                last.store(v.timecode);
                captured.fetch_add(1);
                NDIlib_recv_free_video_v2(fast.get(), &v);
            }
        }
    });

    // 640x360 BGRA: 0.9 MB a picture, so that a hundred of them are far more
    // than the stuck socket's buffers hold.
    const int w = 640, h = 360;
    std::vector<uint8_t> pixels(px::PictureSize(px::kBGRA, w, h), 0x40);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRA, w, h, pixels.data(), 60);
    f.frame_format_type = NDIlib_frame_format_type_progressive;
    Clock::duration slowest{}, slept{};
    for (int i = 0; i < frames; ++i) {
        f.timecode = i;
        rusage before{}, after{};
        getrusage(RUSAGE_THREAD, &before);
        const auto t0 = Clock::now();
        NDIlib_send_send_video_v2(Api(sender.get()), &f);
        const auto took = Clock::now() - t0;
        getrusage(RUSAGE_THREAD, &after);
        slowest = std::max(slowest, took);
        if (after.ru_nvcsw != before.ru_nvcsw) slept = std::max(slept, took);
        // A little room between pictures, so that the writers and the fast
        // receiver keep up and the calls measure waiting, not a full machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (last.load() != frames - 1 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.store(true);
    reader.join();
    r.slowest_ms = std::chrono::duration<double, std::milli>(slowest).count();
    r.slept_ms = std::chrono::duration<double, std::milli>(slept).count();
    r.fast_last = last.load();
    r.fast_frames = captured.load();
    r.dropped = sender->VideoDropped();
    r.connections_after = NDIlib_send_get_no_connections(Api(sender.get()), 0);
    return r;
}

}  // namespace

TEST(SendNeverWaits, StuckReceiverDoesNotDelayTheSendCall) {
    const int frames = 100;
    const Round r = RunRound(frames);
    std::printf("longest send call %.2f ms, longest that slept %.2f ms, %d pictures captured, %lld dropped\n",
                r.slowest_ms, r.slept_ms, r.fast_frames, static_cast<long long>(r.dropped));
    // A send call that waited for the stuck socket would sit there until the
    // stall time-out; one that copies and queues returns in far less than a
    // third of it however busy the machine is.
    EXPECT_LT(r.slowest_ms, kPatienceMs / 3.0) << "a send call waited for the stuck receiver";
    EXPECT_EQ(r.connections_after, 2) << "the stuck receiver is still connected: the calls did not escape by dropping it";
    EXPECT_EQ(r.fast_last, frames - 1) << "the receiver that keeps up got the newest picture";
    EXPECT_GT(r.fast_frames, 0);
    EXPECT_GT(r.dropped, 0) << "the stuck peer's queue lost its oldest pictures";
}
