#include "tone.h"

#include <cmath>

namespace orvelin::source {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr float kLevel = 0.1f;  // -20 dBFS
}  // namespace

Tone::Tone(int sample_rate, int channels, double hz, int rate_n, int rate_d)
    : rate_(sample_rate), channels_(channels), hz_(hz), rate_n_(rate_n), rate_d_(rate_d) {
    const int64_t most = SamplesBefore(1) + 1;
    data_.assign(static_cast<size_t>(most) * static_cast<size_t>(channels_), 0.0f);
}

int64_t Tone::SamplesBefore(int64_t frame) const {
    return static_cast<int64_t>(static_cast<__int128>(frame) * rate_ * rate_d_ / rate_n_);
}

int Tone::Fill(int64_t frame) {
    const int64_t first = SamplesBefore(frame);
    const int n = static_cast<int>(SamplesBefore(frame + 1) - first);
    for (int i = 0; i < n; ++i) {
        // The phase from the sample's number, kept small for precision.
        const int64_t k = first + i;
        const double cycles = std::fmod(hz_ * static_cast<double>(k % (int64_t{rate_} * 1000)), rate_) / rate_;
        const float s = kLevel * static_cast<float>(std::sin(2.0 * kPi * cycles));
        for (int c = 0; c < channels_; ++c) data_[static_cast<size_t>(c) * n + i] = s;
    }
    return n;
}

}  // namespace orvelin::source
