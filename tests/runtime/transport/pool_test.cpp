// The buffer pool: buffers are reused, free buffers far above what is now
// asked for are given back, and a limit is never exceeded (free buffers are
// given back first to make room, buffers in use never).
#include <gtest/gtest.h>

#include "transport/pool.h"

using ndirt::transport::BufferPool;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(BufferPool, ReusesBuffersOfTheSameSize) {
    BufferPool pool;
    uint8_t* a = pool.Acquire(3 * kMiB);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(pool.Release(a));
    EXPECT_EQ(pool.Acquire(3 * kMiB), a);
    EXPECT_EQ(pool.Count(), 1u);
    EXPECT_FALSE(pool.Release(a + 1));
}

TEST(BufferPool, GivesBackBuffersAboveWhatItKeeps) {
    BufferPool pool;
    uint8_t* huge = pool.Acquire(140 * kMiB);  // one large picture
    uint8_t* held = pool.Acquire(120 * kMiB);  // another, still in use
    ASSERT_NE(huge, nullptr);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(pool.Release(huge));
    EXPECT_EQ(pool.Bytes(), 260 * kMiB);
    pool.KeepAtMost(16 * kMiB);  // the pictures are small now
    EXPECT_EQ(pool.Bytes(), 120 * kMiB) << "the free large buffer stays";
    ASSERT_TRUE(pool.Release(held));
    EXPECT_EQ(pool.Bytes(), 0u) << "the large buffer in use stays once released";
    uint8_t* small = pool.Acquire(8 * kMiB);
    ASSERT_TRUE(pool.Release(small));
    EXPECT_EQ(pool.Bytes(), 8 * kMiB) << "buffers within what it keeps are kept";
    pool.KeepAtMost(0);
    ASSERT_TRUE(pool.Release(pool.Acquire(64 * kMiB)));
    EXPECT_EQ(pool.Bytes(), 64 * kMiB);
}

TEST(BufferPool, StaysWithinItsLimit) {
    struct Case {
        const char* name;
        size_t free_first;  // a free buffer left by an earlier picture (0: none)
        size_t in_use;      // a buffer still in use
        size_t asked;
        bool given;
        size_t bytes_after;
    };
    const Case cases[] = {
        {"fits beside the one in use", 0, 40 * kMiB, 50 * kMiB, true, 90 * kMiB},
        {"larger than the limit itself", 0, 0, 101 * kMiB, false, 0},
        {"a free buffer given back for it", 60 * kMiB, 30 * kMiB, 70 * kMiB, true, 100 * kMiB},
        {"a free one grown in its place", 20 * kMiB, 30 * kMiB, 70 * kMiB, true, 100 * kMiB},
        {"no room beside the one in use", 10 * kMiB, 40 * kMiB, 70 * kMiB, false, 40 * kMiB},
    };
    for (const auto& c : cases) {
        BufferPool pool;
        pool.SetLimit(100 * kMiB);
        uint8_t* first = c.free_first ? pool.Acquire(c.free_first) : nullptr;
        uint8_t* used = c.in_use ? pool.Acquire(c.in_use) : nullptr;
        if (first) pool.Release(first);
        uint8_t* got = pool.Acquire(c.asked);
        EXPECT_EQ(got != nullptr, c.given) << c.name;
        EXPECT_LE(pool.Bytes(), 100 * kMiB) << c.name;
        EXPECT_EQ(pool.Bytes(), c.bytes_after) << c.name;
        if (used) EXPECT_TRUE(pool.Release(used)) << c.name << ": the buffer in use is still ours";
    }
}

}  // namespace
