#include "serve.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <deque>

#include <nlohmann/json.hpp>
#include <prometheus/text_serializer.h>
#include <turbojpeg.h>

#include "Processing.NDI.Lib.h"
#include "figures.h"
#include "metrics.h"
#include "probe.h"
#include "roster.h"
#include "sync.h"
#include "watch.h"
#include "web.h"
#include "webconfig.h"
#include "workers/SourceRecord.h"

namespace orvelin::monitor {

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One watched source: a receiver asking for the cheapest stream that still
// gives every figure (the sender's reduced picture, with audio and metadata;
// the pictures' count, timing and timecodes need video frames, the sync
// meter a picture) and a thread that takes its frames and keeps its figures.
// The figures of one closed window, kept for the source's page's graphs.
struct HistoryPoint {
    double pictures_per_s = 0;
    int64_t dropped = 0;
    double short_term_lufs = kSilence;
    double since_last_picture_s = 0;
};

class SourceWatch {
public:
    SourceWatch(const std::string& name, double every_s, int id) : id_(id), every_s_(every_s), start_(Clock::now()) {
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
        if (coder_) tjDestroy(coder_);
        if (coded_) tjFree(coded_);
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

    int Id() const { return id_; }

    // A wall shows this source: pictures are coded every `every_s` for the
    // next few seconds (the shortest interval asked for wins), at half size
    // for a tile unless a page asks for the whole reduced picture.
    void WantPictures(double every_s, bool whole) {
        const int64_t now_ms = static_cast<int64_t>(Since(start_) * 1000);
        const int64_t every_ms = static_cast<int64_t>(every_s * 1000);
        const bool lapsed = want_until_ms_.load() < now_ms;
        if (lapsed || every_ms < want_every_ms_.load()) want_every_ms_.store(every_ms);
        if (lapsed) want_whole_until_ms_.store(-1);
        if (whole) want_whole_until_ms_.store(now_ms + kWantFor_ms);
        want_until_ms_.store(now_ms + kWantFor_ms);
    }
    // The latest coded picture and its number (0: none yet).
    uint64_t PictureNumber() const {
        std::lock_guard<std::mutex> lock(picture_mutex_);
        return picture_number_;
    }
    bool Picture(std::string* jpeg) const {
        std::lock_guard<std::mutex> lock(picture_mutex_);
        if (picture_number_ == 0) return false;
        *jpeg = jpeg_;
        return true;
    }
    std::vector<HistoryPoint> History() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {history_.begin(), history_.end()};
    }

    // The windows a source's page graphs.
    static constexpr size_t kHistory = 300;

    // Where discovery lists it now ("ip:port"), for probing its port.
    void SetUrl(const std::string& url) {
        std::lock_guard<std::mutex> lock(mutex_);
        url_ = url;
    }

private:
    void Run();
    void Counters(bool close_window, double now);
    void Code(const NDIlib_video_frame_v2_t& v, int stride, double now);
    void ProbeUnconnected(int connections, double now);

    static constexpr int64_t kWantFor_ms = 3000;
    const int id_;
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
    std::deque<HistoryPoint> history_;
    // Pictures for the wall: asked for by the push channels (any thread),
    // coded by the receiving thread, taken by the picture requests.
    std::atomic<int64_t> want_until_ms_{-1}, want_every_ms_{250}, want_whole_until_ms_{-1};
    std::vector<uint8_t> half_;          // only the thread's: the picture at half size, BGRX
    tjhandle coder_ = nullptr;           // only the thread's
    unsigned char* coded_ = nullptr;     // only the thread's: tjAlloc'ed, kept
    unsigned long coded_room_ = 0;
    double last_coded_s_ = -1;
    mutable std::mutex picture_mutex_;
    std::string jpeg_;                   // under picture_mutex_
    uint64_t picture_number_ = 0;        // under picture_mutex_
    bool ever_connected_ = false;
    std::string url_;
    // Until the receiver first connects, the source's port is probed every
    // kProbeEveryS: a port that speaks another protocol makes it incompatible.
    PeerCheck peer_;
    double next_probe_s_ = 1.0;  // only the thread's
    static constexpr double kProbeEveryS = 10.0;
};

void SourceWatch::Code(const NDIlib_video_frame_v2_t& v, int stride, double now) {
    const int64_t now_ms = static_cast<int64_t>(now * 1000);
    if (want_until_ms_.load() < now_ms) return;
    if (last_coded_s_ >= 0 && (now - last_coded_s_) * 1000 < static_cast<double>(want_every_ms_.load())) return;
    if (v.xres <= 0 || v.yres <= 0 || v.xres > 8192 || v.yres > 8192) return;
    if (!coder_ && !(coder_ = tjInitCompress())) return;
    // A tile is about 320 pixels wide: half the reduced picture, each pixel
    // the mean of four, costs a quarter of the coding.
    const uint8_t* pixels = v.p_data;
    int width = v.xres, height = v.yres, pitch = stride;
    if (want_whole_until_ms_.load() < now_ms && v.xres >= 320 && v.yres >= 2) {
        width = v.xres / 2;
        height = v.yres / 2;
        pitch = width * 4;
        half_.resize(static_cast<size_t>(pitch) * static_cast<size_t>(height));
        for (int y = 0; y < height; ++y) {
            const uint8_t* a = v.p_data + static_cast<size_t>(2 * y) * static_cast<size_t>(stride);
            const uint8_t* b = a + stride;
            uint8_t* out = half_.data() + static_cast<size_t>(y) * static_cast<size_t>(pitch);
            for (int x = 0; x < width; ++x, a += 8, b += 8, out += 4)
                for (int c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) / 4);
        }
        pixels = half_.data();
    }
    const unsigned long room = tjBufSize(width, height, TJSAMP_420);
    if (room > coded_room_) {
        if (coded_) tjFree(coded_);
        coded_ = tjAlloc(static_cast<int>(room));
        coded_room_ = coded_ ? room : 0;
        if (!coded_) return;
    }
    unsigned long size = coded_room_;
    const int format = static_cast<uint32_t>(v.FourCC) == NDIlib_FourCC_video_type_BGRA ? TJPF_BGRA : TJPF_BGRX;
    if (tjCompress2(coder_, pixels, width, pitch, height, format, &coded_, &size, TJSAMP_420, 75,
                    TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
        // A handle that failed once is not trusted again.
        tjDestroy(coder_);
        coder_ = nullptr;
        return;
    }
    last_coded_s_ = now;
    std::lock_guard<std::mutex> lock(picture_mutex_);
    jpeg_.assign(reinterpret_cast<const char*>(coded_), size);
    ++picture_number_;
}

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
    shown_.loudness = f.loudness;
    if (!f.av_offsets_ms.empty()) {
        shown_.av_offset_seen = true;
        shown_.av_offset_ms = f.av_offsets_ms.back();
    }
    HistoryPoint h;
    h.pictures_per_s = f.pictures_per_s;
    h.dropped = shown_.dropped.video;
    if (!f.loudness.pairs.empty()) h.short_term_lufs = f.loudness.pairs.front().short_term_lufs;
    h.since_last_picture_s = std::max(0.0, now - (last_picture_s_ >= 0 ? last_picture_s_ : 0.0));
    history_.push_back(h);
    if (history_.size() > kHistory) history_.pop_front();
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
            if (IsBgr(static_cast<uint32_t>(v.FourCC)) && v.p_data && stride >= v.xres * 4) {
                sync_.OnPicture(v.timecode, IsFlash(v.p_data, stride, v.xres, v.yres));
                Code(v, stride, now);
            }
            NDIlib_recv_free_video_v2(receiver_, &video);
            std::lock_guard<std::mutex> lock(mutex_);
            last_picture_s_ = now;
        } else if (type == NDIlib_frame_type_audio) {
            const NDIlib_audio_frame_v2_t& a = audio;
            const int stride = a.channel_stride_in_bytes > 0 ? a.channel_stride_in_bytes : a.no_samples * 4;
            bytes = int64_t{a.no_channels} * a.no_samples * 4;
            book_.OnAudio(now, a.p_data, a.no_channels, a.no_samples, stride / 4, bytes, a.sample_rate);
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

// A number for JSON: null for -inf, NaN and the like.
nlohmann::json Number(double v, double scale = 10) {
    if (!std::isfinite(v)) return nullptr;
    return std::round(v * scale) / scale;
}

nlohmann::json Numbers(const std::vector<double>& values) {
    nlohmann::json a = nlohmann::json::array();
    for (double v : values) a.push_back(Number(v));
    return a;
}

nlohmann::json TileJson(int id, const SourceSample& s, uint64_t picture) {
    nlohmann::json loudness = nlohmann::json::array();
    for (const PairLoudness& p : s.loudness.pairs)
        loudness.push_back({{"m", Number(p.momentary_lufs)}, {"s", Number(p.short_term_lufs)},
                            {"i", Number(p.integrated_lufs)}, {"lra", Number(p.range_lu)}});
    return {{"id", id},
            {"name", s.name},
            {"address", s.address},
            {"state", StateName(s.state)},
            {"connections", s.connections},
            {"connection_changes", s.connection_changes},
            {"pictures_per_s", Number(s.pictures_per_s, 100)},
            {"nominal", s.rate_n > 0 && s.rate_d > 0 ? Number(static_cast<double>(s.rate_n) / s.rate_d, 100) : nullptr},
            {"received", s.total.video},
            {"dropped", s.dropped.video},
            {"since_last_picture_s", Number(s.since_last_picture_s)},
            {"av_offset_ms", s.av_offset_seen ? Number(s.av_offset_ms) : nullptr},
            {"audio_peak_dbfs", Numbers(s.audio_peak_dbfs)},
            {"loudness", loudness},
            {"true_peak", Numbers(s.loudness.true_peak_dbtp)},
            {"picture", picture}};
}

nlohmann::json HistoryJson(const std::vector<HistoryPoint>& h) {
    nlohmann::json pps = nlohmann::json::array(), dropped = nlohmann::json::array(), st = nlohmann::json::array(),
                   age = nlohmann::json::array();
    for (const HistoryPoint& p : h) {
        pps.push_back(Number(p.pictures_per_s, 100));
        dropped.push_back(p.dropped);
        st.push_back(Number(p.short_term_lufs));
        age.push_back(Number(p.since_last_picture_s));
    }
    return {{"pictures_per_s", pps}, {"dropped", dropped}, {"short_term_lufs", st}, {"since_last_picture_s", age}};
}

class Server {
public:
    Server(const Options& o, const std::atomic<bool>& stop) : o_(o), stop_(stop), roster_(o.sources, o.grace_s) {}
    int Run();

private:
    SourceSample SampleOf(const std::string& name, const SourceWatch& watch) const;
    std::vector<SourceSample> Samples() const;
    std::string MetricsText() const;
    std::string WallJson(int focus) const;
    bool Picture(int id, std::string* jpeg) const;
    void Apply(const Roster::Changes& c);

    // How often a tile's picture is coded while a wall is open, and a source's own page's.
    static constexpr double kTileEvery_s = 0.25, kPageEvery_s = 0.1;

    const Options& o_;
    const std::atomic<bool>& stop_;
    const Clock::time_point start_ = Clock::now();
    const double start_time_s_ = static_cast<double>(std::time(nullptr));
    mutable std::mutex mutex_;  // the roster and the watches, read by scrapes and pushes
    Roster roster_;
    std::map<std::string, std::unique_ptr<SourceWatch>> watches_;
    int next_id_ = 1;  // under mutex_: a watched source's number on the wall
    std::atomic<int64_t> heartbeat_ms_{0};  // the loop's latest round
};

// A watched source's figures with what the roster knows of it, and its state
// judged from both. The caller holds mutex_.
SourceSample Server::SampleOf(const std::string& name, const SourceWatch& watch) const {
    SourceSample s = watch.Sample();
    s.name = name;
    const auto entry = roster_.Entries().find(name);
    if (entry != roster_.Entries().end()) {
        s.address = entry->second.address;
        s.up = entry->second.up;
        s.facts.listed = s.up;
        s.state = StateOf(s.facts);
    }
    return s;
}

std::vector<SourceSample> Server::Samples() const {
    std::vector<SourceSample> samples;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, watch] : watches_) samples.push_back(SampleOf(name, *watch));
    return samples;
}

std::string Server::MetricsText() const {
    return prometheus::TextSerializer().Serialize(MakeFamilies(Samples(), Self(start_time_s_)));
}

std::string Server::WallJson(int focus) const {
    nlohmann::json tiles = nlohmann::json::array();
    nlohmann::json history;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, watch] : watches_) {
        const SourceSample s = SampleOf(name, *watch);
        const bool shown = focus < 0 || focus == watch->Id();
        if (shown) watch->WantPictures(focus < 0 ? kTileEvery_s : kPageEvery_s, focus >= 0);
        tiles.push_back(TileJson(watch->Id(), s, watch->PictureNumber()));
        if (focus == watch->Id()) history = HistoryJson(watch->History());
    }
    nlohmann::json j = {{"sources", tiles}};
    if (!history.is_null()) j["history"] = history;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool Server::Picture(int id, std::string* jpeg) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, watch] : watches_)
        if (watch->Id() == id) return watch->Picture(jpeg);
    return false;
}

void Server::Apply(const Roster::Changes& c) {
    for (const std::string& name : c.added) {
        int id = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = next_id_++;
        }
        auto watch = std::make_unique<SourceWatch>(name, o_.every_s, id);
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
    WebConfig config;
    std::string error;
    if (!o_.web_config.empty() && !LoadWebConfig(o_.web_config, &config, &error)) {
        std::fprintf(stderr, "orvelin-monitor: bad --web.config.file: %s\n", error.c_str());
        return kExitUsage;
    }
    WebHooks hooks;
    hooks.metrics = [this] { return MetricsText(); };
    hooks.health = [this] {
        const int64_t now_ms = static_cast<int64_t>(Since(start_) * 1000);
        return prometheus::TextSerializer().Serialize(HealthFamilies(now_ms - heartbeat_ms_.load() < 5000));
    };
    hooks.wall = [this](int focus) { return WallJson(focus); };
    hooks.picture = [this](int id, std::string* jpeg) { return Picture(id, jpeg); };
    auto web = std::make_unique<WebServer>(std::move(hooks));
    std::vector<std::string> listening;
    if (!web->Start(o_.listen, config, &error, &listening)) {
        std::fprintf(stderr, "orvelin-monitor: cannot listen on %s: %s\n", o_.listen.c_str(), error.c_str());
        return kExitRuntime;
    }

    NDIlib_find_create_t find{};
    find.show_local_sources = true;
    find.p_groups = o_.groups.empty() ? nullptr : o_.groups.c_str();
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&find);
    if (!finder) {
        std::fprintf(stderr, "orvelin-monitor: cannot look for sources\n");
        return kExitRuntime;
    }
    std::string where;
    for (const std::string& a : listening) where += (where.empty() ? "" : ", ") + a;
    Emit("serving " + o_.listen + " (" + where + (config.Tls() ? ", TLS" : "") +
         (config.users.empty() ? "" : ", basic auth") + "): /, /metrics, /healthz");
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
    web.reset();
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
