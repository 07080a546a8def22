// The stream protocol between a sender and its receivers (runtime/PROTOCOL.md):
// message layout, limits, encoding, and the one reader that every incoming
// byte goes through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/tcp.h"

namespace ndirt::transport {

constexpr uint8_t kMagic[4] = {'O', 'R', 'V', 'T'};
// Version 2 adds the machine names to the handshake and the shared-memory
// ring; a version 1 peer is still served in version 1 (PROTOCOL.md).
constexpr uint8_t kVersion = 2;
constexpr uint8_t kMinVersion = 1;
constexpr size_t kHeaderSize = 12;

enum class Kind : uint8_t {
    Hello = 1,      // receiver -> sender, first message
    Welcome = 2,    // sender -> receiver, answer to Hello
    Video = 3,      // sender -> receiver
    Audio = 4,      // sender -> receiver
    Metadata = 5,   // sender -> receiver
    Tally = 6,      // receiver -> sender
    KeepAlive = 7,  // both ways
    // Version 2 only.
    RingOffer = 8,   // sender -> receiver: a ring to map
    RingReply = 9,   // receiver -> sender: mapped or not
    VideoRef = 10,   // sender -> receiver: a picture that lies in a ring slot
    Release = 11,    // receiver -> sender: a ring slot is free again
    CodedVideo = 12,  // sender -> receiver: a compressed picture (only to a receiver with kCapCoded)
    CodedStripe = 13,  // sender -> receiver: one part of a compressed picture (only with kCapStripes)
};
constexpr uint8_t kMaxKind = 13;

// Limits. Nothing larger is ever allocated or read.
constexpr size_t kMaxName = 256;
constexpr int kMaxDimension = 8192;
constexpr int64_t kMaxPixels = int64_t{8192} * 4320;
constexpr size_t kMaxMetadata = 1u << 20;
constexpr int kMaxChannels = 64;
constexpr int kMaxSampleRate = 384000;
constexpr int64_t kMaxAudioSamples = int64_t{1} << 20;  // channels x samples per frame

constexpr size_t kHelloFixed = 6;
constexpr size_t kWelcomeFixed = 2;
constexpr size_t kVideoFixed = 56;
constexpr size_t kAudioFixed = 40;
constexpr size_t kMetadataFixed = 8;
constexpr size_t kTallySize = 2;
constexpr size_t kHelloFixed2 = 9;    // version 2: + u16 machine name length, u8 capabilities
constexpr size_t kWelcomeFixed2 = 4;  // version 2: + u16 machine name length
constexpr size_t kRingOfferFixed = 18;
constexpr size_t kRingReplySize = 5;
constexpr size_t kVideoRefFixed = kVideoFixed + 16;
constexpr size_t kReleaseSize = 8;
constexpr size_t kCodedVideoFixed = kVideoFixed;  // data_size: the coded picture's bytes
// The video fixed part (data_size: this part's bytes), then u8 index, u8
// stripes, u8 flags (bit 0: an alpha block follows the stripes), u8 reserved,
// u32 rows (the stripe's; 0 for the alpha block).
constexpr size_t kCodedStripeFixed = kVideoFixed + 8;
constexpr size_t kMaxFixed = kHelloFixed2 + 2 * kMaxName;  // the largest fixed part read whole

// Ring limits: slots per ring, and the largest slot (the largest picture).
constexpr uint32_t kMaxRingSlots = 16;
constexpr uint64_t kMaxSlotSize = static_cast<uint64_t>(kMaxPixels) * 6;
constexpr uint8_t kCapRing = 1;  // Hello capability: this receiver can map rings
// Hello capabilities of compressed video (transport/compression.h).
constexpr uint8_t kCapCoded = 2;       // this receiver decodes compressed pictures
constexpr uint8_t kCapCodedForce = 4;  // and asks for them also on one machine (needs kCapCoded)
// This receiver reads the picture number in Video and VideoRef too (every
// receiver of this version sets it in version 2).
constexpr uint8_t kCapNumbered = 8;
// Compressed pictures of this version (with kCapCoded only): this receiver
// reads coded RGB pictures of odd width, and
constexpr uint8_t kCapCodedOdd = 16;
// its colour format delivers 8 bits, so a 16-bit picture may come coded from
// its 8-bit equivalent (UYVY for P216, UYVA for PA16).
constexpr uint8_t kCapEightBit = 32;
// This receiver takes a compressed picture stripe by stripe (CodedStripe),
// each sent as soon as it is coded (with kCapCoded only).
constexpr uint8_t kCapStripes = 64;
constexpr uint8_t kCapAll =
    kCapRing | kCapCoded | kCapCodedForce | kCapNumbered | kCapCodedOdd | kCapEightBit | kCapStripes;

// Time limits, in milliseconds.
constexpr int kHandshakeMs = 3000;  // from connecting to a complete Hello / Welcome
constexpr int kIdleMs = 5000;       // with nothing arriving, the peer is gone
constexpr int kKeepAliveMs = 1000;  // sent when nothing else was sent for this long
constexpr int kStallMs = 5000;      // no progress inside one message

// Bandwidth values a receiver asks for (the contract's values).
constexpr int32_t kBandwidthMetadataOnly = -10;
constexpr int32_t kBandwidthAudioOnly = 10;
constexpr int32_t kBandwidthLowest = 0;
constexpr int32_t kBandwidthHighest = 100;

struct VideoInfo {
    int32_t xres = 0, yres = 0;
    uint32_t fourcc = 0;
    int32_t rate_n = 0, rate_d = 0;
    float aspect = 0;
    int32_t format = 0;
    int64_t timecode = 0, timestamp = 0;
    uint32_t data_size = 0, metadata_size = 0;
    // The sender's picture number, counting every picture it accepted, in the
    // fixed part's reserved field: always in CodedVideo; in Video and VideoRef
    // of version 2 to a receiver with kCapNumbered, else 0.
    uint32_t sequence = 0;
};

// One part of a picture that travels stripe by stripe (CodedStripe): stripe
// `index` of `stripes`, or the alpha block (index == stripes, with alpha).
struct StripeInfo {
    uint8_t index = 0;
    uint8_t stripes = 0;
    bool alpha = false;
    uint32_t rows = 0;  // 0 for the alpha block
    int Parts() const { return stripes + (alpha ? 1 : 0); }
    bool Last() const { return index + 1 == Parts(); }
};

// Where a picture lies in the ring (VideoRef), or which slot is free (Release).
struct SlotRef {
    uint32_t generation = 0;  // which ring of the connection
    uint32_t slot = 0;
    uint64_t offset = 0;  // VideoRef: from the start of the ring
};

// A ring the sender offers (RingOffer).
struct RingInfo {
    uint32_t generation = 0;
    uint32_t slots = 0;
    uint64_t slot_size = 0;
    char path[kMaxName + 1] = {};  // zero-terminated
};

struct AudioInfo {
    int32_t sample_rate = 0, channels = 0, samples = 0;
    int64_t timecode = 0, timestamp = 0;
    uint32_t data_size = 0, metadata_size = 0;
};

// One decoded message. For video, audio and metadata the variable part sits
// in the buffer that the BodyStore gave: data first, then the metadata text,
// then a terminating zero.
struct Message {
    Kind kind = Kind::KeepAlive;
    uint8_t version = kVersion;   // of the header
    char machine[kMaxName + 1] = {};  // Hello, Welcome of version 2 (zero-terminated)
    uint8_t caps = 0;             // Hello of version 2
    RingInfo ring;                // RingOffer
    SlotRef ref;                  // VideoRef (with video), Release, RingReply (generation)
    bool ok = false;              // RingReply
    int32_t bandwidth = 0;        // Hello
    char name[kMaxName + 1] = {};  // Hello, Welcome (zero-terminated)
    VideoInfo video;
    StripeInfo stripe;            // CodedStripe (with video)
    AudioInfo audio;
    int64_t timecode = 0;  // Metadata
    uint32_t text_size = 0;  // Metadata, without the terminator
    bool on_program = false, on_preview = false;  // Tally
    uint8_t* body = nullptr;
};

// Where the variable part of a message goes. Get() is called only after the
// fixed part has passed every check; it returns storage for `size` bytes or
// null to refuse.
class BodyStore {
public:
    virtual ~BodyStore() = default;
    virtual uint8_t* Get(const Message& m, size_t size) = 0;
};

// A source of bytes: the socket, or memory in tests and the fuzzer.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual net::IoResult Read(void* dst, size_t size, int stall_ms, size_t* got) = 0;
};

class SocketSource : public ByteSource {
public:
    explicit SocketSource(net::TcpSocket& s) : s_(s) {}
    net::IoResult Read(void* dst, size_t size, int stall_ms, size_t* got) override {
        return s_.ReadExact(dst, size, stall_ms, got);
    }

private:
    net::TcpSocket& s_;
};

// Which end reads: each accepts only the messages its peer may send.
enum class Role { Sender, Receiver };

enum class ReadStatus {
    Ok,
    Idle,       // nothing arrived within the idle time (no byte of a message)
    Closed,     // the peer closed or the socket failed
    Stalled,    // a message started but did not finish in time
    Violation,  // the peer broke the protocol
    Refused,    // the body store gave no storage
};

// The bounds-checked reader over a block of bytes.
class WireReader {
public:
    WireReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool U8(uint8_t* v);
    bool U16(uint16_t* v);
    bool U32(uint32_t* v);
    bool I32(int32_t* v);
    bool I64(int64_t* v);
    bool F32(float* v);
    bool Bytes(void* dst, size_t n);
    size_t Left() const { return n_ - pos_; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Header checks: magic, version, known kind, zero reserved field, length within
// the kind's limit (kinds and limits of the header's version). `version`
// receives the peer's version even on failure.
ReadStatus ParseHeader(const uint8_t* h, Kind* kind, uint32_t* length, uint8_t* version = nullptr);
// Decodes and checks a fixed part (its whole declared length for the small
// kinds); m->version says which layout.
ReadStatus ParseFixed(Kind kind, const uint8_t* p, size_t n, uint32_t length, Message* m);
// The size of a kind's fixed part, given the message length.
size_t FixedSize(Kind kind, uint32_t length);
bool Accepts(Role role, Kind kind);

// Reads one whole message. idle_ms bounds the wait for its first byte,
// stall_ms every later wait. `version` is the connection's version once agreed
// (another one in a header is a violation); 0 accepts any known version.
ReadStatus ReadMessage(ByteSource& in, Role role, BodyStore& store, Message* m, int idle_ms, int stall_ms,
                       uint8_t version = 0);

// Encoding. Each returns the number of bytes written to `out` (header plus
// fixed part); the variable part is sent from where it lies.
// Messages of both versions carry kVersion in their header unless told;
// SetVersion rewrites it for a version 1 peer.
size_t EncodeHeader(uint8_t* out, Kind kind, uint32_t length, uint8_t version = kVersion);
inline void SetVersion(uint8_t* header, uint8_t version) { header[4] = version; }
// Rewrites the picture number of an encoded Video, VideoRef or CodedVideo
// message (header and fixed part).
void SetPictureNumber(uint8_t* message, uint32_t number);
// Version 1 handshake (names only).
size_t EncodeHello(uint8_t* out, int32_t bandwidth, const char* name);     // out: kHeaderSize + kHelloFixed + kMaxName
size_t EncodeWelcome(uint8_t* out, const char* name);                      // out: kHeaderSize + kWelcomeFixed + kMaxName
// Version 2 handshake: the machine names too. out: kHeaderSize + kMaxFixed
size_t EncodeHello2(uint8_t* out, int32_t bandwidth, const char* name, const char* machine, uint8_t caps);
size_t EncodeWelcome2(uint8_t* out, const char* name, const char* machine);
size_t EncodeRingOffer(uint8_t* out, const RingInfo& r);                    // out: kHeaderSize + kRingOfferFixed + kMaxName
size_t EncodeRingReply(uint8_t* out, uint32_t generation, bool ok);
size_t EncodeVideoRef(uint8_t* out, const VideoInfo& v, const SlotRef& ref);  // out: kHeaderSize + kVideoRefFixed
size_t EncodeRelease(uint8_t* out, uint32_t generation, uint32_t slot);
// The slots of `generation` (bit i: slot i) named by the whole Release
// messages among bytes that arrived but were not read yet (TcpSocket::Peek).
// Those bytes may begin inside a message: a Release is known by its header
// (magic, version 2, kind, length) wherever it starts.
uint32_t ReleasesIn(const uint8_t* bytes, size_t n, uint32_t generation);
size_t EncodeVideo(uint8_t* out, const VideoInfo& v);                      // out: kHeaderSize + kVideoFixed
// A compressed picture: v.data_size is the coded picture's size (codec/coded.h).
size_t EncodeCodedVideo(uint8_t* out, const VideoInfo& v);                 // out: kHeaderSize + kCodedVideoFixed
// One part of a compressed picture: v.data_size is the part's size; the
// picture's text (v.metadata_size) goes with its last part only.
size_t EncodeCodedStripe(uint8_t* out, const VideoInfo& v, const StripeInfo& s);  // out: kHeaderSize + kCodedStripeFixed
// The largest coded picture accepted for a picture of this format and size.
uint64_t MaxCodedSize(uint32_t fourcc, int xres, int yres);
size_t EncodeAudio(uint8_t* out, const AudioInfo& a);                      // out: kHeaderSize + kAudioFixed
size_t EncodeMetadata(uint8_t* out, int64_t timecode, uint32_t text_size);  // out: kHeaderSize + kMetadataFixed
size_t EncodeTally(uint8_t* out, bool on_program, bool on_preview);
size_t EncodeKeepAlive(uint8_t* out);

}  // namespace ndirt::transport
