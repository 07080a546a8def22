// A detailed BGRA test picture for the codec: colour and grey gradients, fine
// lines (one pixel wide, one apart, in both directions and diagonally), text
// at two sizes in several colours, and a noisy patch. Alpha varies (a ramp
// with a pattern) so that lossless alpha can be checked; callers that want an
// opaque picture set it themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "font.h"

namespace codec_test {

inline void PutText(std::vector<uint8_t>& px, int w, int h, int x0, int y0, int scale, const std::string& text,
                    const uint8_t bgr[3]) {
    using namespace orvelin::source;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* g = Glyph(text[i]);
        for (int gy = 0; gy < kGlyphHeight * scale; ++gy)
            for (int gx = 0; gx < kGlyphWidth * scale; ++gx) {
                if (!(g[gy / scale] & (0x10 >> (gx / scale)))) continue;
                const int x = x0 + static_cast<int>(i) * kCellWidth * scale + gx, y = y0 + gy;
                if (x < 0 || y < 0 || x >= w || y >= h) continue;
                uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
                p[0] = bgr[0], p[1] = bgr[1], p[2] = bgr[2];
            }
    }
}

inline std::vector<uint8_t> DetailedPicture(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    uint32_t noise = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            const int band = x * 4 / w;  // four vertical bands
            int b = 0, g = 0, r = 0;
            if (band == 0) {  // colour gradients
                r = x * 255 * 4 / w, g = y * 255 / h, b = 255 - (x * 255 * 4 / w + y * 255 / h) / 2;
            } else if (band == 1) {  // fine lines
                const int k = y * 3 / h;
                const bool on = k == 0 ? (x % 2 == 0) : k == 1 ? (y % 2 == 0) : ((x + y) % 4 < 2);
                r = g = b = on ? 235 : 20;
            } else if (band == 2) {  // grey ramp, text drawn later
                r = g = b = 40 + y * 120 / h;
            } else {  // noise over a soft colour
                noise = noise * 1664525u + 1013904223u;
                const int n = static_cast<int>((noise >> 24) % 13) - 6;  // sensor-like noise
                r = 128 + n, g = 90 + y * 100 / h + n / 2, b = 160 - n;
            }
            p[0] = static_cast<uint8_t>(b), p[1] = static_cast<uint8_t>(g), p[2] = static_cast<uint8_t>(r);
            p[3] = static_cast<uint8_t>((x + 2 * y) % 251 < 16 ? 0 : (x * 255 / w));
        }
    static const uint8_t colours[4][3] = {{255, 255, 255}, {0, 220, 255}, {255, 80, 40}, {0, 0, 0}};
    const int left = w / 2 + 4;
    for (int line = 0, y = 8; y + 16 < h; ++line, y += line % 2 ? 10 : 18)
        PutText(px, w, h, left, y, line % 2 ? 1 : 2, "THE QUICK BROWN FOX 0123456789 +-:/", colours[line % 4]);
    return px;
}

}  // namespace codec_test
