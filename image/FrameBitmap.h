// The last received picture: a 32-bit top-down DIB section the receiver
// worker copies pixels into and the painters blit from. Every access after
// construction happens under the owner's frame lock.
#pragma once

#include <windows.h>

class FrameBitmap {
public:
    FrameBitmap();
    ~FrameBitmap();
    FrameBitmap(const FrameBitmap&) = delete;
    FrameBitmap& operator=(const FrameBitmap&) = delete;

    // Makes a new bitmap section of this size on the reference context,
    // replacing any previous one. 1 on success, 0 on failure. Refuses (and
    // changes nothing) for a null context, a size below 1, or a picture whose
    // byte count does not fit the header's 32-bit size field.
    int Create(HDC hdc, int width, int height);
    // Deletes the bitmap, if any, and returns to the default state.
    void Reset();

    struct {
        BITMAPINFOHEADER bmiHeader;
        RGBQUAD bmiColors[256];
    } m_bmi;
    float m_aspect;
    int m_stride;
    HBITMAP m_hBitmap;
    BYTE* m_pBits;
};
