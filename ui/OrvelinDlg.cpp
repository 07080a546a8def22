#include "ui/OrvelinDlg.h"

#include "AboutDlg.h"
#include "Processing.NDI.Lib.h"
#include "resource.h"
#include "workers/WorkerControl.h"

namespace {
const int kNoColumnWidth = 50;

// 8-bit text of the runtime to UTF-16 with the thread's ANSI code page.
CString FromAnsi(const char* text) {
    CString out;
    int n = ::MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1) return out;
    wchar_t* buffer = out.GetBuffer(n);
    int got = ::MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, buffer, n);
    out.ReleaseBuffer(got > 0 ? got - 1 : 0);
    return out;
}
}  // namespace

BEGIN_MESSAGE_MAP(COrvelinDlg, CDialogEx)
    ON_WM_SYSCOMMAND()
    ON_WM_QUERYDRAGICON()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_SOURCES_UPDATED, OnSourcesUpdated)
    ON_NOTIFY(LVN_ITEMCHANGED, IDC_SOURCE_LIST, OnSourceListItemChanged)
END_MESSAGE_MAP()

COrvelinDlg::COrvelinDlg()
    : CDialogEx(IDD_ORVELIN_DIALOG, nullptr),
      m_hIcon(::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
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

void COrvelinDlg::StopReceiveThread() { workers::StopWorker(m_recvThread, m_recvStopEvent, m_frameLock); }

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
        m_sourceList.SetItemText(row, 1, FromAnsi(record.name));
        m_sourceList.SetItemText(row, 2, FromAnsi(record.address));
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
