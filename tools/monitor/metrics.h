// What `serve` shows Prometheus: the figures of each watched source and the
// monitor's own, as prometheus-cpp metric families (served by its exposer).
// The names and units follow Prometheus' conventions; tools/README.md lists
// each one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "figures.h"
#include "source_state.h"

namespace orvelin::monitor {

// One watched source at the moment of a scrape.
struct SourceSample {
    std::string name, address;
    bool up = true;  // listed by discovery now
    int connections = 0;
    int64_t connection_changes = 0;
    Counters total, dropped;  // the runtime's, since the receiver was made
    int rate_n = 0, rate_d = 0;  // nominal; 0/0 before a picture came
    bool window = false;         // a figures window has closed: the next five are its
    double pictures_per_s = 0;
    Intervals interval;
    std::vector<double> audio_peak_dbfs, audio_rms_dbfs;  // per channel; empty without audio
    int64_t timecode_gaps = 0, timecode_missing = 0;      // since watching began
    int64_t bytes = 0;                                    // frame data delivered since watching began
    bool av_offset_seen = false;
    double av_offset_ms = 0;  // the latest measured
    double since_last_picture_s = 0;  // or since watching began, before any
    LoudnessFigures loudness;         // at the last window's end; true peaks the window's
    SourceFacts facts;                                // what the state is judged from
    SourceState state = SourceState::kNoPicturesYet;  // StateOf(facts)
};

// The monitor process itself.
struct MonitorSample {
    double cpu_seconds = 0;
    double resident_bytes = 0;
    double start_time_s = 0;  // Unix time
};

// What orvelin_monitor_build_info says: the program's version and the
// libraries it was built with.
struct BuildInfo {
    std::string version, microhttpd, ebur128;
};
BuildInfo ThisBuild();

std::vector<prometheus::MetricFamily> MakeFamilies(const std::vector<SourceSample>& sources, const MonitorSample& self);

// /healthz: orvelin_monitor_healthy 1 while the monitor's loop runs.
std::vector<prometheus::MetricFamily> HealthFamilies(bool healthy);

// A collectable whose families come from a function, called at each scrape.
class CollectFunction : public prometheus::Collectable {
public:
    explicit CollectFunction(std::function<std::vector<prometheus::MetricFamily>()> f) : f_(std::move(f)) {}
    std::vector<prometheus::MetricFamily> Collect() const override { return f_(); }

private:
    std::function<std::vector<prometheus::MetricFamily>()> f_;
};

}  // namespace orvelin::monitor
