#include "serve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <prometheus/exposer.h>

#include "Processing.NDI.Lib.h"
#include "figures.h"
#include "metrics.h"
#include "probe.h"
#include "roster.h"
#include "sync.h"
#include "watch.h"
#include "workers/SourceRecord.h"

namespace orvelin::monitor {

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One watched source: a receiver asking for the cheapest stream that still
// gives every figure (the sender's reduced picture, with audio and metadata;
// the pictures' count, timing and timecodes need video frames, the sync
// meter a picture) and a thread that takes its frames and keeps its figures.
class SourceWatch {
public:
    SourceWatch(const std::string& name, double every_s) : every_s_(every_s), start_(Clock::now()) {
        NDIlib_recv_create_v3_t settings{};
        settings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
        settings.bandwidth = NDIlib_recv_bandwidth_lowest;
        settings.allow_video_fields = false;
        settings.p_ndi_recv_name = "orvelin-monitor serve";
        receiver_ = NDIlib_recv_create_v3(&settings);
        if (!receiver_) return;
        NDIlib_source_t by_name{};
        by_name.p_ndi_name = name.c_str();
        NDIlib_recv_connect(receiver_, &by_name);
        thread_ = std::thread([this] { Run(); });
    }
    ~SourceWatch() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (receiver_) NDIlib_recv_destroy(receiver_);
    }
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;

    bool Ok() const { return receiver_ != nullptr; }

    // The figures now (the caller adds the name, address and whether it is listed).
    SourceSample Sample() const {
        std::lock_guard<std::mutex> lock(mutex_);
        SourceSample s = shown_;
        const double now = Since(start_);
        s.since_last_picture_s = std::max(0.0, now - (last_picture_s_ >= 0 ? last_picture_s_ : 0.0));
        SourceFacts& facts = s.facts;  // listed: the caller knows, and judges again
        facts.connected = s.connections > 0;
        facts.ever_connected = ever_connected_;
        facts.foreign = Incompatible(peer_.Last());
        facts.any_picture = last_picture_s_ >= 0;
        facts.since_last_picture_s = s.since_last_picture_s;
        facts.watched_s = now;
        s.state = StateOf(facts);
        return s;
    }

    // Where discovery lists it now ("ip:port"), for probing its port.
    void SetUrl(const std::string& url) {
        std::lock_guard<std::mutex> lock(mutex_);
        url_ = url;
    }

private:
    void Run();
    void Counters(bool close_window, double now);
    void ProbeUnconnected(int connections, double now);

    const double every_s_;
    const Clock::time_point start_;
    NDIlib_recv_instance_t receiver_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Only the thread's.
    FigureBook book_{0};
    SyncMeter sync_;
    static constexpr int64_t kNoTimecode = INT64_MIN;
    int64_t previous_timecode_ = kNoTimecode;
    // Shown at scrapes.
    mutable std::mutex mutex_;
    SourceSample shown_;
    double last_picture_s_ = -1;
    bool ever_connected_ = false;
    std::string url_;
    // Until the receiver first connects, the source's port is probed every
    // kProbeEveryS: a port that speaks another protocol makes it incompatible.
    PeerCheck peer_;
    double next_probe_s_ = 1.0;  // only the thread's
    static constexpr double kProbeEveryS = 10.0;
};

bool IsBgr(uint32_t fourcc) {
    return fourcc == NDIlib_FourCC_video_type_BGRA || fourcc == NDIlib_FourCC_video_type_BGRX;
}

void SourceWatch::Counters(bool close_window, double now) {
    NDIlib_recv_performance_t t{}, d{};
    NDIlib_recv_get_performance(receiver_, &t, &d);
    const int connections = NDIlib_recv_get_no_connections(receiver_);
    book_.OnConnections(connections);
    ProbeUnconnected(connections, now);
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections != shown_.connections) ++shown_.connection_changes;
    shown_.total = monitor::Counters{t.video_frames, t.audio_frames, t.metadata_frames};
    shown_.dropped = monitor::Counters{d.video_frames, d.audio_frames, d.metadata_frames};
    shown_.connections = connections;
    if (!close_window) return;
    const Figures f = book_.TakeWindow(now, shown_.total, shown_.dropped);
    shown_.window = true;
    shown_.pictures_per_s = f.pictures_per_s;
    shown_.interval = f.interval;
    shown_.rate_n = f.rate_n;
    shown_.rate_d = f.rate_d;
    shown_.audio_peak_dbfs = f.audio_peak_dbfs;
    shown_.audio_rms_dbfs = f.audio_rms_dbfs;
    if (!f.av_offsets_ms.empty()) {
        shown_.av_offset_seen = true;
        shown_.av_offset_ms = f.av_offsets_ms.back();
    }
}

void SourceWatch::ProbeUnconnected(int connections, double now) {
    std::string url;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (connections > 0) ever_connected_ = true;
        if (ever_connected_ || now < next_probe_s_) return;
        url = url_;
    }
    if (!url.empty() && peer_.Start(url)) next_probe_s_ = now + kProbeEveryS;
}

void SourceWatch::Run() {
    NDIlib_video_frame_v2_t video{};
    NDIlib_audio_frame_v2_t audio{};
    NDIlib_metadata_frame_t metadata{};
    double next_window = every_s_, next_counters = 0;
    while (!stop_.load()) {
        double now = Since(start_);
        if (now >= next_window || now >= next_counters) {
            const bool close = now >= next_window;
            Counters(close, now);
            if (close) next_window = std::max(next_window + every_s_, now + every_s_ / 2);
            next_counters = now + 0.1;
        }
        const double until = std::clamp(std::min(next_window, next_counters) - now, 0.0, 0.1);
        const int type = NDIlib_recv_capture_v2(receiver_, &video, &audio, &metadata, static_cast<uint32_t>(until * 1000));
        now = Since(start_);
        int64_t bytes = 0;
        if (type == NDIlib_frame_type_video) {
            const NDIlib_video_frame_v2_t& v = video;
            const int stride = v.line_stride_in_bytes > 0 ? v.line_stride_in_bytes : v.xres * 4;
            bytes = int64_t{stride} * v.yres;
            book_.OnPicture(now, v.timecode, v.frame_rate_N, v.frame_rate_D, bytes);
            // Timecode jumps at once (the window's figures wait for its end).
            const int64_t missing =
                previous_timecode_ == kNoTimecode ? 0
                                                  : MissingByTimecode(previous_timecode_, v.timecode, v.frame_rate_N, v.frame_rate_D);
            previous_timecode_ = v.timecode;
            if (missing > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                shown_.timecode_gaps += 1;
                shown_.timecode_missing += missing;
            }
            if (IsBgr(static_cast<uint32_t>(v.FourCC)) && v.p_data && stride >= v.xres * 4)
                sync_.OnPicture(v.timecode, IsFlash(v.p_data, stride, v.xres, v.yres));
            NDIlib_recv_free_video_v2(receiver_, &video);
            std::lock_guard<std::mutex> lock(mutex_);
            last_picture_s_ = now;
        } else if (type == NDIlib_frame_type_audio) {
            const NDIlib_audio_frame_v2_t& a = audio;
            const int stride = a.channel_stride_in_bytes > 0 ? a.channel_stride_in_bytes : a.no_samples * 4;
            bytes = int64_t{a.no_channels} * a.no_samples * 4;
            book_.OnAudio(now, a.p_data, a.no_channels, a.no_samples, stride / 4, bytes);
            sync_.OnAudio(a.timecode, a.p_data, a.no_samples, a.sample_rate);
            for (double ms : sync_.Take()) book_.OnAvOffset(ms);
            NDIlib_recv_free_audio_v2(receiver_, &audio);
        } else if (type == NDIlib_frame_type_metadata) {
            bytes = metadata.p_data ? static_cast<int64_t>(std::strlen(metadata.p_data)) + 1 : 0;
            book_.OnMetadata(bytes);
            NDIlib_recv_free_metadata(receiver_, &metadata);
        }
        if (bytes > 0) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                shown_.bytes += bytes;
            }
            // The runtime's counters with each frame, so a scrape sees them
            // and the delivered bytes alike.
            Counters(false, now);
        }
    }
}

MonitorSample Self(double start_time_s) {
    MonitorSample m;
    rusage u{};
    if (getrusage(RUSAGE_SELF, &u) == 0) {
        m.cpu_seconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        long long size = 0, resident = 0;
        if (std::fscanf(f, "%lld %lld", &size, &resident) == 2)
            m.resident_bytes = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
        std::fclose(f);
    }
    m.start_time_s = start_time_s;
    return m;
}

class Server {
public:
    Server(const Options& o, const std::atomic<bool>& stop) : o_(o), stop_(stop), roster_(o.sources, o.grace_s) {}
    int Run();

private:
    std::vector<prometheus::MetricFamily> Metrics() const;
    void Apply(const Roster::Changes& c);

    const Options& o_;
    const std::atomic<bool>& stop_;
    const Clock::time_point start_ = Clock::now();
    const double start_time_s_ = static_cast<double>(std::time(nullptr));
    mutable std::mutex mutex_;  // the roster and the watches, read by scrapes
    Roster roster_;
    std::map<std::string, std::unique_ptr<SourceWatch>> watches_;
    std::atomic<int64_t> heartbeat_ms_{0};  // the loop's latest round
};

std::vector<prometheus::MetricFamily> Server::Metrics() const {
    std::vector<SourceSample> samples;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [name, watch] : watches_) {
            SourceSample s = watch->Sample();
            s.name = name;
            const auto entry = roster_.Entries().find(name);
            if (entry != roster_.Entries().end()) {
                s.address = entry->second.address;
                s.up = entry->second.up;
                s.facts.listed = s.up;
                s.state = StateOf(s.facts);
            }
            samples.push_back(std::move(s));
        }
    }
    return MakeFamilies(samples, Self(start_time_s_));
}

void Server::Apply(const Roster::Changes& c) {
    for (const std::string& name : c.added) {
        auto watch = std::make_unique<SourceWatch>(name, o_.every_s);
        if (!watch->Ok()) {
            std::fprintf(stderr, "orvelin-monitor: cannot create a receiver for \"%s\"\n", name.c_str());
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            watches_[name] = std::move(watch);
        }
        Emit("watching \"" + name + "\"");
    }
    for (const std::string& name : c.down) Emit("down \"" + name + "\"");
    for (const std::string& name : c.up) Emit("up \"" + name + "\"");
    for (const std::string& name : c.removed) {
        std::unique_ptr<SourceWatch> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = watches_.find(name);
            if (it == watches_.end()) continue;
            gone = std::move(it->second);
            watches_.erase(it);
        }
        gone.reset();  // outside the lock: its thread may take a moment to end
        Emit("dropped \"" + name + "\"");
    }
}

int Server::Run() {
    std::unique_ptr<prometheus::Exposer> exposer;
    try {
        exposer = std::make_unique<prometheus::Exposer>(o_.listen, 2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvelin-monitor: cannot listen on %s: %s\n", o_.listen.c_str(), e.what());
        return kExitRuntime;
    }
    auto metrics = std::make_shared<CollectFunction>([this] { return Metrics(); });
    auto health = std::make_shared<CollectFunction>([this] {
        const int64_t now_ms = static_cast<int64_t>(Since(start_) * 1000);
        return HealthFamilies(now_ms - heartbeat_ms_.load() < 5000);
    });
    exposer->RegisterCollectable(metrics, "/metrics");
    exposer->RegisterCollectable(health, "/healthz");

    NDIlib_find_create_t find{};
    find.show_local_sources = true;
    find.p_groups = o_.groups.empty() ? nullptr : o_.groups.c_str();
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&find);
    if (!finder) {
        std::fprintf(stderr, "orvelin-monitor: cannot look for sources\n");
        return kExitRuntime;
    }
    const std::vector<int> ports = exposer->GetListeningPorts();
    Emit("serving " + o_.listen + (ports.empty() ? "" : " (port " + std::to_string(ports.front()) + ")") +
         ": /metrics, /healthz");
    // New sources are watched within a tenth of a second of discovery
    // listing them (and so by the next scrape).
    const uint32_t wait_ms = static_cast<uint32_t>(std::clamp(o_.every_s / 4, 0.02, 0.1) * 1000);
    while (!stop_.load()) {
        uint32_t count = 0;
        const NDIlib_source_t* sources = NDIlib_find_get_current_sources(finder, &count);
        std::vector<Listed> listed;
        for (uint32_t i = 0; sources && i < count; ++i) {
            SourceRecord r;
            if (!workers::MakeSourceRecord(sources[i].p_ndi_name, sources[i].p_url_address, &r)) continue;
            const std::string url = r.port ? std::string(r.address) + ":" + std::to_string(r.port) : "";
            listed.push_back(Listed{r.name, r.address, url});
        }
        Roster::Changes changes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            changes = roster_.Update(Since(start_), listed);
        }
        Apply(changes);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [name, watch] : watches_) {
                const auto entry = roster_.Entries().find(name);
                if (entry != roster_.Entries().end()) watch->SetUrl(entry->second.url);
            }
        }
        heartbeat_ms_.store(static_cast<int64_t>(Since(start_) * 1000));
        NDIlib_find_wait_for_sources(finder, wait_ms);
    }
    // Stop serving first, then end the receivers.
    exposer.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.clear();
    }
    NDIlib_find_destroy(finder);
    Emit("stopped");
    return kExitOk;
}

}  // namespace

int RunServe(const Options& o, const std::atomic<bool>& stop) {
    Server server(o, stop);
    return server.Run();
}

}  // namespace orvelin::monitor
