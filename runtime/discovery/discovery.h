// What the rest of the runtime needs of discovery: advertising a sender and
// resolving a source name to its stream address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ndirt::discovery {

// A sender's advertisement on the network. Destroying it withdraws the
// advertisement (goodbye with TTL 0).
class Advertisement {
public:
    virtual ~Advertisement() = default;
    // The full source name as advertised, "MACHINE (Source)" (may differ from
    // the requested one after a name conflict).
    virtual std::string FullName() const = 0;
    // True once probing found the name free and the first announcement went out.
    virtual bool Announced() const = 0;
};

// Advertises a sender called `source_name` (the part in parentheses) whose
// stream listens on `port`. `groups` is the comma-separated group list (null or
// empty: the configured send groups, else "public"). Returns null on failure.
// The advertisement probes for its name and announces itself in the background;
// Advertise does not wait for that.
std::unique_ptr<Advertisement> Advertise(const std::string& source_name, uint16_t port, const char* groups);

struct AdvertiseOptions {
    // Every record's TTL in seconds; 0 keeps the usual ones (120 s for SRV and
    // A, 4500 s for PTR and TXT). Tests use short ones to see records expire.
    uint32_t ttl_seconds = 0;
};
std::unique_ptr<Advertisement> Advertise(const std::string& source_name, uint16_t port, const char* groups,
                                         const AdvertiseOptions& options);

// Finds the stream address "ip:port" of the source with this full name,
// waiting up to timeout_ms. Returns an empty string when it was not found.
std::string Resolve(const std::string& full_name, uint32_t timeout_ms);

// A receiver's connection to the source `full_name` at `address` ("ip:port")
// failed before its handshake was done: refused, reset, timed out, or not our
// protocol. Discovery asks for the source's records again and flushes them
// when nobody answers within ten seconds (a source that died without its
// goodbye), so that the finders of this process stop listing it; a live
// source answers and stays. Nothing happens when no finder or resolver of
// this process runs, or when discovery knows the source at another address.
void ConnectionFailed(const std::string& full_name, const std::string& address);

// The machine name that full source names start with.
std::string MachineName();

}  // namespace ndirt::discovery
