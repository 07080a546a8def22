#include "transport/sender.h"

#include "codec/jpeg.h"
#include "codec/rate.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "debug/channel.h"
#include "debug/guard.h"
#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/clock.h"
#include "transport/locality.h"
#include "transport/link_meter.h"
#include "transport/tiers.h"

namespace ndirt::transport {

using Clock = std::chrono::steady_clock;

// One message ready to go out, shared by the connection queues that carry it.
struct Sender::Packet {
    std::atomic<int> refs{0};
    bool video = false;
    uint8_t head[kHeaderSize + kMaxFixed] = {};
    size_t head_len = 0;
    uint8_t* buf = nullptr;  // pool buffer: data, then metadata text
    size_t data_len = 0;
    size_t text_len = 0;
    int32_t slot = -1;     // a descriptor: the ring slot its picture lies in
    uint32_t gen = 0;      // and that ring's generation
    bool keep = false;     // never dropped from a full queue (a ring offer)
};

namespace {

// The sender end never receives message bodies.
class NoBodies : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t) override { return nullptr; }
};

size_t BoundedLength(const char* s, size_t limit) {
    if (!s) return 0;
    size_t n = 0;
    while (n <= limit && s[n]) ++n;
    return n;
}

}  // namespace

// A connected receiver. The reader thread does the handshake and then reads
// tally and keep-alives; the writer thread is the only one that writes to the
// socket, emptying the queue onto it. The application's send calls only
// queue, so a receiver that reads slowly (or not at all) delays nobody but
// itself: its queue loses its oldest waiting picture instead.
class Sender::Connection {
public:

    Connection(Sender* s, net::TcpSocket sock, uint64_t id)
        : id_(id), s_(s), sock_(std::move(sock)), shm_(nullptr, RingGiveBack{s}) {
        ring_.resize(s->opt_.queue < 4 ? 4 : s->opt_.queue);
    }

    const uint64_t id_;  // unique within the sender: how the ring maker finds it again
    ~Connection() { Join(); }

    void Start() {
        // Either thread failing ends this connection, as a broken socket would.
        reader_ = std::thread([this] {
            debug::GuardThread("sender connection reader", [this] { ReadLoop(); }, [this] { Die(); }, {});
        });
        writer_ = std::thread([this] {
            debug::GuardThread("sender connection writer", [this] { WriteLoop(); }, [this] { Die(); }, {});
        });
    }

    // Ends the connection (either thread or the owner may call it).
    void Die() {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (dead_) return;
            dead_ = true;
        }
        cv_.notify_all();
        {
            std::lock_guard<std::mutex> lock(s_->m_);
            if (active_) {
                active_ = false;
                s_->active_--;
                s_->TallyChanged();
                s_->cv_.notify_all();
            }
        }
        sock_.Shutdown();
    }

    void Join() {
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
    }

    bool Dead() {
        std::lock_guard<std::mutex> lock(m_);
        return dead_;
    }

    int32_t Bandwidth() {
        std::lock_guard<std::mutex> lock(m_);
        return bandwidth_;
    }

    // Queues a message and returns at once; a full queue loses its oldest
    // waiting video first (counted). What the writer has begun is not in the
    // queue any more, so it always finishes.
    void Push(Packet* p) {
        std::unique_lock<std::mutex> lock(m_);
        PushLocked(p);
        lock.unlock();
        cv_.notify_all();
    }

    // How the next picture of `bytes` goes to this receiver: through a slot of
    // its ring (*slot, now busy), over TCP (no ring, or one being made or
    // offered but not yet accepted), or not at all (every slot held: skipped).
    // Asks the ring maker for a new ring when there is none or the picture
    // outgrew it. Called by a sending application thread under
    // Sender::send_m_, the only one that writes rings.
    Path PickSlot(uint64_t bytes, uint32_t* slot) {
        BudgetRing gone(nullptr, RingGiveBack{s_});  // removed after the lock is left
        std::unique_lock<std::mutex> lock(m_);
        if (!same_host_ || dead_ || !ready_ || ring_state_ == RingState::Off) {
            gone = std::move(shm_);
            return Path::Tcp;
        }
        if (ring_state_ == RingState::Making) return Path::Tcp;
        if (ring_state_ == RingState::None || shm_->SlotSize() < bytes) {
            // Made by the ring maker, not here: reserving the memory of a
            // large ring takes long, and this is the application's send call.
            ring_state_ = RingState::Making;
            s_->QueueRing(id_, SlotSizeFor(bytes));
            return Path::Tcp;
        }
        if (ring_state_ == RingState::Offered) return Path::Tcp;
        for (uint32_t i = 0; i < shm_->Slots(); ++i) {
            const uint32_t k = (next_slot_ + i) % shm_->Slots();
            if (busy_[k]) continue;
            busy_[k] = true;
            next_slot_ = k + 1;
            *slot = k;
            return Path::Slot;
        }
        return Path::Skip;
    }

    // Where a slot picked by PickSlot lies (same thread, send_m_ held).
    uint8_t* SlotAddress(uint32_t slot, SlotRef* ref) {
        std::lock_guard<std::mutex> lock(m_);
        ref->generation = ring_gen_;
        ref->slot = slot;
        ref->offset = shm_->Offset(slot);
        return shm_->Slot(slot);
    }

    int BusySlots() {
        std::lock_guard<std::mutex> lock(m_);
        int n = 0;
        if (shm_)
            for (uint32_t i = 0; i < shm_->Slots(); ++i) n += busy_[i];
        return n;
    }

    void FreeSlot(uint32_t gen, int32_t slot) {
        std::lock_guard<std::mutex> lock(m_);
        FreeSlotLocked(gen, slot);
    }

    // What this connection's link carries (fed by the writer thread).
    double LinkTarget() const { return meter_.Target(); }

    // Written under Sender::m_.
    bool active_ = false;
    bool lowest_ = false;
    bool coded_ = false;  // pictures go compressed (decided in the handshake)
    uint8_t caps_ = 0;    // the receiver's Hello capabilities (0 in version 1)
    // Written and read under Sender::send_m_: the rate tier whose coded
    // pictures this connection gets.
    int tier_ = 0;
    NDIlib_tally_t tally_{};

private:
    enum class RingState { None, Making, Offered, Active, Off };

    void PushLocked(Packet* p) {
        if (!ready_ || dead_) {
            FreeSlotLocked(p->gen, p->slot);
            return;
        }
        if (p->video && videos_ >= s_->opt_.video_queue) DropOldest(true);
        if (count_ == ring_.size() && !DropOldest(false)) {
            // Nothing in the queue may be dropped (offers only): this one goes.
            FreeSlotLocked(p->gen, p->slot);
            if (p->video) s_->video_dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        p->refs.fetch_add(1);
        ring_[(head_ + count_) % ring_.size()] = p;
        ++count_;
        if (p->video) ++videos_;
        queued_bytes_ += PacketBytes(p);
        meter_.Offered(PacketBytes(p));
    }

    static size_t PacketBytes(const Packet* p) { return p->head_len + p->data_len + p->text_len; }

    void FreeSlotLocked(uint32_t gen, int32_t slot) {
        if (slot >= 0 && shm_ && gen == ring_gen_ && static_cast<uint32_t>(slot) < shm_->Slots()) busy_[slot] = false;
    }

public:
    // The ring maker's work for this connection: a new ring, offered to the
    // receiver (until it answers, pictures keep going over TCP). The offer is
    // never dropped from a full queue. Called with Sender::send_m_ held.
    void InstallRing(BudgetRing ring) {
        BudgetRing old(nullptr, RingGiveBack{s_});  // removed after the lock is left
        std::unique_lock<std::mutex> lock(m_);
        if (dead_ || ring_state_ != RingState::Making) return;  // `ring` goes with this call
        old = std::move(shm_);
        shm_ = std::move(ring);
        ++ring_gen_;
        ring_state_ = RingState::Offered;
        busy_.fill(false);
        next_slot_ = 0;
        RingInfo info;
        info.generation = ring_gen_;
        info.slots = shm_->Slots();
        info.slot_size = shm_->SlotSize();
        std::snprintf(info.path, sizeof(info.path), "%s", shm_->Path().c_str());
        Packet* p = s_->NewPacket();
        p->head_len = EncodeRingOffer(p->head, info);
        p->keep = true;
        PushLocked(p);
        lock.unlock();
        cv_.notify_all();
        s_->Unref(p);
        s_->ring_offers_.fetch_add(1, std::memory_order_relaxed);
    }

    // No ring could be made (or the sender's ring memory is spent): this
    // connection stays on TCP.
    void RingRefused() {
        BudgetRing old(nullptr, RingGiveBack{s_});
        std::lock_guard<std::mutex> lock(m_);
        ring_state_ = RingState::Off;
        old = std::move(shm_);
    }

private:
    // The receiver's answer to an offer. False: a violation.
    bool OnRingReply(const Message& m) {
        std::lock_guard<std::mutex> lock(m_);
        if (m.ref.generation > ring_gen_) return false;
        if (m.ref.generation != ring_gen_ || ring_state_ != RingState::Offered) return true;  // an old ring's
        ring_state_ = m.ok ? RingState::Active : RingState::Off;
        if (!m.ok) s_->RingNote("orvelin sender: a receiver of this machine could not map its ring; pictures over TCP");
        return true;
    }

    // A slot the receiver is done with. False: a violation.
    bool OnRelease(const Message& m) {
        std::lock_guard<std::mutex> lock(m_);
        if (m.ref.generation > ring_gen_) return false;
        if (m.ref.generation == ring_gen_ && shm_ && m.ref.slot >= shm_->Slots()) return false;
        FreeSlotLocked(m.ref.generation, static_cast<int32_t>(m.ref.slot));
        return true;
    }

    // False when nothing could be dropped.
    bool DropOldest(bool video_only) {
        for (size_t i = 0; i < count_; ++i) {
            Packet* p = ring_[(head_ + i) % ring_.size()];
            if ((video_only && !p->video) || p->keep) continue;
            for (size_t j = i; j + 1 < count_; ++j)
                ring_[(head_ + j) % ring_.size()] = ring_[(head_ + j + 1) % ring_.size()];
            --count_;
            queued_bytes_ -= PacketBytes(p);
            if (p->video) {
                --videos_;
                s_->video_dropped_.fetch_add(1, std::memory_order_relaxed);
                meter_.Lost();
            }
            FreeSlotLocked(p->gen, p->slot);  // a descriptor never sent: its slot is free again
            s_->Unref(p);
            return true;
        }
        return false;
    }

    void ReadLoop() {
        SocketSource src(sock_);
        NoBodies store;
        Message msg;
        ReadStatus st = ReadMessage(src, Role::Sender, store, &msg, s_->opt_.handshake_ms, s_->opt_.handshake_ms);
        if (st != ReadStatus::Ok || msg.kind != Kind::Hello) {
            Die();
            return;
        }
        // A version 1 receiver is answered, and served, in version 1.
        const uint8_t version = msg.version;
        // The name is the peer's claim; its address shows where it runs.
        const bool same_machine = ProvenSameMachine(msg.machine, s_->machine_, sock_.PeerAddress());
        uint8_t welcome[kHeaderSize + kMaxFixed];
        size_t n = version >= 2 ? EncodeWelcome2(welcome, s_->full_name_.c_str(), s_->machine_.c_str())
                                : EncodeWelcome(welcome, s_->full_name_.c_str());
        if (sock_.WriteAll(welcome, n, s_->opt_.stall_ms) != net::IoResult::Ok) {
            Die();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            if (dead_) return;
            version_ = version;
            numbered_ = version >= 2 && (msg.caps & kCapNumbered) != 0;
            same_host_ = version >= 2 && s_->opt_.ring && kCanMapRings && (msg.caps & kCapRing) && same_machine;
            bandwidth_ = msg.bandwidth;
            ready_ = true;
            last_send_ = Clock::now();
        }
        cv_.notify_all();
        {
            std::lock_guard<std::mutex> lock(s_->m_);
            active_ = true;
            lowest_ = msg.bandwidth == kBandwidthLowest;
            coded_ = UseCoded(s_->opt_.compression, msg.caps, same_machine);
            caps_ = version >= 2 ? msg.caps : 0;
            s_->active_++;
            s_->cv_.notify_all();
        }
        for (;;) {
            st = ReadMessage(src, Role::Sender, store, &msg, s_->opt_.idle_ms, s_->opt_.stall_ms, version);
            debug::FaultPoint("sender connection reader");
            if (st != ReadStatus::Ok || msg.kind == Kind::Hello) break;
            if (msg.kind == Kind::RingReply && !OnRingReply(msg)) break;
            if (msg.kind == Kind::Release && !OnRelease(msg)) break;
            if (msg.kind == Kind::Tally) {
                std::lock_guard<std::mutex> lock(s_->m_);
                tally_.on_program = msg.on_program;
                tally_.on_preview = msg.on_preview;
                s_->TallyChanged();
            }
        }
        Die();
    }

    void WriteLoop() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return ready_ || dead_; });
        const auto keepalive = std::chrono::milliseconds(s_->opt_.keepalive_ms);
        while (!dead_) {
            if (count_ == 0) {
                // Woken at least every period of the link meter, so that
                // its rate climbs back while nothing is offered.
                cv_.wait_until(lock, std::min(last_send_ + keepalive, Clock::now() + LinkMeter::kPeriod),
                               [&] { return dead_ || count_ > 0; });
                if (dead_) break;
                if (count_ == 0) {
                    lock.unlock();
                    meter_.Sample(written_, sock_.Unsent(written_), 0, Clock::now());
                    lock.lock();
                    if (dead_) break;
                    if (count_ > 0 || Clock::now() < last_send_ + keepalive) continue;
                    lock.unlock();
                    uint8_t ka[kHeaderSize];
                    size_t n = EncodeKeepAlive(ka);
                    SetVersion(ka, version_);
                    bool ok = sock_.WriteAll(ka, n, s_->opt_.stall_ms) == net::IoResult::Ok;
                    written_ += n;
                    lock.lock();
                    last_send_ = Clock::now();
                    if (!ok) break;
                    continue;
                }
            }
            debug::FaultPoint("sender connection writer");
            Packet* p = ring_[head_];
            head_ = (head_ + 1) % ring_.size();
            --count_;
            if (p->video) --videos_;
            const size_t bytes = PacketBytes(p);
            queued_bytes_ -= bytes;
            const size_t queued = queued_bytes_;  // what waits behind this message
            // The packet is shared: its header gets this connection's version in a copy.
            uint8_t head[sizeof(p->head)];
            std::memcpy(head, p->head, p->head_len);
            SetVersion(head, version_);
            // Every picture is numbered; a receiver that does not read the
            // number in uncompressed pictures gets 0 there.
            const Kind kind = static_cast<Kind>(head[5]);
            if (!numbered_ && (kind == Kind::Video || kind == Kind::VideoRef)) SetPictureNumber(head, 0);
            lock.unlock();
            meter_.Sample(written_, sock_.Unsent(written_), queued, Clock::now());
            const net::IoPart parts[3] = {{head, p->head_len}, {p->buf, p->data_len}, {p->buf + p->data_len, p->text_len}};
            bool ok = sock_.WriteAll(parts, 3, s_->opt_.stall_ms) == net::IoResult::Ok;
            s_->Unref(p);
            written_ += bytes;
            lock.lock();
            last_send_ = Clock::now();
            if (!ok) break;
        }
        // Whatever is left goes back to the pool.
        while (count_ > 0) {
            Packet* p = ring_[head_];
            head_ = (head_ + 1) % ring_.size();
            --count_;
            s_->Unref(p);
        }
        videos_ = 0;
        queued_bytes_ = 0;
        lock.unlock();
        Die();
    }

    Sender* s_;
    net::TcpSocket sock_;  // read by the reader, written by the writer (the handshake's Welcome by the reader, before the writer starts writing); Shutdown from any thread
    std::thread reader_, writer_;
    uint64_t written_ = 0;  // bytes the writer has written (writer thread only)
    LinkMeter meter_;       // fed by the writer, read by any thread

    std::mutex m_;  // guards what follows
    std::condition_variable cv_;
    std::vector<Packet*> ring_;  // messages waiting, oldest at head_; each holds one reference
    size_t head_ = 0, count_ = 0, videos_ = 0;
    size_t queued_bytes_ = 0;  // of the messages waiting
    bool ready_ = false;
    bool dead_ = false;
    Clock::time_point last_send_{};
    int32_t bandwidth_ = kBandwidthHighest;
    uint8_t version_ = kVersion;  // the receiver's, set before ready_
    bool same_host_ = false;      // the receiver is on this machine and can map rings; set before ready_
    bool numbered_ = false;       // the receiver reads picture numbers in every picture; set before ready_
    // This connection's ring. Made by the ring maker and installed under
    // Sender::send_m_ and m_, written by the sending application thread (under
    // both); slots freed by the reader (Release) and the queue (a dropped
    // descriptor) under m_. Its bytes count against the sender's ring memory.
    BudgetRing shm_;
    RingState ring_state_ = RingState::None;
    uint32_t ring_gen_ = 0;
    std::array<bool, kMaxRingSlots> busy_{};  // a picture lies there (queued, sent or held by the receiver)
    uint32_t next_slot_ = 0;
};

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
    if (options.ring) RemoveStaleRings();  // rings of senders that were killed
    s->routes_.reserve(16);
    s->tier_conns_.reserve(16);
    s->tier_wanted_.reserve(16);
    s->tier_of_.reserve(16);
    CoderPool::Hooks hooks;
    hooks.coded = [p = s.get()](const CoderPool::Job& job, const std::vector<uint8_t>& out) { p->Coded(job, out); };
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
        net::IoResult r = listener_.Accept(&c, 100);
        Reap(false);
        if (r != net::IoResult::Ok) continue;
        size_t live = 0;
        {
            std::lock_guard<std::mutex> lock(m_);
            for (auto& k : conns_) live += !k->Dead();
        }
        if (live >= static_cast<size_t>(opt_.max_connections)) {
            // Over the cap: closed before anything is read or written, so
            // the receiver sees a refusal and tries again later.
            refused_connections_.fetch_add(1, std::memory_order_relaxed);
            debug::Once("sender connection cap " + std::to_string(port_),
                        "orvelin sender: a receiver was refused, " + std::to_string(opt_.max_connections) +
                            " connections is the most this sender takes (ndi.orvelin.sender.max_connections)");
            c.Close();
            continue;
        }
        debug::FaultPoint("sender accept");
        auto conn = std::make_unique<Connection>(this, std::move(c), next_connection_id_++);
        Connection* raw = conn.get();
        {
            std::lock_guard<std::mutex> lock(m_);
            conns_.push_back(std::move(conn));
        }
        raw->Start();
    }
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
        std::lock_guard<std::mutex> sending(send_m_);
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

void Sender::SendVideo(const NDIlib_video_frame_v2_t& f) {
    const uint32_t fourcc = static_cast<uint32_t>(f.FourCC);
    if (!f.p_data || !pixels::IsKnown(fourcc) || f.xres < 1 || f.yres < 1 || f.xres > kMaxDimension ||
        f.yres > kMaxDimension || static_cast<int64_t>(f.xres) * f.yres > kMaxPixels)
        return;
    const size_t stride = f.line_stride_in_bytes > 0 ? static_cast<size_t>(f.line_stride_in_bytes) : 0;
    if (pixels::PictureSize(fourcc, f.xres, f.yres, stride) == 0) return;
    int rate_n = f.frame_rate_N, rate_d = f.frame_rate_D;
    if (rate_n <= 0 || rate_d <= 0) {
        rate_n = 30000;
        rate_d = 1001;
    }
    if (clock_video_) Pace(rate_d, rate_n, &next_video_);

    std::lock_guard<std::mutex> sending(send_m_);
    const uint32_t sequence = ++video_sequence_;
    const int64_t now = NowUtc100ns();
    // Who gets what. Connections stay alive while send_m_ is held.
    targets_.clear();
    bool need_low = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        for (auto& c : conns_) {
            if (!c->active_) continue;
            const int32_t bw = c->Bandwidth();
            if (bw == kBandwidthAudioOnly || bw == kBandwidthMetadataOnly) continue;
            targets_.push_back(c.get());
            need_low = need_low || c->lowest_;
        }
    }
    if (targets_.empty()) return;  // nobody to send to: no copy at all

    size_t text = BoundedLength(f.p_metadata, kMaxMetadata);
    if (text > kMaxMetadata) text = 0;
    float aspect = f.picture_aspect_ratio;
    if (!(aspect >= 0.0f && aspect <= 100.0f)) aspect = 0.0f;
    int format = static_cast<int>(f.frame_format_type);
    if (format < 0 || format > 3) format = 1;

    VideoInfo vi;
    vi.fourcc = fourcc;
    vi.xres = f.xres;
    vi.yres = f.yres;
    vi.aspect = aspect;
    vi.rate_n = rate_n;
    vi.rate_d = rate_d;
    vi.format = format;
    vi.timecode = f.timecode == INT64_MAX ? now : f.timecode;
    vi.timestamp = now;
    vi.metadata_size = static_cast<uint32_t>(text);
    const size_t bytes = pixels::PictureSize(fourcc, f.xres, f.yres);
    vi.data_size = static_cast<uint32_t>(bytes);
    vi.sequence = sequence;
    uint8_t head[kHeaderSize + kMaxFixed];
    const size_t head_len = EncodeVideo(head, vi);
    const bool packed = stride == 0 || stride == pixels::PackedStride(fourcc, f.xres);
    const pixels::Picture src{fourcc, f.p_data, stride, f.xres, f.yres};

    // The reduced picture for low-bandwidth receivers, made once.
    int rw = 0, rh = 0;
    Packet* low = nullptr;
    VideoInfo li = vi;
    bool need_full = false;
    if (need_low && pixels::ReducedSize(f.xres, f.yres, 640, &rw, &rh)) {
        const uint32_t to = pixels::HasAlpha(fourcc) ? pixels::kBGRA : pixels::kBGRX;
        const size_t low_bytes = pixels::PictureSize(to, rw, rh);
        low = NewPacket();
        low->video = true;
        low->buf = buffers_.Acquire(low_bytes + text);
        if (!low->buf) {
            Unref(low);
            low = nullptr;
        } else {
            pixels::Convert(src, to, low->buf, rw, rh);
            if (text) std::memcpy(low->buf + low_bytes, f.p_metadata, text);
            low->data_len = low_bytes;
            low->text_len = text;
            li.xres = rw;
            li.yres = rh;
            li.fourcc = to;
            li.aspect = aspect > 0 ? aspect : static_cast<float>(f.xres) / static_cast<float>(f.yres);
            li.data_size = static_cast<uint32_t>(low_bytes);
            low->head_len = EncodeVideo(low->head, li);
        }
    }
    // Receivers of this machine get the picture (or the reduced one) in a
    // slot of their own ring.
    // Receivers granted compressed pictures get them from the coder.
    // (coded_ was written before the connection became active, under m_.)
    routes_.clear();
    bool code_full = false, code_low = false;
    for (Connection* c : targets_) {
        const bool reduced = c->lowest_ && low;
        Route r{Path::Tcp, 0};
        // A picture the receiver cannot take coded (16-bit to a receiver that
        // delivers 16 bits, an odd width to an older one) goes uncompressed.
        if (c->coded_ && CodesPicture(c->caps_, reduced ? li.fourcc : fourcc, reduced ? rw : f.xres)) {
            r.path = Path::Coded;
            code_low = code_low || reduced;
            code_full = code_full || !reduced;
        } else {
            r.path = c->PickSlot(reduced ? li.data_size : bytes, &r.slot);
        }
        routes_.push_back(r);
        need_full = need_full || ((r.path == Path::Tcp || r.path == Path::Coded) && !reduced);
    }

    // The full picture as one pooled copy that every connection's queue
    // shares; the call returns as soon as it is queued. Writing it from the
    // application's memory instead would tie the call to the slowest socket.
    Packet* full = nullptr;
    if (need_full) {
        full = NewPacket();
        full->video = true;
        full->buf = buffers_.Acquire(bytes + text);
        if (!full->buf) {
            Unref(full);
            full = nullptr;
        } else {
            if (packed) {
                std::memcpy(full->buf, f.p_data, bytes);
            } else {
                pixels::Convert(src, fourcc, full->buf);
            }
            if (text) std::memcpy(full->buf + bytes, f.p_metadata, text);
            full->data_len = bytes;
            full->text_len = text;
            std::memcpy(full->head, head, head_len);
            full->head_len = head_len;
        }
    }

    for (size_t i = 0; i < targets_.size(); ++i) {
        Connection* c = targets_[i];
        if (routes_[i].path == Path::Slot && c->lowest_ && low) {
            SendToSlot(c, routes_[i].slot, pixels::Picture{li.fourcc, low->buf, 0, rw, rh}, true, li, f.p_metadata);
        } else if (routes_[i].path == Path::Slot) {
            SendToSlot(c, routes_[i].slot, src, packed, vi, f.p_metadata);
        } else if (routes_[i].path == Path::Coded) {
            continue;  // the coder sends it
        } else if (routes_[i].path == Path::Skip) {
            ring_skipped_.fetch_add(1, std::memory_order_relaxed);
            video_dropped_.fetch_add(1, std::memory_order_relaxed);
        } else if (Packet* p = (c->lowest_ && low) ? low : full) {
            c->Push(p);
        }
    }
    if (code_full && full) {
        // One coded picture for each rate tier in use, shared by its connections.
        const TierPlan plan = PlanCodedTiers(vi, low != nullptr);
        for (int k = 0; k < plan.count; ++k) QueueCoding(full, vi, sequence, false, low == nullptr, k, plan.target[k]);
    }
    if (code_low && low) QueueCoding(low, li, sequence, true, false, 0, 0);
    Unref(full);
    Unref(low);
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
                         int tier, double target) {
    picture->refs.fetch_add(1);
    CoderPool::Job job{picture, picture->buf, vi, low, lowest_too, tier, target};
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
    coded_pictures_.fetch_add(1, std::memory_order_relaxed);
    PushCoded(p, job.vi, job.low, job.lowest_too, job.tier);
    Unref(p);
}

// The coded picture (or, when it could not be coded, the picture itself) to
// every connection granted that variant compressed.
void Sender::PushCoded(Packet* p, const VideoInfo& v, bool low, bool lowest_too, int tier) {
    std::lock_guard<std::mutex> sending(send_m_);  // connections stay alive
    std::lock_guard<std::mutex> lock(m_);
    for (auto& c : conns_) {
        if (!c->active_ || !c->coded_) continue;
        const int32_t bw = c->Bandwidth();
        if (bw == kBandwidthAudioOnly || bw == kBandwidthMetadataOnly) continue;
        if (low ? !c->lowest_ : ((c->lowest_ && !lowest_too) || c->tier_ != tier)) continue;
        if (!CodesPicture(c->caps_, v.fourcc, v.xres)) continue;  // got it uncompressed
        c->Push(p);
    }
}

void Sender::SendToSlot(Connection* c, uint32_t slot, const pixels::Picture& src, bool packed, const VideoInfo& vi,
                        const char* text) {
    SlotRef ref;
    uint8_t* dst = c->SlotAddress(slot, &ref);
    if (packed) {
        std::memcpy(dst, src.data, vi.data_size);
    } else {
        pixels::Convert(src, vi.fourcc, dst);
    }
    Packet* p = NewPacket();
    p->video = true;
    p->slot = static_cast<int32_t>(slot);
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
