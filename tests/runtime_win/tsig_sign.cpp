// Signs a fixed DNS UPDATE with the key of a key file at a fixed time and
// prints the signed message in hex, then checks an answer signed over that
// request's MAC. Built natively and for Windows: the two builds must print the
// same bytes (tsig_same.sh), and the native signature is the one BIND accepts
// in the unicast discovery tests.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "discovery/unicast.h"
#include "dns/tsig.h"
#include "dns/writer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tsig_sign KEYFILE\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    ndirt::dns::TsigKey key;
    std::string error;
    if (!ndirt::dns::ParseKeyFile(text.str(), "", "", &key, &error)) {
        std::fprintf(stderr, "key file: %s\n", error.c_str());
        return 1;
    }
    const auto domain = ndirt::dns::Name::FromText("orvelin.test.");
    ndirt::discovery::ServiceInfo s{"DNS-A (Cam 1)", "DNS-A", 5961, {"public"}, {198, 18, 1, 1}};
    auto m = ndirt::discovery::RegisterUpdate(domain, s, 40, 1'800'000'000);
    m.id = 0x4f52;
    auto wire = ndirt::dns::SerializeUnicast(m);
    const auto mac = ndirt::dns::Sign(&wire, key, 1'800'000'000);
    if (mac.empty()) return 1;
    for (uint8_t b : wire) std::printf("%02x", b);
    std::printf("\n");
    // An answer signed over the request's MAC verifies; one byte changed does not.
    ndirt::dns::Message answer;
    answer.id = 0x4f52;
    answer.flags = static_cast<uint16_t>(ndirt::dns::kFlagResponse | (ndirt::dns::kOpcodeUpdate << 11));
    auto a = ndirt::dns::SerializeUnicast(answer);
    ndirt::dns::Sign(&a, key, 1'800'000'010, ndirt::dns::kDefaultFudge, mac);
    const bool good = ndirt::dns::VerifyAnswer(a.data(), a.size(), key, mac, 1'800'000'020) == ndirt::dns::TsigCheck::kOk;
    a[3] ^= 1;
    const bool bad = ndirt::dns::VerifyAnswer(a.data(), a.size(), key, mac, 1'800'000'020) == ndirt::dns::TsigCheck::kBadMac;
    std::printf("answer %s\n", good && bad ? "verified" : "NOT verified");
    return good && bad ? 0 : 1;
}
