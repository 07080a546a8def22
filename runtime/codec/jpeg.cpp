#include "codec/jpeg.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define NDIRT_SSE2 1
#endif

#include "pixels/formats.h"

namespace ndirt::codec {

namespace px = ndirt::pixels;

namespace {

constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

int SubsampFor(int chroma) { return chroma == 420 ? TJSAMP_420 : TJSAMP_422; }

// Chroma plane rows for `rows` luma rows.
int ChromaRows(int chroma, int rows) { return chroma == 420 ? rows / 2 : rows; }

// `v` resized to `n` bytes; memory far above that (left by a much larger
// picture) is given back first.
void Fit(std::vector<uint8_t>& v, size_t n) {
    constexpr size_t kKeep = size_t{4} << 20;
    if (v.capacity() > kKeep && v.capacity() / 2 > n) std::vector<uint8_t>().swap(v);
    v.resize(n);
}

// UYVY rows packed from Y, Cb, Cr planes (the inverse of pixels' SplitUyvy),
// sixteen pixels at a time where SSE2 is there.
void JoinUyvy(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, int w, int h, uint8_t* dst) {
    const size_t cw = static_cast<size_t>(w / 2);
    for (int r = 0; r < h; ++r) {
        const uint8_t* yr = y + static_cast<size_t>(r) * static_cast<size_t>(w);
        const uint8_t* br = cb + static_cast<size_t>(r) * cw;
        const uint8_t* rr = cr + static_cast<size_t>(r) * cw;
        uint8_t* d = dst + static_cast<size_t>(r) * static_cast<size_t>(w) * 2;
        size_t k = 0;
#if defined(NDIRT_SSE2)
        for (; k + 8 <= cw; k += 8, d += 32) {
            const __m128i uv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(br + k)),
                                                 _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rr + k)));
            const __m128i ys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yr + 2 * k));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(uv, ys));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_unpackhi_epi8(uv, ys));
        }
#endif
        for (; k < cw; ++k, d += 4) {
            d[0] = br[k];
            d[1] = yr[2 * k];
            d[2] = rr[k];
            d[3] = yr[2 * k + 1];
        }
    }
}

// 8-bit Y, Cb, Cr planes from a 16-bit 4:2:2 picture (P216, PA16: a plane of
// Y, then one of Cb Cr pairs, little-endian), each value rounded to 8 bits
// as our converter does.
uint8_t Round8(const uint8_t* p) {
    const int v = (p[0] | (p[1] << 8)) + 128;
    return static_cast<uint8_t>(v > 0xFFFF ? 255 : v >> 8);
}

void SplitP216(const px::Planes& pl, int w, int h, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    const size_t cw = static_cast<size_t>(w / 2);
    for (int r = 0; r < h; ++r) {
        const uint8_t* ys = pl.p[0] + static_cast<size_t>(r) * pl.stride[0];
        const uint8_t* uv = pl.p[1] + static_cast<size_t>(r) * pl.stride[1];
        uint8_t* yr = y + static_cast<size_t>(r) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x) yr[x] = Round8(ys + 2 * x);
        uint8_t* br = cb + static_cast<size_t>(r) * cw;
        uint8_t* rr = cr + static_cast<size_t>(r) * cw;
        for (size_t k = 0; k < cw; ++k) {
            br[k] = Round8(uv + 4 * k);
            rr[k] = Round8(uv + 4 * k + 2);
        }
    }
}

// NV12's interleaved chroma rows to two planes and back.
void SplitPairs(const uint8_t* src, size_t stride, int cw, int ch, uint8_t* u, uint8_t* v) {
    for (int r = 0; r < ch; ++r) {
        const uint8_t* s = src + static_cast<size_t>(r) * stride;
        for (int k = 0; k < cw; ++k) {
            u[static_cast<size_t>(r) * cw + k] = s[2 * k];
            v[static_cast<size_t>(r) * cw + k] = s[2 * k + 1];
        }
    }
}

void JoinPairs(const uint8_t* u, const uint8_t* v, int cw, int ch, uint8_t* dst) {
    for (int r = 0; r < ch; ++r) {
        uint8_t* d = dst + static_cast<size_t>(r) * cw * 2;
        for (int k = 0; k < cw; ++k) {
            d[2 * k] = u[static_cast<size_t>(r) * cw + k];
            d[2 * k + 1] = v[static_cast<size_t>(r) * cw + k];
        }
    }
}

}  // namespace

uint32_t EightBitFormat(uint32_t f) {
    if (f == px::kP216) return px::kUYVY;
    if (f == px::kPA16) return px::kUYVA;
    return f;
}

uint32_t DecodedFormat(uint32_t f) {
    if (!px::IsKnown(f)) return 0;
    if (px::IsRgb32(f)) return px::HasAlpha(f) ? px::kUYVA : px::kUYVY;
    return f;
}

int StripeCount(int height, int chroma) {
    const int block = BlockRows(chroma);
    if (height >= 32 * block) return 4;  // 1080 rows: four stripes of 272 (the last 264)
    if (height >= 4 * block) return 2;
    return 1;
}

int StripeRows(int height, int chroma, int count, int index) {
    const int block = BlockRows(chroma);
    const int per = (height / count + block - 1) / block * block;
    const int row = per * index;
    if (index + 1 == count) return height - row;
    return per;
}

bool PlanStripes(const px::Picture& src, bool eight_bit, StripePlan* plan) {
    *plan = StripePlan{};
    if (!src.data || px::PictureSize(src.fourcc, src.width, src.height, src.stride) == 0) return false;
    plan->fourcc = eight_bit ? EightBitFormat(src.fourcc) : src.fourcc;  // the format the header names
    plan->chroma = ChromaFor(plan->fourcc);
    if (plan->chroma == 0) return false;  // 16-bit formats travel as they are
    plan->count = StripeCount(src.height, plan->chroma);
    int row = 0;
    for (int i = 0; i < plan->count; ++i) {
        plan->row[i] = row;
        plan->rows[i] = StripeRows(src.height, plan->chroma, plan->count, i);
        row += plan->rows[i];
    }
    plan->alpha = px::HasAlpha(src.fourcc);
    return true;
}

void AssembleCoded(const px::Picture& src, const StripePlan& plan, const std::vector<uint8_t>* const stripes[],
                   const std::vector<uint8_t>* alpha, std::vector<uint8_t>& out) {
    size_t sizes[kMaxStripes] = {};
    size_t total = kHeaderSize + 8 * static_cast<size_t>(plan.count);
    for (int i = 0; i < plan.count; ++i) total += sizes[i] = stripes[i]->size();
    const size_t alpha_size = plan.alpha && alpha ? alpha->size() : 0;
    out.clear();
    out.reserve(total + alpha_size);
    WriteHeader(out, Kind::kJpeg, plan.fourcc, src.width, src.height, plan.rows, sizes, plan.count, alpha_size, 0);
    for (int i = 0; i < plan.count; ++i) out.insert(out.end(), stripes[i]->begin(), stripes[i]->end());
    if (alpha_size) out.insert(out.end(), alpha->begin(), alpha->end());
}

// ---- Encoder

Encoder::Encoder() : tj_(tjInitCompress()) {}
Encoder::~Encoder() {
    if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

// Points plane_ptr_ at the Y, Cb, Cr planes of `rows` rows of the picture from
// `row` on (split or converted into planes_ where the source does not hold
// them as planes). Every stripe is made from its own rows only.
bool Encoder::PlanesOf(const px::Picture& src, int chroma, int row, int rows) {
    const int w = src.width, h = src.height;
    const size_t cw = static_cast<size_t>((w + 1) / 2);  // an odd width's last sample covers one pixel
    px::Planes pl = px::Locate(src.fourcc, src.data, w, h, src.stride);
    const size_t crow = static_cast<size_t>(ChromaRows(chroma, row));
    if (src.fourcc == px::kI420 || src.fourcc == px::kYV12) {
        for (int i = 0; i < 3; ++i) {
            plane_ptr_[i] = pl.p[i] + (i == 0 ? static_cast<size_t>(row) : crow) * pl.stride[i];
            plane_stride_[i] = static_cast<int>(pl.stride[i]);
        }
        return true;
    }
    const size_t ch = static_cast<size_t>(ChromaRows(chroma, rows));
    planes_[1].resize(cw * ch);
    planes_[2].resize(cw * ch);
    plane_stride_[1] = plane_stride_[2] = static_cast<int>(cw);
    plane_ptr_[1] = planes_[1].data();
    plane_ptr_[2] = planes_[2].data();
    if (src.fourcc == px::kNV12) {
        plane_ptr_[0] = pl.p[0] + static_cast<size_t>(row) * pl.stride[0];
        plane_stride_[0] = static_cast<int>(pl.stride[0]);
        SplitPairs(pl.p[1] + crow * pl.stride[1], pl.stride[1], w / 2, static_cast<int>(ch), planes_[1].data(),
                   planes_[2].data());
        return true;
    }
    // The 4:2:2 formats from here on: chroma rows are picture rows.
    for (int i = 0; i < 3; ++i)
        if (pl.p[i]) pl.p[i] += static_cast<size_t>(row) * pl.stride[i];
    // The luma plane is as wide as the chroma pairs (one column more for an
    // odd width, left out again by the JPEG images).
    const int pw = static_cast<int>(2 * cw);
    planes_[0].resize(static_cast<size_t>(pw) * static_cast<size_t>(rows));
    plane_ptr_[0] = planes_[0].data();
    plane_stride_[0] = pw;
    if (src.fourcc == px::kP216 || src.fourcc == px::kPA16) {
        SplitP216(pl, w, rows, planes_[0].data(), planes_[1].data(), planes_[2].data());
        return true;
    }
    if (px::IsRgb32(src.fourcc)) {  // an odd width's last pixel once more
        return px::Rgb32ToPlanes(px::Picture{src.fourcc, pl.p[0], pl.stride[0], w, rows}, planes_[0].data(),
                                 static_cast<size_t>(pw), planes_[1].data(), planes_[2].data(), cw);
    }
    px::SplitUyvy(pl.p[0], pl.stride[0], pw, rows, planes_[0].data(), planes_[1].data(), planes_[2].data());
    return true;
}

bool Encoder::EncodeStripe(const px::Picture& src, const StripePlan& plan, int index, int quality,
                           std::vector<uint8_t>& jpeg) {
    jpeg.clear();
    if (!tj_) tj_ = tjInitCompress();  // made afresh after a failure
    if (!tj_ || index < 0 || index >= plan.count) return false;
    const int rows = plan.rows[index];
    if (!PlanesOf(src, plan.chroma, plan.row[index], rows)) return false;
    const int subsamp = SubsampFor(plan.chroma);
    // The library writes into a buffer of its worst case that stays from
    // stripe to stripe (filling a fresh one each time would cost more than
    // copying out what it wrote).
    const size_t bound = tjBufSize(src.width, rows + BlockRows(plan.chroma), subsamp);
    if (out_.size() < bound) out_.resize(bound);
    const unsigned char* p[3] = {plane_ptr_[0], plane_ptr_[1], plane_ptr_[2]};
    unsigned char* buf = out_.data();
    unsigned long size = static_cast<unsigned long>(bound);
    quality = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
    if (tjCompressFromYUVPlanes(static_cast<tjhandle>(tj_), p, src.width, plane_stride_, rows, subsamp, &buf, &size,
                                quality, TJFLAG_NOREALLOC) != 0) {
        tjDestroy(static_cast<tjhandle>(tj_));  // as the decoder, never used again after a failure
        tj_ = nullptr;
        return false;
    }
    jpeg.assign(out_.data(), out_.data() + size);
    return true;
}

namespace {

// The fourth byte of n 32-bit pixels, sixteen at a time where SSE2 is there.
void FourthBytes(const uint8_t* s, uint8_t* d, size_t n) {
    size_t x = 0;
#if defined(NDIRT_SSE2)
    for (; x + 16 <= n; x += 16, s += 64) {
        const __m128i* p = reinterpret_cast<const __m128i*>(s);
        const __m128i a = _mm_srli_epi32(_mm_loadu_si128(p), 24), b = _mm_srli_epi32(_mm_loadu_si128(p + 1), 24);
        const __m128i c = _mm_srli_epi32(_mm_loadu_si128(p + 2), 24), e = _mm_srli_epi32(_mm_loadu_si128(p + 3), 24);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                         _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)));
    }
#endif
    for (; x < n; ++x, s += 4) d[x] = s[3];
}

}  // namespace

// The zlib stream of the picture's alpha plane. A plane of one value (an
// opaque picture's, mostly) gives the same stream every time: the last such
// stream is kept and handed out again for the same value and size.
bool Encoder::EncodeAlpha(const px::Picture& src, std::vector<uint8_t>& out) {
    out.clear();
    const size_t w = static_cast<size_t>(src.width), h = static_cast<size_t>(src.height);
    alpha_.resize(w * h);
    const px::Planes pl = px::Locate(src.fourcc, src.data, src.width, src.height, src.stride);
    for (size_t r = 0; r < h; ++r) {
        uint8_t* d = alpha_.data() + r * w;
        if (src.fourcc == px::kUYVA) {
            std::memcpy(d, pl.p[1] + r * pl.stride[1], w);
        } else if (src.fourcc == px::kPA16) {  // the high byte, as our converter takes it
            const uint8_t* s = pl.p[2] + r * pl.stride[2] + 1;
            for (size_t x = 0; x < w; ++x) d[x] = s[2 * x];
        } else {
            FourthBytes(pl.p[0] + r * pl.stride[0], d, w);
        }
    }
    const bool uniform = alpha_.size() < 2 || std::memcmp(alpha_.data(), alpha_.data() + 1, alpha_.size() - 1) == 0;
    if (uniform && !uniform_alpha_.empty() && uniform_size_ == alpha_.size() && uniform_value_ == alpha_[0]) {
        out = uniform_alpha_;
        return true;
    }
    uLongf size = compressBound(static_cast<uLong>(alpha_.size()));
    out.resize(size);
    if (compress2(out.data(), &size, alpha_.data(), static_cast<uLong>(alpha_.size()), 1) != Z_OK) {
        out.clear();
        return false;
    }
    out.resize(size);
    if (uniform) {
        uniform_alpha_ = out;
        uniform_size_ = alpha_.size();
        uniform_value_ = alpha_[0];
    }
    return true;
}

bool Encoder::Encode(const px::Picture& src, int quality, std::vector<uint8_t>& out, bool eight_bit) {
    out.clear();
    if (!src.data || px::PictureSize(src.fourcc, src.width, src.height, src.stride) == 0) return false;
    StripePlan plan;
    if (!PlanStripes(src, eight_bit, &plan)) {  // 16-bit formats travel as they are
        int rows[kMaxStripes] = {};
        size_t sizes[kMaxStripes] = {};
        const size_t raw = px::PictureSize(src.fourcc, src.width, src.height);
        WriteHeader(out, Kind::kRaw, src.fourcc, src.width, src.height, rows, sizes, 0, 0, raw);
        const size_t at = out.size();
        out.resize(at + raw);
        return px::Convert(src, src.fourcc, out.data() + at);
    }
    const std::vector<uint8_t>* parts[kMaxStripes] = {};
    for (int i = 0; i < plan.count; ++i) {
        if (!EncodeStripe(src, plan, i, quality, stripes_[i])) return false;
        parts[i] = &stripes_[i];
    }
    if (plan.alpha && !EncodeAlpha(src, alpha_out_)) return false;
    AssembleCoded(src, plan, parts, &alpha_out_, out);
    return true;
}

// ---- Decoder

Decoder::Decoder() : tj_(tjInitDecompress()) {}
Decoder::~Decoder() {
    if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

// The library's decompressor, made afresh when the last one failed (or could
// not be made). Null only when the library cannot make one.
void* Decoder::Handle() {
    if (!tj_) tj_ = tjInitDecompress();
    return tj_;
}

// After any failed call the handle is not used again: libjpeg-turbo 2.1.5
// leaves a decompressor whose header call failed half-way through its
// markers, and every later image fails on it (it does not abort the
// decompression on that path). A new one costs a few kilobytes, once per
// refused image.
void Decoder::Failed() {
    if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
    tj_ = nullptr;
}

bool Decoder::DecodeAlpha(const CodedView& v, uint8_t* dst) {
    const uLongf want = static_cast<uLongf>(v.width) * static_cast<uLongf>(v.height);
    uLongf got = want;
    uLong used = static_cast<uLong>(v.alpha_size);
    return uncompress2(dst, &got, v.alpha, &used) == Z_OK && got == want && used == v.alpha_size;
}

bool Decoder::Decode(const CodedView& v, std::vector<uint8_t>& out) {
    if (v.kind != Kind::kRaw) return DecodeTo(v, DecodedFormat(v.fourcc), out);
    const size_t size = px::PictureSize(DecodedFormat(v.fourcc), v.width, v.height);
    if (size == 0 || v.raw_size != size) return false;
    out.assign(v.raw, v.raw + size);
    return true;
}

bool Decoder::DecodeTo(const CodedView& v, uint32_t to, std::vector<uint8_t>& out) {
    const uint32_t f = DecodedFormat(v.fourcc);
    if (v.kind == Kind::kRaw) {
        if (f == to) return Decode(v, out);
        if (!px::CanConvert(f, to) || !Decode(v, decoded_)) return false;
        const size_t size = px::PictureSize(to, v.width, v.height);
        if (size == 0) return false;
        out.resize(size);
        return px::Convert(px::Picture{f, decoded_.data(), 0, v.width, v.height}, to, out.data());
    }
    const auto take = [&out](size_t bytes) {
        Fit(out, bytes);
        return out.data();
    };
    if (!Begin(v.fourcc, v.width, v.height, to, OutputFn(take))) return false;
    for (int i = 0; i < v.stripe_count; ++i) {
        if (!Stripe(v.stripes[i].rows, v.stripes[i].data, v.stripes[i].size)) return false;
    }
    return Finish(v);
}

bool Decoder::Begin(uint32_t fourcc, int width, int height, uint32_t to, uint8_t* out) {
    if (!out) {
        p_ = Progress{};
        return false;
    }
    return Begin(fourcc, width, height, to, OutputFn([out](size_t) { return out; }));
}

bool Decoder::Begin(uint32_t fourcc, int width, int height, uint32_t to, OutputFn out) {
    p_ = Progress{};
    const uint32_t f = DecodedFormat(fourcc);
    const int chroma = ChromaFor(fourcc);
    if (!Handle() || !out || chroma == 0 || width <= 0 || height <= 0) return false;
    // An RGB picture of odd width decodes one column wider, the last column
    // repeated, and is cropped after its conversion to RGB.
    const bool odd = width % 2 != 0;
    if (odd ? !(px::IsRgb32(fourcc) && px::IsRgb32(to)) : !px::CanConvert(f, to)) return false;
    const int wide = odd ? width + 1 : width;
    const size_t decoded = px::PictureSize(f, wide, height);
    if (decoded == 0 || px::PictureSize(to, width, height) == 0) return false;
    p_.fourcc = fourcc;
    p_.decoded = f;
    p_.to = to;
    p_.width = width;
    p_.height = height;
    p_.wide = wide;
    p_.chroma = chroma;
    p_.take = std::move(out);
    p_.out_bytes = px::PictureSize(to, width, height);
    // A picture delivered as it is decoded is final row by row (but for its
    // alpha); without alpha, a 4:2:2 one converts to RGB row by row too, and
    // only a stripe's rows wait in the decoded format.
    p_.direct = f == to && !odd;
    p_.rowwise = !p_.direct && f == px::kUYVY && px::IsRgb32(to);
    p_.work = (p_.direct ? 0 : decoded) + (odd ? px::PictureSize(to, wide, height) : 0);
    p_.active = true;
    return true;
}

// The picture's memory, once its first stripe passed the header checks.
bool Decoder::TakeMemory() {
    Progress& p = p_;
    p.out = p.take(p.out_bytes);
    p.take = nullptr;
    if (!p.out) return false;
    if (p.direct) {
        p.dec = p.out;
    } else if (!p.rowwise) {
        Fit(decoded_, px::PictureSize(p.decoded, p.wide, p.height));
        p.dec = decoded_.data();
    }
    return true;
}

bool Decoder::Stripe(int rows, const uint8_t* data, size_t size) {
    Progress& p = p_;
    if (!p.active) return false;
    const int row = p.next_row;
    // Stripes come top to bottom; all but the last end on a block row.
    const bool fits = p.count < kMaxStripes && rows > 0 && rows <= p.height - row &&
                      (row + rows == p.height || rows % BlockRows(p.chroma) == 0);
    if (!fits || !DecodeStripe(row, rows, data, size) || (p.rowwise && !ConvertRows(row, rows))) {
        p.active = false;
        return false;
    }
    p.rows[p.count++] = rows;
    p.next_row += rows;
    return true;
}

// One stripe's JPEG image into the decoded picture's rows.
bool Decoder::DecodeStripe(int row, int rows, const uint8_t* data, size_t size) {
    Progress& p = p_;
    tjhandle tj = static_cast<tjhandle>(Handle());
    if (!tj) return false;
    int w = 0, h = 0, sub = -1, space = -1;
    if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &sub, &space) != 0) {
        Failed();
        return false;
    }
    if (w != p.width || h != rows || sub != SubsampFor(p.chroma) || space != TJCS_YCbCr) return false;
    if (!p.out && !TakeMemory()) return false;
    if (p.rowwise) {  // this stripe's rows only, at the start of decoded_
        Fit(decoded_, px::PictureSize(px::kUYVY, p.wide, rows));
        p.dec = decoded_.data();
    }
    const size_t pw = static_cast<size_t>(p.wide), cw = pw / 2, n = static_cast<size_t>(rows);
    unsigned char* planes[3] = {};
    int strides[3] = {p.wide, static_cast<int>(cw), static_cast<int>(cw)};
    px::Planes dst{};
    if (p.chroma == 420) {
        // Luma straight into the picture; chroma too, but for NV12's pairs.
        dst = px::Locate(p.decoded, p.dec, p.width, p.height, 0);
        const size_t crow = static_cast<size_t>(ChromaRows(p.chroma, row)), crows = n / 2;
        planes[0] = const_cast<uint8_t*>(dst.p[0]) + static_cast<size_t>(row) * pw;
        if (p.decoded == px::kNV12) {
            planes_[1].resize(cw * crows);
            planes_[2].resize(cw * crows);
            planes[1] = planes_[1].data();
            planes[2] = planes_[2].data();
        } else {
            planes[1] = const_cast<uint8_t*>(dst.p[1]) + crow * cw;
            planes[2] = const_cast<uint8_t*>(dst.p[2]) + crow * cw;
        }
    } else {
        for (int i = 0; i < 3; ++i) {
            Fit(planes_[i], (i == 0 ? pw : cw) * n);
            planes[i] = planes_[i].data();
        }
    }
    if (tjDecompressToYUVPlanes(tj, data, static_cast<unsigned long>(size), planes, w, strides, h, kDecodeFlags) != 0) {
        Failed();
        return false;
    }
    if (p.decoded == px::kNV12) {
        const size_t crow = static_cast<size_t>(ChromaRows(p.chroma, row));
        JoinPairs(planes[1], planes[2], static_cast<int>(cw), rows / 2, const_cast<uint8_t*>(dst.p[1]) + crow * pw);
    } else if (p.chroma == 422) {
        if (p.wide != p.width) {
            for (size_t r = 0; r < n; ++r) planes[0][r * pw + pw - 1] = planes[0][r * pw + pw - 2];
        }
        const size_t at = p.rowwise ? 0 : static_cast<size_t>(row) * pw * 2;
        JoinUyvy(planes[0], planes[1], planes[2], p.wide, rows, p.dec + at);
    }
    return true;
}

// Decoded UYVY rows converted into the output, cropped to an odd width.
bool Decoder::ConvertRows(int row, int rows) {
    const Progress& p = p_;
    const size_t pw = static_cast<size_t>(p.wide), w = static_cast<size_t>(p.width), n = static_cast<size_t>(rows);
    const size_t at = static_cast<size_t>(row);
    const uint8_t* src = p.dec;  // the stripe's rows only (rowwise)
    const size_t out_row = px::PackedStride(p.to, p.width);
    if (pw == w) return px::Convert(px::Picture{px::kUYVY, src, 0, p.width, rows}, p.to, p.out + at * out_row);
    Fit(wide_, px::PictureSize(p.to, p.wide, rows));
    if (!px::Convert(px::Picture{px::kUYVY, src, 0, p.wide, rows}, p.to, wide_.data())) return false;
    const size_t wide_row = px::PackedStride(p.to, p.wide);
    for (size_t r = 0; r < n; ++r) std::memcpy(p.out + (at + r) * out_row, wide_.data() + r * wide_row, out_row);
    return true;
}

bool Decoder::Finish(const CodedView& v) {
    Progress& p = p_;
    const bool begun = p.active;
    p.active = false;
    if (!begun || v.kind != Kind::kJpeg || v.fourcc != p.fourcc || v.width != p.width || v.height != p.height ||
        v.stripe_count != p.count || p.next_row != p.height)
        return false;
    for (int i = 0; i < p.count; ++i) {
        if (v.stripes[i].rows != p.rows[i]) return false;
    }
    const size_t pw = static_cast<size_t>(p.wide), w = static_cast<size_t>(p.width), h = static_cast<size_t>(p.height);
    if (p.decoded == px::kUYVA) {
        // Inflated packed (w a row) at the alpha plane's start; an odd width's
        // rows then spread from the last, the last column repeated.
        uint8_t* a = p.dec + pw * 2 * h;
        if (!v.alpha || !DecodeAlpha(v, a)) return false;
        if (pw != w) {
            for (size_t r = h; r-- > 0;) {
                std::memmove(a + r * pw, a + r * w, w);
                a[r * pw + w] = a[r * pw + w - 1];
            }
        }
    }
    if (p.dec == p.out || p.rowwise) return true;
    if (pw == w) return px::Convert(px::Picture{p.decoded, p.dec, 0, p.width, p.height}, p.to, p.out);
    Fit(wide_, px::PictureSize(p.to, p.wide, p.height));
    if (!px::Convert(px::Picture{p.decoded, p.dec, 0, p.wide, p.height}, p.to, wide_.data())) return false;
    const size_t row = px::PackedStride(p.to, p.width), wide_row = px::PackedStride(p.to, p.wide);
    for (size_t r = 0; r < h; ++r) std::memcpy(p.out + r * row, wide_.data() + r * wide_row, row);
    return true;
}

}  // namespace ndirt::codec
