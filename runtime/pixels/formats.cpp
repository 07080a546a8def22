#include "pixels/formats.h"

namespace ndirt::pixels {

bool IsKnown(uint32_t f) {
    switch (f) {
        case kUYVY: case kUYVA: case kP216: case kPA16: case kYV12: case kI420:
        case kNV12: case kBGRA: case kBGRX: case kRGBA: case kRGBX:
            return true;
        default:
            return false;
    }
}

bool HasAlpha(uint32_t f) { return f == kUYVA || f == kPA16 || f == kBGRA || f == kRGBA; }

bool IsRgb32(uint32_t f) { return f == kBGRA || f == kBGRX || f == kRGBA || f == kRGBX; }

int WidthMultiple(uint32_t f) { return IsRgb32(f) ? 1 : 2; }

int HeightMultiple(uint32_t f) { return (f == kYV12 || f == kI420 || f == kNV12) ? 2 : 1; }

size_t PackedStride(uint32_t f, int width) {
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    switch (f) {
        case kUYVY: case kUYVA: case kP216: case kPA16:
            return w * 2;
        case kYV12: case kI420: case kNV12:
            return w;
        case kBGRA: case kBGRX: case kRGBA: case kRGBX:
            return w * 4;
        default:
            return 0;
    }
}

size_t PictureSize(uint32_t f, int width, int height, size_t stride) {
    if (!IsKnown(f) || width <= 0 || height <= 0) return 0;
    if (width % WidthMultiple(f) != 0 || height % HeightMultiple(f) != 0) return 0;
    size_t s = stride ? stride : PackedStride(f, width);
    if (s < PackedStride(f, width)) return 0;
    size_t h = static_cast<size_t>(height);
    switch (f) {
        case kUYVY: return s * h;
        case kUYVA: return s * h + (s / 2) * h;
        case kP216: return 2 * s * h;
        case kPA16: return 3 * s * h;
        case kNV12: return s * h + s * (h / 2);
        case kYV12: case kI420: return s * h + 2 * ((s / 2) * (h / 2));
        default: return s * h;
    }
}

Planes Locate(uint32_t f, const uint8_t* data, int width, int height, size_t stride) {
    Planes pl;
    size_t s = stride ? stride : PackedStride(f, width);
    size_t h = static_cast<size_t>(height > 0 ? height : 0);
    pl.p[0] = data;
    pl.stride[0] = s;
    switch (f) {
        case kUYVA:
            pl.p[1] = data + s * h;
            pl.stride[1] = s / 2;
            break;
        case kP216:
            pl.p[1] = data + s * h;
            pl.stride[1] = s;
            break;
        case kPA16:
            pl.p[1] = data + s * h;
            pl.stride[1] = s;
            pl.p[2] = data + 2 * s * h;
            pl.stride[2] = s;
            break;
        case kNV12:
            pl.p[1] = data + s * h;
            pl.stride[1] = s;
            break;
        case kI420:
        case kYV12: {
            const uint8_t* first = data + s * h;
            const uint8_t* second = first + (s / 2) * (h / 2);
            // p[1] is always U and p[2] always V.
            pl.p[1] = f == kI420 ? first : second;
            pl.p[2] = f == kI420 ? second : first;
            pl.stride[1] = pl.stride[2] = s / 2;
            break;
        }
        default:
            break;
    }
    return pl;
}

}  // namespace ndirt::pixels
