// The console receiving from a test source, measured: the real dialog code in
// this process, bound to the real runtime DLL, run by bench/console/run.sh in
// a network namespace with the source beside it.
//
//   console_bench stream "FULL NAME" SECONDS
//       selects the source, starts the receiver, waits for pictures, then for
//       SECONDS counts what the runtime received and dropped (its counters),
//       the pictures the console took (log lines) and painted, the pictures the
//       source sent (from the timecodes in the log), and this process's CPU.
//   console_bench stream "FULL NAME" SECONDS nolog
//       the same with "Activate log" unchecked: no log lines, so the pictures
//       taken are the runtime's received minus dropped.
//   console_bench startstop "FULL NAME" CYCLES
//       Start to first picture and Stop, CYCLES times; prints every time and
//       the medians.
//
// The receiver is made inside the console's worker; the program wraps the
// runtime's create and destroy calls (the console's library resolves them
// here first) to keep its handle for the counters.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "resource.h"
#include "ui/OrvelinDlg.h"

namespace {

std::atomic<NDIlib_recv_instance_t> g_receiver{nullptr};
SRWLOCK g_receiverLock = SRWLOCK_INIT;  // held while the handle is used or destroyed

template <class F>
F Real(const char* name) {
    static HMODULE dll = ::GetModuleHandleW(L"Processing.NDI.Lib.x64.dll");
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

}  // namespace

extern "C" {
NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* settings) {
    static auto real = Real<NDIlib_recv_instance_t (*)(const NDIlib_recv_create_v3_t*)>("NDIlib_recv_create_v3");
    NDIlib_recv_instance_t r = real(settings);
    g_receiver.store(r);
    return r;
}
void NDIlib_recv_destroy(NDIlib_recv_instance_t instance) {
    static auto real = Real<void (*)(NDIlib_recv_instance_t)>("NDIlib_recv_destroy");
    ::AcquireSRWLockExclusive(&g_receiverLock);
    if (g_receiver.load() == instance) g_receiver.store(nullptr);
    real(instance);
    ::ReleaseSRWLockExclusive(&g_receiverLock);
}
}

namespace {

// The runtime's counters of the current receiver; false when there is none.
bool Counters(NDIlib_recv_performance_t* total, NDIlib_recv_performance_t* dropped) {
    static auto get = Real<void (*)(NDIlib_recv_instance_t, NDIlib_recv_performance_t*, NDIlib_recv_performance_t*)>(
        "NDIlib_recv_get_performance");
    ::AcquireSRWLockShared(&g_receiverLock);
    NDIlib_recv_instance_t r = g_receiver.load();
    if (r != nullptr) get(r, total, dropped);
    ::ReleaseSRWLockShared(&g_receiverLock);
    return r != nullptr;
}

double Now() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(freq.QuadPart);
}

// CPU seconds of this process (user + kernel).
double CpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
    auto seconds = [](const FILETIME& f) {
        return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

// Tells the script that runs this program when the measured window opens and
// closes (it samples the CPU of the processes around: wineserver, X server):
// an empty file named NAME in the folder of BENCH_MARK_DIR, if that is set.
void Mark(const char* name) {
    const char* dir = std::getenv("BENCH_MARK_DIR");
    if (dir == nullptr || *dir == 0) return;
    std::string path = std::string(dir) + "\\" + name;
    if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

HWND g_dialog = nullptr;
long g_paints = 0;
HHOOK g_hook = nullptr;
LRESULT CALLBACK CountPaints(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == PM_REMOVE) {
        const MSG* m = reinterpret_cast<const MSG*>(lParam);
        if (m->message == WM_PAINT && m->hwnd == g_dialog) ++g_paints;
    }
    return ::CallNextHookEx(g_hook, code, wParam, lParam);
}

// Runs the dialog's messages for at most seconds, until done() holds.
template <class F>
bool Pump(double seconds, F done) {
    const double end = Now() + seconds;
    for (;;) {
        // Messages may come faster than they are handled: the time limit
        // holds inside the loop as well.
        while (Now() < end && CWnd::PumpMessage(false)) {
        }
        if (done()) return true;
        const double left = end - Now();
        if (left <= 0) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min(left, 0.05) * 1000) + 1,
                                    QS_ALLINPUT);
    }
}

struct Video {
    int line = -1;  // index in the log list
    long long timecode = 0;
    int width = 0, height = 0;
};

// The last video line of the log.
Video LastVideo(COrvelinDlg& dlg) {
    Video v;
    for (int i = dlg.m_logList.GetCount() - 1; i >= 0; --i) {
        CString s;
        dlg.m_logList.GetText(i, s);
        const wchar_t* t = std::wcsstr(s.GetString(), L"new video data");
        if (t == nullptr) continue;
        if (swscanf(t, L"new video data  ( %d x %d )  ( %lld", &v.width, &v.height, &v.timecode) == 3) {
            v.line = i;
            return v;
        }
    }
    return v;
}

int CountVideo(COrvelinDlg& dlg) {
    int n = 0;
    for (int i = 0; i < dlg.m_logList.GetCount(); ++i) {
        CString s;
        dlg.m_logList.GetText(i, s);
        if (std::wcsstr(s.GetString(), L"new video data") != nullptr) ++n;
    }
    return n;
}

void Click(COrvelinDlg& dlg, int id) {
    ::SendMessageW(dlg.m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dlg.m_hWnd, id)));
}

bool Select(COrvelinDlg& dlg, const std::wstring& name) {
    int row = -1;
    Pump(20, [&] {
        for (int i = 0; i < dlg.m_sourceList.GetItemCount(); ++i)
            if (std::wstring(dlg.m_sourceList.GetItemText(i, 1).GetString()) == name) row = i;
        return row >= 0;
    });
    if (row < 0) return false;
    dlg.m_sourceList.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
    Pump(0.05, [] { return false; });
    return true;
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int Stream(COrvelinDlg& dlg, double seconds, bool log) {
    if (!log) {
        ::SendMessageW(::GetDlgItem(dlg.m_hWnd, IDC_ACTIVATE_LOG), BM_SETCHECK, BST_UNCHECKED, 0);
        Click(dlg, IDC_START_RECEIVER);
        if (dlg.m_recvThread == nullptr) return std::printf("error: the receiver did not start\n"), 1;
        NDIlib_recv_performance_t t0{}, d0{}, t1{}, d1{};
        if (!Pump(10, [&] { return Counters(&t0, &d0) && t0.video_frames > 0 && g_paints > 0; }))
            return std::printf("error: no picture\n"), 1;
        Pump(1, [] { return false; });
        Counters(&t0, &d0);
        const long paints0 = g_paints;
        Mark("window-open");
        const double cpu0 = CpuSeconds(), s0 = Now();
        Pump(seconds, [] { return false; });
        const double cpu1 = CpuSeconds(), s1 = Now();
        Mark("window-closed");
        Counters(&t1, &d1);
        Click(dlg, IDC_STOP_RECEIVER);
        const long long received = t1.video_frames - t0.video_frames, dropped = d1.video_frames - d0.video_frames;
        std::printf("log off\nseconds %.2f\n", s1 - s0);
        std::printf("runtime_received %lld\nruntime_dropped %lld\n", received, dropped);
        std::printf("console_taken %lld (received - dropped)\n", received - dropped);
        std::printf("console_painted %ld\n", g_paints - paints0);
        std::printf("cpu_seconds %.2f\ncpu_percent_of_one_core %.1f\n", cpu1 - cpu0, 100.0 * (cpu1 - cpu0) / (s1 - s0));
        std::fflush(stdout);
        return 0;
    }
    Click(dlg, IDC_START_RECEIVER);
    if (dlg.m_recvThread == nullptr) return std::printf("error: the receiver did not start\n"), 1;
    // Settle: a second of pictures before the window opens.
    if (!Pump(10, [&] { return CountVideo(dlg) >= 1; })) return std::printf("error: no picture\n"), 1;
    Pump(1, [] { return false; });

    NDIlib_recv_performance_t total0{}, dropped0{}, total1{}, dropped1{};
    // The log is cleared first so that reading it stays cheap.
    Click(dlg, IDC_CLEAR_LOG);
    Counters(&total0, &dropped0);
    const long paints0 = g_paints;
    Mark("window-open");
    const double cpu0 = CpuSeconds(), t0 = Now();
    Pump(seconds, [] { return false; });
    const double cpu1 = CpuSeconds(), t1 = Now();
    Mark("window-closed");
    Counters(&total1, &dropped1);
    const long paints = g_paints - paints0;
    const int taken = CountVideo(dlg);

    // The pictures the source sent in the window, from the first and last
    // timecodes the console logged (100 ns units, one picture per frame period).
    CString first;
    long long tcFirst = -1;
    int w = 0, h = 0;
    for (int i = 0; i < dlg.m_logList.GetCount() && tcFirst < 0; ++i) {
        dlg.m_logList.GetText(i, first);
        const wchar_t* t = std::wcsstr(first.GetString(), L"new video data");
        long long tc;
        if (t && swscanf(t, L"new video data  ( %d x %d )  ( %lld", &w, &h, &tc) == 3) tcFirst = tc;
    }
    const Video last = LastVideo(dlg);
    Click(dlg, IDC_STOP_RECEIVER);

    const double elapsed = t1 - t0;
    std::printf("size %dx%d\n", w, h);
    std::printf("seconds %.2f\n", elapsed);
    std::printf("runtime_received %lld\n", static_cast<long long>(total1.video_frames - total0.video_frames));
    std::printf("runtime_dropped %lld\n", static_cast<long long>(dropped1.video_frames - dropped0.video_frames));
    std::printf("console_taken %d\n", taken);
    std::printf("console_painted %ld\n", paints);
    std::printf("timecode_first %lld\ntimecode_last %lld\n", tcFirst, last.timecode);
    std::printf("cpu_seconds %.2f\n", cpu1 - cpu0);
    std::printf("cpu_percent_of_one_core %.1f\n", 100.0 * (cpu1 - cpu0) / elapsed);
    std::fflush(stdout);
    return 0;
}

int StartStop(COrvelinDlg& dlg, int cycles) {
    std::vector<double> starts, stops;
    for (int i = 0; i < cycles; ++i) {
        Click(dlg, IDC_CLEAR_LOG);
        Pump(0.3, [] { return false; });
        const long paints0 = g_paints;
        const double t0 = Now();
        Click(dlg, IDC_START_RECEIVER);
        if (dlg.m_recvThread == nullptr) return std::printf("error: the receiver did not start\n"), 1;
        // First picture: its log line is there and the preview has been painted since.
        bool got = Pump(10, [&] { return CountVideo(dlg) >= 1 && g_paints > paints0; });
        const double t1 = Now();
        Pump(0.2, [] { return false; });
        const double t2 = Now();
        Click(dlg, IDC_STOP_RECEIVER);
        const double t3 = Now();
        if (!got) return std::printf("error: no picture in cycle %d\n", i + 1), 1;
        starts.push_back((t1 - t0) * 1000);
        stops.push_back((t3 - t2) * 1000);
        std::printf("cycle %d start_to_picture_ms %.1f stop_ms %.1f\n", i + 1, starts.back(), stops.back());
    }
    std::printf("median_start_to_picture_ms %.1f\n", Median(starts));
    std::printf("median_stop_ms %.1f\n", Median(stops));
    std::printf("max_start_to_picture_ms %.1f\n", *std::max_element(starts.begin(), starts.end()));
    std::printf("max_stop_ms %.1f\n", *std::max_element(stops.begin(), stops.end()));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "nolog")) {
        std::fprintf(stderr, "usage: console_bench stream|startstop \"FULL NAME\" SECONDS|CYCLES [nolog]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string name8 = argv[2];
    const std::wstring name(name8.begin(), name8.end());
    const double amount = std::atof(argv[3]);

    INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&icc);
    auto dlg = std::make_unique<COrvelinDlg>();
    if (!dlg->Create(IDD_ORVELIN_DIALOG)) return std::printf("error: no dialog\n"), 1;
    ::ShowWindow(dlg->m_hWnd, SW_SHOW);
    g_dialog = dlg->m_hWnd;
    g_hook = ::SetWindowsHookExW(WH_GETMESSAGE, CountPaints, nullptr, ::GetCurrentThreadId());
    int rc = 1;
    if (!dlg->m_ndiReady) {
        std::printf("error: the runtime did not initialize\n");
    } else if (!Select(*dlg, name)) {
        std::printf("error: %s is not listed\n", name8.c_str());
    } else if (mode == "stream") {
        rc = Stream(*dlg, amount, argc != 5);
    } else if (mode == "startstop") {
        rc = StartStop(*dlg, static_cast<int>(amount));
    } else {
        std::printf("error: unknown mode %s\n", mode.c_str());
        rc = 2;
    }
    ::UnhookWindowsHookEx(g_hook);
    dlg->DestroyWindow();
    while (CWnd::PumpMessage(false)) {
    }
    return rc;
}
