/*
 * Implements the name and record helpers declared alongside: names are compared, parsed, printed
 * and keyed label by label, and records are built by the Make functions and compared by SameData.
 * Case folding is ASCII-only through Fold. Fold underlies LabelEquals, which underlies Name
 * equality, EndsWith and SameData, so all of them treat "Local" and "local" alike while other
 * bytes must match exactly.
 */
#include "dns/message.h"

namespace ndirt::dns {

namespace {
// Only A to Z are lowered; every other byte passes unchanged.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool LabelEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

bool operator==(const Name& a, const Name& b) {
    if (a.labels.size() != b.labels.size()) return false;
    for (size_t i = 0; i < a.labels.size(); ++i) {
        if (!LabelEquals(a.labels[i], b.labels[i])) return false;
    }
    return true;
}

// Empty labels are dropped, so a leading, trailing or doubled dot adds nothing: "a..b." gives [a,
// b] and "." gives no labels at all. A backslash takes the next character literally, even a dot; a
// backslash as the very last character is kept as a plain byte.
Name Name::FromText(const std::string& text) {
    Name n;
    std::string label;
    bool any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            label += text[++i];
            any = true;
        } else if (c == '.') {
            if (any) n.labels.push_back(label);
            label.clear();
            any = false;
        } else {
            label += c;
            any = true;
        }
    }
    if (any) n.labels.push_back(label);
    return n;
}

// Every label ends with a dot, and dots and backslashes inside a label are escaped so FromText
// reads the text back to the same labels: [a.b, local] prints as "a\.b.local.". A name with no
// labels prints as ".".
std::string Name::ToText() const {
    std::string out;
    for (const auto& l : labels) {
        for (char c : l) {
            if (c == '.' || c == '\\') out += '\\';
            out += c;
        }
        out += '.';
    }
    if (out.empty()) out = ".";
    return out;
}

// Example: [a, local] needs 1+1 for "a", 1+5 for "local" and 1 for the final zero, 9 octets.
size_t Name::WireLength() const {
    size_t n = 1;
    for (const auto& l : labels) n += 1 + l.size();
    return n;
}

// Matches the last labels of this name in order; an empty suffix matches every name, and a suffix
// with more labels than the name never matches.
bool Name::EndsWith(const Name& suffix) const {
    if (suffix.labels.size() > labels.size()) return false;
    size_t off = labels.size() - suffix.labels.size();
    for (size_t i = 0; i < suffix.labels.size(); ++i) {
        if (!LabelEquals(labels[off + i], suffix.labels[i])) return false;
    }
    return true;
}

// Each label is preceded by its length byte, so [ab] and [a, b] get different keys although their
// folded bytes alone are the same.
std::string Name::Key() const {
    std::string k;
    for (const auto& l : labels) {
        k += static_cast<char>(l.size());
        for (char c : l) k += Fold(c);
    }
    return k;
}

bool Record::SameData(const Record& o) const {
    // The class is masked so the cache-flush bit does not matter; names compare
    // case-insensitively.
    if (type != o.type || (klass & kClassMask) != (o.klass & kClassMask) || !(name == o.name)) return false;
    switch (type) {
        case kTypePTR: return ptr == o.ptr;
        case kTypeSRV:
            return srv.priority == o.srv.priority && srv.weight == o.srv.weight && srv.port == o.srv.port &&
                   srv.target == o.srv.target;
        case kTypeTXT: {
            // No strings and one empty string mean the same (RFC 6763 6.1).
            static const std::vector<std::string> kEmpty{std::string()};
            const auto& x = txt.empty() ? kEmpty : txt;
            const auto& y = o.txt.empty() ? kEmpty : o.txt;
            return x == y;
        }
        case kTypeA: return a == o.a;
        case kTypeAAAA: return aaaa == o.aaaa;
        // Types without a case here compare their received data byte for byte.
        default: return raw == o.raw;
    }
}

// Leaves cache_flush false and the class IN, as Record's defaults set them.
Record MakePtr(const Name& name, const Name& target, uint32_t ttl) {
    Record r;
    r.name = name;
    r.type = kTypePTR;
    r.ttl = ttl;
    r.ptr = target;
    return r;
}

Record MakeSrv(const Name& name, uint16_t port, const Name& target, uint32_t ttl, bool cache_flush) {
    Record r;
    r.name = name;
    r.type = kTypeSRV;
    r.ttl = ttl;
    r.cache_flush = cache_flush;
    r.srv.port = port;
    r.srv.target = target;
    return r;
}

Record MakeTxt(const Name& name, std::vector<std::string> strings, uint32_t ttl, bool cache_flush) {
    Record r;
    r.name = name;
    r.type = kTypeTXT;
    r.ttl = ttl;
    r.cache_flush = cache_flush;
    r.txt = std::move(strings);
    return r;
}

Record MakeA(const Name& name, std::array<uint8_t, 4> addr, uint32_t ttl, bool cache_flush) {
    Record r;
    r.name = name;
    r.type = kTypeA;
    r.ttl = ttl;
    r.cache_flush = cache_flush;
    r.a = addr;
    return r;
}

Record MakeAaaa(const Name& name, std::array<uint8_t, 16> addr, uint32_t ttl, bool cache_flush) {
    Record r;
    r.name = name;
    r.type = kTypeAAAA;
    r.ttl = ttl;
    r.cache_flush = cache_flush;
    r.aaaa = addr;
    return r;
}

}  // namespace ndirt::dns
