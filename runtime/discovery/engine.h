// The process's multicast DNS engine: one socket pair and one thread shared by
// every advertisement and every finder of the process. It answers queries for
// our services, probes and announces them, keeps the cache of what others
// announce, and queries for what the finders and resolvers need.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "discovery/cache.h"
#include "dns/message.h"
#include "net/udp.h"

namespace ndirt::discovery {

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
    uint16_t port = 5353;
    bool operator==(const Endpoint& o) const { return ip == o.ip && port == o.port; }
    std::string Text() const { return net::Ipv4ToString(ip) + ":" + std::to_string(port); }
    static bool Parse(const std::string& text, Endpoint* out);
};

class Engine {
public:
    // The process's engine, started on first use; null when no socket could be
    // opened on an allowed interface.
    static std::shared_ptr<Engine> Acquire();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Services. `ttl` 0 keeps the default TTLs; otherwise every record uses it.
    uint64_t AddService(const std::string& source, uint16_t port, const std::vector<std::string>& groups,
                        uint32_t ttl);
    // Withdraws the service; the goodbye is sent before this returns.
    void RemoveService(uint64_t id);
    std::string ServiceFullName(uint64_t id) const;
    bool ServiceAnnounced(uint64_t id) const;

    // Continuous querying for sources while at least one browser is registered.
    // `extra` addresses are asked directly by unicast as well.
    void AddBrowser(const std::vector<Endpoint>& extra);
    void RemoveBrowser(const std::vector<Endpoint>& extra);

    // Sources whose name, host and address are known, sorted by name.
    std::vector<FoundSource> Sources() const;
    // Counts changes of the cache; WaitForChange returns when it moved past
    // `generation` or at the deadline.
    uint64_t Generation() const;
    void WaitForChange(uint64_t generation, Clock::time_point deadline) const;

    // "ip:port" of the source with this full name, or "" after the time-out.
    std::string Resolve(const std::string& full_name, uint32_t timeout_ms);

    bool IsLocalAddress(const net::Ipv4& ip) const;
    const std::string& MachineName() const { return machine_; }
    const config::Settings& Settings() const { return settings_; }

private:
    struct Service;
    struct Outgoing;

    Engine();
    bool Start();
    void Run();
    void Wake();

    // All of these run with mu_ held; packets to send are appended to `out`.
    void HandlePacket(const uint8_t* data, size_t size, const net::Ipv4& from, uint16_t port, bool unicast_socket,
                      Clock::time_point now, std::vector<Outgoing>* out);
    void HandleResponse(const dns::Message& m, const net::Ipv4& from, Clock::time_point now,
                        std::vector<Outgoing>* out);
    void HandleQuery(const dns::Message& m, const net::Ipv4& from, uint16_t port, Clock::time_point now,
                     std::vector<Outgoing>* out);
    Clock::time_point Tick(Clock::time_point now, std::vector<Outgoing>* out);
    void Collect(std::vector<FoundSource>* found, std::vector<dns::Question>* missing) const;
    void BumpGeneration();

    std::vector<dns::Record> ServiceRecords(const Service& s, uint32_t ttl_override, bool with_ptr) const;
    std::vector<dns::Record> HostRecords(uint32_t ttl) const;
    dns::Name InstanceName(const Service& s) const;
    std::string FullName(const Service& s) const;
    void Rename(Service& s, Clock::time_point now, std::vector<Outgoing>* out);
    void Send(const std::vector<Outgoing>& out);

    // Fixed after Start (read by every thread without the lock).
    config::Settings settings_;
    std::string machine_;
    dns::Name host_;
    std::vector<net::Ipv4> interfaces_;  // where we send and listen
    std::vector<net::Ipv4> local_addresses_;
    bool loopback_only_ = false;
    Timings timings_;
    net::UdpSocket mcast_;  // port 5353, shared with other processes; used by the engine thread and Send
    net::UdpSocket ucast_;  // ephemeral port: unicast queries to configured addresses and their answers
    net::UdpSocket wake_;   // loopback socket the engine thread waits on too
    std::thread thread_;

    std::mutex send_mu_;  // orders setting the multicast interface and sending on mcast_/ucast_

    // Everything below: written under mu_ by the engine thread and the API threads.
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    uint64_t generation_ = 0;
    uint64_t next_id_ = 1;
    std::vector<std::unique_ptr<Service>> services_;
    SourceCache cache_;
    int browsers_ = 0;
    std::map<std::string, std::pair<Endpoint, int>> extra_;  // "ip:port" -> (address, users)
    Clock::time_point next_browse_{};
    std::chrono::milliseconds browse_interval_{1000};
    std::map<std::string, std::pair<dns::Name, int>> resolving_;  // key -> (instance, users)
    std::map<std::string, Clock::time_point> last_asked_;          // question key -> when
    std::vector<dns::Record> delayed_answers_;  // shared answers waiting for their random delay
    std::vector<dns::Record> delayed_additionals_;
    Clock::time_point delayed_due_{};
    std::mt19937 rng_;
};

// Host names.
std::string HostLabel(const std::string& machine);
std::string MachineNameFrom(const config::Settings& s);

}  // namespace ndirt::discovery
