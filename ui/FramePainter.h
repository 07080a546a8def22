// Draws the frame bitmap into a painter's area: one to one when the sizes
// match, stretched (COLORONCOLOR) otherwise. Shared by the preview area and
// the external view.
#pragma once

#include "afxwin.h"
#include "image/FrameBitmap.h"

namespace ui {

// Background colour of both picture areas: red 40, green 40, blue 70.
constexpr COLORREF kPictureBackground = 0x00462828;

// Takes the frame lock (read through lockSlot, without time limit), selects
// the bitmap into memDC, copies it onto dest of paintDC, selects it out again
// and gives the lock back. True when a copy was made; false when there was
// no lock, no memory context, the wait failed, there is no picture yet or the
// copy failed. The lock is released exactly when it was taken.
bool CopyFrame(CDC& paintDC, CDC& memDC, HANDLE* lockSlot, const FrameBitmap& frame, const RECT& dest);

}  // namespace ui
