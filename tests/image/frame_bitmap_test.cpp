// The frame bitmap: creation, refusals, re-creation and reset.
#include <gtest/gtest.h>

#include "image/FrameBitmap.h"

namespace {

class FrameBitmapTest : public ::testing::Test {
protected:
    void SetUp() override { dc = ::CreateCompatibleDC(nullptr); }
    void TearDown() override { ::DeleteDC(dc); }
    HDC dc = nullptr;
};

bool ColourTableIsZero(const FrameBitmap& f) {
    for (const RGBQUAD& q : f.m_bmi.bmiColors) {
        if (q.rgbBlue || q.rgbGreen || q.rgbRed || q.rgbReserved) return false;
    }
    return true;
}

}  // namespace

TEST_F(FrameBitmapTest, FullHdHeader) {
    FrameBitmap f;
    ASSERT_EQ(f.Create(dc, 1920, 1080), 1);
    const BITMAPINFOHEADER& h = f.m_bmi.bmiHeader;
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 1920);
    EXPECT_EQ(h.biHeight, -1080);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 32);
    EXPECT_EQ(h.biCompression, static_cast<DWORD>(BI_RGB));
    EXPECT_EQ(h.biSizeImage, 1920u * 4u * 1080u);
    EXPECT_EQ(h.biXPelsPerMeter, 0);
    EXPECT_EQ(h.biClrUsed, 0u);
    EXPECT_EQ(f.m_stride, 7680);
    EXPECT_EQ(f.m_aspect, 1920.0f / 1080.0f);
    EXPECT_FLOAT_EQ(f.m_aspect, 1.7777778f);
    EXPECT_TRUE(ColourTableIsZero(f));
    ASSERT_NE(f.m_hBitmap, nullptr);
    ASSERT_NE(f.m_pBits, nullptr);
    f.m_pBits[h.biSizeImage - 1] = 0xAB;  // the whole block is writable
    BITMAP info{};
    ASSERT_EQ(::GetObjectW(f.m_hBitmap, sizeof(info), &info), static_cast<int>(sizeof(info)));
    EXPECT_EQ(info.bmWidth, 1920);
    EXPECT_EQ(info.bmHeight, 1080);
    EXPECT_EQ(info.bmBitsPixel, 32);
}

TEST_F(FrameBitmapTest, OnePixel) {
    FrameBitmap f;
    ASSERT_EQ(f.Create(dc, 1, 1), 1);
    EXPECT_EQ(f.m_bmi.bmiHeader.biSizeImage, 4u);
    EXPECT_EQ(f.m_aspect, 1.0f);
    EXPECT_EQ(f.m_stride, 4);
}

TEST_F(FrameBitmapTest, RefusalsLeaveTheOldBitmapAndHeader) {
    FrameBitmap f;
    ASSERT_EQ(f.Create(dc, 64, 32), 1);
    HBITMAP before = f.m_hBitmap;
    BYTE* bits = f.m_pBits;
    bits[0] = 0x42;
    const struct {
        const char* what;
        bool nullDc;
        int w, h;
    } cases[] = {
        {"null context", true, 10, 10},   {"width 0", false, 0, 10},     {"height 0", false, 10, 0},
        {"negative width", false, -5, 10}, {"negative height", false, 10, -1},
        {"byte count beyond 32 bits", false, 40000, 40000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(f.Create(c.nullDc ? nullptr : dc, c.w, c.h), 0);
        EXPECT_EQ(f.m_hBitmap, before);
        EXPECT_EQ(f.m_pBits, bits);
        EXPECT_EQ(f.m_bmi.bmiHeader.biWidth, 64);
        EXPECT_EQ(f.m_bmi.bmiHeader.biHeight, -32);
        EXPECT_EQ(f.m_stride, 256);
        EXPECT_EQ(f.m_pBits[0], 0x42);
    }
}

TEST_F(FrameBitmapTest, SameSizeMakesANewBitmap) {
    FrameBitmap f;
    ASSERT_EQ(f.Create(dc, 16, 16), 1);
    HBITMAP first = f.m_hBitmap;
    memset(f.m_pBits, 0xFF, f.m_bmi.bmiHeader.biSizeImage);
    ASSERT_EQ(f.Create(dc, 16, 16), 1);
    // The first section is gone and the new one starts out black.
    EXPECT_EQ(::GetObjectType(first) == OBJ_BITMAP && first != f.m_hBitmap, false);
    for (DWORD i = 0; i < f.m_bmi.bmiHeader.biSizeImage; ++i) ASSERT_EQ(f.m_pBits[i], 0) << i;
}

TEST_F(FrameBitmapTest, ResetReturnsToTheDefaultState) {
    FrameBitmap f;
    f.Reset();  // on an empty bitmap: nothing to delete
    EXPECT_EQ(f.m_hBitmap, nullptr);
    ASSERT_EQ(f.Create(dc, 8, 4), 1);
    HBITMAP made = f.m_hBitmap;
    f.Reset();
    EXPECT_EQ(f.m_hBitmap, nullptr);
    EXPECT_EQ(f.m_pBits, nullptr);
    EXPECT_EQ(f.m_aspect, 1.0f);
    EXPECT_EQ(f.m_stride, 0);
    EXPECT_EQ(f.m_bmi.bmiHeader.biSize, 40u);
    EXPECT_EQ(f.m_bmi.bmiHeader.biPlanes, 1);
    EXPECT_EQ(f.m_bmi.bmiHeader.biWidth, 0);
    EXPECT_EQ(f.m_bmi.bmiHeader.biHeight, 0);
    EXPECT_EQ(f.m_bmi.bmiHeader.biBitCount, 0);
    EXPECT_EQ(f.m_bmi.bmiHeader.biSizeImage, 0u);
    EXPECT_NE(::GetObjectType(made), static_cast<DWORD>(OBJ_BITMAP));
}
