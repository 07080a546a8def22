// The one reader for DNS wire data. Every read is checked against the end of
// the buffer and returns a status; nothing is allocated beyond what the input
// itself holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/message.h"

namespace ndirt::dns {

enum class Status {
    kOk = 0,
    kTruncated,          // a read ran past the end of the message or of a record's data
    kLabelTooLong,       // a label length byte of the reserved 0x40/0x80 kinds (over 63)
    kNameTooLong,        // a name of more than 255 octets
    kPointerOutOfRange,  // a compression pointer past the end of the message
    kPointerForward,     // a compression pointer that does not point backwards (loops, forward jumps)
    kBadRecordLength,    // record data whose length does not match its type
    kTrailingData,       // bytes after the last record
};
const char* StatusText(Status s);

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    Status U8(uint8_t* v);
    Status U16(uint16_t* v);
    Status U32(uint32_t* v);
    Status Bytes(size_t n, const uint8_t** out);
    // A possibly compressed name starting at the current position.
    Status ReadName(Name* out);

    size_t Position() const { return pos_; }
    size_t Remaining() const { return size_ - pos_; }
    void Seek(size_t pos) { pos_ = pos; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Parses a whole message. On failure the message's contents are unspecified.
Status ParseMessage(const uint8_t* data, size_t size, Message* out);

}  // namespace ndirt::dns
