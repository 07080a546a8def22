// The DNS reader and writer: records from the builders round-trip, names are
// compressed, and malformed packets are rejected with the right status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/reader.h"
#include "dns/writer.h"

namespace dns = ndirt::dns;

namespace {

// Parses dotted text such as "_ndi._tcp.local." into a Name; the tests write names with a trailing
// dot.
dns::Name N(const char* text) { return dns::Name::FromText(text); }

// One round-trip case: `what` labels the failure through SCOPED_TRACE and `record` is the record
// sent and expected back.
struct RecordCase {
    const char* what;
    dns::Record record;
};

// The instance label holds a dot and a backslash, so its text form needs escaping. The cases cover
// PTR, SRV, TXT (including an empty string and an empty set), A and AAAA, with cache_flush both
// set and clear.
std::vector<RecordCase> RecordCases() {
    dns::Name inst(std::vector<std::string>{"HOST (Cam 1.5 \\ x)", "_ndi", "_tcp", "local"});
    return {
        {"PTR", dns::MakePtr(N("_ndi._tcp.local."), inst, 4500)},
        {"SRV", dns::MakeSrv(inst, 5961, N("host.local."), 120, true)},
        {"TXT", dns::MakeTxt(inst, {"txtvers=1", "groups=public,news", ""}, 4500, true)},
        {"TXT empty", dns::MakeTxt(inst, {}, 4500, false)},
        {"A", dns::MakeA(N("host.local."), {192, 168, 1, 20}, 120, true)},
        {"AAAA", dns::MakeAaaa(N("host.local."), {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 120, false)},
    };
}

// Each record is sent twice, once as an answer and once as an additional, next to a question. So
// one parse checks the header id and response flag, the question's unicast bit, and the record's
// data, TTL and cache_flush bit in both sections.
TEST(DnsRecords, EachTypeRoundTripsThroughWriterAndReader) {
    for (const auto& c : RecordCases()) {
        SCOPED_TRACE(c.what);
        dns::Message m;
        m.id = 7;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        // The fourth field sets unicast_response, which is checked after parsing.
        m.questions.push_back({N("_ndi._tcp.local."), dns::kTypePTR, dns::kClassIN, true});
        m.answers.push_back(c.record);
        m.additionals.push_back(c.record);
        auto data = dns::Serialize(m);
        ASSERT_FALSE(data.empty());
        dns::Message back;
        ASSERT_EQ(dns::ParseMessage(data.data(), data.size(), &back), dns::Status::kOk);
        EXPECT_EQ(back.id, 7);
        EXPECT_TRUE(back.IsResponse());
        ASSERT_EQ(back.questions.size(), 1u);
        EXPECT_TRUE(back.questions[0].unicast_response);
        ASSERT_EQ(back.answers.size(), 1u);
        ASSERT_EQ(back.additionals.size(), 1u);
        const dns::Record& r = back.answers[0];
        EXPECT_TRUE(r.SameData(c.record));
        EXPECT_EQ(r.ttl, c.record.ttl);
        EXPECT_EQ(r.cache_flush, c.record.cache_flush);
        EXPECT_TRUE(back.additionals[0].SameData(c.record));
    }
}

// In the source "\\" is one backslash. In text the label's dot becomes "\." and its backslash
// becomes "\\". FromText must undo both: the name must still have four labels and not split at
// "1.5".
TEST(DnsRecords, InstanceLabelKeepsDotsAndEscapesThemInText) {
    dns::Name inst(std::vector<std::string>{"HOST (Cam 1.5 \\ x)", "_ndi", "_tcp", "local"});
    EXPECT_EQ(inst.ToText(), "HOST (Cam 1\\.5 \\\\ x)._ndi._tcp.local.");
    EXPECT_EQ(dns::Name::FromText(inst.ToText()), inst);
    EXPECT_EQ(inst.labels.size(), 4u);
}

// SRV's target "HOST.local." and A's owner "host.LOCAL." differ only in case, so the writer must
// reuse the first spelling through a pointer instead of writing them again.
TEST(DnsRecords, NamesAreCompressedAndComparedWithoutCase) {
    dns::Message m;
    dns::Name inst(std::vector<std::string>{"HOST (A)", "_ndi", "_tcp", "local"});
    m.answers.push_back(dns::MakePtr(N("_ndi._tcp.local."), inst, 10));
    m.answers.push_back(dns::MakeSrv(inst, 1, N("HOST.local."), 10, true));
    m.answers.push_back(dns::MakeA(N("host.LOCAL."), {1, 2, 3, 4}, 10, true));
    auto data = dns::Serialize(m);
    // Every label is written once; the rest are pointers (the A record's name
    // matches "HOST.local." despite its case).
    std::string bytes(data.begin(), data.end());
    // Counts every match, including overlapping ones, by searching again from one byte past each
    // hit.
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("_ndi"), 1u);
    EXPECT_EQ(count("local") + count("LOCAL"), 1u);
    // The length byte is part of the needle, so "HOST" inside the eight-byte label "HOST (A)" is
    // not counted. Only a four-byte label counts.
    EXPECT_EQ(count(std::string("\x04HOST", 5)) + count(std::string("\x04host", 5)), 1u);
    EXPECT_EQ(count("HOST (A)"), 1u);
    dns::Message back;
    ASSERT_EQ(dns::ParseMessage(data.data(), data.size(), &back), dns::Status::kOk);
    // The target was sent as "HOST.local." and compared with a lowercase name, so this only holds
    // because Name equality ignores case.
    EXPECT_EQ(back.answers[1].srv.target, N("host.local."));
    EXPECT_EQ(back.answers[0].ptr, inst);
}

// Serialize returns an empty buffer when a name breaks the wire limits: a label over 63 bytes, a
// name over 255 octets, or an empty label inside a name.
TEST(DnsRecords, WriterRefusesWhatTheWireCannotHold) {
    struct Case {
        const char* what;
        dns::Name name;
    };
    std::vector<Case> cases = {
        {"label of 64 bytes", dns::Name(std::vector<std::string>{std::string(64, 'a'), "local"})},
        {"name of 256 octets", dns::Name(std::vector<std::string>(4, std::string(63, 'b')))},
        {"empty label", dns::Name(std::vector<std::string>{"a", "", "local"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dns::Message m;
        // Only the name and type are given; the class and the unicast bit keep their defaults.
        m.questions.push_back({c.name, dns::kTypePTR});
        EXPECT_TRUE(dns::Serialize(m).empty());
    }
    // The labels are 63+63+63+61 = 250 bytes. Each has a length byte (4) and the root zero adds 1,
    // giving exactly 255 octets.
    dns::Message ok;
    ok.questions.push_back({dns::Name(std::vector<std::string>{std::string(63, 'a'), std::string(63, 'b'),
                                                               std::string(63, 'c'), std::string(61, 'd')}),
                            dns::kTypePTR});
    EXPECT_FALSE(dns::Serialize(ok).empty()) << "253 characters, 255 octets is the limit, not over it";
}

// Packets written by hand, byte by byte.
std::vector<uint8_t> Header(uint16_t qd, uint16_t an) {
    // Builds a 12-byte header with id 0, flags 0x8400 (response, authoritative), big-endian
    // question and answer counts, and zero authority and additional counts. The first name
    // therefore starts at offset 12, which is where the 0xC0,12 pointers below point.
    return {0, 0, 0x84, 0, static_cast<uint8_t>(qd >> 8), static_cast<uint8_t>(qd), static_cast<uint8_t>(an >> 8),
            static_cast<uint8_t>(an), 0, 0, 0, 0};
}

// Takes `a` by value, so callers can chain Cat without changing their own vectors.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds `labels` labels of `len` 'x' bytes and a root zero, so its wire length is
// labels*(len+1)+1. For example, LongName(4, 63) is 257 octets.
std::vector<uint8_t> LongName(int labels, int len) {
    std::vector<uint8_t> out;
    for (int i = 0; i < labels; ++i) {
        out.push_back(static_cast<uint8_t>(len));
        out.insert(out.end(), static_cast<size_t>(len), 'x');
    }
    out.push_back(0);
    return out;
}

// Type 12 (PTR) and class 1 (IN), each as two big-endian bytes.
const std::vector<uint8_t> kQuestionTail = {0, 12, 0, 1};  // PTR IN
const std::vector<uint8_t> kLocal = {5, 'l', 'o', 'c', 'a', 'l', 0};

// A record with class IN and TTL 120. If `rdlength` is not negative it replaces the true rdata
// size, so a case can declare more or fewer bytes than it supplies.
std::vector<uint8_t> Record(const std::vector<uint8_t>& name, uint16_t type, const std::vector<uint8_t>& rdata,
                            int rdlength = -1) {
    uint16_t len = rdlength < 0 ? static_cast<uint16_t>(rdata.size()) : static_cast<uint16_t>(rdlength);
    std::vector<uint8_t> out = name;
    std::vector<uint8_t> fixed = {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 120,
                                  static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    out.insert(out.end(), fixed.begin(), fixed.end());
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
}

struct Malformed {
    const char* what;
    std::vector<uint8_t> packet;
    dns::Status expected;
};

// `valid` is 23 bytes: a header, "local" at offsets 12 to 18, then type and class. A cut at 15
// falls inside the label's characters, and end-3 leaves one byte of the type. A pointer counts as
// forward unless it points strictly before itself, so one that points at its own offset 12 also
// gives kPointerForward. In "name too long through a pointer", a 64-byte label plus a pointer to
// the 193-octet first name gives 257 octets.
std::vector<Malformed> MalformedCases() {
    auto q = [](std::vector<uint8_t> name) { return Cat(Cat(Header(1, 0), name), kQuestionTail); };
    std::vector<uint8_t> valid = q(kLocal);
    return {
        {"short header", {0, 0, 0x84, 0, 0, 1}, dns::Status::kTruncated},
        {"question cut in its name", std::vector<uint8_t>(valid.begin(), valid.begin() + 15), dns::Status::kTruncated},
        {"question cut in its type", std::vector<uint8_t>(valid.begin(), valid.end() - 3), dns::Status::kTruncated},
        {"more questions than present", Cat(Cat(Header(2, 0), kLocal), kQuestionTail), dns::Status::kTruncated},
        {"65535 records announced, none present", Header(0, 0xFFFF), dns::Status::kTruncated},
        {"pointer to itself", q({0xC0, 12}), dns::Status::kPointerForward},
        {"pointer loop through a label", q({1, 'a', 0xC0, 12}), dns::Status::kPointerForward},
        {"pointer forward", Cat(q({0xC0, 20}), kLocal), dns::Status::kPointerForward},
        {"pointer past the end", q({0xC0, 200}), dns::Status::kPointerOutOfRange},
        {"pointer cut after one byte", Cat(Header(1, 0), {0xC0}), dns::Status::kTruncated},
        {"label of 64 (reserved 0x40 kind)", q(Cat({64}, LongName(1, 63))), dns::Status::kLabelTooLong},
        {"label with 0x80 kind", q({0x80, 'a', 0}), dns::Status::kLabelTooLong},
        {"name of 257 octets", q(LongName(4, 63)), dns::Status::kNameTooLong},
        {"name too long through a pointer",
         Cat(Cat(Cat(Header(2, 0), LongName(3, 63)), kQuestionTail),
             Cat(Cat({63}, std::vector<uint8_t>(63, 'y')), Cat({0xC0, 12}, kQuestionTail))),
         dns::Status::kNameTooLong},
        {"label longer than the packet", q({20, 'a', 'b'}), dns::Status::kTruncated},
        {"record length past the end", Cat(Header(0, 1), Record(kLocal, dns::kTypeA, {1, 2, 3, 4}, 500)),
         dns::Status::kTruncated},
        {"A of 5 bytes", Cat(Header(0, 1), Record(kLocal, dns::kTypeA, {1, 2, 3, 4, 5})), dns::Status::kBadRecordLength},
        {"AAAA of 4 bytes", Cat(Header(0, 1), Record(kLocal, dns::kTypeAAAA, {1, 2, 3, 4})), dns::Status::kBadRecordLength},
        {"TXT string longer than its record", Cat(Header(0, 1), Record(kLocal, dns::kTypeTXT, {9, 'a', 'b'})),
         dns::Status::kBadRecordLength},
        {"SRV shorter than its fields", Cat(Header(0, 1), Record(kLocal, dns::kTypeSRV, {0, 0, 0})),
         dns::Status::kTruncated},
        {"PTR name running past its record",
         Cat(Cat(Header(0, 1), Record(kLocal, dns::kTypePTR, {5, 'l', 'o'}, 3)), {'c', 'a', 'l', 0}),
         dns::Status::kBadRecordLength},
        {"PTR shorter than its length", Cat(Header(0, 1), Record(kLocal, dns::kTypePTR, {0, 0, 0})),
         dns::Status::kBadRecordLength},
        {"bytes after the last record", Cat(valid, {0}), dns::Status::kTrailingData},
    };
}

// Each packet is copied into a buffer of exactly its size, as the comment above says. ParseMessage
// runs a second time only to print the status text when the check fails.
TEST(DnsReader, MalformedPacketsAreRejected) {
    for (const auto& c : MalformedCases()) {
        SCOPED_TRACE(c.what);
        dns::Message m;
        // A copy of exactly the packet's size, so reading one byte past it is caught.
        std::vector<uint8_t> exact(c.packet);
        EXPECT_EQ(dns::ParseMessage(exact.data(), exact.size(), &m), c.expected)
            << "got " << dns::StatusText(dns::ParseMessage(exact.data(), exact.size(), &m));
    }
}

TEST(DnsReader, BackwardPointersAndTheLongestNameAreAccepted) {
    // Second question: "a" + pointer to the first name (backwards: allowed).
    std::vector<uint8_t> p = Cat(Cat(Header(2, 0), kLocal), kQuestionTail);
    // The pointer at offset 25 targets offset 12, which lies before it, so it resolves to "a"
    // followed by "local".
    p = Cat(p, Cat({1, 'a', 0xC0, 12}, kQuestionTail));
    dns::Message m;
    ASSERT_EQ(dns::ParseMessage(p.data(), p.size(), &m), dns::Status::kOk);
    EXPECT_EQ(m.questions[1].name, N("a.local."));
    // 255 octets exactly.
    std::vector<uint8_t> longest = Cat(Header(1, 0), LongName(3, 63));
    // Three 64-byte labels, then a 62-byte label, then the root zero: 192 + 62 + 1 = 255.
    longest.pop_back();  // the final zero; one more label follows
    longest = Cat(Cat(longest, {61}), std::vector<uint8_t>(61, 'z'));
    longest = Cat(Cat(longest, {0}), kQuestionTail);
    ASSERT_EQ(dns::ParseMessage(longest.data(), longest.size(), &m), dns::Status::kOk);
    EXPECT_EQ(m.questions[0].name.WireLength(), 255u);
}

// Tries every proper prefix of a serialized packet, from empty to one byte short. Each must fail,
// because the header's counts and the record lengths always promise bytes beyond the cut.
TEST(DnsReader, EveryTruncationOfAValidPacketIsRejected) {
    dns::Message m;
    dns::Name inst(std::vector<std::string>{"HOST (A)", "_ndi", "_tcp", "local"});
    m.answers.push_back(dns::MakePtr(N("_ndi._tcp.local."), inst, 10));
    m.additionals.push_back(dns::MakeSrv(inst, 5961, N("host.local."), 10, true));
    m.additionals.push_back(dns::MakeTxt(inst, {"groups=public"}, 10, true));
    m.additionals.push_back(dns::MakeA(N("host.local."), {10, 0, 0, 1}, 10, true));
    auto data = dns::Serialize(m);
    for (size_t n = 0; n < data.size(); ++n) {
        std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<long>(n));
        dns::Message out;
        EXPECT_NE(dns::ParseMessage(cut.data(), cut.size(), &out), dns::Status::kOk) << "cut at " << n;
    }
}

}  // namespace
