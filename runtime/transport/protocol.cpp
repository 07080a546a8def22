#include "transport/protocol.h"

#include <algorithm>
#include <cstring>

#include "codec/coded.h"
#include "pixels/formats.h"

namespace ndirt::transport {

namespace {

constexpr uint64_t kMaxVideoLength =
    kVideoFixed + static_cast<uint64_t>(kMaxPixels) * 6 + kMaxMetadata;
constexpr uint64_t kMaxAudioLength = kAudioFixed + static_cast<uint64_t>(kMaxAudioSamples) * 4 + kMaxMetadata;
static_assert(kMaxVideoLength < 0xFFFFFFFFull, "video messages must fit the length field");

uint64_t MaxLength(Kind k, uint8_t version) {
    const bool v2 = version >= 2;
    switch (k) {
        case Kind::Hello: return v2 ? kHelloFixed2 + 2 * kMaxName : kHelloFixed + kMaxName;
        case Kind::Welcome: return v2 ? kWelcomeFixed2 + 2 * kMaxName : kWelcomeFixed + kMaxName;
        case Kind::Video: return kMaxVideoLength;
        case Kind::Audio: return kMaxAudioLength;
        case Kind::Metadata: return kMetadataFixed + kMaxMetadata;
        case Kind::Tally: return kTallySize;
        case Kind::KeepAlive: return 0;
        case Kind::RingOffer: return kRingOfferFixed + kMaxName;
        case Kind::RingReply: return kRingReplySize;
        case Kind::VideoRef: return kVideoRefFixed + kMaxMetadata;
        case Kind::Release: return kReleaseSize;
        case Kind::CodedVideo: return v2 ? kMaxVideoLength : 0;
        case Kind::CodedStripe: return v2 ? kMaxVideoLength + 8 : 0;
    }
    return 0;
}

uint64_t MinLength(Kind k, uint8_t version) {
    const bool v2 = version >= 2;
    switch (k) {
        case Kind::Hello: return v2 ? kHelloFixed2 : kHelloFixed;
        case Kind::Welcome: return v2 ? kWelcomeFixed2 : kWelcomeFixed;
        case Kind::Video: return kVideoFixed + 1;
        case Kind::Audio: return kAudioFixed + 1;
        case Kind::Metadata: return kMetadataFixed + 1;
        case Kind::Tally: return kTallySize;
        case Kind::KeepAlive: return 0;
        case Kind::RingOffer: return kRingOfferFixed + 1;
        case Kind::RingReply: return kRingReplySize;
        case Kind::VideoRef: return kVideoRefFixed;
        case Kind::Release: return kReleaseSize;
        case Kind::CodedVideo: return kCodedVideoFixed + 1;
        case Kind::CodedStripe: return kCodedStripeFixed + 1;
    }
    return 0;
}

bool KnownKind(uint8_t k, uint8_t version) { return k >= 1 && k <= (version >= 2 ? kMaxKind : 7); }

class Writer {
public:
    explicit Writer(uint8_t* p) : p_(p) {}
    void U8(uint8_t v) { p_[n_++] = v; }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void I64(int64_t v) {
        uint64_t u = static_cast<uint64_t>(v);
        for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(u >> (8 * i)));
    }
    void F32(float f) {
        uint32_t u;
        std::memcpy(&u, &f, 4);
        U32(u);
    }
    void Bytes(const void* d, size_t n) {
        std::memcpy(p_ + n_, d, n);
        n_ += n;
    }
    size_t Size() const { return n_; }

private:
    uint8_t* p_;
    size_t n_ = 0;
};

size_t NameLength(const char* name) {
    if (!name) return 0;
    size_t n = 0;
    while (n < kMaxName && name[n]) ++n;
    return n;
}

ReadStatus FromIo(net::IoResult r, bool started) {
    switch (r) {
        case net::IoResult::Ok: return ReadStatus::Ok;
        case net::IoResult::Timeout: return started ? ReadStatus::Stalled : ReadStatus::Idle;
        default: return ReadStatus::Closed;
    }
}

}  // namespace

bool WireReader::Bytes(void* dst, size_t n) {
    if (n > n_ - pos_) return false;
    if (n) std::memcpy(dst, p_ + pos_, n);
    pos_ += n;
    return true;
}
bool WireReader::U8(uint8_t* v) { return Bytes(v, 1); }
bool WireReader::U16(uint16_t* v) {
    uint8_t b[2];
    if (!Bytes(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
}
bool WireReader::U32(uint32_t* v) {
    uint8_t b[4];
    if (!Bytes(b, 4)) return false;
    *v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
    return true;
}
bool WireReader::I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
}
bool WireReader::I64(int64_t* v) {
    uint32_t lo, hi;
    if (!U32(&lo) || !U32(&hi)) return false;
    *v = static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
    return true;
}
bool WireReader::F32(float* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    std::memcpy(v, &u, 4);
    return true;
}

bool Accepts(Role role, Kind k) {
    if (k == Kind::KeepAlive) return true;
    if (role == Role::Sender) return k == Kind::Hello || k == Kind::Tally || k == Kind::RingReply || k == Kind::Release;
    return k == Kind::Welcome || k == Kind::Video || k == Kind::Audio || k == Kind::Metadata ||
           k == Kind::RingOffer || k == Kind::VideoRef || k == Kind::CodedVideo || k == Kind::CodedStripe;
}

ReadStatus ParseHeader(const uint8_t* h, Kind* kind, uint32_t* length, uint8_t* version) {
    WireReader r(h, kHeaderSize);
    uint8_t magic[4], ver, k;
    uint16_t reserved;
    uint32_t len;
    r.Bytes(magic, 4);
    r.U8(&ver);
    r.U8(&k);
    r.U16(&reserved);
    r.U32(&len);
    if (version) *version = ver;
    if (std::memcmp(magic, kMagic, 4) != 0) return ReadStatus::Violation;
    if (ver < kMinVersion || ver > kVersion) return ReadStatus::Violation;
    if (!KnownKind(k, ver) || reserved != 0) return ReadStatus::Violation;
    const Kind kk = static_cast<Kind>(k);
    if (len < MinLength(kk, ver) || len > MaxLength(kk, ver)) return ReadStatus::Violation;
    *kind = kk;
    *length = len;
    return ReadStatus::Ok;
}

size_t FixedSize(Kind k, uint32_t length) {
    switch (k) {
        case Kind::Hello:
        case Kind::Welcome:
        case Kind::Tally:
        case Kind::KeepAlive:
        case Kind::RingOffer:
        case Kind::RingReply:
        case Kind::Release:
            return length;  // small: read whole
        case Kind::VideoRef: return kVideoRefFixed;
        case Kind::Video: return kVideoFixed;
        case Kind::CodedVideo: return kCodedVideoFixed;
        case Kind::CodedStripe: return kCodedStripeFixed;
        case Kind::Audio: return kAudioFixed;
        case Kind::Metadata: return kMetadataFixed;
    }
    return 0;
}

namespace {

// u16-length-prefixed text of at most kMaxName bytes, no zero inside.
bool ReadName(WireReader& r, uint16_t n, char* out) {
    if (n > kMaxName || n > r.Left()) return false;
    r.Bytes(out, n);
    out[n] = 0;
    return std::memchr(out, 0, n) == nullptr;
}

ReadStatus ParseHandshake(WireReader& r, Message* m) {
    const bool hello = m->kind == Kind::Hello;
    uint16_t n = 0;
    if (hello && !r.I32(&m->bandwidth)) return ReadStatus::Violation;
    if (!r.U16(&n) || !ReadName(r, n, m->name)) return ReadStatus::Violation;
    m->machine[0] = 0;
    m->caps = 0;
    if (m->version >= 2) {
        if (!r.U16(&n) || !ReadName(r, n, m->machine)) return ReadStatus::Violation;
        if (hello && (!r.U8(&m->caps) || (m->caps & ~kCapAll) != 0)) return ReadStatus::Violation;
        if ((m->caps & (kCapCodedForce | kCapCodedOdd | kCapEightBit | kCapStripes)) != 0 && (m->caps & kCapCoded) == 0)
            return ReadStatus::Violation;
    }
    if (r.Left() != 0) return ReadStatus::Violation;
    if (hello && m->bandwidth != kBandwidthMetadataOnly && m->bandwidth != kBandwidthAudioOnly &&
        m->bandwidth != kBandwidthLowest && m->bandwidth != kBandwidthHighest)
        return ReadStatus::Violation;
    return ReadStatus::Ok;
}

// The video fixed part (shared by Video, VideoRef and CodedVideo), every
// field checked; a coded picture's data_size is its coded size.
// Version 1 pictures carry no number (the reserved field is 0).
ReadStatus ParseVideo(WireReader& r, VideoInfo* out, bool numbered, bool coded = false) {
    VideoInfo& v = *out;
    uint32_t reserved = 0;
    if (!r.I32(&v.xres) || !r.I32(&v.yres) || !r.U32(&v.fourcc) || !r.I32(&v.rate_n) || !r.I32(&v.rate_d) ||
        !r.F32(&v.aspect) || !r.I32(&v.format) || !r.U32(&reserved) || !r.I64(&v.timecode) ||
        !r.I64(&v.timestamp) || !r.U32(&v.data_size) || !r.U32(&v.metadata_size))
        return ReadStatus::Violation;
    v.sequence = numbered ? reserved : 0;
    if (!numbered && reserved != 0) return ReadStatus::Violation;
    if (v.xres < 1 || v.yres < 1 || v.xres > kMaxDimension || v.yres > kMaxDimension) return ReadStatus::Violation;
    if (static_cast<int64_t>(v.xres) * v.yres > kMaxPixels) return ReadStatus::Violation;
    if (!pixels::IsKnown(v.fourcc)) return ReadStatus::Violation;
    if (v.rate_n <= 0 || v.rate_d <= 0) return ReadStatus::Violation;
    if (v.format < 0 || v.format > 3) return ReadStatus::Violation;
    if (!(v.aspect >= 0.0f && v.aspect <= 100.0f)) return ReadStatus::Violation;  // also refuses NaN
    const size_t expect = pixels::PictureSize(v.fourcc, v.xres, v.yres);
    if (expect == 0) return ReadStatus::Violation;
    if (coded ? (v.data_size < 1 || v.data_size > MaxCodedSize(v.fourcc, v.xres, v.yres)) : v.data_size != expect)
        return ReadStatus::Violation;
    if (v.metadata_size > kMaxMetadata) return ReadStatus::Violation;
    return ReadStatus::Ok;
}

}  // namespace

ReadStatus ParseFixed(Kind k, const uint8_t* p, size_t n, uint32_t length, Message* m) {
    WireReader r(p, n);
    m->kind = k;
    switch (k) {
        case Kind::Hello:
        case Kind::Welcome:
            return ParseHandshake(r, m);
        case Kind::Tally: {
            uint8_t a = 0, b = 0;
            if (!r.U8(&a) || !r.U8(&b) || a > 1 || b > 1 || r.Left() != 0) return ReadStatus::Violation;
            m->on_program = a != 0;
            m->on_preview = b != 0;
            return ReadStatus::Ok;
        }
        case Kind::KeepAlive:
            return r.Left() == 0 ? ReadStatus::Ok : ReadStatus::Violation;
        case Kind::Video: {
            if (ParseVideo(r, &m->video, m->version >= 2) != ReadStatus::Ok) return ReadStatus::Violation;
            const VideoInfo& v = m->video;
            if (static_cast<uint64_t>(kVideoFixed) + v.data_size + v.metadata_size != length) return ReadStatus::Violation;
            return ReadStatus::Ok;
        }
        case Kind::CodedVideo: {
            if (ParseVideo(r, &m->video, true, true) != ReadStatus::Ok) return ReadStatus::Violation;
            const VideoInfo& v = m->video;
            if (static_cast<uint64_t>(kCodedVideoFixed) + v.data_size + v.metadata_size != length)
                return ReadStatus::Violation;
            return ReadStatus::Ok;
        }
        case Kind::CodedStripe: {
            // Each part is checked on its own here; that the parts make one
            // picture in order is the receiver's check.
            if (ParseVideo(r, &m->video, true, true) != ReadStatus::Ok) return ReadStatus::Violation;
            StripeInfo& s = m->stripe;
            uint8_t flags = 0, reserved = 0;
            if (!r.U8(&s.index) || !r.U8(&s.stripes) || !r.U8(&flags) || !r.U8(&reserved) || !r.U32(&s.rows))
                return ReadStatus::Violation;
            s.alpha = (flags & 1u) != 0;
            if ((flags & ~1u) != 0 || reserved != 0) return ReadStatus::Violation;
            if (s.stripes < 1 || s.stripes > codec::kMaxStripes || s.index >= s.Parts()) return ReadStatus::Violation;
            const bool alpha_part = s.index == s.stripes;
            if (alpha_part ? s.rows != 0 : (s.rows < 1 || s.rows > static_cast<uint32_t>(m->video.yres)))
                return ReadStatus::Violation;
            const VideoInfo& v = m->video;
            if (v.metadata_size != 0 && !s.Last()) return ReadStatus::Violation;  // the text goes with the last part
            if (static_cast<uint64_t>(kCodedStripeFixed) + v.data_size + v.metadata_size != length)
                return ReadStatus::Violation;
            return ReadStatus::Ok;
        }
        case Kind::VideoRef: {
            // The picture is in the ring; only its text follows on the connection.
            if (ParseVideo(r, &m->video, m->version >= 2) != ReadStatus::Ok) return ReadStatus::Violation;
            if (!r.U32(&m->ref.generation) || !r.U32(&m->ref.slot) || !r.I64(reinterpret_cast<int64_t*>(&m->ref.offset)))
                return ReadStatus::Violation;
            if (m->ref.slot >= kMaxRingSlots) return ReadStatus::Violation;
            if (static_cast<uint64_t>(kVideoRefFixed) + m->video.metadata_size != length) return ReadStatus::Violation;
            return ReadStatus::Ok;
        }
        case Kind::RingOffer: {
            RingInfo& g = m->ring;
            uint16_t n = 0;
            if (!r.U32(&g.generation) || !r.U32(&g.slots) || !r.I64(reinterpret_cast<int64_t*>(&g.slot_size)) ||
                !r.U16(&n))
                return ReadStatus::Violation;
            if (g.slots < 1 || g.slots > kMaxRingSlots || g.slot_size < 1 || g.slot_size > kMaxSlotSize)
                return ReadStatus::Violation;
            if (!ReadName(r, n, g.path) || n == 0 || r.Left() != 0) return ReadStatus::Violation;
            return ReadStatus::Ok;
        }
        case Kind::RingReply: {
            uint8_t ok = 0;
            if (!r.U32(&m->ref.generation) || !r.U8(&ok) || ok > 1 || r.Left() != 0) return ReadStatus::Violation;
            m->ok = ok != 0;
            return ReadStatus::Ok;
        }
        case Kind::Release:
            if (!r.U32(&m->ref.generation) || !r.U32(&m->ref.slot) || r.Left() != 0) return ReadStatus::Violation;
            return m->ref.slot < kMaxRingSlots ? ReadStatus::Ok : ReadStatus::Violation;
        case Kind::Audio: {
            AudioInfo& a = m->audio;
            uint32_t reserved = 0;
            if (!r.I32(&a.sample_rate) || !r.I32(&a.channels) || !r.I32(&a.samples) || !r.U32(&reserved) ||
                !r.I64(&a.timecode) || !r.I64(&a.timestamp) || !r.U32(&a.data_size) || !r.U32(&a.metadata_size))
                return ReadStatus::Violation;
            if (reserved != 0) return ReadStatus::Violation;
            if (a.sample_rate < 1 || a.sample_rate > kMaxSampleRate) return ReadStatus::Violation;
            if (a.channels < 1 || a.channels > kMaxChannels || a.samples < 1) return ReadStatus::Violation;
            const int64_t total = static_cast<int64_t>(a.channels) * a.samples;
            if (total > kMaxAudioSamples) return ReadStatus::Violation;
            if (a.data_size != static_cast<uint64_t>(total) * 4) return ReadStatus::Violation;
            if (a.metadata_size > kMaxMetadata) return ReadStatus::Violation;
            if (static_cast<uint64_t>(kAudioFixed) + a.data_size + a.metadata_size != length) return ReadStatus::Violation;
            return ReadStatus::Ok;
        }
        case Kind::Metadata: {
            if (!r.I64(&m->timecode)) return ReadStatus::Violation;
            const uint64_t text = static_cast<uint64_t>(length) - kMetadataFixed;
            if (text < 1 || text > kMaxMetadata) return ReadStatus::Violation;
            m->text_size = static_cast<uint32_t>(text);
            return ReadStatus::Ok;
        }
    }
    return ReadStatus::Violation;
}

ReadStatus ReadMessage(ByteSource& in, Role role, BodyStore& store, Message* m, int idle_ms, int stall_ms,
                       uint8_t version) {
    uint8_t header[kHeaderSize];
    size_t got = 0;
    net::IoResult io = in.Read(header, 1, idle_ms, &got);
    if (io != net::IoResult::Ok) return FromIo(io, false);
    io = in.Read(header + 1, kHeaderSize - 1, stall_ms, &got);
    if (io != net::IoResult::Ok) return FromIo(io, true);
    // A wrong magic or version is known from the first bytes; nothing more is read.
    Kind kind;
    uint32_t length = 0;
    uint8_t ver = 0;
    ReadStatus st = ParseHeader(header, &kind, &length, &ver);
    if (st != ReadStatus::Ok) return st;
    if (version != 0 && ver != version) return ReadStatus::Violation;
    if (!Accepts(role, kind)) return ReadStatus::Violation;
    m->version = ver;

    const size_t fixed = FixedSize(kind, length);
    if (fixed > kMaxFixed) return ReadStatus::Violation;
    uint8_t buf[kMaxFixed];
    if (fixed) {
        io = in.Read(buf, fixed, stall_ms, &got);
        if (io != net::IoResult::Ok) return FromIo(io, true);
    }
    st = ParseFixed(kind, buf, fixed, length, m);
    if (st != ReadStatus::Ok) return st;

    const size_t body = length - fixed;
    m->body = nullptr;
    if (kind == Kind::Video || kind == Kind::Audio || kind == Kind::Metadata || kind == Kind::VideoRef ||
        kind == Kind::CodedVideo || kind == Kind::CodedStripe) {
        uint8_t* dst = store.Get(*m, body + 1);
        if (!dst) return ReadStatus::Refused;
        io = in.Read(dst, body, stall_ms, &got);
        if (io != net::IoResult::Ok) return FromIo(io, true);
        dst[body] = 0;
        m->body = dst;
    }
    return ReadStatus::Ok;
}

size_t EncodeHeader(uint8_t* out, Kind kind, uint32_t length, uint8_t version) {
    Writer w(out);
    w.Bytes(kMagic, 4);
    w.U8(version);
    w.U8(static_cast<uint8_t>(kind));
    w.U16(0);
    w.U32(length);
    return w.Size();
}

size_t EncodeHello(uint8_t* out, int32_t bandwidth, const char* name) {
    const size_t n = NameLength(name);
    size_t h = EncodeHeader(out, Kind::Hello, static_cast<uint32_t>(kHelloFixed + n), 1);
    Writer w(out + h);
    w.I32(bandwidth);
    w.U16(static_cast<uint16_t>(n));
    w.Bytes(name ? name : "", n);
    return h + w.Size();
}

size_t EncodeWelcome(uint8_t* out, const char* name) {
    const size_t n = NameLength(name);
    size_t h = EncodeHeader(out, Kind::Welcome, static_cast<uint32_t>(kWelcomeFixed + n), 1);
    Writer w(out + h);
    w.U16(static_cast<uint16_t>(n));
    w.Bytes(name ? name : "", n);
    return h + w.Size();
}

namespace {
void WriteVideo(Writer& w, const VideoInfo& v) {
    w.I32(v.xres);
    w.I32(v.yres);
    w.U32(v.fourcc);
    w.I32(v.rate_n);
    w.I32(v.rate_d);
    w.F32(v.aspect);
    w.I32(v.format);
    w.U32(v.sequence);
    w.I64(v.timecode);
    w.I64(v.timestamp);
    w.U32(v.data_size);
    w.U32(v.metadata_size);
}
}  // namespace

void SetPictureNumber(uint8_t* message, uint32_t number) {
    uint8_t* at = message + kHeaderSize + 28;  // after xres .. frame_format_type
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(number >> (8 * i));
}

size_t EncodeVideo(uint8_t* out, const VideoInfo& v) {
    size_t h = EncodeHeader(out, Kind::Video, static_cast<uint32_t>(kVideoFixed + v.data_size + v.metadata_size));
    Writer w(out + h);
    WriteVideo(w, v);
    return h + w.Size();
}

size_t EncodeCodedVideo(uint8_t* out, const VideoInfo& v) {
    const size_t h =
        EncodeHeader(out, Kind::CodedVideo, static_cast<uint32_t>(kCodedVideoFixed + v.data_size + v.metadata_size));
    Writer w(out + h);
    WriteVideo(w, v);
    return h + w.Size();
}

size_t EncodeCodedStripe(uint8_t* out, const VideoInfo& v, const StripeInfo& s) {
    const size_t h =
        EncodeHeader(out, Kind::CodedStripe, static_cast<uint32_t>(kCodedStripeFixed + v.data_size + v.metadata_size));
    Writer w(out + h);
    WriteVideo(w, v);
    w.U8(s.index);
    w.U8(s.stripes);
    w.U8(s.alpha ? 1 : 0);
    w.U8(0);
    w.U32(s.rows);
    return h + w.Size();
}

uint64_t MaxCodedSize(uint32_t fourcc, int xres, int yres) {
    // Half again the packed picture (JPEG of noise at the highest quality,
    // the alpha block, the tables), within what a video message may carry.
    const uint64_t packed = pixels::PictureSize(fourcc, xres, yres);
    const uint64_t most = packed + packed / 2 + 65536;
    return std::min<uint64_t>(most, static_cast<uint64_t>(kMaxPixels) * 6);
}

size_t EncodeVideoRef(uint8_t* out, const VideoInfo& v, const SlotRef& ref) {
    size_t h = EncodeHeader(out, Kind::VideoRef, static_cast<uint32_t>(kVideoRefFixed + v.metadata_size));
    Writer w(out + h);
    WriteVideo(w, v);
    w.U32(ref.generation);
    w.U32(ref.slot);
    w.I64(static_cast<int64_t>(ref.offset));
    return h + w.Size();
}

size_t EncodeHello2(uint8_t* out, int32_t bandwidth, const char* name, const char* machine, uint8_t caps) {
    const size_t n = NameLength(name), k = NameLength(machine);
    size_t h = EncodeHeader(out, Kind::Hello, static_cast<uint32_t>(kHelloFixed2 + n + k));
    Writer w(out + h);
    w.I32(bandwidth);
    w.U16(static_cast<uint16_t>(n));
    w.Bytes(name ? name : "", n);
    w.U16(static_cast<uint16_t>(k));
    w.Bytes(machine ? machine : "", k);
    w.U8(caps);
    return h + w.Size();
}

size_t EncodeWelcome2(uint8_t* out, const char* name, const char* machine) {
    const size_t n = NameLength(name), k = NameLength(machine);
    size_t h = EncodeHeader(out, Kind::Welcome, static_cast<uint32_t>(kWelcomeFixed2 + n + k));
    Writer w(out + h);
    w.U16(static_cast<uint16_t>(n));
    w.Bytes(name ? name : "", n);
    w.U16(static_cast<uint16_t>(k));
    w.Bytes(machine ? machine : "", k);
    return h + w.Size();
}

size_t EncodeRingOffer(uint8_t* out, const RingInfo& g) {
    const size_t n = NameLength(g.path);
    size_t h = EncodeHeader(out, Kind::RingOffer, static_cast<uint32_t>(kRingOfferFixed + n));
    Writer w(out + h);
    w.U32(g.generation);
    w.U32(g.slots);
    w.I64(static_cast<int64_t>(g.slot_size));
    w.U16(static_cast<uint16_t>(n));
    w.Bytes(g.path, n);
    return h + w.Size();
}

size_t EncodeRingReply(uint8_t* out, uint32_t generation, bool ok) {
    size_t h = EncodeHeader(out, Kind::RingReply, kRingReplySize);
    Writer w(out + h);
    w.U32(generation);
    w.U8(ok ? 1 : 0);
    return h + w.Size();
}

size_t EncodeRelease(uint8_t* out, uint32_t generation, uint32_t slot) {
    size_t h = EncodeHeader(out, Kind::Release, kReleaseSize);
    Writer w(out + h);
    w.U32(generation);
    w.U32(slot);
    return h + w.Size();
}

uint32_t ReleasesIn(const uint8_t* bytes, size_t n, uint32_t generation) {
    constexpr size_t kWhole = kHeaderSize + kReleaseSize;
    static_assert(kMaxRingSlots <= 32, "a slot is a bit of the answer");
    uint32_t slots = 0;
    size_t i = 0;
    while (n >= kWhole && i <= n - kWhole) {
        const uint8_t* m = bytes + i;
        WireReader r(m + 4, kWhole - 4);
        uint8_t version = 0, kind = 0;
        uint16_t reserved = 1;
        uint32_t length = 0, gen = 0, slot = 0;
        if (std::memcmp(m, kMagic, 4) != 0 || !r.U8(&version) || !r.U8(&kind) || !r.U16(&reserved) ||
            !r.U32(&length) || version != 2 || kind != static_cast<uint8_t>(Kind::Release) || reserved != 0 ||
            length != kReleaseSize || !r.U32(&gen) || !r.U32(&slot)) {
            ++i;
            continue;
        }
        if (gen == generation && slot < kMaxRingSlots) slots |= 1u << slot;
        i += kWhole;
    }
    return slots;
}

size_t EncodeAudio(uint8_t* out, const AudioInfo& a) {
    size_t h = EncodeHeader(out, Kind::Audio, static_cast<uint32_t>(kAudioFixed + a.data_size + a.metadata_size));
    Writer w(out + h);
    w.I32(a.sample_rate);
    w.I32(a.channels);
    w.I32(a.samples);
    w.U32(0);
    w.I64(a.timecode);
    w.I64(a.timestamp);
    w.U32(a.data_size);
    w.U32(a.metadata_size);
    return h + w.Size();
}

size_t EncodeMetadata(uint8_t* out, int64_t timecode, uint32_t text_size) {
    size_t h = EncodeHeader(out, Kind::Metadata, static_cast<uint32_t>(kMetadataFixed + text_size));
    Writer w(out + h);
    w.I64(timecode);
    return h + w.Size();
}

size_t EncodeTally(uint8_t* out, bool on_program, bool on_preview) {
    size_t h = EncodeHeader(out, Kind::Tally, kTallySize);
    out[h] = on_program ? 1 : 0;
    out[h + 1] = on_preview ? 1 : 0;
    return h + kTallySize;
}

size_t EncodeKeepAlive(uint8_t* out) { return EncodeHeader(out, Kind::KeepAlive, 0); }

}  // namespace ndirt::transport
