// The rate controller of a coder: a target rate in bits a second, the JPEG
// quality adapting picture by picture, and a window of the last second's
// pictures that no picture may push over the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/jpeg.h"

namespace ndirt::codec {

// 150 Mbit/s for 1920x1080 at 60 pictures a second, in proportion to the
// pixel rate of other sizes and rates.
double DefaultTargetBitsPerSecond(int width, int height, double pictures_per_second);

// One controller per coder, used by the coder's thread only (no lock).
class RateController {
public:
    static constexpr int kMinQuality = 30;
    static constexpr int kMaxQuality = 95;
    static constexpr int kStartQuality = 85;

    RateController(double target_bits_per_second, double pictures_per_second);

    int Quality() const { return quality_; }
    double Target() const { return target_; }
    // A new target (bits a second) from the next picture on. The pictures of
    // the window count as if they had been coded for it (scaled in
    // proportion), so a lower target lowers the quality at once instead of
    // leaving no allowance until the window has passed.
    void SetTarget(double target_bits_per_second);
    // Bytes the next picture may take: the target of one second less the
    // pictures of the window (the previous pictures of the last second).
    size_t Allowance() const;
    // Records a picture coded at Quality() and adapts the quality for the next.
    void Commit(size_t bytes);
    // Lowers the quality for another try at a picture larger than the
    // allowance; false when it is at its minimum already.
    bool Lower();
    // The picture was not sent: it still occupies its slot of the window, as nothing.
    void Skip() { Commit(0); }

private:
    double target_ = 0;           // bits a second
    size_t budget_;               // bytes a second
    size_t per_picture_;          // budget_ / window length
    std::vector<size_t> window_;  // sizes of the previous pictures of the last second (ring)
    size_t next_ = 0;             // the ring's oldest entry
    size_t sum_ = 0;              // sum of window_
    int quality_ = kStartQuality;
};

// Codes `src` with the controller's quality, retrying lower while the picture
// is larger than the allowance. False when it cannot be coded within the
// allowance at the lowest quality (the caller counts it as dropped; the
// controller has recorded it as skipped; *over_rate set) or cannot be coded
// at all (*over_rate clear). `eight_bit` as for Encoder::Encode.
bool EncodeWithin(Encoder& encoder, RateController& rate, const pixels::Picture& src, std::vector<uint8_t>& out,
                  bool eight_bit = false, bool* over_rate = nullptr);
// The same with any coder: `encode(quality, out)` codes the picture at that
// quality into `out` (replaced), false when it cannot.
bool EncodeWithin(const std::function<bool(int quality, std::vector<uint8_t>& out)>& encode, RateController& rate,
                  std::vector<uint8_t>& out, bool* over_rate = nullptr);

}  // namespace ndirt::codec
