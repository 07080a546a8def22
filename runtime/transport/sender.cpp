#include "transport/sender.h"

#include "codec/jpeg.h"
#include "codec/rate.h"

#include <algorithm>
#include <cstring>

#include "debug/channel.h"
#include "debug/guard.h"
#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/clock.h"
#include "transport/connection.h"
#include "transport/link_meter.h"
#include "transport/tiers.h"

namespace ndirt::transport {

using Clock = std::chrono::steady_clock;

namespace {

// Ended connections the accept thread leaves unreaped while the send calls
// are busy with the connections (they hold a socket each until reaped).
constexpr size_t kDeadKeptMost = 64;

size_t BoundedLength(const char* s, size_t limit) {
    if (!s) return 0;
    size_t n = 0;
    while (n <= limit && s[n]) ++n;
    return n;
}

}  // namespace

std::unique_ptr<Sender> Sender::Create(const NDIlib_send_create_t& settings, const SenderOptions& options) {
    std::unique_ptr<Sender> s(new Sender());
    s->opt_ = options;
    s->name_ = settings.p_ndi_name && *settings.p_ndi_name ? settings.p_ndi_name : "Orvelin";
    if (s->name_.size() > 200) s->name_.resize(200);
    s->clock_video_ = settings.clock_video;
    s->clock_audio_ = settings.clock_audio;
    s->listener_ = net::TcpSocket::Listen(options.bind_ip, options.first_port, options.port_count, &s->port_);
    if (!s->listener_.Valid()) return nullptr;
    if (options.advertise) s->advert_ = discovery::Advertise(s->name_, s->port_, settings.p_groups);
    s->machine_ = options.machine.empty() ? discovery::MachineName() : options.machine;
    s->full_name_ = s->advert_ ? s->advert_->FullName() : s->machine_ + " (" + s->name_ + ")";
    if (s->opt_.ring_slots < 1 || s->opt_.ring_slots > kMaxRingSlots) s->opt_.ring_slots = 6;
    if (s->opt_.max_connections < 1) s->opt_.max_connections = kDefaultMaxConnections;
    const HandshakeLimits limits =
        CheckedLimits({s->opt_.handshakes, s->opt_.handshakes_per_address, s->opt_.handshake_ms});
    s->opt_.handshakes = limits.connections;
    s->opt_.handshakes_per_address = limits.per_address;
    s->opt_.handshake_ms = limits.timeout_ms;
    s->handshakes_ = HandshakeBudget(limits);
    if (options.ring) RemoveStaleRings();  // rings of senders that were killed
    s->routes_.reserve(16);
    s->tier_conns_.reserve(16);
    s->tier_wanted_.reserve(16);
    s->tier_of_.reserve(16);
    CoderPool::Hooks hooks;
    hooks.coded = [p = s.get()](const CoderPool::Job& job, const std::vector<uint8_t>& out) { p->Coded(job, out); };
    hooks.part = [p = s.get()](const CoderPool::Job& job, const StripeInfo& st, const std::vector<uint8_t>& bytes) {
        p->CodedPart(job, st, bytes);
    };
    hooks.uncoded = [p = s.get()](const CoderPool::Job& job) {
        p->PushCoded(static_cast<Packet*>(job.picture), job.vi, job.low, job.lowest_too, job.tier);
    };
    hooks.dropped = [p = s.get()] {
        p->coder_dropped_.fetch_add(1, std::memory_order_relaxed);
        p->video_dropped_.fetch_add(1, std::memory_order_relaxed);
    };
    hooks.release = [p = s.get()](void* picture) { p->Unref(static_cast<Packet*>(picture)); };
    s->coder_ = std::make_unique<CoderPool>(s->opt_.quality, s->opt_.target_mbps, std::move(hooks));
    if (s->full_name_.size() > kMaxName) s->full_name_.resize(kMaxName);
    // A failure of the accept thread loses at most the connection being accepted.
    s->accept_thread_ = std::thread([p = s.get()] {
        debug::GuardThread("sender accept", [p] { p->AcceptLoop(); }, {}, [p] { return !p->stop_.load(); });
    });
    return s;
}

Sender::~Sender() {
    advert_.reset();  // goodbye first
    stop_.store(true);
    if (accept_thread_.joinable()) accept_thread_.join();
    StopMaker();
    StopCoder();
    Reap(true);
    std::lock_guard<std::mutex> lock(packets_m_);
    for (auto& p : all_packets_) {
        if (p->refs.load() != 0 && p->buf) buffers_.Release(p->buf);
    }
}

void Sender::AcceptLoop() {
    while (!stop_.load()) {
        net::TcpSocket c;
        net::IoResult r = listener_.Accept(&c, AcceptWaitMs());
        ExpireHandshakes();
        Reap(false);
        if (r != net::IoResult::Ok) continue;
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(m_);
            full = active_ >= opt_.max_connections;
        }
        if (full) {
            // As many receivers as it takes: closed before anything is read
            // or written, so the receiver sees a refusal and tries again later.
            RefuseReceiver();
            c.Close();
            continue;
        }
        debug::FaultPoint("sender accept");
        const std::string address = c.PeerAddress();
        AdmitHandshake(std::make_unique<Connection>(this, std::move(c), next_connection_id_++), address);
    }
}

void Sender::RefuseReceiver() {
    refused_connections_.fetch_add(1, std::memory_order_relaxed);
    debug::Once("sender connection cap " + std::to_string(port_),
                "orvelin sender: a receiver was refused, " + std::to_string(opt_.max_connections) +
                    " connections is the most this sender takes (ndi.orvelin.sender.max_connections)");
}

int Sender::AcceptWaitMs() {
    Clock::time_point next;
    {
        std::lock_guard<std::mutex> lock(m_);
        next = handshakes_.NextDeadline();
    }
    const auto now = Clock::now();
    if (next <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return ms < 100 ? static_cast<int>(ms) : 100;
}

void Sender::AdmitHandshake(std::unique_ptr<Connection> conn, const std::string& address) {
    Connection* raw = conn.get();
    uint64_t displaced = 0;
    {
        std::lock_guard<std::mutex> lock(m_);
        displaced = handshakes_.Admit(raw->id_, address, Clock::now());
        conns_.push_back(std::move(conn));
    }
    if (displaced) {
        handshakes_refused_.fetch_add(1, std::memory_order_relaxed);
        EndConnections({displaced});
        HandshakeNote();
    }
    raw->Start();
}

void Sender::ExpireHandshakes() {
    std::vector<uint64_t> late;
    {
        std::lock_guard<std::mutex> lock(m_);
        handshakes_.Expire(Clock::now(), &late);
    }
    if (late.empty()) return;
    handshakes_expired_.fetch_add(static_cast<int64_t>(late.size()), std::memory_order_relaxed);
    EndConnections(late);
    HandshakeNote();
}

void Sender::EndConnections(const std::vector<uint64_t>& ids) {
    // Only this thread removes connections (Reap), so they stay valid
    // after m_ is left; Die takes the connection's lock and then m_.
    std::vector<Connection*> ending;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& k : conns_)
            if (std::find(ids.begin(), ids.end(), k->id_) != ids.end()) ending.push_back(k.get());
    }
    for (Connection* c : ending) c->Die();
}

void Sender::HandshakeLate(uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!handshakes_.Leave(id)) return;  // the budget ended it already
    }
    handshakes_expired_.fetch_add(1, std::memory_order_relaxed);
    HandshakeNote();
}

void Sender::HandshakeNote() {
    if (handshake_noted_.exchange(true)) return;
    debug::Write("orvelin sender: connections that did not finish the stream handshake are being closed (at most " +
                 std::to_string(opt_.handshakes) + " at once, " + std::to_string(opt_.handshakes_per_address) +
                 " from one address, " + std::to_string(opt_.handshake_ms) +
                 " ms each: ndi.orvelin.sender.handshake_connections, handshake_per_address, handshake_ms)");
}

int Sender::Handshakes() {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(handshakes_.Size());
}

void Sender::RingGiveBack::operator()(RingWriter* r) const {
    if (!r) return;
    const uint64_t bytes = r->Slots() * r->SlotSize();
    delete r;
    std::lock_guard<std::mutex> lock(s->budget_m_);
    s->ring_bytes_ -= bytes;
}

uint64_t Sender::RingMemory() {
    std::lock_guard<std::mutex> lock(budget_m_);
    return ring_bytes_;
}

int Sender::RingSlotsBusy() {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (auto& c : conns_) n += c->BusySlots();
    return n;
}

void Sender::RingNote(const std::string& line) {
    if (!ring_noted_.exchange(true)) debug::Write(line);
}

void Sender::QueueRing(uint64_t connection, uint64_t slot_size) {
    {
        std::lock_guard<std::mutex> lock(maker_m_);
        if (maker_stop_) return;
        maker_jobs_.emplace_back(connection, slot_size);
        if (!maker_thread_.joinable()) maker_thread_ = std::thread(&Sender::MakerLoop, this);
    }
    maker_cv_.notify_one();
}

void Sender::StopMaker() {
    {
        std::lock_guard<std::mutex> lock(maker_m_);
        maker_stop_ = true;
    }
    maker_cv_.notify_all();
    if (maker_thread_.joinable()) maker_thread_.join();
    maker_jobs_.clear();
}

void Sender::MakerLoop() {
    for (;;) {
        std::pair<uint64_t, uint64_t> job;
        {
            std::unique_lock<std::mutex> lock(maker_m_);
            maker_cv_.wait(lock, [&] { return maker_stop_ || !maker_jobs_.empty(); });
            if (maker_stop_) return;
            job = maker_jobs_.front();
            maker_jobs_.erase(maker_jobs_.begin());
        }
        const uint64_t bytes = opt_.ring_slots * job.second;
        bool within = false;
        {
            std::lock_guard<std::mutex> lock(budget_m_);
            within = bytes <= opt_.ring_memory && ring_bytes_ <= opt_.ring_memory - bytes;
            if (within) ring_bytes_ += bytes;  // given back by RingGiveBack
        }
        std::string why;
        BudgetRing ring(nullptr, RingGiveBack{this});
        if (within) {
            ring.reset(RingWriter::Create(opt_.ring_dir, opt_.ring_slots, job.second, &why).release());
            if (!ring) {
                std::lock_guard<std::mutex> lock(budget_m_);
                ring_bytes_ -= bytes;
            }
        } else {
            rings_over_budget_.fetch_add(1, std::memory_order_relaxed);
            why = "the sender's ring memory (ndi.orvelin.sender.ring_memory_mb) is spent";
        }
        if (!ring) RingNote("orvelin sender: no shared-memory ring, pictures over TCP: " + why);
        // Connections stay alive while send_m_ is held.
        std::lock_guard<std::mutex> sending(send_m_);
        Connection* c = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_);
            for (auto& k : conns_)
                if (k->id_ == job.first) c = k.get();
        }
        if (!c) continue;  // gone meanwhile: the ring goes with this iteration
        if (ring) c->InstallRing(std::move(ring));
        else c->RingRefused();
    }
}

void Sender::Reap(bool all) {
    std::vector<std::unique_ptr<Connection>> gone;
    {
        // Not while an application call is using the connections.
        std::unique_lock<std::mutex> sending(send_m_, std::defer_lock);
        if (all) {
            sending.lock();
        } else {
            size_t dead = 0;
            {
                std::lock_guard<std::mutex> lock(m_);
                for (auto& c : conns_) dead += c->Dead();
            }
            if (dead == 0) return;
            // A busy sender's send calls hold the connections nearly all the
            // time; the accept thread does not queue behind them while new
            // connections wait for it (under a connection attack, many): the
            // dead wait for a moment between two calls, up to a bound.
            if (!sending.try_lock()) {
                if (dead < kDeadKeptMost) return;
                sending.lock();
            }
        }
        std::lock_guard<std::mutex> lock(m_);
        for (size_t i = 0; i < conns_.size();) {
            if (all || conns_[i]->Dead()) {
                gone.push_back(std::move(conns_[i]));
                conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    for (auto& c : gone) {
        c->Die();
        c->Join();
    }
}

Sender::Packet* Sender::NewPacket() {
    std::lock_guard<std::mutex> lock(packets_m_);
    Packet* p;
    if (!free_packets_.empty()) {
        p = free_packets_.back();
        free_packets_.pop_back();
    } else {
        all_packets_.push_back(std::make_unique<Packet>());
        p = all_packets_.back().get();
        free_packets_.reserve(all_packets_.size());
    }
    p->refs.store(1);
    p->video = false;  // a reused packet may have carried a picture
    p->buf = nullptr;
    p->data_len = p->text_len = 0;
    p->slot = -1;
    p->gen = 0;
    p->keep = false;  // a reused packet may have been a ring offer
    p->picture = 0;
    p->first = p->last = false;
    return p;
}

void Sender::Unref(Packet* p) {
    if (!p || p->refs.fetch_sub(1) != 1) return;
    if (p->buf) buffers_.Release(p->buf);
    p->buf = nullptr;
    std::lock_guard<std::mutex> lock(packets_m_);
    free_packets_.push_back(p);
}

void Sender::TallyChanged() {
    NDIlib_tally_t t{};
    for (auto& c : conns_) {
        if (!c->active_) continue;
        t.on_program = t.on_program || c->tally_.on_program;
        t.on_preview = t.on_preview || c->tally_.on_preview;
    }
    if (t.on_program != tally_.on_program || t.on_preview != tally_.on_preview) {
        tally_ = t;
        tally_changed_ = true;
        cv_.notify_all();
    }
}

void Sender::Publish(Packet* p, bool is_video, bool is_audio) {
    std::lock_guard<std::mutex> lock(m_);
    for (auto& c : conns_) {
        if (!c->active_) continue;  // still in its handshake
        const int32_t bw = c->Bandwidth();
        if (is_video && (bw == kBandwidthAudioOnly || bw == kBandwidthMetadataOnly)) continue;
        if (is_audio && bw == kBandwidthMetadataOnly) continue;
        c->Push(p);
    }
}

void Sender::Pace(int64_t num, int64_t den, Clock::time_point* next) {
    // One period is num/den seconds.
    if (num <= 0 || den <= 0) return;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(num) / static_cast<double>(den)));
    Clock::time_point wake;
    {
        std::lock_guard<std::mutex> lock(pace_m_);
        auto now = Clock::now();
        // Far behind (or the first frame): start again from now.
        if (*next + period < now || *next > now + 4 * period) *next = now;
        wake = *next;
        *next += period;
    }
    std::this_thread::sleep_until(wake);
}

// One picture of the application's on its way out: what it is, the copies
// made of it, and which of them the coder gets.
struct Sender::OutgoingVideo {
    pixels::Picture src;         // the application's picture
    bool packed = false;         // src lies packed: copied as it is, not converted
    const char* text = nullptr;  // its metadata, vi.metadata_size bytes
    VideoInfo vi;                // the full picture as it goes out
    // The reduced picture for `lowest` receivers, when the picture is larger
    // than that (li: as it goes out).
    bool reducible = false;
    VideoInfo li;
    bool need_low = false;   // a target wants the reduced picture
    bool need_full = false;  // a target gets the pooled full copy (over TCP or coded)
    bool code_full = false, code_low = false;
    // The pooled copies (one reference each), made when needed.
    Packet* full = nullptr;
    Packet* low = nullptr;

    // Whether connection `c` gets the reduced picture.
    bool Reduced(const Connection* c) const { return c->lowest_ && low; }
};

namespace {

// The application's line stride; 0: packed.
size_t LineStride(const NDIlib_video_frame_v2_t& f) {
    return f.line_stride_in_bytes > 0 ? static_cast<size_t>(f.line_stride_in_bytes) : 0;
}

// The reduced picture for `lowest` receivers: 640 wide at most (ReducedSize),
// 8 bits a channel, alpha kept. False when the picture is that small already.
bool ReducedInfo(const VideoInfo& vi, VideoInfo* li) {
    int rw = 0, rh = 0;
    if (!pixels::ReducedSize(vi.xres, vi.yres, 640, &rw, &rh)) return false;
    *li = vi;
    li->fourcc = pixels::HasAlpha(vi.fourcc) ? pixels::kBGRA : pixels::kBGRX;
    li->xres = rw;
    li->yres = rh;
    li->aspect = vi.aspect > 0 ? vi.aspect : static_cast<float>(vi.xres) / static_cast<float>(vi.yres);
    li->data_size = static_cast<uint32_t>(pixels::PictureSize(li->fourcc, rw, rh));
    return true;
}

// The application's picture, packed, at `dst`.
void CopyPicture(const pixels::Picture& src, bool packed, size_t bytes, uint8_t* dst) {
    if (packed) {
        std::memcpy(dst, src.data, bytes);
    } else {
        pixels::Convert(src, src.fourcc, dst);
    }
}

}  // namespace

// A picture's way out, one phase after the other: checked, paced, stamped,
// its receivers and their paths chosen, converted (every pixel copy in one
// place), routed to each connection and handed to the coder. The call only
// queues; the connections' writers write the sockets.
void Sender::SendVideo(const NDIlib_video_frame_v2_t& f) {
    if (!CheckVideo(f)) return;
    OutgoingVideo v;
    DescribeVideo(f, &v);
    if (clock_video_) Pace(v.vi.rate_d, v.vi.rate_n, &next_video_);

    std::lock_guard<std::mutex> sending(send_m_);  // connections stay alive meanwhile
    StampVideo(f.timecode, &v);
    if (!ChooseTargets(&v)) return;  // nobody to send to: no copy at all
    if (v.need_low && v.reducible) v.low = VideoCopy(v.li, v.text);
    ChooseRoutes(&v);
    // The full picture as one pooled copy that every connection's queue
    // shares; the call returns as soon as it is queued. Writing it from the
    // application's memory instead would tie the call to the slowest socket.
    if (v.need_full) v.full = VideoCopy(v.vi, v.text);
    ConvertVideo(v);
    RouteVideo(v);
    CodeVideo(v);
    Unref(v.full);
    Unref(v.low);
}

bool Sender::CheckVideo(const NDIlib_video_frame_v2_t& f) {
    const uint32_t fourcc = static_cast<uint32_t>(f.FourCC);
    if (!f.p_data || !pixels::IsKnown(fourcc) || f.xres < 1 || f.yres < 1 || f.xres > kMaxDimension ||
        f.yres > kMaxDimension || static_cast<int64_t>(f.xres) * f.yres > kMaxPixels)
        return false;
    return pixels::PictureSize(fourcc, f.xres, f.yres, LineStride(f)) != 0;
}

void Sender::DescribeVideo(const NDIlib_video_frame_v2_t& f, OutgoingVideo* v) {
    const uint32_t fourcc = static_cast<uint32_t>(f.FourCC);
    const size_t stride = LineStride(f);
    v->src = pixels::Picture{fourcc, f.p_data, stride, f.xres, f.yres};
    v->packed = stride == 0 || stride == pixels::PackedStride(fourcc, f.xres);

    size_t text = BoundedLength(f.p_metadata, kMaxMetadata);
    if (text > kMaxMetadata) text = 0;
    v->text = f.p_metadata;
    float aspect = f.picture_aspect_ratio;
    if (!(aspect >= 0.0f && aspect <= 100.0f)) aspect = 0.0f;
    int format = static_cast<int>(f.frame_format_type);
    if (format < 0 || format > 3) format = 1;
    VideoInfo& vi = v->vi;
    vi.fourcc = fourcc;
    vi.xres = f.xres;
    vi.yres = f.yres;
    vi.aspect = aspect;
    vi.rate_n = f.frame_rate_N;
    vi.rate_d = f.frame_rate_D;
    if (vi.rate_n <= 0 || vi.rate_d <= 0) {
        vi.rate_n = 30000;
        vi.rate_d = 1001;
    }
    vi.format = format;
    vi.metadata_size = static_cast<uint32_t>(text);
    vi.data_size = static_cast<uint32_t>(pixels::PictureSize(fourcc, f.xres, f.yres));

    v->reducible = ReducedInfo(vi, &v->li);
}

void Sender::StampVideo(int64_t timecode, OutgoingVideo* v) {
    v->vi.sequence = ++video_sequence_;
    const int64_t now = NowUtc100ns();
    v->vi.timecode = timecode == INT64_MAX ? now : timecode;
    v->vi.timestamp = now;
    v->li.sequence = v->vi.sequence;
    v->li.timecode = v->vi.timecode;
    v->li.timestamp = v->vi.timestamp;
}

bool Sender::ChooseTargets(OutgoingVideo* v) {
    targets_.clear();
    std::lock_guard<std::mutex> lock(m_);
    for (auto& c : conns_) {
        if (!c->active_) continue;
        const int32_t bw = c->Bandwidth();
        if (bw == kBandwidthAudioOnly || bw == kBandwidthMetadataOnly) continue;
        targets_.push_back(c.get());
        v->need_low = v->need_low || c->lowest_;
    }
    return !targets_.empty();
}

Sender::Packet* Sender::VideoCopy(const VideoInfo& vi, const char* text) {
    Packet* p = NewPacket();
    p->video = true;
    p->buf = buffers_.Acquire(vi.data_size + vi.metadata_size);
    if (!p->buf) {
        Unref(p);
        return nullptr;
    }
    if (vi.metadata_size) std::memcpy(p->buf + vi.data_size, text, vi.metadata_size);
    p->data_len = vi.data_size;
    p->text_len = vi.metadata_size;
    p->head_len = EncodeVideo(p->head, vi);
    return p;
}

// Receivers of this machine get the picture (or the reduced one) in a slot
// of their own ring; receivers granted compressed pictures get them from
// the coder. (coded_ was written before the connection became active, under m_.)
void Sender::ChooseRoutes(OutgoingVideo* v) {
    routes_.clear();
    for (Connection* c : targets_) {
        const bool reduced = v->Reduced(c);
        const VideoInfo& pic = reduced ? v->li : v->vi;
        Route r{Path::Tcp, {}};
        // A picture the receiver cannot take coded (16-bit to a receiver that
        // delivers 16 bits, an odd width to an older one) goes uncompressed.
        if (c->coded_ && CodesPicture(c->caps_, pic.fourcc, pic.xres)) {
            r.path = Path::Coded;
            v->code_low = v->code_low || reduced;
            v->code_full = v->code_full || !reduced;
        } else {
            r.path = c->PickSlot(pic.data_size, &r.ref.slot);
        }
        routes_.push_back(r);
        v->need_full = v->need_full || ((r.path == Path::Tcp || r.path == Path::Coded) && !reduced);
    }
}

// Every pixel of the picture that goes out is written here: the reduced copy,
// the full copy, and the picture in each ring slot picked for it (a reduced
// one from the reduced copy).
void Sender::ConvertVideo(const OutgoingVideo& v) {
    if (v.low) pixels::Convert(v.src, v.li.fourcc, v.low->buf, v.li.xres, v.li.yres);
    if (v.full) CopyPicture(v.src, v.packed, v.vi.data_size, v.full->buf);
    for (size_t i = 0; i < targets_.size(); ++i) {
        Route& r = routes_[i];
        if (r.path != Path::Slot) continue;
        uint8_t* dst = targets_[i]->SlotAddress(r.ref.slot, &r.ref);
        if (v.Reduced(targets_[i])) {
            std::memcpy(dst, v.low->buf, v.li.data_size);
        } else {
            CopyPicture(v.src, v.packed, v.vi.data_size, dst);
        }
    }
}

void Sender::RouteVideo(const OutgoingVideo& v) {
    for (size_t i = 0; i < targets_.size(); ++i) {
        Connection* c = targets_[i];
        const bool reduced = v.Reduced(c);
        switch (routes_[i].path) {
        case Path::Slot:
            PushSlotRef(c, routes_[i].ref, reduced ? v.li : v.vi, v.text);
            break;
        case Path::Skip:
            ring_skipped_.fetch_add(1, std::memory_order_relaxed);
            video_dropped_.fetch_add(1, std::memory_order_relaxed);
            break;
        case Path::Tcp:
            if (Packet* p = reduced ? v.low : v.full) c->Push(p);
            break;
        case Path::Coded:
            break;  // the coder sends it
        }
    }
}

void Sender::CodeVideo(const OutgoingVideo& v) {
    if (v.code_full && v.full) {
        // One coded picture for each rate tier in use, shared by its connections.
        const TierPlan plan = PlanCodedTiers(v.vi, v.low != nullptr);
        for (int k = 0; k < plan.count; ++k)
            QueueCoding(v.full, v.vi, v.vi.sequence, false, v.low == nullptr, k, plan.target[k],
                        StreamsVariant(v, false, k));
    }
    if (v.code_low && v.low) QueueCoding(v.low, v.li, v.li.sequence, true, false, 0, 0, StreamsVariant(v, true, 0));
}

bool Sender::Streams(const Connection* c) const { return opt_.stripes && (c->caps_ & kCapStripes) != 0; }

bool Sender::StreamsVariant(const OutgoingVideo& v, bool low, int tier) const {
    for (size_t i = 0; i < targets_.size(); ++i) {
        const Connection* c = targets_[i];
        if (routes_[i].path != Path::Coded || v.Reduced(c) != low || !Streams(c)) continue;
        if (low || c->tier_ == tier) return true;
    }
    return false;
}

// Places the connections that get the full coded picture on rate tiers by
// what their links carry, under the ceiling: the user's target, or the
// default for the picture. With a fixed quality there is one tier.
TierPlan Sender::PlanCodedTiers(const VideoInfo& vi, bool reduced) {
    tier_wanted_.clear();
    tier_conns_.clear();
    for (size_t i = 0; i < targets_.size(); ++i) {
        Connection* c = targets_[i];
        if (routes_[i].path != Path::Coded || (c->lowest_ && reduced)) continue;
        tier_conns_.push_back(c);
        tier_wanted_.push_back(opt_.quality > 0 ? LinkMeter::kUnlimited : c->LinkTarget());
    }
    tier_of_.resize(tier_conns_.size());
    const double fps = static_cast<double>(vi.rate_n) / vi.rate_d;
    const double ceiling = opt_.target_mbps > 0 ? opt_.target_mbps * 1e6
                                                : codec::DefaultTargetBitsPerSecond(vi.xres, vi.yres, fps);
    const TierPlan plan = PlanTiers(tier_wanted_.data(), tier_wanted_.size(), ceiling, tier_of_.data());
    for (size_t i = 0; i < tier_conns_.size(); ++i) tier_conns_[i]->tier_ = tier_of_[i];
    coded_tiers_.store(plan.count, std::memory_order_relaxed);
    for (int k = 0; k < kMaxTiers; ++k)
        tier_target_[k].store(k < plan.count ? plan.target[k] : 0, std::memory_order_relaxed);
    return plan;
}

void Sender::QueueCoding(Packet* picture, const VideoInfo& vi, uint32_t sequence, bool low, bool lowest_too,
                         int tier, double target, bool stream) {
    picture->refs.fetch_add(1);
    CoderPool::Job job{picture, picture->buf, vi, low, lowest_too, tier, target, stream};
    job.vi.sequence = sequence;
    coder_->Queue(job);
}

void Sender::StopCoder() {
    if (coder_) coder_->Stop();
}

// A picture the coder made: one packet, queued to every connection of its variant.
void Sender::Coded(const CoderPool::Job& job, const std::vector<uint8_t>& out) {
    const Packet* picture = static_cast<const Packet*>(job.picture);
    Packet* p = NewPacket();
    p->video = true;
    p->buf = buffers_.Acquire(out.size() + picture->text_len);
    if (!p->buf) {
        coder_dropped_.fetch_add(1, std::memory_order_relaxed);
        video_dropped_.fetch_add(1, std::memory_order_relaxed);
        Unref(p);
        return;
    }
    std::memcpy(p->buf, out.data(), out.size());
    if (picture->text_len) std::memcpy(p->buf + out.size(), picture->buf + picture->data_len, picture->text_len);
    p->data_len = out.size();
    p->text_len = picture->text_len;
    VideoInfo cv = job.vi;
    cv.fourcc = codec::EightBitFormat(job.vi.fourcc);  // what the coded picture's header names
    cv.data_size = static_cast<uint32_t>(out.size());
    p->head_len = EncodeCodedVideo(p->head, cv);
    // Connections that take stripes had it part by part, unless its parts
    // could not all be made (or it was not coded in stripes): then whole.
    const bool streamed = job.stream && parts_sent_;
    parts_sent_ = false;
    if (!streamed) coded_pictures_.fetch_add(1, std::memory_order_relaxed);  // else counted with its last part
    PushCoded(p, job.vi, job.low, job.lowest_too, job.tier, streamed);
    Unref(p);
}

// A part of a picture coded stripe by stripe: one packet, queued to every
// connection of its variant that takes stripes. Its picture's text goes with
// the last part.
void Sender::CodedPart(const CoderPool::Job& job, const StripeInfo& st, const std::vector<uint8_t>& bytes) {
    if (st.index == 0) {
        ++part_picture_;
        part_broken_ = false;
        parts_sent_ = false;
    }
    if (part_broken_) return;
    const Packet* picture = static_cast<const Packet*>(job.picture);
    const size_t text = st.Last() ? picture->text_len : 0;
    Packet* p = NewPacket();
    p->video = true;
    p->picture = part_picture_;
    p->first = st.index == 0;
    p->last = st.Last();
    p->buf = buffers_.Acquire(bytes.size() + text);
    if (!p->buf) {
        // The rest of this picture stays back: its receivers lose the part they have.
        part_broken_ = true;
        video_dropped_.fetch_add(1, std::memory_order_relaxed);
        Unref(p);
        return;
    }
    std::memcpy(p->buf, bytes.data(), bytes.size());
    if (text) std::memcpy(p->buf + bytes.size(), picture->buf + picture->data_len, text);
    p->data_len = bytes.size();
    p->text_len = text;
    VideoInfo cv = job.vi;
    cv.fourcc = codec::EightBitFormat(job.vi.fourcc);  // what the coded picture's header names
    cv.data_size = static_cast<uint32_t>(bytes.size());
    cv.metadata_size = static_cast<uint32_t>(text);
    p->head_len = EncodeCodedStripe(p->head, cv, st);
    if (st.Last()) {
        parts_sent_ = true;
        coded_pictures_.fetch_add(1, std::memory_order_relaxed);  // whole, before its last part leaves
    }
    {
        std::lock_guard<std::mutex> sending(send_m_);  // connections stay alive
        std::lock_guard<std::mutex> lock(m_);
        for (auto& c : conns_) {
            if (!c->active_ || !c->coded_ || !Streams(c.get())) continue;
            const int32_t bw = c->Bandwidth();
            if (bw == kBandwidthAudioOnly || bw == kBandwidthMetadataOnly) continue;
            if (job.low ? !c->lowest_ : ((c->lowest_ && !job.lowest_too) || c->tier_ != job.tier)) continue;
            if (!CodesPicture(c->caps_, job.vi.fourcc, job.vi.xres)) continue;
            c->Push(p);
        }
    }
    Unref(p);
}

// The coded picture (or, when it could not be coded, the picture itself) to
// every connection granted that variant compressed.
void Sender::PushCoded(Packet* p, const VideoInfo& v, bool low, bool lowest_too, int tier, bool streamed) {
    std::lock_guard<std::mutex> sending(send_m_);  // connections stay alive
    std::lock_guard<std::mutex> lock(m_);
    for (auto& c : conns_) {
        if (!c->active_ || !c->coded_) continue;
        if (streamed && Streams(c.get())) continue;  // it had the picture part by part
        const int32_t bw = c->Bandwidth();
        if (bw == kBandwidthAudioOnly || bw == kBandwidthMetadataOnly) continue;
        if (low ? !c->lowest_ : ((c->lowest_ && !lowest_too) || c->tier_ != tier)) continue;
        if (!CodesPicture(c->caps_, v.fourcc, v.xres)) continue;  // got it uncompressed
        c->Push(p);
    }
}

void Sender::PushSlotRef(Connection* c, const SlotRef& ref, const VideoInfo& vi, const char* text) {
    Packet* p = NewPacket();
    p->video = true;
    p->slot = static_cast<int32_t>(ref.slot);
    p->gen = ref.generation;
    if (vi.metadata_size) {
        p->buf = buffers_.Acquire(vi.metadata_size);
        if (!p->buf) {
            c->FreeSlot(ref.generation, p->slot);
            Unref(p);
            return;
        }
        std::memcpy(p->buf, text, vi.metadata_size);
        p->text_len = vi.metadata_size;
    }
    p->head_len = EncodeVideoRef(p->head, vi, ref);
    c->Push(p);
    Unref(p);
    ring_pictures_.fetch_add(1, std::memory_order_relaxed);
}

void Sender::SendAudio(const NDIlib_audio_frame_v2_t& f) {
    if (!f.p_data || f.sample_rate < 1 || f.sample_rate > kMaxSampleRate || f.no_channels < 1 ||
        f.no_channels > kMaxChannels || f.no_samples < 1 ||
        static_cast<int64_t>(f.no_channels) * f.no_samples > kMaxAudioSamples)
        return;
    const size_t plane = static_cast<size_t>(f.no_samples) * 4;
    size_t stride = f.channel_stride_in_bytes > 0 ? static_cast<size_t>(f.channel_stride_in_bytes) : plane;
    if (stride < plane) return;
    if (clock_audio_) Pace(f.no_samples, f.sample_rate, &next_audio_);
    std::lock_guard<std::mutex> sending(send_m_);
    const int64_t now = NowUtc100ns();
    {
        std::lock_guard<std::mutex> lock(m_);
        if (active_ == 0) return;
    }
    size_t text = BoundedLength(f.p_metadata, kMaxMetadata);
    if (text > kMaxMetadata) text = 0;
    const size_t bytes = plane * static_cast<size_t>(f.no_channels);
    Packet* p = NewPacket();
    p->buf = buffers_.Acquire(bytes + text);
    if (!p->buf) {
        Unref(p);
        return;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(f.p_data);
    if (stride == plane) {
        std::memcpy(p->buf, in, bytes);
    } else {
        for (int c = 0; c < f.no_channels; ++c) std::memcpy(p->buf + plane * c, in + stride * c, plane);
    }
    if (text) std::memcpy(p->buf + bytes, f.p_metadata, text);
    p->data_len = bytes;
    p->text_len = text;
    AudioInfo ai;
    ai.sample_rate = f.sample_rate;
    ai.channels = f.no_channels;
    ai.samples = f.no_samples;
    ai.timecode = f.timecode == INT64_MAX ? now : f.timecode;
    ai.timestamp = now;
    ai.data_size = static_cast<uint32_t>(bytes);
    ai.metadata_size = static_cast<uint32_t>(text);
    p->head_len = EncodeAudio(p->head, ai);
    Publish(p, false, true);
    Unref(p);
}

void Sender::SendMetadata(const NDIlib_metadata_frame_t& f) {
    if (!f.p_data) return;
    size_t text;
    if (f.length > 0) {
        text = 0;
        const size_t limit = static_cast<size_t>(f.length);
        while (text < limit && f.p_data[text]) ++text;
    } else {
        text = BoundedLength(f.p_data, kMaxMetadata);
    }
    if (text == 0 || text > kMaxMetadata) return;
    std::lock_guard<std::mutex> sending(send_m_);
    const int64_t now = NowUtc100ns();
    {
        std::lock_guard<std::mutex> lock(m_);
        if (active_ == 0) return;
    }
    Packet* p = NewPacket();
    p->buf = buffers_.Acquire(text);
    if (!p->buf) {
        Unref(p);
        return;
    }
    std::memcpy(p->buf, f.p_data, text);
    p->data_len = text;
    p->head_len = EncodeMetadata(p->head, f.timecode == INT64_MAX ? now : f.timecode, static_cast<uint32_t>(text));
    Publish(p, false, false);
    Unref(p);
}

bool Sender::GetTally(NDIlib_tally_t* tally, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (timeout_ms > 0)
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return tally_changed_ || stop_.load(); });
    bool changed = tally_changed_;
    tally_changed_ = false;
    if (tally) *tally = tally_;
    return changed;
}

int Sender::CodedConnections() {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (const auto& c : conns_) n += c->active_ && c->coded_;
    return n;
}

int Sender::GetConnections(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (timeout_ms > 0)
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return active_ > 0 || stop_.load(); });
    return active_;
}

}  // namespace ndirt::transport
