// Service discovery over unicast DNS (RFC 6763) on an ordinary DNS server:
// senders register their PTR, SRV, TXT and A records in a configured domain by
// DNS UPDATE (RFC 2136) signed with TSIG, refresh them while they live and
// delete them when they go; finders browse the domain with ordinary queries.
//
// Dead senders. A sender that dies without deleting leaves its records on the
// server. Every registration carries a lease in its TXT record ("lease=40",
// "renewed=<seconds since 1970>") and is rewritten every lease/3. A finder
// looks at each listed instance's TXT at least every 8 s and drops an instance
// whose TXT has not changed for longer than its lease, by its own clock (the
// two machines' clocks never need to agree). So a dead sender leaves every
// finder's list within lease + 16 s: 56 s with the default lease of 40 s. A
// finder that holds the key also deletes such records (a few per poll), with
// the dead TXT as the update's prerequisite: a sender that came back meanwhile
// has rewritten its TXT, the prerequisite fails and nothing of it is touched.
//
// An expired instance stays unlisted while the server still lists it with the
// TXT it died with: the finder remembers that TXT by name for as long as the
// server's list names the instance (one browse answer, at most 64 KiB, bounds
// them), and lists it again only once its TXT changes (the sender renewed).
//
// Outages. While the server does not answer, the lease clocks stand still:
// the time from the last answer to the next is not counted against any lease,
// the list stays as it was and nothing is cleaned up. When the server is back
// a live sender rewrites its TXT within one renewal interval, long before its
// lease (lease/3 of it already used at most) runs out.
//
// The worker never holds the owner up: every exchange is bounded (800 ms a
// try, three tries, an answer to any try taken) and gives up within 50 ms of
// a stop; on destruction the goodbye deletions get 600 ms at most.
//
// The records of one service (domain D, port P, machine label M):
//   _ndi._tcp.D        PTR  "MACHINE (Source)._ndi._tcp.D"
//   instance           SRV  0 0 P M-P.D       TXT  txtvers, groups, lease, renewed
//   M-P.D              A    the sender's address
// The target host is per service, so deleting one service never touches
// another's address. A name is the machine's own (it starts with the machine
// name), so a registration replaces what its instance held before (a sender of
// the same name that crashed).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/cache.h"
#include "dns/client.h"
#include "dns/message.h"
#include "dns/tsig.h"

namespace ndirt::config {
struct Settings;
}

namespace ndirt::discovery {

constexpr uint32_t kDefaultLeaseSeconds = 40;

struct UnicastConfig {
    dns::Name domain;             // where services are registered and browsed
    dns::ServerAddress server;
    net::Ipv4 bind{};             // local address queries leave from (zero: any)
    bool has_key = false;         // without a key nothing is registered
    dns::TsigKey key;
    uint32_t lease_seconds = kDefaultLeaseSeconds;
    std::chrono::milliseconds poll_min{1000};   // browsing: the first interval after a change
    std::chrono::milliseconds poll_max{8000};   // the longest interval while nothing changes
    std::chrono::milliseconds txt_period{8000}; // each instance's TXT looked at this often
};

// Reads our settings keys into a configuration; false when unicast discovery
// is not configured (no domain or no server) or the key cannot be used, with
// the reason in `problem` for the latter (domain and server still usable for
// browsing then).
bool UnicastConfigFrom(const config::Settings& s, UnicastConfig* out, std::string* problem);

// ---------------------------------------------------------------------------
// The messages, without sockets (tests build and read them directly).

struct ServiceInfo {
    std::string full_name;        // "MACHINE (Source)"
    std::string machine;
    uint16_t port = 0;
    std::vector<std::string> groups;
    net::Ipv4 address{};
};

dns::Name BrowseName(const dns::Name& domain);                 // _ndi._tcp.D
dns::Name InstanceNameIn(const dns::Name& domain, const std::string& full_name);
dns::Name TargetName(const dns::Name& domain, const std::string& machine, uint16_t port);
std::vector<std::string> LeaseTxt(const std::vector<std::string>& groups, uint32_t lease, uint64_t renewed);

// An UPDATE that replaces whatever the service's names held with its records.
dns::Message RegisterUpdate(const dns::Name& domain, const ServiceInfo& s, uint32_t lease, uint64_t renewed);
// An UPDATE that removes the service's records.
dns::Message DeleteUpdate(const dns::Name& domain, const dns::Name& instance, const dns::Name& target);
// Removes a dead service only while its TXT is still exactly `txt`.
dns::Message CleanupUpdate(const dns::Name& domain, const dns::Name& instance, const dns::Name& target,
                           const std::vector<std::string>& txt);

// Lease fields of a TXT record: false when it carries none.
bool ParseLease(const std::vector<std::string>& txt, uint32_t* lease, uint64_t* renewed);

// ---------------------------------------------------------------------------

class UnicastSd {
public:
    // `changed` is called (from the worker thread, with no lock of ours held)
    // whenever the list of sources changed.
    UnicastSd(const UnicastConfig& config, std::function<void()> changed);
    // Deletes the registrations still held (bounded wait) and stops.
    ~UnicastSd();
    UnicastSd(const UnicastSd&) = delete;
    UnicastSd& operator=(const UnicastSd&) = delete;

    // Services; the id is the caller's own.
    void AddService(uint64_t id, const ServiceInfo& s);
    void RemoveService(uint64_t id);
    // Browsing while at least one browser is registered.
    void AddBrowser();
    void RemoveBrowser();

    std::vector<FoundSource> Sources() const;
    bool Resolve(const std::string& full_name, std::string* address) const;

    // For tests and the benchmark.
    struct Stats {
        uint64_t queries = 0;       // datagrams and TCP exchanges sent for browsing
        uint64_t updates = 0;       // updates sent
        uint64_t refused = 0;       // updates the server refused or did not answer
        uint64_t polls = 0;
    };
    Stats GetStats() const;

private:
    struct Registration {
        ServiceInfo info;
        Clock::time_point due{};  // the next (re)registration
        bool registered = false;
    };
    struct Tracked {
        FoundSource found;
        dns::Name instance;
        dns::Name target;
        std::vector<std::string> txt;
        uint32_t lease = 0;                  // 0: no lease in its TXT (kept while listed)
        uint64_t renewed = 0;
        Clock::time_point changed{};         // when we last saw its TXT change, by the lease clock
        Clock::time_point txt_checked{};
        bool resolved = false;
        bool dead = false;                   // its lease ran out with `txt`: unlisted until that changes
        bool cleanup_pending = false;        // dead records still to delete (with the key)
    };

    void Run();
    void DoRegistrations(Clock::time_point now);
    bool SendUpdate(const dns::Message& m, const std::string& what);
    void Poll(Clock::time_point now);
    bool ReadInstances(std::vector<dns::Name>* instances);
    void LookAtTxt(std::map<std::string, Tracked>& next, Clock::time_point now);
    void ResolveNew(std::map<std::string, Tracked>& next);
    bool ExpireLeases(std::map<std::string, Tracked>& next, Clock::time_point now);
    void CleanUp(std::map<std::string, Tracked>& next);
    void FinishPoll(uint64_t sent_before, bool answered);
    // The clock leases are measured with: it stands still while the server does not answer.
    Clock::time_point LeaseNow(Clock::time_point now) const { return (unreachable_ ? last_answer_ : now) - frozen_; }
    bool Cancelled() const;
    uint64_t WallSeconds() const;

    const UnicastConfig config_;
    const std::function<void()> changed_cb_;
    dns::Client client_;  // used by the worker thread only

    mutable std::mutex mu_;
    std::condition_variable wake_;
    // Under mu_ (written by API threads and the worker).
    bool stop_ = false;
    std::map<uint64_t, Registration> services_;
    std::vector<std::pair<dns::Name, dns::Name>> to_delete_;  // (instance, target) of removed services
    int browsers_ = 0;
    Clock::time_point next_poll_{};
    std::chrono::milliseconds poll_interval_{0};
    std::vector<FoundSource> listed_;  // the published list, sorted by name
    Stats stats_;
    // The worker's own (no lock).
    std::map<std::string, Tracked> tracked_;  // instance key -> what we know of it
    uint32_t last_serial_ = 0;
    bool have_serial_ = false;
    Clock::time_point last_answer_{};  // the server's last answer to the zone's SOA
    Clock::duration frozen_{};          // the time the server did not answer, summed
    bool unreachable_ = false;
    bool goodbye_ = false;              // stopping: the goodbye deletions run until goodbye_until_
    Clock::time_point goodbye_until_{};
    std::atomic<bool> cancel_{false};   // set by the destructor: the exchange in progress gives up
    std::thread thread_;
};

}  // namespace ndirt::discovery
