#include "sync.h"

#include <cstdlib>

#include "picture.h"

namespace orvelin::monitor {

bool IsFlash(const uint8_t* bgra, int stride, int width, int height) {
    const source::Rect a = source::SyncArea(width, height);
    if (a.Empty() || !bgra || a.x1 > width || a.y1 > height) return false;
    // The inner half of the area, on a 4x4 grid: every point bright in every channel.
    const int w = a.x1 - a.x0, h = a.y1 - a.y0;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const int x = a.x0 + w / 4 + i * w / 8, y = a.y0 + h / 4 + j * h / 8;
            const uint8_t* p = bgra + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x) * 4;
            if (p[0] < 200 || p[1] < 200 || p[2] < 200) return false;
        }
    }
    return true;
}

void SyncMeter::OnPicture(int64_t time, bool flash) {
    if (flash) Add(time, true);
}

void SyncMeter::OnAudio(int64_t time, const float* samples, int count, int sample_rate) {
    if (!samples || count <= 0 || sample_rate <= 0) return;
    // A block that does not follow the last one starts the quiet count again.
    if (next_audio_ == INT64_MIN || std::llabs(time - next_audio_) > 20000) quiet_ = 0;
    next_audio_ = time + int64_t{count} * 10000000 / sample_rate;
    const int64_t needed = sample_rate / 10;  // a burst follows at least 100 ms of quiet
    for (int i = 0; i < count; ++i) {
        const float v = samples[i] < 0 ? -samples[i] : samples[i];
        if (v < kBurstThreshold) {
            ++quiet_;
            continue;
        }
        if (quiet_ >= needed) Add(time + int64_t{i} * 10000000 / sample_rate, false);
        quiet_ = 0;
    }
}

void SyncMeter::Add(int64_t time, bool is_flash) {
    std::deque<int64_t>& other = is_flash ? onsets_ : flashes_;
    std::deque<int64_t>& own = is_flash ? flashes_ : onsets_;
    size_t best = other.size();
    for (size_t i = 0; i < other.size(); ++i) {
        if (std::llabs(other[i] - time) <= kPairWindow && (best == other.size() || std::llabs(other[i] - time) < std::llabs(other[best] - time)))
            best = i;
    }
    if (best == other.size()) {
        own.push_back(time);
        if (own.size() > 4) own.pop_front();
        return;
    }
    const int64_t flash = is_flash ? time : other[best];
    const int64_t onset = is_flash ? other[best] : time;
    offsets_.push_back(static_cast<double>(onset - flash) / 10000.0);
    other.erase(other.begin() + static_cast<std::ptrdiff_t>(best));
}

std::vector<double> SyncMeter::Take() {
    std::vector<double> r;
    r.swap(offsets_);
    return r;
}

}  // namespace orvelin::monitor
