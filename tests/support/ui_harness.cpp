#include "support/ui_harness.h"

#include <tlhelp32.h>


#include <map>
#include <memory>

namespace harness {

void PumpFor(DWORD ms) {
    DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < ms) {
        while (CWnd::PumpMessage(false)) {
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    while (CWnd::PumpMessage(false)) {
    }
}

bool PumpUntil(const std::function<bool()>& pred, DWORD timeout_ms) {
    DWORD start = ::GetTickCount();
    for (;;) {
        while (CWnd::PumpMessage(false)) {
        }
        if (pred()) return true;
        if (::GetTickCount() - start >= timeout_ms) return pred();
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

std::wstring WindowText(HWND hwnd) {
    int n = ::GetWindowTextLengthW(hwnd);
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    int got = ::GetWindowTextW(hwnd, &s[0], n + 1);
    s.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return s;
}

namespace {
struct FindArgs {
    std::wstring title;
    std::vector<HWND> found;
};
BOOL CALLBACK CollectTitled(HWND hwnd, LPARAM lp) {
    auto* args = reinterpret_cast<FindArgs*>(lp);
    if (::IsWindowVisible(hwnd) && WindowText(hwnd) == args->title) args->found.push_back(hwnd);
    return TRUE;
}

std::map<UINT_PTR, std::function<void()>>& Pending() {
    static std::map<UINT_PTR, std::function<void()>> pending;
    return pending;
}

void CALLBACK TimerFired(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    auto it = Pending().find(id);
    if (it == Pending().end()) return;
    std::function<void()> action = std::move(it->second);
    Pending().erase(it);
    action();
}
}  // namespace

std::vector<HWND> ThreadWindowsTitled(const std::wstring& title) {
    FindArgs args{title, {}};
    ::EnumThreadWindows(::GetCurrentThreadId(), &CollectTitled, reinterpret_cast<LPARAM>(&args));
    return args.found;
}

void RunSoon(std::function<void()> action, DWORD delay_ms) {
    UINT_PTR id = ::SetTimer(nullptr, 0, delay_ms, &TimerFired);
    Pending()[id] = std::move(action);
}

namespace {
HHOOK g_refuseHook = nullptr;
int g_refused = 0;

LRESULT CALLBACK RefuseCreation(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND) {
        ++g_refused;
        return 1;
    }
    return ::CallNextHookEx(g_refuseHook, code, wParam, lParam);
}
}  // namespace

RefuseWindowCreation::RefuseWindowCreation() {
    g_refused = 0;
    g_refuseHook = ::SetWindowsHookExW(WH_CBT, &RefuseCreation, nullptr, ::GetCurrentThreadId());
}

RefuseWindowCreation::~RefuseWindowCreation() {
    if (g_refuseHook) ::UnhookWindowsHookEx(g_refuseHook);
    g_refuseHook = nullptr;
}

int RefuseWindowCreation::attempts() const { return g_refused; }

RECT MapControlRect(HWND dialog, int x, int y, int cx, int cy) {
    RECT origin = {x, y, 0, 0};
    RECT size = {cx, cy, 0, 0};
    ::MapDialogRect(dialog, &origin);
    ::MapDialogRect(dialog, &size);
    return RECT{origin.left, origin.top, origin.left + size.left, origin.top + size.top};
}

DWORD HandleCount() {
    DWORD count = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &count);
    return count;
}

namespace {
class Reader {
public:
    Reader(const BYTE* p, const BYTE* end) : p_(p), end_(end) {}
    bool ok() const { return ok_; }
    template <class T>
    T Get() {
        T v{};
        if (p_ + sizeof(T) > end_) {
            ok_ = false;
            return v;
        }
        memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        return v;
    }
    // A string, or an ordinal (0xFFFF then a word), or nothing (0).
    std::wstring SzOrOrd(bool* isOrdinal = nullptr, WORD* ordinal = nullptr) {
        WORD first = Get<WORD>();
        if (first == 0xFFFF) {
            WORD ord = Get<WORD>();
            if (isOrdinal) *isOrdinal = true;
            if (ordinal) *ordinal = ord;
            return L"#" + std::to_wstring(ord);
        }
        std::wstring s;
        WORD c = first;
        while (ok_ && c != 0) {
            s.push_back(static_cast<wchar_t>(c));
            c = Get<WORD>();
        }
        return s;
    }
    void AlignDword(const BYTE* base) {
        while ((p_ - base) % 4) ++p_;
    }

private:
    const BYTE* p_;
    const BYTE* end_;
    bool ok_ = true;
};
}  // namespace

bool LoadDialogTemplate(HMODULE module, int id, DialogTemplate* out) {
    HRSRC res = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
    if (!res) return false;
    HGLOBAL h = ::LoadResource(module, res);
    const BYTE* base = static_cast<const BYTE*>(::LockResource(h));
    DWORD size = ::SizeofResource(module, res);
    if (!base) return false;
    Reader r(base, base + size);
    WORD version = r.Get<WORD>();
    WORD signature = r.Get<WORD>();
    if (version != 1 || signature != 0xFFFF) return false;
    r.Get<DWORD>();  // help id
    out->exStyle = r.Get<DWORD>();
    out->style = r.Get<DWORD>();
    WORD count = r.Get<WORD>();
    out->x = r.Get<short>();
    out->y = r.Get<short>();
    out->cx = r.Get<short>();
    out->cy = r.Get<short>();
    r.SzOrOrd();  // menu
    r.SzOrOrd();  // class
    out->caption = r.SzOrOrd();
    if (out->style & (DS_SETFONT | DS_SHELLFONT)) {
        out->pointSize = r.Get<WORD>();
        out->weight = r.Get<WORD>();
        out->italic = r.Get<BYTE>();
        out->charset = r.Get<BYTE>();
        out->typeface = r.SzOrOrd();
    }
    for (WORD i = 0; i < count && r.ok(); ++i) {
        r.AlignDword(base);
        TemplateItem item;
        r.Get<DWORD>();  // help id
        item.exStyle = r.Get<DWORD>();
        item.style = r.Get<DWORD>();
        item.x = r.Get<short>();
        item.y = r.Get<short>();
        item.cx = r.Get<short>();
        item.cy = r.Get<short>();
        item.id = r.Get<int>();
        bool ordinal = false;
        WORD ord = 0;
        std::wstring cls = r.SzOrOrd(&ordinal, &ord);
        if (ordinal) {
            static const wchar_t* names[] = {L"Button", L"Edit", L"Static", L"ListBox", L"ScrollBar", L"ComboBox"};
            cls = (ord >= 0x80 && ord <= 0x85) ? names[ord - 0x80] : cls;
        }
        item.windowClass = cls;
        item.title = r.SzOrOrd();
        WORD extra = r.Get<WORD>();
        for (WORD k = 0; k < extra; ++k) r.Get<BYTE>();
        out->items.push_back(item);
    }
    return r.ok();
}

}  // namespace harness
