/*
 * Signs outgoing DNS messages and verifies signed answers with HMAC transaction signatures from
 * libgcrypt, and reads the key these need from a key file. Sign and VerifyAnswer feed the same
 * input to Digest: an optional length-prefixed request MAC, the message without its signature
 * record, and the variables from WriteVariables with names lowercased. Both sides must therefore
 * agree on every one of those fields. FindTsig locates the signature as the last record of a
 * received message and splits out its fields, and ParseKeyFile turns key-file text into a TsigKey
 * through Tokens and DecodeBase64. InitGcrypt sets up libgcrypt once, on first use.
 */
#include "dns/tsig.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <gcrypt.h>

#include "dns/reader.h"
#include "dns/writer.h"

namespace ndirt::dns {

namespace {

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void InitGcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Passing nullptr asks only for initialisation, with no minimum version.
        gcry_check_version(nullptr);
        // Only public-data MACs are computed; secure memory would need mlock.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

// ToText always ends in a dot, so "HMAC-SHA256" and "hmac-sha256." both map to SHA-256; 0 stands
// for a name that is neither algorithm.
int MacAlgorithm(const Name& algorithm) {
    const std::string a = Lower(algorithm.ToText());
    if (a == "hmac-sha256.") return GCRY_MAC_HMAC_SHA256;
    if (a == "hmac-sha512.") return GCRY_MAC_HMAC_SHA512;
    return 0;
}

// HMAC of `data` with the key; empty on failure.
std::vector<uint8_t> Mac(const TsigKey& key, const std::vector<uint8_t>& data) {
    InitGcrypt();
    const int algo = MacAlgorithm(key.algorithm);
    // An unknown algorithm or an empty secret gives an empty result, which every caller treats as
    // failure.
    if (algo == 0 || key.secret.empty()) return {};
    gcry_mac_hd_t h = nullptr;
    if (gcry_mac_open(&h, algo, 0, nullptr) != 0) return {};
    // Sized to the algorithm's full MAC length; the read may report fewer bytes, hence the resize
    // below.
    std::vector<uint8_t> out(gcry_mac_get_algo_maclen(algo));
    size_t len = out.size();
    bool ok = gcry_mac_setkey(h, key.secret.data(), key.secret.size()) == 0 &&
              gcry_mac_write(h, data.data(), data.size()) == 0 && gcry_mac_read(h, out.data(), &len) == 0;
    gcry_mac_close(h);
    if (!ok) return {};
    out.resize(len);
    return out;
}

// Lowercases every label, the form the digest uses for both the key name and the algorithm name.
Name Folded(const Name& n) {
    Name f;
    for (const auto& l : n.labels) f.labels.push_back(Lower(l));
    return f;
}

struct TsigFields {
    Name algorithm;
    uint64_t time_signed = 0;
    uint16_t fudge = 0;
    std::vector<uint8_t> mac;
    uint16_t original_id = 0;
    uint16_t error = 0;
    std::vector<uint8_t> other;
};

// The TSIG variables that follow the message in the digest.
void WriteVariables(Writer& w, const Name& key_name, const TsigFields& f) {
    // Class ANY and TTL 0 are written as the record carries them, and the 48-bit time as a 16-bit
    // high part and a 32-bit low part. The MAC and the original ID are not part of these
    // variables.
    w.Name(Folded(key_name), false);
    w.U16(kClassANY);
    w.U32(0);
    w.Name(Folded(f.algorithm), false);
    w.U16(static_cast<uint16_t>(f.time_signed >> 32));
    w.U32(static_cast<uint32_t>(f.time_signed));
    w.U16(f.fudge);
    w.U16(f.error);
    w.U16(static_cast<uint16_t>(f.other.size()));
    w.Bytes(f.other.data(), f.other.size());
}

// Example: a 32-byte request MAC gives the prefix 00 20 followed by those 32 bytes, then the
// message bytes, then the variables.
std::vector<uint8_t> Digest(const std::vector<uint8_t>& prefix, const uint8_t* message, size_t size,
                            const Name& key_name, const TsigFields& f) {
    Writer w(0x30000);
    w.Bytes(prefix.data(), prefix.size());
    w.Bytes(message, size);
    WriteVariables(w, key_name, f);
    return w.Data();
}

// This TRY turns any status other than ok into false, whereas the reader's TRY passes the status
// on.
#define TRY(expr)                                          \
    do {                                                   \
        if ((expr) != Status::kOk) return false;           \
    } while (0)

// Finds the last record of the message (where its TSIG must be) and reads it.
bool FindTsig(const uint8_t* data, size_t size, size_t* start, Name* key_name, TsigFields* f) {
    // head holds the header's six 16-bit fields; head[2] to head[5] are the four section counts.
    Reader r(data, size);
    uint16_t head[6] = {};
    for (auto& h : head) TRY(r.U16(&h));
    // A message without additional records has no place for a signature.
    if (head[5] == 0) return false;
    Name name;
    // Questions are skipped: the name, then type and class read together as one 32-bit value.
    for (uint16_t i = 0; i < head[2]; ++i) {
        uint32_t skip = 0;
        TRY(r.ReadName(&name));
        TRY(r.U32(&skip));
    }
    // Summed in 32 bits so three counts of 65535 cannot wrap.
    const uint32_t records = uint32_t{head[3]} + head[4] + head[5];
    uint16_t type = 0, klass = 0, rdlength = 0;
    uint32_t ttl = 0;
    const uint8_t* p = nullptr;
    for (uint32_t i = 0; i < records; ++i) {
        *start = r.Position();
        TRY(r.ReadName(key_name));
        TRY(r.U16(&type));
        TRY(r.U16(&klass));
        TRY(r.U32(&ttl));
        TRY(r.U16(&rdlength));
        // Every record but the last has its data skipped; the last stops at its data, which must
        // be the signature.
        if (i + 1 < records) TRY(r.Bytes(rdlength, &p));
    }
    // type, klass and rdlength now hold the last record's header. Its data must end exactly at the
    // end of the message, so a signature that is not last fails here.
    if (type != kTypeTSIG || klass != kClassANY || r.Remaining() != rdlength) return false;
    uint16_t t_hi = 0, mac_size = 0, other_len = 0;
    uint32_t t_lo = 0;
    TRY(r.ReadName(&f->algorithm));
    TRY(r.U16(&t_hi));
    TRY(r.U32(&t_lo));
    TRY(r.U16(&f->fudge));
    TRY(r.U16(&mac_size));
    TRY(r.Bytes(mac_size, &p));
    f->mac.assign(p, p + mac_size);
    TRY(r.U16(&f->original_id));
    TRY(r.U16(&f->error));
    TRY(r.U16(&other_len));
    TRY(r.Bytes(other_len, &p));
    f->other.assign(p, p + other_len);
    f->time_signed = (uint64_t{t_hi} << 32) | t_lo;
    // Any byte left over means the declared data length and the fields disagree.
    return r.Remaining() == 0;
}

#undef TRY

// Splits a key file into tokens: words, quoted strings (without the quotes) and
// the punctuation { } ;. Comments (#, //) run to the end of the line.
std::vector<std::string> Tokens(const std::string& text) {
    // Example: key "k" { secret "abc"; }; gives key, k, {, secret, abc, ;, }, ;. A quote that is
    // never closed returns no tokens at all.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '{' || c == '}' || c == ';') {
            out.emplace_back(1, c);
            ++i;
        } else if (c == '"') {
            size_t end = text.find('"', i + 1);
            if (end == std::string::npos) return {};
            out.push_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = i;
            // A word ends at whitespace or at any of { } ; and the double quote, so hmac-sha256;
            // splits into the word and ;.
            while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
                   std::string("{};\"").find(text[end]) == std::string::npos) {
                ++end;
            }
            out.push_back(text.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
    // Before decoding, the length is capped at 4096 and the characters are limited to letters,
    // digits, +, / and =.
    if (text.empty() || text.size() > 4096) return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
    }
    InitGcrypt();
    gpgrt_b64state_t st = gpgrt_b64dec_start(nullptr);
    if (!st) return false;
    // Decoded in place, since the output is never longer than the input; n counts the bytes
    // produced.
    std::vector<uint8_t> buf(text.begin(), text.end());
    size_t n = 0;
    bool ok = gpgrt_b64dec_proc(st, buf.data(), buf.size(), &n) == 0;
    ok = (gpgrt_b64dec_finish(st) == 0) && ok;
    // Input that decodes to nothing is refused, as is input that fails to decode.
    if (!ok || n == 0) return false;
    out->assign(buf.begin(), buf.begin() + static_cast<long>(n));
    return true;
}

bool NamesAgree(const std::string& setting, const Name& file) {
    // An empty setting accepts whatever name the file gives.
    return setting.empty() || Name::FromText(setting) == file;
}

}  // namespace

bool KnownAlgorithm(const std::string& text, Name* out) {
    Name n = Name::FromText(text);
    if (MacAlgorithm(n) == 0) return false;
    *out = n;
    return true;
}

bool ParseKeyFile(const std::string& text, const std::string& name, const std::string& algorithm, TsigKey* out,
                  std::string* error) {
    // A single token is taken as a bare secret; an unclosed quote yields zero tokens and lands in
    // the "not a key file" branch.
    const auto t = Tokens(text);
    TsigKey key;
    if (t.size() == 1) {  // a bare secret
        // Each return of this form stores the message in error and then returns false through the
        // comma operator.
        if (name.empty()) return *error = "a key file holding only the secret needs the key name in the settings", false;
        key.name = Name::FromText(name);
        if (!KnownAlgorithm(algorithm.empty() ? "hmac-sha256" : algorithm, &key.algorithm)) {
            return *error = "unknown key algorithm \"" + algorithm + "\"", false;
        }
        if (!DecodeBase64(t[0], &key.secret)) return *error = "the key file's secret is not base64", false;
    } else {
        // key NAME { algorithm ALG ; secret SECRET ; } ;
        if (t.size() < 4 || Lower(t[0]) != "key" || t[2] != "{") return *error = "not a key file", false;
        key.name = Name::FromText(t[1]);
        std::string alg;
        size_t i = 3;
        // Statements are read as triples of keyword, value and ; starting after the {. The loop
        // stops at } or when fewer than three tokens remain, and the check below reports the
        // latter as an unclosed brace.
        for (; i + 2 < t.size() && t[i] != "}"; i += 3) {
            if (t[i + 2] != ";") return *error = "a statement of the key file does not end in ;", false;
            const std::string word = Lower(t[i]);
            if (word == "algorithm") {
                alg = t[i + 1];
            } else if (word == "secret") {
                if (!DecodeBase64(t[i + 1], &key.secret)) return *error = "the key file's secret is not base64", false;
            } else {
                return *error = "unknown statement \"" + t[i] + "\" in the key file", false;
            }
        }
        if (i >= t.size() || t[i] != "}") return *error = "the key file's { is not closed", false;
        if (!KnownAlgorithm(alg, &key.algorithm)) return *error = "unknown key algorithm \"" + alg + "\"", false;
        if (!NamesAgree(name, key.name)) return *error = "the key file names another key than the settings", false;
        Name setting_alg;
        // An algorithm from the settings must be known and must name the file's algorithm; the
        // comparison is case-insensitive through Name equality.
        if (!algorithm.empty() && (!KnownAlgorithm(algorithm, &setting_alg) || setting_alg != key.algorithm)) {
            return *error = "the key file names another algorithm than the settings", false;
        }
    }
    // Reached by both forms; braces without a secret statement leave secret empty and end here.
    if (key.name.labels.empty() || key.secret.empty()) return *error = "the key file has no name or no secret", false;
    *out = std::move(key);
    return true;
}

std::vector<uint8_t> Sign(std::vector<uint8_t>* message, const TsigKey& key, uint64_t now, uint16_t fudge,
                          const std::vector<uint8_t>& request_mac, uint16_t tsig_error) {
    // The 12-byte header is required because the ID and the additional count are read and changed
    // in place.
    if (message->size() < 12 || !key.Valid()) return {};
    TsigFields f;
    f.algorithm = key.algorithm;
    // Only 48 bits of time fit the record's time field.
    f.time_signed = now & 0xFFFFFFFFFFFFull;
    f.fudge = fudge;
    f.error = tsig_error;
    // VerifyAnswer puts this ID back into the message before recomputing the digest.
    f.original_id = static_cast<uint16_t>(((*message)[0] << 8) | (*message)[1]);
    std::vector<uint8_t> prefix;
    // A request gets no prefix; an answer's digest starts with the request MAC's two-byte length
    // and then the MAC.
    if (!request_mac.empty()) {
        prefix = {static_cast<uint8_t>(request_mac.size() >> 8), static_cast<uint8_t>(request_mac.size())};
        prefix.insert(prefix.end(), request_mac.begin(), request_mac.end());
    }
    f.mac = Mac(key, Digest(prefix, message->data(), message->size(), key.name, f));
    if (f.mac.empty()) return {};
    Writer w(0x30000);
    w.Name(key.name, false);
    w.U16(kTypeTSIG);
    w.U16(kClassANY);
    w.U32(0);
    // For hmac-sha256 the algorithm name takes 13 octets and the MAC 32, so rdata_len = 13 + 10 +
    // 32 + 6 = 61. The 10 covers time, fudge and MAC size, and the 6 covers original ID, error and
    // an empty other-data length.
    const size_t rdata_len = key.algorithm.WireLength() + 10 + f.mac.size() + 6;
    w.U16(static_cast<uint16_t>(rdata_len));
    w.Name(key.algorithm, false);
    w.U16(static_cast<uint16_t>(f.time_signed >> 32));
    w.U32(static_cast<uint32_t>(f.time_signed));
    w.U16(f.fudge);
    w.U16(static_cast<uint16_t>(f.mac.size()));
    w.Bytes(f.mac.data(), f.mac.size());
    w.U16(f.original_id);
    w.U16(f.error);
    w.U16(0);
    // The count is raised only after the digest, so the signature covers the message with its
    // original additional count.
    const uint16_t arcount = static_cast<uint16_t>((((*message)[10] << 8) | (*message)[11]) + 1);
    (*message)[10] = static_cast<uint8_t>(arcount >> 8);
    (*message)[11] = static_cast<uint8_t>(arcount);
    message->insert(message->end(), w.Data().begin(), w.Data().end());
    return f.mac;
}

const char* TsigCheckText(TsigCheck c) {
    switch (c) {
        case TsigCheck::kOk: return "ok";
        case TsigCheck::kUnsigned: return "answer not signed";
        case TsigCheck::kMalformed: return "malformed signature";
        case TsigCheck::kWrongKey: return "signed with another key";
        case TsigCheck::kBadMac: return "signature does not match";
        case TsigCheck::kBadTime: return "signed outside the allowed time";
        case TsigCheck::kServerError: return "the server refused our signature";
    }
    return "?";
}

TsigCheck VerifyAnswer(const uint8_t* data, size_t size, const TsigKey& key, const std::vector<uint8_t>& request_mac,
                       uint64_t now, uint16_t* tsig_error) {
    // A message with no additional records cannot carry a signature.
    if (size < 12 || ((data[10] << 8) | data[11]) == 0) return TsigCheck::kUnsigned;
    size_t start = 0;
    Name key_name;
    TsigFields f;
    // When no valid signature sits last, a full parse separates two cases: a malformed message, or
    // a signature record elsewhere among the additionals, is malformed; otherwise the message is
    // unsigned.
    if (!FindTsig(data, size, &start, &key_name, &f)) {
        Message m;
        if (ParseMessage(data, size, &m) != Status::kOk) return TsigCheck::kMalformed;
        for (const auto& r : m.additionals) {
            if (r.type == kTypeTSIG) return TsigCheck::kMalformed;
        }
        return TsigCheck::kUnsigned;
    }
    if (tsig_error) *tsig_error = f.error;
    // An error reply without a MAC cannot be checked, so the server's error is reported before the
    // keys are compared.
    if (f.error != 0 && f.mac.empty()) return TsigCheck::kServerError;
    // Key names compare case-insensitively through Name equality, and the algorithms are folded
    // before comparing.
    if (key_name != key.name || Folded(f.algorithm) != Folded(key.algorithm)) return TsigCheck::kWrongKey;
    // The message as it was before signing: its original ID and one record fewer.
    std::vector<uint8_t> unsigned_part(data, data + start);
    unsigned_part[0] = static_cast<uint8_t>(f.original_id >> 8);
    unsigned_part[1] = static_cast<uint8_t>(f.original_id);
    // Undoes Sign's step: one record fewer in the additional count, matching the message as it was
    // signed.
    const uint16_t arcount = static_cast<uint16_t>(((data[10] << 8) | data[11]) - 1);
    unsigned_part[10] = static_cast<uint8_t>(arcount >> 8);
    unsigned_part[11] = static_cast<uint8_t>(arcount);
    std::vector<uint8_t> prefix{static_cast<uint8_t>(request_mac.size() >> 8), static_cast<uint8_t>(request_mac.size())};
    prefix.insert(prefix.end(), request_mac.begin(), request_mac.end());
    const auto expected = Mac(key, Digest(prefix, unsigned_part.data(), unsigned_part.size(), key.name, f));
    // Full-length MACs only; compared without an early exit.
    if (expected.empty() || f.mac.size() != expected.size()) return TsigCheck::kBadMac;
    uint8_t diff = 0;
    for (size_t i = 0; i < expected.size(); ++i) diff |= static_cast<uint8_t>(expected[i] ^ f.mac[i]);
    if (diff != 0) return TsigCheck::kBadMac;
    // Example: signed at 1000 with fudge 300 accepts now from 700 to 1300. lo is clamped at 0 so a
    // fudge larger than the time cannot wrap.
    const uint64_t lo = f.time_signed > f.fudge ? f.time_signed - f.fudge : 0;
    // Time is checked only after the MAC matches, so only a genuine signature can report a time
    // error.
    if (now < lo || now > f.time_signed + f.fudge) return TsigCheck::kBadTime;
    // A correctly signed reply may still carry a server error, reported only after its MAC and
    // time have passed.
    if (f.error != 0) return TsigCheck::kServerError;
    return TsigCheck::kOk;
}

}  // namespace ndirt::dns
