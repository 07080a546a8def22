// The external view: a borderless top-level window showing the received
// picture at a place and size of the user's choice.
#pragma once

#include "afxwin.h"
#include "image/FrameBitmap.h"

class COrvelinImgView : public CWnd {
    DECLARE_DYNAMIC(COrvelinImgView)
public:
    // frame and frameLock are the owning dialog's members; the lock handle is
    // read through the pointer at every paint.
    COrvelinImgView(FrameBitmap* frame, HANDLE* frameLock);
    ~COrvelinImgView() override;

    static constexpr const wchar_t* kClassName = L"KTORVELINIMGVIEW";

    ATOM m_atom;              // 0 when the class existed already or registration failed
    HINSTANCE m_hInstance;
    FrameBitmap* m_pFrame;    // not owned
    HANDLE* m_pFrameLock;     // not owned; the dialog's lock member
    CDC m_memDC;              // made when the window is first shown, deleted with it

protected:
    afx_msg void OnShowWindow(BOOL bShow, UINT nStatus);
    afx_msg void OnDestroy();
    afx_msg void OnPaint();
    DECLARE_MESSAGE_MAP()
};
