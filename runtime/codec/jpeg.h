// The picture coder and decoder: libjpeg-turbo's TurboJPEG interface codes
// each stripe of a picture as a baseline JPEG image straight from its Y, Cb and
// Cr planes (no colour conversion in the library), and decodes back to planes.
// Colour conversions are our own converter's (pixels/convert.h), so a
// compressed picture comes out in the same colours as an uncompressed one:
//   UYVY, UYVA           coded from their planes, 4:2:2
//   BGRA, BGRX, RGBA,    converted to 4:2:2 planes by our converter (the
//   RGBX                 colours of its UYVY), then coded 4:2:2
//   I420, YV12, NV12     coded from their planes, 4:2:0
//   P216, PA16           not compressed: they travel raw in the coded picture;
//                        or, for a receiver that delivers 8 bits, coded as
//                        their 8-bit equivalent (UYVY, UYVA: EightBitFormat)
// Alpha travels losslessly beside the stripes (zlib). RGB pictures of odd
// width are coded at their width (the converter's 4:2:2 picture is padded by
// a copy of the last column and the JPEG images leave it out again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/coded.h"
#include "pixels/convert.h"

namespace ndirt::codec {

// The format a coded picture sent in `fourcc` decodes to before any further
// conversion: the sent format for YUV pictures, UYVY (UYVA with alpha) for
// RGB pictures. 0 for an unknown format.
uint32_t DecodedFormat(uint32_t fourcc);

// The 8-bit format a 16-bit picture is coded as for a receiver that delivers
// 8 bits (UYVY for P216, UYVA for PA16); the format itself for the others.
uint32_t EightBitFormat(uint32_t fourcc);

// How many stripes a picture of this height is cut into, and the rows of
// stripe i (all block-aligned but the last).
int StripeCount(int height, int chroma);
int StripeRows(int height, int chroma, int count, int index);

// How a picture is cut into stripes: each stripe is coded from its own rows
// only, so the stripes of one picture can be coded on as many threads, each
// with its own Encoder, and the coded picture is the same however they were.
struct StripePlan {
    uint32_t fourcc = 0;  // the format the header names (EightBitFormat with eight_bit)
    int chroma = 0;       // 422 or 420
    int count = 0;
    int row[kMaxStripes] = {};   // first row of each stripe
    int rows[kMaxStripes] = {};
    bool alpha = false;          // an alpha block follows the stripes
};

// The stripes of `src` as Encode would cut them. False for a picture that is
// not coded as JPEG stripes (a 16-bit format travelling raw, or one that
// cannot be coded at all: Encode says which).
bool PlanStripes(const pixels::Picture& src, bool eight_bit, StripePlan* plan);

// The coded picture (coded.h) from its stripes' JPEG images (plan.count of
// them, in order) and its alpha block (used with plan.alpha), into `out`
// (replaced).
void AssembleCoded(const pixels::Picture& src, const StripePlan& plan, const std::vector<uint8_t>* const stripes[],
                   const std::vector<uint8_t>* alpha, std::vector<uint8_t>& out);

// One coder; not shared between threads.
class Encoder {
public:
    Encoder();
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Codes `src` at JPEG quality 1..100 into `out` (replaced) in the layout of
    // coded.h. False for a format or size that cannot be coded, or when the
    // library fails (its buffers stay ready for the next picture). With
    // `eight_bit`, a P216 or PA16 picture is coded as EightBitFormat() (the
    // header names that format) instead of travelling raw.
    bool Encode(const pixels::Picture& src, int quality, std::vector<uint8_t>& out, bool eight_bit = false);

    // The pieces of Encode, for coding a picture's stripes on several
    // threads: stripe `index` of `plan` (from PlanStripes for `src`) at
    // quality 1..100, converted from its rows and coded as one JPEG image
    // into `jpeg` (replaced); and the picture's alpha block into `out`
    // (replaced). False when the library fails.
    bool EncodeStripe(const pixels::Picture& src, const StripePlan& plan, int index, int quality,
                      std::vector<uint8_t>& jpeg);
    bool EncodeAlpha(const pixels::Picture& src, std::vector<uint8_t>& out);

private:
    bool PlanesOf(const pixels::Picture& src, int chroma, int row, int rows);

    void* tj_ = nullptr;                // tjhandle
    std::vector<uint8_t> planes_[3];    // Y, Cb, Cr of the stripe being coded
    const uint8_t* plane_ptr_[3] = {};  // where the stripes read them (planes_ or the source)
    int plane_stride_[3] = {};
    std::vector<uint8_t> out_;          // the library's output buffer, its worst case for the stripe
    std::vector<uint8_t> stripes_[kMaxStripes];  // Encode's JPEG images
    std::vector<uint8_t> alpha_out_;    // Encode's alpha block
    std::vector<uint8_t> alpha_;        // the alpha plane, rows packed
    std::vector<uint8_t> uniform_alpha_;  // the alpha block of the last plane of one value
    size_t uniform_size_ = 0;             // that plane's bytes
    uint8_t uniform_value_ = 0;           // and its value
};

// One decoder; not shared between threads.
class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes a picture that passed ReadCoded into `out` (resized to the
    // picture's packed size in DecodedFormat(view.fourcc)). Every stripe must
    // be a JPEG image of exactly the table's size and the picture's sampling,
    // decoding without any warning, and the alpha block must inflate to exactly
    // one plane; otherwise false, with nothing larger than the declared picture
    // ever allocated.
    bool Decode(const CodedView& view, std::vector<uint8_t>& out);
    // Decodes and converts into `to` (what pixels::Convert can make from the
    // decoded format) at the picture's size.
    bool DecodeTo(const CodedView& view, uint32_t to, std::vector<uint8_t>& out);

    // The same, as the stripes arrive. Begin names the picture as it was sent
    // (FourCC, size), the format to deliver and where it goes
    // (pixels::PictureSize(to, width, height) bytes, written only until Finish
    // or the next Begin). Stripe decodes the next stripe's JPEG image, top to
    // bottom, with the checks Decode makes; its rows are completed in `out`
    // at once where nothing later is needed. Finish takes the whole coded
    // picture once it passed ReadCoded: it must be the picture begun, with the
    // stripes given (their rows and count); its alpha block is decoded and the
    // rest of `out` completed. A false answer ends the picture: `out` is not a
    // picture then.
    bool Begin(uint32_t fourcc, int width, int height, uint32_t to, uint8_t* out);
    bool Stripe(int rows, const uint8_t* data, size_t size);
    bool Finish(const CodedView& view);

    // Begin with the picture's memory taken only once its first stripe has
    // passed the header checks (this picture's width, the stripe's rows, the
    // sampling): `out` is asked then, once, for the delivered picture's bytes
    // (pixels::PictureSize(to, width, height)); null refuses the picture.
    // Output() is where it went (null before).
    using OutputFn = std::function<uint8_t*(size_t bytes)>;
    bool Begin(uint32_t fourcc, int width, int height, uint32_t to, OutputFn out);
    uint8_t* Output() const { return p_.out; }
    // The most memory of its own the decoder takes for the picture begun,
    // beside the delivered picture (a copy in the decoded format, rows of an
    // odd width); 0 when it decodes straight into the delivered picture.
    size_t WorkingBytes() const { return p_.work; }

private:
    void* Handle();
    void Failed();
    bool TakeMemory();
    bool DecodeStripe(int row, int rows, const uint8_t* data, size_t size);
    bool ConvertRows(int row, int rows);
    bool DecodeAlpha(const CodedView& view, uint8_t* dst);

    // The picture being decoded stripe by stripe.
    struct Progress {
        bool active = false;
        uint32_t fourcc = 0, decoded = 0, to = 0;  // as sent, as decoded, as delivered
        int width = 0, height = 0;
        int wide = 0;       // the width decoded: an RGB picture of odd width one column wider
        int chroma = 0;
        OutputFn take;           // asked for `out` when the first stripe passed its header checks
        size_t out_bytes = 0;
        size_t work = 0;         // WorkingBytes
        uint8_t* out = nullptr;
        bool direct = false;     // decoded straight into `out`
        uint8_t* dec = nullptr;  // the picture in the decoded format: `out` itself, or decoded_
        bool rowwise = false;    // each stripe's rows are converted into `out` once decoded
                                 // (decoded_ then holds one stripe's rows)
        int count = 0, next_row = 0;
        int rows[kMaxStripes] = {};
    };

    void* tj_ = nullptr;              // tjhandle; replaced after any failed call (Handle, Failed)
    Progress p_;
    std::vector<uint8_t> planes_[3];  // a stripe's planes before they are interleaved
    std::vector<uint8_t> decoded_;    // the picture before conversion, when it is not the output
    std::vector<uint8_t> wide_;       // converted rows of an odd width before cropping
};

}  // namespace ndirt::codec
