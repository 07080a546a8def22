#include "transport/handshake.h"

#include <algorithm>

namespace ndirt::transport {

HandshakeLimits CheckedLimits(HandshakeLimits l) {
    const HandshakeLimits d;
    if (l.connections < 1 || l.connections > kMaxHandshakes) l.connections = d.connections;
    if (l.per_address < 1) l.per_address = d.per_address;
    l.per_address = std::min(l.per_address, l.connections);
    if (l.timeout_ms < 1) l.timeout_ms = d.timeout_ms;
    return l;
}

HandshakeBudget::HandshakeBudget(const HandshakeLimits& limits) : limits_(CheckedLimits(limits)) {
    pending_.reserve(static_cast<size_t>(limits_.connections) + 1);
}

uint64_t HandshakeBudget::Admit(uint64_t id, const std::string& address, Clock::time_point now) {
    uint64_t ended = 0;
    const size_t victim = Victim(address);
    if (victim < pending_.size()) {
        ended = pending_[victim].id;
        pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    pending_.push_back({id, address, now + std::chrono::milliseconds(limits_.timeout_ms)});
    return ended;
}

size_t HandshakeBudget::Victim(const std::string& address) const {
    const size_t own = From(address);
    if (own >= static_cast<size_t>(limits_.per_address)) return OldestOf(address);
    if (pending_.size() < static_cast<size_t>(limits_.connections)) return pending_.size();
    // Full: the address holding the most gives a place up, the earliest
    // arrived of those tied; the newcomer's own when none holds more.
    size_t most = 0, at = pending_.size();
    for (size_t i = 0; i < pending_.size(); ++i) {
        const size_t n = From(pending_[i].address);
        if (n > most) {
            most = n;
            at = i;
        }
    }
    return own >= most ? OldestOf(address) : at;
}

size_t HandshakeBudget::OldestOf(const std::string& address) const {
    for (size_t i = 0; i < pending_.size(); ++i)
        if (pending_[i].address == address) return i;
    return pending_.size();
}

size_t HandshakeBudget::From(const std::string& address) const {
    return static_cast<size_t>(
        std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.address == address; }));
}

bool HandshakeBudget::Leave(uint64_t id) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
    if (it == pending_.end()) return false;
    pending_.erase(it);
    return true;
}

void HandshakeBudget::Expire(Clock::time_point now, std::vector<uint64_t>* out) {
    size_t kept = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i].deadline <= now) {
            out->push_back(pending_[i].id);
        } else {
            if (kept != i) pending_[kept] = std::move(pending_[i]);
            ++kept;
        }
    }
    pending_.resize(kept);
}

HandshakeBudget::Clock::time_point HandshakeBudget::NextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    for (const Pending& p : pending_) next = std::min(next, p.deadline);
    return next;
}

}  // namespace ndirt::transport
