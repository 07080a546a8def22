// Failed allocations inside the runtime never reach the calling program as
// exceptions: every entry point reports its ordinary failure instead. The
// program's operator new fails on purpose, on the test's thread only, after
// a chosen number of allocations; the runtime's own threads are left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "Processing.NDI.Lib.h"

namespace {
thread_local long t_allocsLeft = -1;  // -1: never fail; n: the (n+1)th allocation fails
thread_local long t_failed = 0;

void* Allocate(std::size_t n) {
    if (t_allocsLeft == 0) {
        ++t_failed;
        throw std::bad_alloc();
    }
    if (t_allocsLeft > 0) --t_allocsLeft;
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// Runs body with allocations failing after `allowed` successful ones;
// returns whether one was made to fail.
template <typename F>
bool WithFailingAllocation(long allowed, F&& body) {
    t_failed = 0;
    t_allocsLeft = allowed;
    body();
    t_allocsLeft = -1;
    return t_failed > 0;
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {
class RuntimeAllocationFailure : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(NDIlib_initialize()); }
    void TearDown() override { NDIlib_destroy(); }
};

// Calls create with every allocation in turn failing until one call needs no
// failure; each failed call must return null, the last one an instance.
template <typename Instance, typename Create, typename Destroy>
void EveryFailureGivesNull(const char* what, Create create, Destroy destroy) {
    int failures = 0;
    for (long allowed = 0; allowed < 10000; ++allowed) {
        Instance made = nullptr;
        bool failed = WithFailingAllocation(allowed, [&] { made = create(); });
        if (!failed) {
            ASSERT_NE(made, nullptr) << what << ": no allocation failed, yet no instance";
            destroy(made);
            EXPECT_GT(failures, 0) << what << " allocates nothing on the caller's thread?";
            return;
        }
        EXPECT_EQ(made, nullptr) << what << " with allocation " << allowed << " failing";
        if (made) destroy(made);
        ++failures;
    }
    FAIL() << what << " never succeeded";
}
}  // namespace

TEST_F(RuntimeAllocationFailure, CreateFunctionsReturnNull) {
    NDIlib_find_create_t find{};
    find.show_local_sources = true;
    EveryFailureGivesNull<NDIlib_find_instance_t>(
        "find_create", [&] { return NDIlib_find_create_v2(&find); }, [](NDIlib_find_instance_t f) { NDIlib_find_destroy(f); });
    NDIlib_recv_create_v3_t recv{};
    recv.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    EveryFailureGivesNull<NDIlib_recv_instance_t>(
        "recv_create", [&] { return NDIlib_recv_create_v3(&recv); }, [](NDIlib_recv_instance_t r) { NDIlib_recv_destroy(r); });
    NDIlib_send_create_t send{};
    send.p_ndi_name = "Alloc";
    EveryFailureGivesNull<NDIlib_send_instance_t>(
        "send_create", [&] { return NDIlib_send_create(&send); }, [](NDIlib_send_instance_t s) { NDIlib_send_destroy(s); });
}

TEST_F(RuntimeAllocationFailure, FinderCallsReportNothingInsteadOfThrowing) {
    NDIlib_send_create_t send{};
    send.p_ndi_name = "Listed";
    NDIlib_send_instance_t sender = NDIlib_send_create(&send);
    ASSERT_NE(sender, nullptr);
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(nullptr);
    ASSERT_NE(finder, nullptr);
    uint32_t count = 0;
    for (int i = 0; i < 100 && count == 0; ++i) {
        NDIlib_find_wait_for_sources(finder, 100);
        NDIlib_find_get_current_sources(finder, &count);
    }
    ASSERT_EQ(count, 1u) << "the sender of this process is listed";

    const NDIlib_source_t* got = nullptr;
    EXPECT_TRUE(WithFailingAllocation(0, [&] { got = NDIlib_find_get_current_sources(finder, &count); }));
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(count, 0u);
    bool changed = true;
    EXPECT_TRUE(WithFailingAllocation(0, [&] { changed = NDIlib_find_wait_for_sources(finder, 0); }));
    EXPECT_FALSE(changed);

    // Afterwards the finder works as before.
    got = NDIlib_find_get_current_sources(finder, &count);
    ASSERT_EQ(count, 1u);
    EXPECT_NE(std::string(got[0].p_ndi_name).find("(Listed)"), std::string::npos);
    NDIlib_find_destroy(finder);
    NDIlib_send_destroy(sender);
}
