// A 5x7 bitmap font for the burned-in text of the test picture: digits,
// capital letters and a few signs. Lower-case letters are drawn as capitals;
// anything else as a question mark.
#pragma once

#include <cstdint>

namespace orvelin::source {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
// A character cell leaves one column and one row of space.
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 8;

// The glyph's rows, top first; bit 4 is the leftmost column.
const uint8_t* Glyph(char c);

}  // namespace orvelin::source
