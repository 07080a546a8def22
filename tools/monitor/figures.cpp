#include "figures.h"

#include <algorithm>
#include <cmath>

namespace orvelin::monitor {

double Dbfs(double level) { return level > 0 ? 20.0 * std::log10(level) : kSilence; }

double Percentile(std::vector<double> values, double percent) {
    if (values.empty()) return 0;
    // Nearest rank: the smallest value with at least `percent` % at or below it.
    const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
    const size_t k = static_cast<size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size()))) - 1;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

Intervals SummariseIntervals(const std::vector<double>& ms) {
    Intervals r;
    r.count = static_cast<int>(ms.size());
    if (ms.empty()) return r;
    r.p50_ms = Percentile(ms, 50);
    r.p99_ms = Percentile(ms, 99);
    r.max_ms = *std::max_element(ms.begin(), ms.end());
    return r;
}

namespace {
constexpr double kHistogramFloorMs = 0.01;
const double kBinWidth = std::log(1.005);
}  // namespace

int IntervalHistogram::Bin(double ms) {
    if (ms <= kHistogramFloorMs) return 0;
    return 1 + static_cast<int>(std::log(ms / kHistogramFloorMs) / kBinWidth);
}

double IntervalHistogram::Middle(int bin) {
    if (bin == 0) return kHistogramFloorMs;
    return kHistogramFloorMs * std::exp((bin - 0.5) * kBinWidth);
}

void IntervalHistogram::Add(double ms) {
    const int bin = Bin(ms);
    if (bin >= static_cast<int>(bins_.size())) bins_.resize(static_cast<size_t>(bin) + 1, 0);
    ++bins_[static_cast<size_t>(bin)];
    ++count_;
    max_ = std::max(max_, ms);
}

Intervals IntervalHistogram::Summary() const {
    Intervals r;
    r.count = static_cast<int>(count_);
    if (count_ == 0) return r;
    r.max_ms = max_;
    auto at_rank = [this](double percent) {
        const int64_t rank = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(percent / 100.0 * static_cast<double>(count_))));
        int64_t seen = 0;
        for (size_t b = 0; b < bins_.size(); ++b) {
            seen += bins_[b];
            if (seen >= rank) return std::min(Middle(static_cast<int>(b)), max_);
        }
        return max_;
    };
    r.p50_ms = at_rank(50);
    r.p99_ms = at_rank(99);
    return r;
}

int64_t MissingByTimecode(int64_t previous, int64_t current, int rate_n, int rate_d) {
    if (rate_n <= 0 || rate_d <= 0) return 0;
    const double period = 1e7 * rate_d / rate_n;  // 100 ns units
    const double steps = static_cast<double>(current - previous) / period;
    if (steps < 1.5) return 0;
    return static_cast<int64_t>(std::llround(steps)) - 1;
}

void AudioLevels::Add(const float* planar, int channels, int samples, int stride) {
    if (!planar || channels <= 0 || samples <= 0) return;
    if (static_cast<int>(peak_.size()) != channels) {
        // A new layout starts the sums again.
        peak_.assign(static_cast<size_t>(channels), 0.0);
        sum_squares_.assign(static_cast<size_t>(channels), 0.0);
        samples_ = 0;
    }
    for (int c = 0; c < channels; ++c) {
        const float* s = planar + static_cast<size_t>(c) * static_cast<size_t>(stride);
        double peak = peak_[c], sum = 0;
        for (int i = 0; i < samples; ++i) {
            const double v = s[i];
            peak = std::max(peak, std::fabs(v));
            sum += v * v;
        }
        peak_[c] = peak;
        sum_squares_[c] += sum;
    }
    samples_ += samples;
}

std::vector<double> AudioLevels::PeakDbfs() const {
    std::vector<double> r;
    for (double p : peak_) r.push_back(Dbfs(p));
    return r;
}

std::vector<double> AudioLevels::RmsDbfs() const {
    std::vector<double> r;
    for (double s : sum_squares_) r.push_back(samples_ > 0 ? Dbfs(std::sqrt(s / static_cast<double>(samples_))) : kSilence);
    return r;
}

void AudioLevels::Reset() {
    std::fill(peak_.begin(), peak_.end(), 0.0);
    std::fill(sum_squares_.begin(), sum_squares_.end(), 0.0);
    samples_ = 0;
}

void FigureBook::Open(Book* b, double start_s) {
    *b = Book{};
    b->start_s = start_s;
}

void FigureBook::OnPicture(double now_s, int64_t timecode, int rate_n, int rate_d, int64_t bytes) {
    if (whole_.last_picture_s >= 0) {
        const double ms = (now_s - whole_.last_picture_s) * 1000.0;
        window_.intervals_ms.push_back(ms);
        whole_.histogram.Add(ms);
    }
    for (Book* b : {&window_, &whole_}) {
        b->pictures += 1;
        b->bytes += bytes;
    }
    if (whole_.pictures > 1) {
        const int64_t missing = MissingByTimecode(last_timecode_, timecode, rate_n, rate_d);
        if (missing > 0) {
            for (Book* b : {&window_, &whole_}) {
                b->gaps += 1;
                b->missing += missing;
            }
        }
    }
    for (Book* b : {&window_, &whole_}) {
        if (b->first_picture_s < 0) b->first_picture_s = now_s;
        b->last_picture_s = now_s;
    }
    last_timecode_ = timecode;
    rate_n_ = rate_n;
    rate_d_ = rate_d;
}

void FigureBook::OnAudio(double, const float* planar, int channels, int samples, int stride, int64_t bytes,
                         int sample_rate) {
    if (sample_rate > 0) loudness_.Add(planar, channels, samples, stride, sample_rate);
    for (Book* b : {&window_, &whole_}) {
        b->audio.Add(planar, channels, samples, stride);
        b->bytes += bytes;
    }
    audio_channels_ = channels;
    audio_seen_ = true;
}

void FigureBook::OnMetadata(int64_t bytes) {
    window_.bytes += bytes;
    whole_.bytes += bytes;
}

void FigureBook::OnConnections(int connections) {
    if (connections == connections_) return;
    connections_ = connections;
    window_.changes += 1;
    whole_.changes += 1;
}

void FigureBook::OnAvOffset(double ms) {
    window_.offsets.push_back(ms);
    whole_.offsets.push_back(ms);
}

Figures FigureBook::Make(const Book& b, double now_s, const Counters& total, const Counters& dropped) const {
    Figures f;
    f.start_s = b.start_s;
    f.end_s = now_s;
    f.pictures = b.pictures;
    f.rate_n = rate_n_;
    f.rate_d = rate_d_;
    f.interval = SummariseIntervals(b.intervals_ms);
    f.timecode_gaps = b.gaps;
    f.timecode_missing = b.missing;
    const double length = now_s - b.start_s;
    f.pictures_per_s = length > 0 ? static_cast<double>(b.pictures) / length : 0;
    f.mbit_per_s = length > 0 ? static_cast<double>(b.bytes) * 8.0 / 1e6 / length : 0;
    f.total = total;
    f.dropped = dropped;
    f.connections = connections_;
    f.connection_changes = b.changes;
    if (audio_seen_) {
        f.audio_peak_dbfs = b.audio.PeakDbfs();
        f.audio_rms_dbfs = b.audio.RmsDbfs();
        if (f.audio_rms_dbfs.empty()) {
            f.audio_peak_dbfs.assign(static_cast<size_t>(audio_channels_), kSilence);
            f.audio_rms_dbfs.assign(static_cast<size_t>(audio_channels_), kSilence);
        }
    }
    f.audio_samples = b.audio.Samples();
    f.av_offsets_ms = b.offsets;
    f.loudness = loudness_.Figures();
    return f;
}

Figures FigureBook::TakeWindow(double now_s, const Counters& total, const Counters& dropped) {
    Figures f = Make(window_, now_s, total, dropped);
    if (audio_seen_) {
        for (double rms : f.audio_rms_dbfs) weakest_rms_ = std::min(weakest_rms_, rms);
    }
    Open(&window_, now_s);
    loudness_.TakePeaks();
    return f;
}

Figures FigureBook::Whole(double now_s, const Counters& total, const Counters& dropped) const {
    Book b = whole_;
    // The time since the last picture (or since the start, before any) is an interval too.
    b.histogram.Add((now_s - (b.last_picture_s >= 0 ? b.last_picture_s : b.start_s)) * 1000.0);
    Figures f = Make(b, now_s, total, dropped);
    f.interval = b.histogram.Summary();
    f.interval.count -= 1;  // the open one is no picture interval
    f.loudness.true_peak_dbtp = f.loudness.max_true_peak_dbtp;
    // The measured rate of the whole watch runs from the first picture to the last.
    const double span = b.last_picture_s - b.first_picture_s;
    f.pictures_per_s = b.pictures > 1 && span > 0 ? static_cast<double>(b.pictures - 1) / span : 0;
    return f;
}

Verdict Judge(const Figures& whole, double weakest_rms_dbfs, bool audio_seen, const Thresholds& t) {
    Verdict v;
    if (whole.pictures == 0 && !t.allow_no_pictures) {
        v.no_pictures = true;
        v.why.push_back("no pictures");
    }
    if (t.expect_rate_n > 0) {
        const double expected = static_cast<double>(t.expect_rate_n) / t.expect_rate_d;
        const bool nominal = int64_t{whole.rate_n} * t.expect_rate_d == int64_t{t.expect_rate_n} * whole.rate_d;
        const double off_pct = std::fabs(whole.pictures_per_s - expected) / expected * 100.0;
        if (whole.pictures < 2 || !nominal || off_pct > t.rate_tolerance_pct) {
            v.broken |= kBrokenRate;
            v.why.push_back("rate");
        }
    }
    if (t.max_dropped >= 0 && whole.dropped.Sum() > t.max_dropped) {
        v.broken |= kBrokenDropped;
        v.why.push_back("dropped");
    }
    if (t.max_gap_ms >= 0 && whole.interval.max_ms > t.max_gap_ms) {
        v.broken |= kBrokenGap;
        v.why.push_back("gap");
    }
    if (t.min_audio) {
        double weakest = weakest_rms_dbfs;
        for (double rms : whole.audio_rms_dbfs) weakest = std::min(weakest, rms);
        if (!audio_seen || weakest < t.min_audio_dbfs) {
            v.broken |= kBrokenAudio;
            v.why.push_back("audio");
        }
    }
    return v;
}

}  // namespace orvelin::monitor
