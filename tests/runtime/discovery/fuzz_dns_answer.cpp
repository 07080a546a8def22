// libFuzzer target for what a unicast DNS server's answer goes through before
// anything of it is used: the answer check of the client and the TSIG reader
// and verifier. Nothing may crash, read out of bounds or hang; an answer that
// verifies must carry a TSIG record the reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns/client.h"
#include "dns/reader.h"
#include "dns/tsig.h"

namespace dns = ndirt::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const dns::TsigKey key = [] {
        dns::TsigKey k;
        k.name = dns::Name::FromText("orvelin-update.");
        k.algorithm = dns::Name::FromText("hmac-sha256.");
        const std::string secret = "0123456789abcdef0123456789abcdef";
        k.secret.assign(secret.begin(), secret.end());
        return k;
    }();
    static const std::vector<uint8_t> request_mac(32, 0x5a);
    const dns::Question q{dns::Name::FromText("_ndi._tcp.orvelin.test."), dns::kTypePTR, dns::kClassIN, false};
    dns::Message m;
    const uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
    dns::AcceptAnswer(data, size, id, &q, &m);
    dns::AcceptAnswer(data, size, id, nullptr, &m);
    uint16_t error = 0;
    const auto check = dns::VerifyAnswer(data, size, key, request_mac, 1'800'000'000, &error);
    if (check == dns::TsigCheck::kOk && dns::ParseMessage(data, size, &m) != dns::Status::kOk) std::abort();
    return 0;
}
