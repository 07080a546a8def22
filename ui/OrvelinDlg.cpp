#include "ui/OrvelinDlg.h"

#include "AboutDlg.h"
#include "Processing.NDI.Lib.h"
#include "resource.h"
#include "workers/WorkerControl.h"

namespace {
const int kNoColumnWidth = 50;
}

BEGIN_MESSAGE_MAP(COrvelinDlg, CDialogEx)
    ON_WM_SYSCOMMAND()
    ON_WM_QUERYDRAGICON()
    ON_WM_DESTROY()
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

void COrvelinDlg::StopFindThread() { workers::StopWorker(m_findThread, m_findStopEvent, m_sourcesLock); }

void COrvelinDlg::StopReceiveThread() { workers::StopWorker(m_recvThread, m_recvStopEvent, m_frameLock); }
