// The stream figures of orvelin-monitor, computed from what it is fed: the
// arrival time of each frame (seconds on the monitor's clock), the frames'
// own fields and the runtime's counters. No clock, no I/O: the program feeds
// it and the tests feed it tables.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "loudness.h"

namespace orvelin::monitor {

constexpr double kSilence = -std::numeric_limits<double>::infinity();

// 20 log10 of a linear level (full scale 1.0); -inf for 0.
double Dbfs(double level);

// The nearest-rank percentile (0 to 100) of values; 0 when there are none.
double Percentile(std::vector<double> values, double percent);

// Picture intervals in milliseconds: median, 99th percentile and largest.
struct Intervals {
    int count = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
};
Intervals SummariseIntervals(const std::vector<double>& ms);

// Pictures missing between two timecodes at N/D pictures a second: 0 for the
// next picture (within half a period), the number skipped for a jump ahead,
// and 0 for a step back or sideways (a restarted source is no gap).
int64_t MissingByTimecode(int64_t previous, int64_t current, int rate_n, int rate_d);

// Intervals of a long watch in bounded memory: counts in bins 0.5 % wide
// (from 0.01 ms up), the largest kept exactly. A percentile is its bin's
// middle, so within 0.25 % of the exact one.
class IntervalHistogram {
public:
    void Add(double ms);
    Intervals Summary() const;

private:
    static int Bin(double ms);
    static double Middle(int bin);
    std::vector<int64_t> bins_;
    int64_t count_ = 0;
    double max_ = 0;
};

// Peak and RMS of each channel of planar 32-bit float audio, summed up over
// a window.
class AudioLevels {
public:
    // `stride` is the distance between channels in samples.
    void Add(const float* planar, int channels, int samples, int stride);
    std::vector<double> PeakDbfs() const;
    std::vector<double> RmsDbfs() const;
    int64_t Samples() const { return samples_; }
    void Reset();

private:
    std::vector<double> peak_, sum_squares_;
    int64_t samples_ = 0;
};

// Runtime counters per kind of frame.
struct Counters {
    int64_t video = 0, audio = 0, metadata = 0;
    int64_t Sum() const { return video + audio + metadata; }
};

// The figures of one window (or of the whole watch).
struct Figures {
    double start_s = 0, end_s = 0;  // the window on the monitor's clock
    int64_t pictures = 0;
    double pictures_per_s = 0;  // measured
    int rate_n = 0, rate_d = 0;  // nominal, from the latest picture; 0/0 before one came
    Intervals interval;
    int64_t timecode_gaps = 0;     // jumps of the timecode
    int64_t timecode_missing = 0;  // pictures those jumps skipped
    double mbit_per_s = 0;         // frame data received (pictures as delivered, audio, metadata)
    Counters total, dropped;       // the runtime's, since the receiver was made
    int connections = 0;           // now
    int64_t connection_changes = 0;
    std::vector<double> audio_peak_dbfs, audio_rms_dbfs;  // per channel; empty without audio
    int64_t audio_samples = 0;
    std::vector<double> av_offsets_ms;  // audio minus video of each sync mark measured
    // EBU R 128 at the window's end; true peaks the window's (the whole
    // watch's: the highest since the start).
    LoudnessFigures loudness;
};

// Collects the figures of the current window and of the whole watch.
class FigureBook {
public:
    explicit FigureBook(double start_s) { Open(&window_, start_s); Open(&whole_, start_s); }

    void OnPicture(double now_s, int64_t timecode, int rate_n, int rate_d, int64_t bytes);
    // `sample_rate` 0: no loudness for this audio.
    void OnAudio(double now_s, const float* planar, int channels, int samples, int stride, int64_t bytes,
                 int sample_rate = 0);
    void OnMetadata(int64_t bytes);
    void OnConnections(int connections);
    void OnAvOffset(double ms);

    // Closes the window at `now_s` with the runtime's counters and opens the next.
    Figures TakeWindow(double now_s, const Counters& total, const Counters& dropped);
    // The whole watch up to `now_s`; the time since the last picture counts as
    // an interval too (a source that stalled at the end shows as a gap).
    Figures Whole(double now_s, const Counters& total, const Counters& dropped) const;

    // The weakest RMS of any channel over the finished windows that came
    // after the first audio (silence when a window had none); +inf when
    // there was no such window.
    double WeakestWindowRmsDbfs() const { return weakest_rms_; }
    bool AudioSeen() const { return audio_seen_; }

private:
    struct Book {
        double start_s = 0;
        int64_t pictures = 0, bytes = 0;
        double first_picture_s = -1, last_picture_s = -1;
        std::vector<double> intervals_ms;  // the window's, exact
        IntervalHistogram histogram;       // the whole watch's
        int64_t gaps = 0, missing = 0, changes = 0;
        AudioLevels audio;
        std::vector<double> offsets;
    };
    static void Open(Book* b, double start_s);
    Figures Make(const Book& b, double now_s, const Counters& total, const Counters& dropped) const;

    Book window_, whole_;
    int64_t last_timecode_ = 0;
    int rate_n_ = 0, rate_d_ = 0;
    int connections_ = 0;
    int audio_channels_ = 0;
    bool audio_seen_ = false;
    double weakest_rms_ = std::numeric_limits<double>::infinity();
    LoudnessMeter loudness_;
};

// What a script asked the watch to hold.
struct Thresholds {
    int expect_rate_n = 0, expect_rate_d = 0;  // 0: not asked
    double rate_tolerance_pct = 2.0;
    int64_t max_dropped = -1;        // -1: not asked
    double max_gap_ms = -1;          // -1: not asked
    bool min_audio = false;
    double min_audio_dbfs = 0;
    bool allow_no_pictures = false;  // a watch without a single picture is a failure unless asked
};

// Exit codes: 0 when every threshold held; otherwise 16 plus one bit for
// each threshold that was broken. A watch that saw no picture at all ends
// with kExitNoPictures whatever the thresholds say (they are still named):
// a dead source must not pass a health check.
constexpr int kExitBrokenBase = 16;
constexpr int kExitNoPictures = 4;
enum Broken : int { kBrokenRate = 1, kBrokenDropped = 2, kBrokenGap = 4, kBrokenAudio = 8 };

struct Verdict {
    int broken = 0;            // Broken bits
    bool no_pictures = false;  // not one picture in the whole watch (and that was not allowed)
    std::vector<const char*> why;  // one short reason per broken bit, "no pictures" first
    bool Failed() const { return broken != 0 || no_pictures; }
    int ExitCode() const { return no_pictures ? kExitNoPictures : broken ? kExitBrokenBase + broken : 0; }
};

// Judges the whole watch against the thresholds. The rate is the measured
// one over the whole watch and must be within the tolerance of the expected
// rate, whose nominal rate must also be the expected one.
Verdict Judge(const Figures& whole, double weakest_rms_dbfs, bool audio_seen, const Thresholds& t);

}  // namespace orvelin::monitor
