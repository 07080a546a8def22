#include "metrics.h"

#include <cmath>

#if ORVELIN_HAVE_EBUR128
#include <ebur128.h>
#endif
#if ORVELIN_MONITOR_MICROHTTPD
#include <microhttpd.h>
#endif

namespace orvelin::monitor {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

class Families {
public:
    // Starts a family; its samples follow with Add.
    void Begin(const char* name, MetricType type, const char* help) {
        families_.push_back(MetricFamily{name, help, type, {}});
    }
    void Add(std::vector<ClientMetric::Label> labels, double value) {
        ClientMetric m;
        m.label = std::move(labels);
        if (families_.back().type == MetricType::Counter) m.counter.value = value;
        else m.gauge.value = value;
        families_.back().metric.push_back(std::move(m));
    }
    // The families that have samples.
    std::vector<MetricFamily> Take() {
        std::vector<MetricFamily> r;
        for (MetricFamily& f : families_)
            if (!f.metric.empty()) r.push_back(std::move(f));
        return r;
    }

private:
    std::vector<MetricFamily> families_;
};

std::vector<ClientMetric::Label> Labels(const SourceSample& s) { return {{"source", s.name}, {"address", s.address}}; }

std::vector<ClientMetric::Label> WithChannel(const SourceSample& s, size_t channel) {
    std::vector<ClientMetric::Label> l = Labels(s);
    l.push_back({"channel", std::to_string(channel)});
    return l;
}

// The channels of the loudness meter's pair `pair`: "0-1", "2-3", a last odd one alone ("4").
std::vector<ClientMetric::Label> WithPair(const SourceSample& s, size_t pair) {
    std::vector<ClientMetric::Label> l = Labels(s);
    const size_t first = pair * 2, channels = s.loudness.true_peak_dbtp.size();
    l.push_back({"channels", first + 1 < channels ? std::to_string(first) + "-" + std::to_string(first + 1)
                                                  : std::to_string(first)});
    return l;
}

}  // namespace

std::vector<MetricFamily> MakeFamilies(const std::vector<SourceSample>& sources, const MonitorSample& self) {
    Families f;
    using T = MetricType;
    auto each = [&](const char* name, T type, const char* help, auto value) {
        f.Begin(name, type, help);
        for (const SourceSample& s : sources) value(s);
    };
    each("orvelin_source_up", T::Gauge, "1 while discovery lists the source, 0 after it vanished (until it is dropped)",
         [&](const SourceSample& s) { f.Add(Labels(s), s.up ? 1 : 0); });
    each("orvelin_source_state", T::Gauge,
         "1 for the source's state now (live, stalled, no_pictures_yet, down, incompatible), 0 for the others",
         [&](const SourceSample& s) {
             for (SourceState state : kSourceStates) {
                 std::vector<ClientMetric::Label> l = Labels(s);
                 l.push_back({"state", StateName(state)});
                 f.Add(std::move(l), s.state == state ? 1 : 0);
             }
         });
    each("orvelin_source_connections", T::Gauge, "Connections of the monitor's receiver to the source (1 when connected)",
         [&](const SourceSample& s) { f.Add(Labels(s), s.connections); });
    each("orvelin_source_connection_changes_total", T::Counter, "Changes of the receiver's connection count",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.connection_changes)); });
    each("orvelin_source_pictures_received_total", T::Counter, "Pictures received, counting the ones lost on the way (the runtime's counter)",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.total.video)); });
    each("orvelin_source_pictures_dropped_total", T::Counter,
         "Pictures dropped on the way, by the sender's queue or the receiver (the runtime's counter)",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.dropped.video)); });
    each("orvelin_source_audio_frames_received_total", T::Counter, "Audio frames received (the runtime's counter)",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.total.audio)); });
    each("orvelin_source_audio_frames_dropped_total", T::Counter, "Audio frames dropped (the runtime's counter)",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.dropped.audio)); });
    each("orvelin_source_nominal_pictures_per_second", T::Gauge, "The stream's own frame rate (N/D of the latest picture)",
         [&](const SourceSample& s) {
             if (s.rate_n > 0 && s.rate_d > 0) f.Add(Labels(s), static_cast<double>(s.rate_n) / s.rate_d);
         });
    each("orvelin_source_pictures_per_second", T::Gauge, "Pictures received per second in the last figures window",
         [&](const SourceSample& s) {
             if (s.window) f.Add(Labels(s), s.pictures_per_s);
         });
    each("orvelin_source_picture_interval_p50_seconds", T::Gauge,
         "Median time between pictures as they arrived, in the last figures window", [&](const SourceSample& s) {
             if (s.window && s.interval.count > 0) f.Add(Labels(s), s.interval.p50_ms / 1000.0);
         });
    each("orvelin_source_picture_interval_p99_seconds", T::Gauge,
         "99th percentile of the time between pictures, in the last figures window", [&](const SourceSample& s) {
             if (s.window && s.interval.count > 0) f.Add(Labels(s), s.interval.p99_ms / 1000.0);
         });
    each("orvelin_source_picture_interval_max_seconds", T::Gauge,
         "Longest time between pictures in the last figures window", [&](const SourceSample& s) {
             if (s.window && s.interval.count > 0) f.Add(Labels(s), s.interval.max_ms / 1000.0);
         });
    each("orvelin_source_last_picture_age_seconds", T::Gauge,
         "Seconds since the last picture arrived (since watching began, before any)",
         [&](const SourceSample& s) { f.Add(Labels(s), s.since_last_picture_s); });
    each("orvelin_source_timecode_gaps_total", T::Counter, "Pictures whose timecode jumped by 1.5 periods or more",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.timecode_gaps)); });
    each("orvelin_source_timecode_missing_pictures_total", T::Counter, "Pictures the timecode jumps skipped",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.timecode_missing)); });
    each("orvelin_source_delivered_bytes_total", T::Counter,
         "Frame data delivered to the monitor: pictures as received (the reduced picture), audio, metadata",
         [&](const SourceSample& s) { f.Add(Labels(s), static_cast<double>(s.bytes)); });
    each("orvelin_source_audio_peak_dbfs", T::Gauge, "Audio peak per channel in the last figures window (dBFS, -Inf: silence)",
         [&](const SourceSample& s) {
             if (!s.window) return;
             for (size_t c = 0; c < s.audio_peak_dbfs.size(); ++c) f.Add(WithChannel(s, c), s.audio_peak_dbfs[c]);
         });
    each("orvelin_source_audio_rms_dbfs", T::Gauge, "Audio RMS per channel in the last figures window (dBFS, -Inf: silence)",
         [&](const SourceSample& s) {
             if (!s.window) return;
             for (size_t c = 0; c < s.audio_rms_dbfs.size(); ++c) f.Add(WithChannel(s, c), s.audio_rms_dbfs[c]);
         });
    each("orvelin_source_av_offset_seconds", T::Gauge,
         "Audio minus video of the latest sync mark, on the stream's timecodes (positive: audio late)",
         [&](const SourceSample& s) {
             if (s.av_offset_seen) f.Add(Labels(s), s.av_offset_ms / 1000.0);
         });
    auto pairs = [&](const char* name, const char* help, double PairLoudness::*field) {
        each(name, T::Gauge, help, [&](const SourceSample& s) {
            if (!s.window) return;
            for (size_t p = 0; p < s.loudness.pairs.size(); ++p) f.Add(WithPair(s, p), s.loudness.pairs[p].*field);
        });
    };
    pairs("orvelin_source_loudness_momentary_lufs",
          "EBU R 128 momentary loudness (400 ms) per channel pair at the last window's end (LUFS, -Inf: silence)",
          &PairLoudness::momentary_lufs);
    pairs("orvelin_source_loudness_short_term_lufs",
          "EBU R 128 short-term loudness (3 s) per channel pair at the last window's end (LUFS, -Inf: silence)",
          &PairLoudness::short_term_lufs);
    pairs("orvelin_source_loudness_integrated_lufs",
          "EBU R 128 integrated loudness per channel pair since watching began (LUFS, -Inf: nothing above the gates yet)",
          &PairLoudness::integrated_lufs);
    pairs("orvelin_source_loudness_range_lu", "EBU R 128 loudness range per channel pair since watching began (LU)",
          &PairLoudness::range_lu);
    each("orvelin_source_true_peak_dbtp", T::Gauge, "Highest true peak per channel in the last figures window (dBTP)",
         [&](const SourceSample& s) {
             if (!s.window) return;
             for (size_t c = 0; c < s.loudness.true_peak_dbtp.size(); ++c) f.Add(WithChannel(s, c), s.loudness.true_peak_dbtp[c]);
         });
    int up = 0;
    for (const SourceSample& s : sources) up += s.up ? 1 : 0;
    f.Begin("orvelin_monitor_sources", T::Gauge, "Sources watched: up (listed) and down (vanished, in their grace time)");
    f.Add({{"state", "up"}}, up);
    f.Add({{"state", "down"}}, static_cast<double>(sources.size()) - up);
    f.Begin("process_cpu_seconds_total", T::Counter, "User and system CPU time of the monitor in seconds");
    f.Add({}, self.cpu_seconds);
    f.Begin("process_resident_memory_bytes", T::Gauge, "Resident memory of the monitor in bytes");
    f.Add({}, self.resident_bytes);
    f.Begin("process_start_time_seconds", T::Gauge, "Start time of the monitor since the Unix epoch in seconds");
    f.Add({}, self.start_time_s);
    const BuildInfo build = ThisBuild();
    f.Begin("orvelin_monitor_build_info", T::Gauge, "Always 1; the labels say the monitor's version and its libraries'");
    f.Add({{"version", build.version}, {"microhttpd", build.microhttpd}, {"ebur128", build.ebur128}}, 1);
    return f.Take();
}

BuildInfo ThisBuild() {
    BuildInfo b;
    b.version = ORVELIN_VERSION;  // what --version says
#if ORVELIN_MONITOR_MICROHTTPD
    b.microhttpd = MHD_get_version();
#endif
#if ORVELIN_HAVE_EBUR128
    int major = 0, minor = 0, patch = 0;
    ebur128_get_version(&major, &minor, &patch);
    b.ebur128 = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
#endif
    return b;
}

std::vector<MetricFamily> HealthFamilies(bool healthy) {
    Families f;
    f.Begin("orvelin_monitor_healthy", MetricType::Gauge, "1 while the monitor's discovery loop runs");
    f.Add({}, healthy ? 1 : 0);
    return f.Take();
}

}  // namespace orvelin::monitor
