// Writes DNS messages with name compression. Refuses (returns false) what the
// wire format cannot hold: labels over 63 bytes, names over 255 octets,
// character strings over 255 bytes, messages over the size limit.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/message.h"

namespace ndirt::dns {

class Writer {
public:
    // `compress_data`: names inside record data may be compressed (multicast
    // DNS allows it for SRV targets; a unicast server refuses it there).
    explicit Writer(size_t max_size = kMaxMessage, bool compress_data = true)
        : max_(max_size), compress_data_(compress_data) {}

    // Writes the header, questions and sections of `m`; the counts come from the vectors.
    bool Write(const Message& m);
    const std::vector<uint8_t>& Data() const { return buf_; }

    // Building blocks (public for tests).
    bool Name(const dns::Name& n, bool compress = true);
    bool Question(const dns::Question& q);
    bool Record(const dns::Record& r);
    bool U8(uint8_t v);
    bool U16(uint16_t v);
    bool U32(uint32_t v);
    bool Bytes(const void* p, size_t n);

private:
    std::vector<uint8_t> buf_;
    size_t max_;
    bool compress_data_;
    std::unordered_map<std::string, uint16_t> offsets_;  // case-folded name suffix -> where it was written
};

// Serialises a message; an empty vector when it cannot be written.
std::vector<uint8_t> Serialize(const Message& m, size_t max_size = kMaxMessage);
// The same for a unicast DNS server: no compression inside record data.
std::vector<uint8_t> SerializeUnicast(const Message& m, size_t max_size = 65535);

// A record's class, type and data in the canonical form used to compare probes
// (names uncompressed and case-folded).
std::vector<uint8_t> CanonicalData(const Record& r);

}  // namespace ndirt::dns
