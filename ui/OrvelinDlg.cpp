#include "ui/OrvelinDlg.h"

#include <cstring>
#include <string>
#include <vector>

#include "AboutDlg.h"
#include "Processing.NDI.Lib.h"
#include "resource.h"
#include "ui/FramePainter.h"
#include "workers/ParseInt.h"
#include "workers/ReceiveThread.h"
#include "workers/WorkerControl.h"

namespace {
const int kNoColumnWidth = 50;

// 8-bit text to UTF-16 in one code page; `flags` 0 or MB_ERR_INVALID_CHARS.
// False (and empty text) when it cannot be converted that way.
bool Convert(UINT codePage, DWORD flags, const char* text, CString* out) {
    out->Empty();
    int n = ::MultiByteToWideChar(codePage, flags, text, -1, nullptr, 0);
    if (n <= 0) return false;
    if (n == 1) return true;
    wchar_t* buffer = out->GetBuffer(n);
    int got = ::MultiByteToWideChar(codePage, flags, text, -1, buffer, n);
    out->ReleaseBuffer(got > 0 ? got - 1 : 0);
    return got > 0;
}

// UTF-16 text back to 8 bits in one code page; a text that converts to
// nothing gives the empty string.
std::string ConvertBack(UINT codePage, const CString& text) {
    int n = ::WideCharToMultiByte(codePage, 0, text.GetString(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    int got = ::WideCharToMultiByte(codePage, 0, text.GetString(), -1, &out[0], n, nullptr, nullptr);
    out.resize(got > 0 ? static_cast<size_t>(got - 1) : 0);
    return out;
}

// Names and addresses of the runtime to UTF-16: NDI runtimes hand out UTF-8,
// so bytes that are valid UTF-8 are read as UTF-8; any others are read with
// the thread's ANSI code page, as they always were.
CString FromRuntimeText(const char* text) {
    CString out;
    if (Convert(CP_UTF8, MB_ERR_INVALID_CHARS, text, &out)) return out;
    Convert(CP_THREAD_ACP, 0, text, &out);
    return out;
}

// The 8-bit names a shown text can have come from, most likely first: its
// UTF-8 bytes, then its ANSI bytes when those are not valid UTF-8 themselves
// and show as the same text (which is all that FromRuntimeText reads with the
// ANSI code page). Start looks each up in turn, so every listed name, UTF-8
// or not, is found by the very bytes it was listed with.
std::vector<std::string> RuntimeNamesOf(const CString& text) {
    std::vector<std::string> names;
    std::string utf8 = ConvertBack(CP_UTF8, text);
    if (FromRuntimeText(utf8.c_str()) == text) names.push_back(utf8);
    std::string ansi = ConvertBack(CP_THREAD_ACP, text);
    CString check;
    if (ansi != utf8 && !Convert(CP_UTF8, MB_ERR_INVALID_CHARS, ansi.c_str(), &check)) names.push_back(ansi);
    if (names.empty()) names.push_back(ansi);
    return names;
}
}  // namespace

BEGIN_MESSAGE_MAP(COrvelinDlg, CDialogEx)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_SOURCES_UPDATED, OnSourcesUpdated)
    ON_MESSAGE(WM_RECEIVER_EVENT, OnReceiverEvent)
    ON_BN_CLICKED(IDC_START_RECEIVER, OnStartReceiver)
    ON_NOTIFY(LVN_ITEMCHANGED, IDC_SOURCE_LIST, OnSourceListItemChanged)
    ON_BN_CLICKED(IDC_STOP_RECEIVER, OnStopReceiver)
    ON_BN_CLICKED(IDC_CLEAR_LOG, OnClearLog)
    ON_BN_CLICKED(IDC_EXTERN_VIEW, OnExternView)
    ON_EN_KILLFOCUS(IDC_VIEW_X, OnKillFocusViewX)
    ON_EN_KILLFOCUS(IDC_VIEW_Y, OnKillFocusViewY)
    ON_EN_KILLFOCUS(IDC_VIEW_W, OnKillFocusViewW)
    ON_EN_KILLFOCUS(IDC_VIEW_H, OnKillFocusViewH)
END_MESSAGE_MAP()

COrvelinDlg::COrvelinDlg()
    : CDialogEx(IDD_ORVELIN_DIALOG, nullptr),
      m_hIcon(::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      m_view(&m_frame, &m_frameLock),
      m_externView(FALSE),
      m_viewX(0),
      m_viewY(0),
      m_viewW(640),
      m_viewH(480),
      m_pending(0),
      m_ndiReady(FALSE),
      m_findThread(nullptr),
      m_findStopEvent(nullptr),
      m_sourcesLock(nullptr),
      m_recvThread(nullptr),
      m_recvStopEvent(nullptr),
      m_frameLock(nullptr) {}

// By now the window is gone and both workers have ended (OnDestroy).
COrvelinDlg::~COrvelinDlg() = default;

void COrvelinDlg::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_SOURCE_LIST, m_sourceList);
    DDX_Control(dx, IDC_START_RECEIVER, m_startButton);
    DDX_Control(dx, IDC_STOP_RECEIVER, m_stopButton);
    DDX_Control(dx, IDC_SOURCE_NAME, m_sourceNameEdit);
    DDX_Control(dx, IDC_LOG_LIST, m_logList);
    DDX_Control(dx, IDC_ACTIVATE_LOG, m_activateLogCheck);
    DDX_Control(dx, IDC_EXTERN_VIEW, m_externViewCheck);
    DDX_Control(dx, IDC_VIEW_X, m_editX);
    DDX_Control(dx, IDC_VIEW_Y, m_editY);
    DDX_Control(dx, IDC_VIEW_W, m_editW);
    DDX_Control(dx, IDC_VIEW_H, m_editH);
}

BOOL COrvelinDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    // The about entry of the system menu.
    CMenu* sysMenu = GetSystemMenu(FALSE);
    if (sysMenu != nullptr) {
        CString aboutText;
        aboutText.LoadString(IDS_ABOUTBOX);
        if (!aboutText.IsEmpty()) {
            sysMenu->AppendMenu(MF_SEPARATOR);
            sysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, aboutText);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // The preview area is the placeholder's place, border included.
    CWnd* preview = GetDlgItem(IDC_PREVIEW);
    if (preview != nullptr) {
        preview->GetWindowRect(&m_previewRect);
        ScreenToClient(&m_previewRect);
        preview->DestroyWindow();
    } else {
        m_previewRect.SetRectEmpty();
    }

    m_sourceList.SetExtendedStyle(m_sourceList.GetExtendedStyle() | LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
    // Column 0 of a list view is always left-aligned; a dummy first column
    // that is deleted afterwards lets "No:" keep its centred format.
    m_sourceList.InsertColumn(0, L"dummy", LVCFMT_LEFT, 30);
    m_sourceList.InsertColumn(1, L"No:", LVCFMT_CENTER, kNoColumnWidth);
    m_sourceList.InsertColumn(2, L"Name:", LVCFMT_CENTER, 200);
    m_sourceList.InsertColumn(3, L"Addr:", LVCFMT_CENTER, 90);
    m_sourceList.InsertColumn(4, L"Port:", LVCFMT_CENTER, 60);
    m_sourceList.DeleteColumn(0);

    m_activateLogCheck.SetCheck(BST_CHECKED);
    m_externViewCheck.SetCheck(m_externView ? BST_CHECKED : BST_UNCHECKED);

    CString text;
    text.Format(L"%.1i", m_viewX);
    m_editX.SetWindowText(text);
    text.Format(L"%.1i", m_viewY);
    m_editY.SetWindowText(text);
    text.Format(L"%.1i", m_viewW);
    m_editW.SetWindowText(text);
    text.Format(L"%.1i", m_viewH);
    m_editH.SetWindowText(text);

    if (m_memDC.GetSafeHdc() == nullptr) {
        HDC windowDC = ::GetDC(m_hWnd);
        if (windowDC != nullptr) {
            m_memDC.Attach(::CreateCompatibleDC(windowDC));
            ::ReleaseDC(m_hWnd, windowDC);
        }
    }

    m_ndiReady = NDIlib_initialize() ? TRUE : FALSE;

    if (m_findThread == nullptr && m_ndiReady) {
        m_findStopEvent = workers::CreateStopEvent();
        if (m_findStopEvent == nullptr) {
            StopFindThread();
        } else {
            m_sourcesLock = workers::CreateLockEvent();
            if (m_sourcesLock == nullptr) {
                StopFindThread();
            } else {
                m_findThread = workers::StartThread(&FindThreadProc, this);
                if (m_findThread == nullptr) StopFindThread();
            }
        }
    }

    UpdateControls();
    return TRUE;
}

BOOL COrvelinDlg::UpdateControls() {
    m_sourceList.EnableWindow(m_ndiReady);
    BOOL canStart = m_ndiReady && m_findThread != nullptr && m_recvThread == nullptr &&
                    m_sourceList.GetSelectedCount() != 0;
    m_startButton.EnableWindow(canStart);
    m_stopButton.EnableWindow(m_recvThread != nullptr);
    m_externViewCheck.EnableWindow(m_ndiReady);
    return TRUE;
}

void COrvelinDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialogEx::OnSysCommand(nID, lParam);
    }
}

HCURSOR COrvelinDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void COrvelinDlg::OnDestroy() {
    CDialogEx::OnDestroy();
    StopReceiveThread();
    StopFindThread();
    if (m_ndiReady) NDIlib_destroy();
    if (m_memDC.GetSafeHdc() != nullptr) m_memDC.DeleteDC();
}

void COrvelinDlg::StopFindThread() {
    workers::StopWorker(m_findThread, m_findStopEvent, m_sourcesLock);
    // The worker is gone: no lock is needed.
    m_sources.RemoveAll();
}

void COrvelinDlg::StopReceiveThread() {
    // The view reads the lock at every paint: it goes before the lock does.
    if (::IsWindow(m_view.GetSafeHwnd())) m_view.DestroyWindow();
    workers::StopWorker(m_recvThread, m_recvStopEvent, m_frameLock);
}

LRESULT COrvelinDlg::OnSourcesUpdated(WPARAM, LPARAM) {
    if (::WaitForSingleObject(m_sourcesLock, INFINITE) != WAIT_OBJECT_0) return 1;
    m_sourceList.EnableWindow(FALSE);
    m_sourceList.DeleteAllItems();
    int index = 0;
    CString text;
    for (int k = 0; k < m_sources.GetSize(); ++k) {
        const SourceRecord& record = m_sources[k];
        text.Format(L"%2.1i", index + 1);
        int row = m_sourceList.InsertItem(index, text);
        if (row < 0) break;
        m_sourceList.SetItemText(row, 1, FromRuntimeText(record.name));
        m_sourceList.SetItemText(row, 2, FromRuntimeText(record.address));
        if (record.port != 0) {
            text.Format(L"%u", static_cast<unsigned>(record.port));
            m_sourceList.SetItemText(row, 3, text);
        }
        index = row + 1;
    }
    ::SetEvent(m_sourcesLock);
    m_sourceList.EnableWindow(TRUE);
    return 1;
}

void COrvelinDlg::OnSourceListItemChanged(NMHDR* pNMHDR, LRESULT* pResult) {
    const NMLISTVIEW* change = reinterpret_cast<const NMLISTVIEW*>(pNMHDR);
    if ((change->uChanged & LVIF_STATE) && ((change->uNewState ^ change->uOldState) & LVIS_SELECTED)) {
        UpdateControls();
    }
    *pResult = 0;
}

void COrvelinDlg::OnStartReceiver() {
    int selected = -1;
    const int count = m_sourceList.GetItemCount();
    for (int i = 0; i < count; ++i) {
        if (m_sourceList.GetItemState(i, LVIS_SELECTED) & LVIS_SELECTED) {
            selected = i;
            break;
        }
    }
    if (selected < 0) return;

    CString name = m_sourceList.GetItemText(selected, 1);
    const std::vector<std::string> names8 = RuntimeNamesOf(name);
    SourceRecord record;
    memset(&record, 0, sizeof(record));

    if (::WaitForSingleObject(m_sourcesLock, INFINITE) == WAIT_OBJECT_0) {
        for (size_t c = 0; c < names8.size() && record.name[0] == '\0'; ++c) {
            for (int k = 0; k < m_sources.GetSize(); ++k) {
                if (strcmp(m_sources[k].name, names8[c].c_str()) == 0) {
                    record = m_sources[k];
                    break;
                }
            }
        }
        ::SetEvent(m_sourcesLock);
    }

    if (m_recvThread == nullptr) {
        bool started = false;
        if (m_ndiReady && record.name[0] != '\0') {
            ReceiverThreadParams params;
            memset(&params, 0, sizeof(params));
            HANDLE handshake[2] = {nullptr, nullptr};
            m_recvStopEvent = workers::CreateStopEvent();
            if (m_recvStopEvent != nullptr) m_frameLock = workers::CreateLockEvent();
            if (m_recvStopEvent != nullptr && m_frameLock != nullptr) {
                params.pOwner = this;
                params.source = record;
                handshake[0] = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
                if (handshake[0] != nullptr) handshake[1] = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
                if (handshake[1] != nullptr) {
                    params.hHandshake[0] = handshake[0];
                    params.hHandshake[1] = handshake[1];
                    m_recvThread = workers::StartThread(&ReceiveThreadProc, &params);
                    if (m_recvThread != nullptr) {
                        started = ::WaitForMultipleObjects(2, handshake, FALSE, INFINITE) == WAIT_OBJECT_0;
                    }
                }
            }
            if (handshake[0] != nullptr) ::CloseHandle(handshake[0]);
            if (handshake[1] != nullptr) ::CloseHandle(handshake[1]);
            if (!started) {
                StopReceiveThread();
            } else if (m_externView) {
                OpenExternView(record.name);
            }
        }
        if (!started) name.Empty();
    }

    m_sourceNameEdit.SetWindowText(name);
    UpdateControls();
}

void COrvelinDlg::OnStopReceiver() {
    StopReceiveThread();
    m_sourceNameEdit.SetWindowText(L"");
    UpdateControls();
}

LRESULT COrvelinDlg::OnReceiverEvent(WPARAM, LPARAM) {
    if (::WaitForSingleObject(m_frameLock, INFINITE) != WAIT_OBJECT_0) return 1;
    if (m_pending & 1) {
        if (m_activateLogCheck.GetCheck() == BST_CHECKED) {
            int number = m_logList.GetCount() + 1;
            CString entry;
            for (int i = 0; i < m_logLines.GetSize(); ++i) {
                entry.Format(L"%6.1i :  %s", number, m_logLines[i].GetString());
                if (m_logList.AddString(entry) >= 0) ++number;
            }
            m_logList.SetCurSel(number - 2);
        }
        m_logLines.RemoveAll();
        m_pending &= ~1u;
    }
    if (m_pending & 2) {
        if (m_externView && ::IsWindow(m_view.GetSafeHwnd())) {
            m_view.InvalidateRect(nullptr, FALSE);
        } else {
            InvalidateRect(&m_previewRect, FALSE);
        }
        m_pending &= ~2u;
    }
    ::SetEvent(m_frameLock);
    return 1;
}

void COrvelinDlg::OnClearLog() { m_logList.ResetContent(); }

void COrvelinDlg::OnPaint() {
    const BOOL iconic = IsIconic();
    CPaintDC dc(this);
    if (iconic) {
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cxIcon = ::GetSystemMetrics(SM_CXICON);
        const int cyIcon = ::GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        const int x = (rect.Width() - cxIcon + 1) / 2;
        const int y = (rect.Height() - cyIcon + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
        return;
    }
    bool fill = true;
    if (!m_externView && ui::CopyFrame(dc, m_memDC, &m_frameLock, m_frame, m_previewRect)) fill = false;
    if (fill) dc.FillSolidRect(&m_previewRect, ui::kPictureBackground);
}

bool COrvelinDlg::OpenExternView(const char* name) {
    if (::IsWindow(m_view.GetSafeHwnd())) return true;
    CString title;
    if (name != nullptr && name[0] != '\0') {
        title = FromRuntimeText(name);
    } else {
        m_sourceNameEdit.GetWindowText(title);
    }
    if (m_view.CreateEx(WS_EX_APPWINDOW, COrvelinImgView::kClassName, title, WS_POPUP | WS_VISIBLE, m_viewX, m_viewY,
                        m_viewW, m_viewH, nullptr, nullptr, nullptr)) {
        ::SetFocus(m_hWnd);
        return true;
    }
    if (m_externView) {
        m_externView = FALSE;
        m_externViewCheck.SendMessage(BM_SETCHECK, BST_UNCHECKED);
    }
    return false;
}

void COrvelinDlg::OnExternView() {
    const BOOL on = m_externViewCheck.GetCheck() == BST_CHECKED ? TRUE : FALSE;
    if (on == (m_externView ? TRUE : FALSE)) return;
    m_externView = on;
    if (on) {
        if (m_recvThread != nullptr && !::IsWindow(m_view.GetSafeHwnd())) OpenExternView(nullptr);
    } else if (::IsWindow(m_view.GetSafeHwnd())) {
        m_view.DestroyWindow();
    }
    InvalidateRect(&m_previewRect, FALSE);
}

namespace {

typedef void (COrvelinDlg::*KillFocusHandler)();

// Takes the field's text into value and writes the normal form back, caret
// at the end. True when the value changed.
bool CommitEditValue(int& value, CEdit* edit) {
    const int old = value;
    CString text;
    edit->GetWindowText(text);
    value = workers::ParseInt(text.GetString());
    CString normal;
    normal.Format(L"%.1i", value);
    edit->SetWindowText(normal);
    edit->SetSel(normal.GetLength(), normal.GetLength() + 1);
    return value != old;
}

// Return takes the text; Up/Down and the wheel step the value by one (ten
// with Shift). Steps stop at the 32-bit limits instead of wrapping around.
bool StepEditValue(MSG* msg, CEdit* edit, COrvelinDlg* dlg, KillFocusHandler handler) {
    if (msg == nullptr || dlg == nullptr || handler == nullptr) return false;
    int step;
    if (msg->message == WM_KEYDOWN) {
        if (msg->wParam == VK_RETURN) {
            (dlg->*handler)();
            return true;
        }
        if (msg->wParam == VK_UP) {
            step = 1;
        } else if (msg->wParam == VK_DOWN) {
            step = -1;
        } else {
            return false;
        }
    } else if (msg->message == WM_MOUSEWHEEL) {
        // Turned toward the user (zero or less) counts up, away counts down.
        const short distance = static_cast<short>(HIWORD(msg->wParam));
        step = distance <= 0 ? 1 : -1;
    } else {
        return false;
    }
    CString text;
    edit->GetWindowText(text);
    const int value = workers::ParseInt(text.GetString());
    if (::GetKeyState(VK_SHIFT) < 0) step *= 10;
    long long next = static_cast<long long>(value) + step;
    if (next > 2147483647LL) next = 2147483647LL;
    if (next < -2147483648LL) next = -2147483648LL;
    CString out;
    out.Format(L"%.1i", static_cast<int>(next));
    edit->SetWindowText(out);
    (dlg->*handler)();
    return true;
}

const UINT kMoveFlags = SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;  // 0x115
const UINT kSizeFlags = SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS;  // 0x116

}  // namespace

BOOL COrvelinDlg::PreTranslateMessage(MSG* pMsg) {
    const struct {
        CEdit* edit;
        KillFocusHandler handler;
    } fields[] = {{&m_editX, &COrvelinDlg::OnKillFocusViewX},
                  {&m_editY, &COrvelinDlg::OnKillFocusViewY},
                  {&m_editW, &COrvelinDlg::OnKillFocusViewW},
                  {&m_editH, &COrvelinDlg::OnKillFocusViewH}};
    for (const auto& f : fields) {
        if (pMsg->hwnd == f.edit->GetSafeHwnd()) {
            if (StepEditValue(pMsg, f.edit, this, f.handler)) return TRUE;
            break;
        }
    }
    return CDialogEx::PreTranslateMessage(pMsg);
}

void COrvelinDlg::TakeViewField(int& member, CEdit* edit, bool position) {
    int value = member;
    if (!CommitEditValue(value, edit)) return;
    member = value;
    if (!::IsWindow(m_view.GetSafeHwnd())) return;  // waits for the next OpenExternView
    if (position) {
        m_view.SetWindowPos(nullptr, m_viewX, m_viewY, 0, 0, kMoveFlags);
    } else {
        m_view.SetWindowPos(nullptr, 0, 0, m_viewW, m_viewH, kSizeFlags);
    }
}

void COrvelinDlg::OnKillFocusViewX() { TakeViewField(m_viewX, &m_editX, true); }

void COrvelinDlg::OnKillFocusViewY() { TakeViewField(m_viewY, &m_editY, true); }

void COrvelinDlg::OnKillFocusViewW() { TakeViewField(m_viewW, &m_editW, false); }

void COrvelinDlg::OnKillFocusViewH() { TakeViewField(m_viewH, &m_editH, false); }
