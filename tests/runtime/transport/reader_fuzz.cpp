// libFuzzer target: the message reader over arbitrary bytes, for both ends of
// a connection, with whatever pictures it accepts converted for display.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/protocol.h"

using namespace ndirt::transport;

namespace {

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    ndirt::net::IoResult Read(void* dst, size_t size, int, size_t* got) override {
        size_t take = size < n_ - pos_ ? size : n_ - pos_;
        std::memcpy(dst, p_ + pos_, take);
        pos_ += take;
        if (got) *got = take;
        if (take < size) return take == 0 && size > 0 ? ndirt::net::IoResult::Closed : ndirt::net::IoResult::Timeout;
        return ndirt::net::IoResult::Ok;
    }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Gives storage for bodies up to 4 MiB (larger ones are refused, as a
// receiver short of memory would).
class SmallStore : public BodyStore {
public:
    uint8_t* Get(const Message&, size_t size) override {
        if (size > (4u << 20)) return nullptr;
        buf_.resize(size);
        return buf_.data();
    }

private:
    std::vector<uint8_t> buf_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Role role = (data[0] & 1) ? Role::Sender : Role::Receiver;
    MemorySource src(data + 1, size - 1);
    SmallStore store;
    Message m;
    std::vector<uint8_t> out;
    for (int i = 0; i < 64; ++i) {
        if (ReadMessage(src, role, store, &m, 0, 0) != ReadStatus::Ok) break;
        if (m.kind == Kind::Video) {
            const VideoInfo& v = m.video;
            const uint32_t to = ndirt::pixels::HasAlpha(v.fourcc) ? ndirt::pixels::kBGRA : ndirt::pixels::kBGRX;
            out.resize(ndirt::pixels::PictureSize(to, v.xres, v.yres));
            ndirt::pixels::Convert(ndirt::pixels::Picture{v.fourcc, m.body, 0, v.xres, v.yres}, to, out.data());
            if (v.xres % 2 == 0) {
                out.resize(ndirt::pixels::PictureSize(ndirt::pixels::kUYVY, v.xres, v.yres));
                ndirt::pixels::Convert(ndirt::pixels::Picture{v.fourcc, m.body, 0, v.xres, v.yres},
                                       ndirt::pixels::kUYVY, out.data());
            }
            // The metadata text is terminated where the reader said.
            if (m.body[v.data_size + v.metadata_size] != 0) __builtin_trap();
        }
    }
    return 0;
}
