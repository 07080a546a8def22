// Shared-memory rings: the pictures of a connection between two processes of
// one machine. The sender creates a ring of equal slots (a file under
// /dev/shm, owner-only, with an unguessable name; under Wine the same file
// through drive Z:), the receiver maps it read-only. Which slot holds which
// picture travels on the connection (PROTOCOL.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ndirt::transport {

// Where rings are made, and the start of every ring's file name.
constexpr const char* kRingDir = "/dev/shm";
constexpr const char* kRingPrefix = "orvelin-ring-";

// The sender's writable ring. Removed (unmapped and deleted) when destroyed.
class RingWriter {
public:
    // `dir` is a Unix path (also under Wine). Null with *why set on failure.
    static std::unique_ptr<RingWriter> Create(const std::string& dir, uint32_t slots, uint64_t slot_size,
                                              std::string* why);
    ~RingWriter();
    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    uint8_t* Slot(uint32_t i) const { return base_ + i * slot_size_; }
    uint64_t Offset(uint32_t i) const { return i * slot_size_; }
    uint32_t Slots() const { return slots_; }
    uint64_t SlotSize() const { return slot_size_; }
    const std::string& Path() const { return path_; }  // the Unix path, as offered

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
    // Null with *why set when the path is not a ring's, the file is not
    // owner-only (natively), smaller than slots x slot_size, or not mappable.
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

// True for "<kRingDir>/<kRingPrefix><pid>-<hex>" and nothing else.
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
