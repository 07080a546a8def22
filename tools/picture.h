// The test picture, drawn in BGRA (4 bytes a pixel: B, G, R, A; rows packed).
//
// Layout of a W x H picture (integer division throughout):
//
//   Colour bars: rows 0 .. BarsHeight(H)-1, BarsHeight(H) = (2*H/3) rounded
//   down to even. Eight vertical bars; bar i (0..7) covers columns
//   BarLeft(i) .. BarLeft(i+1)-1, BarLeft(i) = (i*W/8) rounded down to even,
//   BarLeft(8) = W. The bars never change.
//
//     i  bar          B    G    R    A
//     0  white 75 %  191  191  191  255
//     1  yellow        0  191  191  255
//     2  cyan        191  191    0  255
//     3  green         0  191    0  255
//     4  magenta     191    0  191  255
//     5  red           0    0  191  255
//     6  blue        191    0    0  255
//     7  black         0    0    0  255
//
//   Bottom third: rows BarsHeight(H) .. H-1, background B,G,R = 48,48,48.
//   Text in white (255,255,255) at the left: "FRAME 0000042" (the frame
//   number, at least 7 digits), "TC HH:MM:SS:FF" (the frame's timecode, not
//   drop-frame, at the nominal whole rate) and a caption (size, code, rate).
//   Below the text an orange box (B,G,R = 0,140,255) moves to and fro across
//   the width, once across in about two seconds.
//
// Everything is opaque (A = 255).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvelin::source {

struct Bgra {
    uint8_t b, g, r, a;
    bool operator==(const Bgra& o) const { return b == o.b && g == o.g && r == o.r && a == o.a; }
    bool operator!=(const Bgra& o) const { return !(*this == o); }
};

// A rectangle of pixels, columns x0..x1-1, rows y0..y1-1.
struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool Empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const Rect& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

constexpr int kBarCount = 8;
extern const Bgra kBarColours[kBarCount];
constexpr Bgra kBackground{48, 48, 48, 255};
constexpr Bgra kTextColour{255, 255, 255, 255};
constexpr Bgra kBoxColour{0, 140, 255, 255};

int BarsHeight(int height);
int BarLeft(int bar, int width);

// "HH:MM:SS:FF" of a frame number at N/D frames per second (the nominal rate
// rounded up, not drop-frame; hours wrap at 24).
std::string Timecode(int64_t frame, int rate_n, int rate_d);
// The frame's time in 100 ns units: frame * D / N seconds.
int64_t FrameTime100ns(int64_t frame, int rate_n, int rate_d);

// The sync area (orvelin-source --sync): a square at the right of the bottom
// third, level with the text, black on every picture but one a second, the
// picture of the sync mark, where it is white (255,255,255). Side
// (bottom third / 3) rounded down to even, at least 2; right edge
// (W - margin) rounded down to even, top (BarsHeight + margin) rounded up to
// even, margin = max(1, bottom third / 16).
Rect SyncArea(int width, int height);
// The picture of the sync mark of second s: the first one at or after s seconds.
int64_t SyncFrame(int64_t second, int rate_n, int rate_d);
bool IsSyncFrame(int64_t frame, int rate_n, int rate_d);
constexpr Bgra kSyncOff{0, 0, 0, 255};
constexpr Bgra kSyncOn{255, 255, 255, 255};

class TestPicture {
public:
    // `caption` is the third line of text (for example "1280X720 UYVY 29.97").
    TestPicture(int width, int height, int rate_n, int rate_d, const std::string& caption);

    // Draws frame `frame` and returns what changed since the previous call:
    // the whole picture the first time, then the text and the box's old and
    // new places.
    const std::vector<Rect>& Draw(int64_t frame);

    const uint8_t* Data() const { return pixels_.data(); }
    int Width() const { return width_; }
    int Height() const { return height_; }
    size_t Stride() const { return static_cast<size_t>(width_) * 4; }
    Bgra At(int x, int y) const;

    // Draws the sync area (black, white on the sync mark's picture) from now on.
    // False when the picture is too small for it to stay clear of the text.
    bool EnableSync();

    // Where the box is in a frame, and where the text is drawn.
    Rect BoxAt(int64_t frame) const;
    Rect TextArea() const { return text_; }
    int TextScale() const { return scale_; }
    std::vector<std::string> TextLines(int64_t frame) const;

private:
    void Fill(const Rect& r, Bgra c);
    void DrawText(int64_t frame);

    int width_, height_, rate_n_, rate_d_;
    std::string caption_;
    std::vector<uint8_t> pixels_;
    int bars_h_ = 0;
    int scale_ = 1;
    Rect text_;         // the text's area, cleared and drawn every frame
    int box_size_ = 2;  // the box is square
    int box_y_ = 0;
    int box_step_ = 2;  // columns a frame
    bool drawn_ = false;
    bool sync_ = false;
    Rect last_box_;
    std::vector<Rect> changed_;
};

}  // namespace orvelin::source
