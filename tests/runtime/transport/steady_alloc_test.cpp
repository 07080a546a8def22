// Once a stream runs, pictures, audio and metadata cost no heap allocation on
// either end: buffers come from the pools, which only grow to a high-water mark. Counted by replacing the global
// allocation functions of this program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "helpers.h"
#include "pixels/formats.h"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace testing_transport;
namespace px = ndirt::pixels;

struct SteadyCase {
    uint32_t fourcc;
    NDIlib_recv_color_format_e color;
};

class SteadyState : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyState, NoAllocationPerFrame) {
    const SteadyCase c = GetParam();
    auto sender = MakeSender();
    auto recv = MakeReceiver(Address(sender->Port()), c.color);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    const int w = 1280, h = 720;
    std::vector<uint8_t> pixels(px::PictureSize(c.fourcc, w, h), 90);
    std::vector<float> samples(2 * 800, 0.5f);
    char text[] = "<tick/>";
    NDIlib_video_frame_v2_t f = VideoFrame(static_cast<NDIlib_FourCC_video_type_e>(c.fourcc), w, h, pixels.data(), 60);
    f.p_metadata = "<frame/>";
    NDIlib_audio_frame_v2_t a{48000, 2, 800, INT64_MAX, samples.data(), 0, nullptr, 0};
    NDIlib_metadata_frame_t m{0, INT64_MAX, text};
    auto round = [&](int count) {
        int videos = 0;
        for (int i = 0; i < count; ++i) {
            NDIlib_send_send_video_v2(Api(sender.get()), &f);
            NDIlib_send_send_audio_v2(Api(sender.get()), &a);
            NDIlib_send_send_metadata(Api(sender.get()), &m);
            // Take all three back before the next round.
            int kinds = 0;
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (kinds < 3 && std::chrono::steady_clock::now() < end) {
                NDIlib_video_frame_v2_t v{};
                NDIlib_audio_frame_v2_t aa{};
                NDIlib_metadata_frame_t mm{};
                switch (NDIlib_recv_capture_v2(recv.get(), &v, &aa, &mm, 100)) {
                    case NDIlib_frame_type_video:
                        ++videos;
                        ++kinds;
                        NDIlib_recv_free_video_v2(recv.get(), &v);
                        break;
                    case NDIlib_frame_type_audio:
                        ++kinds;
                        NDIlib_recv_free_audio_v2(recv.get(), &aa);
                        break;
                    case NDIlib_frame_type_metadata:
                        ++kinds;
                        NDIlib_recv_free_metadata(recv.get(), &mm);
                        break;
                    default:
                        break;
                }
            }
        }
        return videos;
    };
    ASSERT_EQ(round(20), 20);  // warming up: pools and scratch space grow here
    const long before = g_allocations.load();
    const int frames = 60;
    ASSERT_EQ(round(frames), frames);
    // A pool may still grow a few times to its high-water mark (on a busy
    // machine a picture now and then waits behind a keep-alive or a slow
    // reader, so one more is held at once); anything per frame would show as
    // at least one allocation each, 60 here.
    EXPECT_LE(g_allocations.load() - before, frames / 5) << "over " << frames << " frames";
}

INSTANTIATE_TEST_SUITE_P(Formats, SteadyState,
                         ::testing::Values(SteadyCase{px::kBGRA, NDIlib_recv_color_format_BGRX_BGRA},
                                           SteadyCase{px::kUYVY, NDIlib_recv_color_format_BGRX_BGRA},
                                           SteadyCase{px::kNV12, NDIlib_recv_color_format_UYVY_BGRA},
                                           SteadyCase{px::kP216, NDIlib_recv_color_format_fastest}));
