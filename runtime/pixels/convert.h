// Pixel conversion between the video formats: what a receiver delivers for its
// colour-format wish, the conversions themselves (BT.709 for pictures wider
// than 720 pixels, BT.601 otherwise, studio range), and the reduced picture
// that low-bandwidth receivers get.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ndirt::pixels {

// A picture in memory (planes laid out as Locate() describes).
struct Picture {
    uint32_t fourcc = 0;
    const uint8_t* data = nullptr;
    size_t stride = 0;  // of the first plane; 0: packed
    int width = 0;
    int height = 0;
};

// The format a receiver with this colour format (NDIlib_recv_color_format_e)
// hands to the application for a picture sent in `source`.
uint32_t DeliveredFormat(int color_format, uint32_t source);

// True when Convert() can make `to` from `from`.
bool CanConvert(uint32_t from, uint32_t to);

// Writes `src` as a tightly packed picture of format `to`, dst_width x
// dst_height (a different size samples the nearest pixel). `to` is one of
// BGRA, BGRX, RGBA, RGBX, UYVY, or the source format itself at the same size.
bool Convert(const Picture& src, uint32_t to, uint8_t* dst, int dst_width, int dst_height);
inline bool Convert(const Picture& src, uint32_t to, uint8_t* dst) {
    return Convert(src, to, dst, src.width, src.height);
}

// Writes the tightly packed picture `src` (fourcc, width x height) at twice
// its height into `dst`, every row of every plane twice: how a receiver that
// does not take fields turns a single field into a full-height picture.
// `dst` holds PictureSize(fourcc, width, 2 * height) bytes.
bool LineDouble(uint32_t fourcc, const uint8_t* src, int width, int height, uint8_t* dst);

// The size of the reduced picture for a picture width x height: at most
// max_width wide, the aspect kept, even dimensions. Returns false when the
// picture is small enough already.
bool ReducedSize(int width, int height, int max_width, int* out_width, int* out_height);

// The row kernel the fast path uses: n pixels of UYVY (and an optional alpha
// row) to 32-bit BGRA-ordered (swap_rb: RGBA-ordered) pixels.
void UyvyRowToRgb32(const uint8_t* uyvy, const uint8_t* alpha, uint8_t* dst, int n, bool bt709, bool swap_rb);

// Y, Cb and Cr planes (4:2:2, chroma at half width) of the 32-bit RGB
// picture `src` (BGRA, BGRX, RGBA, RGBX): byte for byte what Convert to UYVY
// followed by SplitUyvy gives. An odd width's last pixel is taken twice, as
// if the picture were one column wider: y gets width + 1 bytes a row, cb and
// cr (width + 1) / 2. False for another format.
bool Rgb32ToPlanes(const Picture& src, uint8_t* y, size_t y_stride, uint8_t* cb, uint8_t* cr, size_t c_stride);

// Y, Cb and Cr planes (rows packed, chroma w / 2 wide) of h rows of a UYVY
// picture w (even) pixels wide.
void SplitUyvy(const uint8_t* src, size_t stride, int w, int h, uint8_t* y, uint8_t* cb, uint8_t* cr);

}  // namespace ndirt::pixels
