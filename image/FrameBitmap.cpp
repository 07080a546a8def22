#include "image/FrameBitmap.h"

#include <cstdint>
#include <cstring>

FrameBitmap::FrameBitmap() : m_aspect(1.0f), m_stride(0), m_hBitmap(nullptr), m_pBits(nullptr) {
    memset(&m_bmi, 0, sizeof(m_bmi));
    m_bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_bmi.bmiHeader.biPlanes = 1;
    m_bmi.bmiHeader.biCompression = BI_RGB;
}

FrameBitmap::~FrameBitmap() { Reset(); }

int FrameBitmap::Create(HDC hdc, int width, int height) {
    if (hdc == nullptr || width < 1 || height < 1) return 0;
    // The header's size field is 32 bits wide: a larger picture is refused
    // rather than described with a wrapped size.
    const uint64_t bytes = static_cast<uint64_t>(width) * 4u * static_cast<uint64_t>(height);
    if (bytes > 0xFFFFFFFFull) return 0;

    if (m_hBitmap != nullptr) ::DeleteObject(m_hBitmap);

    BITMAPINFOHEADER& h = m_bmi.bmiHeader;
    h.biXPelsPerMeter = 0;
    h.biYPelsPerMeter = 0;
    h.biClrUsed = 0;
    h.biClrImportant = 0;
    memset(m_bmi.bmiColors, 0, sizeof(m_bmi.bmiColors));
    m_stride = width * 4;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;
    m_hBitmap = nullptr;
    m_pBits = nullptr;
    h.biWidth = width;
    h.biHeight = -height;
    h.biSizeImage = static_cast<DWORD>(bytes);
    m_aspect = static_cast<float>(width) / static_cast<float>(height);

    void* bits = nullptr;
    m_hBitmap = ::CreateDIBSection(hdc, reinterpret_cast<const BITMAPINFO*>(&m_bmi), DIB_RGB_COLORS, &bits, nullptr, 0);
    m_pBits = m_hBitmap ? static_cast<BYTE*>(bits) : nullptr;
    return m_hBitmap != nullptr ? 1 : 0;
}

void FrameBitmap::Reset() {
    if (m_hBitmap != nullptr) ::DeleteObject(m_hBitmap);
    memset(&m_bmi, 0, sizeof(m_bmi));
    m_bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    m_bmi.bmiHeader.biPlanes = 1;
    m_hBitmap = nullptr;
    m_pBits = nullptr;
    m_aspect = 1.0f;
    m_stride = 0;
}
