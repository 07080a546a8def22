// Audio/video offset from the test source's sync marks: once a second one
// picture shows a white flash in the sync area (picture.h) and the audio
// carries a loud tone burst that starts with that picture's first sample.
// The offset is the burst's time minus the flash's time, both on the
// stream's own clock (the frames' timecodes): positive when the audio is late.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace orvelin::monitor {

// Whether a BGRA picture shows the flash in its sync area.
bool IsFlash(const uint8_t* bgra, int stride, int width, int height);

class SyncMeter {
public:
    // A picture at `time` (100 ns units) with or without the flash.
    void OnPicture(int64_t time, bool flash);
    // An audio block starting at `time`: the first channel's samples.
    void OnAudio(int64_t time, const float* samples, int count, int sample_rate);
    // The offsets (ms) measured since the last call.
    std::vector<double> Take();

    static constexpr float kBurstThreshold = 0.3f;  // the tone is at 0.1, a burst at 0.5
    static constexpr int64_t kPairWindow = 5000000;  // marks further apart than 0.5 s are no pair

private:
    void Add(int64_t time, bool is_flash);

    std::deque<int64_t> flashes_, onsets_;  // not yet paired
    int64_t quiet_ = 0;                     // samples below the threshold in a row
    int64_t next_audio_ = INT64_MIN;        // where the next block should start
    std::vector<double> offsets_;
};

}  // namespace orvelin::monitor
