#include "picture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "font.h"

namespace orvelin::source {

const Bgra kBarColours[kBarCount] = {
    {191, 191, 191, 255},  // white 75 %
    {0, 191, 191, 255},    // yellow
    {191, 191, 0, 255},    // cyan
    {0, 191, 0, 255},      // green
    {191, 0, 191, 255},    // magenta
    {0, 0, 191, 255},      // red
    {191, 0, 0, 255},      // blue
    {0, 0, 0, 255},        // black
};

namespace {

constexpr int kTextLines = 3;
constexpr size_t kFrameDigits = 10;  // room kept for the frame number

Rect Union(const Rect& a, const Rect& b) {
    if (a.Empty()) return b;
    if (b.Empty()) return a;
    return Rect{std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

}  // namespace

int BarsHeight(int height) { return (2 * height / 3) & ~1; }

int BarLeft(int bar, int width) {
    if (bar >= kBarCount) return width;
    return (bar * width / kBarCount) & ~1;
}

std::string Timecode(int64_t frame, int rate_n, int rate_d) {
    const int64_t nominal = (static_cast<int64_t>(rate_n) + rate_d - 1) / rate_d;
    const int64_t ff = frame % nominal;
    const int64_t seconds = frame / nominal;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d:%02d", static_cast<int>(seconds / 3600 % 24),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60), static_cast<int>(ff));
    return buf;
}

int64_t FrameTime100ns(int64_t frame, int rate_n, int rate_d) {
    const __int128 t = static_cast<__int128>(frame) * rate_d * 10000000 / rate_n;
    return static_cast<int64_t>(t);
}

Rect SyncArea(int width, int height) {
    const int bars_h = BarsHeight(height);
    const int bottom = height - bars_h;
    const int margin = std::max(1, bottom / 16);
    const int side = std::max(2, (bottom / 3) & ~1);
    Rect r;
    r.x1 = (width - margin) & ~1;
    r.x0 = r.x1 - side;
    r.y0 = (bars_h + margin + 1) & ~1;
    r.y1 = r.y0 + side;
    if (r.x0 < 0 || r.y1 > height) return Rect{};
    return r;
}

int64_t SyncFrame(int64_t second, int rate_n, int rate_d) {
    return static_cast<int64_t>((static_cast<__int128>(second) * rate_n + rate_d - 1) / rate_d);
}

bool IsSyncFrame(int64_t frame, int rate_n, int rate_d) {
    const int64_t second = static_cast<int64_t>(static_cast<__int128>(frame) * rate_d / rate_n);
    return SyncFrame(second, rate_n, rate_d) == frame;
}

bool TestPicture::EnableSync() {
    const Rect s = SyncArea(width_, height_);
    const bool clear_of_text = s.x0 >= text_.x1 || s.y0 >= text_.y1 || s.y1 <= text_.y0;
    if (s.Empty() || !clear_of_text || s.y1 > box_y_) return false;
    sync_ = true;
    drawn_ = false;  // everything again, with the area
    return true;
}

TestPicture::TestPicture(int width, int height, int rate_n, int rate_d, const std::string& caption)
    : width_(width), height_(height), rate_n_(rate_n), rate_d_(rate_d), caption_(caption) {
    pixels_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
    bars_h_ = BarsHeight(height_);
    const int bottom = height_ - bars_h_;
    const int margin = std::max(1, bottom / 16);

    // The box: a square in the lower part of the bottom third.
    const int box_band_top = bars_h_ + bottom * 3 / 5;
    box_size_ = std::max(2, (height_ - margin - box_band_top) & ~1);
    box_size_ = std::min(box_size_, width_ & ~1);
    box_y_ = std::max(bars_h_, height_ - margin - box_size_);
    const int64_t travel = width_ - box_size_;
    box_step_ = static_cast<int>(std::max<int64_t>(2, (travel * rate_d_ / (2 * static_cast<int64_t>(rate_n_))) & ~int64_t{1}));

    // The text: three lines above the box, as large as fits.
    const size_t chars = std::max({size_t{6} + kFrameDigits, size_t{14}, caption_.size()});
    const int text_top = bars_h_ + margin;
    const int by_height = (box_band_top - margin - text_top) / (kTextLines * kCellHeight);
    const int by_width = (width_ - 2 * margin) / static_cast<int>(chars * kCellWidth);
    scale_ = std::max(1, std::min(by_height, by_width));
    text_.x0 = margin;
    text_.y0 = text_top;
    text_.x1 = std::min(width_ - margin, margin + static_cast<int>(chars) * kCellWidth * scale_);
    text_.y1 = std::min(text_top + kTextLines * kCellHeight * scale_, box_y_);
}

Bgra TestPicture::At(int x, int y) const {
    const uint8_t* p = pixels_.data() + (static_cast<size_t>(y) * width_ + x) * 4;
    return Bgra{p[0], p[1], p[2], p[3]};
}

void TestPicture::Fill(const Rect& r, Bgra c) {
    const int x0 = std::max(0, r.x0), x1 = std::min(width_, r.x1);
    const int y0 = std::max(0, r.y0), y1 = std::min(height_, r.y1);
    if (x1 <= x0 || y1 <= y0) return;
    uint32_t v;
    const uint8_t bytes[4] = {c.b, c.g, c.r, c.a};
    std::memcpy(&v, bytes, 4);
    for (int y = y0; y < y1; ++y) {
        uint8_t* row = pixels_.data() + (static_cast<size_t>(y) * width_ + x0) * 4;
        for (int x = x0; x < x1; ++x, row += 4) std::memcpy(row, &v, 4);
    }
}

Rect TestPicture::BoxAt(int64_t frame) const {
    const int64_t travel = width_ - box_size_;
    int64_t x = 0;
    if (travel > 0) {
        const int64_t p = (frame % (2 * travel) * box_step_) % (2 * travel);
        x = (p <= travel ? p : 2 * travel - p) & ~int64_t{1};
    }
    return Rect{static_cast<int>(x), box_y_, static_cast<int>(x) + box_size_, std::min(height_, box_y_ + box_size_)};
}

std::vector<std::string> TestPicture::TextLines(int64_t frame) const {
    char buf[48];
    std::snprintf(buf, sizeof buf, "FRAME %07lld", static_cast<long long>(frame));
    return {buf, "TC " + Timecode(frame, rate_n_, rate_d_), caption_};
}

void TestPicture::DrawText(int64_t frame) {
    const std::vector<std::string> lines = TextLines(frame);
    for (size_t i = 0; i < lines.size(); ++i) {
        const int top = text_.y0 + static_cast<int>(i) * kCellHeight * scale_;
        for (size_t j = 0; j < lines[i].size(); ++j) {
            const int left = text_.x0 + static_cast<int>(j) * kCellWidth * scale_;
            if (left >= text_.x1) break;
            const uint8_t* g = Glyph(lines[i][j]);
            for (int gy = 0; gy < kGlyphHeight; ++gy) {
                for (int gx = 0; gx < kGlyphWidth; ++gx) {
                    if (!(g[gy] & (0x10 >> gx))) continue;
                    Rect dot{left + gx * scale_, top + gy * scale_, left + (gx + 1) * scale_, top + (gy + 1) * scale_};
                    dot.x1 = std::min(dot.x1, text_.x1);
                    dot.y1 = std::min(dot.y1, text_.y1);
                    Fill(dot, kTextColour);
                }
            }
        }
    }
}

const std::vector<Rect>& TestPicture::Draw(int64_t frame) {
    changed_.clear();
    const Rect box = BoxAt(frame);
    if (!drawn_) {
        for (int i = 0; i < kBarCount; ++i) Fill(Rect{BarLeft(i, width_), 0, BarLeft(i + 1, width_), bars_h_}, kBarColours[i]);
        Fill(Rect{0, bars_h_, width_, height_}, kBackground);
        changed_.push_back(Rect{0, 0, width_, height_});
        drawn_ = true;
    } else {
        Fill(last_box_, kBackground);
        Fill(text_, kBackground);
        changed_.push_back(text_);
        changed_.push_back(Union(last_box_, box));
    }
    DrawText(frame);
    Fill(box, kBoxColour);
    if (sync_) {
        const Rect s = SyncArea(width_, height_);
        Fill(s, IsSyncFrame(frame, rate_n_, rate_d_) ? kSyncOn : kSyncOff);
        changed_.push_back(s);
    }
    last_box_ = box;
    return changed_;
}

}  // namespace orvelin::source
