#include "transport/receiver.h"

#include "debug/channel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "debug/channel.h"
#include "debug/guard.h"
#include "discovery/discovery.h"
#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/locality.h"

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
    Store(BufferPool& pool, int color_format, size_t budget)
        : pool_(pool), color_format_(color_format), budget_(budget) {}
    ~Store() { Drop(); }

    uint8_t* Get(const Message& m, size_t size) override {
        Drop();
        convert_ = false;
        // Coded pictures and pictures to convert are read into scratch memory.
        if (m.kind == Kind::CodedVideo || m.kind == Kind::CodedStripe ||
            (m.kind == Kind::Video && pixels::DeliveredFormat(color_format_, m.video.fourcc) != m.video.fourcc)) {
            convert_ = true;
            if (m.kind != Kind::Video && size > budget_) return nullptr;  // a coded picture over the budget
            // Memory far above this message (left by a much larger one) is given back.
            if (scratch_size_ > kKeepBuffers && scratch_size_ / 2 > size) {
                scratch_.reset();
                scratch_size_ = 0;
            }
            if (scratch_size_ < size) {
                scratch_.reset();  // the old bytes first: never both at once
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
    const size_t budget_;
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
      recv_name_(s.p_ndi_recv_name ? std::string(s.p_ndi_recv_name).substr(0, kMaxName) : std::string()),
      machine_(options.machine.empty() ? discovery::MachineName() : options.machine) {
    pool_.SetLimit(opt_.picture_memory);
    ring_.resize(opt_.max_video + opt_.max_audio + opt_.max_metadata + 8);
    held_.reserve(2 * kMaxRingSlots + ring_.size());
    if (s.source_to_connect_to.p_ndi_name || s.source_to_connect_to.p_url_address) {
        target_.name = s.source_to_connect_to.p_ndi_name ? s.source_to_connect_to.p_ndi_name : "";
        target_.address = s.source_to_connect_to.p_url_address ? s.source_to_connect_to.p_url_address : "";
        target_.generation = 1;
    }
    // A failure of the network thread is a lost connection: reported, and made again.
    thread_ = std::thread([this] {
        debug::GuardThread(
            "receiver", [this] { Run(); },
            [this] {
                shm_.reset();
                {
                    std::lock_guard<std::mutex> lock(sock_m_);
                    connected_ = false;
                    sock_.Close();
                }
                connections_.store(0);
                Item e;
                e.type = NDIlib_frame_type_error;
                Push(e);
                lost_ = true;
            },
            [this] {
                std::lock_guard<std::mutex> lock(target_m_);
                return !stop_;
            });
    });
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
    for (size_t i = 0; i < count_; ++i) FreeItem(ring_[(head_ + i) % ring_.size()]);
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
    Store store(pool_, color_format_, opt_.picture_memory);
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
        // A sender that was killed left its ring behind.
        if (lost_ && opt_.ring) RemoveStaleRings();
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
    // A sender of ours serving as many receivers as it takes closes at once too.
    const std::string why = st == ReadStatus::Closed
                                ? "; it is serving as many receivers as it takes, or it is made with other NDI software"
                                : "; it is probably made with other NDI software";
    debug::Once("foreign-peer " + t.name + " " + address,
                "NDI runtime: cannot receive " + name + " at " + address + ": the peer " + what + why +
                    ", whose runtime is needed to receive it. Retrying.");
}

// Connects and does the handshake in `version`; *handshake says how reading
// the sender's answer ended.
Receiver::Opened Receiver::Open(const Target& t, const std::string& address, const std::string& local,
                                uint8_t version, Store& store, Message* m, ReadStatus* handshake) {
    net::IoResult r;
    net::TcpSocket s =
        net::TcpSocket::Connect(address, opt_.connect_ms, &r, [&] { return !Retargeted(t.generation); }, local);
    if (!s.Valid()) return Opened::Unreachable;
    {
        std::lock_guard<std::mutex> lock(sock_m_);
        if (Retargeted(t.generation)) return Opened::Left;
        sock_ = std::move(s);
        version_ = version;
        cur_session_ = ++session_;
    }
    uint8_t hello[kHeaderSize + kMaxFixed];
    const size_t n = version >= 2 ? EncodeHello2(hello, bandwidth_, recv_name_.c_str(), machine_.c_str(),
                                                 kCapNumbered | (opt_.ring && kCanMapRings ? kCapRing : 0) | CodedCaps())
                                  : EncodeHello(hello, bandwidth_, recv_name_.c_str());
    if (sock_.WriteAll(hello, n, opt_.stall_ms) != net::IoResult::Ok) return Opened::Failed;
    SocketSource src(sock_);
    // The sender answers in its own version when it is an older one; the
    // connection goes on in that.
    ReadStatus st = ReadMessage(src, Role::Receiver, store, m, opt_.handshake_ms, opt_.handshake_ms);
    *handshake = st;
    if (st == ReadStatus::Closed) return Opened::Closed;
    if (st != ReadStatus::Ok || m->kind != Kind::Welcome || m->version > version) return Opened::Failed;
    std::lock_guard<std::mutex> lock(sock_m_);
    version_ = m->version;
    return Opened::Ok;
}

bool Receiver::Session(const Target& t, const std::string& address, Store& store, bool* was_connected) {
    std::string local;
    if (!opt_.allowed_adapters.empty() && !net::AdapterFor(address, opt_.allowed_adapters, &local))
        return Retargeted(t.generation);  // not reachable from where we may connect: not tried
    auto finish = [&](bool ours) {
        DropPartial();  // half a picture is never delivered
        store.Drop();
        shm_.reset();  // frames still held keep their ring mapped
        {
            std::lock_guard<std::mutex> lock(sock_m_);
            connected_ = false;
            sock_.Close();
        }
        connections_.store(0);
        return ours || Retargeted(t.generation);
    };
    Message m;
    ReadStatus handshake = ReadStatus::Closed;
    Opened o = Open(t, address, local, kVersion, store, &m, &handshake);
    if (o == Opened::Closed) {
        // A version 1 sender closes the connection at a later version's Hello:
        // once more in version 1.
        finish(false);
        o = Open(t, address, local, 1, store, &m, &handshake);
    }
    if (o != Opened::Ok && o != Opened::Left && !Retargeted(t.generation)) discovery::ConnectionFailed(t.name, address);
    if (o == Opened::Unreachable) return Retargeted(t.generation);
    if (o == Opened::Left) return true;
    if (o != Opened::Ok) {
        if (!Retargeted(t.generation)) ReportForeignPeer(t, address, handshake);
        return finish(false);
    }
    const uint8_t version = m.version;
    // The sender's name is its claim; the address it was reached at shows
    // whether it runs here.
    std::string sender_ip;
    uint16_t sender_port = 0;
    const bool same_host = version >= 2 && opt_.ring && net::ParseAddress(address, &sender_ip, &sender_port) &&
                           ProvenSameMachine(m.machine, machine_, sender_ip);
    bool left = false;
    {
        std::lock_guard<std::mutex> lock(sock_m_);
        left = Retargeted(t.generation);
        connected_ = !left;
        if (!left) connections_.store(1);
        // The sender counts us as its receiver from our first message after
        // its Welcome: the tally, or a keep-alive, at once.
        if (!left) {
            uint8_t msg[kHeaderSize + kTallySize];
            size_t k = has_tally_ ? EncodeTally(msg, tally_.on_program, tally_.on_preview) : EncodeKeepAlive(msg);
            SetVersion(msg, version);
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
    return finish(Serve(t, version, same_host, store));
}

// Reads the connection until it ends; true when the application left it.
bool Receiver::Serve(const Target& t, uint8_t version, bool same_host, Store& store) {
    have_sequence_ = false;  // numbers count from the first picture of each connection
    SocketSource src(sock_);
    Message m;
    const int slice = opt_.keepalive_ms < 200 ? opt_.keepalive_ms : 200;
    auto last_rx = Clock::now();
    auto last_tx = last_rx;
    for (;;) {
        ReadStatus st = ReadMessage(src, Role::Receiver, store, &m, slice, opt_.stall_ms, version);
        debug::FaultPoint("receiver");
        auto now = Clock::now();
        if (st == ReadStatus::Ok) {
            last_rx = now;
            if (m.kind == Kind::Welcome) break;  // only once, at the start
            if (m.kind == Kind::RingOffer && !OnOffer(m, same_host)) break;
            if (m.kind == Kind::VideoRef && !CheckRef(m)) break;  // a descriptor outside the ring: a violation
            if (m.kind == Kind::CodedStripe) {
                if (!OnStripe(m, store)) break;  // parts that do not make one picture in order: a violation
            } else {
                // Another picture before the parts of one were complete: that one is lost.
                if (m.kind == Kind::Video || m.kind == Kind::VideoRef || m.kind == Kind::CodedVideo) DropPartial();
                if (m.kind != Kind::KeepAlive && m.kind != Kind::RingOffer && !Deliver(m, store)) break;
            }
        } else if (st == ReadStatus::Idle) {
            if (now - last_rx > std::chrono::milliseconds(opt_.idle_ms)) break;
        } else {
            break;
        }
        if (Retargeted(t.generation)) return true;
        if (now - last_tx >= std::chrono::milliseconds(opt_.keepalive_ms)) {
            uint8_t ka[kHeaderSize];
            size_t k = EncodeKeepAlive(ka);
            SetVersion(ka, version);
            std::lock_guard<std::mutex> lock(sock_m_);
            if (sock_.WriteAll(ka, k, opt_.stall_ms) != net::IoResult::Ok) break;
            last_tx = now;
        }
    }
    return false;
}

// Maps the ring a sender offers (only one of this machine) and answers.
// False when the answer could not be sent.
bool Receiver::OnOffer(const Message& m, bool same_host) {
    shm_.reset();
    std::string why = "the sender is not on this machine (by name and address)";
    if (same_host) shm_ = RingView::Open(m.ring.path, m.ring.slots, m.ring.slot_size, &why);
    if (shm_) {
        shm_gen_ = m.ring.generation;
        debug::Once("receiver ring", std::string("orvelin receiver: pictures through shared memory (") + m.ring.path + ")");
    } else if (!ring_noted_) {
        ring_noted_ = true;
        debug::Write("orvelin receiver: cannot map the sender's ring, pictures over TCP: " + why);
    }
    uint8_t msg[kHeaderSize + kRingReplySize];
    const size_t k = EncodeRingReply(msg, m.ring.generation, shm_ != nullptr);
    std::lock_guard<std::mutex> lock(sock_m_);
    return sock_.WriteAll(msg, k, opt_.stall_ms) == net::IoResult::Ok;
}

// The Hello's bits of compressed video: those of the setting, and what this
// version reads (a colour format that delivers 8 bits takes 16-bit sources
// coded from 8 bits).
uint8_t Receiver::CodedCaps() const {
    const bool eight_bit = pixels::DeliveredFormat(color_format_, pixels::kP216) != pixels::kP216;
    return CodedFormatCaps(transport::CodedCaps(opt_.compression), eight_bit);
}

// A descriptor must name the mapped ring, a slot of it at its own offset, and
// a picture no larger than the slot.
bool Receiver::CheckRef(const Message& m) const {
    if (!shm_ || m.ref.generation != shm_gen_ || m.ref.slot >= shm_->Slots()) return false;
    const uint64_t size = m.video.data_size;
    if (m.ref.offset != m.ref.slot * shm_->SlotSize() || size > shm_->SlotSize()) return false;
    return m.ref.offset <= shm_->Size() && size <= shm_->Size() - m.ref.offset;
}

bool Receiver::Deliver(const Message& m, Store& store) {
    Item it;
    if (m.kind == Kind::CodedVideo && transport::CodedCaps(opt_.compression) == 0) return false;  // never asked for
    if (m.kind == Kind::Video || m.kind == Kind::VideoRef || m.kind == Kind::CodedVideo) {
        if (!DeliverVideo(m, store, &it)) return false;
        if (it.type == NDIlib_frame_type_none) return true;  // not asked for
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

// One part of a picture that travels stripe by stripe. The parts must come
// in order, each naming the same picture as the first (size, format, number,
// times, stripe count, alpha) and all together no larger than a coded
// picture may be: anything else is a violation. A first part while another
// picture is incomplete loses that one (counted). Each stripe is decoded as
// it comes; the last part completes the picture, which is then rebuilt in the
// coded picture's layout and goes through the one reader as a CodedVideo
// would, before the decoder finishes it (its alpha, what waits for the whole).
bool Receiver::OnStripe(const Message& m, Store& store) {
    if (transport::CodedCaps(opt_.compression) == 0) return false;  // never asked for
    const VideoInfo& v = m.video;
    const StripeInfo& s = m.stripe;
    Partial& p = partial_;
    if (s.index == 0) {
        DropPartial();
        p.active = true;
        p.v = v;
        p.s = s;
        p.next = 0;
        p.alpha_size = 0;
        p.data.clear();
        BeginStripes(v);
    } else {
        const VideoInfo& f = p.v;
        const bool same = f.xres == v.xres && f.yres == v.yres && f.fourcc == v.fourcc && f.rate_n == v.rate_n &&
                          f.rate_d == v.rate_d && std::memcmp(&f.aspect, &v.aspect, sizeof f.aspect) == 0 &&
                          f.format == v.format && f.sequence == v.sequence && f.timecode == v.timecode &&
                          f.timestamp == v.timestamp && p.s.stripes == s.stripes && p.s.alpha == s.alpha;
        if (!p.active || s.index != p.next || !same) return false;
    }
    if (p.data.size() + v.data_size > MaxCodedSize(v.fourcc, v.xres, v.yres)) return false;
    p.data.insert(p.data.end(), m.body, m.body + v.data_size);
    if (s.index == s.stripes) {
        p.alpha_size = v.data_size;
    } else {
        p.rows[s.index] = static_cast<int>(s.rows);
        p.sizes[s.index] = v.data_size;
        if (p.decoding) p.decoding = decoder_->Stripe(static_cast<int>(s.rows), m.body, v.data_size);
    }
    ++p.next;
    if (!s.Last()) {
        store.Drop();
        return true;
    }
    // Whole: the coded picture's header and stripe table, the parts, the text.
    assembled_.clear();
    codec::WriteHeader(assembled_, codec::Kind::kJpeg, p.v.fourcc, p.v.xres, p.v.yres, p.rows, p.sizes, p.s.stripes,
                       p.alpha_size, 0);
    assembled_.insert(assembled_.end(), p.data.begin(), p.data.end());
    Message whole;
    whole.kind = Kind::CodedVideo;
    whole.version = m.version;
    whole.video = p.v;
    whole.video.data_size = static_cast<uint32_t>(assembled_.size());
    whole.video.metadata_size = v.metadata_size;
    assembled_.insert(assembled_.end(), m.body + v.data_size, m.body + v.data_size + v.metadata_size);
    assembled_.push_back(0);
    whole.body = assembled_.data();
    p.active = false;
    ahead_out_ = p.out;
    ahead_room_ = p.room;
    ahead_ok_ = p.decoding;
    ahead_begun_ = p.begun;
    text_room_ = std::max<size_t>(text_room_, v.metadata_size);
    p.out = nullptr;
    const bool ok = Deliver(whole, store);
    pool_.Release(ahead_out_);  // not delivered (not asked for, or refused)
    ahead_out_ = nullptr;
    ahead_begun_ = false;
    return ok;
}

// Where the stripes of a picture are decoded as they come: a pooled picture
// in the delivered format. Without one (video not asked for, or a picture the
// decoder does not take this way) the parts are only kept.
void Receiver::BeginStripes(const VideoInfo& v) {
    Partial& p = partial_;
    p.decoding = p.begun = false;
    if (bandwidth_ == kBandwidthAudioOnly || bandwidth_ == kBandwidthMetadataOnly) return;
    const uint32_t to = pixels::DeliveredFormat(color_format_, v.fourcc);
    const size_t bytes = pixels::PictureSize(to, v.xres, v.yres);
    if (bytes == 0) return;
    if (!decoder_) decoder_ = std::make_unique<codec::Decoder>();
    p.room = text_room_;
    const size_t want = bytes + p.room + 1;
    p.out = nullptr;
    p.decoding = p.begun = decoder_->Begin(v.fourcc, v.xres, v.yres, to, [this, want](size_t) {
        return partial_.out = TakePicture(want);
    });
}

// A pooled buffer of `bytes` for a picture whose first stripe passed the
// decoder's checks, within the budget beside the decoder's working memory;
// null when it does not fit (said once).
uint8_t* Receiver::TakePicture(size_t bytes) {
    const size_t work = decoder_->WorkingBytes();
    uint8_t* buf = nullptr;
    if (work < opt_.picture_memory && bytes <= opt_.picture_memory - work) {
        pool_.SetLimit(opt_.picture_memory - work);
        buf = pool_.Acquire(bytes);
    }
    if (!buf) {
        debug::Once("recv.picture.memory",
                    "orvelin receiver: a picture did not fit in its memory budget (picture_memory_mb "
                    + std::to_string(opt_.picture_memory >> 20) + "), dropped");
    }
    return buf;
}

// Free pool buffers far above the pictures now received are given back.
void Receiver::KeepFor(size_t picture_bytes) {
    if (picture_bytes == kept_for_) return;
    kept_for_ = picture_bytes;
    pool_.KeepAtMost(std::max(kKeepBuffers, 2 * picture_bytes));
}

// The picture whose parts were arriving is lost (a connection lost, or another
// picture came first): received, and dropped.
void Receiver::DropPartial() {
    if (!partial_.active) return;
    partial_.active = false;
    pool_.Release(partial_.out);
    partial_.out = nullptr;
    partial_.decoding = false;
    CountGap(partial_.v.sequence);
    CountBadPicture();
}

// A coded picture checked by the one coded-picture reader against this
// message's own picture (no larger, the same format), decoded and converted to
// `to`, into a pooled buffer with the text after it. Null when anything fails.
uint8_t* Receiver::DecodeCoded(const VideoInfo& v, const uint8_t* coded, uint32_t to, size_t bytes) {
    codec::Limits limits;
    limits.max_width = v.xres;
    limits.max_height = v.yres;
    limits.max_bytes = v.data_size;
    codec::CodedView view;
    const codec::ReadStatus st = codec::ReadCoded(coded, v.data_size, limits, &view);
    if (st != codec::ReadStatus::kOk || view.fourcc != v.fourcc || view.width != v.xres || view.height != v.yres) {
        debug::Once("recv.coded.refused", std::string("receiver: a coded picture was refused (") +
                                              (st == codec::ReadStatus::kOk ? "not the announced picture"
                                                                            : codec::ReadStatusName(st)) + ")");
        return nullptr;
    }
    if (!decoder_) decoder_ = std::make_unique<codec::Decoder>();
    uint8_t* buf = nullptr;
    if (ahead_begun_) {
        // Its stripes were decoded as they came: what waited for the whole.
        if (!ahead_ok_ || !ahead_out_ || !decoder_->Finish(view)) {
            debug::Once("recv.coded.decode", "receiver: a coded picture did not decode");
            return nullptr;
        }
        buf = ahead_out_;
        ahead_out_ = nullptr;
        if (v.metadata_size > ahead_room_) {  // the text came with the last part: a buffer that holds it too
            uint8_t* both = pool_.Acquire(bytes + v.metadata_size + 1);
            if (both) std::memcpy(both, buf, bytes);
            pool_.Release(buf);
            buf = both;
        }
    } else if (view.kind == codec::Kind::kJpeg) {
        // Straight into a pooled buffer, taken once the first stripe passed its checks.
        const size_t want = bytes + v.metadata_size + 1;
        bool ok = decoder_->Begin(v.fourcc, v.xres, v.yres, to, [this, want](size_t) { return TakePicture(want); });
        for (int i = 0; ok && i < view.stripe_count; ++i)
            ok = decoder_->Stripe(view.stripes[i].rows, view.stripes[i].data, view.stripes[i].size);
        buf = decoder_->Output();
        if (!ok || !decoder_->Finish(view)) {
            pool_.Release(buf);
            debug::Once("recv.coded.decode", "receiver: a coded picture did not decode");
            return nullptr;
        }
    } else {
        if (!decoder_->DecodeTo(view, to, decoded_) || decoded_.size() != bytes) {
            debug::Once("recv.coded.decode", "receiver: a coded picture did not decode");
            return nullptr;
        }
        buf = pool_.Acquire(bytes + v.metadata_size + 1);
        if (buf) std::memcpy(buf, decoded_.data(), bytes);
    }
    if (!buf) return nullptr;
    std::memcpy(buf + bytes, coded + v.data_size, v.metadata_size);
    buf[bytes + v.metadata_size] = 0;
    return buf;
}

// Pictures the sender numbered and this connection never delivered (lost in
// the sender's queue or coder, or skipped while every ring slot was held):
// each counted as received and dropped.
void Receiver::CountGap(uint32_t sequence) {
    const uint32_t gap = sequence - last_sequence_ - 1;  // modulo 2^32
    const bool counted = have_sequence_ && gap != 0 && gap < (1u << 31);
    have_sequence_ = true;
    last_sequence_ = sequence;
    if (!counted) return;
    std::lock_guard<std::mutex> lock(q_m_);
    total_.video_frames += gap;
    dropped_.video_frames += gap;
}

// A picture that arrived and could not be used: received, and dropped.
void Receiver::CountBadPicture() {
    std::lock_guard<std::mutex> lock(q_m_);
    total_.video_frames++;
    dropped_.video_frames++;
}

// A single field made a whole picture: every row twice, in a pooled buffer
// with the text after it (which replaces *buf, given back to the pool).
bool Receiver::DoubleLines(uint32_t to, const VideoInfo& v, const uint8_t* text, const uint8_t** pic, uint8_t** buf,
                           size_t* bytes) {
    const size_t doubled = pixels::PictureSize(to, v.xres, 2 * v.yres);
    uint8_t* whole = doubled ? pool_.Acquire(doubled + v.metadata_size + 1) : nullptr;
    if (!whole || !pixels::LineDouble(to, *pic, v.xres, v.yres, whole)) {
        pool_.Release(whole);
        pool_.Release(*buf);
        *buf = nullptr;
        return false;
    }
    std::memcpy(whole + doubled, text, v.metadata_size);
    whole[doubled + v.metadata_size] = 0;
    pool_.Release(*buf);
    *buf = whole;
    *pic = whole;
    *bytes = doubled;
    return true;
}

// A picture from the connection (Video) or from a ring slot (VideoRef). One
// in a slot that needs no conversion and no line doubling is handed out where
// it lies: the slot stays the application's until it frees the frame. Any
// other is made in a pooled buffer and its slot is given back at once.
bool Receiver::DeliverVideo(const Message& m, Store& store, Item* it) {
    const VideoInfo& v = m.video;
    const bool in_ring = m.kind == Kind::VideoRef;
    const uint8_t* src = in_ring ? shm_->Base() + m.ref.offset : m.body;
    const uint8_t* text = in_ring ? m.body : m.body + v.data_size;
    if (in_ring) ring_frames_.fetch_add(1, std::memory_order_relaxed);
    bool slot_ours = in_ring;  // the slot is still to be given back
    auto give_back = [&] {
        if (slot_ours) SendRelease(m.ref.generation, m.ref.slot, cur_session_);
        slot_ours = false;
    };
    if (bandwidth_ == kBandwidthAudioOnly || bandwidth_ == kBandwidthMetadataOnly) {
        store.Drop();  // not asked for
        give_back();
        return true;
    }
    const uint32_t to = pixels::DeliveredFormat(color_format_, v.fourcc);
    size_t bytes = pixels::PictureSize(to, v.xres, v.yres);
    KeepFor(bytes);
    uint8_t* buf = nullptr;        // pooled: pixels as delivered, the text, a zero
    const uint8_t* pic = src;      // where the delivered pixels lie
    // Version 2 pictures are numbered (this receiver says it reads numbers):
    // the ones it never got, lost anywhere on the way, count as dropped.
    if (m.version >= 2) CountGap(v.sequence);
    if (m.kind == Kind::CodedVideo) {
        coded_frames_.fetch_add(1, std::memory_order_relaxed);
        buf = DecodeCoded(v, src, to, bytes);
        if (!buf) {
            CountBadPicture();  // a bad picture loses itself, not the connection
            return true;
        }
        pic = buf;
    } else if (to != v.fourcc) {
        buf = pool_.Acquire(bytes + v.metadata_size + 1);
        if (!buf || !pixels::Convert(pixels::Picture{v.fourcc, src, 0, v.xres, v.yres}, to, buf)) {
            pool_.Release(buf);
            give_back();
            return false;
        }
        std::memcpy(buf + bytes, text, v.metadata_size);
        buf[bytes + v.metadata_size] = 0;
        pic = buf;
        give_back();
    } else if (!in_ring) {
        buf = store.Take();
        pic = buf;
    }
    int yres = v.yres;
    int format = v.format;
    if (!allow_fields_ && format != NDIlib_frame_format_type_progressive) {
        // The application takes whole pictures only. An interleaved
        // picture already is one (both fields woven, full height); a
        // single field becomes one by showing each of its lines twice.
        if (format == NDIlib_frame_format_type_field_0 || format == NDIlib_frame_format_type_field_1) {
            if (!DoubleLines(to, v, text, &pic, &buf, &bytes)) {
                give_back();
                return false;
            }
            yres = 2 * v.yres;
            give_back();
        }
        format = NDIlib_frame_format_type_progressive;
    }
    const char* meta = nullptr;
    if (slot_ours) {
        // Straight from the ring: the text is all that is pooled.
        buf = store.Take();
        meta = v.metadata_size ? reinterpret_cast<const char*>(buf) : nullptr;
        Hold(m.ref, pic, buf);
        it->ring = true;
    } else {
        if (in_ring) store.Drop();  // the text was copied
        meta = v.metadata_size ? reinterpret_cast<const char*>(buf + bytes) : nullptr;
    }
    it->type = NDIlib_frame_type_video;
    it->buf = buf;
    NDIlib_video_frame_v2_t& f = it->video;
    f.xres = v.xres;
    f.yres = yres;
    f.FourCC = static_cast<NDIlib_FourCC_video_type_e>(to);
    f.frame_rate_N = v.rate_n;
    f.frame_rate_D = v.rate_d;
    f.picture_aspect_ratio = v.aspect;
    f.frame_format_type = static_cast<NDIlib_frame_format_type_e>(format);
    f.timecode = v.timecode;
    f.p_data = const_cast<uint8_t*>(pic);
    f.line_stride_in_bytes = static_cast<int>(pixels::PackedStride(to, v.xres));
    f.p_metadata = meta;
    f.timestamp = v.timestamp;
    return true;
}

// A slot handed out to the application: it stays ours (and the ring mapped)
// until the frame is freed.
void Receiver::Hold(const SlotRef& ref, const uint8_t* pic, uint8_t* text) {
    Held h;
    h.data = pic;
    h.text = text;
    h.ring = shm_;
    h.generation = ref.generation;
    h.slot = ref.slot;
    h.session = cur_session_;
    std::lock_guard<std::mutex> lock(held_m_);
    held_.push_back(std::move(h));
}

void Receiver::FreeItem(const Item& it) {
    if (it.ring) ReleaseHeld(it.video.p_data);
    else pool_.Release(it.buf);
}

void Receiver::ReleaseHeld(const void* data) {
    Held h;
    {
        std::lock_guard<std::mutex> lock(held_m_);
        size_t i = 0;
        while (i < held_.size() && held_[i].data != data) ++i;
        if (i == held_.size()) return;
        h = std::move(held_[i]);
        if (i + 1 != held_.size()) held_[i] = std::move(held_.back());
        held_.pop_back();
    }
    pool_.Release(h.text);
    SendRelease(h.generation, h.slot, h.session);
    // h.ring goes here: the last frame of a ring unmaps it.
}

// Tells the sender that a slot is free, if the connection it came over is
// still the live one (a new connection has a new ring).
void Receiver::SendRelease(uint32_t generation, uint32_t slot, uint64_t session) {
    uint8_t msg[kHeaderSize + kReleaseSize];
    const size_t k = EncodeRelease(msg, generation, slot);
    std::lock_guard<std::mutex> lock(sock_m_);
    if (!connected_ || session != session_) return;
    sock_.WriteAll(msg, k, opt_.stall_ms);
}

size_t Receiver::HeldSlots() {
    std::lock_guard<std::mutex> lock(held_m_);
    return held_.size();
}

void Receiver::Push(const Item& item) {
    Item lost;  // freed once the queue's lock is left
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
                lost = old;
                for (size_t j = i; j + 1 < count_; ++j)
                    ring_[(head_ + j) % ring_.size()] = ring_[(head_ + j + 1) % ring_.size()];
                --count_;
                --queued_[k];
                ++*Counter(dropped_, k);
                break;
            }
        }
        if (count_ == ring_.size()) {  // full of other things: this one is lost
            ++*Counter(dropped_, k);
            lock.unlock();
            FreeItem(lost);
            FreeItem(item);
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
    FreeItem(lost);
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
            else FreeItem(it);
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
    if (v && !pool_.Release(v->p_data)) ReleaseHeld(v->p_data);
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
    SetVersion(msg, version_);
    return sock_.WriteAll(msg, k, opt_.stall_ms) == net::IoResult::Ok;
}

void Receiver::GetPerformance(NDIlib_recv_performance_t* total, NDIlib_recv_performance_t* dropped) {
    std::lock_guard<std::mutex> lock(q_m_);
    if (total) *total = total_;
    if (dropped) *dropped = dropped_;
}

int Receiver::Connections() { return connections_.load(); }

}  // namespace ndirt::transport
