// Transaction signatures (TSIG, RFC 8945) for the DNS updates and answers of
// unicast service discovery: HMAC-SHA256 (or -SHA512) from libgcrypt over the
// message and the TSIG variables. The secret is read from a key file, never
// from the settings themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dns/message.h"

namespace ndirt::dns {

constexpr uint16_t kTypeTSIG = 250;
constexpr uint16_t kClassANY = 255;
constexpr uint16_t kClassNONE = 254;
constexpr uint16_t kDefaultFudge = 300;  // seconds of clock difference the server accepts

// TSIG error codes (in the TSIG record) and the response code that carries them.
constexpr uint16_t kRcodeNotAuth = 9;
constexpr uint16_t kTsigBadSig = 16;
constexpr uint16_t kTsigBadKey = 17;
constexpr uint16_t kTsigBadTime = 18;

struct TsigKey {
    Name name;                    // "orvelin-update."
    Name algorithm;               // "hmac-sha256."
    std::vector<uint8_t> secret;  // the raw secret
    bool Valid() const { return !name.labels.empty() && !secret.empty(); }
};

// The algorithms we sign with: "hmac-sha256" and "hmac-sha512" (case-insensitive,
// a final dot allowed). False for any other.
bool KnownAlgorithm(const std::string& text, Name* out);

// Reads a key file: BIND's format as tsig-keygen writes it
//   key "name" { algorithm hmac-sha256; secret "base64"; };
// or just the base64 secret on a line of its own. `name` and `algorithm` (may
// be empty) come from the settings: for BIND's format they must agree with the
// file's; for a bare secret `name` is required and the algorithm defaults to
// hmac-sha256. On failure `error` says why (never quoting the secret).
bool ParseKeyFile(const std::string& text, const std::string& name, const std::string& algorithm, TsigKey* out,
                  std::string* error);

// Signs a serialised message in place: appends the TSIG record and counts it
// in the additional section. `now` is seconds since 1970. An answer is signed
// over the request's MAC as well (`request_mac`; empty for a request). Returns
// the MAC (the answer's signature covers it), empty on failure.
std::vector<uint8_t> Sign(std::vector<uint8_t>* message, const TsigKey& key, uint64_t now,
                          uint16_t fudge = kDefaultFudge, const std::vector<uint8_t>& request_mac = {},
                          uint16_t tsig_error = 0);

enum class TsigCheck {
    kOk,
    kUnsigned,    // no TSIG record in the answer
    kMalformed,   // the TSIG record or the message around it cannot be read
    kWrongKey,    // signed with another key or algorithm
    kBadMac,      // the signature does not match
    kBadTime,     // signed outside the allowed clock difference
    kServerError, // the server's TSIG error field is set (BADSIG, BADKEY, BADTIME)
};
const char* TsigCheckText(TsigCheck c);

// Verifies the TSIG of an answer to a request whose MAC was `request_mac`.
// `tsig_error` (when given) gets the server's TSIG error field.
TsigCheck VerifyAnswer(const uint8_t* data, size_t size, const TsigKey& key, const std::vector<uint8_t>& request_mac,
                       uint64_t now, uint16_t* tsig_error = nullptr);

}  // namespace ndirt::dns
