// The test picture: bars where and as documented, text and box only in the
// bottom third, the counter and the box change from frame to frame, and the
// areas reported as changed cover every changed pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "font.h"
#include "picture.h"

using namespace orvelin::source;

namespace {

struct Size {
    int w, h;
};

class PictureSizes : public ::testing::TestWithParam<Size> {};

bool IsBottomColour(Bgra c) { return c == kBackground || c == kTextColour || c == kBoxColour; }

TEST_P(PictureSizes, BarsFillTheTopTwoThirdsWithTheirColours) {
    const Size s = GetParam();
    TestPicture p(s.w, s.h, 30000, 1001, "CAPTION");
    for (int64_t frame : {0, 1, 2, 97}) {
        p.Draw(frame);
        const int bars_h = BarsHeight(s.h);
        ASSERT_GE(bars_h, 2 * s.h / 3 - 1);
        ASSERT_LE(bars_h, 2 * s.h / 3);
        for (int bar = 0; bar < kBarCount; ++bar) {
            const int x0 = BarLeft(bar, s.w), x1 = BarLeft(bar + 1, s.w);
            ASSERT_LT(x0, x1);
            for (int y = 0; y < bars_h; ++y) {
                for (int x = x0; x < x1; ++x) {
                    ASSERT_EQ(p.At(x, y), kBarColours[bar]) << "frame " << frame << " bar " << bar << " at " << x << "," << y;
                }
            }
        }
        for (int y = bars_h; y < s.h; ++y) {
            for (int x = 0; x < s.w; ++x) ASSERT_TRUE(IsBottomColour(p.At(x, y))) << x << "," << y;
        }
    }
}

TEST_P(PictureSizes, TextAndBoxStayInTheBottomThird) {
    const Size s = GetParam();
    TestPicture p(s.w, s.h, 60000, 1001, "1920X1080 UYVY 59.94");
    const Rect t = p.TextArea();
    EXPECT_GE(t.y0, BarsHeight(s.h));
    EXPECT_LE(t.x1, s.w);
    for (int64_t f = 0; f < 300; f += 7) {
        const Rect b = p.BoxAt(f);
        EXPECT_GE(b.y0, t.y1) << "the box never covers the text";
        EXPECT_GE(b.x0, 0);
        EXPECT_LE(b.x1, s.w);
        EXPECT_LE(b.y1, s.h);
        EXPECT_FALSE(b.Empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PictureSizes,
                         ::testing::Values(Size{1920, 1080}, Size{1280, 720}, Size{720, 576}, Size{720, 486},
                                           Size{64, 36}, Size{17, 16}, Size{16, 64}, Size{3840, 2160}),
                         [](const ::testing::TestParamInfo<Size>& i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
                         });

TEST(Picture, BarsOfAFullHdPictureAtKnownPlaces) {
    // What a receiver can rely on for 1920x1080: bars 240 columns wide, 720 rows high.
    TestPicture p(1920, 1080, 25, 1, "X");
    p.Draw(0);
    EXPECT_EQ(BarsHeight(1080), 720);
    const struct {
        int x;
        Bgra c;
    } kSamples[] = {
        {120, {191, 191, 191, 255}}, {360, {0, 191, 191, 255}}, {600, {191, 191, 0, 255}},
        {840, {0, 191, 0, 255}},     {1080, {191, 0, 191, 255}}, {1320, {0, 0, 191, 255}},
        {1560, {191, 0, 0, 255}},    {1800, {0, 0, 0, 255}},
    };
    for (const auto& s : kSamples) {
        for (int y : {0, 360, 719}) EXPECT_EQ(p.At(s.x, y), s.c) << s.x << "," << y;
    }
    for (int i = 0; i <= kBarCount; ++i) EXPECT_EQ(BarLeft(i, 1920), 240 * i);
    EXPECT_EQ(p.At(1919, 720), kBackground);
}

// Reads the text back from the picture with the font.
std::string ReadLine(const TestPicture& p, int line, size_t chars) {
    const int s = p.TextScale();
    const Rect t = p.TextArea();
    std::string out;
    for (size_t j = 0; j < chars; ++j) {
        const int left = t.x0 + static_cast<int>(j) * kCellWidth * s;
        const int top = t.y0 + line * kCellHeight * s;
        std::string best = "~";
        for (char c : std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ :./-")) {
            const uint8_t* g = Glyph(c);
            bool all = true;
            for (int gy = 0; gy < kGlyphHeight && all; ++gy) {
                for (int gx = 0; gx < kGlyphWidth && all; ++gx) {
                    const bool on = p.At(left + gx * s + s / 2, top + gy * s + s / 2) == kTextColour;
                    all = on == ((g[gy] & (0x10 >> gx)) != 0);
                }
            }
            if (all) {
                best = std::string(1, c);
                break;
            }
        }
        out += best;
    }
    return out;
}

TEST(Picture, FrameCounterAndTimecodeAreBurnedIn) {
    TestPicture p(1280, 720, 30000, 1001, "1280X720 UYVY 29.97");
    for (int64_t frame : {0, 1, 29, 30, 1234567}) {
        p.Draw(frame);
        char expect[32];
        std::snprintf(expect, sizeof expect, "FRAME %07lld", static_cast<long long>(frame));
        EXPECT_EQ(ReadLine(p, 0, 13), expect);
        EXPECT_EQ(ReadLine(p, 1, 14), "TC " + Timecode(frame, 30000, 1001));
        EXPECT_EQ(ReadLine(p, 2, 19), "1280X720 UYVY 29.97");
    }
}

TEST(Picture, CounterChangesFromFrameToFrame) {
    TestPicture a(640, 360, 25, 1, "A"), b(640, 360, 25, 1, "A");
    a.Draw(5);
    b.Draw(6);
    const Rect t = a.TextArea();
    int differ = 0;
    for (int y = t.y0; y < t.y1; ++y)
        for (int x = t.x0; x < t.x1; ++x) differ += a.At(x, y) != b.At(x, y);
    EXPECT_GT(differ, 0);
}

TEST(Picture, BoxMovesToAndFroAcrossTheWidth) {
    const int w = 1280;
    TestPicture p(w, 720, 25, 1, "A");
    std::set<int> places;
    int lo = w, hi = 0;
    for (int64_t f = 0; f < 100; ++f) {  // four seconds
        const Rect b = p.BoxAt(f);
        p.Draw(f);
        EXPECT_EQ(p.At((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2), kBoxColour);
        if (f > 0) EXPECT_NE(b.x0, p.BoxAt(f - 1).x0) << "frame " << f;
        places.insert(b.x0);
        lo = std::min(lo, b.x0);
        hi = std::max(hi, b.x1);
    }
    EXPECT_GT(places.size(), 40u);
    EXPECT_EQ(lo, 0);
    EXPECT_GE(hi, w - 2 * 26);  // the far side, within a step
    // The place it left is background again.
    const Rect old = p.BoxAt(98), now = p.BoxAt(99);
    const int x = old.x0 < now.x0 ? old.x0 : old.x1 - 1;
    EXPECT_EQ(p.At(x, old.y0), kBackground);
}

TEST(Picture, ChangedAreasCoverEveryChangedPixel) {
    const int w = 320, h = 180;
    TestPicture p(w, h, 30, 1, "320X180 BGRA 30");
    const auto& first = p.Draw(0);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (Rect{0, 0, w, h}));
    std::vector<uint8_t> before(p.Data(), p.Data() + p.Stride() * h);
    for (int64_t f = 1; f < 40; ++f) {
        const std::vector<Rect> changed = p.Draw(f);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (std::memcmp(&before[(static_cast<size_t>(y) * w + x) * 4], p.Data() + (static_cast<size_t>(y) * w + x) * 4, 4) == 0)
                    continue;
                bool covered = false;
                for (const Rect& r : changed) covered |= x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1;
                ASSERT_TRUE(covered) << "frame " << f << " pixel " << x << "," << y;
            }
        }
        before.assign(p.Data(), p.Data() + p.Stride() * h);
    }
    // Drawn frame by frame or at once: the same picture.
    TestPicture fresh(w, h, 30, 1, "320X180 BGRA 30");
    fresh.Draw(39);
    EXPECT_EQ(std::memcmp(fresh.Data(), p.Data(), p.Stride() * h), 0);
}

struct TimecodeCase {
    int64_t frame;
    int n, d;
    const char* text;
    int64_t time100ns;
};

TEST(Picture, TimecodeAndFrameTime) {
    const TimecodeCase kCases[] = {
        {0, 30000, 1001, "00:00:00:00", 0},
        {29, 30000, 1001, "00:00:00:29", 9676333},
        {30, 30000, 1001, "00:00:01:00", 10010000},
        {59, 60000, 1001, "00:00:00:59", 9843166},
        {60, 60000, 1001, "00:00:01:00", 10010000},
        {25 * 3600, 25, 1, "01:00:00:00", 36000000000},
        {25 * 3661 + 7, 25, 1, "01:01:01:07", 36612800000},
        {25 * 86400, 25, 1, "00:00:00:00", 864000000000},
        {3, 25, 2, "00:00:00:03", 2400000},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Timecode(c.frame, c.n, c.d), c.text) << c.frame << " at " << c.n << "/" << c.d;
        EXPECT_EQ(FrameTime100ns(c.frame, c.n, c.d), c.time100ns) << c.frame << " at " << c.n << "/" << c.d;
    }
}

}  // namespace

namespace {

// The sync area where the documentation puts it, and the sync mark's pictures.
TEST(SyncMarks, AreaAndPictures) {
    const struct {
        int w, h;
        Rect area;
    } kAreas[] = {{1920, 1080, {1778, 742, 1898, 862}}, {1280, 720, {1184, 496, 1264, 576}}, {320, 180, {296, 124, 316, 144}}};
    for (const auto& c : kAreas) EXPECT_EQ(SyncArea(c.w, c.h), c.area) << c.w << "x" << c.h;
    const struct {
        int n, d;
        std::vector<int64_t> frames;
    } kRates[] = {{30000, 1001, {0, 30, 60, 90, 120}}, {60000, 1001, {0, 60, 120, 180}}, {25, 1, {0, 25, 50}}, {24000, 1001, {0, 24, 48, 72}}};
    for (const auto& c : kRates) {
        std::vector<int64_t> got;
        for (int64_t f = 0; f <= c.frames.back(); ++f)
            if (IsSyncFrame(f, c.n, c.d)) got.push_back(f);
        EXPECT_EQ(got, c.frames) << c.n << "/" << c.d;
    }
    // A long run at 29.97: second 1000 begins during frame 29970, so its mark is the next one.
    EXPECT_EQ(SyncFrame(1000, 30000, 1001), 29971);
    EXPECT_TRUE(IsSyncFrame(29971, 30000, 1001));
    EXPECT_FALSE(IsSyncFrame(29970, 30000, 1001));
    EXPECT_EQ(SyncFrame(1001, 30000, 1001), 30000);
    TestPicture tiny(64, 36, 30000, 1001, "64X36 UYVY 29.97");
    EXPECT_FALSE(tiny.EnableSync()) << "no room beside the text";
}

}  // namespace
