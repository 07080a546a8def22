#include "ui/OrvelinImgView.h"

#include "resource.h"
#include "ui/FramePainter.h"

IMPLEMENT_DYNAMIC(COrvelinImgView, CWnd)

BEGIN_MESSAGE_MAP(COrvelinImgView, CWnd)
    ON_WM_SHOWWINDOW()
    ON_WM_DESTROY()
    ON_WM_PAINT()
END_MESSAGE_MAP()

COrvelinImgView::COrvelinImgView(FrameBitmap* frame, HANDLE* frameLock)
    : m_atom(0), m_hInstance(::GetModuleHandleW(nullptr)), m_pFrame(frame), m_pFrameLock(frameLock) {
    WNDCLASSEXW wc;
    memset(&wc, 0, sizeof(wc));
    wc.cbSize = sizeof(WNDCLASSEXW);
    if (::GetClassInfoExW(m_hInstance, kClassName, &wc)) return;  // registered already
    wc.cbSize = sizeof(WNDCLASSEXW);
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_PARENTDC;
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 8;
    wc.hInstance = m_hInstance;
    wc.hIcon = ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = nullptr;
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = kClassName;
    wc.hIconSm = nullptr;
    m_atom = ::RegisterClassExW(&wc);
}

// The window is gone by now (the dialog destroys it before its workers stop).
COrvelinImgView::~COrvelinImgView() = default;

void COrvelinImgView::OnShowWindow(BOOL bShow, UINT nStatus) {
    if (bShow && m_memDC.GetSafeHdc() == nullptr) {
        HDC windowDC = ::GetDC(m_hWnd);
        if (windowDC != nullptr) {
            m_memDC.Attach(::CreateCompatibleDC(windowDC));
            ::ReleaseDC(m_hWnd, windowDC);
        }
    }
    CWnd::OnShowWindow(bShow, nStatus);
}

void COrvelinImgView::OnDestroy() {
    if (m_memDC.GetSafeHdc() != nullptr) m_memDC.DeleteDC();
    CWnd::OnDestroy();
}

void COrvelinImgView::OnPaint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    if (!ui::CopyFrame(dc, m_memDC, m_pFrameLock, *m_pFrame, client)) {
        dc.FillSolidRect(&client, ui::kPictureBackground);
    }
}
