#include "codec/rate.h"

#include <algorithm>
#include <cmath>

namespace ndirt::codec {

double DefaultTargetBitsPerSecond(int width, int height, double pps) {
    const double reference = 1920.0 * 1080.0 * 60.0;
    return 150e6 * (static_cast<double>(width) * static_cast<double>(height) * pps) / reference;
}

RateController::RateController(double target_bps, double pps) {
    const size_t n = static_cast<size_t>(std::max(1.0, std::ceil(pps)));
    target_ = target_bps;
    budget_ = static_cast<size_t>(std::max(0.0, target_bps / 8.0));
    per_picture_ = budget_ / n;
    window_.assign(n - 1, 0);
}

void RateController::SetTarget(double target_bps) {
    if (target_bps == target_) return;
    const size_t budget = static_cast<size_t>(std::max(0.0, target_bps / 8.0));
    if (budget_ > 0 && budget < budget_) {
        const double scale = static_cast<double>(budget) / static_cast<double>(budget_);
        sum_ = 0;
        for (size_t& b : window_) {
            b = static_cast<size_t>(static_cast<double>(b) * scale);
            sum_ += b;
        }
        // The quality in proportion too (picture sizes follow it roughly).
        quality_ = std::clamp(static_cast<int>(std::lround(quality_ - 20.0 * (1.0 - scale))), kMinQuality, kMaxQuality);
    }
    target_ = target_bps;
    budget_ = budget;
    per_picture_ = budget_ / (window_.size() + 1);
}

size_t RateController::Allowance() const { return budget_ > sum_ ? budget_ - sum_ : 0; }

void RateController::Commit(size_t bytes) {
    if (!window_.empty()) {
        sum_ -= window_[next_];
        window_[next_] = bytes;
        sum_ += bytes;
        next_ = (next_ + 1) % window_.size();
    }
    if (bytes == 0 || per_picture_ == 0) return;
    // Aims at 90 % of a picture's share, so that the surplus of the first
    // pictures (before the quality has settled) is paid back within the second.
    const double ratio = static_cast<double>(bytes) / (0.9 * static_cast<double>(per_picture_));
    // Larger than its aim: down in proportion to the excess; well below: up
    // one or two steps at a time, so that the quality does not swing.
    if (ratio > 1.0)
        quality_ -= std::clamp(static_cast<int>(std::lround((ratio - 1.0) * 20.0)), 1, 15);
    else if (ratio < 0.85)
        quality_ += ratio < 0.5 ? 2 : 1;
    quality_ = std::clamp(quality_, kMinQuality, kMaxQuality);
}

bool RateController::Lower() {
    if (quality_ <= kMinQuality) return false;
    quality_ = std::max(kMinQuality, quality_ - 10);
    return true;
}

bool EncodeWithin(Encoder& encoder, RateController& rate, const pixels::Picture& src, std::vector<uint8_t>& out,
                  bool eight_bit, bool* over_rate) {
    return EncodeWithin([&](int quality, std::vector<uint8_t>& o) { return encoder.Encode(src, quality, o, eight_bit); },
                        rate, out, over_rate);
}

bool EncodeWithin(const std::function<bool(int quality, std::vector<uint8_t>& out)>& encode, RateController& rate,
                  std::vector<uint8_t>& out, bool* over_rate) {
    if (over_rate) *over_rate = false;
    for (;;) {
        if (!encode(rate.Quality(), out)) return false;
        if (out.size() <= rate.Allowance()) {
            rate.Commit(out.size());
            return true;
        }
        if (!rate.Lower()) {
            if (over_rate) *over_rate = true;
            rate.Skip();
            out.clear();
            return false;
        }
    }
}

}  // namespace ndirt::codec
