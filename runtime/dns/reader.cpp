/*
 * Decodes DNS wire messages. Reader keeps a position in a borrowed buffer, and each of its reads
 * checks the remaining length before advancing, returning a Status instead of reading past the
 * end. ReadName follows compression pointers but leaves the reader just past the name as it
 * appears in place. ParseMessage reads the header counts, then the questions and the three record
 * sections through ReadQuestion and ReadRecord. It stops at the first status other than ok, which
 * TRY passes straight up to the caller.
 */
#include "dns/reader.h"

namespace ndirt::dns {

// Falls back to "?" for a value outside the enumerators.
const char* StatusText(Status s) {
    switch (s) {
        case Status::kOk: return "ok";
        case Status::kTruncated: return "truncated";
        case Status::kLabelTooLong: return "label too long";
        case Status::kNameTooLong: return "name too long";
        case Status::kPointerOutOfRange: return "pointer out of range";
        case Status::kPointerForward: return "pointer not backwards";
        case Status::kBadRecordLength: return "bad record length";
        case Status::kTrailingData: return "trailing data";
    }
    return "?";
}

Status Reader::U8(uint8_t* v) {
    if (Remaining() < 1) return Status::kTruncated;
    *v = data_[pos_++];
    return Status::kOk;
}

// Big-endian: the bytes 0x12 0x34 give 0x1234.
Status Reader::U16(uint16_t* v) {
    if (Remaining() < 2) return Status::kTruncated;
    *v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return Status::kOk;
}

Status Reader::U32(uint32_t* v) {
    if (Remaining() < 4) return Status::kTruncated;
    *v = (uint32_t{data_[pos_]} << 24) | (uint32_t{data_[pos_ + 1]} << 16) | (uint32_t{data_[pos_ + 2]} << 8) |
         uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return Status::kOk;
}

// Hands out a pointer into the caller's buffer, which stays valid only as long as that buffer
// does.
Status Reader::Bytes(size_t n, const uint8_t** out) {
    if (Remaining() < n) return Status::kTruncated;
    *out = data_ + pos_;
    pos_ += n;
    return Status::kOk;
}

Status Reader::ReadName(Name* out) {
    out->labels.clear();
    size_t at = pos_;          // where the next length byte is read
    size_t resume = SIZE_MAX;  // where reading continues after the first pointer
    size_t limit = at;         // every pointer must point before this
    size_t wire = 1;           // octets of the name so far, counting the final zero
    for (;;) {
        if (at >= size_) return Status::kTruncated;
        uint8_t len = data_[at];
        if (len == 0) {
            ++at;
            break;
        }
        // A pointer's 14-bit target is the low six bits of the length byte followed by the next
        // byte: C0 0C points to offset 12.
        if ((len & 0xC0) == 0xC0) {
            if (at + 1 >= size_) return Status::kTruncated;
            size_t target = (static_cast<size_t>(len & 0x3F) << 8) | data_[at + 1];
            if (target >= size_) return Status::kPointerOutOfRange;
            // limit starts at the name's own start and then becomes each target, so every jump
            // must land strictly before the previous one. The targets therefore fall each time,
            // and no chain of pointers can loop.
            if (target >= limit) return Status::kPointerForward;
            // Only the first pointer sets where reading resumes, because the name in place ends
            // with that pointer's two bytes.
            if (resume == SIZE_MAX) resume = at + 2;
            limit = target;
            at = target;
            continue;
        }
        if (len & 0xC0) return Status::kLabelTooLong;
        // wire counts the expanded labels, not the pointer bytes, so a name assembled through
        // pointers is still held to 255 octets.
        wire += 1 + len;
        if (wire > kMaxNameWire) return Status::kNameTooLong;
        // at is below size_ here, so the subtraction cannot wrap.
        if (size_ - at - 1 < len) return Status::kTruncated;
        out->labels.emplace_back(reinterpret_cast<const char*>(data_ + at + 1), len);
        at += 1 + len;
    }
    pos_ = (resume == SIZE_MAX) ? at : resume;
    return Status::kOk;
}

namespace {

#define TRY(expr)                                  \
    do {                                           \
        Status s_ = (expr);                        \
        if (s_ != Status::kOk) return s_;          \
    } while (0)

Status ReadQuestion(Reader& r, Question* q) {
    TRY(r.ReadName(&q->name));
    uint16_t klass = 0;
    TRY(r.U16(&q->type));
    TRY(r.U16(&klass));
    // The top class bit is the unicast-response request, kept apart from the class itself.
    q->unicast_response = (klass & 0x8000) != 0;
    q->klass = klass & kClassMask;
    return Status::kOk;
}

Status ReadRecord(Reader& r, Record* rec) {
    TRY(r.ReadName(&rec->name));
    uint16_t klass = 0, rdlength = 0;
    TRY(r.U16(&rec->type));
    TRY(r.U16(&klass));
    TRY(r.U32(&rec->ttl));
    TRY(r.U16(&rdlength));
    rec->cache_flush = (klass & 0x8000) != 0;
    rec->klass = klass & kClassMask;
    // The whole data length is checked against the message before any field is read.
    if (r.Remaining() < rdlength) return Status::kTruncated;
    // DNS UPDATE's deletions and prerequisites: class ANY or NONE without data.
    const uint16_t bare = rec->klass;
    if (rdlength == 0 && (bare == 254 || bare == 255)) {
        rec->no_data = true;
        return Status::kOk;
    }
    const size_t start = r.Position();
    const size_t end = start + rdlength;
    // Each case leaves the reader wherever its fields end; the check below compares that with the
    // declared end of the data.
    switch (rec->type) {
        case kTypePTR:
            TRY(r.ReadName(&rec->ptr));
            break;
        case kTypeSRV:
            TRY(r.U16(&rec->srv.priority));
            TRY(r.U16(&rec->srv.weight));
            TRY(r.U16(&rec->srv.port));
            TRY(r.ReadName(&rec->srv.target));
            break;
        case kTypeTXT:
            // A string's length byte may not claim more than is left of this record, even when the
            // message holds more bytes after the record.
            while (r.Position() < end) {
                uint8_t len = 0;
                const uint8_t* p = nullptr;
                TRY(r.U8(&len));
                if (end - r.Position() < len) return Status::kBadRecordLength;
                TRY(r.Bytes(len, &p));
                rec->txt.emplace_back(reinterpret_cast<const char*>(p), len);
            }
            break;
        case kTypeA: {
            // Address records must carry exactly the address size.
            if (rdlength != 4) return Status::kBadRecordLength;
            const uint8_t* p = nullptr;
            TRY(r.Bytes(4, &p));
            for (size_t i = 0; i < 4; ++i) rec->a[i] = p[i];
            break;
        }
        case kTypeAAAA: {
            if (rdlength != 16) return Status::kBadRecordLength;
            const uint8_t* p = nullptr;
            TRY(r.Bytes(16, &p));
            for (size_t i = 0; i < 16; ++i) rec->aaaa[i] = p[i];
            break;
        }
        default: {
            const uint8_t* p = nullptr;
            TRY(r.Bytes(rdlength, &p));
            rec->raw.assign(p, p + rdlength);
            break;
        }
    }
    // A name inside the data may not run past the record's own length.
    if (r.Position() != end) return Status::kBadRecordLength;
    return Status::kOk;
}

}  // namespace

Status ParseMessage(const uint8_t* data, size_t size, Message* out) {
    *out = Message{};
    Reader r(data, size);
    // Header counts in order: questions, answers, authorities, additionals.
    uint16_t counts[4] = {};
    TRY(r.U16(&out->id));
    TRY(r.U16(&out->flags));
    for (auto& c : counts) TRY(r.U16(&c));
    // Records are appended one by one as they parse, so the counts in the header
    // never decide an allocation: a count larger than the data runs out as truncation.
    for (uint16_t i = 0; i < counts[0]; ++i) {
        Question q;
        TRY(ReadQuestion(r, &q));
        out->questions.push_back(std::move(q));
    }
    // counts[1] to counts[3] fill these sections in the same order.
    std::vector<Record>* sections[3] = {&out->answers, &out->authorities, &out->additionals};
    for (int s = 0; s < 3; ++s) {
        for (uint16_t i = 0; i < counts[s + 1]; ++i) {
            Record rec;
            TRY(ReadRecord(r, &rec));
            sections[s]->push_back(std::move(rec));
        }
    }
    // Every byte must belong to a counted question or record.
    if (r.Remaining() != 0) return Status::kTrailingData;
    return Status::kOk;
}

#undef TRY

}  // namespace ndirt::dns
