// The tone: blocks that add up to the sample rate exactly, at the right
// level and pitch, the same on every channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "picture.h"
#include "tone.h"

using namespace orvelin::source;

namespace {

struct Case {
    int sample_rate, rate_n, rate_d;
    int64_t frames;   // a whole number of samples' worth
    int64_t samples;  // what they add up to
    int smallest, largest;  // block sizes seen
};

TEST(Tone, BlocksAddUpToTheSampleRate) {
    const Case kCases[] = {
        {48000, 30000, 1001, 15, 24024, 1601, 1602},  // 1601.6 a frame
        {48000, 60000, 1001, 15, 12012, 800, 801},    // 800.8 a frame
        {48000, 25, 1, 25, 48000, 1920, 1920},
        {44100, 30, 1, 30, 44100, 1470, 1470},
        {48000, 24000, 1001, 24, 48048, 2002, 2002},
    };
    for (const Case& c : kCases) {
        Tone tone(c.sample_rate, 1, 1000.0, c.rate_n, c.rate_d);
        int64_t total = 0;
        int lo = 1 << 30, hi = 0;
        for (int64_t f = 0; f < c.frames; ++f) {
            const int n = tone.Fill(f);
            total += n;
            lo = std::min(lo, n);
            hi = std::max(hi, n);
        }
        EXPECT_EQ(total, c.samples) << c.rate_n << "/" << c.rate_d;
        EXPECT_EQ(lo, c.smallest) << c.rate_n << "/" << c.rate_d;
        EXPECT_EQ(hi, c.largest) << c.rate_n << "/" << c.rate_d;
    }
}

TEST(Tone, LevelPitchAndChannels) {
    // At 29.97 frames a second no block holds whole cycles: the phase must run on.
    const int channels = 3;
    const double hz = 997.0;
    Tone tone(48000, channels, hz, 30000, 1001);
    std::vector<float> all;
    for (int64_t f = 0; f < 30; ++f) {
        const int n = tone.Fill(f);
        const float* d = tone.Data();
        for (int c = 1; c < channels; ++c)
            for (int i = 0; i < n; ++i) ASSERT_EQ(d[c * n + i], d[i]) << "channel " << c;
        all.insert(all.end(), d, d + n);
    }
    ASSERT_EQ(static_cast<int64_t>(all.size()), tone.SamplesBefore(30));
    float peak = 0;
    int rising = 0;  // upward zero crossings: one a cycle
    for (size_t k = 0; k < all.size(); ++k) {
        peak = std::max(peak, std::fabs(all[k]));
        if (k > 0 && all[k - 1] < 0 && all[k] >= 0) ++rising;
        ASSERT_NEAR(all[k], 0.1 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(k) / 48000), 1e-5) << k;
    }
    EXPECT_NEAR(peak, 0.1f, 1e-4);  // -20 dBFS
    EXPECT_NEAR(rising, hz * static_cast<double>(all.size()) / 48000, 1.0);
}

}  // namespace

namespace {

// With sync marks: a 20 ms burst of 2 kHz at 0.5 (a cosine: it starts at its
// peak) on every channel from the sync mark's first sample moved by the
// offset; the 1 kHz tone at 0.1 everywhere else. The burst starts are worked
// out by hand: the mark of second s is frame ceil(s x N / D), whose first
// sample is floor(frame x rate x D / N), moved by offset x rate / 1000.
TEST(Tone, SyncBurstsWhereTheMarksAre) {
    const struct {
        int sample_rate, rate_n, rate_d, offset_ms;
        int64_t starts[5];  // the bursts of seconds 0 to 4
    } kCases[] = {
        // frames 0, 30, 60, 90, 120: 48048 samples a mark apart (1601.6 a frame)
        {48000, 30000, 1001, 0, {0, 48048, 96096, 144144, 192192}},
        // frames 0, 60, 120, 180, 240, 40 ms (1920 samples) late
        {48000, 60000, 1001, 40, {1920, 49968, 98016, 146064, 194112}},
        // frames 0, 25, 50, 75, 100, 25 ms (1200 samples) early: the first one before the stream
        {48000, 25, 1, -25, {-1200, 46800, 94800, 142800, 190800}},
        // frames 0, 30, 60, 90, 120, 450 ms (19845 samples) late
        {44100, 30, 1, 450, {19845, 63945, 108045, 152145, 196245}},
    };
    for (const auto& c : kCases) {
        Tone tone(c.sample_rate, 2, 1000, c.rate_n, c.rate_d);
        tone.EnableSync(c.offset_ms);
        for (int s = 0; s < 5; ++s) EXPECT_EQ(tone.BurstStart(s), c.starts[s]) << "second " << s;
        std::vector<float> all;  // channel 1, frames 0 .. 4 s
        const int64_t frames = SyncFrame(4, c.rate_n, c.rate_d);
        for (int64_t f = 0; f < frames; ++f) {
            const int n = tone.Fill(f);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(tone.Data()[i], tone.Data()[n + i]) << "every channel alike";
                all.push_back(tone.Data()[n + i]);
            }
        }
        const int64_t burst = c.sample_rate / 50;  // 20 ms
        const double pi = 3.14159265358979;
        int64_t burst_samples = 0;
        for (int64_t k = 0; k < static_cast<int64_t>(all.size()); ++k) {
            double want = 0.1 * std::sin(2 * pi * 1000.0 * static_cast<double>(k) / c.sample_rate);
            for (int64_t start : c.starts) {
                if (k >= start && k < start + burst) {
                    want = 0.5 * std::cos(2 * pi * 2000.0 * static_cast<double>(k - start) / c.sample_rate);
                    ++burst_samples;
                }
            }
            ASSERT_NEAR(all[static_cast<size_t>(k)], want, 1e-5) << "sample " << k << " offset " << c.offset_ms;
        }
        // Every burst that fits in these four seconds was there (the model above is not empty).
        int64_t expected = 0;
        for (int64_t start : c.starts)
            expected += std::max<int64_t>(0, std::min<int64_t>(start + burst, all.size()) - std::max<int64_t>(start, 0));
        EXPECT_EQ(burst_samples, expected);
        EXPECT_GE(burst_samples, 3 * burst);
    }
}

}  // namespace
