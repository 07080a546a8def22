#include "ui/FramePainter.h"

#include <cstdlib>

namespace ui {

bool CopyFrame(CDC& paintDC, CDC& memDC, HANDLE* lockSlot, const FrameBitmap& frame, const RECT& dest) {
    HANDLE lock = *lockSlot;
    if (lock == nullptr || memDC.GetSafeHdc() == nullptr) return false;
    if (::WaitForSingleObject(lock, INFINITE) != WAIT_OBJECT_0) return false;
    bool copied = false;
    if (frame.m_hBitmap != nullptr) {
        HGDIOBJ previous = memDC.SelectObject(frame.m_hBitmap);
        const int w = dest.right - dest.left;
        const int h = dest.bottom - dest.top;
        const int bw = frame.m_bmi.bmiHeader.biWidth;
        const int bh = std::abs(frame.m_bmi.bmiHeader.biHeight);
        BOOL ok;
        if (w == bw && h == bh) {
            ok = paintDC.BitBlt(dest.left, dest.top, w, h, &memDC, 0, 0, SRCCOPY);
        } else {
            int oldMode = paintDC.SetStretchBltMode(COLORONCOLOR);
            ok = paintDC.StretchBlt(dest.left, dest.top, w, h, &memDC, 0, 0, bw, bh, SRCCOPY);
            paintDC.SetStretchBltMode(oldMode);
        }
        copied = ok != FALSE;
        memDC.SelectObject(previous);
    }
    ::SetEvent(*lockSlot);
    return copied;
}

}  // namespace ui
