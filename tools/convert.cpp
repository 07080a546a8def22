#include "convert.h"

#include <algorithm>
#include <cstring>

namespace orvelin::source {

namespace {

constexpr uint32_t Code(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

constexpr uint32_t kUYVY = Code('U', 'Y', 'V', 'Y');
constexpr uint32_t kUYVA = Code('U', 'Y', 'V', 'A');
constexpr uint32_t kP216 = Code('P', '2', '1', '6');
constexpr uint32_t kPA16 = Code('P', 'A', '1', '6');
constexpr uint32_t kYV12 = Code('Y', 'V', '1', '2');
constexpr uint32_t kI420 = Code('I', '4', '2', '0');
constexpr uint32_t kNV12 = Code('N', 'V', '1', '2');
constexpr uint32_t kBGRA = Code('B', 'G', 'R', 'A');
constexpr uint32_t kBGRX = Code('B', 'G', 'R', 'X');
constexpr uint32_t kRGBA = Code('R', 'G', 'B', 'A');
constexpr uint32_t kRGBX = Code('R', 'G', 'B', 'X');

bool IsRgb(uint32_t f) { return f == kBGRA || f == kBGRX || f == kRGBA || f == kRGBX; }
bool IsKnown(uint32_t f) {
    return IsRgb(f) || f == kUYVY || f == kUYVA || f == kP216 || f == kPA16 || f == kYV12 || f == kI420 || f == kNV12;
}
bool Is420(uint32_t f) { return f == kYV12 || f == kI420 || f == kNV12; }

// Studio-range Y'CbCr from 8-bit R'G'B', as tables of each channel's share in
// units of 1/65536 of an 8-bit level (so 1/256 of a 16-bit level).
struct Tables {
    int32_t yr[256], yg[256], yb[256];
    int32_t ur[256], ug[256], ub[256];
    int32_t vr[256], vg[256], vb[256];

    Tables(double kr, double kb) {
        const double kg = 1.0 - kr - kb;
        const double ys = 219.0 / 255.0 * 65536.0;
        const double cs = 224.0 / 255.0 * 65536.0;
        auto round = [](double v) { return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5); };
        for (int i = 0; i < 256; ++i) {
            yr[i] = round(ys * kr * i);
            yg[i] = round(ys * kg * i);
            yb[i] = round(ys * kb * i);
            ur[i] = round(cs * -kr / (2 * (1 - kb)) * i);
            ug[i] = round(cs * -kg / (2 * (1 - kb)) * i);
            ub[i] = round(cs * (1 - kb) / (2 * (1 - kb)) * i);
            vr[i] = round(cs * (1 - kr) / (2 * (1 - kr)) * i);
            vg[i] = round(cs * -kg / (2 * (1 - kr)) * i);
            vb[i] = round(cs * -kb / (2 * (1 - kr)) * i);
        }
    }
    // Fine values (8-bit level x 65536), offsets included.
    int32_t Y(const uint8_t* p) const { return (16 << 16) + yr[p[2]] + yg[p[1]] + yb[p[0]]; }
    int32_t U(const uint8_t* p) const { return (128 << 16) + ur[p[2]] + ug[p[1]] + ub[p[0]]; }
    int32_t V(const uint8_t* p) const { return (128 << 16) + vr[p[2]] + vg[p[1]] + vb[p[0]]; }
};

const Tables& TablesFor(int width) {
    static const Tables bt709(0.2126, 0.0722);
    static const Tables bt601(0.299, 0.114);
    return width > 720 ? bt709 : bt601;
}

inline uint8_t To8(int32_t fine) {
    const int32_t v = (fine + 32768) >> 16;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

inline uint16_t To16(int32_t fine) {
    const int32_t v = (fine + 128) >> 8;
    return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

inline void Store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

size_t FrameBytes(uint32_t f, int w, int h) {
    if (!IsKnown(f) || w <= 0 || h <= 0) return 0;
    if (!IsRgb(f) && w % 2 != 0) return 0;
    if (Is420(f) && h % 2 != 0) return 0;
    const size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
    if (IsRgb(f)) return W * H * 4;
    if (f == kUYVY) return W * H * 2;
    if (f == kUYVA) return W * H * 3;
    if (f == kP216) return W * H * 4;
    if (f == kPA16) return W * H * 6;
    return W * H + W * H / 2;  // 4:2:0
}

int FirstStride(uint32_t f, int w) {
    if (IsRgb(f)) return w * 4;
    if (Is420(f)) return w;
    return w * 2;  // UYVY, UYVA, P216, PA16
}

bool ConvertArea(const uint8_t* bgra, int w, int h, uint32_t f, uint8_t* out, Rect a) {
    if (FrameBytes(f, w, h) == 0) return false;
    a.x0 = std::max(0, a.x0);
    a.y0 = std::max(0, a.y0);
    a.x1 = std::min(w, a.x1);
    a.y1 = std::min(h, a.y1);
    if (a.Empty()) return true;
    if (!IsRgb(f)) {
        a.x0 &= ~1;
        a.x1 = std::min(w, (a.x1 + 1) & ~1);
    }
    if (Is420(f)) {
        a.y0 &= ~1;
        a.y1 = std::min(h, (a.y1 + 1) & ~1);
    }
    const size_t W = static_cast<size_t>(w), H = static_cast<size_t>(h);
    const size_t in_stride = W * 4;
    auto src = [&](int x, int y) { return bgra + static_cast<size_t>(y) * in_stride + static_cast<size_t>(x) * 4; };

    if (IsRgb(f)) {
        const bool swap = (f == kRGBA || f == kRGBX);
        for (int y = a.y0; y < a.y1; ++y) {
            const uint8_t* s = src(a.x0, y);
            uint8_t* d = out + static_cast<size_t>(y) * in_stride + static_cast<size_t>(a.x0) * 4;
            if (!swap) {
                std::memcpy(d, s, static_cast<size_t>(a.x1 - a.x0) * 4);
                continue;
            }
            for (int x = a.x0; x < a.x1; ++x, s += 4, d += 4) {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
                d[3] = s[3];
            }
        }
        return true;
    }

    const Tables& t = TablesFor(w);
    if (f == kUYVY || f == kUYVA || f == kP216 || f == kPA16) {
        const bool wide = (f == kP216 || f == kPA16);
        const size_t stride = W * 2;
        for (int y = a.y0; y < a.y1; ++y) {
            const size_t row = static_cast<size_t>(y);
            for (int x = a.x0; x < a.x1; x += 2) {
                const uint8_t* p0 = src(x, y);
                const uint8_t* p1 = p0 + 4;
                const int32_t u = (t.U(p0) + t.U(p1) + 1) >> 1;
                const int32_t v = (t.V(p0) + t.V(p1) + 1) >> 1;
                const size_t col = static_cast<size_t>(x);
                if (!wide) {
                    uint8_t* d = out + row * stride + col * 2;
                    d[0] = To8(u);
                    d[1] = To8(t.Y(p0));
                    d[2] = To8(v);
                    d[3] = To8(t.Y(p1));
                    if (f == kUYVA) {
                        uint8_t* al = out + H * stride + row * W + col;
                        al[0] = p0[3];
                        al[1] = p1[3];
                    }
                } else {
                    uint8_t* yp = out + row * stride + col * 2;
                    uint8_t* uv = out + H * stride + row * stride + col * 2;
                    Store16(yp, To16(t.Y(p0)));
                    Store16(yp + 2, To16(t.Y(p1)));
                    Store16(uv, To16(u));
                    Store16(uv + 2, To16(v));
                    if (f == kPA16) {
                        uint8_t* al = out + 2 * H * stride + row * stride + col * 2;
                        Store16(al, static_cast<uint16_t>(p0[3] * 257));
                        Store16(al + 2, static_cast<uint16_t>(p1[3] * 257));
                    }
                }
            }
        }
        return true;
    }

    // 4:2:0: luma per pixel, chroma per 2x2 block.
    uint8_t* luma = out;
    uint8_t* chroma = out + W * H;
    const size_t cw = W / 2, ch = H / 2;
    uint8_t* u_plane = f == kI420 ? chroma : chroma + cw * ch;
    uint8_t* v_plane = f == kI420 ? chroma + cw * ch : chroma;
    for (int y = a.y0; y < a.y1; y += 2) {
        for (int x = a.x0; x < a.x1; x += 2) {
            const uint8_t* p00 = src(x, y);
            const uint8_t* p01 = p00 + 4;
            const uint8_t* p10 = src(x, y + 1);
            const uint8_t* p11 = p10 + 4;
            uint8_t* l0 = luma + static_cast<size_t>(y) * W + static_cast<size_t>(x);
            uint8_t* l1 = l0 + W;
            l0[0] = To8(t.Y(p00));
            l0[1] = To8(t.Y(p01));
            l1[0] = To8(t.Y(p10));
            l1[1] = To8(t.Y(p11));
            const uint8_t u = To8((t.U(p00) + t.U(p01) + t.U(p10) + t.U(p11) + 2) >> 2);
            const uint8_t v = To8((t.V(p00) + t.V(p01) + t.V(p10) + t.V(p11) + 2) >> 2);
            const size_t cy = static_cast<size_t>(y / 2), cx = static_cast<size_t>(x / 2);
            if (f == kNV12) {
                uint8_t* d = chroma + cy * W + cx * 2;
                d[0] = u;
                d[1] = v;
            } else {
                u_plane[cy * cw + cx] = u;
                v_plane[cy * cw + cx] = v;
            }
        }
    }
    return true;
}

bool ConvertAll(const uint8_t* bgra, int w, int h, uint32_t f, uint8_t* out) {
    return ConvertArea(bgra, w, h, f, out, Rect{0, 0, w, h});
}

}  // namespace orvelin::source
