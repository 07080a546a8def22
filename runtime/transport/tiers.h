// Rate tiers: the few coding rates a sender's compressed connections share.
// Each connection may take a rate of its own (LinkMeter::Target, never above
// the user's ceiling); coding once per connection would cost a coder per
// receiver, so connections of similar rates share a tier, coded once at the
// lowest rate among them. A tier exists only while a connection is on it, so
// receivers on fast links are never pulled down by one on a slow link, and
// with them all alike there is one tier, as before.
#pragma once

#include <cstddef>

namespace ndirt::transport {

constexpr int kMaxTiers = 3;

// Connections whose rates are at least this share of a tier's highest join it.
constexpr double kTierSpread = 0.8;

struct TierPlan {
    int count = 0;                  // tiers in use, fastest first
    double target[kMaxTiers] = {};  // each tier's coding rate, bits a second
};

// Places `n` connections of rates `wanted` (bits a second; any of them may be
// above `ceiling`) on tiers: tier[i] is connection i's tier. The fastest
// tier's rate is at most `ceiling`; connections beyond the last tier share
// it (its rate is then the lowest of them).
TierPlan PlanTiers(const double* wanted, size_t n, double ceiling, int* tier);

}  // namespace ndirt::transport
