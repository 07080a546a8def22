// The finder's store of what others say about sources of the service type: a
// cache of PTR, SRV, TXT and A records, fed records and the time and nothing
// else (no sockets, no clock of its own). Multicast DNS feeds it today; any
// other source of records (a unicast DNS-SD browser) can feed the same cache.
//
// Why it never goes blind. Memory is bounded by counting SOURCES (service
// instances), not records: an instance holds at most a PTR and a few SRV and
// TXT records, a host at most a few addresses, and a host is kept only while a
// cached SRV names it. Each instance is counted against the address that
// first told us of it and against the host its SRV names. When the cache holds
// `max_sources` instances and a new one arrives, room is made in the biggest
// of those groups (the address or host holding the most instances): its
// instance confirmed least recently (ties: the one that expires soonest) goes.
// So a flood from one address, or naming one host, evicts its own records
// first, however quiet a live source elsewhere has been. Accepted TTLs are
// capped (`max_ttl`) so a record claiming years of life is still asked about
// again. A complete source heard more than once (a live one) that had to go
// all the same (a flood from many addresses and hosts) is reported by
// TakeLostSources, so that the finder asks again at once instead of waiting
// for its next browse.
// Groups alone cannot tell a live source from a flood that shares its address
// (a spoofed flood on a LAN looks like that), so eviction goes in tiers:
// first instances that are incomplete (no PTR or no SRV) or implausible (port
// 0), then those that only ever announced themselves (by the groups above),
// and only then those that answered a question of ours; of these, the one
// that answered last goes first, so a flood that happens to fall into the
// time of one of our questions cannot push out sources that answered before.
//
// Stale records (RFC 6762 10.4, 10.5). A question that a cached SRV, TXT or A
// record would answer, asked while the record was not among the asker's
// known answers (our own reconfirmation after a failed connection, or another
// host's question we overheard), puts the record in doubt; any answer that
// carries the record ends the doubt. After two or more such questions at
// least a second apart and ten seconds without an answer since the first, the
// record is flushed, and an instance whose SRV went that way goes whole (its
// PTR and TXT name nothing one can connect to).
// The scale benchmark measures about 3 KB of finder process memory per source
// (the cache and the finder's lists together), so the default limit of 8192
// sources bounds it at about 25 MB.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dns/message.h"
#include "net/udp.h"

namespace ndirt::discovery {

using Clock = std::chrono::steady_clock;

struct FoundSource {
    std::string name;     // "MACHINE (Source)"
    std::string address;  // "ip:port"
    net::Ipv4 ip{};
    uint16_t port = 0;
    std::vector<std::string> groups;  // from the TXT record; "public" when it names none
};

// Service type and host names.
const dns::Name& ServiceType();

class SourceCache {
public:
    struct Limits {
        size_t max_sources = 8192;
        size_t max_per_type = 4;     // SRV or TXT records kept per instance
        size_t max_addresses = 8;    // A records kept per host
        uint32_t max_ttl = 4500;     // longer TTLs are cut to this
        // A record in doubt is flushed after this many unanswered questions...
        int doubt_questions = 2;
        // ...at least this far apart, with no answer this long after the first.
        std::chrono::milliseconds doubt_spacing{1000};
        std::chrono::milliseconds doubt_window{10000};
    };
    SourceCache() = default;
    explicit SourceCache(const Limits& limits) : limits_(limits) {}

    // Takes one record (a TTL of 0 is a goodbye). Returns true when what the
    // cache holds changed (a new record or one removed), false for a refresh or
    // for a record it does not keep.
    // `answered`: the record answers a question we asked (a unicast server's
    // answer, or a multicast answer to our recent question).
    bool Add(const dns::Record& r, const net::Ipv4& from, Clock::time_point now, bool answered = false);
    // A question seen (ours or another host's) that cached SRV, TXT or A
    // records answer; those among `known` (the asker's known answers) are
    // not in doubt. Questions for PTR records are not counted (see above).
    void Questioned(const dns::Question& q, const std::vector<dns::Record>& known, Clock::time_point now);
    // What to ask to reconfirm `instance`: its SRV and its target's address;
    // empty when the instance has no SRV.
    std::vector<dns::Question> ReconfirmQuestions(const dns::Name& instance) const;
    // Drops what has expired; true when anything went.
    bool Expire(Clock::time_point now);
    // The earliest moment something expires or (with `refreshing`: when
    // refresh questions are being asked at all) wants a refresh question;
    // `after` when that is later.
    Clock::time_point NextDeadline(Clock::time_point after, bool refreshing) const;
    // Questions for records at 80, 85, 90 and 95 % of their life (RFC 6762 5.2).
    void DueRefreshes(Clock::time_point now, std::vector<dns::Question>* ask);
    // PTR records still held with more than half their TTL, as known answers
    // (TTL: the time left), at most `max`.
    std::vector<dns::Record> KnownAnswers(Clock::time_point now, size_t max) const;

    // Sources complete with an address, sorted by name; and (either may be
    // null) the questions that would complete the others.
    void Collect(std::vector<FoundSource>* found, std::vector<dns::Question>* missing) const;
    // "ip:port" of an instance, from its newest SRV and an address of its
    // target (preferring the one its owner answered from).
    bool Resolve(const dns::Name& instance, std::string* address) const;
    // What to ask for to resolve `instance`: its SRV, or its target's address.
    dns::Question Missing(const dns::Name& instance) const;

    // Whether a complete (listed) source was dropped to make room since the
    // last TakeLostSources.
    bool HasLostSources() const { return lost_sources_; }
    bool TakeLostSources() {
        const bool lost = lost_sources_;
        lost_sources_ = false;
        return lost;
    }

    size_t SourceCount() const { return instances_.size(); }
    size_t RecordCount() const;

private:
    struct Entry {
        dns::Record rec;
        Clock::time_point received{};
        Clock::time_point expires{};
        int refresh_stage = 0;  // refresh questions already asked (4: none left; a goodbye)
        net::Ipv4 from{};
        int doubts = 0;                   // unanswered questions since the last answer
        Clock::time_point doubted{};      // the first of them
        Clock::time_point last_doubt{};   // the latest counted
    };
    struct Instance {
        dns::Name name;
        std::vector<Entry> records;  // its PTR, SRVs and TXTs
        Clock::time_point confirmed{};
        int heard = 1;               // packets that confirmed it (a live source: more than one)
        uint32_t owner = 0;          // the address that first told us of it
        std::string host;            // the host its first SRV named ("" before one came)
        bool answered = false;       // a record of it answered a question of ours
        Clock::time_point answered_at{};  // the first time one did
    };
    struct Host {
        dns::Name name;
        std::vector<Entry> addresses;
        int users = 0;  // cached SRV records that name it
    };

    bool AddToInstance(const dns::Record& r, const net::Ipv4& from, Clock::time_point now, bool answered);
    bool AddAddress(const dns::Record& r, const net::Ipv4& from, Clock::time_point now);
    static bool Store(std::vector<Entry>* v, const dns::Record& r, const net::Ipv4& from, Clock::time_point now,
                      size_t max_same_type, uint32_t ttl_cap, std::vector<Entry>* dropped);
    void MakeRoom();
    // Counts `in` into (by 1) or out of (by -1) its groups; only instances
    // that never answered us are counted.
    void Count(const Instance& in, int by);
    void CountHost(const Instance& in, int by);
    bool Failed(const Entry& e, Clock::time_point now) const;
    void Doubt(Entry* e, Clock::time_point now) const;
    bool Complete(const Instance& in) const;
    void Release(const Entry& e);
    void Drop(std::unordered_map<std::string, Instance>::iterator it);
    const Entry* Newest(const Instance& in, uint16_t type) const;
    const Entry* BestAddress(const dns::Name& host) const;
    bool Resolve(const Entry* srv, std::string* address) const;

    Limits limits_;
    std::unordered_map<std::string, Instance> instances_;  // instance name key -> its records
    std::unordered_map<std::string, Host> hosts_;          // host name key -> its addresses
    std::unordered_map<uint32_t, size_t> per_address_;     // unanswered instances each address told us of
    std::unordered_map<std::string, size_t> per_host_;     // unanswered instances naming each host
    bool lost_sources_ = false;
};

}  // namespace ndirt::discovery
