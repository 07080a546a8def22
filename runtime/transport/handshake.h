// Connections of a sender that have not finished the stream handshake yet:
// a small budget of their own, apart from the receivers' cap, a deadline each,
// and a share per peer address, so that a few cheap connections (idle, a part
// of a Hello, a Hello and nothing more) cannot keep receivers out.
//
// A core without sockets, threads or clocks: it is told of connections
// arriving and leaving, and the time, and says which connection to end. The
// sender (transport/sender.cpp) does the closing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ndirt::transport {

// The handshake budget's defaults ("ndi.orvelin.sender" in the settings:
// handshake_connections, handshake_per_address, handshake_ms).
constexpr int kDefaultHandshakes = 16;
constexpr int kDefaultHandshakesPerAddress = 4;
// From accepting a connection to the receiver's first message after the
// Welcome. A receiver of this runtime sends it at once; older ones send
// their first keep-alive within a second.
constexpr int kDefaultSenderHandshakeMs = 2000;
constexpr int kMaxHandshakes = 1024;

struct HandshakeLimits {
    int connections = kDefaultHandshakes;             // in their handshake at once, from every address
    int per_address = kDefaultHandshakesPerAddress;   // of them from one peer address
    int timeout_ms = kDefaultSenderHandshakeMs;       // each one's time to finish
};

// Out-of-range limits replaced by the defaults (a share no larger than the budget).
HandshakeLimits CheckedLimits(HandshakeLimits limits);

class HandshakeBudget {
public:
    using Clock = std::chrono::steady_clock;

    explicit HandshakeBudget(const HandshakeLimits& limits = {});

    // A connection accepted from `address` at `now` takes a place. When its
    // address holds its whole share already, that address's oldest
    // connection gives its place up; when the budget is full, the oldest of
    // the address holding the most places does (the newcomer's own when it
    // holds as many as any). Returns the connection to end, 0 for none.
    uint64_t Admit(uint64_t id, const std::string& address, Clock::time_point now);
    // The connection finished its handshake, or ended. False when it held no
    // place (the budget ended it already, or it was never admitted).
    bool Leave(uint64_t id);
    // Connections whose time ran out by `now`, taken out of the budget (into *out).
    void Expire(Clock::time_point now, std::vector<uint64_t>* out);
    // When the next one runs out (Clock::time_point::max() with none waiting).
    Clock::time_point NextDeadline() const;

    size_t Size() const { return pending_.size(); }
    size_t From(const std::string& address) const;
    const HandshakeLimits& Limits() const { return limits_; }

private:
    struct Pending {
        uint64_t id;
        std::string address;
        Clock::time_point deadline;
    };
    // The oldest connection of `address` (pending_.size() when it has none).
    size_t OldestOf(const std::string& address) const;
    // The connection to end so that one from `address` fits.
    size_t Victim(const std::string& address) const;

    HandshakeLimits limits_;
    std::vector<Pending> pending_;  // in the order they arrived
};

}  // namespace ndirt::transport
