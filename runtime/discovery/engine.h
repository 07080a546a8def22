// The process's multicast DNS engine: one socket pair and one thread shared by
// every advertisement and every finder of the process. It is the shell around
// the protocol core (core.h): it receives packets and hands them to the core
// with the time, sends what the core returns, and sleeps until the core's next
// deadline or the next packet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "discovery/core.h"
#include "discovery/unicast.h"
#include "net/udp.h"

namespace ndirt::discovery {

class Engine {
public:
    // The process's engine, started on first use; null when no socket could be
    // opened on an allowed interface.
    static std::shared_ptr<Engine> Acquire();
    // The process's engine if one runs; null otherwise (none is started).
    static std::shared_ptr<Engine> Existing();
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

    // Sources whose name, host and address are known, sorted by name: what
    // multicast DNS and (when configured) the unicast DNS server list, one
    // entry per name; a source on our link is listed with its link's address.
    std::vector<FoundSource> Sources() const;
    // Counts changes of the cache; WaitForChange returns when it moved past
    // `generation` or at the deadline.
    uint64_t Generation() const;
    void WaitForChange(uint64_t generation, Clock::time_point deadline) const;

    // "ip:port" of the source with this full name, or "" after the time-out.
    std::string Resolve(const std::string& full_name, uint32_t timeout_ms);
    // A connection to the source with this full name at `address` failed:
    // its records are reconfirmed (Core::Reconfirm).
    void Reconfirm(const std::string& full_name, const std::string& address);

    bool IsLocalAddress(const net::Ipv4& ip) const;
    const std::string& MachineName() const { return machine_; }
    const config::Settings& Settings() const { return settings_; }

private:
    Engine();
    bool Start();
    void StartUnicast();
    void Run();
    void Wake();
    // After a call into the core (mu_ held): wakes the waiters if the cache changed.
    void NotifyIfChanged();
    void Send(const std::vector<Outgoing>& out);
    // Called by the unicast browser's thread when its list changed.
    void UnicastChanged();

    // Fixed after Start (read by every thread without the lock).
    config::Settings settings_;
    std::string machine_;
    std::vector<net::Ipv4> interfaces_;  // where we send and listen
    std::vector<net::Ipv4> local_addresses_;
    bool loopback_only_ = false;
    net::UdpSocket mcast_;  // port 5353, shared with other processes; used by the engine thread and Send
    net::UdpSocket ucast_;  // ephemeral port: unicast queries to configured addresses and their answers
    net::UdpSocket wake_;   // loopback socket the engine thread waits on too
    std::thread thread_;

    std::mutex send_mu_;  // orders setting the multicast interface and sending on mcast_/ucast_

    // Everything below: written under mu_ by the engine thread and the API threads.
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    std::unique_ptr<Core> core_;  // made in Start
    uint64_t core_seen_ = 0;      // the core's generation the waiters were last told of
    uint64_t generation_ = 0;     // changes told to the waiters (multicast and unicast)

    // Unicast DNS-SD when configured; made in Start, removed first in the
    // destructor. Its own lock is only ever taken after mu_, never before.
    std::unique_ptr<UnicastSd> unicast_;
};

std::string MachineNameFrom(const config::Settings& s);

}  // namespace ndirt::discovery
