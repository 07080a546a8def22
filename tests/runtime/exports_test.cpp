// The runtime's shared library exports the whole contract by name, and
// nothing of its inner workings.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {
const char* const kContract[] = {
    "NDIlib_initialize", "NDIlib_destroy", "NDIlib_find_create_v2", "NDIlib_find_wait_for_sources",
    "NDIlib_find_get_current_sources", "NDIlib_find_destroy", "NDIlib_recv_create_v3", "NDIlib_recv_connect",
    "NDIlib_recv_capture_v2", "NDIlib_recv_free_video_v2", "NDIlib_recv_free_audio_v2", "NDIlib_recv_free_metadata",
    "NDIlib_recv_set_tally", "NDIlib_recv_get_performance", "NDIlib_recv_get_no_connections", "NDIlib_recv_destroy",
    "NDIlib_send_create", "NDIlib_send_send_video_v2", "NDIlib_send_send_audio_v2", "NDIlib_send_send_metadata",
    "NDIlib_send_get_tally", "NDIlib_send_get_no_connections", "NDIlib_send_destroy",
};
}  // namespace

TEST(RuntimeExports, EveryContractFunctionIsExported) {
    void* lib = dlopen(RUNTIME_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kContract) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    // Inner functions stay hidden.
    EXPECT_EQ(dlsym(lib, "_ZN5ndirt3net7StartupEv"), nullptr);
    using InitFn = bool (*)();
    using DestroyFn = void (*)();
    auto init = reinterpret_cast<InitFn>(dlsym(lib, "NDIlib_initialize"));
    auto destroy = reinterpret_cast<DestroyFn>(dlsym(lib, "NDIlib_destroy"));
    ASSERT_TRUE(init && destroy);
    EXPECT_TRUE(init());
    destroy();
    dlclose(lib);
}
