// The console dialog's start-up, control-enabling rule, system menu and end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dialog_fixture.h"

using harness::PumpFor;

TEST_F(ConsoleDialogTest, SourceListHasFourCentredColumns) {
    Open();
    HWND header = reinterpret_cast<HWND>(::SendMessageW(dlg->m_sourceList.m_hWnd, LVM_GETHEADER, 0, 0));
    ASSERT_NE(header, nullptr);
    ASSERT_EQ(::SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 4);
    const struct {
        const wchar_t* heading;
        int width;
    } expected[] = {{L"No:", 50}, {L"Name:", 200}, {L"Addr:", 90}, {L"Port:", 60}};
    for (int i = 0; i < 4; ++i) {
        wchar_t text[64] = {};
        LVCOLUMNW col{};
        col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
        col.pszText = text;
        col.cchTextMax = 64;
        ASSERT_TRUE(dlg->m_sourceList.GetColumn(i, &col));
        EXPECT_STREQ(text, expected[i].heading);
        EXPECT_EQ(col.cx, expected[i].width) << i;
        EXPECT_EQ(col.fmt & LVCFMT_JUSTIFYMASK, LVCFMT_CENTER) << i;
    }
    DWORD ex = dlg->m_sourceList.GetExtendedStyle();
    EXPECT_EQ(ex & (LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES), static_cast<DWORD>(LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES));
}

TEST_F(ConsoleDialogTest, ChecksAndFieldsStartAsDefined) {
    Open();
    EXPECT_EQ(dlg->m_activateLogCheck.GetCheck(), BST_CHECKED);
    EXPECT_EQ(dlg->m_externViewCheck.GetCheck(), BST_UNCHECKED);
    EXPECT_EQ(harness::WindowText(Item(IDC_VIEW_X)), L"0");
    EXPECT_EQ(harness::WindowText(Item(IDC_VIEW_Y)), L"0");
    EXPECT_EQ(harness::WindowText(Item(IDC_VIEW_W)), L"640");
    EXPECT_EQ(harness::WindowText(Item(IDC_VIEW_H)), L"480");
    EXPECT_EQ(harness::WindowText(Item(IDC_SOURCE_NAME)), L"");
    EXPECT_EQ(dlg->m_viewW, 640);
    EXPECT_EQ(dlg->m_viewH, 480);
}

struct EnableCase {
    bool runtimeOk;
    bool list, start, stop, externView;
};

class EnabledStates : public ConsoleDialogTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnabledStates, FollowTheRuntime) {
    const EnableCase& c = GetParam();
    Open(c.runtimeOk);
    EXPECT_EQ(dlg->m_ndiReady, c.runtimeOk ? TRUE : FALSE);
    EXPECT_EQ(::IsWindowEnabled(Item(IDC_SOURCE_LIST)) != 0, c.list);
    EXPECT_EQ(::IsWindowEnabled(Item(IDC_START_RECEIVER)) != 0, c.start);
    EXPECT_EQ(::IsWindowEnabled(Item(IDC_STOP_RECEIVER)) != 0, c.stop);
    EXPECT_EQ(::IsWindowEnabled(Item(IDC_EXTERN_VIEW)) != 0, c.externView);
    for (int id : {IDOK, IDC_CLEAR_LOG, IDC_ACTIVATE_LOG, IDC_VIEW_X, IDC_VIEW_Y, IDC_VIEW_W, IDC_VIEW_H, IDC_LOG_LIST,
                   IDC_SOURCE_NAME}) {
        EXPECT_TRUE(::IsWindowEnabled(Item(id))) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(Runtime, EnabledStates,
                         ::testing::Values(EnableCase{true, true, false, false, true},
                                           EnableCase{false, false, false, false, false}));

TEST_F(ConsoleDialogTest, SystemMenuEndsWithTheAboutEntry) {
    Open();
    HMENU menu = ::GetSystemMenu(dlg->m_hWnd, FALSE);
    ASSERT_NE(menu, nullptr);
    int n = ::GetMenuItemCount(menu);
    ASSERT_GE(n, 2);
    EXPECT_EQ(::GetMenuItemID(menu, n - 1), static_cast<UINT>(IDM_ABOUTBOX));
    wchar_t text[128] = {};
    ::GetMenuStringW(menu, n - 1, text, 128, MF_BYPOSITION);
    EXPECT_STREQ(text, L"&Informationen zu Orvelin...");
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE;
    ASSERT_TRUE(::GetMenuItemInfoW(menu, n - 2, TRUE, &info));
    EXPECT_TRUE(info.fType & MFT_SEPARATOR);
}

// A resource module with both templates and the icon but no string 101.
TEST_F(ConsoleDialogTest, EmptyAboutStringAddsNothingToTheSystemMenu) {
    HMODULE module = ::LoadLibraryW(L"orvelin_res_nostring.dll");
    ASSERT_NE(module, nullptr);
    AfxSetResourceHandle(module);
    Open();
    AfxSetResourceHandle(nullptr);
    HMENU menu = ::GetSystemMenu(dlg->m_hWnd, FALSE);
    ASSERT_NE(menu, nullptr);
    int n = ::GetMenuItemCount(menu);
    ASSERT_GE(n, 1);
    for (int i = 0; i < n; ++i) EXPECT_NE(::GetMenuItemID(menu, i), static_cast<UINT>(IDM_ABOUTBOX));
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE;
    ASSERT_TRUE(::GetMenuItemInfoW(menu, n - 1, TRUE, &info));
    EXPECT_FALSE(info.fType & MFT_SEPARATOR) << "a separator with no entry after it";
    // Everything else started: the runtime is up and the rule was applied.
    EXPECT_TRUE(dlg->m_ndiReady);
    EXPECT_TRUE(::IsWindowEnabled(Item(IDC_SOURCE_LIST)));
    Close();
    ::FreeLibrary(module);
}

struct SysCommandCase {
    UINT id;
    bool opensAbout;
};

class SystemCommands : public ConsoleDialogTest, public ::testing::WithParamInterface<SysCommandCase> {};

TEST_P(SystemCommands, OnlyTheAboutRangeOpensTheAboutBox) {
    Open();
    CWinApp app;  // the console is the main window, as in the real run
    app.m_pMainWnd = dlg.get();
    bool seen = false;
    bool stillThere = false;
    // Runs inside the about box's own modal loop if it opened.
    harness::RunSoon([&] {
        auto found = harness::ThreadWindowsTitled(L"Informationen zu Orvelin");
        seen = !found.empty();
        for (HWND h : found) {
            // The console takes no input while the about box is open.
            stillThere = !::IsWindowEnabled(dlg->m_hWnd);
            ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        }
    });
    ::SendMessageW(dlg->m_hWnd, WM_SYSCOMMAND, GetParam().id, 0);
    PumpFor(120);  // lets the timer run when no modal loop took it
    EXPECT_EQ(seen, GetParam().opensAbout);
    if (GetParam().opensAbout) {
        EXPECT_TRUE(stillThere);
    }
    // Back to the console as it was.
    EXPECT_TRUE(harness::ThreadWindowsTitled(L"Informationen zu Orvelin").empty());
    EXPECT_TRUE(::IsWindow(dlg->m_hWnd));
    EXPECT_TRUE(::IsWindowEnabled(dlg->m_hWnd));
    EXPECT_EQ(dlg->m_activateLogCheck.GetCheck(), BST_CHECKED);
}

INSTANTIATE_TEST_SUITE_P(Ids, SystemCommands,
                         ::testing::Values(SysCommandCase{0x10, true}, SysCommandCase{0x11, true},
                                           SysCommandCase{0x1F, true}, SysCommandCase{0x20, false},
                                           SysCommandCase{0x00, false}));

TEST_F(ConsoleDialogTest, OtherSystemCommandsGetTheDefaultHandling) {
    Open();
    ::SendMessageW(dlg->m_hWnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    PumpFor(50);
    EXPECT_TRUE(::IsIconic(dlg->m_hWnd));
    ::SendMessageW(dlg->m_hWnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    PumpFor(50);
    EXPECT_FALSE(::IsIconic(dlg->m_hWnd));
}

TEST_F(ConsoleDialogTest, IconsAndDragIcon) {
    Open();
    ASSERT_NE(dlg->m_hIcon, nullptr);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg->m_hWnd, WM_GETICON, ICON_BIG, 0)), dlg->m_hIcon);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg->m_hWnd, WM_GETICON, ICON_SMALL, 0)), dlg->m_hIcon);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg->m_hWnd, WM_QUERYDRAGICON, 0, 0)), dlg->m_hIcon);
}

TEST_F(ConsoleDialogTest, PreviewAreaTakesThePlaceholdersPlaceAndThePlaceholderGoes) {
    Open();
    EXPECT_EQ(Item(IDC_PREVIEW), nullptr);
    // The window rectangle of a bordered static is its template place and size,
    // mapped to pixels the way the dialog manager creates the control.
    RECT units = harness::MapControlRect(dlg->m_hWnd, 322, 7, 406, 296);
    EXPECT_EQ(dlg->m_previewRect.left, units.left);
    EXPECT_EQ(dlg->m_previewRect.top, units.top);
    EXPECT_EQ(dlg->m_previewRect.right, units.right);
    EXPECT_EQ(dlg->m_previewRect.bottom, units.bottom);
}

TEST_F(ConsoleDialogTest, ResizingMovesNothing) {
    Open();
    RECT before{}, after{};
    ::GetWindowRect(Item(IDC_LOG_LIST), &before);
    RECT preview = dlg->m_previewRect;
    RECT frame{};
    ::GetWindowRect(dlg->m_hWnd, &frame);
    ::SetWindowPos(dlg->m_hWnd, nullptr, 0, 0, frame.right - frame.left + 200, frame.bottom - frame.top + 100,
                   SWP_NOMOVE | SWP_NOZORDER);
    PumpFor(30);
    ::GetWindowRect(Item(IDC_LOG_LIST), &after);
    EXPECT_EQ(after.right - after.left, before.right - before.left);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top);
    EXPECT_EQ(dlg->m_previewRect.left, preview.left);
    EXPECT_EQ(dlg->m_previewRect.bottom, preview.bottom);
}

TEST_F(ConsoleDialogTest, RuntimeReleasedOnlyAfterASuccessfulStart) {
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "runtime ok" : "runtime failed");
        ndifake::Reset();
        Open(ok);
        ASSERT_NE(dlg->m_memDC.GetSafeHdc(), nullptr);
        COrvelinDlg* raw = dlg.get();
        ::DestroyWindow(raw->m_hWnd);
        PumpFor(0);
        EXPECT_EQ(raw->m_memDC.GetSafeHdc(), nullptr);
        std::vector<std::string> calls = ndifake::Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "NDIlib_initialize");
        EXPECT_EQ(ndifake::CountCalls("NDIlib_initialize"), 1);
        EXPECT_EQ(ndifake::CountCalls("NDIlib_destroy"), ok ? 1 : 0);
        if (ok) {
            EXPECT_EQ(calls.back(), "NDIlib_destroy");
        }
        EXPECT_EQ(raw->m_findThread, nullptr);
        EXPECT_EQ(raw->m_recvThread, nullptr);
        dlg.reset();
    }
}

TEST_F(ConsoleDialogTest, StopRoutinesOnEmptySlotsOnlyNullTheMembers) {
    Open();
    dlg->StopReceiveThread();
    dlg->StopReceiveThread();
    EXPECT_EQ(dlg->m_recvThread, nullptr);
    EXPECT_EQ(dlg->m_recvStopEvent, nullptr);
    EXPECT_EQ(dlg->m_frameLock, nullptr);
}
