// libFuzzer target for the DNS reader. Whatever parses must write back and
// parse again to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dns/reader.h"
#include "dns/writer.h"

namespace dns = ndirt::dns;

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}

void SameRecords(const std::vector<dns::Record>& a, const std::vector<dns::Record>& b) {
    Check(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) Check(a[i].SameData(b[i]) && a[i].ttl == b[i].ttl);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dns::Message m;
    if (dns::ParseMessage(data, size, &m) != dns::Status::kOk) return 0;
    // What cannot be written (a message grown past the limit) is skipped;
    // everything else must round-trip.
    auto bytes = dns::Serialize(m, 0xFFFF * 4);
    if (bytes.empty()) return 0;
    dns::Message again;
    Check(dns::ParseMessage(bytes.data(), bytes.size(), &again) == dns::Status::kOk);
    Check(again.questions.size() == m.questions.size());
    for (size_t i = 0; i < m.questions.size(); ++i) Check(again.questions[i].name == m.questions[i].name);
    SameRecords(again.answers, m.answers);
    SameRecords(again.authorities, m.authorities);
    SameRecords(again.additionals, m.additionals);
    return 0;
}
