// The runtime DLL beside the console exports the whole contract by name.
#include <gtest/gtest.h>
#include <windows.h>

TEST(RuntimeDll, ExportsEveryContractFunction) {
    // Loaded by file name alone, so the normal DLL search order applies, and that order starts
    // with the folder of the test program.
    HMODULE dll = ::LoadLibraryW(L"Processing.NDI.Lib.x64.dll");
    ASSERT_NE(dll, nullptr);
    const char* const names[] = {
        "NDIlib_initialize", "NDIlib_destroy", "NDIlib_find_create_v2", "NDIlib_find_wait_for_sources",
        "NDIlib_find_get_current_sources", "NDIlib_find_destroy", "NDIlib_recv_create_v3", "NDIlib_recv_connect",
        "NDIlib_recv_capture_v2", "NDIlib_recv_free_video_v2", "NDIlib_recv_free_audio_v2", "NDIlib_recv_free_metadata",
        "NDIlib_recv_set_tally", "NDIlib_recv_get_performance", "NDIlib_recv_get_no_connections", "NDIlib_recv_destroy",
        "NDIlib_send_create", "NDIlib_send_send_video_v2", "NDIlib_send_send_audio_v2", "NDIlib_send_send_metadata",
        "NDIlib_send_get_tally", "NDIlib_send_get_no_connections", "NDIlib_send_destroy",
    };
    // EXPECT rather than ASSERT, so each missing export is reported by name and the loop still
    // checks the rest.
    for (const char* name : names) EXPECT_NE(::GetProcAddress(dll, name), nullptr) << name;
    auto init = reinterpret_cast<bool (*)()>(::GetProcAddress(dll, "NDIlib_initialize"));
    auto destroy = reinterpret_cast<void (*)()>(::GetProcAddress(dll, "NDIlib_destroy"));
    ASSERT_TRUE(init && destroy);
    // Resolving every name is not enough: the runtime must also start, and it is shut down again
    // before the library is unloaded.
    EXPECT_TRUE(init());
    destroy();
    ::FreeLibrary(dll);
}
