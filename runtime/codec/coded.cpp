#include "codec/coded.h"

#include "pixels/formats.h"

namespace ndirt::codec {

namespace px = ndirt::pixels;

namespace {

// Bounds-checked little-endian cursor over the input.
class Cursor {
public:
    Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool U8(uint8_t* v) {
        if (size_ - pos_ < 1) return false;
        *v = data_[pos_++];
        return true;
    }
    bool U32(uint32_t* v) {
        if (size_ - pos_ < 4) return false;
        const uint8_t* p = data_ + pos_;
        *v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
             (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        pos_ += 4;
        return true;
    }
    // Takes n bytes; false when fewer remain.
    bool Take(size_t n, const uint8_t** p) {
        if (size_ - pos_ < n) return false;
        *p = data_ + pos_;
        pos_ += n;
        return true;
    }
    size_t Left() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct Header {
    uint32_t magic = 0, fourcc = 0, width = 0, height = 0, alpha_size = 0, raw_size = 0, reserved = 0;
    uint8_t version = 0, kind = 0, stripes = 0, flags = 0;
};

bool ReadHeader(Cursor& c, Header* h) {
    return c.U32(&h->magic) && c.U8(&h->version) && c.U8(&h->kind) && c.U8(&h->stripes) && c.U8(&h->flags) &&
           c.U32(&h->fourcc) && c.U32(&h->width) && c.U32(&h->height) && c.U32(&h->alpha_size) &&
           c.U32(&h->raw_size) && c.U32(&h->reserved);
}

// The header's own fields, before any size is trusted.
ReadStatus CheckHeader(const Header& h, const Limits& limits) {
    if (h.magic != kMagic || h.version != kVersion || h.reserved != 0 || (h.flags & ~1u) != 0)
        return ReadStatus::kBadHeader;
    if (h.kind != static_cast<uint8_t>(Kind::kJpeg) && h.kind != static_cast<uint8_t>(Kind::kRaw))
        return ReadStatus::kBadHeader;
    if (h.width == 0 || h.height == 0) return ReadStatus::kBadFormat;
    if (h.width > static_cast<uint32_t>(limits.max_width) || h.height > static_cast<uint32_t>(limits.max_height))
        return ReadStatus::kTooLarge;
    const int w = static_cast<int>(h.width), ht = static_cast<int>(h.height);
    if (px::PictureSize(h.fourcc, w, ht) == 0) return ReadStatus::kBadFormat;
    const bool jpeg = h.kind == static_cast<uint8_t>(Kind::kJpeg);
    if (jpeg != (ChromaFor(h.fourcc) != 0)) return ReadStatus::kBadFormat;
    // Odd widths exist for the RGB formats only (PictureSize refuses the
    // others): their stripes carry (width + 1) / 2 chroma samples a row.
    const bool alpha = (h.flags & 1u) != 0;
    if (alpha != (jpeg && px::HasAlpha(h.fourcc)) || alpha != (h.alpha_size != 0)) return ReadStatus::kBadLayout;
    if (jpeg ? (h.stripes == 0 || h.stripes > kMaxStripes || h.raw_size != 0)
             : (h.stripes != 0 || h.raw_size != px::PictureSize(h.fourcc, w, ht)))
        return ReadStatus::kBadLayout;
    return ReadStatus::kOk;
}

// The stripe table: rows add up to the height, block-aligned but for the last.
ReadStatus ReadStripes(Cursor& c, const Header& h, CodedView* out) {
    const int block = BlockRows(out->chroma);
    int row = 0;
    for (int i = 0; i < h.stripes; ++i) {
        uint32_t rows = 0, bytes = 0;
        if (!c.U32(&rows) || !c.U32(&bytes)) return ReadStatus::kTruncated;
        const bool last = i + 1 == h.stripes;
        if (rows == 0 || bytes == 0 || rows > h.height - static_cast<uint32_t>(row)) return ReadStatus::kBadLayout;
        if (!last && rows % static_cast<uint32_t>(block) != 0) return ReadStatus::kBadLayout;
        if (out->chroma == 420 && rows % 2 != 0) return ReadStatus::kBadLayout;
        out->stripes[i] = StripeView{row, static_cast<int>(rows), nullptr, bytes};
        row += static_cast<int>(rows);
    }
    if (static_cast<uint32_t>(row) != h.height) return ReadStatus::kBadLayout;
    for (int i = 0; i < h.stripes; ++i)
        if (!c.Take(out->stripes[i].size, &out->stripes[i].data)) return ReadStatus::kTruncated;
    return ReadStatus::kOk;
}

}  // namespace

int ChromaFor(uint32_t f) {
    switch (f) {
        case px::kUYVY: case px::kUYVA:
        case px::kBGRA: case px::kBGRX: case px::kRGBA: case px::kRGBX:
            return 422;
        case px::kI420: case px::kYV12: case px::kNV12:
            return 420;
        default:
            return 0;
    }
}

int BlockRows(int chroma) { return chroma == 420 ? 16 : 8; }

const char* ReadStatusName(ReadStatus s) {
    switch (s) {
        case ReadStatus::kOk: return "ok";
        case ReadStatus::kTruncated: return "truncated";
        case ReadStatus::kBadHeader: return "bad header";
        case ReadStatus::kBadFormat: return "bad format";
        case ReadStatus::kTooLarge: return "too large";
        case ReadStatus::kBadLayout: return "bad layout";
    }
    return "?";
}

ReadStatus ReadCoded(const uint8_t* data, size_t size, const Limits& limits, CodedView* out) {
    if (!data || !out) return ReadStatus::kTruncated;
    if (size > limits.max_bytes) return ReadStatus::kTooLarge;
    Cursor c(data, size);
    Header h;
    if (!ReadHeader(c, &h)) return ReadStatus::kTruncated;
    ReadStatus s = CheckHeader(h, limits);
    if (s != ReadStatus::kOk) return s;
    CodedView v;
    v.kind = static_cast<Kind>(h.kind);
    v.fourcc = h.fourcc;
    v.width = static_cast<int>(h.width);
    v.height = static_cast<int>(h.height);
    v.chroma = ChromaFor(h.fourcc);
    v.stripe_count = h.stripes;
    if (v.kind == Kind::kJpeg) {
        s = ReadStripes(c, h, &v);
        if (s != ReadStatus::kOk) return s;
    } else if (!c.Take(h.raw_size, &v.raw)) {
        return ReadStatus::kTruncated;
    }
    v.raw_size = v.raw ? h.raw_size : 0;
    if (h.alpha_size != 0) {
        if (!c.Take(h.alpha_size, &v.alpha)) return ReadStatus::kTruncated;
        v.alpha_size = h.alpha_size;
    }
    if (c.Left() != 0) return ReadStatus::kBadLayout;
    *out = v;
    return ReadStatus::kOk;
}

void WriteHeader(std::vector<uint8_t>& out, Kind kind, uint32_t fourcc, int width, int height, const int* rows,
                 const size_t* sizes, int stripe_count, size_t alpha_size, size_t raw_size) {
    Put32(out, kMagic);
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(static_cast<uint8_t>(stripe_count));
    out.push_back(alpha_size ? 1 : 0);
    Put32(out, fourcc);
    Put32(out, static_cast<uint32_t>(width));
    Put32(out, static_cast<uint32_t>(height));
    Put32(out, static_cast<uint32_t>(alpha_size));
    Put32(out, static_cast<uint32_t>(raw_size));
    Put32(out, 0);
    for (int i = 0; i < stripe_count; ++i) {
        Put32(out, static_cast<uint32_t>(rows[i]));
        Put32(out, static_cast<uint32_t>(sizes[i]));
    }
}

}  // namespace ndirt::codec
