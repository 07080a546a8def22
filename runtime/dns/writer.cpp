#include "dns/writer.h"

#include <cctype>

namespace ndirt::dns {

bool Writer::U8(uint8_t v) {
    if (buf_.size() + 1 > max_) return false;
    buf_.push_back(v);
    return true;
}

bool Writer::U16(uint16_t v) {
    if (buf_.size() + 2 > max_) return false;
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    buf_.push_back(static_cast<uint8_t>(v));
    return true;
}

bool Writer::U32(uint32_t v) { return U16(static_cast<uint16_t>(v >> 16)) && U16(static_cast<uint16_t>(v)); }

bool Writer::Bytes(const void* p, size_t n) {
    if (buf_.size() + n > max_) return false;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
    return true;
}

bool Writer::Name(const dns::Name& n, bool compress) {
    if (n.WireLength() > kMaxNameWire) return false;
    for (const auto& l : n.labels) {
        if (l.empty() || l.size() > kMaxLabel) return false;
    }
    for (size_t i = 0; i < n.labels.size(); ++i) {
        dns::Name suffix(std::vector<std::string>(n.labels.begin() + static_cast<long>(i), n.labels.end()));
        std::string key = suffix.Key();
        if (compress) {
            auto it = offsets_.find(key);
            if (it != offsets_.end()) return U16(static_cast<uint16_t>(0xC000 | it->second));
        }
        if (compress && buf_.size() < 0x3FFF) offsets_.emplace(key, static_cast<uint16_t>(buf_.size()));
        if (!U8(static_cast<uint8_t>(n.labels[i].size())) || !Bytes(n.labels[i].data(), n.labels[i].size())) return false;
    }
    return U8(0);
}

bool Writer::Question(const dns::Question& q) {
    return Name(q.name) && U16(q.type) &&
           U16(static_cast<uint16_t>((q.klass & kClassMask) | (q.unicast_response ? 0x8000 : 0)));
}

bool Writer::Record(const dns::Record& r) {
    if (!Name(r.name) || !U16(r.type) ||
        !U16(static_cast<uint16_t>((r.klass & kClassMask) | (r.cache_flush ? 0x8000 : 0))) || !U32(r.ttl)) {
        return false;
    }
    const size_t len_at = buf_.size();
    if (!U16(0)) return false;
    const size_t start = buf_.size();
    if (r.no_data) return true;
    bool ok = true;
    switch (r.type) {
        case kTypePTR: ok = Name(r.ptr, compress_data_); break;
        case kTypeSRV:
            // Multicast DNS allows a compressed SRV target (RFC 6762, 18.14).
            ok = U16(r.srv.priority) && U16(r.srv.weight) && U16(r.srv.port) && Name(r.srv.target, compress_data_);
            break;
        case kTypeTXT:
            if (r.txt.empty()) {
                ok = U8(0);  // an empty TXT record holds one empty string
            }
            for (const auto& s : r.txt) {
                if (s.size() > 255) return false;
                ok = ok && U8(static_cast<uint8_t>(s.size())) && Bytes(s.data(), s.size());
            }
            break;
        case kTypeA: ok = Bytes(r.a.data(), 4); break;
        case kTypeAAAA: ok = Bytes(r.aaaa.data(), 16); break;
        default: ok = Bytes(r.raw.data(), r.raw.size()); break;
    }
    if (!ok) return false;
    const size_t len = buf_.size() - start;
    if (len > 0xFFFF) return false;
    buf_[len_at] = static_cast<uint8_t>(len >> 8);
    buf_[len_at + 1] = static_cast<uint8_t>(len);
    return true;
}

bool Writer::Write(const Message& m) {
    if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
        m.additionals.size() > 0xFFFF) {
        return false;
    }
    bool ok = U16(m.id) && U16(m.flags) && U16(static_cast<uint16_t>(m.questions.size())) &&
              U16(static_cast<uint16_t>(m.answers.size())) && U16(static_cast<uint16_t>(m.authorities.size())) &&
              U16(static_cast<uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) ok = ok && Question(q);
    for (const auto* sec : {&m.answers, &m.authorities, &m.additionals}) {
        for (const auto& r : *sec) ok = ok && Record(r);
    }
    return ok;
}

std::vector<uint8_t> Serialize(const Message& m, size_t max_size) {
    Writer w(max_size);
    if (!w.Write(m)) return {};
    return w.Data();
}

std::vector<uint8_t> SerializeUnicast(const Message& m, size_t max_size) {
    Writer w(max_size, false);
    if (!w.Write(m)) return {};
    return w.Data();
}

std::vector<uint8_t> CanonicalData(const Record& r) {
    Writer w(0xFFFF);
    w.U16(r.klass & kClassMask);
    w.U16(r.type);
    auto name = [&](const dns::Name& n) {
        dns::Name folded;
        for (const auto& l : n.labels) {
            std::string f = l;
            for (auto& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            folded.labels.push_back(f);
        }
        w.Name(folded, false);
    };
    switch (r.type) {
        case kTypePTR: name(r.ptr); break;
        case kTypeSRV:
            w.U16(r.srv.priority);
            w.U16(r.srv.weight);
            w.U16(r.srv.port);
            name(r.srv.target);
            break;
        case kTypeTXT:
            for (const auto& s : r.txt) {
                w.U8(static_cast<uint8_t>(s.size() > 255 ? 255 : s.size()));
                w.Bytes(s.data(), s.size() > 255 ? 255 : s.size());
            }
            break;
        case kTypeA: w.Bytes(r.a.data(), 4); break;
        case kTypeAAAA: w.Bytes(r.aaaa.data(), 16); break;
        default: w.Bytes(r.raw.data(), r.raw.size()); break;
    }
    return w.Data();
}

}  // namespace ndirt::dns
