// DNS messages as multicast DNS and DNS-SD use them: names as label lists,
// the record types we read and write, and the whole message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ndirt::dns {

// Limits of the wire format.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxNameWire = 255;  // length bytes, labels and the final zero
constexpr size_t kMaxMessage = 9000;  // the largest multicast DNS message we write

enum Type : uint16_t {
    kTypeA = 1,
    kTypePTR = 12,
    kTypeTXT = 16,
    kTypeAAAA = 28,
    kTypeSRV = 33,
    kTypeNSEC = 47,
    kTypeANY = 255,
};
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassMask = 0x7fff;  // the top bit is cache-flush (records) or unicast-response (questions)
constexpr uint16_t kFlagResponse = 0x8000;
constexpr uint16_t kFlagAuthoritative = 0x0400;

// A domain name as its labels; labels are raw bytes (a dot inside a label is
// part of the label). Comparisons ignore ASCII case, as DNS does.
struct Name {
    std::vector<std::string> labels;

    Name() = default;
    explicit Name(std::vector<std::string> l) : labels(std::move(l)) {}
    // Parses presentation form ("a.b.local." with "\." and "\\" escapes).
    static Name FromText(const std::string& text);
    // Presentation form with the escapes DNS-SD uses for dots and backslashes.
    std::string ToText() const;
    // Octets on the wire without compression (each length byte, the labels, the final zero).
    size_t WireLength() const;
    bool EndsWith(const Name& suffix) const;
    // Case-folded key for maps.
    std::string Key() const;
};
bool operator==(const Name& a, const Name& b);
inline bool operator!=(const Name& a, const Name& b) { return !(a == b); }
bool LabelEquals(const std::string& a, const std::string& b);

struct Question {
    Name name;
    uint16_t type = 0;
    uint16_t klass = kClassIN;
    bool unicast_response = false;
};

struct Srv {
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    Name target;
};

struct Record {
    Name name;
    uint16_t type = 0;
    uint16_t klass = kClassIN;
    bool cache_flush = false;
    uint32_t ttl = 0;
    // The data, by type; only the member of the record's type is used.
    Name ptr;                          // PTR
    Srv srv;                           // SRV
    std::vector<std::string> txt;      // TXT: each string at most 255 bytes
    std::array<uint8_t, 4> a{};        // A
    std::array<uint8_t, 16> aaaa{};    // AAAA
    std::vector<uint8_t> raw;          // any other type, as received
    bool no_data = false;              // written with empty data (DNS UPDATE's deletions and prerequisites)

    // Same name, type, class and data (TTL and cache-flush aside).
    bool SameData(const Record& other) const;
};

struct Message {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool IsResponse() const { return (flags & kFlagResponse) != 0; }
};

// Record builders.
Record MakePtr(const Name& name, const Name& target, uint32_t ttl);
Record MakeSrv(const Name& name, uint16_t port, const Name& target, uint32_t ttl, bool cache_flush);
Record MakeTxt(const Name& name, std::vector<std::string> strings, uint32_t ttl, bool cache_flush);
Record MakeA(const Name& name, std::array<uint8_t, 4> addr, uint32_t ttl, bool cache_flush);
Record MakeAaaa(const Name& name, std::array<uint8_t, 16> addr, uint32_t ttl, bool cache_flush);

}  // namespace ndirt::dns
