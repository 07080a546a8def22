// How one source description of the runtime becomes a record, and the atoi
// rule that reads numbers from text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "workers/ParseInt.h"
#include "workers/SourceRecord.h"

namespace {

struct RecordCase {
    const char* what;
    std::optional<std::string> name;
    std::optional<std::string> address;
    bool kept;
    std::string wantAddress;
    unsigned wantPort;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

}  // namespace

TEST(SourceRecord, AddressSplitAndNameBoundaries) {
    const RecordCase cases[] = {
        {"ipv4 with port", "A (1)", "10.0.0.7:80", true, "10.0.0.7", 80},
        {"only the last colon counts", "A (1)", "fe80::1:80", true, "fe80::1", 80},
        {"no colon", "A (1)", "10.0.0.7", true, "10.0.0.7", 0},
        {"empty address before the port", "A (1)", ":80", true, "", 80},
        {"port without digits", "A (1)", "10.0.0.7:x", true, "10.0.0.7", 0},
        {"negative port keeps its low 16 bits", "A (1)", "10.0.0.7:-1", true, "10.0.0.7", 65535},
        {"port clamped to 32 bits first", "A (1)", "h:99999999999", true, "h", 65535},
        {"port above 16 bits", "A (1)", "h: +70000", true, "h", 70000 & 0xFFFF},
        {"digits then text", "A (1)", "h:5961abc", true, "h", 5961},
        {"null address", "A (1)", std::nullopt, true, "", 0},
        {"empty address", "A (1)", "", true, "", 0},
        {"259-byte address kept", "A (1)", Repeat('a', 259), true, Repeat('a', 259), 0},
        {"260-byte address dropped", "A (1)", Repeat('a', 260), true, "", 0},
        {"259 bytes before the port kept", "A (1)", Repeat('b', 259) + ":80", true, Repeat('b', 259), 80},
        {"260 bytes before the port: no address, no port", "A (1)", Repeat('b', 260) + ":80", true, "", 0},
        {"null name skipped", std::nullopt, "10.0.0.7:80", false, "", 0},
        {"empty name skipped", "", "10.0.0.7:80", false, "", 0},
        {"259-byte name kept", Repeat('n', 259), "10.0.0.7:80", true, "10.0.0.7", 80},
        {"260-byte name skipped", Repeat('n', 260), "10.0.0.7:80", false, "", 0},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.what);
        SourceRecord record;
        memset(&record, 0x5A, sizeof(record));
        bool kept = workers::MakeSourceRecord(c.name ? c.name->c_str() : nullptr,
                                              c.address ? c.address->c_str() : nullptr, &record);
        ASSERT_EQ(kept, c.kept);
        if (!kept) continue;
        EXPECT_EQ(std::string(record.name), *c.name);
        EXPECT_EQ(std::string(record.address), c.wantAddress);
        EXPECT_EQ(record.port, c.wantPort);
    }
}

TEST(ParseInt, FollowsTheAtoiRule) {
    const struct {
        const wchar_t* text;
        int value;
    } cases[] = {
        {L"0", 0},          {L"640", 640},          {L"-7", -7},
        {L"abc", 0},        {L"", 0},               {L"  025px", 25},
        {L"12abc", 12},     {L"+5", 5},             {L" \t-3x", -3},
        {L"- 3", 0},        {L"99999999999", 2147483647}, {L"-99999999999", -2147483647 - 1},
        {L"2147483647", 2147483647}, {L"-2147483648", -2147483647 - 1}, {L"2147483648", 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(workers::ParseInt(c.text), c.value) << static_cast<const void*>(c.text);
    }
    EXPECT_EQ(workers::ParseInt("  42:"), 42);
    EXPECT_EQ(workers::ParseInt(static_cast<const char*>(nullptr)), 0);
}
