// The message reader on bytes in memory: what it accepts from each end, and
// what it refuses before allocating or reading further.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pixels/formats.h"
#include "transport/protocol.h"

using namespace ndirt::transport;
using ndirt::net::IoResult;

namespace {

class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> d) : d_(std::move(d)) {}
    IoResult Read(void* dst, size_t size, int, size_t* got) override {
        size_t take = std::min(size, d_.size() - pos_);
        if (take) std::memcpy(dst, d_.data() + pos_, take);
        pos_ += take;
        if (got) *got = take;
        if (take == size) return IoResult::Ok;
        return IoResult::Timeout;  // nothing more arrives
    }
    size_t consumed() const { return pos_; }

private:
    std::vector<uint8_t> d_;
    size_t pos_ = 0;
};

// Records the sizes asked for; gives storage for reasonable ones.
class RecordingStore : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t size) override {
        asked.push_back(size);
        buf.resize(size);
        return buf.data();
    }
    std::vector<size_t> asked;
    std::vector<uint8_t> buf;
};

std::vector<uint8_t> B(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> Header(uint8_t version, uint8_t kind, uint32_t length, uint16_t reserved = 0) {
    uint8_t h[kHeaderSize];
    EncodeHeader(h, static_cast<Kind>(kind), length);
    h[4] = version;
    h[6] = static_cast<uint8_t>(reserved);
    h[7] = static_cast<uint8_t>(reserved >> 8);
    return B(h, kHeaderSize);
}

std::vector<uint8_t> Video(const VideoInfo& v, size_t body) {
    uint8_t b[kHeaderSize + kVideoFixed];
    return Cat(B(b, EncodeVideo(b, v)), std::vector<uint8_t>(body, 7));
}

VideoInfo SmallVideo() {
    VideoInfo v;
    v.xres = 8;
    v.yres = 2;
    v.fourcc = ndirt::pixels::kUYVY;
    v.rate_n = 30;
    v.rate_d = 1;
    v.format = 1;
    v.data_size = 8 * 2 * 2;
    v.metadata_size = 3;
    return v;
}

}  // namespace

TEST(Protocol, EveryKindRoundTrips) {
    const std::string long_name(kMaxName, 'n');
    uint8_t buf[kHeaderSize + kMaxFixed];
    std::vector<uint8_t> stream;
    stream = Cat(stream, B(buf, EncodeWelcome(buf, long_name.c_str())));
    stream = Cat(stream, Video(SmallVideo(), 32 + 3));
    AudioInfo a;
    a.sample_rate = 48000;
    a.channels = 2;
    a.samples = 4;
    a.timecode = 5;
    a.timestamp = 6;
    a.data_size = 32;
    uint8_t ab[kHeaderSize + kAudioFixed];
    stream = Cat(stream, Cat(B(ab, EncodeAudio(ab, a)), std::vector<uint8_t>(32, 1)));
    const char text[] = "<x/>";
    stream = Cat(stream, Cat(B(buf, EncodeMetadata(buf, 9, 4)), B(reinterpret_cast<const uint8_t*>(text), 4)));
    stream = Cat(stream, B(buf, EncodeKeepAlive(buf)));

    MemorySource src(stream);
    RecordingStore store;
    Message m;
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Welcome);
    EXPECT_EQ(std::string(m.name), long_name);
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Video);
    EXPECT_EQ(m.video.xres, 8);
    EXPECT_EQ(m.video.metadata_size, 3u);
    EXPECT_EQ(store.asked.back(), 32u + 3 + 1);  // room for the terminator
    EXPECT_EQ(m.body[35], 0);
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Audio);
    EXPECT_EQ(m.audio.channels, 2);
    EXPECT_EQ(m.audio.timestamp, 6);
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Metadata);
    EXPECT_EQ(m.timecode, 9);
    EXPECT_STREQ(reinterpret_cast<char*>(m.body), text);
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::KeepAlive);
    EXPECT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0), ReadStatus::Idle);

    // The other direction.
    std::vector<uint8_t> up = Cat(B(buf, EncodeHello(buf, kBandwidthLowest, long_name.c_str())),
                                  B(buf, EncodeTally(buf, true, false)));
    MemorySource up_src(up);
    ASSERT_EQ(ReadMessage(up_src, Role::Sender, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Hello);
    EXPECT_EQ(m.bandwidth, kBandwidthLowest);
    EXPECT_EQ(std::string(m.name), long_name);
    ASSERT_EQ(ReadMessage(up_src, Role::Sender, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Tally);
    EXPECT_TRUE(m.on_program);
    EXPECT_FALSE(m.on_preview);
}

// Version 2: the handshake with machine names, and the ring's messages.
TEST(Protocol, RingMessagesRoundTrip) {
    const std::string long_name(kMaxName, 'n');
    uint8_t buf[kHeaderSize + kMaxFixed];
    RingInfo g;
    g.generation = 3;
    g.slots = kMaxRingSlots;
    g.slot_size = 8 << 20;
    std::snprintf(g.path, sizeof g.path, "/dev/shm/orvelin-ring-1-abc");
    VideoInfo v = SmallVideo();
    const char text[] = "<m/>";
    v.metadata_size = 4;
    uint8_t vb[kHeaderSize + kVideoRefFixed];
    const SlotRef ref{3, 5, 5u * (8 << 20)};
    std::vector<uint8_t> down = Cat(B(buf, EncodeWelcome2(buf, long_name.c_str(), long_name.c_str())),
                                    B(buf, EncodeRingOffer(buf, g)));
    down = Cat(down, Cat(B(vb, EncodeVideoRef(vb, v, ref)), B(reinterpret_cast<const uint8_t*>(text), 4)));
    MemorySource src(down);
    RecordingStore store;
    Message m;
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0, 2), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Welcome);
    EXPECT_EQ(std::string(m.machine), long_name);
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0, 2), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::RingOffer);
    EXPECT_EQ(m.ring.generation, 3u);
    EXPECT_EQ(m.ring.slots, kMaxRingSlots);
    EXPECT_EQ(m.ring.slot_size, uint64_t{8} << 20);
    EXPECT_STREQ(m.ring.path, g.path);
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0, 2), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::VideoRef);
    EXPECT_EQ(m.video.data_size, 32u);
    EXPECT_EQ(m.ref.slot, 5u);
    EXPECT_EQ(m.ref.offset, ref.offset);
    EXPECT_EQ(store.asked.back(), 4u + 1);  // only the text travels
    EXPECT_STREQ(reinterpret_cast<char*>(m.body), text);

    std::vector<uint8_t> up = Cat(B(buf, EncodeHello2(buf, kBandwidthHighest, "r", "Box", kCapAll)),
                                  B(buf, EncodeRingReply(buf, 3, true)));
    up = Cat(up, B(buf, EncodeRelease(buf, 3, 15)));
    MemorySource up_src(up);
    ASSERT_EQ(ReadMessage(up_src, Role::Sender, store, &m, 0, 0), ReadStatus::Ok);
    EXPECT_EQ(m.version, 2);
    EXPECT_STREQ(m.machine, "Box");
    EXPECT_EQ(m.caps, kCapAll);
    ASSERT_EQ(ReadMessage(up_src, Role::Sender, store, &m, 0, 0, 2), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::RingReply);
    EXPECT_TRUE(m.ok);
    ASSERT_EQ(ReadMessage(up_src, Role::Sender, store, &m, 0, 0, 2), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::Release);
    EXPECT_EQ(m.ref.slot, 15u);
    // A version 1 peer's messages on a version 2 connection are refused.
    MemorySource old(B(buf, EncodeHello(buf, kBandwidthHighest, "old")));
    EXPECT_EQ(ReadMessage(old, Role::Sender, store, &m, 0, 0, 2), ReadStatus::Violation);
}

// The slots of the whole Releases among bytes not read yet, which may begin
// and end inside a message; those of another generation do not count.
TEST(Protocol, ReleasesAmongUnreadBytes) {
    uint8_t buf[kHeaderSize + kMaxFixed];
    auto release = [&](uint32_t gen, uint32_t slot) { return B(buf, EncodeRelease(buf, gen, slot)); };
    const std::vector<uint8_t> tally = B(buf, EncodeTally(buf, true, false));
    const std::vector<uint8_t> keepalive = B(buf, EncodeKeepAlive(buf));
    std::vector<uint8_t> bytes(tally.begin() + 3, tally.end());  // the reader took the start of it
    for (const auto& m : {release(3, 1), keepalive, release(3, 15), release(2, 4), tally, release(3, 0)})
        bytes = Cat(bytes, m);
    EXPECT_EQ(ReleasesIn(bytes.data(), bytes.size(), 3), (1u << 1) | (1u << 15) | 1u);
    EXPECT_EQ(ReleasesIn(bytes.data(), bytes.size(), 2), 1u << 4);
    EXPECT_EQ(ReleasesIn(bytes.data(), bytes.size() - 1, 3), (1u << 1) | (1u << 15));  // the last one not whole
    const std::vector<uint8_t> cut = release(3, 2);
    const std::vector<uint8_t> inside = Cat(std::vector<uint8_t>(cut.begin() + 5, cut.end()), release(3, 3));
    EXPECT_EQ(ReleasesIn(inside.data(), inside.size(), 3), 1u << 3);
    const std::vector<uint8_t> beyond = release(3, kMaxRingSlots);
    EXPECT_EQ(ReleasesIn(beyond.data(), beyond.size(), 3), 0u);
    EXPECT_EQ(ReleasesIn(bytes.data(), 0, 3), 0u);
}

// A coded picture: its size is the coded size, bounded by MaxCodedSize, and
// the bytes and text after the fixed part reach the store whole.
TEST(Protocol, CodedVideoRoundTrips) {
    VideoInfo v = SmallVideo();
    v.data_size = 5;  // far smaller than the picture
    v.sequence = 0xFFFFFFF0u;  // the sender's picture number
    uint8_t buf[kHeaderSize + kCodedVideoFixed];
    const uint8_t body[] = {1, 2, 3, 4, 5, 'a', 'b', 'c'};
    std::vector<uint8_t> bytes = Cat(B(buf, EncodeCodedVideo(buf, v)), B(body, sizeof body));
    MemorySource src(bytes);
    RecordingStore store;
    Message m;
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0, 2), ReadStatus::Ok);
    EXPECT_EQ(m.kind, Kind::CodedVideo);
    EXPECT_EQ(m.video.data_size, 5u);
    EXPECT_EQ(m.video.xres, 8);
    EXPECT_EQ(m.video.sequence, 0xFFFFFFF0u);
    ASSERT_EQ(store.asked.back(), sizeof body + 1);
    EXPECT_EQ(std::memcmp(m.body, body, sizeof body), 0);
    // The bound: half again the packed picture and 64 KiB, never beyond a video message.
    EXPECT_EQ(MaxCodedSize(ndirt::pixels::kUYVY, 1920, 1080), 1920u * 1080 * 3 + 65536);
    EXPECT_EQ(MaxCodedSize(ndirt::pixels::kPA16, 8192, 4320), uint64_t{8192} * 4320 * 6);
}

// Version 2 pictures carry the sender's picture number, over the connection
// and in a ring alike; a writer can rewrite it in an encoded message.
TEST(Protocol, PictureNumbersInVersion2Pictures) {
    VideoInfo v = SmallVideo();
    v.sequence = 0x80000001u;
    v.timecode = 123456789;
    uint8_t buf[kHeaderSize + kVideoRefFixed];
    std::vector<uint8_t> video = B(buf, EncodeVideo(buf, v));
    std::vector<uint8_t> ref = B(buf, EncodeVideoRef(buf, v, SlotRef{1, 0, 0}));
    const std::vector<uint8_t> pixels(v.data_size + v.metadata_size, 7);
    for (auto* bytes : {&video, &ref}) {
        for (uint32_t number : {0x80000001u, 0u, 42u}) {
            if (number != 0x80000001u) SetPictureNumber(bytes->data(), number);
            MemorySource src(bytes == &video ? Cat(*bytes, pixels) : Cat(*bytes, std::vector<uint8_t>(v.metadata_size, 'm')));
            RecordingStore store;
            Message m;
            ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0, 2), ReadStatus::Ok);
            EXPECT_EQ(m.video.sequence, number);
            EXPECT_EQ(m.video.xres, v.xres);  // the fields around it stay as they were
            EXPECT_EQ(m.video.timecode, v.timecode);
        }
    }
}

struct Refusal {
    const char* name;
    Role role;
    std::vector<uint8_t> bytes;
    ReadStatus expect;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

// Each is refused without asking for storage, and without reading past the part that gave it away.
TEST_P(Refusals, RefusedBeforeAnyStorage) {
    const Refusal& r = GetParam();
    std::vector<uint8_t> bytes = Cat(r.bytes, std::vector<uint8_t>(4096, 0x55));  // what would follow
    MemorySource src(bytes);
    RecordingStore store;
    Message m;
    EXPECT_EQ(ReadMessage(src, r.role, store, &m, 0, 0), r.expect);
    EXPECT_TRUE(store.asked.empty());
    EXPECT_LE(src.consumed(), r.bytes.size());
}

std::vector<Refusal> RefusalCases() {
    using ndirt::pixels::kBGRA;
    auto video = [](auto change) {
        VideoInfo v = SmallVideo();
        change(v);
        uint8_t b[kHeaderSize + kVideoFixed];
        return B(b, EncodeVideo(b, v));
    };
    auto big = [](VideoInfo& v) {
        v.xres = 8192;
        v.yres = 8192;
        v.fourcc = kBGRA;
        v.data_size = 8192u * 8192u * 4u;
        v.metadata_size = 0;
    };
    uint8_t tally[kHeaderSize + kTallySize];
    EncodeTally(tally, true, true);
    tally[kHeaderSize] = 2;
    auto offer = [](auto change) {
        RingInfo g;
        g.generation = 1;
        g.slots = 4;
        g.slot_size = 4096;
        std::snprintf(g.path, sizeof g.path, "/dev/shm/x");
        uint8_t b[kHeaderSize + kRingOfferFixed + kMaxName];
        std::vector<uint8_t> out = B(b, EncodeRingOffer(b, g));
        change(out);
        return out;
    };
    auto small = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    uint8_t hb[kHeaderSize + kMaxFixed], rb[kHeaderSize + kReleaseSize], yb[kHeaderSize + kRingReplySize];
    const std::vector<uint8_t> hello2 = B(hb, EncodeHello2(hb, kBandwidthHighest, "r", "Box", kCapRing));
    const std::vector<uint8_t> release = B(rb, EncodeRelease(rb, 1, 0));
    const std::vector<uint8_t> reply = B(yb, EncodeRingReply(yb, 1, true));
    uint8_t vb[kHeaderSize + kVideoRefFixed];
    const std::vector<uint8_t> ref = B(vb, EncodeVideoRef(vb, SmallVideo(), SlotRef{1, 0, 0}));
    auto coded = [](auto change) {
        VideoInfo v = SmallVideo();
        v.data_size = 10;
        change(v);
        uint8_t b[kHeaderSize + kCodedVideoFixed];
        return B(b, EncodeCodedVideo(b, v));
    };
    return {
        {"NumberedVideoInVersion1", Role::Receiver, small(video([](VideoInfo& v) { v.sequence = 1; }), 4, 1),
         ReadStatus::Violation},
        {"CodedVideoInVersion1", Role::Receiver, Header(1, 12, kCodedVideoFixed + 10), ReadStatus::Violation},
        {"CodedVideoFromReceiver", Role::Sender, coded([](VideoInfo&) {}), ReadStatus::Violation},
        {"CodedVideoEmpty", Role::Receiver, coded([](VideoInfo& v) { v.data_size = 0; }), ReadStatus::Violation},
        {"CodedVideoBeyondItsBound", Role::Receiver,
         coded([](VideoInfo& v) { v.data_size = static_cast<uint32_t>(MaxCodedSize(v.fourcc, v.xres, v.yres) + 1); }),
         ReadStatus::Violation},
        {"CodedVideoOddWidthFor422", Role::Receiver, coded([](VideoInfo& v) { v.xres = 7; }), ReadStatus::Violation},
        {"CodedVideoTooLarge", Role::Receiver, coded(big), ReadStatus::Violation},
        {"UnknownKindAfterCoded", Role::Receiver, Header(2, 13, 0), ReadStatus::Violation},
        {"RingKindInVersion1", Role::Receiver, Header(1, 8, 30), ReadStatus::Violation},
        {"RingOfferFromReceiver", Role::Sender, offer([](std::vector<uint8_t>&) {}), ReadStatus::Violation},
        {"RingOfferNoSlots", Role::Receiver, offer([](std::vector<uint8_t>& o) { o[kHeaderSize + 4] = 0; }),
         ReadStatus::Violation},
        {"RingOfferTooManySlots", Role::Receiver, offer([](std::vector<uint8_t>& o) { o[kHeaderSize + 4] = 17; }),
         ReadStatus::Violation},
        {"RingOfferHugeSlots", Role::Receiver, offer([](std::vector<uint8_t>& o) { o[kHeaderSize + 15] = 1; }),
         ReadStatus::Violation},
        {"RingOfferZeroInPath", Role::Receiver, offer([](std::vector<uint8_t>& o) { o[o.size() - 1] = 0; }),
         ReadStatus::Violation},
        {"HelloUnknownCapability", Role::Sender, small(hello2, hello2.size() - 1, 16), ReadStatus::Violation},
        {"HelloCodedForceWithoutCoded", Role::Sender, small(hello2, hello2.size() - 1, kCapRing | kCapCodedForce),
         ReadStatus::Violation},
        {"ReleaseSlotBeyondAnyRing", Role::Sender, small(release, kHeaderSize + 4, 16), ReadStatus::Violation},
        {"RingReplyValue", Role::Sender, small(reply, kHeaderSize + 4, 2), ReadStatus::Violation},
        {"VideoRefFromReceiver", Role::Sender, ref, ReadStatus::Violation},
        {"VideoRefSlotBeyondAnyRing", Role::Receiver, small(ref, kHeaderSize + kVideoFixed + 4, 16),
         ReadStatus::Violation},
        {"BadMagic", Role::Sender, {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}, ReadStatus::Violation},
        {"WrongVersion", Role::Sender, Header(3, 1, 6), ReadStatus::Violation},
        {"UnknownKind", Role::Receiver, Header(kVersion, 42, 0), ReadStatus::Violation},
        {"ReservedSet", Role::Receiver, Header(kVersion, 7, 0, 1), ReadStatus::Violation},
        {"KeepAliveWithPayload", Role::Receiver, Header(kVersion, 7, 4), ReadStatus::Violation},
        {"HelloTooLong", Role::Sender, Header(1, 1, kHelloFixed + kMaxName + 1), ReadStatus::Violation},
        {"Hello2TooLong", Role::Sender, Header(2, 1, kHelloFixed2 + 2 * kMaxName + 1), ReadStatus::Violation},
        {"VideoLengthBeyondAnyPicture", Role::Receiver, Header(kVersion, 3, 0xFFFFFFFFu), ReadStatus::Violation},
        {"AudioLengthBeyondLimit", Role::Receiver, Header(kVersion, 4, 100u << 20), ReadStatus::Violation},
        {"MetadataBeyondLimit", Role::Receiver, Header(kVersion, 5, kMetadataFixed + kMaxMetadata + 1),
         ReadStatus::Violation},
        {"VideoFromReceiver", Role::Sender, Header(kVersion, 3, 100), ReadStatus::Violation},
        {"TallyFromSender", Role::Receiver, Header(kVersion, 6, 2), ReadStatus::Violation},
        {"TallyValue", Role::Sender, B(tally, sizeof tally), ReadStatus::Violation},
        {"PictureTooLarge", Role::Receiver, video(big), ReadStatus::Violation},
        {"ZeroWidth", Role::Receiver, video([](VideoInfo& v) { v.xres = 0; }), ReadStatus::Violation},
        {"NegativeHeight", Role::Receiver, video([](VideoInfo& v) { v.yres = -2; }), ReadStatus::Violation},
        {"OddWidthFor422", Role::Receiver, video([](VideoInfo& v) { v.xres = 7; v.data_size = 28; }),
         ReadStatus::Violation},
        {"UnknownFourCC", Role::Receiver, video([](VideoInfo& v) { v.fourcc = 0x34363248; }), ReadStatus::Violation},
        {"SizeNotThePicture", Role::Receiver, video([](VideoInfo& v) { v.data_size = 33; }), ReadStatus::Violation},
        {"ZeroFrameRate", Role::Receiver, video([](VideoInfo& v) { v.rate_d = 0; }), ReadStatus::Violation},
        {"BadFrameFormat", Role::Receiver, video([](VideoInfo& v) { v.format = 9; }), ReadStatus::Violation},
        {"MetadataTooLarge", Role::Receiver, video([](VideoInfo& v) { v.metadata_size = kMaxMetadata + 1; }),
         ReadStatus::Violation},
    };
}

INSTANTIATE_TEST_SUITE_P(Reader, Refusals, ::testing::ValuesIn(RefusalCases()),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(Protocol, TruncatedMessagesStallAndClosedPeersClose) {
    RecordingStore store;
    Message m;
    // A picture that stops half way: storage was given (the sizes were fine), then it stalls.
    std::vector<uint8_t> half = Video(SmallVideo(), 10);
    MemorySource src(half);
    EXPECT_EQ(ReadMessage(src, Role::Receiver, store, &m, 0, 0), ReadStatus::Stalled);
    // Nothing at all: idle.
    MemorySource none({});
    EXPECT_EQ(ReadMessage(none, Role::Receiver, store, &m, 0, 0), ReadStatus::Idle);
}
