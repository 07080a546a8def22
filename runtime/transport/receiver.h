// The receiving end of the stream: one network thread per receiver connects
// (by address, or by name through discovery), reads messages into pooled
// buffers, converts pixels to what the application asked for, and fills a
// bounded queue that the application captures from.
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
#include "net/tcp.h"
#include "codec/jpeg.h"
#include "transport/compression.h"
#include "transport/pool.h"
#include "transport/protocol.h"
#include "transport/ring.h"

namespace ndirt::transport {

// Room for seven pictures of the largest size (8192 x 4320 BGRA): four
// waiting, one being decoded, two held by the application.
constexpr size_t kDefaultPictureMemory = size_t{1024} << 20;
// Free buffers up to this size are always kept; larger ones only while the
// pictures are at least half their size.
constexpr size_t kKeepBuffers = size_t{16} << 20;

struct ReceiverOptions {
    int handshake_ms = kHandshakeMs;
    int idle_ms = kIdleMs;
    int keepalive_ms = kKeepAliveMs;
    int stall_ms = kStallMs;
    int connect_ms = 2000;
    int resolve_ms = 1000;
    int backoff_min_ms = 100;
    int backoff_max_ms = 2000;
    size_t max_video = 4;  // frames waiting for the application
    size_t max_audio = 32;
    size_t max_metadata = 64;
    // "adapters.allowed": connections leave from the first allowed adapter
    // that can reach the sender, and none is made to a sender that none of
    // them can reach. Empty: any adapter.
    std::vector<std::string> allowed_adapters;
    // Map the shared-memory rings of senders on this machine (the same
    // machine name, without regard to case).
    bool ring = true;
    std::string machine;  // this machine's name; empty: the settings' or the host name
    // Whether this receiver asks for compressed pictures (its Hello's capability bits).
    Compression compression = Compression::Auto;
    // "picture_memory_mb": the most memory the receiver holds for frames (the
    // pool's buffers: pictures being decoded, waiting, held by the
    // application; and the decoder's working picture). A coded picture that
    // would go over is dropped (received and dropped) before memory is taken
    // for it; a coded message larger than the whole budget is refused (the
    // connection ends, as for any body there is no room for).
    size_t picture_memory = kDefaultPictureMemory;
};

class Receiver {
public:
    explicit Receiver(const NDIlib_recv_create_v3_t& settings, const ReceiverOptions& options = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void Connect(const NDIlib_source_t* source);
    NDIlib_frame_type_e Capture(NDIlib_video_frame_v2_t* video, NDIlib_audio_frame_v2_t* audio,
                                NDIlib_metadata_frame_t* metadata, uint32_t timeout_ms);
    void FreeVideo(const NDIlib_video_frame_v2_t* video);
    void FreeAudio(const NDIlib_audio_frame_v2_t* audio);
    void FreeMetadata(const NDIlib_metadata_frame_t* metadata);
    bool SetTally(const NDIlib_tally_t* tally);
    void GetPerformance(NDIlib_recv_performance_t* total, NDIlib_recv_performance_t* dropped);
    int Connections();

    // What the frame pool holds (for tests of bounded memory).
    size_t PoolBytes() const { return pool_.Bytes(); }
    // Pictures that came through a shared-memory ring, since creation.
    int64_t RingFrames() const { return ring_frames_.load(std::memory_order_relaxed); }
    // Pictures that came compressed (CodedVideo), good or bad.
    int64_t CodedFrames() const { return coded_frames_.load(std::memory_order_relaxed); }
    // Frames handed out straight from a ring (or waiting) and not yet freed.
    size_t HeldSlots();

    struct Item {
        NDIlib_frame_type_e type = NDIlib_frame_type_none;
        NDIlib_video_frame_v2_t video{};
        NDIlib_audio_frame_v2_t audio{};
        NDIlib_metadata_frame_t metadata{};
        uint8_t* buf = nullptr;  // pooled; for a picture in a ring only its metadata text
        bool ring = false;       // video.p_data lies in a ring slot (see held_)
    };
    class Store;

private:
    struct Target {
        std::string name;
        std::string address;
        uint64_t generation = 0;
    };
    void Run();
    enum class Opened { Ok, Unreachable, Closed, Failed, Left };
    Opened Open(const Target& t, const std::string& address, const std::string& local, uint8_t version, Store& store,
                Message* welcome, ReadStatus* handshake);
    bool Session(const Target& t, const std::string& address, Store& store, bool* was_connected);
    bool Serve(const Target& t, uint8_t version, bool same_host, Store& store);
    bool Deliver(const Message& m, Store& store);
    void ReportForeignPeer(const Target& t, const std::string& address, ReadStatus st);
    bool DeliverVideo(const Message& m, Store& store, Item* it);
    uint8_t* DecodeCoded(const VideoInfo& v, const uint8_t* coded, uint32_t to, size_t bytes);
    void CountBadPicture();
    bool OnStripe(const Message& m, Store& store);
    void BeginStripes(const VideoInfo& v);
    uint8_t* TakePicture(size_t bytes);
    void KeepFor(size_t picture_bytes);
    void DropPartial();
    uint8_t CodedCaps() const;
    void CountGap(uint32_t sequence);
    bool DoubleLines(uint32_t to, const VideoInfo& v, const uint8_t* text, const uint8_t** pic, uint8_t** buf,
                     size_t* bytes);
    bool OnOffer(const Message& m, bool same_host);
    bool CheckRef(const Message& m) const;
    void Hold(const SlotRef& ref, const uint8_t* pic, uint8_t* text);
    void FreeItem(const Item& it);
    void ReleaseHeld(const void* data);
    void SendRelease(uint32_t generation, uint32_t slot, uint64_t session);
    void Push(const Item& item);
    bool Retargeted(uint64_t generation);
    void SleepBackoff(int ms, uint64_t generation);

    const ReceiverOptions opt_;
    const int color_format_;
    const int32_t bandwidth_;
    const bool allow_fields_;  // false: fields are made progressive before delivery
    const std::string recv_name_;
    const std::string machine_;
    BufferPool pool_;  // locks itself

    // Target and life. Guarded by target_m_.
    std::mutex target_m_;
    std::condition_variable target_cv_;
    Target target_;
    bool stop_ = false;

    // The live connection. The network thread owns the socket; the
    // application thread writes tally messages and shuts it down under sock_m_.
    std::mutex sock_m_;
    net::TcpSocket sock_;
    bool connected_ = false;          // guarded by sock_m_
    bool has_tally_ = false;          // guarded by sock_m_
    NDIlib_tally_t tally_{};          // guarded by sock_m_
    uint64_t session_ = 0;            // guarded by sock_m_: counts connections made
    uint8_t version_ = kVersion;      // guarded by sock_m_: the connection's protocol version
    std::atomic<int> connections_{0};

    // The session's ring and its generation: network thread only.
    std::shared_ptr<RingView> shm_;
    uint32_t shm_gen_ = 0;
    bool ring_noted_ = false;  // why a ring was refused, said once per receiver (network thread)
    uint64_t cur_session_ = 0;  // network thread only: session_ of the live connection
    // Slots whose pictures the application has (or that wait for it). Each
    // keeps its ring mapped; freeing the frame tells the sender the slot is
    // free again. Guarded by held_m_.
    struct Held {
        const uint8_t* data = nullptr;
        uint8_t* text = nullptr;  // pooled metadata text, or null
        std::shared_ptr<RingView> ring;
        uint32_t generation = 0, slot = 0;
        uint64_t session = 0;
    };
    std::mutex held_m_;
    std::vector<Held> held_;
    std::atomic<int64_t> ring_frames_{0};
    std::atomic<int64_t> coded_frames_{0};
    // The decoder of coded pictures and its output: network thread only.
    std::unique_ptr<codec::Decoder> decoder_;
    std::vector<uint8_t> decoded_;  // raw coded pictures only
    size_t kept_for_ = 0;  // network thread only: the picture size the pool last kept buffers for
    // The picture arriving stripe by stripe (CodedStripe): its parts so far,
    // in order, each stripe decoded as it came into `out` (pooled, the
    // delivered picture's size and a zero) while `decoding`. Network thread
    // only; delivered only once whole.
    struct Partial {
        bool active = false;
        uint8_t* out = nullptr;
        size_t room = 0;        // text bytes `out` holds after the picture
        bool begun = false;     // the decoder took the picture (Begin)
        bool decoding = false;  // every stripe so far decoded
        VideoInfo v;      // of its first part
        StripeInfo s;     // of its first part
        int next = 0;     // the part expected next
        int rows[codec::kMaxStripes] = {};
        size_t sizes[codec::kMaxStripes] = {};
        size_t alpha_size = 0;
        std::vector<uint8_t> data;  // the parts' bytes, in order
    };
    Partial partial_;
    // The last part's picture on its way to DecodeCoded: its stripes' output,
    // taken from partial_ (given back to the pool unless delivered).
    uint8_t* ahead_out_ = nullptr;
    size_t ahead_room_ = 0;
    bool ahead_ok_ = false;
    bool ahead_begun_ = false;  // its stripes went to the decoder as they came
    // The longest text a picture that came in parts brought (at most 1 MiB):
    // room for it is kept after each picture, which is mostly as long as the
    // last one's, so that a picture is not copied to take its text.
    size_t text_room_ = 0;
    std::vector<uint8_t> assembled_;  // the whole coded picture, then its text and a zero
    // The last coded picture's number on this connection: network thread only.
    bool have_sequence_ = false;
    uint32_t last_sequence_ = 0;

    // Frames for the application. Guarded by q_m_.
    std::mutex q_m_;
    std::condition_variable q_cv_;
    std::vector<Item> ring_;
    size_t head_ = 0, count_ = 0;
    size_t queued_[3] = {0, 0, 0};  // video, audio, metadata waiting
    NDIlib_recv_performance_t total_{}, dropped_{};

    bool lost_ = false;  // network thread only: a loss was reported, not yet restored
    std::thread thread_;
};

}  // namespace ndirt::transport
