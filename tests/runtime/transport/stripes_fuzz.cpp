// libFuzzer target: compressed pictures that travel stripe by stripe, taken
// as a receiver takes them. After the first byte come messages from a sender
// (protocol version 2); every CodedStripe that the reader accepts is handled
// as the receiver does: the parts of one picture must come in order and name
// the same picture (else the connection ends here too), each stripe is
// decoded as it comes, and the last part's picture, rebuilt in the coded
// picture's layout, must pass the coded-picture reader before the decoder
// finishes it. The first byte chooses what is delivered: the decoded format,
// BGRA or UYVY.
//
// The check: a picture finished stripe by stripe is, pixel for pixel and in
// success or failure, what a decoder that never failed makes of the whole
// coded picture. Each input has its own decoder (used for all its pictures,
// as on a connection), so that one input reproduces what it did.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "pixels/formats.h"
#include "transport/protocol.h"

using namespace ndirt::transport;
namespace codec = ndirt::codec;
namespace px = ndirt::pixels;

namespace {

constexpr int64_t kMaxFuzzPixels = 256 * 256;  // larger pictures are only kept, not decoded

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    ndirt::net::IoResult Read(void* dst, size_t size, int, size_t* got) override {
        const size_t take = size < n_ - pos_ ? size : n_ - pos_;
        if (take) std::memcpy(dst, p_ + pos_, take);
        pos_ += take;
        if (got) *got = take;
        if (take < size) return take == 0 ? ndirt::net::IoResult::Closed : ndirt::net::IoResult::Timeout;
        return ndirt::net::IoResult::Ok;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

class SmallStore : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t size) override {
        if (size > (1u << 20)) return nullptr;
        buf_.resize(size);
        return buf_.data();
    }

private:
    std::vector<uint8_t> buf_;
};

uint32_t Delivered(uint8_t choice, uint32_t fourcc) {
    switch (choice % 3) {
        case 1: return px::HasAlpha(fourcc) ? px::kBGRA : px::kBGRX;
        case 2: return px::kUYVY;
        default: return codec::DecodedFormat(fourcc);
    }
}

struct Partial {
    bool active = false;
    bool decoding = false;
    VideoInfo v;
    StripeInfo s;
    int next = 0;
    uint32_t to = 0;
    int rows[codec::kMaxStripes] = {};
    size_t sizes[codec::kMaxStripes] = {};
    size_t alpha_size = 0;
    std::vector<uint8_t> data, out;
};

bool SamePicture(const Partial& p, const Message& m) {
    const VideoInfo &f = p.v, &v = m.video;
    return f.xres == v.xres && f.yres == v.yres && f.fourcc == v.fourcc && f.sequence == v.sequence &&
           f.timecode == v.timecode && f.timestamp == v.timestamp && p.s.stripes == m.stripe.stripes &&
           p.s.alpha == m.stripe.alpha;
}

void Begin(Partial& p, const Message& m, uint8_t choice, codec::Decoder& dec) {
    p = Partial{};
    p.active = true;
    p.v = m.video;
    p.s = m.stripe;
    p.to = Delivered(choice, m.video.fourcc);
    const size_t bytes = px::PictureSize(p.to, p.v.xres, p.v.yres);
    if (bytes == 0 || int64_t{p.v.xres} * p.v.yres > kMaxFuzzPixels) return;
    p.out.resize(bytes);
    p.decoding = dec.Begin(p.v.fourcc, p.v.xres, p.v.yres, p.to, p.out.data());
}

// The last part came: the whole picture through the reader, then finished.
void Whole(Partial& p, codec::Decoder& dec) {
    p.active = false;
    std::vector<uint8_t> coded;
    codec::WriteHeader(coded, codec::Kind::kJpeg, p.v.fourcc, p.v.xres, p.v.yres, p.rows, p.sizes, p.s.stripes,
                       p.alpha_size, 0);
    coded.insert(coded.end(), p.data.begin(), p.data.end());
    codec::Limits limits;
    limits.max_width = p.v.xres;
    limits.max_height = p.v.yres;
    limits.max_bytes = coded.size();
    codec::CodedView view;
    if (codec::ReadCoded(coded.data(), coded.size(), limits, &view) != codec::ReadStatus::kOk) return;
    if (view.fourcc != p.v.fourcc || view.width != p.v.xres || view.height != p.v.yres) __builtin_trap();
    if (int64_t{p.v.xres} * p.v.yres > kMaxFuzzPixels) return;
    const bool striped = p.decoding && dec.Finish(view);
    codec::Decoder fresh;
    std::vector<uint8_t> whole;
    const bool ok = fresh.DecodeTo(view, p.to, whole);
    if (striped != ok || (ok && whole != p.out)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    MemorySource src(data + 1, size - 1);
    SmallStore store;
    codec::Decoder dec;
    Partial p;
    Message m;
    for (int i = 0; i < 64; ++i) {
        if (ReadMessage(src, Role::Receiver, store, &m, 0, 0, 2) != ReadStatus::Ok) break;
        if (m.kind != Kind::CodedStripe) {
            if (m.kind == Kind::Video || m.kind == Kind::VideoRef || m.kind == Kind::CodedVideo) p.active = false;
            continue;
        }
        const StripeInfo& s = m.stripe;
        if (s.index == 0) {
            Begin(p, m, choice, dec);
        } else if (!p.active || s.index != p.next || !SamePicture(p, m)) {
            break;  // parts that do not make one picture in order: a violation
        }
        if (p.data.size() + m.video.data_size > MaxCodedSize(p.v.fourcc, p.v.xres, p.v.yres)) break;
        p.data.insert(p.data.end(), m.body, m.body + m.video.data_size);
        if (s.index == s.stripes) {
            p.alpha_size = m.video.data_size;
        } else {
            p.rows[s.index] = static_cast<int>(s.rows);
            p.sizes[s.index] = m.video.data_size;
            if (p.decoding) p.decoding = dec.Stripe(static_cast<int>(s.rows), m.body, m.video.data_size);
        }
        ++p.next;
        if (s.Last()) Whole(p, dec);
    }
    return 0;
}
