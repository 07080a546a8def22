#include "tone.h"

#include <cmath>

#include "picture.h"

namespace orvelin::source {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr float kLevel = 0.1f;  // -20 dBFS
constexpr float kBurstLevel = 0.5f;  // -6 dBFS
constexpr double kBurstHz = 2000.0;
constexpr int kBurstMs = 20;
}  // namespace

Tone::Tone(int sample_rate, int channels, double hz, int rate_n, int rate_d)
    : rate_(sample_rate), channels_(channels), hz_(hz), rate_n_(rate_n), rate_d_(rate_d) {
    const int64_t most = SamplesBefore(1) + 1;
    data_.assign(static_cast<size_t>(most) * static_cast<size_t>(channels_), 0.0f);
}

int64_t Tone::SamplesBefore(int64_t frame) const {
    return static_cast<int64_t>(static_cast<__int128>(frame) * rate_ * rate_d_ / rate_n_);
}

void Tone::EnableSync(int offset_ms) {
    sync_ = true;
    offset_samples_ = static_cast<int64_t>(std::llround(static_cast<double>(offset_ms) * rate_ / 1000.0));
}

int64_t Tone::BurstStart(int64_t second) const {
    return SamplesBefore(SyncFrame(second, rate_n_, rate_d_)) + offset_samples_;
}

int Tone::Fill(int64_t frame) {
    const int64_t first = SamplesBefore(frame);
    const int n = static_cast<int>(SamplesBefore(frame + 1) - first);
    for (int i = 0; i < n; ++i) {
        // The phase from the sample's number, kept small for precision.
        const int64_t k = first + i;
        const double cycles = std::fmod(hz_ * static_cast<double>(k % (int64_t{rate_} * 1000)), rate_) / rate_;
        float s = kLevel * static_cast<float>(std::sin(2.0 * kPi * cycles));
        if (sync_) {
            // The burst of this second or of the one before, whichever k is in.
            const int64_t len = int64_t{rate_} * kBurstMs / 1000;
            const int64_t second = (k - offset_samples_) >= 0 ? (k - offset_samples_) / rate_ : -1;
            for (int64_t sec = second; sec >= 0 && sec >= second - 1; --sec) {
                const int64_t j = k - BurstStart(sec);
                if (j >= 0 && j < len)
                    s = kBurstLevel * static_cast<float>(std::cos(2.0 * kPi * std::fmod(kBurstHz * j, rate_) / rate_));
            }
        }
        for (int c = 0; c < channels_; ++c) data_[static_cast<size_t>(c) * n + i] = s;
    }
    return n;
}

}  // namespace orvelin::source
