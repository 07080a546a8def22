#include "loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if ORVELIN_HAVE_EBUR128
#include <ebur128.h>
#endif

namespace orvelin::monitor {

#if ORVELIN_HAVE_EBUR128

namespace {
constexpr double kNone = -std::numeric_limits<double>::infinity();
double Db(double linear) { return linear > 0 ? 20.0 * std::log10(linear) : kNone; }
}  // namespace

struct LoudnessMeter::State {
    struct Pair {
        ebur128_state* meter = nullptr;
        int first = 0, channels = 0;
    };
    int channels = 0, rate = 0;
    std::vector<Pair> pairs;
    std::vector<double> window_peak, whole_peak;  // linear, per channel
    std::vector<float> interleaved;               // one pair's samples for libebur128

    ~State() { Close(); }
    void Close() {
        for (Pair& p : pairs)
            if (p.meter) ebur128_destroy(&p.meter);
        pairs.clear();
    }
    bool Open(int c, int r) {
        Close();
        channels = c;
        rate = r;
        window_peak.assign(static_cast<size_t>(c), 0.0);
        whole_peak.assign(static_cast<size_t>(c), 0.0);
        // The histogram keeps the integrated loudness and the range in a
        // fixed room; without it every 100 ms block is kept, for days.
        const int mode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK |
                         EBUR128_MODE_HISTOGRAM;
        for (int first = 0; first < c; first += 2) {
            Pair p;
            p.first = first;
            p.channels = std::min(2, c - first);
            p.meter = ebur128_init(static_cast<unsigned>(p.channels), static_cast<unsigned long>(r), mode);
            if (!p.meter) {
                Close();
                return false;
            }
            pairs.push_back(p);
        }
        return true;
    }
};

LoudnessMeter::LoudnessMeter() : s_(std::make_unique<State>()) {}
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;

bool LoudnessMeter::Available() { return true; }
bool LoudnessMeter::Measuring() const { return !s_->pairs.empty(); }

void LoudnessMeter::Add(const float* planar, int channels, int samples, int stride, int sample_rate) {
    if (!planar || channels <= 0 || samples <= 0 || stride < samples || sample_rate < 8000 || sample_rate > 384000) return;
    State& s = *s_;
    if (channels != s.channels || sample_rate != s.rate || s.pairs.empty()) {
        if (!s.Open(channels, sample_rate)) return;
    }
    s.interleaved.resize(static_cast<size_t>(samples) * 2);
    for (State::Pair& p : s.pairs) {
        for (int c = 0; c < p.channels; ++c) {
            const float* from = planar + static_cast<size_t>(p.first + c) * static_cast<size_t>(stride);
            for (int i = 0; i < samples; ++i) s.interleaved[static_cast<size_t>(i) * p.channels + c] = from[i];
        }
        ebur128_add_frames_float(p.meter, s.interleaved.data(), static_cast<size_t>(samples));
        for (int c = 0; c < p.channels; ++c) {
            double peak = 0;
            if (ebur128_prev_true_peak(p.meter, static_cast<unsigned>(c), &peak) != EBUR128_SUCCESS) continue;
            const size_t at = static_cast<size_t>(p.first + c);
            s.window_peak[at] = std::max(s.window_peak[at], peak);
            s.whole_peak[at] = std::max(s.whole_peak[at], peak);
        }
    }
}

LoudnessFigures LoudnessMeter::Figures() const {
    LoudnessFigures f;
    for (const State::Pair& p : s_->pairs) {
        PairLoudness l;
        double v = 0;
        l.momentary_lufs = ebur128_loudness_momentary(p.meter, &v) == EBUR128_SUCCESS ? v : kNone;
        l.short_term_lufs = ebur128_loudness_shortterm(p.meter, &v) == EBUR128_SUCCESS ? v : kNone;
        l.integrated_lufs = ebur128_loudness_global(p.meter, &v) == EBUR128_SUCCESS ? v : kNone;
        l.range_lu = ebur128_loudness_range(p.meter, &v) == EBUR128_SUCCESS ? v : 0;
        // libebur128 says -HUGE_VAL for silence; keep one infinity.
        for (double* x : {&l.momentary_lufs, &l.short_term_lufs, &l.integrated_lufs})
            if (!std::isfinite(*x)) *x = kNone;
        f.pairs.push_back(l);
    }
    for (double p : s_->window_peak) f.true_peak_dbtp.push_back(Db(p));
    for (double p : s_->whole_peak) f.max_true_peak_dbtp.push_back(Db(p));
    return f;
}

void LoudnessMeter::TakePeaks() { std::fill(s_->window_peak.begin(), s_->window_peak.end(), 0.0); }

#else

struct LoudnessMeter::State {};
LoudnessMeter::LoudnessMeter() : s_(std::make_unique<State>()) {}
LoudnessMeter::~LoudnessMeter() = default;
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;
bool LoudnessMeter::Available() { return false; }
bool LoudnessMeter::Measuring() const { return false; }
void LoudnessMeter::Add(const float*, int, int, int, int) {}
LoudnessFigures LoudnessMeter::Figures() const { return {}; }
void LoudnessMeter::TakePeaks() {}

#endif

}  // namespace orvelin::monitor
