// libFuzzer target: the coded-picture reader over arbitrary bytes, and every
// picture it accepts decoded and converted for display, as a receiver would.
// Limits as a receiver's: at most 256 x 256 pictures of at most 64 KiB.
//
// The first byte chooses how the rest is used: even, as a whole coded picture
// (the reader's side); odd, as the JPEG data of a one-stripe picture in valid
// framing, so that mutations reach the JPEG decoder rather than stop at the
// framing (bytes 1-3: format, width and height; a UYVA picture takes its
// alpha block from the last quarter). Bits 1-2 of the first byte choose what
// the picture is decoded to: BGRA, the decoded format itself, or UYVY.
//
// Every input gets a decoder of its own, so that what one input does is
// reproduced by that input alone.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "pixels/formats.h"

namespace {

using namespace ndirt::codec;
namespace px = ndirt::pixels;

std::vector<uint8_t> Frame(const uint8_t* data, size_t size) {
    static const uint32_t kFormats[] = {px::kUYVY, px::kBGRX, px::kI420, px::kNV12, px::kUYVA};
    std::vector<uint8_t> out;
    if (size < 4) return out;
    const uint32_t f = kFormats[data[1] % 5];
    const int w = 2 * (1 + data[2] % 64), h = 2 * (1 + data[3] % 64);
    data += 4, size -= 4;
    const size_t alpha = f == px::kUYVA ? size / 4 : 0;
    const size_t jpeg = size - alpha;
    if (jpeg == 0 || (f == px::kUYVA && alpha == 0)) return out;
    const int rows[1] = {h};
    const size_t sizes[1] = {jpeg};
    WriteHeader(out, Kind::kJpeg, f, w, h, rows, sizes, 1, alpha, 0);
    out.insert(out.end(), data, data + size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int choice = (data[0] >> 1) % 3;
    std::vector<uint8_t> framed;
    if (data[0] & 1) {
        framed = Frame(data, size);
        data = framed.data(), size = framed.size();
    } else {
        ++data, --size;
    }
    Limits limits;
    limits.max_width = 256;
    limits.max_height = 256;
    limits.max_bytes = 64u << 10;
    CodedView v;
    if (ReadCoded(data, size, limits, &v) != ReadStatus::kOk) return 0;
    const uint32_t to = choice == 0 ? px::kBGRA : choice == 1 ? DecodedFormat(v.fourcc) : px::kUYVY;
    Decoder decoder;
    std::vector<uint8_t> out;
    if (decoder.DecodeTo(v, to, out) && out.size() != px::PictureSize(to, v.width, v.height)) __builtin_trap();
    return 0;
}
