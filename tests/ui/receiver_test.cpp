// Receiving through the real dialog: start and stop, the receiver worker's
// handling of every frame type, the frame bitmap it fills, and the log.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "support/dialog_fixture.h"

#include <psapi.h>

#include <algorithm>
#include "workers/ReceiveThread.h"
#include "workers/WorkerControl.h"

using harness::PumpFor;
using harness::PumpUntil;
using ndifake::Frame;
using ndifake::MakeOther;
using ndifake::MakeVideo;

namespace {

// Every WM_RECEIVER_EVENT that reaches this thread's queue, by wParam.
std::vector<WPARAM>* g_events = nullptr;
HHOOK g_hook = nullptr;

LRESULT CALLBACK WatchPosted(int code, WPARAM wParam, LPARAM lParam) {
    const MSG* msg = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == WM_RECEIVER_EVENT && g_events) {
        g_events->push_back(msg->wParam);
    }
    return ::CallNextHookEx(g_hook, code, wParam, lParam);
}

const wchar_t* kSource = L"HOST (Cam)";

}  // namespace

class ReceiverTest : public ConsoleDialogTest {
protected:
    void SetUp() override {
        ConsoleDialogTest::SetUp();
        g_events = &events;
        g_hook = ::SetWindowsHookExW(WH_GETMESSAGE, &WatchPosted, nullptr, ::GetCurrentThreadId());
    }
    void TearDown() override {
        ConsoleDialogTest::TearDown();
        ::UnhookWindowsHookEx(g_hook);
        g_events = nullptr;
    }

    // Opens the dialog with one listed source, selected.
    void OpenWithSource(const char* listed = "HOST (Cam)") {
        Open();
        ndifake::SetSources({{listed, "127.0.0.1:5961"}});
        ASSERT_TRUE(PumpUntil([&] { return dlg->m_sourceList.GetItemCount() == 1; }, 4000));
        dlg->m_sourceList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    }

    void ClickStart() {
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_START_RECEIVER, BN_CLICKED),
                       reinterpret_cast<LPARAM>(dlg->m_startButton.m_hWnd));
    }
    void ClickStop() {
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_STOP_RECEIVER, BN_CLICKED),
                       reinterpret_cast<LPARAM>(dlg->m_stopButton.m_hWnd));
    }
    void ClickClearLog() {
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_CLEAR_LOG, BN_CLICKED), 0);
    }

    void Start() {
        OpenWithSource();
        ClickStart();
        ASSERT_NE(dlg->m_recvThread, nullptr);
    }

    std::vector<std::wstring> Log() {
        std::vector<std::wstring> lines;
        for (int i = 0; i < dlg->m_logList.GetCount(); ++i) {
            CString s;
            dlg->m_logList.GetText(i, s);
            lines.push_back(s.str());
        }
        return lines;
    }

    bool WaitLog(size_t n) {
        return PumpUntil([&] { return static_cast<size_t>(dlg->m_logList.GetCount()) >= n; }, 4000);
    }

    // Feeds frames one at a time and waits until each is handled.
    void Feed(const std::vector<Frame>& frames) {
        for (const Frame& f : frames) {
            size_t before = events.size();
            ndifake::PushFrame(f);
            ASSERT_TRUE(PumpUntil([&] { return events.size() > before; }, 4000));
        }
        PumpFor(20);
    }

    std::wstring SourceNameField() { return harness::WindowText(dlg->m_sourceNameEdit.m_hWnd); }

    std::vector<WPARAM> events;
};

TEST_F(ReceiverTest, StartCreatesAnUnconnectedReceiverAndConnectsByNameOnly) {
    Start();
    EXPECT_EQ(SourceNameField(), kSource);
    EXPECT_FALSE(::IsWindowEnabled(dlg->m_startButton.m_hWnd));
    EXPECT_TRUE(::IsWindowEnabled(dlg->m_stopButton.m_hWnd));
    NDIlib_recv_create_v3_t settings = ndifake::LastRecvCreate();
    EXPECT_EQ(settings.source_to_connect_to.p_ndi_name, nullptr);
    EXPECT_EQ(settings.source_to_connect_to.p_url_address, nullptr);
    EXPECT_EQ(settings.color_format, NDIlib_recv_color_format_BGRX_BGRA);
    EXPECT_EQ(settings.bandwidth, NDIlib_recv_bandwidth_highest);
    EXPECT_FALSE(settings.allow_video_fields);
    EXPECT_EQ(settings.p_ndi_recv_name, nullptr);
    ASSERT_TRUE(ndifake::LastConnectName().has_value());
    EXPECT_EQ(*ndifake::LastConnectName(), "HOST (Cam)");
    EXPECT_FALSE(ndifake::LastConnectHadAddress());
    ASSERT_TRUE(PumpUntil([] { return ndifake::CountCalls("NDIlib_recv_capture_v2") > 0; }, 4000));

    ClickStop();
    EXPECT_EQ(dlg->m_recvThread, nullptr);
    EXPECT_EQ(dlg->m_recvStopEvent, nullptr);
    EXPECT_EQ(dlg->m_frameLock, nullptr);
    EXPECT_EQ(SourceNameField(), L"");
    EXPECT_TRUE(::IsWindowEnabled(dlg->m_startButton.m_hWnd));
    EXPECT_FALSE(::IsWindowEnabled(dlg->m_stopButton.m_hWnd));
    EXPECT_EQ(ndifake::LiveReceivers(), 0);
    // The receiver was created unconnected, then connected, and only then
    // captured from; nothing captured from it once it was destroyed.
    std::vector<std::string> calls = ndifake::Calls();
    auto first = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    auto last = [&](const char* name) {
        auto it = std::find(calls.rbegin(), calls.rend(), name);
        return it == calls.rend() ? -1 : calls.rend() - it - 1;
    };
    EXPECT_LT(first("NDIlib_recv_create_v3"), first("NDIlib_recv_connect"));
    EXPECT_LT(first("NDIlib_recv_connect"), first("NDIlib_recv_capture_v2"));
    EXPECT_EQ(ndifake::CountCalls("NDIlib_recv_destroy"), 1);
    EXPECT_LT(last("NDIlib_recv_capture_v2"), first("NDIlib_recv_destroy"));
    EXPECT_EQ(ndifake::CapturesWithAudioOrMetadataRecord(), 0);
}

TEST_F(ReceiverTest, VideoLinesShortThenLongWithTheInterval) {
    Start();
    Feed({MakeVideo(1920, 1080, 1000000, 77), MakeVideo(1920, 1080, 1000400, 78)});
    ASSERT_TRUE(WaitLog(2));
    auto log = Log();
    EXPECT_EQ(log[0], L"     1 :  new video data  ( 1920 x 1080 )  ( 77 ) ");
    EXPECT_EQ(log[1], L"     2 :  new video data  ( 1920 x 1080 )  ( 78 , 0.0400 ms ) ");
    EXPECT_EQ(dlg->m_logList.GetCurSel(), 1);
    EXPECT_EQ(ndifake::TallyCalls(), 2);
    EXPECT_TRUE(ndifake::LastTally().on_program);
    EXPECT_TRUE(ndifake::LastTally().on_preview);
    EXPECT_EQ(events, (std::vector<WPARAM>{1, 1}));
}

TEST_F(ReceiverTest, PixelsAreTheFramesBytesAndEqualSizesReuseTheBitmap) {
    Start();
    Frame a = MakeVideo(1280, 720, 10, 0, NDIlib_FourCC_video_type_BGRA, 3);
    Frame b = MakeVideo(1280, 720, 20, 0, NDIlib_FourCC_video_type_BGRX, 9);
    Feed({a});
    HBITMAP first = dlg->m_frame.m_hBitmap;
    ASSERT_NE(first, nullptr);
    Feed({b});
    EXPECT_EQ(dlg->m_frame.m_hBitmap, first) << "same size reuses the bitmap";
    ASSERT_EQ(dlg->m_frame.m_bmi.bmiHeader.biSizeImage, b.data.size());
    EXPECT_EQ(memcmp(dlg->m_frame.m_pBits, b.data.data(), b.data.size()), 0);

    Frame c = MakeVideo(1920, 1080, 30, 0, NDIlib_FourCC_video_type_RGBA, 5);
    Feed({c});
    EXPECT_EQ(dlg->m_frame.m_bmi.bmiHeader.biWidth, 1920);
    EXPECT_EQ(dlg->m_frame.m_bmi.bmiHeader.biHeight, -1080);
    EXPECT_EQ(memcmp(dlg->m_frame.m_pBits, c.data.data(), c.data.size()), 0) << "bytes copied unchanged, not reordered";
    Frame d = MakeVideo(64, 48, 40, 0, NDIlib_FourCC_video_type_RGBX, 7);
    Feed({d});
    EXPECT_EQ(memcmp(dlg->m_frame.m_pBits, d.data.data(), d.data.size()), 0);
    EXPECT_EQ(ndifake::TallyCalls(), 4);
    EXPECT_EQ(ndifake::VideoFreed(), 4);
    EXPECT_EQ(ndifake::BadFrees(), 0);
}

TEST_F(ReceiverTest, PaddedRowsAreCopiedRowByRow) {
    Start();
    const int w = 100, h = 30, stride = w * 4 + 48;
    Frame f = MakeVideo(w, h, 10, 0, NDIlib_FourCC_video_type_BGRA, 4, stride);
    Feed({f});
    ASSERT_NE(dlg->m_frame.m_hBitmap, nullptr);
    for (int y = 0; y < h; ++y) {
        ASSERT_EQ(memcmp(dlg->m_frame.m_pBits + y * w * 4, f.data.data() + y * stride, w * 4), 0) << "row " << y;
    }
    // A stride shorter than a row cannot be read: no picture, the frame goes back.
    Frame bad = MakeVideo(w, h, 20, 0, NDIlib_FourCC_video_type_BGRA, 5, w * 4 - 4);
    Feed({bad});
    auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], L"     3 :  unsupported image mode");
    EXPECT_EQ(ndifake::TallyCalls(), 1);
    EXPECT_EQ(ndifake::OutstandingVideo(), 0);
}

TEST_F(ReceiverTest, UnsupportedFormatLogsTwoLinesAndLeavesThePictureAlone) {
    Start();
    Frame shown = MakeVideo(32, 16, 1000, 1, NDIlib_FourCC_video_type_BGRA, 2);
    Feed({shown});
    HBITMAP bitmap = dlg->m_frame.m_hBitmap;
    Feed({MakeVideo(32, 16, 1400, 2, NDIlib_FourCC_video_type_UYVY, 8), MakeVideo(32, 16, 1800, 3)});
    auto log = Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], L"     2 :  new video data  ( 32 x 16 )  ( 2 , 0.0400 ms ) ");
    EXPECT_EQ(log[2], L"     3 :  unsupported image mode");
    // The frame that was not shown still counts for the next interval.
    EXPECT_EQ(log[3], L"     4 :  new video data  ( 32 x 16 )  ( 3 , 0.0400 ms ) ");
    EXPECT_EQ(events, (std::vector<WPARAM>{1, 1, 1}));
    EXPECT_EQ(ndifake::TallyCalls(), 2);
    EXPECT_EQ(dlg->m_frame.m_hBitmap, bitmap);
    EXPECT_EQ(ndifake::VideoFreed(), 3);
}

TEST_F(ReceiverTest, UnsupportedFrameChangesNoPixel) {
    Start();
    Frame shown = MakeVideo(16, 8, 1, 0, NDIlib_FourCC_video_type_BGRA, 2);
    Feed({shown, MakeVideo(16, 8, 2, 0, NDIlib_FourCC_video_type_NV12, 9)});
    EXPECT_EQ(memcmp(dlg->m_frame.m_pBits, shown.data.data(), shown.data.size()), 0);
    EXPECT_EQ(dlg->m_pending & 2u, 0u);
}

TEST_F(ReceiverTest, ZeroSizeFrameCannotMakeABitmapAndKeepsTheOldOne) {
    Start();
    Feed({MakeVideo(40, 20, 1, 5)});
    HBITMAP bitmap = dlg->m_frame.m_hBitmap;
    Feed({MakeVideo(0, 20, 2, 6), MakeVideo(40, 0, 3, 7)});
    auto log = Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], L"     2 :  new video data  ( 0 x 20 )  ( 6 , 0.0001 ms ) ");
    EXPECT_EQ(log[2], L"     3 :  create image buffer failed");
    EXPECT_EQ(log[4], L"     5 :  create image buffer failed");
    EXPECT_EQ(dlg->m_frame.m_hBitmap, bitmap);
    EXPECT_EQ(dlg->m_frame.m_bmi.bmiHeader.biWidth, 40);
    EXPECT_EQ(ndifake::TallyCalls(), 1);
    EXPECT_EQ(ndifake::OutstandingVideo(), 0);
}

TEST_F(ReceiverTest, FailedBitmapCreationShowsNoPictureAndTheNextFrameTriesAgain) {
    Start();
    // Fill this process's graphics object table so that the bitmap section of
    // the first picture cannot be made.
    std::vector<HBITMAP> hog;
    for (HBITMAP h; hog.size() < 1000000 && (h = ::CreateBitmap(1, 1, 1, 32, nullptr)) != nullptr;) hog.push_back(h);
    ASSERT_FALSE(hog.empty());
    ndifake::PushFrame(MakeVideo(48, 24, 1, 3));
    // Wait for the worker without running this thread's messages (painting
    // needs graphics objects too), then give the table back.
    for (int i = 0; i < 400 && ndifake::VideoFreed() < 1; ++i) ::Sleep(10);
    for (HBITMAP h : hog) ::DeleteObject(h);
    ASSERT_EQ(ndifake::VideoFreed(), 1);
    ASSERT_TRUE(WaitLog(2));
    auto log = Log();
    EXPECT_EQ(log[0], L"     1 :  new video data  ( 48 x 24 )  ( 3 ) ");
    EXPECT_EQ(log[1], L"     2 :  create image buffer failed");
    EXPECT_EQ(dlg->m_frame.m_hBitmap, nullptr);
    EXPECT_EQ(dlg->m_frame.m_pBits, nullptr);
    EXPECT_EQ(dlg->m_frame.m_bmi.bmiHeader.biWidth, 48) << "the header holds the size asked for";
    EXPECT_EQ(ndifake::TallyCalls(), 0) << "no picture was shown";
    // The preview draws no picture although the header holds a size.
    ::InvalidateRect(dlg->m_hWnd, nullptr, FALSE);
    ::UpdateWindow(dlg->m_hWnd);
    HDC dc = ::GetDC(dlg->m_hWnd);
    COLORREF c = ::GetPixel(dc, dlg->m_previewRect.left + 5, dlg->m_previewRect.top + 5);
    ::ReleaseDC(dlg->m_hWnd, dc);
    EXPECT_EQ(c, RGB(40, 40, 70));
    // The next picture of the same size makes the bitmap it needs.
    Feed({MakeVideo(48, 24, 2, 4)});
    EXPECT_NE(dlg->m_frame.m_hBitmap, nullptr);
    EXPECT_EQ(ndifake::TallyCalls(), 1);
    EXPECT_EQ(Log().size(), 3u);
}

TEST_F(ReceiverTest, UndefinedTimestampMakesTheNextLineShortAgain) {
    Start();
    Feed({MakeVideo(8, 8, 100, 1), MakeVideo(8, 8, LLONG_MAX, 2), MakeVideo(8, 8, 300, 3)});
    auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], L"     3 :  new video data  ( 8 x 8 )  ( 3 ) ");
}

TEST_F(ReceiverTest, EveryOtherTypeGivesExactlyOneLineAndOneMessage) {
    Start();
    const struct {
        int type;
        const wchar_t* line;
    } cases[] = {{NDIlib_frame_type_audio, L"new audio data"},
                 {NDIlib_frame_type_metadata, L"new meta data"},
                 {NDIlib_frame_type_error, L"an error occurs"},
                 {NDIlib_frame_type_status_change, L"status changed detected"},
                 {7, L"unknown data received"},
                 {-3, L"unknown data received"}};
    int n = 0;
    for (const auto& c : cases) {
        Feed({MakeOther(c.type)});
        ++n;
        auto log = Log();
        ASSERT_EQ(log.size(), static_cast<size_t>(n));
        CString want;
        want.Format(L"%6.1i :  %s", n, c.line);
        EXPECT_EQ(log.back(), want.str());
        ASSERT_EQ(events.size(), static_cast<size_t>(n));
        EXPECT_EQ(static_cast<INT_PTR>(events.back()), static_cast<INT_PTR>(c.type));
    }
    EXPECT_EQ(ndifake::TallyCalls(), 0);
    EXPECT_EQ(ndifake::CountCalls("NDIlib_recv_free_audio_v2"), 0);
    EXPECT_EQ(ndifake::CountCalls("NDIlib_recv_free_metadata"), 0);
}

TEST_F(ReceiverTest, StopWhileAFrameIsHeldGivesItBackBeforeTheReceiverGoes) {
    Start();
    ASSERT_EQ(::WaitForSingleObject(dlg->m_frameLock, INFINITE), WAIT_OBJECT_0);  // the worker cannot hand over
    ndifake::PushFrame(MakeVideo(8, 8, 1));
    ASSERT_TRUE(PumpUntil([] { return ndifake::VideoCaptured() == 1; }, 4000));
    PumpFor(50);
    HANDLE thread = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), dlg->m_recvThread, ::GetCurrentProcess(), &thread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    ClickStop();
    DWORD code = 0;
    ::GetExitCodeThread(thread, &code);
    ::CloseHandle(thread);
    EXPECT_EQ(code, workers::kExitStopped);
    EXPECT_EQ(ndifake::VideoFreed(), 1);
    EXPECT_EQ(ndifake::BadFrees(), 0);
    auto calls = ndifake::Calls();
    auto freeAt = std::find(calls.begin(), calls.end(), "NDIlib_recv_free_video_v2");
    auto destroyAt = std::find(calls.begin(), calls.end(), "NDIlib_recv_destroy");
    ASSERT_NE(freeAt, calls.end());
    ASSERT_NE(destroyAt, calls.end());
    EXPECT_LT(freeAt, destroyAt);
    EXPECT_EQ(dlg->m_logList.GetCount(), 0);
}

TEST_F(ReceiverTest, WorkerStuckInTheRuntimeIsTerminatedWithSeventySixOnStop) {
    // Every capture blocks far longer than the stop routine waits.
    ndifake::SetCaptureHangMs(60000);
    Start();
    ASSERT_TRUE(PumpUntil([] { return ndifake::CountCalls("NDIlib_recv_capture_v2") > 0; }, 4000));
    HANDLE thread = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), dlg->m_recvThread, ::GetCurrentProcess(), &thread, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    ClickStop();
    EXPECT_EQ(::WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "the thread is gone when Stop returns";
    DWORD code = 0;
    ::GetExitCodeThread(thread, &code);
    ::CloseHandle(thread);
    EXPECT_EQ(code, workers::kExitTerminated);
    EXPECT_EQ(dlg->m_recvThread, nullptr);
    EXPECT_EQ(dlg->m_recvStopEvent, nullptr);
    EXPECT_EQ(dlg->m_frameLock, nullptr);
    EXPECT_TRUE(::IsWindowEnabled(dlg->m_startButton.m_hWnd));
    EXPECT_FALSE(::IsWindowEnabled(dlg->m_stopButton.m_hWnd));
    EXPECT_EQ(SourceNameField(), L"");
    ndifake::SetCaptureHangMs(0);
}

TEST_F(ReceiverTest, StartWaitsForASlowReceiverCreationAndThenWorks) {
    OpenWithSource();
    ndifake::SetRecvCreateDelayMs(1500);
    ClickStart();
    // The click returns only once the worker has made and connected its receiver.
    EXPECT_EQ(ndifake::LiveReceivers(), 1);
    ASSERT_TRUE(ndifake::LastConnectName().has_value());
    ASSERT_NE(dlg->m_recvThread, nullptr);
    EXPECT_EQ(SourceNameField(), kSource);
    EXPECT_FALSE(::IsWindowEnabled(dlg->m_startButton.m_hWnd));
    EXPECT_TRUE(::IsWindowEnabled(dlg->m_stopButton.m_hWnd));
    ndifake::SetRecvCreateDelayMs(0);
    Feed({MakeVideo(32, 16, 100, 9)});
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], L"     1 :  new video data  ( 32 x 16 )  ( 9 ) ");
    EXPECT_EQ(ndifake::TallyCalls(), 1);
    ClickStop();
    EXPECT_EQ(ndifake::LiveReceivers(), 0);
}

TEST_F(ReceiverTest, FailedCreationLeavesNothingBehind) {
    OpenWithSource();
    ndifake::SetRecvCreateFails(true);
    dlg->m_sourceNameEdit.SetWindowText(L"stale");
    ClickStart();
    EXPECT_EQ(dlg->m_recvThread, nullptr);
    EXPECT_EQ(dlg->m_recvStopEvent, nullptr);
    EXPECT_EQ(dlg->m_frameLock, nullptr);
    EXPECT_EQ(SourceNameField(), L"");
    EXPECT_TRUE(::IsWindowEnabled(dlg->m_startButton.m_hWnd));
    EXPECT_EQ(ndifake::CountCalls("NDIlib_recv_connect"), 0);
    EXPECT_EQ(dlg->m_logList.GetCount(), 0);
}

// Names as the runtime hands them out: valid UTF-8 is shown as UTF-8 in the
// list, the name field and the external view's title; other bytes as the
// thread's ANSI code page reads them. Either way Start connects with the very
// bytes that were listed.
TEST_F(ReceiverTest, NamesAreShownAsUtf8WhereTheyAreAndStartFindsTheirExactBytes) {
    auto ansi = [](const char* text) {
        wchar_t buffer[300] = {};
        ::MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, buffer, 300);
        return std::wstring(buffer);
    };
    const struct {
        const char* what;
        std::string listed;
        std::wstring shown;
    } cases[] = {
        {"umlaut in UTF-8", "Kamera S\xC3\xBC" "d", L"Kamera S\u00FCd"},
        {"CJK in UTF-8", "HOST (\xE6\x9D\xB1\xE4\xBA\xAC)", L"HOST (\u6771\u4EAC)"},
        {"beyond 16 bits in UTF-8", "Cam \xF0\x9F\x8E\xA5", L"Cam \U0001F3A5"},
        {"the same name in Latin-1", "Kamera S\xFC" "d", ansi("Kamera S\xFC" "d")},
        {"bytes that are no UTF-8", "\xC4rger (\xE9t\xE9)", ansi("\xC4rger (\xE9t\xE9)")},
        {"UTF-8 cut short", "Cam \xE6\x9D", ansi("Cam \xE6\x9D")},
        {"UTF-8 then a stray byte", "S\xC3\xBC\xFF", ansi("S\xC3\xBC\xFF")},
        {"an overlong form", "Cam \xC0\xAF", ansi("Cam \xC0\xAF")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenWithSource(c.listed.c_str());
        EXPECT_EQ(dlg->m_sourceList.GetItemText(0, 1).str(), c.shown);
        ::SendMessageW(dlg->m_externViewCheck.m_hWnd, BM_SETCHECK, BST_CHECKED, 0);
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_EXTERN_VIEW, BN_CLICKED),
                       reinterpret_cast<LPARAM>(dlg->m_externViewCheck.m_hWnd));
        ClickStart();
        ASSERT_NE(dlg->m_recvThread, nullptr);
        ASSERT_TRUE(ndifake::LastConnectName().has_value());
        EXPECT_EQ(*ndifake::LastConnectName(), c.listed);
        EXPECT_EQ(SourceNameField(), c.shown);
        ASSERT_TRUE(::IsWindow(dlg->m_view.GetSafeHwnd()));
        EXPECT_EQ(harness::WindowText(dlg->m_view.GetSafeHwnd()), c.shown);
        ClickStop();
        ndifake::SetSources({});  // the next dialog's first list is the next case's
        Close();
    }
}

TEST_F(ReceiverTest, NoMatchingRecordStartsNothing) {
    const struct {
        const char* what;
        const char* listed;  // what m_sources holds when Start is clicked
    } cases[] = {{"vanished", nullptr}, {"differs in letter case", "HOST (cam)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpenWithSource();
        ASSERT_EQ(::WaitForSingleObject(dlg->m_sourcesLock, INFINITE), WAIT_OBJECT_0);
        dlg->m_sources.RemoveAll();
        if (c.listed) {
            SourceRecord r;
            workers::MakeSourceRecord(c.listed, "1.2.3.4:5", &r);
            dlg->m_sources.Add(r);
        }
        ::SetEvent(dlg->m_sourcesLock);
        dlg->m_sourceNameEdit.SetWindowText(L"stale");
        ClickStart();
        EXPECT_EQ(dlg->m_recvThread, nullptr);
        EXPECT_EQ(SourceNameField(), L"");
        EXPECT_TRUE(::IsWindowEnabled(dlg->m_startButton.m_hWnd));
        EXPECT_EQ(ndifake::CountCalls("NDIlib_recv_create_v3"), 0);
        Close();
    }
}

TEST_F(ReceiverTest, ClicksThatFindNothingToDo) {
    OpenWithSource();
    dlg->m_sourceList.SetItemState(0, 0, LVIS_SELECTED);
    dlg->m_sourceNameEdit.SetWindowText(L"kept");
    ClickStart();  // nothing selected: no effect at all
    EXPECT_EQ(SourceNameField(), L"kept");
    ClickStop();  // no receiver: the field is emptied all the same
    EXPECT_EQ(SourceNameField(), L"");

    dlg->m_sourceList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    ClickStart();
    ASSERT_NE(dlg->m_recvThread, nullptr);
    HANDLE running = dlg->m_recvThread;
    dlg->m_sourceNameEdit.SetWindowText(L"");
    ClickStart();  // a receiver runs: nothing new, the name goes into the field
    EXPECT_EQ(dlg->m_recvThread, running);
    EXPECT_EQ(ndifake::CountCalls("NDIlib_recv_create_v3"), 1);
    EXPECT_EQ(SourceNameField(), kSource);
}

TEST_F(ReceiverTest, LogNumbersSelectionLoggingOffAndClear) {
    Start();
    Feed({MakeOther(2), MakeOther(3), MakeOther(4)});
    auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], L"     1 :  new audio data");
    EXPECT_EQ(log[1], L"     2 :  new meta data");
    EXPECT_EQ(log[2], L"     3 :  an error occurs");
    EXPECT_EQ(dlg->m_logList.GetCurSel(), 2);

    dlg->m_activateLogCheck.SetCheck(BST_UNCHECKED);
    Feed({MakeOther(2), MakeOther(100)});
    EXPECT_EQ(dlg->m_logList.GetCount(), 3);
    dlg->m_activateLogCheck.SetCheck(BST_CHECKED);
    Feed({MakeOther(3)});
    log = Log();
    ASSERT_EQ(log.size(), 4u) << "lines handled while logging was off are gone";
    EXPECT_EQ(log[3], L"     4 :  new meta data");

    ClickClearLog();
    EXPECT_EQ(dlg->m_logList.GetCount(), 0);
    Feed({MakeOther(4)});
    log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], L"     1 :  an error occurs");
    EXPECT_EQ(dlg->m_logList.GetCurSel(), 0);
}

TEST_F(ReceiverTest, ReceiverEventWithNothingPendingOnlyTakesTheLock) {
    Start();
    ::SendMessageW(dlg->m_hWnd, WM_RECEIVER_EVENT, 1, 0);
    EXPECT_EQ(dlg->m_logList.GetCount(), 0);
    // The lock was given back: it can be taken at once.
    EXPECT_EQ(::WaitForSingleObject(dlg->m_frameLock, 0), WAIT_OBJECT_0);
    ::SetEvent(dlg->m_frameLock);
    ClickStop();
    // After Stop there is no lock: a late message changes nothing.
    EXPECT_EQ(::SendMessageW(dlg->m_hWnd, WM_RECEIVER_EVENT, 1, 0), 1);
}

TEST_F(ReceiverTest, LogNumbersRunOnAcrossReceivers) {
    Start();
    Feed({MakeOther(2)});
    ClickStop();
    ClickStart();
    ASSERT_NE(dlg->m_recvThread, nullptr);
    Feed({MakeOther(3)});
    auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], L"     2 :  new meta data");
}

TEST_F(ReceiverTest, HundredStartStopCyclesLeaveHandlesAndMemoryWhereTheyWere) {
    OpenWithSource();
    auto cycle = [&] {
        ClickStart();
        ASSERT_NE(dlg->m_recvThread, nullptr);
        ndifake::PushFrame(MakeVideo(64, 32, 1));
        PumpUntil([] { return ndifake::QueuedFrames() == 0; }, 2000);
        ClickStop();
        PumpFor(0);
    };
    for (int i = 0; i < 5; ++i) cycle();  // warm-up
    PROCESS_MEMORY_COUNTERS_EX before{}, after{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&before), sizeof(before));
    DWORD handles = harness::HandleCount();
    for (int i = 0; i < 100; ++i) cycle();
    ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&after), sizeof(after));
    EXPECT_EQ(harness::HandleCount(), handles);
    EXPECT_LT(static_cast<long long>(after.PrivateUsage) - static_cast<long long>(before.PrivateUsage), 2LL << 20);
    EXPECT_EQ(ndifake::LiveReceivers(), 0);
    EXPECT_EQ(ndifake::OutstandingVideo(), 0);
}

TEST(ReceiverWorker, NullArgumentEndsWithFive) { EXPECT_EQ(ReceiveThreadProc(nullptr), workers::kExitNoArgument); }
