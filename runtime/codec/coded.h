// The coded picture: how a compressed picture is laid out, and the one reader
// that every coded picture goes through before anything is decoded.
//
// Layout (all numbers little-endian):
//
//   offset  size  field
//   0       4     magic "OVC1"
//   4       1     version (1)
//   5       1     kind: 1 = JPEG stripes, 2 = raw (16-bit formats travel as they are)
//   6       1     stripe count (JPEG: 1..kMaxStripes; raw: 0)
//   7       1     flags: bit 0 = an alpha block follows the stripes (nothing else set)
//   8       4     FourCC of the picture as it was sent
//   12      4     width
//   16      4     height
//   20      4     alpha block size (bytes of a zlib stream of width x height
//                 8-bit alpha values, rows packed; 0 without alpha)
//   24      4     raw size (raw: PictureSize of the picture; JPEG: 0)
//   28      4     reserved, 0
//   32      8*n   stripe table: rows (4), bytes (4) for each stripe, top to bottom
//   then          the stripes' JPEG images, in table order, then the raw picture,
//                 then the alpha block. Nothing may follow.
//
// Every stripe is a complete baseline JPEG image, width x rows, YCbCr 4:2:2
// (4:2:0 for the 4:2:0 FourCCs), decodable on its own. An RGB picture may be
// of odd width: its stripes are too (the last chroma sample covers one pixel). Stripes other than the
// last have a multiple of the subsampling's block height (8 or 16) as rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ndirt::codec {

constexpr uint32_t kMagic = 0x3143564F;  // "OVC1"
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 32;
constexpr int kMaxStripes = 16;

enum class Kind : uint8_t { kJpeg = 1, kRaw = 2 };

// How the colour planes of a picture of this FourCC are sampled in its
// stripes: 422 or 420; 0 when the FourCC travels raw or is unknown.
int ChromaFor(uint32_t fourcc);
// Rows of one block row of the JPEG images for that sampling (8 or 16).
int BlockRows(int chroma);

// What a receiver accepts: pictures at most this large (the negotiated maximum)
// and coded pictures at most max_bytes long.
struct Limits {
    int max_width = 7680;
    int max_height = 4320;
    size_t max_bytes = 64u << 20;
};

struct StripeView {
    int row = 0;   // first row of the picture
    int rows = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// A coded picture that passed the reader: every pointer lies inside the input.
struct CodedView {
    Kind kind = Kind::kJpeg;
    uint32_t fourcc = 0;
    int width = 0;
    int height = 0;
    int chroma = 0;
    int stripe_count = 0;
    StripeView stripes[kMaxStripes];
    const uint8_t* alpha = nullptr;  // zlib stream, nullptr without alpha
    size_t alpha_size = 0;
    const uint8_t* raw = nullptr;    // raw pictures only
    size_t raw_size = 0;
};

enum class ReadStatus {
    kOk,
    kTruncated,    // shorter than its header and tables say
    kBadHeader,    // wrong magic, version, kind, flags or reserved field
    kBadFormat,    // a FourCC or size that cannot be coded this way
    kTooLarge,     // larger than the limits
    kBadLayout,    // stripe table or block sizes do not add up
};
const char* ReadStatusName(ReadStatus s);

// Checks the framing of `size` bytes at `data` and fills `out`. Refuses
// anything truncated, inconsistent or larger than `limits`; the JPEG data of
// the stripes is checked by the decoder before it decodes.
ReadStatus ReadCoded(const uint8_t* data, size_t size, const Limits& limits, CodedView* out);

// Appends the header and stripe table of a picture to `out` (the writer's
// half of the layout above): `rows[i]` and `sizes[i]` for each stripe.
void WriteHeader(std::vector<uint8_t>& out, Kind kind, uint32_t fourcc, int width, int height,
                 const int* rows, const size_t* sizes, int stripe_count, size_t alpha_size, size_t raw_size);

}  // namespace ndirt::codec
