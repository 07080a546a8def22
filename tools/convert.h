// BGRA to every video format of the runtime contract: studio range, BT.709
// for pictures wider than 720 pixels and BT.601 otherwise. Chroma is the
// average of the pixels it covers (two for 4:2:2, four for 4:2:0).
//
// Plane layouts (rows packed):
//   UYVY  U Y0 V Y1 per pair of pixels
//   UYVA  the UYVY plane, then an 8-bit alpha plane (W bytes a row)
//   P216  16-bit little-endian Y plane (2W bytes a row), then a plane of
//         16-bit U, V pairs (2W bytes a row); values are 8-bit levels x 256
//   PA16  P216, then a 16-bit alpha plane (0..65535)
//   NV12  Y plane, then H/2 rows of interleaved U, V
//   I420  Y plane, then the U plane and the V plane (W/2 x H/2 each)
//   YV12  as I420 with V before U
//   BGRA, BGRX, RGBA, RGBX: 4 bytes a pixel in the order of the name
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "picture.h"

namespace orvelin::source {

// Bytes of a packed W x H picture of the format; 0 when the format is unknown
// or the size does not suit it.
size_t FrameBytes(uint32_t fourcc, int width, int height);
// The stride of the first plane.
int FirstStride(uint32_t fourcc, int width);

// Converts the part `area` of a BGRA picture (packed rows) into `out`, a
// picture of the format of the same size; the area grows to whole chroma
// blocks. Returns false for an unknown format or an unsuitable size.
bool ConvertArea(const uint8_t* bgra, int width, int height, uint32_t fourcc, uint8_t* out, Rect area);
bool ConvertAll(const uint8_t* bgra, int width, int height, uint32_t fourcc, uint8_t* out);

// A picture of one format kept up to date from the BGRA test picture, area by area.
class FrameBuffer {
public:
    FrameBuffer(uint32_t fourcc, int width, int height)
        : fourcc_(fourcc), width_(width), height_(height), data_(FrameBytes(fourcc, width, height)) {}
    bool Valid() const { return !data_.empty(); }
    void Update(const uint8_t* bgra, const std::vector<Rect>& changed) {
        for (const Rect& r : changed) ConvertArea(bgra, width_, height_, fourcc_, data_.data(), r);
    }
    uint8_t* Data() { return data_.data(); }
    size_t Size() const { return data_.size(); }
    int Stride() const { return FirstStride(fourcc_, width_); }

private:
    uint32_t fourcc_;
    int width_, height_;
    std::vector<uint8_t> data_;
};

}  // namespace orvelin::source
