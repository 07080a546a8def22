// Loudness as broadcasters measure it (EBU R 128, ITU-R BS.1770): per
// channel pair (0-1, 2-3, ...; a last odd channel alone) momentary (400 ms),
// short-term (3 s), integrated since the start (gated) and the loudness
// range, and true peak per channel. Measured by Debian's libebur128; fed
// planar 32-bit float audio as it comes, no clock and no I/O.
//
// Where libebur128 is not built in (the Windows tree), Available() is false
// and no figure is given.
#pragma once

#include <memory>
#include <vector>

namespace orvelin::monitor {

struct PairLoudness {
    double momentary_lufs = 0, short_term_lufs = 0;  // now (-inf: silence or not yet measured)
    double integrated_lufs = 0;                      // since the start (-inf until a block passed the gates)
    double range_lu = 0;                             // loudness range since the start
};

struct LoudnessFigures {
    std::vector<PairLoudness> pairs;   // empty without audio
    std::vector<double> true_peak_dbtp;  // per channel: the highest since the last TakePeaks
    std::vector<double> max_true_peak_dbtp;  // per channel: the highest since the start
};

class LoudnessMeter {
public:
    LoudnessMeter();
    ~LoudnessMeter();
    LoudnessMeter(LoudnessMeter&&) noexcept;
    LoudnessMeter& operator=(LoudnessMeter&&) noexcept;

    static bool Available();

    // `stride` is the distance between channels in samples. A new layout
    // or sample rate starts the measurement again.
    void Add(const float* planar, int channels, int samples, int stride, int sample_rate);
    // The figures now; the window's true peaks start again after TakePeaks.
    LoudnessFigures Figures() const;
    void TakePeaks();
    bool Measuring() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace orvelin::monitor
