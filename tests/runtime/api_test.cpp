// The runtime's entry points: start-up, and clean failure on bad arguments.
#include <gtest/gtest.h>

#include "Processing.NDI.Lib.h"

TEST(RuntimeApi, InitializeAndDestroyBalance) {
    ASSERT_TRUE(NDIlib_initialize());
    ASSERT_TRUE(NDIlib_initialize());
    NDIlib_destroy();
    NDIlib_destroy();
    NDIlib_destroy();  // one more than made: harmless
}

TEST(RuntimeApi, NullInstancesAreHarmless) {
    uint32_t count = 77;
    EXPECT_EQ(NDIlib_find_get_current_sources(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(NDIlib_find_wait_for_sources(nullptr, 0));
    NDIlib_find_destroy(nullptr);
    NDIlib_video_frame_v2_t video{};
    EXPECT_EQ(NDIlib_recv_capture_v2(nullptr, &video, nullptr, nullptr, 0), NDIlib_frame_type_none);
    NDIlib_tally_t tally{true, true};
    EXPECT_FALSE(NDIlib_recv_set_tally(nullptr, &tally));
    EXPECT_EQ(NDIlib_recv_get_no_connections(nullptr), 0);
    NDIlib_recv_destroy(nullptr);
    EXPECT_FALSE(NDIlib_send_get_tally(nullptr, &tally, 0));
    EXPECT_EQ(NDIlib_send_get_no_connections(nullptr, 0), 0);
    NDIlib_send_destroy(nullptr);
}
