// The multicast DNS logic without sockets, threads or a clock of its own: it
// is fed packets and the time, and returns the packets to send and when it
// wants to run next. It probes for our services' names (renaming on a
// conflict), announces them, answers questions about them, says goodbye, and
// for the finders queries with backoff and known answers, keeps the source
// cache and asks again for what is about to expire or still missing.
//
// The engine (engine.h) is the shell around it that does the I/O; the tests
// drive it on a virtual clock. Records from another source (a unicast DNS-SD
// browser) can be fed to the same cache through AddRecords.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "discovery/cache.h"
#include "dns/message.h"
#include "net/udp.h"

namespace ndirt::discovery {

constexpr uint16_t kMdnsPort = 5353;

// Timings of RFC 6762: probes 250 ms apart after a random delay of up to
// 250 ms (8.1). Other stacks rate-limit their defence of a name, so probes
// sent faster than this can take a name that another responder holds.
struct Timings {
    std::chrono::milliseconds probe_start_jitter{250};
    std::chrono::milliseconds probe_interval{250};
    int probes = 3;
    int announcements = 3;  // 0 s, 1 s, 3 s after probing
    uint32_t host_ttl = 120;    // SRV and A
    uint32_t other_ttl = 4500;  // PTR and TXT
};

// An address asked by unicast: "ip" (port 5353) or "ip:port".
struct Endpoint {
    net::Ipv4 ip{};
    uint16_t port = kMdnsPort;
    bool operator==(const Endpoint& o) const { return ip == o.ip && port == o.port; }
    std::string Text() const { return net::Ipv4ToString(ip) + ":" + std::to_string(port); }
    static bool Parse(const std::string& text, Endpoint* out);
};

// A packet for the shell to send: to the group on every interface, or to one
// address (from the port-5353 socket, or from the unicast one).
struct Outgoing {
    std::vector<uint8_t> data;
    bool multicast = true;
    net::Ipv4 to{};
    uint16_t port = 0;
    bool via_unicast_socket = false;
};

struct CoreConfig {
    std::string machine;                // the first part of our source names
    std::vector<net::Ipv4> addresses;   // ours on the interfaces we use: our A records
    std::vector<net::Ipv4> local;       // every address of this machine
    Timings timings;
    SourceCache::Limits limits;
    uint32_t seed = 1;                  // for the random delays
};

class Core {
public:
    explicit Core(const CoreConfig& config);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Input. `unicast_socket`: it came to our ephemeral port, not to 5353.
    void HandlePacket(const uint8_t* data, size_t size, const net::Ipv4& from, uint16_t port, bool unicast_socket,
                      Clock::time_point now);
    // Runs what is due at `now`; returns when it wants to run next.
    Clock::time_point Tick(Clock::time_point now);
    // The packets to send, oldest first; the queue is empty afterwards.
    std::vector<Outgoing> TakeOutgoing();

    // Services. `ttl` 0 keeps the default TTLs; otherwise every record uses it.
    uint64_t AddService(const std::string& source, uint16_t port, const std::vector<std::string>& groups,
                        uint32_t ttl, Clock::time_point now);
    // Queues the goodbye (when it was announced) and forgets the service.
    void RemoveService(uint64_t id);
    std::string ServiceFullName(uint64_t id) const;
    bool ServiceAnnounced(uint64_t id) const;

    // Continuous querying while at least one browser is registered; `extra`
    // addresses are asked by unicast as well.
    void AddBrowser(const std::vector<Endpoint>& extra, Clock::time_point now);
    void RemoveBrowser(const std::vector<Endpoint>& extra);
    // Asking for one instance until StopResolving.
    void StartResolving(const dns::Name& instance);
    void StopResolving(const dns::Name& instance);

    // A connection to `instance` at `address` ("ip:port"; "" for whatever
    // the cache holds) failed: its SRV and its host's address are asked for
    // again (RFC 6762 10.4) and flushed when nobody answers within ten
    // seconds. Nothing happens when the cache resolves the instance to
    // another address, or when it was reconfirmed less than 15 s ago. True
    // when a reconfirmation started.
    bool Reconfirm(const dns::Name& instance, const std::string& address, Clock::time_point now);

    // Records from any source (answers to our questions); goodbyes (TTL 0) included.
    void AddRecords(const std::vector<dns::Record>& records, const net::Ipv4& from, Clock::time_point now);
    std::vector<FoundSource> Sources() const;
    bool Resolve(const dns::Name& instance, std::string* address) const;
    // Counts the changes of the cache.
    uint64_t Generation() const { return generation_; }
    const SourceCache& Cache() const { return cache_; }
    const dns::Name& HostName() const { return host_; }

private:
    struct Service;

    void HandleResponse(const dns::Message& m, const net::Ipv4& from, Clock::time_point now);
    void CheckConflicts(const dns::Record& r, const net::Ipv4& from, Clock::time_point now);
    void HandleQuery(const dns::Message& m, const net::Ipv4& from, uint16_t port, Clock::time_point now);
    void ObserveQuestions(const dns::Message& m, uint16_t port, Clock::time_point now);
    bool OwnQuery(const uint8_t* data, size_t size, Clock::time_point now);
    bool AnswersOurQuestion(const dns::Record& r, Clock::time_point now) const;
    void RunReconfirmations(Clock::time_point now, Clock::time_point* next);
    void ResolveSimultaneousProbes(const dns::Message& m, const net::Ipv4& from, Clock::time_point now);
    bool CollectAnswers(const dns::Message& m, std::vector<dns::Record>* answers,
                        std::vector<dns::Record>* additionals) const;
    void ReplyLegacy(const dns::Message& m, const net::Ipv4& from, uint16_t port, std::vector<dns::Record> answers,
                     std::vector<dns::Record> additionals);
    void RunService(Service& s, Clock::time_point now, Clock::time_point* next);
    void SendDelayedAnswers(Clock::time_point now, Clock::time_point* next);
    void AskQuestions(Clock::time_point now, Clock::time_point* next);

    std::vector<dns::Record> ServiceRecords(const Service& s, uint32_t ttl_override, bool with_ptr) const;
    std::vector<dns::Record> HostRecords(uint32_t ttl) const;
    dns::Name InstanceName(const Service& s) const;
    std::string FullName(const Service& s) const;
    void Rename(Service& s, Clock::time_point now);
    void RenameHost(Clock::time_point now);
    void Goodbye(const Service& s);
    void Send(const dns::Message& m);
    void Changed(bool changed) { generation_ += changed ? 1 : 0; }

    CoreConfig config_;
    int host_suffix_ = 1;  // > 1 after a conflict over the host name
    dns::Name host_;
    uint64_t generation_ = 0;
    uint64_t next_id_ = 1;
    std::vector<std::unique_ptr<Service>> services_;
    SourceCache cache_;
    std::vector<Outgoing> out_;
    int browsers_ = 0;
    std::map<std::string, std::pair<Endpoint, int>> extra_;       // "ip:port" -> (address, users)
    Clock::time_point next_browse_{};
    std::chrono::milliseconds browse_interval_{1000};
    Clock::time_point last_rescue_{};  // the last browse asked because a listed source was evicted
    std::map<std::string, std::pair<dns::Name, int>> resolving_;  // key -> (instance, users)
    std::map<std::string, Clock::time_point> last_asked_;          // question key -> when
    Clock::time_point next_scan_{};  // the next look for refreshes and missing records
    std::vector<dns::Record> delayed_answers_;  // shared answers waiting for their random delay
    std::vector<dns::Record> delayed_additionals_;
    Clock::time_point delayed_due_{};
    struct Reconfirmation {
        std::vector<dns::Question> ask;
        Clock::time_point start{};
        int sent = 0;
    };
    std::map<std::string, Reconfirmation> reconfirming_;  // instance key -> its reconfirmation (kept 15 s)
    // Our multicast queries of the last moments (a hash of their bytes, when
    // sent): when one loops back it is not another host's question.
    std::vector<std::pair<size_t, Clock::time_point>> own_queries_;
    Clock::time_point now_{};  // the latest time we were given
    std::mt19937 rng_;
};

// The host label made of the machine name.
std::string HostLabel(const std::string& machine);

}  // namespace ndirt::discovery
