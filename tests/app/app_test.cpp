// The application object: start-up, the modal run of the console, and the
// clean-up that follows however the console was closed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "OrvelinApp.h"
#include "fake/ndi_fake.h"
#include "resource.h"
#include "support/ui_harness.h"

namespace {

using CloseAction = std::function<void(HWND)>;

struct CloseCase {
    const char* name;
    CloseAction close;
};

// Closes the console from inside its modal loop, once it shows.
void CloseConsoleWhenItShows(const CloseAction& close, bool* shown) {
    harness::RunSoon([close, shown] {
        auto found = harness::ThreadWindowsTitled(L"Orvelin Test Tool");
        if (found.empty()) {
            CloseConsoleWhenItShows(close, shown);
            return;
        }
        *shown = true;
        close(found.front());
    });
}

}  // namespace

class AppRun : public ::testing::TestWithParam<CloseCase> {};

TEST_P(AppRun, InitInstanceRunsTheConsoleAndReturnsFalse) {
    ndifake::Reset();
    COrvelinApp app;
    EXPECT_EQ(app.m_dwRestartManagerSupportFlags, static_cast<DWORD>(AFX_RESTART_MANAGER_SUPPORT_RESTART));
    bool shown = false;
    CloseConsoleWhenItShows(GetParam().close, &shown);
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(shown);
    EXPECT_TRUE(harness::ThreadWindowsTitled(L"Orvelin Test Tool").empty());
    EXPECT_EQ(app.m_pMainWnd, nullptr) << "the destroyed console is no longer the main window";
    EXPECT_EQ(AfxGetMainWnd(), nullptr);
    EXPECT_EQ(afxShellManager, nullptr) << "shell manager deleted";
    EXPECT_EQ(CMFCVisualManager::GetDefaultManagerClass(), nullptr) << "visual manager cleaned up";
    EXPECT_EQ(app.m_strRegistryKey, L"Vom lokalen Anwendungs-Assistenten generierte Anwendungen");
    EXPECT_TRUE(app.m_bRestartRegistered);
    EXPECT_EQ(ndifake::CountCalls("NDIlib_initialize"), 1);
    EXPECT_EQ(ndifake::CountCalls("NDIlib_destroy"), 1);
    EXPECT_EQ(ndifake::Calls().back(), "NDIlib_destroy");
}

INSTANTIATE_TEST_SUITE_P(
    Closing, AppRun,
    ::testing::Values(
        CloseCase{"CloseButton", [](HWND h) { ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(h, IDOK))); }},
        CloseCase{"Escape", [](HWND h) { ::PostMessageW(::GetDlgItem(h, IDOK), WM_KEYDOWN, VK_ESCAPE, 0); }},
        CloseCase{"SystemMenuClose", [](HWND h) { ::PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0); }}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST(AppStart, WithoutTheConsoleTemplateNoWindowShowsAndInitInstanceStillReturnsFalse) {
    ndifake::Reset();
    COrvelinApp app;
    // A module that holds no dialog templates.
    AfxSetResourceHandle(::GetModuleHandleW(L"kernel32.dll"));
    int windows = 0;
    {
        harness::RefuseWindowCreation watch;
        EXPECT_FALSE(app.InitInstance());
        windows = watch.attempts();
    }
    AfxSetResourceHandle(nullptr);
    EXPECT_EQ(windows, 0) << "no window of any kind was even tried";
    EXPECT_EQ(app.m_pMainWnd, nullptr) << "the console object that never got a window is not left behind";
    EXPECT_EQ(ndifake::CountCalls("NDIlib_initialize"), 0);
    EXPECT_EQ(afxShellManager, nullptr);
}

TEST(AppStart, FrameworkEntryNamesTheAppAfterTheExecutableAndEndsWithoutALoop) {
    ndifake::Reset();
    COrvelinApp app;
    bool shown = false;
    CloseConsoleWhenItShows([](HWND h) { ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }, &shown);
    EXPECT_EQ(AfxWinMain(::GetModuleHandleW(nullptr)), 0);
    EXPECT_TRUE(shown);
    EXPECT_EQ(app.m_pMainWnd, nullptr);
    EXPECT_EQ(app.m_strAppName, L"app_test");
}
