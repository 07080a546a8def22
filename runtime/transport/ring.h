// Shared-memory rings: the pictures of a connection between two processes of
// one machine. The sender creates a ring of equal slots, the receiver maps it
// read-only. Natively the ring is a sealed memory file (memfd: no name, owner
// only, it can neither shrink nor grow), offered as the sender's descriptor
// path /proc/<pid>/fd/<n>; under Wine it is a file under /dev/shm (owner-only,
// an unguessable name) through drive Z:. Which slot holds which picture
// travels on the connection (PROTOCOL.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ndirt::transport {

// Where rings with a name are made (under Wine), and the start of every
// ring's name (of native memory files too).
constexpr const char* kRingDir = "/dev/shm";
constexpr const char* kRingPrefix = "orvelin-ring-";
// Whether this build maps rings at all. A receiver under Wine cannot check
// what a path names (seals, owner) as the native one does, so it maps none
// and never asks for them.
#ifdef _WIN32
constexpr bool kCanMapRings = false;
#else
constexpr bool kCanMapRings = true;
#endif

// The sender's writable ring. Removed (unmapped and deleted) when destroyed.
class RingWriter {
public:
    // `dir` is a Unix path, where a ring with a name is made (under Wine;
    // native rings have none). Null with *why set on failure.
    static std::unique_ptr<RingWriter> Create(const std::string& dir, uint32_t slots, uint64_t slot_size,
                                              std::string* why);
    ~RingWriter();
    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    uint8_t* Slot(uint32_t i) const { return base_ + i * slot_size_; }
    uint64_t Offset(uint32_t i) const { return i * slot_size_; }
    uint32_t Slots() const { return slots_; }
    uint64_t SlotSize() const { return slot_size_; }
    const std::string& Path() const { return path_; }  // the Unix path, as offered (/proc/<pid>/fd/<n> natively)

    struct Native;

private:
    RingWriter() = default;
    uint8_t* base_ = nullptr;
    uint32_t slots_ = 0;
    uint64_t slot_size_ = 0;
    std::string path_;
    std::unique_ptr<Native> native_;
};

// The receiver's read-only view of a ring. Shared by the frames that point
// into it: the memory stays valid until the last of them is freed, also
// after the sender removed the file or went away.
class RingView {
public:
    // Null with *why set when it cannot be mapped safely: natively anything
    // but /proc/<pid>/fd/<n> naming a regular file of this user without a
    // name (no links), owner-only, sealed against shrinking and growing,
    // exactly slots x slot_size long (looked at before it is opened, opened
    // without waiting, looked at again); under Wine every path.
    static std::shared_ptr<RingView> Open(const std::string& path, uint32_t slots, uint64_t slot_size,
                                          std::string* why);
    ~RingView();
    RingView(const RingView&) = delete;
    RingView& operator=(const RingView&) = delete;

    const uint8_t* Base() const { return base_; }
    uint64_t Size() const { return size_; }  // slots x slot_size: what may be read
    uint32_t Slots() const { return slots_; }
    uint64_t SlotSize() const { return slot_size_; }

    struct Native;

private:
    RingView() = default;
    const uint8_t* base_ = nullptr;
    uint64_t size_ = 0;
    uint32_t slots_ = 0;
    uint64_t slot_size_ = 0;
    std::unique_ptr<Native> native_;
};

// True for "<kRingDir>/<kRingPrefix><pid>-<hex>" (a ring file with a name:
// made under Wine, or by an older version) and nothing else.
bool IsRingPath(const std::string& path);
// Deletes the rings in `dir` whose creating process no longer runs (natively;
// rings made under Wine carry no Unix process id and are left alone).
// Returns how many were deleted.
int RemoveStaleRings(const std::string& dir = kRingDir);
// Machine names are compared without regard to case.
bool SameMachine(const std::string& a, const std::string& b);
// Rounds a picture size up to whole pages: the slot size.
uint64_t SlotSizeFor(uint64_t bytes);

}  // namespace ndirt::transport
