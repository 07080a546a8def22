// Video pixel formats: which codes exist, how their planes are laid out and how
// large a picture of each is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ndirt::pixels {

enum : uint32_t {
    kUYVY = 0x59565955,
    kUYVA = 0x41565955,
    kP216 = 0x36313250,
    kPA16 = 0x36314150,
    kYV12 = 0x32315659,
    kI420 = 0x30323449,
    kNV12 = 0x3231564E,
    kBGRA = 0x41524742,
    kBGRX = 0x58524742,
    kRGBA = 0x41424752,
    kRGBX = 0x58424752,
};

bool IsKnown(uint32_t fourcc);
bool HasAlpha(uint32_t fourcc);
bool IsRgb32(uint32_t fourcc);
// The picture's dimensions must be multiples of these for the format.
int WidthMultiple(uint32_t fourcc);
int HeightMultiple(uint32_t fourcc);
// The tightly packed stride of the first plane.
size_t PackedStride(uint32_t fourcc, int width);
// Bytes of a picture whose first plane has the given stride (0: packed).
// Returns 0 for an unknown format or invalid dimensions.
size_t PictureSize(uint32_t fourcc, int width, int height, size_t stride = 0);

// Where each plane of a picture starts and its stride.
struct Planes {
    const uint8_t* p[3] = {nullptr, nullptr, nullptr};
    size_t stride[3] = {0, 0, 0};
};
Planes Locate(uint32_t fourcc, const uint8_t* data, int width, int height, size_t stride);

}  // namespace ndirt::pixels
