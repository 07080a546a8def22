/*
 * Converts pictures between the 32-bit RGB orders and the YUV formats of pixels/formats.h, with
 * nearest-neighbour scaling. Convert rejects unsupported pairs and copies plane by plane when the
 * formats match. It then tries three same-size row paths: UYVY to RGB, RGB reordering, and RGB to
 * UYVY. Otherwise it unpacks each sampled source row into a per-thread Row and writes RGB or UYVY
 * per output column. Colour uses fixed-point studio-range BT.601 or BT.709 matrices, chosen by a
 * width above 720. Rgb32ToPlanes and SplitUyvy produce planar Y, Cb and Cr, and both routes give
 * the same bytes.
 */
#include "pixels/convert.h"

#include <cstring>
#include <vector>

#include "pixels/formats.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// NDIRT_SSE2 gates the vector loops; the scalar loops after them always finish whatever remains.
#define NDIRT_SSE2 1
#endif

namespace ndirt::pixels {

namespace {

// The colour format values DeliveredFormat maps; kFastest and kBest keep the source format.
enum ColorFormat { kBgrxBgra = 0, kUyvyBgra = 1, kRgbxRgba = 2, kUyvyRgba = 3, kFastest = 100, kBest = 101 };

// Studio-range matrix coefficients, scaled by 2^13.
struct Matrix {
    int y;    // 255/219
    int rv;   // V to R
    int gu;   // U to G (negative)
    int gv;   // V to G (negative)
    int bu;   // U to B
    // RGB to YUV, scaled by 2^15.
    int yr, yg, yb;
    int ur, ug, ub;
    int vr, vg, vb;
};

// Rounds half away from zero, e.g. Round(-2.5) is -3; constexpr, so both matrices are built at
// compile time.
constexpr int Round(double v) { return static_cast<int>(v < 0 ? v - 0.5 : v + 0.5); }

// kr and kb are the luma weights. YUV to RGB expands luma by 255/219 and chroma by 255/224 at
// 2^13; RGB to YUV compresses by 219/255 and 224/255 at 2^15. For example m.y = Round(1.16438 *
// 8192) = 9539, and BT.601 rv = Round(1.13839 * 1.402 * 8192) = 13075.
constexpr Matrix MakeMatrix(double kr, double kb) {
    const double kg = 1.0 - kr - kb;
    const double ys = 255.0 / 219.0;
    const double cs = 255.0 / 224.0;
    Matrix m{};
    m.y = Round(ys * 8192);
    m.rv = Round(cs * 2 * (1 - kr) * 8192);
    m.gu = Round(-cs * 2 * (1 - kb) * kb / kg * 8192);
    m.gv = Round(-cs * 2 * (1 - kr) * kr / kg * 8192);
    m.bu = Round(cs * 2 * (1 - kb) * 8192);
    const double yk = 219.0 / 255.0;
    const double ck = 224.0 / 255.0;
    m.yr = Round(yk * kr * 32768);
    m.yg = Round(yk * kg * 32768);
    m.yb = Round(yk * kb * 32768);
    m.ur = Round(ck * (-kr) / (2 * (1 - kb)) * 32768);
    m.ug = Round(ck * (-kg) / (2 * (1 - kb)) * 32768);
    // The (1 - kb) factors cancel, so ub is ck / 2 scaled, Round(0.43922 * 32768) = 14392, in both
    // matrices; the same holds for vr.
    m.ub = Round(ck * (1 - kb) / (2 * (1 - kb)) * 32768);
    m.vr = Round(ck * (1 - kr) / (2 * (1 - kr)) * 32768);
    m.vg = Round(ck * (-kg) / (2 * (1 - kr)) * 32768);
    m.vb = Round(ck * (-kb) / (2 * (1 - kr)) * 32768);
    return m;
}

constexpr Matrix kBt709 = MakeMatrix(0.2126, 0.0722);
constexpr Matrix kBt601 = MakeMatrix(0.299, 0.114);

// 1280 and 721 take BT.709; 720 and below take BT.601.
inline const Matrix& MatrixFor(int width) { return width > 720 ? kBt709 : kBt601; }

inline uint8_t Clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Y, U, V in 16-bit scale (8-bit levels times 256) to 8-bit R, G, B.
inline void YuvToRgb(const Matrix& m, int y, int u, int v, uint8_t* r, uint8_t* g, uint8_t* b) {
    // Removing the 16 << 8 offset and multiplying by the 2^13 coefficient puts luma at 2^21 scale,
    // like the centred chroma terms; kHalf rounds the final shift. White: y = 235 << 8 and u = v =
    // 32768 give (9539 * 56064 + 2^20) >> 21 = 255.
    const int64_t yy = static_cast<int64_t>(m.y) * (y - 4096);
    const int64_t uu = u - 32768;
    const int64_t vv = v - 32768;
    constexpr int64_t kHalf = int64_t{1} << 20;
    *r = Clamp8(static_cast<int>((yy + m.rv * vv + kHalf) >> 21));
    *g = Clamp8(static_cast<int>((yy + m.gu * uu + m.gv * vv + kHalf) >> 21));
    *b = Clamp8(static_cast<int>((yy + m.bu * uu + kHalf) >> 21));
}

// 8-bit R, G, B to Y, U, V in 16-bit scale.
inline void RgbToYuv(const Matrix& m, int r, int g, int b, int* y, int* u, int* v) {
    *y = (16 << 8) + ((m.yr * r + m.yg * g + m.yb * b + 64) >> 7);
    *u = (128 << 8) + ((m.ur * r + m.ug * g + m.ub * b + 64) >> 7);
    *v = (128 << 8) + ((m.vr * r + m.vg * g + m.vb * b + 64) >> 7);
}

// Rounds the 16-bit scale to the nearest 8-bit level and clamps, e.g. 60160 gives (60160 + 128) >>
// 8 = 235.
inline uint8_t To8(int v16) { return Clamp8((v16 + 128) >> 8); }

// Little-endian 16-bit load, independent of host byte order.
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// One source row, unpacked per pixel: either YUV in 16-bit scale or RGB, and alpha.
struct Row {
    // For YUV sources these hold 16-bit-scale samples; for RGB sources, plain 0..255 values.
    std::vector<int> a, b, c;  // Y U V, or R G B
    std::vector<uint8_t> alpha;
    // Only grows, so the per-thread row keeps its largest size across calls.
    void Reserve(int w) {
        size_t n = static_cast<size_t>(w);
        if (a.size() < n) {
            a.resize(n);
            b.resize(n);
            c.resize(n);
            alpha.resize(n);
        }
    }
};

bool IsYuv(uint32_t f) { return IsKnown(f) && !IsRgb32(f); }

// Chroma is expanded to one sample per pixel by repeating each pair's value in both columns; the
// 4:2:0 formats read chroma row y / 2.
void FetchRow(const Picture& src, const Planes& pl, int y, Row& row) {
    const int w = src.width;
    const uint32_t f = src.fourcc;
    const uint8_t* p0 = pl.p[0] + pl.stride[0] * static_cast<size_t>(y);
    switch (f) {
        case kUYVY:
        case kUYVA: {
            for (int x = 0; x < w; x += 2) {
                const uint8_t* q = p0 + x * 2;
                // UYVY bytes are U, Y0, V, Y1; shifting by 8 brings each one to 16-bit scale.
                row.b[x] = row.b[x + 1] = q[0] << 8;
                row.a[x] = q[1] << 8;
                row.c[x] = row.c[x + 1] = q[2] << 8;
                row.a[x + 1] = q[3] << 8;
            }
            if (f == kUYVA) {
                const uint8_t* al = pl.p[1] + pl.stride[1] * static_cast<size_t>(y);
                // UYVA keeps alpha in plane 1, one byte per pixel.
                std::memcpy(row.alpha.data(), al, static_cast<size_t>(w));
            } else {
                std::memset(row.alpha.data(), 255, static_cast<size_t>(w));
            }
            break;
        }
        case kP216:
        case kPA16: {
            const uint8_t* uv = pl.p[1] + pl.stride[1] * static_cast<size_t>(y);
            // P216 samples are 16-bit already, so they are used unscaled; its interleaved UV plane
            // has a row for every luma row.
            for (int x = 0; x < w; ++x) row.a[x] = Load16(p0 + x * 2);
            for (int x = 0; x < w; x += 2) {
                row.b[x] = row.b[x + 1] = Load16(uv + x * 2);
                row.c[x] = row.c[x + 1] = Load16(uv + x * 2 + 2);
            }
            if (f == kPA16) {
                const uint8_t* al = pl.p[2] + pl.stride[2] * static_cast<size_t>(y);
                // Only the top byte of each 16-bit alpha is kept.
                for (int x = 0; x < w; ++x) row.alpha[x] = static_cast<uint8_t>(Load16(al + x * 2) >> 8);
            } else {
                std::memset(row.alpha.data(), 255, static_cast<size_t>(w));
            }
            break;
        }
        case kNV12: {
            // NV12's interleaved UV plane has one row for every two luma rows.
            const uint8_t* uv = pl.p[1] + pl.stride[1] * static_cast<size_t>(y / 2);
            for (int x = 0; x < w; ++x) row.a[x] = p0[x] << 8;
            for (int x = 0; x < w; x += 2) {
                row.b[x] = row.b[x + 1] = uv[x] << 8;
                row.c[x] = row.c[x + 1] = uv[x + 1] << 8;
            }
            std::memset(row.alpha.data(), 255, static_cast<size_t>(w));
            break;
        }
        case kI420:
        case kYV12: {
            // Chroma comes from planes 1 and 2 of Locate's result, one sample for every two
            // columns and two rows.
            const uint8_t* u = pl.p[1] + pl.stride[1] * static_cast<size_t>(y / 2);
            const uint8_t* v = pl.p[2] + pl.stride[2] * static_cast<size_t>(y / 2);
            for (int x = 0; x < w; ++x) row.a[x] = p0[x] << 8;
            for (int x = 0; x < w; x += 2) {
                row.b[x] = row.b[x + 1] = u[x / 2] << 8;
                row.c[x] = row.c[x + 1] = v[x / 2] << 8;
            }
            std::memset(row.alpha.data(), 255, static_cast<size_t>(w));
            break;
        }
        // Byte order decides where red sits: byte 2 for the BGR orders, byte 0 otherwise; formats
        // without alpha report 255.
        default: {  // 32-bit RGB: a b c = R G B
            const bool bgr = (f == kBGRA || f == kBGRX);
            const bool alpha = HasAlpha(f);
            for (int x = 0; x < w; ++x) {
                const uint8_t* q = p0 + x * 4;
                row.a[x] = bgr ? q[2] : q[0];
                row.b[x] = q[1];
                row.c[x] = bgr ? q[0] : q[2];
                row.alpha[x] = alpha ? q[3] : 255;
            }
            break;
        }
    }
}

// Fills the sample position of every output column.
void ColumnMap(std::vector<int>& map, int src_w, int dst_w) {
    // map[x] = x * src_w / dst_w rounded down, e.g. 1920 to 640 gives 0, 3, 6, ...; the 64-bit
    // product keeps large widths from overflowing.
    if (map.size() < static_cast<size_t>(dst_w)) map.resize(static_cast<size_t>(dst_w));
    for (int x = 0; x < dst_w; ++x) {
        map[x] = static_cast<int>(static_cast<int64_t>(x) * src_w / dst_w);
        if (map[x] >= src_w) map[x] = src_w - 1;
    }
}

// Swaps bytes 0 and 2 of each pixel inside a 32-bit word and keeps bytes 1 and 3; on a
// little-endian host 0xFF000000 is byte 3, so force_alpha makes it 255.
void RgbRowSwizzle(const uint8_t* s, uint8_t* d, int n, bool swap, bool force_alpha) {
    const uint32_t alpha = force_alpha ? 0xFF000000u : 0u;
    for (int x = 0; x < n; ++x) {
        uint32_t v;
        std::memcpy(&v, s + x * 4, 4);
        if (swap) v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
        v |= alpha;
        std::memcpy(d + x * 4, &v, 4);
    }
}

// Converts pixels in pairs, since both share one U and V; an odd last pixel is not written. A null
// alpha gives 255.
void UyvyRowScalar(const uint8_t* s, const uint8_t* alpha, uint8_t* d, int n, const Matrix& m, bool swap) {
    for (int x = 0; x + 1 < n; x += 2) {
        const uint8_t* q = s + x * 2;
        const int u = q[0] << 8, v = q[2] << 8;
        for (int k = 0; k < 2; ++k) {
            uint8_t r, g, b;
            YuvToRgb(m, q[1 + 2 * k] << 8, u, v, &r, &g, &b);
            uint8_t* o = d + (x + k) * 4;
            o[0] = swap ? r : b;
            o[1] = g;
            o[2] = swap ? b : r;
            o[3] = alpha ? alpha[x + k] : 255;
        }
    }
}

// One row of 32-bit RGB to UYVY at the same size: each pixel's Y, and the
// pair's chroma as the average of its two pixels' (exactly what the general
// path below computes, without unpacking the row first), eight pixels at a
// time where SSE2 is there.
#if defined(NDIRT_SSE2)
// (c0*p0 + c1*p1 + c2*p2 + 64) >> 7 of four pixels whose fourth byte was made 1
// (`coef` holds c0, c1, c2, 64 twice), as four 32-bit lanes: the same integer
// sums as RgbToYuv.
inline __m128i Dot4(__m128i px, __m128i coef) {
    // _mm_madd_epi16 gives two 32-bit partial sums for each pixel: c0 * p0 + c1 * p1, and c2 * p2
    // + 64 * 1 from the forced fourth byte.
    const __m128i zero = _mm_setzero_si128();
    __m128i a = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), coef);  // two halves a pixel
    __m128i b = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), coef);
    // Adds each odd lane into its even neighbour, then gathers the four totals, one per pixel.
    a = _mm_shuffle_epi32(_mm_add_epi32(a, _mm_srli_epi64(a, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    b = _mm_shuffle_epi32(_mm_add_epi32(b, _mm_srli_epi64(b, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    // The arithmetic shift matches RgbToYuv's >> 7 on negative chroma sums.
    return _mm_srai_epi32(_mm_unpacklo_epi64(a, b), 7);
}

// Chroma of pixel pairs: ((c0 + c1) / 2 + 128) >> 8 with c = 32768 + Dot4,
// for two groups of four pixels: four 32-bit lanes, one a pair.
inline __m128i PairChroma(__m128i g0, __m128i g1, __m128i coef) {
    const __m128i mid = _mm_set1_epi32(32768);
    __m128i a = _mm_add_epi32(Dot4(g0, coef), mid);
    __m128i b = _mm_add_epi32(Dot4(g1, coef), mid);
    // Adding neighbouring lanes again sums each pixel pair, giving four pairs from the eight
    // pixels.
    a = _mm_shuffle_epi32(_mm_add_epi32(a, _mm_srli_epi64(a, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    b = _mm_shuffle_epi32(_mm_add_epi32(b, _mm_srli_epi64(b, 32)), _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i sum = _mm_unpacklo_epi64(a, b);  // positive: the halving is a shift
    return _mm_srai_epi32(_mm_add_epi32(_mm_srai_epi32(sum, 1), _mm_set1_epi32(128)), 8);
}
#endif

// Writes two bytes per pixel; the scalar tail works in pairs, so an odd last pixel is not written.
void Rgb32RowToUyvy(const uint8_t* s, uint8_t* d, int n, const Matrix& m, bool bgr) {
    const int ri = bgr ? 2 : 0, bi = bgr ? 0 : 2;
    int x = 0;
#if defined(NDIRT_SSE2)
    // Coefficients in the order of the bytes in memory, the fourth for the rounding term.
    auto coef = [&](int r, int g, int b) {
        // c0 weights the byte at offset 0, which is blue for BGR orders and red otherwise.
        const short c0 = static_cast<short>(bgr ? b : r), c2 = static_cast<short>(bgr ? r : b);
        return _mm_set_epi16(64, c2, static_cast<short>(g), c0, 64, c2, static_cast<short>(g), c0);
    };
    const __m128i cy = coef(m.yr, m.yg, m.yb), cu = coef(m.ur, m.ug, m.ub), cv = coef(m.vr, m.vg, m.vb);
    // Clearing byte 3 and setting it to 1 replaces alpha with the multiplier for the rounding term
    // 64.
    const __m128i keep = _mm_set1_epi32(0x00FFFFFF), one = _mm_set1_epi32(0x01000000);
    // Adds the 16 << 8 luma offset and To8's rounding in one step, before the >> 8.
    const __m128i yoff = _mm_set1_epi32((16 << 8) + 128);
    for (; x + 8 <= n; x += 8, s += 32, d += 16) {
        const __m128i g0 = _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), keep), one);
        const __m128i g1 =
            _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), keep), one);
        // Saturating packs to 16 and then 8 bits clamp to 0..255, as Clamp8 does.
        const __m128i y = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(Dot4(g0, cy), yoff), 8),
                                          _mm_srai_epi32(_mm_add_epi32(Dot4(g1, cy), yoff), 8));
        const __m128i uv = _mm_packs_epi32(PairChroma(g0, g1, cu), PairChroma(g0, g1, cv));  // u0..u3 v0..v3
        const __m128i pairs = _mm_unpacklo_epi16(uv, _mm_unpackhi_epi64(uv, uv));           // u0 v0 u1 v1 ..
        // Interleaving the u/v pairs with luma gives the U Y V Y byte order.
        const __m128i lo = _mm_unpacklo_epi16(pairs, y), hi = _mm_unpackhi_epi16(pairs, y);  // u y v y ..
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x + 1 < n; x += 2, s += 8, d += 4) {
        int y0, u0, v0, y1, u1, v1;
        RgbToYuv(m, s[ri], s[1], s[bi], &y0, &u0, &v0);
        RgbToYuv(m, s[4 + ri], s[5], s[4 + bi], &y1, &u1, &v1);
        // The pair sums are positive, so the truncating division equals the vector path's shift.
        d[0] = To8((u0 + u1) / 2);
        d[1] = To8(y0);
        d[2] = To8((v0 + v1) / 2);
        d[3] = To8(y1);
    }
}

#if defined(NDIRT_SSE2)
// For the direct RGB rows below: the sums of four pixels given as their
// (c0, c1) and (c2, 1) byte pairs widened to 16 bits (`first`, `second`: one
// 32-bit lane a pixel), times the coefficient pairs: c0*p0 + c1*p1 + c2*p2 +
// 64, as RgbToYuv adds them.
inline __m128i Sum4(__m128i first, __m128i second, __m128i c01, __m128i c2r) {
    // (c0, c1) times (p0, p1) plus (c2, 64) times (p2, 1), one 32-bit total per pixel lane.
    return _mm_add_epi32(_mm_madd_epi16(first, c01), _mm_madd_epi16(second, c2r));
}

// Lanes 0 and 2 of a, then of b: after widening, these are each pixel's (c0, c1) pairs; OddLanes
// takes the (c2, 1) pairs.
inline __m128i EvenLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i OddLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// Y (eight 16-bit lanes) and the four pairs' U and V (four 32-bit lanes
// each, before packing) of eight pixels at s.
struct Eight {
    __m128i y, u, v;
};

inline Eight RgbEight(const uint8_t* s, __m128i cy01, __m128i cy2, __m128i cu01, __m128i cu2, __m128i cv01,
                      __m128i cv2) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i keep = _mm_set1_epi32(0x00FFFFFF), one = _mm_set1_epi32(0x01000000);
    const __m128i g0 = _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), keep), one);
    const __m128i g1 =
        _mm_or_si128(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)), keep), one);
    // Each pixel as 16-bit (c0, c1) and (c2, 1) pairs, four pixels a vector.
    const __m128i p01 = _mm_unpacklo_epi8(g0, zero), p23 = _mm_unpackhi_epi8(g0, zero);
    const __m128i p45 = _mm_unpacklo_epi8(g1, zero), p67 = _mm_unpackhi_epi8(g1, zero);
    const __m128i fa = EvenLanes(p01, p23), sa = OddLanes(p01, p23);  // pixels 0..3
    const __m128i fb = EvenLanes(p45, p67), sb = OddLanes(p45, p67);  // pixels 4..7
    Eight e;
    // Y: (4096 + (sum >> 7) + 128) >> 8, which is (sum + 4224 * 128) >> 15.
    const __m128i yoff = _mm_set1_epi32(4224 * 128);
    const __m128i ya = _mm_srai_epi32(_mm_add_epi32(Sum4(fa, sa, cy01, cy2), yoff), 15);
    const __m128i yb = _mm_srai_epi32(_mm_add_epi32(Sum4(fb, sb, cy01, cy2), yoff), 15);
    e.y = _mm_packs_epi32(ya, yb);
    // Chroma: each pixel's c = 32768 + (sum >> 7), then the pair's
    // ((c0 + c1) / 2 + 128) >> 8 (c0 + c1 is positive, so the halving is a
    // shift), which is ((sum0 >> 7) + (sum1 >> 7) + 65536 + 256) >> 9.
    auto pairs = [&](__m128i c01, __m128i c2) {
        const __m128i a = _mm_srai_epi32(Sum4(fa, sa, c01, c2), 7);
        const __m128i b = _mm_srai_epi32(Sum4(fb, sb, c01, c2), 7);
        // Pixels 0, 2, 4, 6 plus pixels 1, 3, 5, 7 sum the four adjacent pairs.
        const __m128i sum = _mm_add_epi32(EvenLanes(a, b), OddLanes(a, b));
        return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(65536 + 256)), 9);
    };
    e.u = pairs(cu01, cu2);
    e.v = pairs(cv01, cv2);
    return e;
}
#endif

// One row of 32-bit RGB straight to Y, Cb and Cr planes: the bytes that
// Rgb32RowToUyvy followed by a split into planes gives (the same integer
// sums), without the UYVY row in between, sixteen or eight pixels at a time
// where SSE2 is there. `n` pixels; an odd n takes the last pixel twice (y
// gets n + 1 bytes, cb and cr (n + 1) / 2).
void Rgb32RowToPlanes(const uint8_t* s, uint8_t* yp, uint8_t* cb, uint8_t* cr, int n, const Matrix& m, bool bgr) {
    // `yp`, `cb` and `cr` are rows of the output planes; all three are written in full pixel
    // pairs.
    const int ri = bgr ? 2 : 0, bi = bgr ? 0 : 2;
    int x = 0;
#if defined(NDIRT_SSE2)
    // Coefficient pairs in the order of the bytes in memory: (c0, c1) and (c2, rounding term).
    auto pair = [](int lo, int hi) {
        return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) |
                                               static_cast<uint16_t>(lo)));
    };
    const int yc0 = bgr ? m.yb : m.yr, yc2 = bgr ? m.yr : m.yb;
    const int uc0 = bgr ? m.ub : m.ur, uc2 = bgr ? m.ur : m.ub;
    const int vc0 = bgr ? m.vb : m.vr, vc2 = bgr ? m.vr : m.vb;
    const __m128i cy01 = pair(yc0, m.yg), cy2 = pair(yc2, 64);
    const __m128i cu01 = pair(uc0, m.ug), cu2 = pair(uc2, 64);
    const __m128i cv01 = pair(vc0, m.vg), cv2 = pair(vc2, 64);
    // Sixteen pixels give sixteen Y bytes and eight each of Cb and Cr.
    for (; x + 16 <= n; x += 16, s += 64) {
        const Eight a = RgbEight(s, cy01, cy2, cu01, cu2, cv01, cv2);
        const Eight b = RgbEight(s + 32, cy01, cy2, cu01, cu2, cv01, cv2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yp + x), _mm_packus_epi16(a.y, b.y));
        // Both packs saturate, so each value is clamped to 0..255.
        const __m128i uv = _mm_packus_epi16(_mm_packs_epi32(a.u, b.u), _mm_packs_epi32(a.v, b.v));  // 8 U, 8 V
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + x / 2), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + x / 2), _mm_srli_si128(uv, 8));
    }
    for (; x + 8 <= n; x += 8, s += 32) {
        const Eight a = RgbEight(s, cy01, cy2, cu01, cu2, cv01, cv2);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(yp + x), _mm_packus_epi16(a.y, a.y));
        const __m128i uv4 = _mm_packs_epi32(a.u, a.v);
        const __m128i uv = _mm_packus_epi16(uv4, uv4);  // 4 U, 4 V
        // Takes the low four bytes of each half: four Cb bytes, then four Cr bytes.
        const int u4 = _mm_cvtsi128_si32(uv), v4 = _mm_cvtsi128_si32(_mm_srli_si128(uv, 4));
        std::memcpy(cb + x / 2, &u4, 4);
        std::memcpy(cr + x / 2, &v4, 4);
    }
#endif
    for (; x < n; x += 2, s += 8) {
        // With n = 5, the last step takes pixel 4 twice, writes yp[4] and yp[5], and averages the
        // pixel with itself.
        const uint8_t* t = x + 1 < n ? s + 4 : s;  // an odd row's last pixel pairs with itself
        int y0, u0, v0, y1, u1, v1;
        RgbToYuv(m, s[ri], s[1], s[bi], &y0, &u0, &v0);
        RgbToYuv(m, t[ri], t[1], t[bi], &y1, &u1, &v1);
        yp[x] = To8(y0);
        yp[x + 1] = To8(y1);
        cb[x / 2] = To8((u0 + u1) / 2);
        cr[x / 2] = To8((v0 + v1) / 2);
    }
}

}  // namespace

// Source rows use src.stride, with 0 meaning packed at w * 4; luma rows step by y_stride and both
// chroma planes by c_stride. An odd width writes one extra luma byte per row.
bool Rgb32ToPlanes(const Picture& src, uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride) {
    if (!IsRgb32(src.fourcc) || !src.data || src.width <= 0 || src.height <= 0) return false;
    const bool bgr = src.fourcc == kBGRA || src.fourcc == kBGRX;
    const int w = src.width;
    const Matrix& m = MatrixFor(w + (w & 1));  // the padded 4:2:2 picture's width, as Convert sees it
    const size_t stride = src.stride ? src.stride : static_cast<size_t>(w) * 4;
    for (int r = 0; r < src.height; ++r) {
        const size_t row = static_cast<size_t>(r);
        Rgb32RowToPlanes(src.data + row * stride, y + row * y_stride, cb + row * c_stride, cr + row * c_stride, w, m,
                         bgr);
    }
    return true;
}

// Outputs are tightly packed: Y rows of w bytes, chroma rows of w / 2; an odd w drops the last
// column. The vector loop does sixteen pixels per step.
void SplitUyvy(const uint8_t* src, size_t stride, int w, int h, uint8_t* y, uint8_t* cb, uint8_t* cr) {
    const size_t cw = static_cast<size_t>(w / 2);
    for (int r = 0; r < h; ++r) {
        const uint8_t* s = src + static_cast<size_t>(r) * stride;
        uint8_t* yr = y + static_cast<size_t>(r) * static_cast<size_t>(w);
        uint8_t* br = cb + static_cast<size_t>(r) * cw;
        uint8_t* rr = cr + static_cast<size_t>(r) * cw;
        size_t k = 0;
#if defined(NDIRT_SSE2)
        const __m128i low = _mm_set1_epi16(0x00FF);
        for (; k + 8 <= cw; k += 8, s += 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(yr + 2 * k),
                             _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
            // The even bytes alternate U and V; a second mask or shift below separates them.
            const __m128i c = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));  // U V U V ...
            const __m128i zero = _mm_setzero_si128();
            _mm_storel_epi64(reinterpret_cast<__m128i*>(br + k), _mm_packus_epi16(_mm_and_si128(c, low), zero));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(rr + k), _mm_packus_epi16(_mm_srli_epi16(c, 8), zero));
        }
#endif
        for (; k < cw; ++k, s += 4) {
            br[k] = s[0];
            yr[2 * k] = s[1];
            rr[k] = s[2];
            yr[2 * k + 1] = s[3];
        }
    }
}

// Sources with alpha get an RGB format with alpha; others get the named format without it. Unknown
// values act like kBgrxBgra, e.g. kUyvyBgra with a UYVA source yields kBGRA.
uint32_t DeliveredFormat(int color_format, uint32_t source) {
    const bool alpha = HasAlpha(source);
    switch (color_format) {
        case kFastest:
        case kBest:
            return source;
        case kRgbxRgba:
            return alpha ? kRGBA : kRGBX;
        case kUyvyBgra:
            return alpha ? kBGRA : kUYVY;
        case kUyvyRgba:
            return alpha ? kRGBA : kUYVY;
        case kBgrxBgra:
        default:
            return alpha ? kBGRA : kBGRX;
    }
}

// Any known format can become any 32-bit RGB or UYVY; any other target is allowed only when it
// equals the source.
bool CanConvert(uint32_t from, uint32_t to) {
    if (!IsKnown(from)) return false;
    return from == to || IsRgb32(to) || to == kUYVY;
}

// The vector loop keeps four fractional bits: (y - 16) << 7 under mulhi with the 2^13 coefficient
// leaves a 2^4 scale, which the + 8 and >> 4 round away.
void UyvyRowToRgb32(const uint8_t* s, const uint8_t* alpha, uint8_t* d, int n, bool bt709, bool swap) {
    const Matrix& m = bt709 ? kBt709 : kBt601;
    int x = 0;
#if defined(NDIRT_SSE2)
    const __m128i mask = _mm_set1_epi16(0x00FF);
    const __m128i c16 = _mm_set1_epi16(16);
    const __m128i c128 = _mm_set1_epi16(128);
    const __m128i cy = _mm_set1_epi16(static_cast<short>(m.y));
    const __m128i crv = _mm_set1_epi16(static_cast<short>(m.rv));
    const __m128i cgu = _mm_set1_epi16(static_cast<short>(m.gu));
    const __m128i cgv = _mm_set1_epi16(static_cast<short>(m.gv));
    const __m128i cbu = _mm_set1_epi16(static_cast<short>(m.bu));
    const __m128i round = _mm_set1_epi16(8);
    const __m128i opaque = _mm_set1_epi8(static_cast<char>(0xFF));
    auto channels = [&](__m128i in, __m128i* r, __m128i* g, __m128i* b) {
        __m128i y = _mm_srli_epi16(in, 8);
        __m128i uv = _mm_and_si128(in, mask);
        // Words alternate U and V; shuffles 0xA0 and 0xF5 copy each pair's U, then V, into both
        // pixels' lanes.
        __m128i u = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, 0xA0), 0xA0);
        __m128i v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(uv, 0xF5), 0xF5);
        y = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(y, c16), 7), cy);
        u = _mm_slli_epi16(_mm_sub_epi16(u, c128), 7);
        v = _mm_slli_epi16(_mm_sub_epi16(v, c128), 7);
        y = _mm_add_epi16(y, round);
        *r = _mm_srai_epi16(_mm_add_epi16(y, _mm_mulhi_epi16(v, crv)), 4);
        *g = _mm_srai_epi16(_mm_add_epi16(y, _mm_add_epi16(_mm_mulhi_epi16(u, cgu), _mm_mulhi_epi16(v, cgv))), 4);
        *b = _mm_srai_epi16(_mm_add_epi16(y, _mm_mulhi_epi16(u, cbu)), 4);
    };
    for (; x + 16 <= n; x += 16) {
        __m128i r0, g0, b0, r1, g1, b1;
        channels(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 2)), &r0, &g0, &b0);
        channels(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x * 2 + 16)), &r1, &g1, &b1);
        __m128i r = _mm_packus_epi16(r0, r1);
        __m128i g = _mm_packus_epi16(g0, g1);
        __m128i b = _mm_packus_epi16(b0, b1);
        // Reads sixteen alpha bytes from the current column; without alpha every pixel is opaque.
        __m128i a = alpha ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(alpha + x)) : opaque;
        __m128i first = swap ? r : b;
        __m128i third = swap ? b : r;
        // Two interleaving rounds build the bytes first, G, third, A for each pixel.
        __m128i fg_lo = _mm_unpacklo_epi8(first, g);
        __m128i fg_hi = _mm_unpackhi_epi8(first, g);
        __m128i ta_lo = _mm_unpacklo_epi8(third, a);
        __m128i ta_hi = _mm_unpackhi_epi8(third, a);
        __m128i* o = reinterpret_cast<__m128i*>(d + x * 4);
        _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(fg_lo, ta_lo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(fg_lo, ta_lo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(fg_hi, ta_hi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(fg_hi, ta_hi));
    }
#endif
    // The scalar routine finishes the last fewer than sixteen pixels.
    if (x < n) UyvyRowScalar(s + x * 2, alpha ? alpha + x : nullptr, d + x * 4, n - x, m, swap);
}

// Returns false when no reduction is needed. Width is made even, and height is scaled with
// rounding, made even, at least 2. 3840x2160 with max 1920 gives 1920 and (2160 * 1920 + 1920) /
// 3840 = 1080.
bool ReducedSize(int width, int height, int max_width, int* out_width, int* out_height) {
    if (width <= max_width || width <= 0 || height <= 0) return false;
    int w = max_width & ~1;
    int h = static_cast<int>((static_cast<int64_t>(height) * w + width / 2) / width);
    h &= ~1;
    if (h < 2) h = 2;
    *out_width = w;
    *out_height = h;
    return true;
}

// The output is packed at PackedStride(to, dst_w), with rows and columns picked by nearest
// neighbour.
bool Convert(const Picture& src, uint32_t to, uint8_t* dst, int dst_w, int dst_h) {
    if (!CanConvert(src.fourcc, to) || !src.data || src.width <= 0 || src.height <= 0 || dst_w <= 0 || dst_h <= 0)
        return false;
    const int w = src.width;
    const int h = src.height;
    const bool same_size = (dst_w == w && dst_h == h);
    // UYVY pairs columns, so an odd output width is refused.
    if (to == kUYVY && (dst_w % 2) != 0) return false;
    const Planes pl = Locate(src.fourcc, src.data, w, h, src.stride);

    // Identical formats are only copied, so a scaled copy is refused.
    if (src.fourcc == to) {
        if (!same_size) return false;
        // Plane by plane, rows packed.
        const size_t packed = PackedStride(to, w);
        const Planes out = Locate(to, dst, w, h, 0);
        // Stops at the first missing plane, so single-plane formats copy one plane.
        for (int i = 0; i < 3 && pl.p[i]; ++i) {
            size_t rows = static_cast<size_t>(h);
            size_t bytes = packed;
            // Plane 0's packed row is the base: I420 and YV12 chroma take half the rows and half
            // the bytes, the NV12 UV plane takes half the rows, and the UYVA alpha plane half the
            // bytes.
            if (i > 0 && (to == kI420 || to == kYV12)) {
                rows = static_cast<size_t>(h / 2);
                bytes = packed / 2;
            } else if (i > 0 && to == kNV12) {
                rows = static_cast<size_t>(h / 2);
            } else if (i > 0 && to == kUYVA) {
                bytes = packed / 2;
            }
            for (size_t r = 0; r < rows; ++r)
                std::memcpy(const_cast<uint8_t*>(out.p[i]) + r * out.stride[i], pl.p[i] + r * pl.stride[i], bytes);
        }
        return true;
    }

    // The general path uses the source width for YUV input; RGB input written as UYVY uses the
    // output width instead.
    const Matrix& m = MatrixFor(w);
    const bool to_rgb = IsRgb32(to);
    const bool swap_out = (to == kRGBA || to == kRGBX);
    const bool out_alpha = HasAlpha(to);
    const size_t dst_stride = PackedStride(to, dst_w);

    // Fast paths at the same size.
    if (same_size && to_rgb && (src.fourcc == kUYVY || src.fourcc == kUYVA)) {
        for (int y = 0; y < h; ++y) {
            const uint8_t* al = nullptr;
            // Source alpha is passed only when the target keeps it; otherwise the row routine
            // writes 255.
            if (src.fourcc == kUYVA && out_alpha) al = pl.p[1] + pl.stride[1] * static_cast<size_t>(y);
            UyvyRowToRgb32(pl.p[0] + pl.stride[0] * static_cast<size_t>(y), al, dst + dst_stride * static_cast<size_t>(y),
                           w, w > 720, swap_out);
        }
        return true;
    }
    if (same_size && to_rgb && IsRgb32(src.fourcc)) {
        // Bytes 0 and 2 swap when exactly one of the two formats is in BGR order.
        const bool swap = ((src.fourcc == kBGRA || src.fourcc == kBGRX) != (to == kBGRA || to == kBGRX));
        // Byte 3 becomes 255 when the target drops alpha or the source has none, so padding bytes
        // never carry through.
        const bool force = !out_alpha || !HasAlpha(src.fourcc);
        for (int y = 0; y < h; ++y)
            RgbRowSwizzle(pl.p[0] + pl.stride[0] * static_cast<size_t>(y), dst + dst_stride * static_cast<size_t>(y), w,
                          swap, force);
        return true;
    }

    if (same_size && to == kUYVY && IsRgb32(src.fourcc)) {
        const bool bgr = src.fourcc == kBGRA || src.fourcc == kBGRX;
        for (int y = 0; y < h; ++y)
            Rgb32RowToUyvy(pl.p[0] + pl.stride[0] * static_cast<size_t>(y), dst + dst_stride * static_cast<size_t>(y), w,
                           m, bgr);
        return true;
    }

    // Each thread keeps its own buffers, grown when needed and kept between calls.
    thread_local Row row;
    thread_local std::vector<int> cols;
    row.Reserve(w);
    ColumnMap(cols, w, dst_w);
    const bool yuv = IsYuv(src.fourcc);
    for (int oy = 0; oy < dst_h; ++oy) {
        // Source row oy * h / dst_h rounded down, e.g. 1080 rows into 540 reads rows 0, 2, 4, ....
        int sy = same_size ? oy : static_cast<int>(static_cast<int64_t>(oy) * h / dst_h);
        if (sy >= h) sy = h - 1;
        FetchRow(src, pl, sy, row);
        uint8_t* out = dst + dst_stride * static_cast<size_t>(oy);
        if (to_rgb) {
            for (int x = 0; x < dst_w; ++x) {
                const int sx = cols[x];
                uint8_t r, g, b;
                if (yuv) {
                    // YUV samples are converted per output pixel; RGB values are copied.
                    YuvToRgb(m, row.a[sx], row.b[sx], row.c[sx], &r, &g, &b);
                } else {
                    r = static_cast<uint8_t>(row.a[sx]);
                    g = static_cast<uint8_t>(row.b[sx]);
                    b = static_cast<uint8_t>(row.c[sx]);
                }
                uint8_t* o = out + x * 4;
                o[0] = swap_out ? r : b;
                o[1] = g;
                o[2] = swap_out ? b : r;
                o[3] = out_alpha ? row.alpha[sx] : 255;
            }
        } else {  // UYVY
            for (int x = 0; x < dst_w; x += 2) {
                const int s0 = cols[x];
                const int s1 = cols[x + 1];
                int y0, y1, u, v;
                if (yuv) {
                    y0 = row.a[s0];
                    y1 = row.a[s1];
                    // Both columns of a pair share chroma at the same size; take the pair's.
                    u = row.b[s0];
                    v = row.c[s0];
                } else {
                    // RGB input here uses the output width to choose the matrix.
                    const Matrix& mm = MatrixFor(dst_w);
                    int u0, v0, u1, v1;
                    RgbToYuv(mm, row.a[s0], row.b[s0], row.c[s0], &y0, &u0, &v0);
                    RgbToYuv(mm, row.a[s1], row.b[s1], row.c[s1], &y1, &u1, &v1);
                    // The pair's chroma is the average of both columns' values.
                    u = (u0 + u1) / 2;
                    v = (v0 + v1) / 2;
                }
                uint8_t* o = out + x * 2;
                o[0] = To8(u);
                o[1] = To8(y0);
                o[2] = To8(v);
                o[3] = To8(y1);
            }
        }
    }
    return true;
}

// Writes every row twice, plane after plane, reading src and writing dst as packed planes. Both
// the source size and the doubled size must be valid for the format.
bool LineDouble(uint32_t fourcc, const uint8_t* src, int width, int height, uint8_t* dst) {
    if (PictureSize(fourcc, width, height) == 0 || PictureSize(fourcc, width, 2 * height) == 0) return false;
    // The planes in memory order: bytes a row, and rows, of a packed picture.
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    struct Plane {
        size_t row, rows;
    } planes[3] = {};
    size_t n = 0;
    switch (fourcc) {
        case kUYVY: planes[n++] = {2 * w, h}; break;
        case kUYVA: planes[n++] = {2 * w, h}; planes[n++] = {w, h}; break;
        case kP216: planes[n++] = {2 * w, h}; planes[n++] = {2 * w, h}; break;
        case kPA16: planes[n++] = {2 * w, h}; planes[n++] = {2 * w, h}; planes[n++] = {2 * w, h}; break;
        // The 4:2:0 chroma rows double too, so the output keeps one chroma row for every two luma
        // rows.
        case kNV12: planes[n++] = {w, h}; planes[n++] = {w, h / 2}; break;
        case kI420:
        case kYV12: planes[n++] = {w, h}; planes[n++] = {w / 2, h / 2}; planes[n++] = {w / 2, h / 2}; break;
        // The 32-bit RGB formats: four bytes per pixel in one plane.
        default: planes[n++] = {4 * w, h}; break;
    }
    for (size_t k = 0; k < n; ++k) {
        for (size_t r = 0; r < planes[k].rows; ++r) {
            std::memcpy(dst, src, planes[k].row);
            std::memcpy(dst + planes[k].row, src, planes[k].row);
            src += planes[k].row;
            dst += 2 * planes[k].row;
        }
    }
    return true;
}

}  // namespace ndirt::pixels
