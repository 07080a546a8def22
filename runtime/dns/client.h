// A unicast DNS client for one configured server: single exchanges (updates)
// and many queries in flight at once (browsing a domain with hundreds of
// services), over UDP with retries, and over TCP when an answer is truncated.
// Every answer goes through the one bounds-checked reader; a malformed answer,
// or one that does not answer the question asked, is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dns/message.h"
#include "net/udp.h"

namespace ndirt::dns {

constexpr uint16_t kOpcodeUpdate = 5;
constexpr uint16_t kRcodeNoError = 0;
constexpr uint16_t kRcodeNxDomain = 3;

struct ServerAddress {
    net::Ipv4 ip{};
    uint16_t port = 53;
    std::string Text() const { return net::Ipv4ToString(ip) + ":" + std::to_string(port); }
};

enum class ClientStatus {
    kOk,          // an answer arrived (its response code may still be an error)
    kNoAnswer,    // nothing after every retry
    kMalformed,   // only malformed or mismatched answers came
    kSocketError, // no socket could be opened or nothing could be sent
};
const char* ClientStatusText(ClientStatus s);

struct Answer {
    ClientStatus status = ClientStatus::kNoAnswer;
    Message message;            // when kOk
    std::vector<uint8_t> wire;  // the answer as received (for signature checks)
    uint16_t Rcode() const { return message.flags & 0x000F; }
};

struct ClientOptions {
    int timeout_ms = 800;  // per try
    int tries = 3;
    size_t window = 64;    // queries in flight at once
    size_t max_udp = 1232; // what we say we can take over UDP (EDNS is not used: 512 applies)
    // Asked every few tens of milliseconds while waiting: true gives up at
    // once (the answers not yet in are kNoAnswer).
    std::function<bool()> cancelled;
};

class Client {
public:
    // `bind` (all zero: any) is the local address queries leave from.
    Client(const ServerAddress& server, const net::Ipv4& bind, const ClientOptions& options = {});

    // Sends a serialised request (its ID set by the caller) and returns the
    // answer with the same ID, over TCP when the UDP answer was truncated.
    // Every try carries the same ID, so a late answer to an earlier try is
    // taken until the overall time-out (timeout_ms x tries).
    Answer Exchange(const std::vector<uint8_t>& request);
    // Asks every question (recursion not desired) and returns one answer per
    // question, in order. A retry carries a new ID; an answer to any of a
    // question's tries is taken until its overall time-out.
    std::vector<Answer> QueryMany(const std::vector<Question>& questions);

    // Counters for the benchmark: datagrams and TCP exchanges sent.
    uint64_t Sent() const { return sent_; }

private:
    Answer OverTcp(const std::vector<uint8_t>& request, uint16_t id);
    bool Cancelled() const { return options_.cancelled && options_.cancelled(); }
    bool Open(net::UdpSocket* sock);

    ServerAddress server_;
    net::Ipv4 bind_;
    ClientOptions options_;
    uint16_t NewId();

    std::mt19937 rng_;  // query IDs are random, so an answer cannot be guessed
    uint64_t sent_ = 0;
};

// Checks that `wire` answers `request_id` for `question` (when given) and
// parses it into `out`.
bool AcceptAnswer(const uint8_t* wire, size_t size, uint16_t request_id, const Question* question, Message* out);

}  // namespace ndirt::dns
