// Unicast DNS-SD pieces without a DNS server: key files, TSIG signing and
// checking, the UPDATE messages a sender and a finder write, the lease in the
// TXT record, and the client against a stand-in server on loopback that
// answers with malformed, mismatched and truncated answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/unicast.h"
#include "dns/client.h"
#include "dns/reader.h"
#include "dns/tsig.h"
#include "dns/writer.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace dns = ndirt::dns;
namespace disc = ndirt::discovery;

namespace {

// The tests always pass names with a trailing dot, so expected and parsed names compare in the
// same form.
dns::Name N(const char* text) { return dns::Name::FromText(text); }

// "0123456789abcdef0123456789abcdef" in base64.
constexpr const char* kSecret64 = "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=";
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Only the name varies: TestKey("other-key.") signs with the same secret and algorithm, so
// VerifyAnswer can report kWrongKey rather than kBadMac.
dns::TsigKey TestKey(const char* name = "orvelin-update.") {
    dns::TsigKey k;
    k.name = N(name);
    k.algorithm = N("hmac-sha256.");
    k.secret.assign(kSecret.begin(), kSecret.end());
    return k;
}

// ---------------------------------------------------------------------------
// Key files

TEST(UnicastKeyFile, ReadsBindsFormatAndBareSecretsAndRefusesTheRest) {
    // BIND's key statement: a quoted key name, then algorithm and secret statements that each end
    // in a semicolon, with the block closed by "};".
    const std::string bind = std::string("key \"orvelin-update\" {\n\talgorithm hmac-sha256;\n\tsecret \"") + kSecret64 +
                             "\";\n};\n";
    // `name` and `algorithm` stand for what the settings supply; an empty string means the
    // settings leave that value to the file.
    struct Case {
        const char* what;
        std::string text, name, algorithm;
        bool ok;
        const char* key_name;  // when ok
    };
    // The cases trace the rules. The settings may repeat the file's key name and algorithm in
    // another letter case ("Orvelin-Update.", "HMAC-SHA256") but must not name another. A bare
    // secret needs its name from the settings ("k1" becomes "k1.") and defaults to hmac-sha256.
    // Anything else is refused.
    const std::vector<Case> cases = {
        {"BIND format", bind, "", "", true, "orvelin-update."},
        {"BIND format, settings agree", bind, "Orvelin-Update.", "HMAC-SHA256", true, "orvelin-update."},
        {"BIND format with comments", "# made by tsig-keygen\n// x\n" + bind, "", "", true, "orvelin-update."},
        {"bare secret", std::string(kSecret64) + "\n", "k1", "hmac-sha256", true, "k1."},
        {"bare secret, algorithm defaults", kSecret64, "k1", "", true, "k1."},
        {"bare secret without a key name", kSecret64, "", "", false, nullptr},
        {"settings name another key", bind, "other", "", false, nullptr},
        {"settings name another algorithm", bind, "", "hmac-sha512", false, nullptr},
        {"unknown algorithm", "key k { algorithm hmac-md5; secret \"" + std::string(kSecret64) + "\"; };", "", "", false, nullptr},
        {"secret not base64", "key k { algorithm hmac-sha256; secret \"@@@@\"; };", "", "", false, nullptr},
        {"no secret", "key k { algorithm hmac-sha256; };", "", "", false, nullptr},
        {"brace not closed", "key k { algorithm hmac-sha256; secret \"" + std::string(kSecret64) + "\";", "", "", false, nullptr},
        {"unknown statement", "key k { algorithm hmac-sha256; colour red; };", "", "", false, nullptr},
        {"quote not closed", "key \"k { algorithm", "", "", false, nullptr},
        {"empty", "", "", "", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dns::TsigKey key;
        std::string error;
        // On failure ParseKeyFile explains why through `error`; `key` is checked only on success.
        const bool ok = dns::ParseKeyFile(c.text, c.name, c.algorithm, &key, &error);
        EXPECT_EQ(ok, c.ok) << error;
        if (!ok) {
            EXPECT_FALSE(error.empty());
            // A refusal must never quote the base64 secret, even when the file that holds it is
            // refused.
            EXPECT_EQ(error.find(kSecret64), std::string::npos);
            continue;
        }
        EXPECT_EQ(key.name, N(c.key_name));
        // Every accepted form yields hmac-sha256 and the same decoded secret bytes.
        EXPECT_EQ(key.algorithm, N("hmac-sha256."));
        EXPECT_EQ(std::string(key.secret.begin(), key.secret.end()), kSecret);
    }
}

// ---------------------------------------------------------------------------
// TSIG

std::vector<uint8_t> SomeMessage(uint16_t id) {
    // A small response that request and answer both use: one question of type 6 (SOA) for the zone
    // and one A record, written for unicast.
    dns::Message m;
    m.id = id;
    m.flags = dns::kFlagResponse;
    m.questions.push_back({N("orvelin.test."), 6, dns::kClassIN, false});
    m.answers.push_back(dns::MakeA(N("a.orvelin.test."), {198, 18, 1, 1}, 60, false));
    return dns::SerializeUnicast(m);
}

TEST(UnicastTsig, AnAnswerSignedOverTheRequestsMacVerifiesAndEveryFaultIsCaught) {
    const auto key = TestKey();
    const uint64_t now = 1'800'000'000;
    std::vector<uint8_t> request = SomeMessage(0x1234);
    // Sign appends a TSIG record to the bytes and returns its MAC. An hmac-sha256 MAC is 32 bytes,
    // and an answer must be signed over it.
    const auto request_mac = dns::Sign(&request, key, now);
    ASSERT_EQ(request_mac.size(), 32u);
    dns::Message parsed;
    ASSERT_EQ(dns::ParseMessage(request.data(), request.size(), &parsed), dns::Status::kOk);
    // The TSIG record is the message's only additional, placed last.
    ASSERT_EQ(parsed.additionals.size(), 1u);
    EXPECT_EQ(parsed.additionals[0].type, dns::kTypeTSIG);

    // Signs an answer with key `k` at time `t`, chained to `mac` as the request's MAC, and
    // optionally carries a TSIG error code.
    auto answer = [&](const dns::TsigKey& k, uint64_t t, const std::vector<uint8_t>& mac, uint16_t error = 0) {
        std::vector<uint8_t> a = SomeMessage(0x1234);
        dns::Sign(&a, k, t, dns::kDefaultFudge, mac, error);
        return a;
    };
    // Verifies as the client would: with our key, the MAC of the request it sent, and the clock at
    // `t`.
    auto check = [&](const std::vector<uint8_t>& a, uint64_t t = now) {
        return dns::VerifyAnswer(a.data(), a.size(), key, request_mac, t);
    };
    EXPECT_EQ(check(answer(key, now, request_mac)), dns::TsigCheck::kOk);

    auto flipped = answer(key, now, request_mac);
    flipped[14] ^= 1;  // a letter of the question's name
    EXPECT_EQ(check(flipped), dns::TsigCheck::kBadMac);
    auto other_secret = key;
    other_secret.secret[0] ^= 1;
    EXPECT_EQ(check(answer(other_secret, now, request_mac)), dns::TsigCheck::kBadMac);
    // With the right key but a chain to {1, 2, 3} instead of the request's MAC, the check still
    // fails. An answer therefore cannot be matched to another request.
    EXPECT_EQ(check(answer(key, now, {1, 2, 3})), dns::TsigCheck::kBadMac) << "signed over another request";
    EXPECT_EQ(check(answer(TestKey("other-key."), now, request_mac)), dns::TsigCheck::kWrongKey);
    // The signed time must lie within the fudge of the clock in both directions; one second beyond
    // it either way gives kBadTime.
    EXPECT_EQ(check(answer(key, now, request_mac), now + dns::kDefaultFudge + 1), dns::TsigCheck::kBadTime);
    EXPECT_EQ(check(answer(key, now, request_mac), now - dns::kDefaultFudge - 1), dns::TsigCheck::kBadTime);
    EXPECT_EQ(check(SomeMessage(0x1234)), dns::TsigCheck::kUnsigned);
    auto cut = answer(key, now, request_mac);
    // Dropping 3 bytes cuts into the TSIG record that ends the message, so it cannot be parsed at
    // all: kMalformed, not kBadMac.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(check(cut), dns::TsigCheck::kMalformed);
    // A correctly signed answer that carries a TSIG error, BADTIME here, is reported as
    // kServerError.
    EXPECT_EQ(check(answer(key, now, request_mac, dns::kTsigBadTime)), dns::TsigCheck::kServerError);
}

TEST(UnicastTsig, TheServersUnsignedRefusalIsReportedWithItsError) {
    // BADKEY and BADSIG come back with an empty MAC: build one by hand.
    std::vector<uint8_t> a = SomeMessage(7);
    dns::Writer w(4096, false);
    // The TSIG owner is the key name, written without compression, followed by class ANY and TTL
    // 0.
    w.Name(N("orvelin-update."), false);
    w.U16(dns::kTypeTSIG);
    w.U16(dns::kClassANY);
    w.U32(0);
    const auto alg = N("hmac-sha256.");
    // RDLENGTH is the algorithm name plus 16 fixed bytes: 6 for the 48-bit time (the U16 0 and
    // then the U32), 2 fudge, 2 MAC size, 2 original id, 2 error and 2 other length.
    w.U16(static_cast<uint16_t>(alg.WireLength() + 16));
    w.Name(alg, false);
    w.U16(0);
    w.U32(1'800'000'000);
    w.U16(300);
    w.U16(0);  // no MAC
    // The original id, 7, matches SomeMessage(7).
    w.U16(7);
    w.U16(dns::kTsigBadKey);
    w.U16(0);
    // Byte 11 is the low byte of the header's additional count. SomeMessage has no additionals, so
    // the count becomes 1 for the appended TSIG record.
    a[11] = 1;
    a.insert(a.end(), w.Data().begin(), w.Data().end());
    uint16_t error = 0;
    // The request MAC {9, 9} matches nothing, yet the result is kServerError with the server's
    // code copied out. An unsigned refusal is reported by its error, not as a bad MAC.
    EXPECT_EQ(dns::VerifyAnswer(a.data(), a.size(), TestKey(), {9, 9}, 1'800'000'000, &error), dns::TsigCheck::kServerError);
    EXPECT_EQ(error, dns::kTsigBadKey);
}

// ---------------------------------------------------------------------------
// The UPDATE messages

disc::ServiceInfo Service() {
    // These values drive the expectations below. Machine DNS-A and port 5961 give the host
    // DNS-A-5961, the groups become groups=public,studio, and the address becomes the A record.
    return disc::ServiceInfo{"DNS-A (Cam 1)", "DNS-A", 5961, {"public", "studio"}, {198, 18, 1, 1}};
}

// Serializes and parses the message back, so the tests inspect what reaches the wire; `wire`
// receives the bytes when asked for.
dns::Message RoundTrip(const dns::Message& m, std::vector<uint8_t>* wire = nullptr) {
    auto bytes = dns::SerializeUnicast(m);
    EXPECT_FALSE(bytes.empty());
    dns::Message back;
    EXPECT_EQ(dns::ParseMessage(bytes.data(), bytes.size(), &back), dns::Status::kOk);
    if (wire) *wire = bytes;
    return back;
}

TEST(UnicastUpdates, RegistrationReplacesTheServicesNamesWithItsFourRecords) {
    const auto domain = N("orvelin.test.");
    std::vector<uint8_t> wire;
    // The lease of 40 s and the renewal time 1'800'000'123 should reappear in the TXT record.
    const auto m = RoundTrip(disc::RegisterUpdate(domain, Service(), 40, 1'800'000'123), &wire);
    // The opcode occupies bits 11 to 14 of the flags word.
    EXPECT_EQ((m.flags >> 11) & 0xF, dns::kOpcodeUpdate);
    ASSERT_EQ(m.questions.size(), 1u);  // the zone
    EXPECT_EQ(m.questions[0].name, domain);
    // Type 6 is SOA: the zone section of an UPDATE names the zone.
    EXPECT_EQ(m.questions[0].type, 6);
    EXPECT_TRUE(m.answers.empty()) << "no prerequisite";
    const auto instance = N("DNS-A (Cam 1)._ndi._tcp.orvelin.test.");
    const auto target = N("DNS-A-5961.orvelin.test.");
    // Seven entries: three deletions, then PTR, SRV, TXT and A.
    ASSERT_EQ(m.authorities.size(), 7u);
    // First the deletions of what the names held (class ANY, no data)...
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m.authorities[i].klass, dns::kClassANY);
        EXPECT_EQ(m.authorities[i].ttl, 0u);
        EXPECT_TRUE(m.authorities[i].no_data);
    }
    // Deletion 0 clears the instance name and deletion 2 the host name, so old records under
    // either are replaced rather than added to.
    EXPECT_EQ(m.authorities[0].name, instance);
    EXPECT_EQ(m.authorities[2].name, target);
    // ... then the records, with the lease as their TTL.
    const auto& ptr = m.authorities[3];
    const auto& srv = m.authorities[4];
    const auto& txt = m.authorities[5];
    const auto& a = m.authorities[6];
    EXPECT_EQ(ptr.name, N("_ndi._tcp.orvelin.test."));
    EXPECT_EQ(ptr.ptr, instance);
    EXPECT_EQ(srv.srv.port, 5961);
    EXPECT_EQ(srv.srv.target, target);
    // The lease and renewal time passed in, 40 and 1800000123, appear as TXT strings after the
    // version and groups.
    EXPECT_EQ(txt.txt, (std::vector<std::string>{"txtvers=1", "groups=public,studio", "lease=40", "renewed=1800000123"}));
    EXPECT_EQ(a.a, (std::array<uint8_t, 4>{198, 18, 1, 1}));
    // Each added record's TTL equals the 40 s lease.
    for (int i = 3; i < 7; ++i) EXPECT_EQ(m.authorities[i].ttl, 40u);
    // A unicast server refuses a compressed SRV target: it is written out in full.
    const std::string bytes(wire.begin(), wire.end());
    // The name in wire form: a 10-byte label (0x0a) "DNS-A-5961", then 7 "orvelin", 4 "test" and
    // the root zero byte. Finding this full run shows no compression pointer replaced it.
    const std::string target_wire = std::string("\x0a") + "DNS-A-5961" + "\x07" + "orvelin" + "\x04" + "test" + std::string(1, '\0');
    EXPECT_NE(bytes.find(target_wire), std::string::npos);
}

TEST(UnicastUpdates, DeletionTouchesOnlyThisServiceAndCleanupIsGuardedByTheDeadTxt) {
    const auto domain = N("orvelin.test.");
    const auto instance = N("DNS-A (Cam 1)._ndi._tcp.orvelin.test.");
    const auto target = N("DNS-A-5961.orvelin.test.");
    const auto del = RoundTrip(disc::DeleteUpdate(domain, instance, target));
    ASSERT_EQ(del.authorities.size(), 3u);
    // In an UPDATE, class NONE deletes the one record with exactly this data, so the PTR set under
    // _ndi._tcp otherwise stays.
    EXPECT_EQ(del.authorities[0].klass, dns::kClassNONE) << "only our PTR, not the other services'";
    EXPECT_EQ(del.authorities[0].ptr, instance);
    EXPECT_EQ(del.authorities[1].name, instance);
    // Type ANY at the instance name removes every record set there.
    EXPECT_EQ(del.authorities[1].type, dns::kTypeANY);
    EXPECT_EQ(del.authorities[2].name, target);
    EXPECT_TRUE(del.answers.empty());

    // A TXT record as a sender wrote it at renewal time 17.
    const std::vector<std::string> dead{"txtvers=1", "groups=public", "lease=40", "renewed=17"};
    const auto clean = RoundTrip(disc::CleanupUpdate(domain, instance, target, dead));
    // The prerequisite is that exact TXT with class IN and TTL 0, meaning "this set exists with
    // this value". If the sender has renewed since, its renewed= string differs, the server
    // rejects the update, and the live service survives.
    ASSERT_EQ(clean.answers.size(), 1u);  // the prerequisite
    EXPECT_EQ(clean.answers[0].klass, dns::kClassIN);
    EXPECT_EQ(clean.answers[0].ttl, 0u);
    EXPECT_EQ(clean.answers[0].txt, dead);
    // Past the prerequisite come the same three deletions as in DeleteUpdate.
    EXPECT_EQ(clean.authorities.size(), 3u);
}

TEST(UnicastUpdates, LeaseFieldsAreReadFromTheTxtOrRefused) {
    struct Case {
        std::vector<std::string> txt;
        bool ok;
        uint32_t lease;
        uint64_t renewed;
    };
    // The lease is clamped to 5..3600 s, so 1 becomes 5 and 999999 becomes 3600. A missing
    // renewed=, a lease that is not a number, or a renewal time beyond 64 bits is refused.
    const std::vector<Case> cases = {
        {disc::LeaseTxt({"public"}, 40, 123), true, 40, 123},
        {{"lease=1", "renewed=5"}, true, 5, 5},            // at least 5 s
        {{"lease=999999", "renewed=5"}, true, 3600, 5},    // at most an hour
        {{"txtvers=1", "groups=public"}, false, 0, 0},     // registered without a lease
        {{"lease=40"}, false, 0, 0},
        {{"lease=x", "renewed=5"}, false, 0, 0},
        {{"lease=40", "renewed=99999999999999999999999"}, false, 0, 0},
    };
    for (const auto& c : cases) {
        uint32_t lease = 0;
        uint64_t renewed = 0;
        // The failure message shows the TXT's entry count to tell the cases apart.
        EXPECT_EQ(disc::ParseLease(c.txt, &lease, &renewed), c.ok) << c.txt.size();
        if (c.ok) {
            EXPECT_EQ(lease, c.lease);
            EXPECT_EQ(renewed, c.renewed);
        }
    }
}

// ---------------------------------------------------------------------------
// The client against a stand-in server on loopback

// Answers every UDP query with whatever `reply` makes of it; a TCP listener on
// the same port answers with `tcp_reply`.
// Answers go out `delay_ms` after their query came.
class StandIn {
public:
    using Reply = std::function<std::vector<uint8_t>(const dns::Message& query, const std::vector<uint8_t>& wire)>;
    // `reply` serves UDP. With `tcp_reply` null, Accept is never called, so TCP connections wait
    // in the backlog unanswered.
    StandIn(Reply reply, Reply tcp_reply = nullptr, int delay_ms = 0)
        : reply_(std::move(reply)), tcp_reply_(std::move(tcp_reply)), delay_(delay_ms) {
        // Port 0 takes a free port. The TCP listener then binds that same number, so a client
        // falling back to TCP reaches it.
        EXPECT_TRUE(udp_.Open({127, 0, 0, 1}, 0, false));
        port_ = udp_.LocalPort();
        uint16_t bound = 0;
        tcp_ = ndirt::net::TcpSocket::Listen("127.0.0.1", port_, 1, &bound);
        EXPECT_EQ(bound, port_);
        // The server thread starts only after both sockets exist.
        thread_ = std::thread([this] { Run(); });
    }
    ~StandIn() {
        // Run checks stop_ after each pass, and a pass waits at most 20 ms for datagrams. A TCP
        // exchange being served can add its 2 s limits.
        stop_ = true;
        thread_.join();
    }
    dns::ServerAddress Address() const { return {{127, 0, 0, 1}, port_}; }
    // Counts every datagram received, whether it parses or not and whether it is a retry. The test
    // thread reads the count, hence the atomic.
    int Queries() const { return queries_; }

private:
    void Run() {
        // 65536 bytes holds any UDP payload.
        std::vector<uint8_t> buf(65536);
        std::vector<bool> ready;
        while (!stop_) {
            // Waiting only 20 ms keeps due answers and stop_ looked at often.
            ndirt::net::WaitReadable({&udp_}, 20, &ready);
            ndirt::net::Ipv4 from;
            uint16_t port = 0;
            // Drains every datagram waiting; a negative result from RecvFrom ends the drain.
            for (int got; (got = udp_.RecvFrom(buf.data(), buf.size(), &from, &port)) >= 0;) {
                ++queries_;
                std::vector<uint8_t> wire(buf.begin(), buf.begin() + got);
                dns::Message q;
                // A query that does not parse is counted but never answered.
                if (dns::ParseMessage(wire.data(), wire.size(), &q) != dns::Status::kOk) continue;
                auto out = reply_(q, wire);
                // An empty reply means staying silent. Otherwise the answer is queued with due
                // time now + delay and the query's source address.
                if (!out.empty()) later_.push_back({Clock::now() + delay_, std::move(out), from, port});
            }
            // Sends every answer that is due. With the 20 ms wait, an answer can go out up to
            // about 20 ms late.
            for (auto it = later_.begin(); it != later_.end();) {
                if (Clock::now() < it->due) {
                    ++it;
                    continue;
                }
                udp_.SendTo(it->wire.data(), it->wire.size(), it->to, it->port);
                it = later_.erase(it);
            }
            ndirt::net::TcpSocket c;
            // Accept with a 0 ms wait never blocks. One connection is served inline on this
            // thread, and UDP waits meanwhile.
            if (tcp_reply_ && tcp_.Accept(&c, 0) == ndirt::net::IoResult::Ok) ServeTcp(c);
        }
    }
    // DNS over TCP frames each message with a 2-byte big-endian length, so bytes 0x01 0x2C
    // announce 300. One query is served per connection.
    void ServeTcp(ndirt::net::TcpSocket& c) {
        uint8_t len[2];
        if (c.ReadExact(len, 2, 2000) != ndirt::net::IoResult::Ok) return;
        std::vector<uint8_t> wire((len[0] << 8) | len[1]);
        if (c.ReadExact(wire.data(), wire.size(), 2000) != ndirt::net::IoResult::Ok) return;
        dns::Message q;
        if (dns::ParseMessage(wire.data(), wire.size(), &q) != dns::Status::kOk) return;
        auto out = tcp_reply_(q, wire);
        const uint8_t l[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
        c.WriteAll(l, 2, 2000);
        c.WriteAll(out.data(), out.size(), 2000);
    }

    using Clock = std::chrono::steady_clock;
    // An answer held until `due`, addressed to where its query came from.
    struct Later {
        Clock::time_point due;
        std::vector<uint8_t> wire;
        ndirt::net::Ipv4 to;
        uint16_t port;
    };
    Reply reply_, tcp_reply_;
    std::chrono::milliseconds delay_;
    std::vector<Later> later_;
    ndirt::net::UdpSocket udp_;
    ndirt::net::TcpSocket tcp_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// A correct answer to `q` with `count` PTR records.
dns::Message AnswerTo(const dns::Message& q, int count) {
    dns::Message a;
    // Copying the id and questions makes this a matching answer; the AA flag is also set.
    a.id = q.id;
    a.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    a.questions = q.questions;
    for (int i = 0; i < count; ++i) {
        // Built from labels, so "DNS-A (Source i)" stays one label, spaces and parentheses
        // included.
        dns::Name inst(std::vector<std::string>{"DNS-A (Source " + std::to_string(i) + ")", "_ndi", "_tcp", "orvelin", "test"});
        a.answers.push_back(dns::MakePtr(q.questions[0].name, inst, 40));
    }
    return a;
}

std::vector<uint8_t> Wire(const dns::Message& m) { return dns::SerializeUnicast(m); }

// A browse: PTR records for the service type in the test zone.
const dns::Question kBrowse{dns::Name::FromText("_ndi._tcp.orvelin.test."), dns::kTypePTR, dns::kClassIN, false};

TEST(UnicastClient, MalformedOrMismatchedAnswersAreRefusedAndNeverTakenForAnAnswer) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>(const dns::Message&, const std::vector<uint8_t>&)> reply;
        dns::ClientStatus expect;
    };
    // "another id" ends in kNoAnswer, not kMalformed: the answer is ignored and the time-out runs
    // out. A matching id with a wrong question, no response flag or trailing bytes is refused as
    // malformed.
    const std::vector<Case> cases = {
        {"good", [](const dns::Message& q, const std::vector<uint8_t>&) { return Wire(AnswerTo(q, 3)); }, dns::ClientStatus::kOk},
        {"silent", [](const dns::Message&, const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; }, dns::ClientStatus::kNoAnswer},
        {"truncated record",
         [](const dns::Message& q, const std::vector<uint8_t>&) {
             auto w = Wire(AnswerTo(q, 3));
             // Dropping 5 bytes leaves the last record short.
             w.resize(w.size() - 5);
             return w;
         },
         dns::ClientStatus::kMalformed},
        {"pointer loop",
         [](const dns::Message& q, const std::vector<uint8_t>&) {
             auto w = Wire(AnswerTo(q, 0));
             w[7] = 1;  // one answer whose name points at itself
             const size_t at = w.size();
             // 0xC0 with `at` as the low byte is a pointer to this very byte, while the message is
             // shorter than 256 bytes.
             w.push_back(0xC0);
             w.push_back(static_cast<uint8_t>(at));
             // Type 12 (PTR), class 1 (IN), TTL 40, RDLENGTH 2, and rdata that points at offset
             // 12, the question's name.
             for (uint8_t b : {0, 12, 0, 1, 0, 0, 0, 40, 0, 2, 0xC0, 12}) w.push_back(b);
             return w;
         },
         dns::ClientStatus::kMalformed},
        {"another question",
         [](const dns::Message& q, const std::vector<uint8_t>&) {
             auto a = AnswerTo(q, 1);
             a.questions[0].name = dns::Name::FromText("_ndi._tcp.elsewhere.");
             return Wire(a);
         },
         dns::ClientStatus::kMalformed},
        {"not a response",
         [](const dns::Message& q, const std::vector<uint8_t>&) {
             auto a = AnswerTo(q, 1);
             a.flags = 0;
             return Wire(a);
         },
         dns::ClientStatus::kMalformed},
        {"another id",
         [](const dns::Message& q, const std::vector<uint8_t>&) {
             auto a = AnswerTo(q, 1);
             a.id = static_cast<uint16_t>(q.id + 1);
             return Wire(a);
         },
         dns::ClientStatus::kNoAnswer},
        {"trailing bytes",
         [](const dns::Message& q, const std::vector<uint8_t>&) {
             auto w = Wire(AnswerTo(q, 1));
             w.push_back(0);
             return w;
         },
         dns::ClientStatus::kMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandIn server(c.reply);
        dns::ClientOptions opt;
        // A 150 ms time-out keeps the silent and wrong-id cases short.
        opt.timeout_ms = 150;
        dns::Client client(server.Address(), {127, 0, 0, 1}, opt);
        // Two identical questions must each get their own answer.
        auto answers = client.QueryMany({kBrowse, kBrowse});
        ASSERT_EQ(answers.size(), 2u);
        for (const auto& a : answers) {
            EXPECT_EQ(a.status, c.expect) << dns::ClientStatusText(a.status);
            if (a.status == dns::ClientStatus::kOk) EXPECT_EQ(a.message.answers.size(), 3u);
        }
        // There is at least one query per question and at most `tries` per question.
        EXPECT_GE(server.Queries(), 2);
        EXPECT_LE(server.Queries(), 2 * opt.tries);  // bounded retries
    }
}

TEST(UnicastClient, ATruncatedAnswerIsAskedAgainOverTcpAndManyQueriesFlyAtOnce) {
    // 1000 PTRs do not fit a datagram: the UDP answer says so, TCP carries them.
    StandIn server(
        [](const dns::Message& q, const std::vector<uint8_t>&) {
            auto a = AnswerTo(q, 0);
            // 0x0200 is the TC (truncated) bit of the flags, which sends the client to TCP.
            a.flags |= 0x0200;
            return Wire(a);
        },
        [](const dns::Message& q, const std::vector<uint8_t>&) { return Wire(AnswerTo(q, 1000)); });
    dns::Client client(server.Address(), {127, 0, 0, 1});
    auto answers = client.QueryMany({kBrowse});
    ASSERT_EQ(answers[0].status, dns::ClientStatus::kOk);
    EXPECT_EQ(answers[0].message.answers.size(), 1000u);

    // 500 questions in one call; each answer carries its query's id, and all 500 must come back
    // kOk.
    StandIn many([](const dns::Message& q, const std::vector<uint8_t>&) { return Wire(AnswerTo(q, 1)); });
    dns::Client client2(many.Address(), {127, 0, 0, 1});
    std::vector<dns::Question> qs(500, kBrowse);
    auto all = client2.QueryMany(qs);
    int ok = 0;
    for (const auto& a : all) ok += a.status == dns::ClientStatus::kOk;
    EXPECT_EQ(ok, 500);
}

TEST(UnicastClient, ExchangeMatchesTheRequestsIdAndIgnoresOthers) {
    StandIn server([](const dns::Message& q, const std::vector<uint8_t>&) {
        auto a = AnswerTo(q, 2);
        return Wire(a);
    });
    dns::Client client(server.Address(), {127, 0, 0, 1});
    dns::Message req;
    req.id = 4242;
    req.questions.push_back(kBrowse);
    // Exchange takes ready-made request bytes and returns the parsed answer together with its raw
    // bytes.
    auto a = client.Exchange(dns::SerializeUnicast(req));
    ASSERT_EQ(a.status, dns::ClientStatus::kOk);
    EXPECT_EQ(a.message.id, 4242);
    EXPECT_EQ(a.message.answers.size(), 2u);
    EXPECT_FALSE(a.wire.empty());
}

TEST(UnicastClient, ALateAnswerToAnEarlierTryIsTakenWithinTheOverallTimeOut) {
    // The server answers the first try only, two tries' time-outs late: the
    // answer comes while the third try is out, within the overall time-out.
    dns::ClientOptions opt;
    opt.timeout_ms = 150;
    opt.tries = 3;
    struct Case {
        const char* what;
        std::function<dns::Answer(dns::Client&)> ask;
    };
    const std::vector<Case> cases = {
        {"many queries", [](dns::Client& c) { return c.QueryMany({kBrowse})[0]; }},
        {"one exchange",
         [](dns::Client& c) {
             dns::Message req;
             req.id = 777;
             req.questions.push_back(kBrowse);
             return c.Exchange(dns::SerializeUnicast(req));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared, so every copy of the lambda inside std::function sees one flag; exchange(false)
        // yields true only for the first query.
        auto first = std::make_shared<std::atomic<bool>>(true);
        StandIn server(
            [first](const dns::Message& q, const std::vector<uint8_t>&) {
                return first->exchange(false) ? Wire(AnswerTo(q, 3)) : std::vector<uint8_t>{};
            },
            nullptr, 2 * opt.timeout_ms + 50);
        dns::Client client(server.Address(), {127, 0, 0, 1}, opt);
        const auto a = c.ask(client);
        EXPECT_EQ(a.status, dns::ClientStatus::kOk) << dns::ClientStatusText(a.status);
        EXPECT_EQ(a.message.answers.size(), 3u);
        // At least two queries, so the answer to the first try arrived after the second try went
        // out.
        EXPECT_GE(server.Queries(), 2) << "the answer came after a retry went out";
    }
}

TEST(UnicastWorker, DestroyingAFinderAndSenderReturnsWithinASecondWhateverTheServerDoes) {
    struct Case {
        const char* what;
        StandIn::Reply udp;
        int delay_ms;
    };
    auto silent = [](const dns::Message&, const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; };
    // Says "truncated", and its TCP port takes the connection and never answers.
    auto truncated = [](const dns::Message& q, const std::vector<uint8_t>&) {
        auto a = AnswerTo(q, 0);
        a.flags |= 0x0200;
        return Wire(a);
    };
    // A correct but empty answer, delayed 5 s by its case.
    auto slow = [](const dns::Message& q, const std::vector<uint8_t>&) { return Wire(AnswerTo(q, 0)); };
    const std::vector<Case> cases = {
        {"silent", silent, 0},
        {"truncated, TCP silent", truncated, 0},
        {"answers after 5 s", slow, 5000},
    };
    using Clock = std::chrono::steady_clock;
    for (const auto& c : cases) {
        for (bool removed_first : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (removed_first ? ", service removed first" : ""));
            // With no TCP reply, the truncated case's TCP fallback connects and then hears
            // nothing.
            StandIn server(c.udp, nullptr, c.delay_ms);
            disc::UnicastConfig config;
            config.domain = N("orvelin.test.");
            config.server = server.Address();
            config.bind = {127, 0, 0, 1};
            config.has_key = true;
            config.key = TestKey();
            auto sd = std::make_unique<disc::UnicastSd>(config, nullptr);
            sd->AddService(1, Service());
            // A service and a browser give the worker both registration and browsing work against
            // the server.
            sd->AddBrowser();
            // The worker is in an exchange once the server has seen a query.
            const auto until = Clock::now() + std::chrono::seconds(30);
            while (server.Queries() < 1 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_GE(server.Queries(), 1);
            // With removed_first, the service is removed before the worker is torn down.
            if (removed_first) sd->RemoveService(1);
            const auto start = Clock::now();
            sd.reset();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // Under 1000 ms even when the server answers only after 5 s or never does.
            EXPECT_LT(took, 1000) << "ms to destroy";
        }
    }
}

}  // namespace
