// The whole chain with real parts: the console's dialog code in this process,
// bound to the real runtime DLL, receiving from the test source
// (orvelin-source.exe) started as a process of its own. Run by
// scripts/e2e-run.sh in a network namespace with its own X display and
// wineserver; the settings name the machine E2EHOST and allow only loopback.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "resource.h"
#include "support/ui_harness.h"
#include "ui/OrvelinDlg.h"

using harness::PumpFor;
using harness::PumpUntil;

namespace {

// A listed source's full name is this machine name followed by the short name in parentheses, for
// example "E2EHOST (E2E Bars)".
const char kMachine[] = "E2EHOST";
// The source's picture: 1280x720 UYVY at 30000/1001.
const int kWidth = 1280, kHeight = 720;
// One frame at 30000/1001 frames per second lasts 1001/30, about 33.37 ms.
const double kFramePeriodMs = 1001.0 / 30.0;

// The bar colours of the test picture, left to right (R, G, B).
const COLORREF kBars[8] = {RGB(191, 191, 191), RGB(191, 191, 0), RGB(0, 191, 191), RGB(0, 191, 0),
                           RGB(191, 0, 191),   RGB(191, 0, 0),   RGB(0, 0, 191),   RGB(0, 0, 0)};
// Left edge of bar i in picture columns, rounded down to an even column because UYVY stores pixels
// in pairs. For example, bar 3 starts at 3*1280/8 = 480, and i = 8 gives the right edge, 1280.
int BarLeft(int i) { return i >= 8 ? kWidth : (i * kWidth / 8) & ~1; }
// The bars fill the top two thirds of the picture: 2*720/3 = 480 rows, kept even.
const int kBarsHeight = (2 * kHeight / 3) & ~1;

// Copies each byte to one wide character, which gives the right text only for ASCII such as the
// names used here.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Returns the folder with its trailing separator. With no separator in the path, find_last_of
// gives npos, npos + 1 wraps to 0, and the result is empty.
std::wstring ProgramDir() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

// orvelin-source.exe beside this program, its output going to a file.
class SourceProcess {
public:
    ~SourceProcess() { Kill(); }

    // Sends the source's stdout and stderr to a new temporary file. Returns true once that output
    // contains "sending \"", waiting up to 10 s while pumping messages.
    bool Start(const std::string& name) {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        wchar_t file[MAX_PATH] = {};
        ::GetTempFileNameW(temp, L"src", 0, file);
        outPath_ = file;
        // The handle must be inheritable, because the child receives this handle as its stdout and
        // stderr.
        SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
        HANDLE out = ::CreateFileW(file, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE) return false;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = out;
        si.hStdError = out;
        std::wstring exe = ProgramDir() + L"orvelin-source.exe";
        // The executable and the name are both quoted so spaces survive. The size, rate and fourcc
        // are the ones the bar and log checks below expect.
        std::wstring cmd = L"\"" + exe + L"\" --name \"" + Widen(name) + L"\" --size " + std::to_wstring(kWidth) +
                           L"x" + std::to_wstring(kHeight) + L" --rate 30000/1001 --fourcc UYVY";
        PROCESS_INFORMATION pi{};
        // bInheritHandles is TRUE so the child gets the output handle. The parent closes its own
        // copy right after, whether or not the start worked.
        BOOL ok = ::CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                   &si, &pi);
        ::CloseHandle(out);
        if (!ok) return false;
        ::CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        return PumpUntil([&] { return Output().find("sending \"") != std::string::npos; }, 10000);
    }

    // Ends the process at once: no withdrawal, the connection just breaks.
    void Kill() {
        // Before a successful Start, or after an earlier Kill, the handle is null and this returns
        // at once. Otherwise the process is terminated with exit code 9 and waited for up to 5 s
        // before the handle is closed.
        if (process_ == nullptr) return;
        ::TerminateProcess(process_, 9);
        ::WaitForSingleObject(process_, 5000);
        ::CloseHandle(process_);
        process_ = nullptr;
    }

    // Reopens the file on each call and reads to the end, so it sees what the child has written so
    // far. The share flags let the file open while the child still writes to it. A file that
    // cannot be opened gives an empty string.
    std::string Output() const {
        HANDLE f = ::CreateFileW(outPath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return {};
        std::string text;
        char buf[4096];
        DWORD got = 0;
        while (::ReadFile(f, buf, sizeof(buf), &got, nullptr) && got > 0) text.append(buf, got);
        ::CloseHandle(f);
        return text;
    }

    // The output lines, carriage returns dropped.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::string text = Output(), line;
        // Text after the last newline is never returned, so a line still being written is not seen
        // half done.
        for (char c : text) {
            if (c == '\r') continue;
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        return lines;
    }
    // Returns the latest complete line starting with prefix, or empty. For example, after
    // "connections: 1" and then "connections: 0", the prefix "connections:" gives "connections:
    // 0".
    std::string LastLineStartingWith(const std::string& prefix) const {
        std::string found;
        for (const auto& l : Lines())
            if (l.compare(0, prefix.size(), prefix) == 0) found = l;
        return found;
    }

private:
    HANDLE process_ = nullptr;
    std::wstring outPath_;
};

struct LogLine {
    int number = 0;
    std::wstring text;  // after "N :  "
};

struct VideoLine {
    int width = 0, height = 0;
    long long timecode = 0;
    double intervalMs = -1;  // -1: the first picture, no interval
};

// Tries the form with an interval first. When fewer than four fields match, intervalMs is set back
// to -1 and the form without an interval is tried. Each space in a pattern matches any run of
// whitespace, including none.
bool ParseVideo(const std::wstring& text, VideoLine* v) {
    if (swscanf(text.c_str(), L"new video data  ( %d x %d )  ( %lld , %lf ms )", &v->width, &v->height, &v->timecode,
                &v->intervalMs) == 4)
        return true;
    v->intervalMs = -1;
    return swscanf(text.c_str(), L"new video data  ( %d x %d )  ( %lld )", &v->width, &v->height, &v->timecode) == 3;
}

// A COLORREF keeps red in its low byte, so RGB(191, 0, 0) prints as 0000BF.
std::string Hex(COLORREF c) {
    char b[16];
    snprintf(b, sizeof(b), "%06lX", static_cast<unsigned long>(c));
    return b;
}

bool Near(COLORREF a, COLORREF b, int tolerance) {
    return std::abs(GetRValue(a) - GetRValue(b)) <= tolerance && std::abs(GetGValue(a) - GetGValue(b)) <= tolerance &&
           std::abs(GetBValue(a) - GetBValue(b)) <= tolerance;
}

// UpdateWindow first runs any pending paint, so the pixel that is read reflects the latest picture
// the window was told to draw.
COLORREF ReadPixel(HWND hwnd, int x, int y) {
    ::UpdateWindow(hwnd);
    HDC dc = ::GetDC(hwnd);
    COLORREF c = ::GetPixel(dc, x, y);
    ::ReleaseDC(hwnd, dc);
    return c;
}

// Reads the eight bars from a window whose area `area` shows the whole picture
// stretched; returns a description of every bar that is off, empty when all fit.
std::string CheckBars(HWND hwnd, const RECT& area) {
    // Each bar is sampled at its centre column and at half the bars' height, then scaled into the
    // area. For example, bar 0 is picture point (80, 240), which in a 480x270 area lies at (30,
    // 90) from its corner.
    const int w = area.right - area.left, h = area.bottom - area.top;
    std::string wrong;
    for (int i = 0; i < 8; ++i) {
        const int px = (BarLeft(i) + BarLeft(i + 1)) / 2, py = kBarsHeight / 2;
        const int x = area.left + px * w / kWidth, y = area.top + py * h / kHeight;
        COLORREF got = ReadPixel(hwnd, x, y);
        // UYVY carries the bars within 2 per channel; one more for the stretch.
        if (!Near(got, kBars[i], 3)) {
            wrong += "bar " + std::to_string(i) + " at (" + std::to_string(x) + "," + std::to_string(y) + ") is " +
                     Hex(got) + " not " + Hex(kBars[i]) + "; ";
        }
    }
    return wrong;
}

}  // namespace

class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override { Close(); }

    // Lets 30 ms of messages run after creation, then requires that runtime startup succeeded.
    void Open() {
        dlg = std::make_unique<COrvelinDlg>();
        ASSERT_TRUE(dlg->Create(IDD_ORVELIN_DIALOG));
        PumpFor(30);
        ASSERT_TRUE(dlg->m_ndiReady) << "the runtime did not initialize";
    }
    // Destroys the window if there is one, handles the resulting messages, then frees the object.
    // After a reset it only pumps, so a test may call it before TearDown does.
    void Close() {
        if (dlg && dlg->m_hWnd) dlg->DestroyWindow();
        PumpFor(0);
        dlg.reset();
    }
    HWND Item(int id) const { return ::GetDlgItem(dlg->m_hWnd, id); }
    // SendMessageW is synchronous, so the click has been handled when this returns.
    void Click(int id) {
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Item(id)));
    }
    // Sends the EN_KILLFOCUS notification the dialog gets when focus leaves the field, so whatever
    // it does on leaving runs now with the new text.
    void TypeAndLeave(int id, const wchar_t* text) {
        ::SetWindowTextW(Item(id), text);
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS), reinterpret_cast<LPARAM>(Item(id)));
    }
    // The check state is set before the BN_CLICKED notification, so the wanted state is already in
    // place when the notification is handled.
    void SetExternCheck(bool on) {
        ::SendMessageW(Item(IDC_EXTERN_VIEW), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
        Click(IDC_EXTERN_VIEW);
    }

    // The row that shows this full source name, or -1.
    int RowOf(const std::string& fullName) {
        const std::wstring want = Widen(fullName);
        for (int i = 0; i < dlg->m_sourceList.GetItemCount(); ++i)
            if (std::wstring(dlg->m_sourceList.GetItemText(i, 1).GetString()) == want) return i;
        return -1;
    }
    std::wstring Cell(int row, int column) { return dlg->m_sourceList.GetItemText(row, column).GetString(); }

    // The text starts four characters after the number, just past " :  ".
    std::vector<LogLine> Log() {
        std::vector<LogLine> lines;
        const int n = dlg->m_logList.GetCount();
        for (int i = 0; i < n; ++i) {
            CString s;
            dlg->m_logList.GetText(i, s);
            std::wstring t = s.GetString();
            LogLine l;
            size_t colon = t.find(L" :  ");
            if (colon != std::wstring::npos) {
                l.number = _wtoi(t.substr(0, colon).c_str());
                l.text = t.substr(colon + 4);
            } else {
                l.text = t;
            }
            lines.push_back(l);
        }
        return lines;
    }
    // Counting starts at index from. Passing a log size taken earlier counts only the lines added
    // since then.
    int CountLog(const std::wstring& prefix, size_t from = 0) {
        auto lines = Log();
        int n = 0;
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].text.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }

    // Finds the source in the list, selects it and starts the receiver.
    void SelectAndStart(const std::string& fullName) {
        ASSERT_TRUE(PumpUntil([&] { return RowOf(fullName) >= 0; }, 15000))
            << fullName << " never appeared in the list";
        const int row = RowOf(fullName);
        dlg->m_sourceList.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        // Gives the selection's notifications 20 ms to be handled before the start button is
        // required to be enabled.
        PumpFor(20);
        ASSERT_TRUE(::IsWindowEnabled(Item(IDC_START_RECEIVER)));
        Click(IDC_START_RECEIVER);
        // A started receiver shows as a non-null thread handle and as the selected name in the
        // source-name field.
        ASSERT_NE(dlg->m_recvThread, nullptr);
        EXPECT_EQ(harness::WindowText(Item(IDC_SOURCE_NAME)), Widen(fullName));
    }

    std::unique_ptr<COrvelinDlg> dlg;
};

TEST_F(EndToEndTest, ListedSourceIsReceivedShownTalliedLoggedViewedAndStopped) {
    const std::string shortName = "E2E Bars";
    const std::string fullName = std::string(kMachine) + " (" + shortName + ")";
    SourceProcess source;
    ASSERT_TRUE(source.Start(shortName)) << source.Output();
    Open();

    // The list: number, full name, loopback address and the stream port.
    ASSERT_TRUE(PumpUntil([&] { return RowOf(fullName) >= 0; }, 15000)) << fullName << " never appeared";
    const int row = RowOf(fullName);
    EXPECT_EQ(_wtoi(Cell(row, 0).c_str()), row + 1);
    EXPECT_EQ(Cell(row, 2), L"127.0.0.1");
    const int port = _wtoi(Cell(row, 3).c_str());
    // The stream port must be 5961 or above and a valid TCP port. The end of the test checks that
    // something listens on it.
    EXPECT_GE(port, 5961);
    EXPECT_LE(port, 65535);

    // Start: pictures arrive and the preview shows the bars.
    const RECT preview = dlg->m_previewRect;
    ASSERT_GT(preview.right - preview.left, 100);
    SelectAndStart(fullName);
    // The source's own output must report one connection before any video is counted.
    ASSERT_TRUE(PumpUntil([&] { return source.LastLineStartingWith("connections:") == "connections: 1"; }, 10000))
        << source.Output();
    ASSERT_TRUE(PumpUntil([&] { return CountLog(L"new video data") >= 40; }, 15000))
        << "video lines: " << CountLog(L"new video data");
    // A short pause lets the latest picture be painted before its pixels are read.
    PumpFor(100);
    EXPECT_EQ(CheckBars(dlg->m_hWnd, preview), "");

    // Tally: the console puts the source on program and preview.
    EXPECT_TRUE(PumpUntil([&] { return source.LastLineStartingWith("tally:") == "tally: program=on preview=on"; }, 5000))
        << source.Output();

    // The log: numbered in order, the picture's size, an interval near the frame period.
    {
        auto log = Log();
        std::vector<double> intervals;
        long long lastTimecode = -1;
        int videoLines = 0;
        for (size_t i = 0; i < log.size(); ++i) {
            SCOPED_TRACE(i);
            // Every log line, video or not, carries its position plus one: the fifth line must be
            // numbered 5.
            EXPECT_EQ(log[i].number, static_cast<int>(i) + 1);
            VideoLine v;
            if (log[i].text.compare(0, 14, L"new video data") != 0) continue;
            ASSERT_TRUE(ParseVideo(log[i].text, &v)) << std::string(log[i].text.begin(), log[i].text.end());
            ++videoLines;
            EXPECT_EQ(v.width, kWidth);
            EXPECT_EQ(v.height, kHeight);
            // Timecodes must strictly increase from one video line to the next. The start value of
            // -1 admits a first timecode of 0.
            EXPECT_GT(v.timecode, lastTimecode);
            lastTimecode = v.timecode;
            if (v.intervalMs >= 0) intervals.push_back(v.intervalMs);
            else EXPECT_EQ(videoLines, 1) << "only the first picture has no interval";
        }
        ASSERT_GE(intervals.size(), 30u);
        std::sort(intervals.begin(), intervals.end());
        // Taking the middle of the sorted intervals means a few late or early pictures do not move
        // it. It must lie within 15% of 33.37 ms, about ±5 ms.
        const double median = intervals[intervals.size() / 2];
        EXPECT_NEAR(median, kFramePeriodMs, kFramePeriodMs * 0.15);
        EXPECT_EQ(CountLog(L"an error occurs"), 0);
    }

    // The external view at X/Y/W/H, showing the picture.
    TypeAndLeave(IDC_VIEW_X, L"640");
    TypeAndLeave(IDC_VIEW_Y, L"420");
    TypeAndLeave(IDC_VIEW_W, L"480");
    TypeAndLeave(IDC_VIEW_H, L"270");
    // The rectangle was typed before the view is opened. It is compared as screen coordinates,
    // which is what GetWindowRect reports.
    SetExternCheck(true);
    HWND view = dlg->m_view.GetSafeHwnd();
    ASSERT_TRUE(::IsWindow(view));
    EXPECT_EQ(harness::WindowText(view), Widen(fullName));
    RECT r{};
    ::GetWindowRect(view, &r);
    EXPECT_EQ(r.left, 640);
    EXPECT_EQ(r.top, 420);
    EXPECT_EQ(r.right - r.left, 480);
    EXPECT_EQ(r.bottom - r.top, 270);
    const int before = CountLog(L"new video data");
    ASSERT_TRUE(PumpUntil([&] { return CountLog(L"new video data") >= before + 5; }, 5000));
    PumpFor(100);
    RECT client{};
    ::GetClientRect(view, &client);
    // The bars are read from the view's client area, scaled just as in the preview.
    EXPECT_EQ(CheckBars(view, client), "");

    // Stop: the view closes, reception ends, the source sees no connection.
    Click(IDC_STOP_RECEIVER);
    // Stop is handled synchronously: when Click returns, the thread handle is cleared, the view is
    // gone and the name field is empty.
    EXPECT_EQ(dlg->m_recvThread, nullptr);
    EXPECT_FALSE(::IsWindow(view));
    EXPECT_EQ(harness::WindowText(Item(IDC_SOURCE_NAME)), L"");
    EXPECT_TRUE(PumpUntil([&] { return source.LastLineStartingWith("connections:") == "connections: 0"; }, 5000))
        << source.Output();
    const int afterStop = dlg->m_logList.GetCount();
    PumpFor(500);
    EXPECT_EQ(dlg->m_logList.GetCount(), afterStop) << "lines after Stop";

    // The port in the list is the source's: it accepts a connection.
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // A connection after the receiver stopped shows that the listed port is the one the source
    // itself listens on.
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << "port " << port;
    ::closesocket(s);
    ::WSACleanup();
}

TEST_F(EndToEndTest, KilledSourceIsAnErrorARestartedOneIsReceivedAgainAndClosingDisconnects) {
    const std::string shortName = "E2E Restart";
    const std::string fullName = std::string(kMachine) + " (" + shortName + ")";
    auto source = std::make_unique<SourceProcess>();
    ASSERT_TRUE(source->Start(shortName)) << source->Output();
    Open();
    SelectAndStart(fullName);
    ASSERT_TRUE(PumpUntil([&] { return CountLog(L"new video data") >= 10; }, 15000));

    // TerminateProcess ends the source with no withdrawal, so the receiver sees only a broken
    // connection.
    source->Kill();
    ASSERT_TRUE(PumpUntil([&] { return CountLog(L"an error occurs") >= 1; }, 10000))
        << "no error after the source was killed";
    EXPECT_EQ(CountLog(L"an error occurs"), 1) << "one error for one lost connection";
    // The log size at the error. Later counts start here, so they see only lines added after the
    // loss.
    const size_t errorAt = Log().size();
    EXPECT_NE(dlg->m_recvThread, nullptr) << "the receiver keeps running";

    // The same name again: the receiver finds it and takes up its pictures.
    source = std::make_unique<SourceProcess>();
    // The assignment destroyed the old object, whose Kill returned at once because its handle was
    // already closed.
    ASSERT_TRUE(source->Start(shortName)) << source->Output();
    ASSERT_TRUE(PumpUntil([&] { return CountLog(L"new video data", errorAt) >= 10; }, 20000))
        << "the restarted source was not received again";
    EXPECT_EQ(CountLog(L"status changed detected", errorAt), 1) << "the restored connection is reported once";
    EXPECT_EQ(source->LastLineStartingWith("connections:"), "connections: 1") << source->Output();
    PumpFor(100);
    EXPECT_EQ(CheckBars(dlg->m_hWnd, dlg->m_previewRect), "");

    // Closing the console while it receives ends the connection.
    Close();
    // Closing while a receiver runs must end the connection, which the source's output shows as
    // "connections: 0".
    EXPECT_TRUE(PumpUntil([&] { return source->LastLineStartingWith("connections:") == "connections: 0"; }, 5000))
        << source->Output();
}
