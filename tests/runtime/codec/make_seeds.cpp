// Writes the fuzz target's seeds into the folder named on the command line:
// small coded pictures of each kind (4:2:2 with alpha, 4:2:0, RGB, raw
// 16-bit) behind a 0 (whole pictures), and one stripe's JPEG data behind 1,
// format, width and height (the target frames it itself).
#include <cstdio>
#include <string>
#include <vector>

#include "codec/jpeg.h"
#include "pixels/formats.h"

static bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    namespace px = ndirt::pixels;
    if (argc != 2) return 2;
    const struct { const char* name; uint32_t fourcc; int w, h; } seeds[] = {
        {"uyva-48x40", px::kUYVA, 48, 40}, {"nv12-32x48", px::kNV12, 32, 48},
        {"bgrx-16x16", px::kBGRX, 16, 16}, {"p216-8x4", px::kP216, 8, 4},
        {"uyvy-64x40", px::kUYVY, 64, 40}, {"i420-48x32", px::kI420, 48, 32}};
    // The target's formats of framed JPEG data (its kFormats), by the index it reads.
    auto framed_index = [](uint32_t f) {
        return f == px::kUYVY ? 0 : f == px::kBGRX ? 1 : f == px::kI420 ? 2 : f == px::kNV12 ? 3 : -1;
    };
    for (const auto& s : seeds) {
        std::vector<uint8_t> pic(px::PictureSize(s.fourcc, s.w, s.h));
        for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(16 + (i * 13) % 220);
        px::Picture p;
        p.fourcc = s.fourcc, p.data = pic.data(), p.width = s.w, p.height = s.h;
        ndirt::codec::Encoder enc;
        std::vector<uint8_t> out;
        if (!enc.Encode(p, 75, out)) return 1;
        out.insert(out.begin(), 0);
        if (!Write(std::string(argv[1]) + "/" + s.name + ".bin", out)) return 1;
        const int index = framed_index(s.fourcc);
        if (index >= 0) {  // its first stripe, as JPEG data to be framed
            ndirt::codec::CodedView v;
            if (ndirt::codec::ReadCoded(out.data() + 1, out.size() - 1, {}, &v) != ndirt::codec::ReadStatus::kOk)
                return 1;
            std::vector<uint8_t> j = {1, static_cast<uint8_t>(index), static_cast<uint8_t>(s.w / 2 - 1),
                                      static_cast<uint8_t>(v.stripes[0].rows / 2 - 1)};
            j.insert(j.end(), v.stripes[0].data, v.stripes[0].data + v.stripes[0].size);
            const std::string name = std::string(s.name).substr(0, 4);
            if (!Write(std::string(argv[1]) + "/jpeg-" + name + "-stripe.bin", j)) return 1;
        }
    }
    return 0;
}
