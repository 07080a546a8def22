#include "afxwin.h"

#include <memory>
#include <unordered_map>

// ---------------------------------------------------------------------------
// Run-time class information

const CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), nullptr, nullptr};
const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass) {
        if (c == base) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Message maps

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, AfxSig_end, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(const AFX_MSGMAP* map, UINT message, UINT code, UINT id) {
    for (; map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig_end; ++e) {
            if (e->nMessage != message) continue;
            if (message == WM_COMMAND || message == WM_NOTIFY) {
                if (e->nID != id) continue;
                if (e->nCode != code) continue;
            }
            return e;
        }
        if (!map->pfnGetBaseMap) break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Thread state of the user-interface thread

namespace {

struct ThreadState {
    std::unordered_map<HWND, CWnd*> permanent;
    std::unordered_map<HWND, std::unique_ptr<CWnd>> temporary;
    std::unordered_map<HMENU, std::unique_ptr<CMenu>> menus;
    CWnd* creating = nullptr;
    HHOOK hook = nullptr;
    MSG current{};
};

ThreadState& State() {
    static thread_local ThreadState state;
    return state;
}

// Drops the wrappers of windows that no longer exist.
void PurgeDeadHandles() {
    ThreadState& st = State();
    for (auto it = st.permanent.begin(); it != st.permanent.end();) {
        if (!::IsWindow(it->first)) {
            it->second->m_hWnd = nullptr;
            it = st.permanent.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = st.temporary.begin(); it != st.temporary.end();) {
        if (!::IsWindow(it->first)) {
            it->second->m_hWnd = nullptr;
            it = st.temporary.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = st.menus.begin(); it != st.menus.end();) {
        if (!::IsMenu(it->first)) {
            it = st.menus.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// CDC

CDC::~CDC() {
    if (m_hDC) ::DeleteDC(m_hDC);
}

BOOL CDC::Attach(HDC hdc) {
    if (!hdc) return FALSE;
    m_hDC = hdc;
    return TRUE;
}

HDC CDC::Detach() {
    HDC h = m_hDC;
    m_hDC = nullptr;
    return h;
}

BOOL CDC::DeleteDC() {
    if (!m_hDC) return FALSE;
    return ::DeleteDC(Detach());
}

BOOL CDC::CreateCompatibleDC(CDC* other) {
    return Attach(::CreateCompatibleDC(other ? other->m_hDC : nullptr));
}

void CDC::FillSolidRect(const RECT* rect, COLORREF color) {
    ::SetBkColor(m_hDC, color);
    ::ExtTextOutW(m_hDC, 0, 0, ETO_OPAQUE, rect, nullptr, 0, nullptr);
}

CPaintDC::CPaintDC(CWnd* wnd) : m_hWnd(wnd->m_hWnd) { Attach(::BeginPaint(m_hWnd, &m_ps)); }

CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_ps);
    Detach();
}

// ---------------------------------------------------------------------------
// CWnd

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

namespace {
// The application stops naming a window as its main window once that window
// is gone, so nothing reads a destroyed window through AfxGetMainWnd.
void ForgetAsMainWindow(const CWnd* wnd) {
    CWinApp* app = AfxGetApp();
    if (app && app->m_pMainWnd == wnd) app->m_pMainWnd = nullptr;
}
}  // namespace

CWnd::~CWnd() {
    ForgetAsMainWindow(this);
    if (m_hWnd) {
        ThreadState& st = State();
        auto it = st.permanent.find(m_hWnd);
        if (it != st.permanent.end() && it->second == this) st.permanent.erase(it);
        m_hWnd = nullptr;
    }
}

BOOL CWnd::Attach(HWND hwnd) {
    if (!hwnd || m_hWnd) return FALSE;
    m_hWnd = hwnd;
    State().permanent[hwnd] = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND h = m_hWnd;
    if (h) {
        ThreadState& st = State();
        auto it = st.permanent.find(h);
        if (it != st.permanent.end() && it->second == this) st.permanent.erase(it);
    }
    m_hWnd = nullptr;
    return h;
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
    ThreadState& st = State();
    auto it = st.permanent.find(hwnd);
    return it == st.permanent.end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!hwnd) return nullptr;
    if (CWnd* w = FromHandlePermanent(hwnd)) return w;
    ThreadState& st = State();
    auto& slot = st.temporary[hwnd];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = hwnd;
    }
    return slot.get();
}

void CWnd::HookCreation() {
    ThreadState& st = State();
    st.creating = this;
    if (!st.hook) st.hook = ::SetWindowsHookExW(WH_CBT, &CWnd::CbtHook, nullptr, ::GetCurrentThreadId());
}

void CWnd::UnhookCreation() {
    ThreadState& st = State();
    st.creating = nullptr;
    if (st.hook) {
        ::UnhookWindowsHookEx(st.hook);
        st.hook = nullptr;
    }
}

// Attaches the first window created after HookCreation to its object and
// routes its messages through AfxWndProc before it gets any.
LRESULT CALLBACK CWnd::CbtHook(int code, WPARAM wParam, LPARAM lParam) {
    ThreadState& st = State();
    if (code == HCBT_CREATEWND && st.creating) {
        HWND hwnd = reinterpret_cast<HWND>(wParam);
        CWnd* wnd = st.creating;
        st.creating = nullptr;
        wnd->Attach(hwnd);
        wnd->m_pfnSuper = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::AfxWndProc)));
    }
    return ::CallNextHookEx(st.hook, code, wParam, lParam);
}

LRESULT CALLBACK CWnd::AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = FromHandlePermanent(hwnd);
    if (!wnd) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    ThreadState& st = State();
    MSG saved = st.current;
    st.current = MSG{hwnd, message, wParam, lParam, 0, {0, 0}};
    LRESULT result;
    if (message == WM_NCDESTROY) {
        WNDPROC super = wnd->m_pfnSuper;
        result = super ? ::CallWindowProcW(super, hwnd, message, wParam, lParam)
                       : ::DefWindowProcW(hwnd, message, wParam, lParam);
        if (super) ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(super));
        wnd->m_pfnSuper = nullptr;
        wnd->Detach();
        PurgeDeadHandles();
        ForgetAsMainWindow(wnd);
        wnd->PostNcDestroy();
    } else {
        result = wnd->WindowProc(message, wParam, lParam);
    }
    st.current = saved;
    return result;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    UINT code = 0, id = 0;
    NMHDR* nmhdr = nullptr;
    if (message == WM_COMMAND) {
        code = HIWORD(wParam);
        id = LOWORD(wParam);
    } else if (message == WM_NOTIFY) {
        nmhdr = reinterpret_cast<NMHDR*>(lParam);
        if (!nmhdr) return FALSE;
        code = nmhdr->code;
        id = static_cast<UINT>(nmhdr->idFrom);
    }
    const AFX_MSGMAP_ENTRY* e = FindEntry(GetMessageMap(), message, code, id);
    if (!e) return FALSE;
    CCmdTarget* self = this;
    switch (e->nSig) {
    case AfxSig_v_v:
        (self->*e->pfn)();
        *result = 0;
        break;
    case AfxSig_v_u_l:
        (self->*reinterpret_cast<void (CCmdTarget::*)(UINT, LPARAM)>(e->pfn))(static_cast<UINT>(wParam), lParam);
        *result = 0;
        break;
    case AfxSig_h_v:
        *result = reinterpret_cast<LRESULT>((self->*reinterpret_cast<HCURSOR (CCmdTarget::*)()>(e->pfn))());
        break;
    case AfxSig_l_w_l:
        *result = (self->*reinterpret_cast<LRESULT (CCmdTarget::*)(WPARAM, LPARAM)>(e->pfn))(wParam, lParam);
        break;
    case AfxSig_v_NMHDR_pl: {
        LRESULT r = 0;
        (self->*reinterpret_cast<void (CCmdTarget::*)(NMHDR*, LRESULT*)>(e->pfn))(nmhdr, &r);
        *result = r;
        break;
    }
    case AfxSig_v_b_u:
        (self->*reinterpret_cast<void (CCmdTarget::*)(BOOL, UINT)>(e->pfn))(static_cast<BOOL>(wParam),
                                                                           static_cast<UINT>(lParam));
        *result = 0;
        break;
    default:
        return FALSE;
    }
    return TRUE;
}

LRESULT CWnd::Default() {
    const MSG& m = State().current;
    return DefWindowProc(m.message, m.wParam, m.lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_pfnSuper) return ::CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::CreateEx(DWORD exStyle, const wchar_t* className, const wchar_t* windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU menu, void* param) {
    if (m_hWnd) return FALSE;
    HookCreation();
    HWND hwnd = ::CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent, menu,
                                  ::GetModuleHandleW(nullptr), param);
    UnhookCreation();
    if (!hwnd) {
        if (m_hWnd) Detach();
        return FALSE;
    }
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd) return FALSE;
    return ::DestroyWindow(m_hWnd);
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

void CWnd::GetWindowText(CString& text) const {
    int length = ::GetWindowTextLengthW(m_hWnd);
    wchar_t* buffer = text.GetBuffer(length + 1);
    int got = ::GetWindowTextW(m_hWnd, buffer, length + 1);
    text.ReleaseBuffer(got > 0 ? got : 0);
}

void CWnd::ScreenToClient(RECT* rect) const {
    ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(rect), 2);
}

CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }

CMenu* CWnd::GetSystemMenu(BOOL revert) const {
    HMENU h = ::GetSystemMenu(m_hWnd, revert);
    if (!h) return nullptr;
    auto& slot = State().menus[h];
    if (!slot) {
        slot = std::make_unique<CMenu>();
        slot->m_hMenu = h;
    }
    return slot.get();
}

BOOL CWnd::WalkPreTranslateTree(MSG* msg) {
    for (HWND h = msg->hwnd; h; h = ::GetParent(h)) {
        CWnd* wnd = FromHandlePermanent(h);
        if (wnd && wnd->PreTranslateMessage(msg)) return TRUE;
        if (!(::GetWindowLongPtrW(h, GWL_STYLE) & WS_CHILD)) break;
    }
    return FALSE;
}

bool CWnd::PumpMessage(bool wait) {
    MSG msg;
    if (wait) {
        BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
        if (r == 0) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        if (r == -1) return false;
    } else {
        if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
        if (msg.message == WM_QUIT) {
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
    }
    if (!WalkPreTranslateTree(&msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return true;
}

int CWnd::RunModalLoop() {
    m_modalDone = false;
    while (!m_modalDone) {
        if (!PumpMessage(true)) break;
    }
    return m_modalResult;
}

void CWnd::EndModalLoop(int result) {
    m_modalResult = result;
    m_modalDone = true;
    if (m_hWnd) ::PostMessageW(m_hWnd, WM_NULL, 0, 0);  // wake the loop
}

// ---------------------------------------------------------------------------
// Dialogs

IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CDialogEx, CDialog)

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
    if (control.m_hWnd) return;
    HWND h = ::GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
    if (h) control.Attach(h);
}

BOOL CDialog::UpdateData(BOOL save) {
    CDataExchange dx(this, save);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

INT_PTR CALLBACK CDialog::AfxDlgProc(HWND, UINT, WPARAM, LPARAM) {
    // Everything is handled through the window procedure; the dialog manager
    // does the rest.
    return FALSE;
}

BOOL CDialog::CreateFromTemplate(UINT templateId, HWND parent) {
    HINSTANCE module = AfxGetResourceHandle();
    HRSRC res = ::FindResourceW(module, MAKEINTRESOURCEW(templateId), MAKEINTRESOURCEW(5) /* RT_DIALOG */);
    if (!res) return FALSE;
    HGLOBAL loaded = ::LoadResource(module, res);
    const void* tmpl = loaded ? ::LockResource(loaded) : nullptr;
    if (!tmpl) return FALSE;
    HookCreation();
    HWND hwnd = ::CreateDialogIndirectParamW(module, static_cast<const DLGTEMPLATE*>(tmpl), parent,
                                             &CDialog::AfxDlgProc, 0);
    UnhookCreation();
    if (!hwnd) {
        if (m_hWnd) Detach();
        return FALSE;
    }
    return TRUE;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_modalDone = false;
    return CreateFromTemplate(templateId, parent ? parent->m_hWnd : nullptr);
}

INT_PTR CDialog::DoModal() {
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (!owner) {
        CWnd* main = AfxGetMainWnd();
        if (main && main != this && main->m_hWnd) owner = main->m_hWnd;
    }
    bool reenable = false;
    if (owner && ::IsWindowEnabled(owner)) {
        ::EnableWindow(owner, FALSE);
        reenable = true;
    }
    m_modalResult = -1;
    m_modalDone = false;
    if (!CreateFromTemplate(m_nIDHelp, owner)) {
        if (reenable) ::EnableWindow(owner, TRUE);
        return -1;
    }
    // A template without WS_VISIBLE is shown once it is set up.
    if (!::IsWindowVisible(m_hWnd)) ::ShowWindow(m_hWnd, SW_SHOWNORMAL);
    m_inModalLoop = true;
    RunModalLoop();
    m_inModalLoop = false;
    if (reenable) ::EnableWindow(owner, TRUE);
    if (m_hWnd) {
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
        DestroyWindow();
    }
    return m_modalResult;
}

void CDialog::EndDialog(int result) { EndModalLoop(result); }

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    if (!m_hWnd) return FALSE;
    bool input = (msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST) ||
                 (msg->message >= WM_MOUSEFIRST && msg->message <= WM_MOUSELAST);
    if (!input) return FALSE;
    return ::IsDialogMessageW(m_hWnd, msg);
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) return OnInitDialog();
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        // Buttons, menu commands and the dialog manager's Return and Escape.
        LRESULT r = 0;
        if (OnWndMsg(message, wParam, lParam, &r)) return r;
        if (LOWORD(wParam) == IDOK) {
            OnOK();
            return 0;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            OnCancel();
            return 0;
        }
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// Controls

void CListBox::GetText(int index, CString& text) const {
    int length = static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(index)));
    if (length < 0) {
        text.Empty();
        return;
    }
    wchar_t* buffer = text.GetBuffer(length + 1);
    int got = static_cast<int>(SendMessage(LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer)));
    text.ReleaseBuffer(got > 0 ? got : 0);
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    LVITEMW lvi{};
    lvi.stateMask = mask;
    lvi.state = state;
    return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&lvi)));
}

CString CListCtrl::GetItemText(int item, int subItem) const {
    CString text;
    for (int size = 256;; size *= 2) {
        LVITEMW lvi{};
        lvi.iSubItem = subItem;
        lvi.cchTextMax = size;
        lvi.pszText = text.GetBuffer(size);
        int got = static_cast<int>(SendMessage(LVM_GETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&lvi)));
        if (got < size - 1 || size >= (1 << 20)) {
            text.ReleaseBuffer(got > 0 ? got : 0);
            return text;
        }
    }
}

int CListCtrl::InsertItem(int item, const wchar_t* text) {
    LVITEMW lvi{};
    lvi.mask = LVIF_TEXT;
    lvi.iItem = item;
    lvi.pszText = const_cast<wchar_t*>(text);
    return static_cast<int>(SendMessage(LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&lvi)));
}

BOOL CListCtrl::SetItemText(int item, int subItem, const wchar_t* text) {
    LVITEMW lvi{};
    lvi.iSubItem = subItem;
    lvi.pszText = const_cast<wchar_t*>(text);
    return static_cast<BOOL>(SendMessage(LVM_SETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&lvi)));
}

int CListCtrl::InsertColumn(int col, const wchar_t* heading, int format, int width) {
    LVCOLUMNW c{};
    c.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    c.fmt = format;
    c.cx = width;
    c.pszText = const_cast<wchar_t*>(heading);
    return static_cast<int>(SendMessage(LVM_INSERTCOLUMNW, static_cast<WPARAM>(col), reinterpret_cast<LPARAM>(&c)));
}
