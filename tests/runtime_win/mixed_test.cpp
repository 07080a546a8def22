// The runtime DLL under Wine receiving from a native Linux sender of this
// machine (tests/runtime_win/mixed.sh starts it and names its address in
// ORVELIN_MIXED_SENDER). Both have the same machine name, but the Windows build
// maps no shared-memory ring, so the pictures come over TCP (the script checks
// the sender's ring count stays 0). The
// sender's pictures are 3840x2160 BGRA, every byte 0x80 but the first, which
// counts up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Processing.NDI.Lib.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Capture(NDIlib_recv_instance_t r, NDIlib_video_frame_v2_t* v) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end)
        if (NDIlib_recv_capture_v2(r, v, nullptr, nullptr, 200) == NDIlib_frame_type_video) return true;
    return false;
}

// Every byte after the first is the sender's fill.
bool Filled(const NDIlib_video_frame_v2_t& v) {
    const size_t bytes = static_cast<size_t>(v.line_stride_in_bytes) * v.yres;
    for (size_t i = 1; i < bytes; i += 4093)
        if (v.p_data[i] != 0x80) return false;
    return v.p_data[bytes - 1] == 0x80;
}

}  // namespace

TEST(MixedPair, WineReceiverTakesPicturesFromANativeSender) {
    const char* address = std::getenv("ORVELIN_MIXED_SENDER");
    ASSERT_NE(address, nullptr) << "run through mixed.sh";
    ASSERT_TRUE(NDIlib_initialize());
    NDIlib_recv_create_v3_t rc{};
    rc.source_to_connect_to.p_url_address = address;
    rc.color_format = NDIlib_recv_color_format_BGRX_BGRA;  // BGRA as sent: no conversion
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    rc.allow_video_fields = true;
    NDIlib_recv_instance_t r = NDIlib_recv_create_v3(&rc);
    ASSERT_NE(r, nullptr);

    NDIlib_video_frame_v2_t held{};
    ASSERT_TRUE(Capture(r, &held));
    ASSERT_EQ(held.xres, 3840);
    ASSERT_EQ(held.yres, 2160);
    ASSERT_EQ(held.FourCC, NDIlib_FourCC_video_type_BGRA);
    EXPECT_TRUE(Filled(held));
    const uint8_t first = held.p_data[0];
    // The sender goes on while one frame is held; the held one stays as it came.
    int later = 0;
    for (int i = 0; i < 30; ++i) {
        NDIlib_video_frame_v2_t v{};
        if (!Capture(r, &v)) break;
        EXPECT_TRUE(Filled(v));
        if (v.p_data[0] != first) ++later;
        NDIlib_recv_free_video_v2(r, &v);
    }
    EXPECT_GE(later, 20);
    EXPECT_EQ(held.p_data[0], first);
    EXPECT_TRUE(Filled(held));
    NDIlib_recv_free_video_v2(r, &held);
    NDIlib_recv_performance_t total{}, dropped{};
    NDIlib_recv_get_performance(r, &total, &dropped);
    EXPECT_GE(total.video_frames, 31);
    NDIlib_recv_destroy(r);
    NDIlib_destroy();
}
