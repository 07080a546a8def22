// Whether a source's stream port speaks this runtime's protocol: the probe
// connects, sends a version 1 Hello (which every version of our senders
// answers with a Welcome) and looks at the first bytes of the answer. A
// sender made with other NDI software answers something else, or nothing
// within the handshake time. What the bytes mean is a pure function (the
// tests feed it tables); the socket part is a thin shell around it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace orvelin::monitor {

enum class PeerKind {
    kUnknown,      // not probed yet, or the probe was cancelled
    kOurs,         // answered in this runtime's protocol
    kForeign,      // answered with bytes that are not this runtime's protocol
    kSilent,       // took the connection and said nothing within the handshake time
    kClosed,       // closed without a byte (a sender of ours serving all it takes does that too)
    kUnreachable,  // no connection (refused, or no answer to it)
};

// How reading the answer ended: the first `n` bytes came (up to the four of
// the magic), then the peer closed, the time ran out, or all four were read.
enum class AnswerEnd { kComplete, kClosed, kTimedOut };
PeerKind ClassifyAnswer(const uint8_t* bytes, size_t n, AnswerEnd end);

// A peer that cannot be received with this runtime.
inline bool Incompatible(PeerKind k) { return k == PeerKind::kForeign || k == PeerKind::kSilent; }

// "answered with bytes that are not ..." and the like, for messages.
const char* PeerKindText(PeerKind k);

// The version 1 Hello the probe sends (at most 64 bytes).
size_t EncodeProbeHello(uint8_t* out, size_t room);

// Probes "ip:port": connecting takes at most connect_ms, the answer at most
// answer_ms; `cancel` (when given) is looked at every 100 ms.
PeerKind ProbePeer(const std::string& url, int connect_ms, int answer_ms, const std::atomic<bool>* cancel = nullptr);

// Probes on a thread of its own, one probe at a time, so that the caller's
// loop never waits for a peer.
class PeerCheck {
public:
    PeerCheck() = default;
    ~PeerCheck();
    PeerCheck(const PeerCheck&) = delete;
    PeerCheck& operator=(const PeerCheck&) = delete;

    // Starts a probe of `url` unless one is running; false when one was.
    bool Start(const std::string& url);
    bool Running() const { return running_.load(); }
    // The latest finished probe's result.
    PeerKind Last() const { return last_.load(); }

private:
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    std::atomic<PeerKind> last_{PeerKind::kUnknown};
};

}  // namespace orvelin::monitor
