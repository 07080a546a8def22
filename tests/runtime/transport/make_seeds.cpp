// Writes the seeds of the stripe and Release fuzz targets into the two folders
// named on the command line: real pictures coded as a sender codes them, sent
// part by part (each behind the byte that chooses the delivered format), and
// Release messages among other bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "pixels/formats.h"
#include "transport/protocol.h"

using namespace ndirt::transport;
namespace codec = ndirt::codec;
namespace px = ndirt::pixels;

static bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A picture's parts as CodedStripe messages, appended to `out`.
static bool AppendParts(uint32_t fourcc, int w, int h, uint32_t sequence, const std::string& text,
                        std::vector<uint8_t>& out) {
    std::vector<uint8_t> pic(px::PictureSize(fourcc, w, h));
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(30 + (i / 3 + sequence * 5) % 180);
    codec::Encoder enc;
    std::vector<uint8_t> coded;
    if (!enc.Encode(px::Picture{fourcc, pic.data(), 0, w, h}, 70, coded)) return false;
    codec::CodedView view;
    if (codec::ReadCoded(coded.data(), coded.size(), codec::Limits{}, &view) != codec::ReadStatus::kOk) return false;
    StripeInfo s;
    s.stripes = static_cast<uint8_t>(view.stripe_count);
    s.alpha = view.alpha != nullptr;
    for (int i = 0; i < s.Parts(); ++i) {
        s.index = static_cast<uint8_t>(i);
        const bool alpha = i == view.stripe_count;
        s.rows = alpha ? 0 : static_cast<uint32_t>(view.stripes[i].rows);
        const uint8_t* d = alpha ? view.alpha : view.stripes[i].data;
        const size_t n = alpha ? view.alpha_size : view.stripes[i].size;
        VideoInfo v;
        v.xres = w, v.yres = h, v.fourcc = fourcc, v.rate_n = 30, v.rate_d = 1, v.format = 1;
        v.sequence = sequence, v.timecode = 100 + sequence, v.timestamp = 200 + sequence;
        v.data_size = static_cast<uint32_t>(n);
        v.metadata_size = s.Last() ? static_cast<uint32_t>(text.size()) : 0;
        uint8_t head[kHeaderSize + kCodedStripeFixed];
        const size_t k = EncodeCodedStripe(head, v, s);
        out.insert(out.end(), head, head + k);
        out.insert(out.end(), d, d + n);
        if (s.Last()) out.insert(out.end(), text.begin(), text.end());
    }
    return true;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string stripes = argv[1], releases = argv[2];
    const struct { const char* name; uint8_t choice; uint32_t fourcc; int w, h; } seeds[] = {
        {"uyvy-64x48-bgrx", 1, px::kUYVY, 64, 48}, {"uyva-48x40-as-sent", 0, px::kUYVA, 48, 40},
        {"i420-32x64-uyvy", 2, px::kI420, 32, 64}, {"nv12-32x48-as-sent", 0, px::kNV12, 32, 48},
        {"bgra-33x32-bgra", 1, px::kBGRA, 33, 32}};
    for (const auto& s : seeds) {
        std::vector<uint8_t> out = {s.choice};
        // Two pictures on one connection, the second with its text.
        if (!AppendParts(s.fourcc, s.w, s.h, 1, "", out) || !AppendParts(s.fourcc, s.w, s.h, 2, "<x/>", out))
            return 1;
        if (!Write(stripes + "/" + s.name + ".bin", out)) return 1;
    }
    // Releases: whole ones of generations 1 and 2, one cut, bytes between.
    std::vector<uint8_t> r = {1, 'O', 'R', 'V'};
    uint8_t m[kHeaderSize + kReleaseSize];
    for (uint32_t slot : {0u, 5u, 15u}) {
        const size_t k = EncodeRelease(m, 1, slot);
        r.insert(r.end(), m, m + k);
        r.push_back(0x55);
    }
    const size_t k = EncodeRelease(m, 2, 3);
    r.insert(r.end(), m, m + k);
    r.insert(r.end(), m, m + k - 3);
    if (!Write(releases + "/mixed.bin", r)) return 1;
    std::vector<uint8_t> keep = {2, 0, 0, 0};
    uint8_t ka[kHeaderSize];
    const size_t kk = EncodeKeepAlive(ka);
    keep.insert(keep.end(), ka, ka + kk);
    keep.insert(keep.end(), m, m + k);
    return Write(releases + "/after-keepalive.bin", keep) ? 0 : 1;
}
