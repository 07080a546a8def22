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

// With sync marks: a 20 ms burst at 0.5 (starting at its peak) on every
// channel from the sync mark's first sample moved by the offset; the tone
// (at most 0.1) everywhere else.
TEST(Tone, SyncBurstsWhereTheMarksAre) {
    const struct {
        int sample_rate, rate_n, rate_d, offset_ms;
    } kCases[] = {{48000, 30000, 1001, 0}, {48000, 60000, 1001, 40}, {48000, 25, 1, -25}, {44100, 30, 1, 450}};
    for (const auto& c : kCases) {
        Tone tone(c.sample_rate, 2, 1000, c.rate_n, c.rate_d);
        tone.EnableSync(c.offset_ms);
        const int64_t burst = c.sample_rate / 50;
        const int64_t shift = static_cast<int64_t>(std::llround(c.offset_ms * c.sample_rate / 1000.0));
        EXPECT_EQ(tone.BurstStart(2), tone.SamplesBefore(SyncFrame(2, c.rate_n, c.rate_d)) + shift);
        std::vector<float> all;  // channel 1, frames 0 .. 4 s
        const int64_t frames = SyncFrame(4, c.rate_n, c.rate_d);
        for (int64_t f = 0; f < frames; ++f) {
            const int n = tone.Fill(f);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(tone.Data()[i], tone.Data()[n + i]) << "every channel alike";
                all.push_back(tone.Data()[n + i]);
            }
        }
        for (int64_t k = 0; k < static_cast<int64_t>(all.size()); ++k) {
            bool in_burst = false;
            for (int64_t s = 0; s <= 4; ++s) in_burst = in_burst || (k >= tone.BurstStart(s) && k < tone.BurstStart(s) + burst);
            if (in_burst) ASSERT_LE(std::fabs(all[static_cast<size_t>(k)]), 0.5f + 1e-6f) << k;
            else ASSERT_LE(std::fabs(all[static_cast<size_t>(k)]), 0.1f + 1e-6f) << "sample " << k << " offset " << c.offset_ms;
        }
        for (int64_t s = 1; s < 3; ++s) EXPECT_NEAR(all[static_cast<size_t>(tone.BurstStart(s))], 0.5f, 1e-6f) << s;
    }
}

}  // namespace
