// Pictures on the screen: the preview area, the external view window and the
// four fields that place and size it. Pixels are read back from the windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/dialog_fixture.h"

using harness::PumpFor;
using harness::PumpUntil;
using ndifake::Frame;
using ndifake::MakeVideo;

namespace {

const COLORREF kBackground = RGB(40, 40, 70);

// A picture of w x h whose four quadrants have these colours (COLORREF).
Frame Quadrants(int w, int h, int64_t timestamp, COLORREF tl, COLORREF tr, COLORREF bl, COLORREF br) {
    Frame f = MakeVideo(w, h, timestamp);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            COLORREF c = y < h / 2 ? (x < w / 2 ? tl : tr) : (x < w / 2 ? bl : br);
            uint8_t* p = f.data.data() + (static_cast<size_t>(y) * w + x) * 4;
            p[0] = GetBValue(c);
            p[1] = GetGValue(c);
            p[2] = GetRValue(c);
            p[3] = 255;
        }
    }
    return f;
}

COLORREF PixelOf(const Frame& f, int x, int y) {
    const uint8_t* p = f.data.data() + (static_cast<size_t>(y) * f.xres + x) * 4;
    return RGB(p[2], p[1], p[0]);
}

COLORREF ReadPixel(HWND hwnd, int x, int y) {
    ::UpdateWindow(hwnd);
    HDC dc = ::GetDC(hwnd);
    COLORREF c = ::GetPixel(dc, x, y);
    ::ReleaseDC(hwnd, dc);
    return c;
}

std::string Hex(COLORREF c) {
    char b[16];
    snprintf(b, sizeof(b), "%06lX", static_cast<unsigned long>(c));
    return b;
}

std::vector<std::string> g_destroyed;
HHOOK g_cbt = nullptr;
LRESULT CALLBACK WatchDestroy(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_DESTROYWND) {
        wchar_t cls[64] = {};
        ::GetClassNameW(reinterpret_cast<HWND>(wParam), cls, 64);
        if (std::wstring(cls) == L"KTORVELINIMGVIEW") ndifake::Mark("view destroyed");
    }
    return ::CallNextHookEx(g_cbt, code, wParam, lParam);
}

const COLORREF kRed = RGB(250, 10, 10), kGreen = RGB(10, 250, 10), kBlue = RGB(10, 10, 250), kWhite = RGB(240, 240, 240);

}  // namespace

class PictureTest : public ConsoleDialogTest {
public:
    void OpenAndStart(bool externView = false) {
        Open();
        ndifake::SetSources({{"HOST (Cam)", "127.0.0.1:5961"}});
        ASSERT_TRUE(PumpUntil([&] { return dlg->m_sourceList.GetItemCount() == 1; }, 4000));
        dlg->m_sourceList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
        if (externView) SetExternCheck(true);
        Click(IDC_START_RECEIVER);
        ASSERT_NE(dlg->m_recvThread, nullptr);
    }
    void Click(int id) {
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(Item(id)));
    }
    void SetExternCheck(bool on) {
        ::SendMessageW(Item(IDC_EXTERN_VIEW), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
        Click(IDC_EXTERN_VIEW);
    }
    void Show(const Frame& f) {
        ndifake::PushFrame(f);
        ASSERT_TRUE(PumpUntil([] { return ndifake::QueuedFrames() == 0 && ndifake::OutstandingVideo() == 0; }, 4000));
        PumpFor(60);
    }
    HWND View() const { return dlg->m_view.GetSafeHwnd(); }
    COLORREF Preview(int dx, int dy) {
        return ReadPixel(dlg->m_hWnd, dlg->m_previewRect.left + dx, dlg->m_previewRect.top + dy);
    }
    // Types text into a field and takes it the way leaving the field does.
    void TypeAndLeave(int id, const wchar_t* text) {
        ::SetWindowTextW(Item(id), text);
        ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(id, EN_KILLFOCUS), reinterpret_cast<LPARAM>(Item(id)));
    }
    void Key(int id, UINT vk, bool shift = false) {
        SetShift(shift);
        ::PostMessageW(Item(id), WM_KEYDOWN, vk, 0);
        PumpFor(20);
        SetShift(false);
    }
    void Wheel(int id, short distance, bool shift = false) {
        SetShift(shift);
        ::PostMessageW(Item(id), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(distance)), 0);
        PumpFor(20);
        SetShift(false);
    }
    static void SetShift(bool down) {
        BYTE keys[256];
        ::GetKeyboardState(keys);
        keys[VK_SHIFT] = down ? 0x80 : 0;
        ::SetKeyboardState(keys);
    }
    std::wstring Text(int id) { return harness::WindowText(Item(id)); }
};

TEST_F(PictureTest, PreviewShowsTheBackgroundWithoutAPicture) {
    Open();
    PumpFor(50);
    const int w = dlg->m_previewRect.Width(), h = dlg->m_previewRect.Height();
    ASSERT_GT(w, 100);
    EXPECT_EQ(Hex(Preview(1, 1)), Hex(kBackground));
    EXPECT_EQ(Hex(Preview(w / 2, h / 2)), Hex(kBackground));
    EXPECT_EQ(Hex(Preview(w - 2, h - 2)), Hex(kBackground));
}

TEST_F(PictureTest, PictureOfThePreviewsSizeIsCopiedOneToOne) {
    OpenAndStart();
    const int w = dlg->m_previewRect.Width(), h = dlg->m_previewRect.Height();
    Frame f = MakeVideo(w, h, 1, 0, NDIlib_FourCC_video_type_BGRX, 6);
    Show(f);
    EXPECT_EQ(Hex(Preview(0, 0)), Hex(PixelOf(f, 0, 0)));
    EXPECT_EQ(Hex(Preview(1, 0)), Hex(PixelOf(f, 1, 0)));
    EXPECT_EQ(Hex(Preview(w / 3, h / 2)), Hex(PixelOf(f, w / 3, h / 2)));
    EXPECT_EQ(Hex(Preview(w - 1, h - 1)), Hex(PixelOf(f, w - 1, h - 1)));
}

TEST_F(PictureTest, OtherSizesAreStretchedOverTheWholeArea) {
    OpenAndStart();
    const int w = dlg->m_previewRect.Width(), h = dlg->m_previewRect.Height();
    // As wide as the area but of another height, then a full HD picture.
    const std::pair<int, int> sizes[] = {{w, h / 2 * 2 + 2}, {1920, 1080}, {2, 2}};
    int64_t ts = 1;
    for (auto size : sizes) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        Show(Quadrants(size.first, size.second, ts++, kRed, kGreen, kBlue, kWhite));
        EXPECT_EQ(Hex(Preview(2, 2)), Hex(kRed));
        EXPECT_EQ(Hex(Preview(w - 3, 2)), Hex(kGreen));
        EXPECT_EQ(Hex(Preview(2, h - 3)), Hex(kBlue));
        EXPECT_EQ(Hex(Preview(w - 3, h - 3)), Hex(kWhite));
    }
}

TEST_F(PictureTest, StopLeavesThePictureUntilTheNextRepaintWhichShowsTheBackground) {
    OpenAndStart();
    Show(Quadrants(4, 4, 1, kRed, kRed, kRed, kRed));
    EXPECT_EQ(Hex(Preview(5, 5)), Hex(kRed));
    Click(IDC_STOP_RECEIVER);
    ::InvalidateRect(dlg->m_hWnd, nullptr, FALSE);
    EXPECT_EQ(Hex(Preview(5, 5)), Hex(kBackground));
    EXPECT_NE(dlg->m_frame.m_hBitmap, nullptr) << "the frame keeps its last picture";
}

TEST_F(PictureTest, ExternViewOnKeepsThePreviewAtTheBackground) {
    OpenAndStart();
    Show(Quadrants(4, 4, 1, kGreen, kGreen, kGreen, kGreen));
    SetExternCheck(true);
    ASSERT_TRUE(::IsWindow(View()));
    Show(Quadrants(4, 4, 2, kGreen, kGreen, kGreen, kGreen));
    EXPECT_EQ(Hex(Preview(5, 5)), Hex(kBackground));
    SetExternCheck(false);
    EXPECT_FALSE(::IsWindow(View()));
    EXPECT_EQ(Hex(Preview(5, 5)), Hex(kGreen)) << "unchecking invalidates the preview";
}

TEST_F(PictureTest, ExternViewOpensOnStartWithTheSourceNameAndShowsThePicture) {
    dlg.reset();
    OpenAndStart(true);
    HWND view = View();
    ASSERT_TRUE(::IsWindow(view));
    EXPECT_EQ(harness::WindowText(view), L"HOST (Cam)");
    wchar_t cls[64] = {};
    ::GetClassNameW(view, cls, 64);
    EXPECT_STREQ(cls, L"KTORVELINIMGVIEW");
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongPtrW(view, GWL_STYLE)) & (WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_BORDER),
              static_cast<DWORD>(WS_POPUP | WS_VISIBLE));
    EXPECT_TRUE(::GetWindowLongPtrW(view, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_EQ(::GetParent(view), nullptr);
    RECT r{};
    ::GetWindowRect(view, &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right - r.left, 640);
    EXPECT_EQ(r.bottom - r.top, 480);
    HWND focus = ::GetFocus();
    EXPECT_TRUE(focus == dlg->m_hWnd || ::IsChild(dlg->m_hWnd, focus)) << "focus stays with the dialog";

    EXPECT_EQ(Hex(ReadPixel(view, 320, 240)), Hex(kBackground)) << "no picture in this run yet";
    Show(Quadrants(1920, 1080, 1, kRed, kGreen, kBlue, kWhite));
    EXPECT_EQ(Hex(ReadPixel(view, 3, 3)), Hex(kRed));
    EXPECT_EQ(Hex(ReadPixel(view, 636, 3)), Hex(kGreen));
    EXPECT_EQ(Hex(ReadPixel(view, 3, 476)), Hex(kBlue));
    EXPECT_EQ(Hex(ReadPixel(view, 636, 476)), Hex(kWhite));
    // A picture of the window's size is copied one to one.
    Frame exact = MakeVideo(640, 480, 2, 0, NDIlib_FourCC_video_type_BGRA, 11);
    Show(exact);
    EXPECT_EQ(Hex(ReadPixel(view, 0, 0)), Hex(PixelOf(exact, 0, 0)));
    EXPECT_EQ(Hex(ReadPixel(view, 401, 299)), Hex(PixelOf(exact, 401, 299)));

    // A second open makes no second window and changes nothing.
    EXPECT_TRUE(dlg->OpenExternView("OTHER (X)"));
    EXPECT_EQ(View(), view);
    EXPECT_EQ(harness::WindowText(view), L"HOST (Cam)");

    // Stop closes it and leaves the box checked; the next start opens a new one.
    Click(IDC_STOP_RECEIVER);
    EXPECT_FALSE(::IsWindow(view));
    EXPECT_EQ(::SendMessageW(Item(IDC_EXTERN_VIEW), BM_GETCHECK, 0, 0), BST_CHECKED);
    Click(IDC_START_RECEIVER);
    ASSERT_TRUE(::IsWindow(View()));
    // The frame kept its last picture, so the new view shows it.
    EXPECT_EQ(Hex(ReadPixel(View(), 0, 0)), Hex(PixelOf(exact, 0, 0)));
}

TEST_F(PictureTest, ViewClosedFromOutsideLeavesTheOptionAndReopensOnRecheck) {
    OpenAndStart(true);
    HWND view = View();
    ASSERT_TRUE(::IsWindow(view));
    Show(Quadrants(4, 4, 1, kGreen, kGreen, kGreen, kGreen));
    EXPECT_EQ(Hex(ReadPixel(view, 10, 10)), Hex(kGreen));
    // A close request from the system: the view has no close handling of its own.
    ::SendMessageW(view, WM_CLOSE, 0, 0);
    EXPECT_FALSE(::IsWindow(view));
    EXPECT_EQ(View(), nullptr) << "the view object no longer names the dead window";
    EXPECT_TRUE(dlg->m_externView);
    EXPECT_EQ(::SendMessageW(Item(IDC_EXTERN_VIEW), BM_GETCHECK, 0, 0), BST_CHECKED);
    // Later pictures go to the preview area, which keeps the background while
    // the option is on; the receiver goes on.
    Show(Quadrants(4, 4, 2, kRed, kRed, kRed, kRed));
    EXPECT_EQ(Hex(Preview(5, 5)), Hex(kBackground));
    EXPECT_NE(dlg->m_recvThread, nullptr);
    EXPECT_EQ(ndifake::VideoCaptured(), 2);
    // Unchecking shows the picture in the preview; checking again opens a new view with it.
    SetExternCheck(false);
    EXPECT_EQ(Hex(Preview(5, 5)), Hex(kRed));
    SetExternCheck(true);
    ASSERT_TRUE(::IsWindow(View()));
    EXPECT_EQ(Hex(ReadPixel(View(), 10, 10)), Hex(kRed));
    EXPECT_EQ(Hex(Preview(5, 5)), Hex(kBackground));
}

TEST_F(PictureTest, CheckingDuringReceptionOpensTheViewTitledFromTheNameField) {
    OpenAndStart();
    SetExternCheck(false);  // same state: nothing happens
    EXPECT_FALSE(::IsWindow(View()));
    dlg->m_sourceNameEdit.SetWindowText(L"Field Title");
    SetExternCheck(true);
    ASSERT_TRUE(::IsWindow(View()));
    EXPECT_EQ(harness::WindowText(View()), L"Field Title");
    HWND focus = ::GetFocus();
    EXPECT_TRUE(focus == dlg->m_hWnd || ::IsChild(dlg->m_hWnd, focus));
}

TEST_F(PictureTest, CheckingWithoutAReceiverOnlyStoresTheOption) {
    Open();
    SetExternCheck(true);
    EXPECT_TRUE(dlg->m_externView);
    EXPECT_FALSE(::IsWindow(View()));
}

TEST_F(PictureTest, ClosingTheDialogDestroysTheViewBeforeTheReceiverStops) {
    g_cbt = ::SetWindowsHookExW(WH_CBT, &WatchDestroy, nullptr, ::GetCurrentThreadId());
    OpenAndStart(true);
    ASSERT_TRUE(::IsWindow(View()));
    HWND view = View();
    Close();
    ::UnhookWindowsHookEx(g_cbt);
    EXPECT_FALSE(::IsWindow(view));
    auto calls = ndifake::Calls();
    auto viewAt = std::find(calls.begin(), calls.end(), "view destroyed");
    auto recvAt = std::find(calls.begin(), calls.end(), "NDIlib_recv_destroy");
    auto findAt = std::find(calls.begin(), calls.end(), "NDIlib_find_destroy");
    auto runtimeAt = std::find(calls.begin(), calls.end(), "NDIlib_destroy");
    ASSERT_NE(viewAt, calls.end());
    ASSERT_NE(recvAt, calls.end());
    ASSERT_NE(findAt, calls.end());
    ASSERT_NE(runtimeAt, calls.end());
    EXPECT_LT(viewAt, recvAt);
    EXPECT_LT(recvAt, findAt);
    EXPECT_LT(findAt, runtimeAt);
}

TEST_F(PictureTest, ViewCreationFailureUnchecksTheBox) {
    OpenAndStart();
    ASSERT_TRUE(::UnregisterClassW(L"KTORVELINIMGVIEW", ::GetModuleHandleW(nullptr)));
    SetExternCheck(true);
    EXPECT_FALSE(::IsWindow(View()));
    EXPECT_FALSE(dlg->m_externView);
    EXPECT_EQ(::SendMessageW(Item(IDC_EXTERN_VIEW), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_NE(dlg->m_recvThread, nullptr) << "the receiver keeps running";
    Close();
    // A new dialog registers the class again; a further one finds it registered.
    COrvelinDlg first;
    EXPECT_NE(first.m_view.m_atom, 0);
    COrvelinDlg second;
    EXPECT_EQ(second.m_view.m_atom, 0);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    ASSERT_TRUE(::GetClassInfoExW(::GetModuleHandleW(nullptr), L"KTORVELINIMGVIEW", &wc));
    EXPECT_EQ(wc.style, static_cast<UINT>(CS_VREDRAW | CS_HREDRAW | CS_PARENTDC));
    EXPECT_EQ(wc.cbWndExtra, 8);
    EXPECT_EQ(wc.hbrBackground, nullptr);
    EXPECT_NE(wc.hIcon, nullptr);
}

struct FieldCase {
    const char* what;
    int id;
    const wchar_t* typed;
    std::function<void(PictureTest*)> act;  // null: leave the field
    const wchar_t* text;
    int value;
};

TEST_F(PictureTest, GeometryFields) {
    Open();
    auto valueOf = [&](int id) {
        switch (id) {
        case IDC_VIEW_X: return dlg->m_viewX;
        case IDC_VIEW_Y: return dlg->m_viewY;
        case IDC_VIEW_W: return dlg->m_viewW;
        default: return dlg->m_viewH;
        }
    };
    auto up = [](int id, bool shift) { return [id, shift](PictureTest* t) { t->Key(id, VK_UP, shift); }; };
    auto down = [](int id, bool shift) { return [id, shift](PictureTest* t) { t->Key(id, VK_DOWN, shift); }; };
    auto wheel = [](int id, short d, bool shift) { return [id, d, shift](PictureTest* t) { t->Wheel(id, d, shift); }; };
    const FieldCase cases[] = {
        {"negative X", IDC_VIEW_X, L"-7", nullptr, L"-7", -7},
        {"letters", IDC_VIEW_W, L"abc", nullptr, L"0", 0},
        {"beyond 32 bits", IDC_VIEW_H, L"99999999999", nullptr, L"2147483647", 2147483647},
        {"blanks and trailing text", IDC_VIEW_Y, L"  025px", nullptr, L"25", 25},
        {"Up on 12abc", IDC_VIEW_X, L"12abc", up(IDC_VIEW_X, false), L"13", 13},
        {"Up", IDC_VIEW_W, L"639", up(IDC_VIEW_W, false), L"640", 640},
        {"Down", IDC_VIEW_W, L"639", down(IDC_VIEW_W, false), L"638", 638},
        {"Shift Up", IDC_VIEW_W, L"639", up(IDC_VIEW_W, true), L"649", 649},
        {"Shift Down", IDC_VIEW_W, L"639", down(IDC_VIEW_W, true), L"629", 629},
        {"wheel away", IDC_VIEW_H, L"100", wheel(IDC_VIEW_H, 120, false), L"99", 99},
        {"wheel toward", IDC_VIEW_H, L"100", wheel(IDC_VIEW_H, -120, false), L"101", 101},
        {"Shift wheel away", IDC_VIEW_H, L"100", wheel(IDC_VIEW_H, 120, true), L"90", 90},
        {"Shift wheel toward", IDC_VIEW_H, L"100", wheel(IDC_VIEW_H, -120, true), L"110", 110},
        {"Up stops at the top", IDC_VIEW_Y, L"2147483647", up(IDC_VIEW_Y, false), L"2147483647", 2147483647},
        {"Down stops at the bottom", IDC_VIEW_Y, L"-2147483648", down(IDC_VIEW_Y, false), L"-2147483648", -2147483647 - 1},
        {"Return takes the text", IDC_VIEW_X, L"+33", [](PictureTest* t) { t->Key(IDC_VIEW_X, VK_RETURN); }, L"33", 33},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.what);
        ::SetWindowTextW(Item(c.id), c.typed);
        if (c.act) {
            c.act(this);
        } else {
            ::SendMessageW(dlg->m_hWnd, WM_COMMAND, MAKEWPARAM(c.id, EN_KILLFOCUS), reinterpret_cast<LPARAM>(Item(c.id)));
        }
        EXPECT_EQ(Text(c.id), c.text);
        EXPECT_EQ(valueOf(c.id), c.value);
    }
    // Return neither closed the dialog nor moved the caret away from the end.
    EXPECT_TRUE(::IsWindow(dlg->m_hWnd));
    EXPECT_FALSE(dlg->IsModalLoopDone());
    DWORD start = 0, end = 0;
    ::SendMessageW(Item(IDC_VIEW_X), EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 2u);
    EXPECT_EQ(end, 2u);
}

TEST_F(PictureTest, FieldsMoveAndResizeAnOpenViewWithoutActivatingIt) {
    OpenAndStart(true);
    HWND view = View();
    ASSERT_TRUE(::IsWindow(view));
    HWND active = ::GetActiveWindow();
    TypeAndLeave(IDC_VIEW_X, L"-7");
    TypeAndLeave(IDC_VIEW_Y, L"30");
    RECT r{};
    ::GetWindowRect(view, &r);
    EXPECT_EQ(r.left, -7);
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.right - r.left, 640) << "moving keeps the size";
    TypeAndLeave(IDC_VIEW_W, L"320");
    Key(IDC_VIEW_H, VK_DOWN, true);  // 480 - 10
    ::GetWindowRect(view, &r);
    EXPECT_EQ(r.left, -7) << "resizing keeps the place";
    EXPECT_EQ(r.top, 30);
    EXPECT_EQ(r.right - r.left, 320);
    EXPECT_EQ(r.bottom - r.top, 470);
    EXPECT_EQ(::GetActiveWindow(), active);
    // An unchanged value is rewritten in normal form and moves nothing.
    ::SetWindowPos(view, nullptr, 100, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    TypeAndLeave(IDC_VIEW_X, L"  -07");
    EXPECT_EQ(Text(IDC_VIEW_X), L"-7");
    ::GetWindowRect(view, &r);
    EXPECT_EQ(r.left, 100);
}

TEST_F(PictureTest, ValuesChangedWithoutAViewApplyToTheNextOne) {
    Open();
    TypeAndLeave(IDC_VIEW_X, L"12");
    TypeAndLeave(IDC_VIEW_Y, L"34");
    TypeAndLeave(IDC_VIEW_W, L"200");
    TypeAndLeave(IDC_VIEW_H, L"100");
    ndifake::SetSources({{"HOST (Cam)", "127.0.0.1:5961"}});
    ASSERT_TRUE(PumpUntil([&] { return dlg->m_sourceList.GetItemCount() == 1; }, 4000));
    dlg->m_sourceList.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    SetExternCheck(true);
    Click(IDC_START_RECEIVER);
    ASSERT_TRUE(::IsWindow(View()));
    RECT r{};
    ::GetWindowRect(View(), &r);
    EXPECT_EQ(r.left, 12);
    EXPECT_EQ(r.top, 34);
    EXPECT_EQ(r.right - r.left, 200);
    EXPECT_EQ(r.bottom - r.top, 100);
    // Held on screen for a look (screenshots) when asked for.
    if (const char* hold = std::getenv("ORVELIN_HOLD_MS")) {
        TypeAndLeave(IDC_VIEW_X, L"1150");
        TypeAndLeave(IDC_VIEW_Y, L"120");
        TypeAndLeave(IDC_VIEW_W, L"640");
        TypeAndLeave(IDC_VIEW_H, L"360");
        Show(Quadrants(1280, 720, 1, kRed, kGreen, kBlue, kWhite));
        PumpFor(static_cast<DWORD>(atoi(hold)));
    }
}
