#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Processing.NDI.Lib.h"
#include "events.h"
#include "figures.h"
#include "probe.h"
#include "snapshot.h"
#include "sync.h"

namespace orvelin::monitor {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

const int64_t kNoTimestamp = INT64_MAX;
const double kProbeEveryS = 3.0;  // between probes of a port not connected to yet (the first after 1 s)

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The four codes the console shows (it asks the runtime for BGRX or BGRA).
bool IsShownCode(uint32_t fourcc) {
    return fourcc == NDIlib_FourCC_video_type_BGRA || fourcc == NDIlib_FourCC_video_type_BGRX ||
           fourcc == NDIlib_FourCC_video_type_RGBA || fourcc == NDIlib_FourCC_video_type_RGBX;
}

Counters ToCounters(const NDIlib_recv_performance_t& p) { return Counters{p.video_frames, p.audio_frames, p.metadata_frames}; }

class Watch {
public:
    Watch(const Options& o, const std::atomic<bool>& stop) : o_(o), stop_(stop) {}
    ~Watch() {
        snapshots_.reset();
        if (receiver_) NDIlib_recv_destroy(receiver_);
    }
    int Run();

private:
    bool Connect();
    void Loop();
    void Handle(int type, double now);
    void OnVideo(double now);
    void OnAudio(double now);
    void OnMetadata(double now);
    void Event(double now, int type, const std::string& text, json fields);
    void Tick(double now);
    int Finish(double now);
    bool FoundForeign(double now, int connections);
    int FinishIncompatible(double now);
    void Performance(Counters* total, Counters* dropped);

    const Options& o_;
    const std::atomic<bool>& stop_;
    std::string name_;  // the full name of the source
    std::string url_;   // its "ip:port" as discovery listed it; empty when there was none
    // Until the receiver first connects its stream port is probed now and
    // then: a port that speaks another protocol ends the watch at once.
    PeerCheck peer_;
    bool ever_connected_ = false;
    bool incompatible_ = false;
    double next_probe_s_ = 0;
    NDIlib_recv_instance_t receiver_ = nullptr;
    NDIlib_video_frame_v2_t video_{};
    NDIlib_audio_frame_v2_t audio_{};
    NDIlib_metadata_frame_t metadata_{};
    Clock::time_point start_;
    FigureBook book_{0};
    SyncMeter sync_;
    std::unique_ptr<SnapshotWriter> snapshots_;
    double next_snapshot_s_ = 0;
    int64_t line_ = 0;  // log lines printed
    int64_t previous_timestamp_ = kNoTimestamp;
};

int Watch::Run() {
    if (!Connect()) return stop_.load() ? kExitOk : kExitNotFound;
    if (!receiver_) return kExitRuntime;
    if (!o_.snapshot.empty()) snapshots_ = std::make_unique<SnapshotWriter>(o_.snapshot);
    start_ = Clock::now();
    next_probe_s_ = 1.0;
    if (o_.json) Emit(JsonLine({{"event", "watching"}, {"name", name_}}));
    else Emit("watching \"" + name_ + "\"");
    Loop();
    return incompatible_ ? FinishIncompatible(Seconds(start_)) : Finish(Seconds(start_));
}

bool Watch::Connect() {
    // The first source that matches, in the order the console would list them.
    for (const SourceRecord& r : Discover(o_.wait_s, o_.name, stop_)) {
        if (NameMatches(r.name, o_.name)) {
            name_ = r.name;
            if (r.address[0] && r.port) url_ = std::string(r.address) + ":" + std::to_string(r.port);
            break;
        }
    }
    if (name_.empty()) {
        if (!stop_.load())
            std::fprintf(stderr, "orvelin-monitor: no source \"%s\" appeared within %g s\n", o_.name.c_str(), o_.wait_s);
        return false;
    }
    // The console's receiver: unconnected, BGRX/BGRA, highest bandwidth, no fields.
    NDIlib_recv_create_v3_t settings{};
    settings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    settings.bandwidth = NDIlib_recv_bandwidth_highest;
    settings.allow_video_fields = false;
    receiver_ = NDIlib_recv_create_v3(&settings);
    if (!receiver_) {
        std::fprintf(stderr, "orvelin-monitor: cannot create a receiver\n");
        return true;
    }
    NDIlib_source_t by_name{};
    by_name.p_ndi_name = name_.c_str();
    NDIlib_recv_connect(receiver_, &by_name);
    return true;
}

void Watch::Loop() {
    double next_tick = o_.every_s;
    for (;;) {
        double now = Seconds(start_);
        if (stop_.load() || (o_.seconds > 0 && now >= o_.seconds)) return;
        const int connections = NDIlib_recv_get_no_connections(receiver_);
        book_.OnConnections(connections);
        if (FoundForeign(now, connections)) return;
        if (now >= next_tick) {
            Tick(now);
            next_tick = std::max(next_tick + o_.every_s, now + o_.every_s / 2);
        }
        double until = std::min(0.1, next_tick - now);
        if (o_.seconds > 0) until = std::min(until, o_.seconds - now);
        const uint32_t wait_ms = static_cast<uint32_t>(std::max(0.0, until) * 1000.0);
        const int type = NDIlib_recv_capture_v2(receiver_, &video_, &audio_, &metadata_, wait_ms);
        if (type != NDIlib_frame_type_none) Handle(type, Seconds(start_));
    }
}

// A receiver of a healthy source connects within milliseconds; one that has
// not after a second gets its port probed (again every few seconds), so
// that a source made with other NDI software is named within the handshake
// time instead of failing the watch as one without pictures.
bool Watch::FoundForeign(double now, int connections) {
    if (connections > 0) ever_connected_ = true;
    if (ever_connected_ || url_.empty()) return false;
    if (Incompatible(peer_.Last())) {
        incompatible_ = true;
        return true;
    }
    if (now >= next_probe_s_ && peer_.Start(url_)) next_probe_s_ = now + kProbeEveryS;
    return false;
}

// The source cannot be received with this runtime: a summary that says so,
// and a line on standard error that says what to do.
int Watch::FinishIncompatible(double now) {
    Counters total, dropped;
    Performance(&total, &dropped);
    const Figures whole = book_.Whole(now, total, dropped);
    const int code = kExitIncompatible;
    if (o_.json) {
        json j = FiguresJson("summary", whole);
        j["result"] = "incompatible";
        j["broken"] = json::array({"incompatible"});
        j["exit"] = code;
        Emit(JsonLine(j));
    } else {
        Emit(FiguresText("summary", whole) + "  result: incompatible (exit " + std::to_string(code) + ")");
    }
    std::fprintf(stderr,
                 "orvelin-monitor: \"%s\" at %s %s: it is made with other NDI software and cannot be received "
                 "with this runtime; receive it with that software's NDI runtime (see \"On a real NDI network\" "
                 "in the README)\n",
                 name_.c_str(), url_.c_str(), PeerKindText(peer_.Last()));
    return code;
}

void Watch::Handle(int type, double now) {
    switch (type) {
        case NDIlib_frame_type_video:
            OnVideo(now);
            break;
        case NDIlib_frame_type_audio:
            OnAudio(now);
            break;
        case NDIlib_frame_type_metadata:
            OnMetadata(now);
            break;
        default:
            Event(now, type, EventText(type), json::object());
            break;
    }
}

void Watch::Event(double now, int type, const std::string& text, json fields) {
    ++line_;
    if (!o_.json) {
        Emit(Numbered(line_, text));
        return;
    }
    json j = {{"n", line_}, {"t", std::round(now * 1e6) / 1e6}, {"event", EventKind(type)}, {"text", text}};
    j.update(fields);
    Emit(JsonLine(j));
}

void Watch::OnVideo(double now) {
    const NDIlib_video_frame_v2_t& v = video_;
    const bool first = previous_timestamp_ == kNoTimestamp;
    const double interval_ms = first ? 0 : static_cast<double>(v.timestamp - previous_timestamp_) * 0.0001;
    previous_timestamp_ = v.timestamp;
    json fields = {{"fourcc", FourccText(static_cast<uint32_t>(v.FourCC))},
                   {"xres", v.xres},
                   {"yres", v.yres},
                   {"frame_rate_N", v.frame_rate_N},
                   {"frame_rate_D", v.frame_rate_D},
                   {"frame_format_type", static_cast<int>(v.frame_format_type)},
                   {"timecode", v.timecode},
                   {"timestamp", v.timestamp}};
    if (!first) fields["interval_ms"] = std::round(interval_ms * 1e4) / 1e4;
    Event(now, NDIlib_frame_type_video, VideoText(v.xres, v.yres, v.timecode, first, interval_ms), fields);

    const int stride = v.line_stride_in_bytes > 0 ? v.line_stride_in_bytes : v.xres * 4;
    book_.OnPicture(now, v.timecode, v.frame_rate_N, v.frame_rate_D, int64_t{stride} * v.yres);
    if (!IsShownCode(static_cast<uint32_t>(v.FourCC)) || !v.p_data || stride < v.xres * 4) {
        Event(now, NDIlib_frame_type_video, "unsupported image mode", json::object());
    } else {
        sync_.OnPicture(v.timecode, IsFlash(v.p_data, stride, v.xres, v.yres));
        if (snapshots_ && now >= next_snapshot_s_) {
            snapshots_->Offer(v.p_data, v.xres, v.yres, stride);
            next_snapshot_s_ = o_.snapshot_every_s > 0 ? now + o_.snapshot_every_s : 1e300;
        }
    }
    if (o_.tally_program || o_.tally_preview) {
        NDIlib_tally_t tally{o_.tally_program, o_.tally_preview};
        NDIlib_recv_set_tally(receiver_, &tally);
    }
    NDIlib_recv_free_video_v2(receiver_, &video_);
}

void Watch::OnAudio(double now) {
    const NDIlib_audio_frame_v2_t& a = audio_;
    const int stride = a.channel_stride_in_bytes > 0 ? a.channel_stride_in_bytes : a.no_samples * 4;
    Event(now, NDIlib_frame_type_audio, EventText(NDIlib_frame_type_audio),
          json{{"fourcc", "FLTp"},
               {"sample_rate", a.sample_rate},
               {"no_channels", a.no_channels},
               {"no_samples", a.no_samples},
               {"timecode", a.timecode},
               {"timestamp", a.timestamp}});
    book_.OnAudio(now, a.p_data, a.no_channels, a.no_samples, stride / 4, int64_t{a.no_channels} * a.no_samples * 4,
                  a.sample_rate);
    sync_.OnAudio(a.timecode, a.p_data, a.no_samples, a.sample_rate);
    for (double ms : sync_.Take()) book_.OnAvOffset(ms);
    NDIlib_recv_free_audio_v2(receiver_, &audio_);
}

void Watch::OnMetadata(double now) {
    const NDIlib_metadata_frame_t& m = metadata_;
    const std::string text = m.p_data ? std::string(m.p_data) : std::string();
    Event(now, NDIlib_frame_type_metadata, EventText(NDIlib_frame_type_metadata),
          json{{"timecode", m.timecode}, {"length", m.length}, {"data", text}});
    book_.OnMetadata(static_cast<int64_t>(text.size()) + 1);
    NDIlib_recv_free_metadata(receiver_, &metadata_);
}

void Watch::Performance(Counters* total, Counters* dropped) {
    NDIlib_recv_performance_t t{}, d{};
    NDIlib_recv_get_performance(receiver_, &t, &d);
    *total = ToCounters(t);
    *dropped = ToCounters(d);
}

void Watch::Tick(double now) {
    Counters total, dropped;
    Performance(&total, &dropped);
    const Figures f = book_.TakeWindow(now, total, dropped);
    Emit(o_.json ? JsonLine(FiguresJson("figures", f)) : FiguresText("figures", f));
}

int Watch::Finish(double now) {
    Counters total, dropped;
    Performance(&total, &dropped);
    const Figures whole = book_.Whole(now, total, dropped);
    const Verdict verdict = Judge(whole, book_.WeakestWindowRmsDbfs(), book_.AudioSeen(), o_.thresholds);
    int code = verdict.ExitCode();
    std::string failure;
    int snapshots = 0;
    if (snapshots_) {
        snapshots_->Finish();  // writes what is pending
        snapshots = snapshots_->Written();
        failure = snapshots_->Failure();
        if (snapshots == 0 && failure.empty()) failure = "no picture came for " + o_.snapshot;
        if (!failure.empty()) {
            std::fprintf(stderr, "orvelin-monitor: snapshot: %s\n", failure.c_str());
            if (code == kExitOk) code = kExitRuntime;
        }
    }
    std::string result = verdict.Failed() ? "broken" : "ok";
    for (size_t i = 0; i < verdict.why.size(); ++i) result += std::string(i ? ", " : " ") + verdict.why[i];
    if (o_.json) {
        json j = FiguresJson("summary", whole);
        j["result"] = verdict.Failed() ? "broken" : "ok";
        j["broken"] = verdict.why;
        j["exit"] = code;
        if (snapshots_) j["snapshots"] = snapshots;
        Emit(JsonLine(j));
    } else {
        Emit(FiguresText("summary", whole) + "  result: " + result + " (exit " + std::to_string(code) + ")");
    }
    return code;
}

}  // namespace

void Emit(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::vector<SourceRecord> Discover(double wait_s, const std::string& wanted, const std::atomic<bool>& stop) {
    std::vector<SourceRecord> records;
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(nullptr);
    if (!finder) return records;
    const auto start = Clock::now();
    for (;;) {
        records.clear();
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
        bool found = false;
        for (uint32_t i = 0; sources && i < count; ++i) {
            SourceRecord r;
            if (!workers::MakeSourceRecord(sources[i].p_ndi_name, sources[i].p_url_address, &r)) continue;
            records.push_back(r);
            found = found || (!wanted.empty() && NameMatches(r.name, wanted));
        }
        const double left = wait_s - Seconds(start);
        if (found || left <= 0 || stop.load()) break;
        NDIlib_find_wait_for_sources(finder, static_cast<uint32_t>(std::min(left, 0.1) * 1000) + 1);
    }
    NDIlib_find_destroy(finder);
    return records;
}

int RunWatch(const Options& o, const std::atomic<bool>& stop) {
    Watch watch(o, stop);
    return watch.Run();
}

}  // namespace orvelin::monitor
