// libFuzzer target: the search for Release messages among bytes that arrived
// but were not read (ReleasesIn), which may begin anywhere inside a message.
// The first byte names the ring generation asked about; the rest are the bytes.
// Checked against the one message reader: every slot found is named by a
// version 2 Release of that generation that ParseHeader and ParseFixed accept
// at some offset; fewer bytes never find more; and a Release put in front is
// found, with the bytes after it read as they were on their own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/protocol.h"

using namespace ndirt::transport;

namespace {

constexpr size_t kWhole = kHeaderSize + kReleaseSize;

// The slots of `generation` named by a Release that the reader accepts at
// any offset (overlapping ones included).
uint32_t AnyOffset(const uint8_t* p, size_t n, uint32_t generation) {
    uint32_t slots = 0;
    for (size_t i = 0; i + kWhole <= n; ++i) {
        Kind kind;
        uint32_t length = 0;
        uint8_t version = 0;
        if (ParseHeader(p + i, &kind, &length, &version) != ReadStatus::Ok || kind != Kind::Release || version != 2 ||
            length != kReleaseSize)
            continue;
        Message m;
        m.version = version;
        if (ParseFixed(Kind::Release, p + i + kHeaderSize, kReleaseSize, length, &m) != ReadStatus::Ok) continue;
        if (m.ref.generation == generation && m.ref.slot < kMaxRingSlots) slots |= 1u << m.ref.slot;
    }
    return slots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t generation = data[0] % 4;
    ++data, --size;
    const uint32_t found = ReleasesIn(data, size, generation);
    if ((found & ~AnyOffset(data, size, generation)) != 0) __builtin_trap();
    for (size_t n : {size / 2, size ? size - 1 : 0}) {
        if ((ReleasesIn(data, n, generation) & ~found) != 0) __builtin_trap();
    }
    const uint32_t slot = static_cast<uint32_t>(size % (kMaxRingSlots + 2));  // two slots that no ring has
    std::vector<uint8_t> in_front(kWhole + size);
    if (EncodeRelease(in_front.data(), generation, slot) != kWhole) __builtin_trap();
    if (size) std::memcpy(in_front.data() + kWhole, data, size);
    const uint32_t want = found | (slot < kMaxRingSlots ? 1u << slot : 0u);
    if (ReleasesIn(in_front.data(), in_front.size(), generation) != want) __builtin_trap();
    return 0;
}
