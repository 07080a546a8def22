// Discovery through the real dialog: the worker, the source list, the
// control-enabling rule, and how the worker is stopped.
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "support/dialog_fixture.h"

#include <tlhelp32.h>
#include "workers/WorkerControl.h"

using harness::PumpFor;
using harness::PumpUntil;
using ndifake::Source;

namespace {

std::vector<std::vector<std::wstring>> Rows(CListCtrl& list) {
    std::vector<std::vector<std::wstring>> rows;
    for (int i = 0; i < list.GetItemCount(); ++i) {
        std::vector<std::wstring> row;
        for (int c = 0; c < 4; ++c) row.push_back(list.GetItemText(i, c).str());
        rows.push_back(row);
    }
    return rows;
}

std::wstring Wide(const char* text) {
    wchar_t buffer[300] = {};
    ::MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, buffer, 300);
    return buffer;
}

int ThreadsOfThisProcess() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    int n = 0;
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
    }
    ::CloseHandle(snap);
    return n;
}

HANDLE Duplicate(HANDLE h) {
    HANDLE copy = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

DWORD ExitCodeOf(HANDLE thread) {
    DWORD code = 0;
    ::GetExitCodeThread(thread, &code);
    return code;
}

}  // namespace

class DiscoveryTest : public ConsoleDialogTest {
protected:
    bool WaitRows(int n) {
        return PumpUntil([&] { return dlg->m_sourceList.GetItemCount() == n; }, 4000);
    }
};

TEST_F(DiscoveryTest, SourcesAppearInRuntimeOrderAndVanish) {
    Open();
    ASSERT_NE(dlg->m_findThread, nullptr);
    ndifake::SetSources({{"HOST (Cam 1)", "10.0.0.7:5961"},
                         {std::nullopt, "10.0.0.9:1"},
                         {"HOST (Cam 2)", "fe80::1:5962"},
                         {"", "10.0.0.9:2"},
                         {"OTHER (Desk)", "192.168.1.4"},
                         {"\xC4rger (\xE9t\xE9)", std::nullopt}});
    ASSERT_TRUE(WaitRows(4));
    auto rows = Rows(dlg->m_sourceList);
    EXPECT_EQ(rows[0], (std::vector<std::wstring>{L" 1", L"HOST (Cam 1)", L"10.0.0.7", L"5961"}));
    EXPECT_EQ(rows[1], (std::vector<std::wstring>{L" 2", L"HOST (Cam 2)", L"fe80::1", L"5962"}));
    EXPECT_EQ(rows[2], (std::vector<std::wstring>{L" 3", L"OTHER (Desk)", L"192.168.1.4", L""}));
    EXPECT_EQ(rows[3], (std::vector<std::wstring>{L" 4", Wide("\xC4rger (\xE9t\xE9)"), L"", L""}));
    EXPECT_TRUE(::IsWindowEnabled(dlg->m_sourceList.m_hWnd));

    ndifake::SetSources({{"HOST (Cam 2)", "10.0.0.8:80"}});
    ASSERT_TRUE(WaitRows(1));
    EXPECT_EQ(Rows(dlg->m_sourceList)[0], (std::vector<std::wstring>{L" 1", L"HOST (Cam 2)", L"10.0.0.8", L"80"}));

    ndifake::SetSources({});
    ASSERT_TRUE(WaitRows(0));
    EXPECT_EQ(dlg->m_sources.GetSize(), 0);
}

TEST_F(DiscoveryTest, TwelveSourcesAreNumberedWithTwoCharacters) {
    Open();
    std::vector<Source> many;
    for (int i = 0; i < 12; ++i) many.push_back({"H (S" + std::to_string(i) + ")", "1.2.3.4:" + std::to_string(100 + i)});
    ndifake::SetSources(many);
    ASSERT_TRUE(WaitRows(12));
    EXPECT_EQ(dlg->m_sourceList.GetItemText(8, 0), L" 9");
    EXPECT_EQ(dlg->m_sourceList.GetItemText(9, 0), L"10");
    EXPECT_EQ(dlg->m_sourceList.GetItemText(11, 3), L"111");
}

TEST_F(DiscoveryTest, NoChangeMeansNoFetchAndNoRebuild) {
    Open();
    ndifake::SetSources({{"HOST (A)", "1.1.1.1:1"}});
    ASSERT_TRUE(WaitRows(1));
    int fetches = ndifake::CountCalls("NDIlib_find_get_current_sources");
    EXPECT_EQ(fetches, 1);
    // Mark the row; a rebuild would replace it.
    dlg->m_sourceList.SetItemText(0, 1, L"marked");
    PumpFor(700);
    EXPECT_EQ(ndifake::CountCalls("NDIlib_find_get_current_sources"), fetches);
    EXPECT_EQ(dlg->m_sourceList.GetItemText(0, 1), L"marked");
    // A reported change rebuilds even when the set is the same.
    ndifake::SignalSourcesChanged();
    ASSERT_TRUE(PumpUntil([&] { return dlg->m_sourceList.GetItemText(0, 1) == L"HOST (A)"; }, 4000));
}

TEST_F(DiscoveryTest, StartIsEnabledExactlyWhileARowIsSelected) {
    Open();
    ndifake::SetSources({{"HOST (A)", "1.1.1.1:1"}, {"HOST (B)", "1.1.1.2:2"}});
    ASSERT_TRUE(WaitRows(2));
    HWND start = dlg->m_startButton.m_hWnd;
    EXPECT_FALSE(::IsWindowEnabled(start));
    dlg->m_sourceList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_TRUE(::IsWindowEnabled(start));
    dlg->m_sourceList.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);  // moves the single selection
    EXPECT_TRUE(::IsWindowEnabled(start));
    dlg->m_sourceList.SetItemState(1, 0, LVIS_SELECTED);
    EXPECT_FALSE(::IsWindowEnabled(start));
    // Focus alone does not re-apply the rule: force the button on, change focus.
    ::EnableWindow(start, TRUE);
    dlg->m_sourceList.SetItemState(0, LVIS_FOCUSED, LVIS_FOCUSED);
    EXPECT_TRUE(::IsWindowEnabled(start));
    ::EnableWindow(start, FALSE);

    // A refresh drops the selection.
    dlg->m_sourceList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    ndifake::SetSources({{"HOST (A)", "1.1.1.1:1"}, {"HOST (C)", "1.1.1.3:3"}});
    ASSERT_TRUE(PumpUntil([&] { return dlg->m_sourceList.GetItemText(1, 1) == L"HOST (C)"; }, 4000));
    EXPECT_EQ(dlg->m_sourceList.GetSelectedCount(), 0u);
}

TEST_F(DiscoveryTest, WorkerWaitingForAHeldLockStillStopsWithinItsWait) {
    Open();
    ndifake::SetSources({{"HOST (A)", "1.1.1.1:1"}});
    ASSERT_TRUE(WaitRows(1));
    // The user-interface side holds the lock; the worker gets a change.
    ASSERT_EQ(::WaitForSingleObject(dlg->m_sourcesLock, INFINITE), WAIT_OBJECT_0);
    ndifake::SetSources({{"HOST (B)", "1.1.1.2:2"}});
    PumpFor(300);
    HANDLE thread = Duplicate(dlg->m_findThread);
    DWORD t0 = ::GetTickCount();
    dlg->StopFindThread();
    DWORD took = ::GetTickCount() - t0;
    EXPECT_LT(took, 4000u);
    EXPECT_EQ(ExitCodeOf(thread), workers::kExitStopped);
    ::CloseHandle(thread);
    EXPECT_EQ(dlg->m_findThread, nullptr);
    EXPECT_EQ(dlg->m_findStopEvent, nullptr);
    EXPECT_EQ(dlg->m_sourcesLock, nullptr);
    EXPECT_EQ(dlg->m_sources.GetSize(), 0);
    EXPECT_EQ(ndifake::LiveFinders(), 0);
    dlg->StopFindThread();  // a second call is harmless
    EXPECT_EQ(dlg->m_findThread, nullptr);
}

TEST_F(DiscoveryTest, WorkerThatEndedByItselfIsClosedWithoutWaiting) {
    ndifake::SetFindCreateFails(true);
    Open();
    ASSERT_NE(dlg->m_findThread, nullptr) << "the slot stays occupied";
    ASSERT_TRUE(PumpUntil([&] { return ExitCodeOf(dlg->m_findThread) != STILL_ACTIVE; }, 3000));
    EXPECT_EQ(ExitCodeOf(dlg->m_findThread), workers::kExitNoNdiObject);
    DWORD t0 = ::GetTickCount();
    dlg->StopFindThread();
    EXPECT_LT(::GetTickCount() - t0, 200u);
    EXPECT_EQ(dlg->m_findThread, nullptr);
}

TEST_F(DiscoveryTest, WorkerStuckInTheRuntimeIsTerminatedAfterFiveSeconds) {
    Open();
    PumpFor(100);
    ndifake::SetFindWaitHangMs(20000);
    ndifake::SignalSourcesChanged();  // wake the current wait so the next one hangs
    PumpFor(300);
    HANDLE thread = Duplicate(dlg->m_findThread);
    DWORD t0 = ::GetTickCount();
    dlg->StopFindThread();
    DWORD took = ::GetTickCount() - t0;
    EXPECT_GE(took, 4800u);
    EXPECT_LT(took, 7000u);
    EXPECT_EQ(ExitCodeOf(thread), workers::kExitTerminated);
    ::CloseHandle(thread);
    EXPECT_EQ(dlg->m_findThread, nullptr);
    ndifake::SetFindWaitHangMs(0);
}

TEST(DiscoveryWorker, NullArgumentEndsWithFive) { EXPECT_EQ(FindThreadProc(nullptr), workers::kExitNoArgument); }

TEST_F(DiscoveryTest, ClosingLeavesNoThreadAndNoHandle) {
    Open();  // warm-up: the first window of a process makes lasting objects
    Close();
    ndifake::Reset();
    ndifake::SetMaxWaitMs(100);
    PumpFor(100);
    DWORD handles = harness::HandleCount();
    int threads = ThreadsOfThisProcess();
    for (int round = 0; round < 3; ++round) {
        Open();
        ndifake::SetSources({{"HOST (A)", "1.1.1.1:1"}});
        ASSERT_TRUE(WaitRows(1));
        Close();
    }
    PumpFor(100);
    EXPECT_EQ(ThreadsOfThisProcess(), threads);
    EXPECT_EQ(harness::HandleCount(), handles);
    EXPECT_EQ(ndifake::LiveFinders(), 0);
}
