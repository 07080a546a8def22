// The sending end of the stream: a TCP listener, one connection per receiver
// with a queue of its own (a slow receiver drops its own oldest video and
// slows nobody else), and the advertisement on the network.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "discovery/discovery.h"
#include "net/tcp.h"
#include "pixels/convert.h"
#include "transport/coder_pool.h"
#include "transport/compression.h"
#include "transport/handshake.h"
#include "transport/pool.h"
#include "transport/protocol.h"
#include "transport/ring.h"
#include "transport/tiers.h"

namespace ndirt::transport {

constexpr int kDefaultMaxConnections = 32;
constexpr uint64_t kDefaultRingMemory = uint64_t{512} << 20;

struct SenderOptions {
    std::string bind_ip = "0.0.0.0";
    uint16_t first_port = 5961;  // the first port tried; 0 lets the system choose
    int port_count = 200;
    bool advertise = true;
    int idle_ms = kIdleMs;
    int keepalive_ms = kKeepAliveMs;
    int stall_ms = kStallMs;
    size_t video_queue = 2;  // video frames waiting per connection
    size_t queue = 64;       // messages waiting per connection
    // Pictures to receivers of this machine through a shared-memory ring of
    // this many slots per connection, made in `ring_dir`.
    bool ring = true;
    uint32_t ring_slots = 6;
    std::string ring_dir = kRingDir;
    // What one sender may hold ("ndi.orvelin.sender" in the settings): a
    // receiver beyond max_connections is refused (its connection closed at
    // once), and a ring that would take the sender past ring_memory bytes is
    // not made (that receiver gets its pictures over TCP).
    int max_connections = kDefaultMaxConnections;
    uint64_t ring_memory = kDefaultRingMemory;
    // Connections still in their handshake (transport/handshake.h), apart
    // from max_connections: at most `handshakes` of them, `handshakes_per_address`
    // from one peer address, each given handshake_ms to finish.
    int handshakes = kDefaultHandshakes;
    int handshakes_per_address = kDefaultHandshakesPerAddress;
    int handshake_ms = kDefaultSenderHandshakeMs;
    std::string machine;  // this machine's name; empty: the settings' or the host name
    // Compressed pictures ("ndi.orvelin.video" in the settings): per connection,
    // by UseCoded (transport/compression.h).
    Compression compression = Compression::Auto;
    int quality = 0;      // JPEG quality 1..100; 0: chosen by the rate controller
    int target_mbps = 0;  // 0: the default target for the picture rate
    // Compressed pictures leave stripe by stripe, each as soon as it is coded,
    // to receivers that take them so (Hello kCapStripes); false: whole.
    bool stripes = true;
};

class Sender {
public:
    // Null when no port could be opened.
    static std::unique_ptr<Sender> Create(const NDIlib_send_create_t& settings, const SenderOptions& options = {});
    ~Sender();

    void SendVideo(const NDIlib_video_frame_v2_t& frame);
    void SendAudio(const NDIlib_audio_frame_v2_t& frame);
    void SendMetadata(const NDIlib_metadata_frame_t& frame);
    bool GetTally(NDIlib_tally_t* tally, uint32_t timeout_ms);
    int GetConnections(uint32_t timeout_ms);
    // Connections whose receivers were granted compressed pictures in the handshake.
    int CodedConnections();

    uint16_t Port() const { return port_; }
    // Pictures that connection queues lost (oldest first) because their
    // receivers read too slowly, since creation.
    // Pictures skipped for a ring connection whose slots its receiver all
    // held count here too.
    int64_t VideoDropped() const { return video_dropped_.load(std::memory_order_relaxed); }
    // Pictures that went through a ring (one per receiver), and those skipped
    // because every slot of the receiver's ring was held.
    int64_t RingPictures() const { return ring_pictures_.load(std::memory_order_relaxed); }
    int64_t RingSkipped() const { return ring_skipped_.load(std::memory_order_relaxed); }
    // Pictures for a ring receiver sent over TCP instead, because every slot
    // was held but a Release had arrived that was not read yet.
    int64_t RingDetours() const { return ring_detours_.load(std::memory_order_relaxed); }
    // "MACHINE (Source)" as advertised (or as it would be).
    std::string FullName() const { return full_name_; }
    // Pictures the coder lost (oldest first) because it fell behind, or could
    // not code within the target; counted in VideoDropped() too.
    int64_t CoderDropped() const { return coder_dropped_.load(std::memory_order_relaxed); }
    // Coded pictures made (one per variant and picture, however many receive it).
    int64_t CodedPictures() const { return coded_pictures_.load(std::memory_order_relaxed); }
    // Ring offers queued, receivers refused for the connection cap, and rings
    // not made for the ring memory cap, since creation.
    int64_t RingOffers() const { return ring_offers_.load(std::memory_order_relaxed); }
    int64_t RefusedConnections() const { return refused_connections_.load(std::memory_order_relaxed); }
    int64_t RingsOverBudget() const { return rings_over_budget_.load(std::memory_order_relaxed); }
    // Connections ended in their handshake since creation: to make room for
    // another (the handshake budget or its address's share was full), and
    // because their time ran out.
    int64_t HandshakesRefused() const { return handshakes_refused_.load(std::memory_order_relaxed); }
    int64_t HandshakesExpired() const { return handshakes_expired_.load(std::memory_order_relaxed); }
    // Connections in their handshake now.
    int Handshakes();
    // The handshake budget's limits in force (the options', checked).
    HandshakeLimits HandshakeCaps() const { return {opt_.handshakes, opt_.handshakes_per_address, opt_.handshake_ms}; }
    // The bytes of the rings this sender holds now, and the slots of them
    // that hold a picture (queued, sent, or held by a receiver).
    uint64_t RingMemory();
    int RingSlotsBusy();
    // Rate tiers the last picture was coded for (0: none coded).
    int CodedTiers() const { return coded_tiers_.load(std::memory_order_relaxed); }
    // The rate (bits a second) tier k (0: the fastest) of the last picture was coded for.
    double TierTarget(int k) const {
        return k >= 0 && k < kMaxTiers ? tier_target_[k].load(std::memory_order_relaxed) : 0.0;
    }

    // A message queued for the connections, and a connected receiver
    // (both in transport/connection.h).
    struct Packet;
    class Connection;
    // Gives a ring's bytes back to the sender's ring memory when it goes.
    struct RingGiveBack {
        Sender* s = nullptr;
        void operator()(RingWriter* r) const;
    };
    using BudgetRing = std::unique_ptr<RingWriter, RingGiveBack>;

private:
    // Rings are made by a thread of their own (reserving a large ring's
    // memory takes long), asked for by the sending application threads.
    void QueueRing(uint64_t connection, uint64_t slot_size);
    void MakerLoop();
    void StopMaker();
    // The ring's reason for a connection staying on TCP, once per sender.
    void RingNote(const std::string& line);
    Sender() = default;
    void AcceptLoop();
    // The accept thread's part of the handshake budget: a new connection
    // admitted (and the one it displaces ended), and those whose time ran out ended.
    void AdmitHandshake(std::unique_ptr<Connection> conn, const std::string& address);
    void ExpireHandshakes();
    // Ends these connections (the accept thread, with m_ not held).
    void EndConnections(const std::vector<uint64_t>& ids);
    // A connection's reader found its handshake's time run out before the
    // accept thread ended it: counted as the budget's (a reader thread).
    void HandshakeLate(uint64_t id);
    // Said once per sender, on the first connection the handshake budget ended.
    void HandshakeNote();
    // A receiver refused for the connection cap: counted, said once.
    void RefuseReceiver();
    // How long the accept thread may wait for a connection (m_ not held).
    int AcceptWaitMs();
    void Reap(bool all);
    Packet* NewPacket();
    void Unref(Packet* p);
    void Publish(Packet* p, bool is_video, bool is_audio);
    // The phases of SendVideo, in their order. The ones after StampVideo run
    // under send_m_ and work on targets_ and routes_.
    struct OutgoingVideo;
    // False for a picture that cannot be sent.
    static bool CheckVideo(const NDIlib_video_frame_v2_t& f);
    // What goes out for a picture that passed the check.
    static void DescribeVideo(const NDIlib_video_frame_v2_t& f, OutgoingVideo* v);
    // The picture's number and times.
    void StampVideo(int64_t timecode, OutgoingVideo* v);
    // The connections that take video (targets_); false when there is none.
    bool ChooseTargets(OutgoingVideo* v);
    // How each target gets the picture (routes_), and which copies that needs.
    void ChooseRoutes(OutgoingVideo* v);
    // The pixels of every copy: the pooled ones and the ring slots picked.
    void ConvertVideo(const OutgoingVideo& v);
    // Each target's picture queued on its connection (a slot's descriptor, or
    // a pooled copy), or its skip counted.
    void RouteVideo(const OutgoingVideo& v);
    // The pooled copies that go compressed, to the coder.
    void CodeVideo(const OutgoingVideo& v);
    // A pooled copy of a picture with its header and text, its pixels still
    // to be written; null when the pool is spent.
    Packet* VideoCopy(const VideoInfo& vi, const char* text);
    // The descriptor of a picture written into a ring slot, queued.
    void PushSlotRef(Connection* c, const SlotRef& ref, const VideoInfo& vi, const char* text);
    void TallyChanged();
    // Compressed pictures: queued by the sending application threads, coded
    // once per variant by the coder (coder_pool.h), shared by every connection
    // that was granted that variant compressed.
    TierPlan PlanCodedTiers(const VideoInfo& vi, bool reduced);
    void QueueCoding(Packet* picture, const VideoInfo& vi, uint32_t sequence, bool low, bool lowest_too, int tier,
                     double target, bool stream);
    void Coded(const CoderPool::Job& job, const std::vector<uint8_t>& coded);
    // `streamed`: the connections that take stripes got the picture part by part already.
    void PushCoded(Packet* p, const VideoInfo& v, bool low, bool lowest_too, int tier, bool streamed = false);
    // One part of a picture coded stripe by stripe, to the connections of its
    // variant that take stripes (coder thread).
    void CodedPart(const CoderPool::Job& job, const StripeInfo& s, const std::vector<uint8_t>& bytes);
    // Whether this connection takes the pictures of `variant` (the coder's) and takes them stripe by stripe.
    bool Streams(const Connection* c) const;
    // Whether any connection coded for this variant takes stripes (send_m_ held).
    bool StreamsVariant(const OutgoingVideo& v, bool low, int tier) const;
    void StopCoder();
    // Sleeps until *next, then moves *next on by num/den seconds.
    void Pace(int64_t num, int64_t den, std::chrono::steady_clock::time_point* next);
    friend class Connection;

    SenderOptions opt_;
    std::string name_;       // written once at creation
    std::string full_name_;  // written once at creation
    std::string machine_;    // written once at creation
    bool clock_video_ = false, clock_audio_ = false;
    uint16_t port_ = 0;
    net::TcpSocket listener_;  // used by the accept thread only, after creation
    std::unique_ptr<discovery::Advertisement> advert_;
    std::thread accept_thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> video_dropped_{0};  // added to by the connections
    std::atomic<int64_t> ring_pictures_{0};  // added to by the sending application threads
    std::atomic<int64_t> ring_skipped_{0};   // added to by the sending application threads
    std::atomic<int64_t> ring_detours_{0};   // added to by the sending application threads
    std::atomic<int64_t> coder_dropped_{0};  // added to by the sending application threads and the coder
    std::atomic<int64_t> coded_pictures_{0}; // added to by the coder thread
    // The coder thread's: the picture whose parts it hands out now (a number
    // that tells one picture's parts from another's in the queues), and
    // whether a part of it could not be made (the rest then stays back).
    uint64_t part_picture_ = 0;
    bool part_broken_ = false;
    bool parts_sent_ = false;  // every part of the current picture went out
    std::atomic<int64_t> ring_offers_{0};
    std::atomic<int64_t> refused_connections_{0};
    std::atomic<int64_t> rings_over_budget_{0};
    std::atomic<int64_t> handshakes_refused_{0};  // added to by the accept thread
    std::atomic<int64_t> handshakes_expired_{0};  // added to by the accept thread and the readers
    std::atomic<bool> ring_noted_{false};
    std::atomic<bool> handshake_noted_{false};
    // The ring maker's queue, guarded by maker_m_: (connection id, slot size).
    // Started by the first request, joined by the destructor.
    std::mutex maker_m_;
    std::condition_variable maker_cv_;
    std::vector<std::pair<uint64_t, uint64_t>> maker_jobs_;
    bool maker_stop_ = false;
    std::thread maker_thread_;
    // Ring memory in use, guarded by budget_m_.
    std::mutex budget_m_;
    uint64_t ring_bytes_ = 0;
    uint64_t next_connection_id_ = 1;  // used by the accept thread only
    // The coder: made at creation, stopped by the destructor.
    std::unique_ptr<CoderPool> coder_;

    BufferPool buffers_;  // locks itself
    std::mutex packets_m_;
    std::vector<Packet*> free_packets_;  // guarded by packets_m_
    std::vector<std::unique_ptr<Packet>> all_packets_;  // guarded by packets_m_

    // Connections and the state derived from them. Guarded by m_; cv_ signals
    // changes of the connection count and of the tally.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Connection>> conns_;
    int active_ = 0;
    HandshakeBudget handshakes_;  // the connections of conns_ still in their handshake
    NDIlib_tally_t tally_{};
    bool tally_changed_ = false;

    // Held by the application's send calls; connections are not removed meanwhile.
    std::mutex send_m_;
    std::vector<Connection*> targets_;  // guarded by send_m_
    // How one receiver gets a picture: a ring slot, TCP, or skipped (its ring's slots all held).
    enum class Path : uint8_t { Tcp, Slot, Skip, Coded };
    struct Route {
        Path path;
        SlotRef ref;  // Slot: the slot picked, then where it lies
    };
    std::vector<Route> routes_;  // guarded by send_m_: how each of targets_ gets the picture
    // Guarded by send_m_: the connections of the full coded picture, their rates and tiers.
    std::vector<Connection*> tier_conns_;
    std::vector<double> tier_wanted_;
    std::vector<int> tier_of_;
    std::atomic<int> coded_tiers_{0};
    std::atomic<double> tier_target_[kMaxTiers]{{0.0}, {0.0}, {0.0}};  // kMaxTiers of them
    uint32_t video_sequence_ = 0;  // guarded by send_m_: pictures accepted (numbers coded pictures)

    // Pacing state: written by the sending application threads under pace_m_.
    std::mutex pace_m_;
    std::chrono::steady_clock::time_point next_video_{}, next_audio_{};
};

}  // namespace ndirt::transport
