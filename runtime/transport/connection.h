// One receiver of a sender: its socket, its queue of messages, its ring of
// this machine's shared memory, and what its link carries. Internal to the
// sender (transport/sender.cpp and the files of its parts).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "net/tcp.h"
#include "transport/link_meter.h"
#include "transport/protocol.h"
#include "transport/ring.h"
#include "transport/sender.h"

namespace ndirt::transport {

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
    // A part of a picture sent stripe by stripe (CodedStripe): which picture
    // (0: a whole message), and whether it is its first or last part. A
    // queue loses such a picture whole, or not at all.
    uint64_t picture = 0;
    bool first = false, last = false;
};

// A connected receiver. The reader thread does the handshake and then reads
// tally and keep-alives. Until the receiver's first message after the
// Welcome the connection is in its handshake: it holds a place of the
// sender's handshake budget (transport/handshake.h), not of its receivers,
// and gets nothing but keep-alives; the writer thread is the only one that writes to the
// socket, emptying the queue onto it. The application's send calls only
// queue, so a receiver that reads slowly (or not at all) delays nobody but
// itself: its queue loses its oldest waiting picture instead.
//
// Locking: m_ (this connection's) is taken last. What the sender reads to
// choose its receivers (active_, lowest_, coded_, caps_, tally_) is written
// under Sender::m_; the ring is written under Sender::send_m_ and m_.
class Sender::Connection {
public:
    Connection(Sender* s, net::TcpSocket sock, uint64_t id);
    ~Connection() { Join(); }

    const uint64_t id_;  // unique within the sender: how the ring maker finds it again

    void Start();
    // Ends the connection (either thread or the owner may call it).
    void Die();
    void Join();
    bool Dead();
    int32_t Bandwidth();

    // Queues a message and returns at once; a full queue loses its oldest
    // waiting video first (counted). What the writer has begun is not in the
    // queue any more, so it always finishes.
    void Push(Packet* p);

    // How the next picture of `bytes` goes to this receiver: through a slot of
    // its ring (*slot, now busy), over TCP (no ring, one being made or
    // offered but not yet accepted, or a slot given back by a Release not
    // read yet), or not at all (every slot held: skipped).
    // Asks the ring maker for a new ring when there is none or the picture
    // outgrew it. Called by a sending application thread under
    // Sender::send_m_, the only one that writes rings.
    Path PickSlot(uint64_t bytes, uint32_t* slot);
    // Where a slot picked by PickSlot lies (same thread, send_m_ held).
    uint8_t* SlotAddress(uint32_t slot, SlotRef* ref);
    int BusySlots();
    void FreeSlot(uint32_t gen, int32_t slot);

    // What this connection's link carries (fed by the writer thread).
    double LinkTarget() const { return meter_.Target(); }

    // The ring maker's work for this connection: a new ring, offered to the
    // receiver (until it answers, pictures keep going over TCP). The offer is
    // never dropped from a full queue. Called with Sender::send_m_ held.
    void InstallRing(BudgetRing ring);
    // No ring could be made (or the sender's ring memory is spent): this
    // connection stays on TCP.
    void RingRefused();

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
    using Clock = std::chrono::steady_clock;
    enum class RingState { None, Making, Offered, Active, Off };

    void PushLocked(Packet* p);
    // A picture waiting in the queue: a whole one, or the first part of one.
    static bool Counts(const Packet* p) { return p->video && (!p->picture || p->first); }
    // Removes every waiting part of `picture` (none begun), counted as one lost picture.
    void DropPicture(uint64_t picture);
    static size_t PacketBytes(const Packet* p) { return p->head_len + p->data_len + p->text_len; }
    // A free slot of the ring, now busy (under m_, with a ring).
    bool TakeSlotLocked(uint32_t* slot);
    void FreeSlotLocked(uint32_t gen, int32_t slot);
    // The receiver's answer to an offer. False: a violation.
    bool OnRingReply(const Message& m);
    // A slot the receiver is done with. False: a violation.
    bool OnRelease(const Message& m);
    // The handshake is over: this connection leaves the handshake budget and
    // becomes a receiver, unless the budget ended it already or the
    // receivers' cap is full. False: it ends.
    bool Enter(const Message& hello, bool same_machine);
    // False when nothing could be dropped.
    bool DropOldest(bool video_only);
    void ReadLoop();
    void WriteLoop();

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
    // Pictures sent part by part: the one whose parts this queue takes now
    // (its first part came here) and whether it was lost (its later parts are
    // then left out), and the one the writer has begun (never dropped).
    uint64_t part_of_ = 0;
    bool part_lost_ = false;
    uint64_t writing_ = 0;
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

}  // namespace ndirt::transport
