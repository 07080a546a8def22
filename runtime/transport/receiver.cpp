#include "transport/receiver.h"

#include "debug/channel.h"

#include <chrono>
#include <cstring>
#include <memory>

#include "discovery/discovery.h"
#include "pixels/convert.h"
#include "pixels/formats.h"

namespace ndirt::transport {

using Clock = std::chrono::steady_clock;

namespace {

int KindIndex(NDIlib_frame_type_e t) {
    switch (t) {
        case NDIlib_frame_type_video: return 0;
        case NDIlib_frame_type_audio: return 1;
        case NDIlib_frame_type_metadata: return 2;
        default: return -1;
    }
}

int64_t* Counter(NDIlib_recv_performance_t& p, int k) {
    return k == 0 ? &p.video_frames : (k == 1 ? &p.audio_frames : &p.metadata_frames);
}

}  // namespace

// Decides where each message body is read to: straight into a pooled frame
// buffer when the application gets the bytes as sent, else into a scratch
// buffer that the conversion reads from. Used by the network thread only.
class Receiver::Store : public BodyStore {
public:
    Store(BufferPool& pool, int color_format) : pool_(pool), color_format_(color_format) {}
    ~Store() { Drop(); }

    uint8_t* Get(const Message& m, size_t size) override {
        Drop();
        convert_ = false;
        if (m.kind == Kind::Video && pixels::DeliveredFormat(color_format_, m.video.fourcc) != m.video.fourcc) {
            convert_ = true;
            if (scratch_size_ < size) {
                scratch_.reset(new (std::nothrow) uint8_t[size]);
                scratch_size_ = scratch_ ? size : 0;
            }
            return scratch_.get();
        }
        pending_ = pool_.Acquire(size);
        return pending_;
    }
    // The pooled buffer of the last message, handed over to the caller.
    uint8_t* Take() {
        uint8_t* p = pending_;
        pending_ = nullptr;
        return p;
    }
    void Drop() {
        if (pending_) pool_.Release(pending_);
        pending_ = nullptr;
    }
    bool converting() const { return convert_; }

private:
    BufferPool& pool_;
    const int color_format_;
    uint8_t* pending_ = nullptr;
    bool convert_ = false;
    std::unique_ptr<uint8_t[]> scratch_;
    size_t scratch_size_ = 0;
};

Receiver::Receiver(const NDIlib_recv_create_v3_t& s, const ReceiverOptions& options)
    : opt_(options),
      color_format_(static_cast<int>(s.color_format)),
      bandwidth_(s.bandwidth == NDIlib_recv_bandwidth_metadata_only ? kBandwidthMetadataOnly
                 : s.bandwidth == NDIlib_recv_bandwidth_audio_only  ? kBandwidthAudioOnly
                 : s.bandwidth == NDIlib_recv_bandwidth_lowest      ? kBandwidthLowest
                                                                    : kBandwidthHighest),
      allow_fields_(s.allow_video_fields),
      recv_name_(s.p_ndi_recv_name ? std::string(s.p_ndi_recv_name).substr(0, kMaxName) : std::string()) {
    ring_.resize(opt_.max_video + opt_.max_audio + opt_.max_metadata + 8);
    if (s.source_to_connect_to.p_ndi_name || s.source_to_connect_to.p_url_address) {
        target_.name = s.source_to_connect_to.p_ndi_name ? s.source_to_connect_to.p_ndi_name : "";
        target_.address = s.source_to_connect_to.p_url_address ? s.source_to_connect_to.p_url_address : "";
        target_.generation = 1;
    }
    thread_ = std::thread([this] { Run(); });
}

Receiver::~Receiver() {
    {
        std::lock_guard<std::mutex> lock(target_m_);
        stop_ = true;
    }
    target_cv_.notify_all();
    {
        std::lock_guard<std::mutex> lock(sock_m_);
        sock_.Shutdown();
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(q_m_);
    for (size_t i = 0; i < count_; ++i) pool_.Release(ring_[(head_ + i) % ring_.size()].buf);
    count_ = 0;
}

void Receiver::Connect(const NDIlib_source_t* src) {
    {
        std::lock_guard<std::mutex> lock(target_m_);
        target_.name = src && src->p_ndi_name ? src->p_ndi_name : "";
        target_.address = src && src->p_url_address ? src->p_url_address : "";
        target_.generation++;
    }
    target_cv_.notify_all();
    std::lock_guard<std::mutex> lock(sock_m_);
    sock_.Shutdown();
    connected_ = false;
    connections_.store(0);
}

bool Receiver::Retargeted(uint64_t generation) {
    std::lock_guard<std::mutex> lock(target_m_);
    return stop_ || target_.generation != generation;
}

void Receiver::SleepBackoff(int ms, uint64_t generation) {
    std::unique_lock<std::mutex> lock(target_m_);
    target_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return stop_ || target_.generation != generation; });
}

void Receiver::Run() {
    Store store(pool_, color_format_);
    int backoff = opt_.backoff_min_ms;
    for (;;) {
        Target t;
        {
            std::unique_lock<std::mutex> lock(target_m_);
            target_cv_.wait(lock, [&] { return stop_ || !target_.name.empty() || !target_.address.empty(); });
            if (stop_) return;
            t = target_;
        }
        bool ours = false;  // the session ended because the application asked
        bool was_connected = false;
        std::string tried;
        if (!t.address.empty()) {
            tried = t.address;
            ours = Session(t, t.address, store, &was_connected);
        }
        if (!ours && !was_connected && !t.name.empty()) {
            // By name: what discovery knows now (a restarted sender may have a new port).
            std::string found = discovery::Resolve(t.name, static_cast<uint32_t>(opt_.resolve_ms));
            if (!found.empty() && found != tried) ours = Session(t, found, store, &was_connected);
            ours = ours || Retargeted(t.generation);
        }
        store.Drop();
        if (was_connected) backoff = opt_.backoff_min_ms;
        if (ours) {
            lost_ = false;  // the application left this source; nothing to report
            continue;
        }
        if (was_connected) {
            Item e;
            e.type = NDIlib_frame_type_error;
            Push(e);
            lost_ = true;
        }
        SleepBackoff(backoff, t.generation);
        backoff = backoff * 2 > opt_.backoff_max_ms ? opt_.backoff_max_ms : backoff * 2;
    }
}

// A sender that does not complete our handshake is most likely made with
// other NDI software: it is listed by discovery but cannot be received with
// this runtime. The user learns that once per source and address; the
// retries go on at the backoff's pace.
void Receiver::ReportForeignPeer(const Target& t, const std::string& address, ReadStatus st) {
    const char* what = "closed the connection during the stream handshake";
    if (st == ReadStatus::Violation || st == ReadStatus::Ok) {
        what = "answered with bytes that are not this runtime's stream protocol";
    } else if (st == ReadStatus::Idle || st == ReadStatus::Stalled) {
        what = "did not answer the stream handshake";
    }
    const std::string name = t.name.empty() ? address : "\"" + t.name + "\"";
    debug::Once("foreign-peer " + t.name + " " + address,
                "NDI runtime: cannot receive " + name + " at " + address + ": the peer " + what +
                    "; it is probably made with other NDI software, whose runtime is needed to receive it. Retrying.");
}

bool Receiver::Session(const Target& t, const std::string& address, Store& store, bool* was_connected) {
    std::string local;
    if (!opt_.allowed_adapters.empty() && !net::AdapterFor(address, opt_.allowed_adapters, &local))
        return Retargeted(t.generation);  // not reachable from where we may connect: not tried
    net::IoResult r;
    net::TcpSocket s =
        net::TcpSocket::Connect(address, opt_.connect_ms, &r, [&] { return !Retargeted(t.generation); }, local);
    if (!s.Valid()) return Retargeted(t.generation);
    {
        std::lock_guard<std::mutex> lock(sock_m_);
        if (Retargeted(t.generation)) return true;
        sock_ = std::move(s);
    }
    auto finish = [&](bool ours) {
        store.Drop();
        {
            std::lock_guard<std::mutex> lock(sock_m_);
            connected_ = false;
            sock_.Close();
        }
        connections_.store(0);
        return ours || Retargeted(t.generation);
    };

    uint8_t hello[kHeaderSize + kHelloFixed + kMaxName];
    size_t n = EncodeHello(hello, bandwidth_, recv_name_.c_str());
    if (sock_.WriteAll(hello, n, opt_.stall_ms) != net::IoResult::Ok) return finish(false);
    SocketSource src(sock_);
    Message m;
    ReadStatus st = ReadMessage(src, Role::Receiver, store, &m, opt_.handshake_ms, opt_.handshake_ms);
    if (st != ReadStatus::Ok || m.kind != Kind::Welcome) {
        if (!Retargeted(t.generation)) ReportForeignPeer(t, address, st);
        return finish(false);
    }
    bool left = false;
    {
        std::lock_guard<std::mutex> lock(sock_m_);
        left = Retargeted(t.generation);
        connected_ = !left;
        if (!left) connections_.store(1);
        if (!left && has_tally_) {
            uint8_t msg[kHeaderSize + kTallySize];
            size_t k = EncodeTally(msg, tally_.on_program, tally_.on_preview);
            sock_.WriteAll(msg, k, opt_.stall_ms);
        }
    }
    if (left) return finish(true);
    *was_connected = true;
    if (lost_) {
        Item e;
        e.type = NDIlib_frame_type_status_change;
        Push(e);
        lost_ = false;
    }

    const int slice = opt_.keepalive_ms < 200 ? opt_.keepalive_ms : 200;
    auto last_rx = Clock::now();
    auto last_tx = last_rx;
    for (;;) {
        st = ReadMessage(src, Role::Receiver, store, &m, slice, opt_.stall_ms);
        auto now = Clock::now();
        if (st == ReadStatus::Ok) {
            last_rx = now;
            if (m.kind == Kind::Welcome) break;  // only once, at the start
            if (m.kind != Kind::KeepAlive && !Deliver(m, store)) break;
        } else if (st == ReadStatus::Idle) {
            if (now - last_rx > std::chrono::milliseconds(opt_.idle_ms)) break;
        } else {
            break;
        }
        if (Retargeted(t.generation)) return finish(true);
        if (now - last_tx >= std::chrono::milliseconds(opt_.keepalive_ms)) {
            uint8_t ka[kHeaderSize];
            size_t k = EncodeKeepAlive(ka);
            std::lock_guard<std::mutex> lock(sock_m_);
            if (sock_.WriteAll(ka, k, opt_.stall_ms) != net::IoResult::Ok) break;
            last_tx = now;
        }
    }
    return finish(false);
}

bool Receiver::Deliver(const Message& m, Store& store) {
    Item it;
    if (m.kind == Kind::Video) {
        const VideoInfo& v = m.video;
        if (bandwidth_ == kBandwidthAudioOnly || bandwidth_ == kBandwidthMetadataOnly) {
            store.Drop();  // not asked for
            return true;
        }
        const uint32_t to = pixels::DeliveredFormat(color_format_, v.fourcc);
        uint8_t* buf;
        size_t bytes;
        if (store.converting()) {
            bytes = pixels::PictureSize(to, v.xres, v.yres);
            buf = pool_.Acquire(bytes + v.metadata_size + 1);
            if (!buf) return false;
            const pixels::Picture pic{v.fourcc, m.body, 0, v.xres, v.yres};
            if (!pixels::Convert(pic, to, buf)) {
                pool_.Release(buf);
                return false;
            }
            std::memcpy(buf + bytes, m.body + v.data_size, v.metadata_size);
            buf[bytes + v.metadata_size] = 0;
        } else {
            bytes = v.data_size;
            buf = store.Take();
        }
        int yres = v.yres;
        int format = v.format;
        if (!allow_fields_ && format != NDIlib_frame_format_type_progressive) {
            // The application takes whole pictures only. An interleaved
            // picture already is one (both fields woven, full height); a
            // single field becomes one by showing each of its lines twice.
            if (format == NDIlib_frame_format_type_field_0 || format == NDIlib_frame_format_type_field_1) {
                const size_t doubled = pixels::PictureSize(to, v.xres, 2 * v.yres);
                uint8_t* whole = doubled ? pool_.Acquire(doubled + v.metadata_size + 1) : nullptr;
                if (!whole || !pixels::LineDouble(to, buf, v.xres, v.yres, whole)) {
                    pool_.Release(whole);
                    pool_.Release(buf);
                    return false;
                }
                std::memcpy(whole + doubled, buf + bytes, v.metadata_size + 1);
                pool_.Release(buf);
                buf = whole;
                bytes = doubled;
                yres = 2 * v.yres;
            }
            format = NDIlib_frame_format_type_progressive;
        }
        it.type = NDIlib_frame_type_video;
        it.buf = buf;
        NDIlib_video_frame_v2_t& f = it.video;
        f.xres = v.xres;
        f.yres = yres;
        f.FourCC = static_cast<NDIlib_FourCC_video_type_e>(to);
        f.frame_rate_N = v.rate_n;
        f.frame_rate_D = v.rate_d;
        f.picture_aspect_ratio = v.aspect;
        f.frame_format_type = static_cast<NDIlib_frame_format_type_e>(format);
        f.timecode = v.timecode;
        f.p_data = buf;
        f.line_stride_in_bytes = static_cast<int>(pixels::PackedStride(to, v.xres));
        f.p_metadata = v.metadata_size ? reinterpret_cast<const char*>(buf + bytes) : nullptr;
        f.timestamp = v.timestamp;
    } else if (m.kind == Kind::Audio) {
        const AudioInfo& a = m.audio;
        if (bandwidth_ == kBandwidthMetadataOnly) {
            store.Drop();
            return true;
        }
        uint8_t* buf = store.Take();
        it.type = NDIlib_frame_type_audio;
        it.buf = buf;
        NDIlib_audio_frame_v2_t& f = it.audio;
        f.sample_rate = a.sample_rate;
        f.no_channels = a.channels;
        f.no_samples = a.samples;
        f.timecode = a.timecode;
        f.p_data = reinterpret_cast<float*>(buf);
        f.channel_stride_in_bytes = a.samples * 4;
        f.p_metadata = a.metadata_size ? reinterpret_cast<const char*>(buf + a.data_size) : nullptr;
        f.timestamp = a.timestamp;
    } else if (m.kind == Kind::Metadata) {
        uint8_t* buf = store.Take();
        it.type = NDIlib_frame_type_metadata;
        it.buf = buf;
        it.metadata.length = static_cast<int>(m.text_size + 1);
        it.metadata.timecode = m.timecode;
        it.metadata.p_data = reinterpret_cast<char*>(buf);
    } else {
        return true;
    }
    Push(it);
    return true;
}

void Receiver::Push(const Item& item) {
    std::unique_lock<std::mutex> lock(q_m_);
    const int k = KindIndex(item.type);
    if (k >= 0) {
        ++*Counter(total_, k);
        const size_t limit = k == 0 ? opt_.max_video : (k == 1 ? opt_.max_audio : opt_.max_metadata);
        if (queued_[k] >= limit || count_ == ring_.size()) {
            // Lose the oldest frame of this kind.
            for (size_t i = 0; i < count_; ++i) {
                Item& old = ring_[(head_ + i) % ring_.size()];
                if (old.type != item.type) continue;
                pool_.Release(old.buf);
                for (size_t j = i; j + 1 < count_; ++j)
                    ring_[(head_ + j) % ring_.size()] = ring_[(head_ + j + 1) % ring_.size()];
                --count_;
                --queued_[k];
                ++*Counter(dropped_, k);
                break;
            }
        }
        if (count_ == ring_.size()) {  // full of other things: this one is lost
            pool_.Release(item.buf);
            ++*Counter(dropped_, k);
            return;
        }
        ++queued_[k];
    } else if (count_ == ring_.size()) {
        // Only when nobody captures while the connection keeps failing: the
        // oldest event makes room (frames are bounded per kind, events are not).
        for (size_t i = 0; i < count_; ++i) {
            if (KindIndex(ring_[(head_ + i) % ring_.size()].type) >= 0) continue;
            for (size_t j = i; j + 1 < count_; ++j)
                ring_[(head_ + j) % ring_.size()] = ring_[(head_ + j + 1) % ring_.size()];
            --count_;
            break;
        }
        if (count_ == ring_.size()) return;
    }
    ring_[(head_ + count_) % ring_.size()] = item;
    ++count_;
    lock.unlock();
    q_cv_.notify_one();
}

NDIlib_frame_type_e Receiver::Capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v2_t* audio,
                                      NDIlib_metadata_frame_t* metadata, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(q_m_);
    if (count_ == 0 && timeout_ms > 0)
        q_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ > 0; });
    if (count_ == 0) return NDIlib_frame_type_none;
    Item it = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    const int k = KindIndex(it.type);
    if (k >= 0) --queued_[k];
    lock.unlock();
    switch (it.type) {
        case NDIlib_frame_type_video:
            if (video) *video = it.video;
            else pool_.Release(it.buf);
            break;
        case NDIlib_frame_type_audio:
            if (audio) *audio = it.audio;
            else pool_.Release(it.buf);
            break;
        case NDIlib_frame_type_metadata:
            if (metadata) *metadata = it.metadata;
            else pool_.Release(it.buf);
            break;
        default:
            break;
    }
    return it.type;
}

void Receiver::FreeVideo(const NDIlib_video_frame_v2_t* v) {
    if (v) pool_.Release(v->p_data);
}
void Receiver::FreeAudio(const NDIlib_audio_frame_v2_t* a) {
    if (a) pool_.Release(a->p_data);
}
void Receiver::FreeMetadata(const NDIlib_metadata_frame_t* m) {
    if (m) pool_.Release(m->p_data);
}

bool Receiver::SetTally(const NDIlib_tally_t* t) {
    if (!t) return false;
    std::lock_guard<std::mutex> lock(sock_m_);
    tally_ = *t;
    has_tally_ = true;
    if (!connected_) return false;
    uint8_t msg[kHeaderSize + kTallySize];
    size_t k = EncodeTally(msg, t->on_program, t->on_preview);
    return sock_.WriteAll(msg, k, opt_.stall_ms) == net::IoResult::Ok;
}

void Receiver::GetPerformance(NDIlib_recv_performance_t* total, NDIlib_recv_performance_t* dropped) {
    std::lock_guard<std::mutex> lock(q_m_);
    if (total) *total = total_;
    if (dropped) *dropped = dropped_;
}

int Receiver::Connections() { return connections_.load(); }

}  // namespace ndirt::transport
