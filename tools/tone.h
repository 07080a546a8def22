// The audio of the test source: a sine tone at -20 dBFS on every channel, as
// planar 32-bit float, cut into one block per video frame so that the blocks
// add up to exactly the sample rate over time (1601 or 1602 samples a frame
// at 48 kHz and 29.97 frames per second).
#pragma once

#include <cstdint>
#include <vector>

namespace orvelin::source {

class Tone {
public:
    Tone(int sample_rate, int channels, double hz, int rate_n, int rate_d);

    // Fills the block of frame `frame` and returns its number of samples.
    int Fill(int64_t frame);
    float* Data() { return data_.data(); }
    int Channels() const { return channels_; }
    int SampleRate() const { return rate_; }
    // Sync marks from now on: once a second, on the picture of the sync mark
    // (picture.h), a 20 ms burst of 2 kHz at -6 dBFS replaces the tone on every
    // channel, starting with that picture's first sample moved by `offset_ms`
    // (positive: later).
    void EnableSync(int offset_ms);
    // The first sample of the burst of second `second`.
    int64_t BurstStart(int64_t second) const;
    // Samples before frame `frame` began.
    int64_t SamplesBefore(int64_t frame) const;

private:
    int rate_, channels_;
    double hz_;
    int rate_n_, rate_d_;
    std::vector<float> data_;
    bool sync_ = false;
    int64_t offset_samples_ = 0;
};

}  // namespace orvelin::source
