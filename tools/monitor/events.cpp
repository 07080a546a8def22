#include "events.h"

#include <cmath>
#include <cstdio>

namespace orvelin::monitor {

namespace {

// Frame types of the runtime contract.
constexpr int kVideo = 1, kAudio = 2, kMetadata = 3, kError = 4, kStatusChange = 100;

std::string Format(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string Db(double v) { return std::isinf(v) ? "-inf" : Format("%.1f", v); }

std::string DbList(const std::vector<double>& values) {
    std::string s;
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "/" : "") + Db(values[i]);
    return s;
}

// JSON has no infinity: silence is null.
nlohmann::json DbJson(const std::vector<double>& values) {
    nlohmann::json a = nlohmann::json::array();
    for (double v : values) a.push_back(std::isinf(v) ? nlohmann::json() : nlohmann::json(std::round(v * 100) / 100));
    return a;
}

nlohmann::json CountersJson(const Counters& c) {
    return {{"video", c.video}, {"audio", c.audio}, {"metadata", c.metadata}};
}

double Round3(double v) { return std::round(v * 1000) / 1000; }

}  // namespace

std::string VideoText(int xres, int yres, int64_t timecode, bool first, double interval_ms) {
    char buf[160];
    if (first)
        std::snprintf(buf, sizeof buf, "new video data  ( %.1i x %.1i )  ( %.1lli ) ", xres, yres, static_cast<long long>(timecode));
    else
        std::snprintf(buf, sizeof buf, "new video data  ( %.1i x %.1i )  ( %.1lli , %.4f ms ) ", xres, yres,
                      static_cast<long long>(timecode), interval_ms);
    return buf;
}

const char* EventText(int frame_type) {
    switch (frame_type) {
        case kAudio: return "new audio data";
        case kMetadata: return "new meta data";
        case kError: return "an error occurs";
        case kStatusChange: return "status changed detected";
        default: return "unknown data received";
    }
}

const char* EventKind(int frame_type) {
    switch (frame_type) {
        case kVideo: return "video";
        case kAudio: return "audio";
        case kMetadata: return "metadata";
        case kError: return "error";
        case kStatusChange: return "status_change";
        default: return "unknown";
    }
}

std::string Numbered(int64_t number, const std::string& line) {
    char head[32];
    std::snprintf(head, sizeof head, "%6.1lli :  ", static_cast<long long>(number));
    return head + line;
}

std::string FourccText(uint32_t fourcc) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return s;
}

std::string JsonLine(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string FiguresText(const char* label, const Figures& f) {
    std::string s = label;
    s += Format("  %.2f s", f.end_s - f.start_s);
    s += "  pictures " + std::to_string(f.pictures) + Format(" (%.2f/s", f.pictures_per_s);
    if (f.rate_d > 0) s += Format(", nominal %.2f", static_cast<double>(f.rate_n) / f.rate_d);
    s += ")";
    s += Format("  interval p50 %.1f", f.interval.p50_ms) + Format(" p99 %.1f", f.interval.p99_ms) +
         Format(" max %.1f ms", f.interval.max_ms);
    s += "  tc gaps " + std::to_string(f.timecode_gaps) + " (" + std::to_string(f.timecode_missing) + " missing)";
    s += Format("  %.1f Mbit/s", f.mbit_per_s);
    s += "  total " + std::to_string(f.total.video) + "/" + std::to_string(f.total.audio) + "/" +
         std::to_string(f.total.metadata);
    s += "  dropped " + std::to_string(f.dropped.video) + "/" + std::to_string(f.dropped.audio) + "/" +
         std::to_string(f.dropped.metadata);
    s += "  connections " + std::to_string(f.connections) + " (" + std::to_string(f.connection_changes) + " changes)";
    if (!f.audio_rms_dbfs.empty())
        s += "  audio peak " + DbList(f.audio_peak_dbfs) + " rms " + DbList(f.audio_rms_dbfs) + " dBFS";
    if (!f.av_offsets_ms.empty()) s += Format("  av offset %+.1f ms", f.av_offsets_ms.back());
    if (!f.loudness.pairs.empty()) {
        std::vector<double> m, st, i, lra;
        for (const PairLoudness& p : f.loudness.pairs) {
            m.push_back(p.momentary_lufs);
            st.push_back(p.short_term_lufs);
            i.push_back(p.integrated_lufs);
            lra.push_back(p.range_lu);
        }
        s += "  loudness M " + DbList(m) + " S " + DbList(st) + " I " + DbList(i) + " LUFS  LRA " + DbList(lra) +
             " LU  true peak " + DbList(f.loudness.true_peak_dbtp) + " dBTP";
    }
    return s;
}

nlohmann::json FiguresJson(const char* label, const Figures& f) {
    nlohmann::json j = {
        {"event", label},
        {"start_s", Round3(f.start_s)},
        {"end_s", Round3(f.end_s)},
        {"pictures", f.pictures},
        {"pictures_per_s", Round3(f.pictures_per_s)},
        {"frame_rate_N", f.rate_n},
        {"frame_rate_D", f.rate_d},
        {"interval_ms", {{"count", f.interval.count}, {"p50", Round3(f.interval.p50_ms)}, {"p99", Round3(f.interval.p99_ms)},
                         {"max", Round3(f.interval.max_ms)}}},
        {"timecode_gaps", f.timecode_gaps},
        {"timecode_missing", f.timecode_missing},
        {"mbit_per_s", Round3(f.mbit_per_s)},
        {"total", CountersJson(f.total)},
        {"dropped", CountersJson(f.dropped)},
        {"connections", f.connections},
        {"connection_changes", f.connection_changes},
        {"audio_samples", f.audio_samples},
        {"audio_peak_dbfs", DbJson(f.audio_peak_dbfs)},
        {"audio_rms_dbfs", DbJson(f.audio_rms_dbfs)},
    };
    nlohmann::json offsets = nlohmann::json::array();
    for (double ms : f.av_offsets_ms) offsets.push_back(Round3(ms));
    j["av_offsets_ms"] = offsets;
    if (!f.loudness.pairs.empty()) {
        nlohmann::json pairs = nlohmann::json::array();
        for (const PairLoudness& p : f.loudness.pairs) {
            pairs.push_back({{"momentary_lufs", DbJson({p.momentary_lufs})[0]},
                             {"short_term_lufs", DbJson({p.short_term_lufs})[0]},
                             {"integrated_lufs", DbJson({p.integrated_lufs})[0]},
                             {"range_lu", Round3(p.range_lu)}});
        }
        j["loudness"] = pairs;
        j["true_peak_dbtp"] = DbJson(f.loudness.true_peak_dbtp);
    }
    return j;
}

}  // namespace orvelin::monitor
