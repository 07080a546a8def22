#include "transport/connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "debug/channel.h"
#include "debug/guard.h"
#include "transport/compression.h"
#include "transport/locality.h"

namespace ndirt::transport {

namespace {

// The sender end never receives message bodies.
class NoBodies : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t) override { return nullptr; }
};

}  // namespace

Sender::Connection::Connection(Sender* s, net::TcpSocket sock, uint64_t id)
    : id_(id), s_(s), sock_(std::move(sock)), shm_(nullptr, RingGiveBack{s}) {
    ring_.resize(s->opt_.queue < 4 ? 4 : s->opt_.queue);
}

void Sender::Connection::Start() {
    // Either thread failing ends this connection, as a broken socket would.
    reader_ = std::thread([this] {
        debug::GuardThread("sender connection reader", [this] { ReadLoop(); }, [this] { Die(); }, {});
    });
    writer_ = std::thread([this] {
        debug::GuardThread("sender connection writer", [this] { WriteLoop(); }, [this] { Die(); }, {});
    });
}

void Sender::Connection::Die() {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (dead_) return;
        dead_ = true;
    }
    cv_.notify_all();
    {
        std::lock_guard<std::mutex> lock(s_->m_);
        s_->handshakes_.Leave(id_);  // its place, when it was still in its handshake
        if (active_) {
            active_ = false;
            s_->active_--;
            s_->TallyChanged();
            s_->cv_.notify_all();
        }
    }
    sock_.Shutdown();
}

void Sender::Connection::Join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
}

bool Sender::Connection::Dead() {
    std::lock_guard<std::mutex> lock(m_);
    return dead_;
}

int32_t Sender::Connection::Bandwidth() {
    std::lock_guard<std::mutex> lock(m_);
    return bandwidth_;
}

void Sender::Connection::Push(Packet* p) {
    std::unique_lock<std::mutex> lock(m_);
    PushLocked(p);
    lock.unlock();
    cv_.notify_all();
}

Sender::Path Sender::Connection::PickSlot(uint64_t bytes, uint32_t* slot) {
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
    if (TakeSlotLocked(slot)) return Path::Slot;
    // Every slot held, by the Releases read so far. A Release that has
    // arrived but that the reader has not read yet (its thread not run
    // yet on a busy machine) gave its slot back all the same: then this
    // picture goes over TCP rather than being lost. The socket is looked
    // at with the lock left, so that a Release being read now is applied.
    const uint32_t gen = ring_gen_;
    lock.unlock();
    uint8_t unread[512];  // Releases (20 bytes), with any keep-alive or tally between them
    const uint32_t released = ReleasesIn(unread, sock_.Peek(unread, sizeof unread), gen);
    lock.lock();
    if (dead_ || ring_state_ != RingState::Active || gen != ring_gen_) return Path::Tcp;
    if (TakeSlotLocked(slot)) return Path::Slot;
    for (uint32_t k = 0; k < shm_->Slots(); ++k) {
        if (!busy_[k] || !(released & (1u << k))) continue;
        s_->ring_detours_.fetch_add(1, std::memory_order_relaxed);
        return Path::Tcp;
    }
    return Path::Skip;
}

bool Sender::Connection::TakeSlotLocked(uint32_t* slot) {
    for (uint32_t i = 0; i < shm_->Slots(); ++i) {
        const uint32_t k = (next_slot_ + i) % shm_->Slots();
        if (busy_[k]) continue;
        busy_[k] = true;
        next_slot_ = k + 1;
        *slot = k;
        return true;
    }
    return false;
}

uint8_t* Sender::Connection::SlotAddress(uint32_t slot, SlotRef* ref) {
    std::lock_guard<std::mutex> lock(m_);
    ref->generation = ring_gen_;
    ref->slot = slot;
    ref->offset = shm_->Offset(slot);
    return shm_->Slot(slot);
}

int Sender::Connection::BusySlots() {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    if (shm_)
        for (uint32_t i = 0; i < shm_->Slots(); ++i) n += busy_[i];
    return n;
}

void Sender::Connection::FreeSlot(uint32_t gen, int32_t slot) {
    std::lock_guard<std::mutex> lock(m_);
    FreeSlotLocked(gen, slot);
}

void Sender::Connection::PushLocked(Packet* p) {
    if (!ready_ || dead_) {
        FreeSlotLocked(p->gen, p->slot);
        return;
    }
    if (p->picture) {
        if (p->first) {
            part_of_ = p->picture;
            part_lost_ = false;
        } else if (p->picture != part_of_ || part_lost_) {
            return;  // its first part never came here, or its picture was lost whole
        }
    }
    if (Counts(p) && videos_ >= s_->opt_.video_queue) DropOldest(true);
    if (count_ == ring_.size() && !DropOldest(false)) {
        // Nothing in the queue may be dropped (offers, a picture begun): this one goes.
        FreeSlotLocked(p->gen, p->slot);
        if (p->picture) {
            // Its picture goes no further here: its waiting parts leave
            // with it (a picture begun is finished by the receiver's rule).
            if (!part_lost_) {
                part_lost_ = true;
                if (p->picture != writing_) {
                    DropPicture(p->picture);
                } else {
                    s_->video_dropped_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        } else if (p->video) {
            s_->video_dropped_.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    p->refs.fetch_add(1);
    ring_[(head_ + count_) % ring_.size()] = p;
    ++count_;
    if (Counts(p)) ++videos_;
    queued_bytes_ += PacketBytes(p);
    meter_.Offered(PacketBytes(p));
}

void Sender::Connection::FreeSlotLocked(uint32_t gen, int32_t slot) {
    if (slot >= 0 && shm_ && gen == ring_gen_ && static_cast<uint32_t>(slot) < shm_->Slots()) busy_[slot] = false;
}

void Sender::Connection::InstallRing(BudgetRing ring) {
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

void Sender::Connection::RingRefused() {
    BudgetRing old(nullptr, RingGiveBack{s_});
    std::lock_guard<std::mutex> lock(m_);
    ring_state_ = RingState::Off;
    old = std::move(shm_);
}

bool Sender::Connection::OnRingReply(const Message& m) {
    std::lock_guard<std::mutex> lock(m_);
    if (m.ref.generation > ring_gen_) return false;
    if (m.ref.generation != ring_gen_ || ring_state_ != RingState::Offered) return true;  // an old ring's
    ring_state_ = m.ok ? RingState::Active : RingState::Off;
    if (!m.ok) s_->RingNote("orvelin sender: a receiver of this machine could not map its ring; pictures over TCP");
    return true;
}

bool Sender::Connection::OnRelease(const Message& m) {
    std::lock_guard<std::mutex> lock(m_);
    if (m.ref.generation > ring_gen_) return false;
    if (m.ref.generation == ring_gen_ && shm_ && m.ref.slot >= shm_->Slots()) return false;
    FreeSlotLocked(m.ref.generation, static_cast<int32_t>(m.ref.slot));
    return true;
}

void Sender::Connection::DropPicture(uint64_t picture) {
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
        Packet* p = ring_[(head_ + i) % ring_.size()];
        if (p->picture != picture) {
            ring_[(head_ + kept++) % ring_.size()] = p;
            continue;
        }
        queued_bytes_ -= PacketBytes(p);
        if (Counts(p)) --videos_;
        s_->Unref(p);
    }
    count_ = kept;
    if (picture == part_of_) part_lost_ = true;  // its later parts are left out too
    s_->video_dropped_.fetch_add(1, std::memory_order_relaxed);
    meter_.Lost();
}

bool Sender::Connection::DropOldest(bool video_only) {
    for (size_t i = 0; i < count_; ++i) {
        Packet* p = ring_[(head_ + i) % ring_.size()];
        if ((video_only && !p->video) || p->keep) continue;
        if (p->picture) {
            // A picture sent part by part is lost whole, from its first
            // part, and only when the writer has not begun it.
            if (!p->first || p->picture == writing_) continue;
            DropPicture(p->picture);
            return true;
        }
        for (size_t j = i; j + 1 < count_; ++j)
            ring_[(head_ + j) % ring_.size()] = ring_[(head_ + j + 1) % ring_.size()];
        --count_;
        queued_bytes_ -= PacketBytes(p);
        if (Counts(p)) {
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

void Sender::Connection::ReadLoop() {
    SocketSource src(sock_);
    NoBodies store;
    Message msg;
    // The handshake budget ends the handshake in time (the accept thread);
    // this reader's own time-out only stands in when that thread is late.
    const int handshake_ms = 2 * s_->opt_.handshake_ms;
    ReadStatus st = ReadMessage(src, Role::Sender, store, &msg, handshake_ms, handshake_ms);
    if (st != ReadStatus::Ok || msg.kind != Kind::Hello) {
        if (st == ReadStatus::Idle || st == ReadStatus::Stalled) s_->HandshakeLate(id_);
        Die();
        return;
    }
    // A version 1 receiver is answered, and served, in version 1.
    const Message hello = msg;
    // The name is the peer's claim; its address shows where it runs.
    const bool same_machine = ProvenSameMachine(hello.machine, s_->machine_, sock_.PeerAddress());
    uint8_t welcome[kHeaderSize + kMaxFixed];
    size_t n = hello.version >= 2 ? EncodeWelcome2(welcome, s_->full_name_.c_str(), s_->machine_.c_str())
                                  : EncodeWelcome(welcome, s_->full_name_.c_str());
    if (sock_.WriteAll(welcome, n, s_->opt_.stall_ms) != net::IoResult::Ok) {
        Die();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        if (dead_) return;
        version_ = hello.version;
        numbered_ = hello.version >= 2 && (hello.caps & kCapNumbered) != 0;
        same_host_ = hello.version >= 2 && s_->opt_.ring && kCanMapRings && (hello.caps & kCapRing) && same_machine;
        bandwidth_ = hello.bandwidth;
        ready_ = true;
        last_send_ = Clock::now();
    }
    cv_.notify_all();
    // The handshake ends with the receiver's first message after the
    // Welcome: a peer that sent a Hello and nothing more is not a receiver yet.
    bool receiver = false;
    for (;;) {
        st = ReadMessage(src, Role::Sender, store, &msg, receiver ? s_->opt_.idle_ms : handshake_ms, s_->opt_.stall_ms,
                         hello.version);
        debug::FaultPoint("sender connection reader");
        if (!receiver && (st == ReadStatus::Idle || st == ReadStatus::Stalled)) s_->HandshakeLate(id_);
        if (st != ReadStatus::Ok || msg.kind == Kind::Hello) break;
        if (!receiver && !(receiver = Enter(hello, same_machine))) break;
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

bool Sender::Connection::Enter(const Message& hello, bool same_machine) {
    std::lock_guard<std::mutex> lock(s_->m_);
    // Ended by the handshake budget meanwhile: it is closing.
    if (!s_->handshakes_.Leave(id_)) return false;
    if (s_->active_ >= s_->opt_.max_connections) {
        // Others finished their handshakes first.
        s_->RefuseReceiver();
        return false;
    }
    active_ = true;
    lowest_ = hello.bandwidth == kBandwidthLowest;
    coded_ = UseCoded(s_->opt_.compression, hello.caps, same_machine);
    caps_ = hello.version >= 2 ? hello.caps : 0;
    s_->active_++;
    s_->cv_.notify_all();
    return true;
}

void Sender::Connection::WriteLoop() {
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
        if (Counts(p)) --videos_;
        if (p->picture) writing_ = p->last ? 0 : p->picture;  // its other parts now go out whatever happens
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

}  // namespace ndirt::transport
