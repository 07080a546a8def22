#include "transport/tiers.h"

#include <algorithm>

namespace ndirt::transport {

TierPlan PlanTiers(const double* wanted, size_t n, double ceiling, int* tier) {
    TierPlan plan;
    for (size_t i = 0; i < n; ++i) tier[i] = -1;
    for (;;) {
        // The fastest connection not yet placed opens a tier...
        double top = -1;
        for (size_t i = 0; i < n; ++i)
            if (tier[i] < 0) top = std::max(top, std::min(wanted[i], ceiling));
        if (top < 0) break;
        const int k = plan.count;
        const bool last = k + 1 == kMaxTiers;
        // ...and every one close to it (the last tier: every one left) joins it.
        double rate = top;
        for (size_t i = 0; i < n; ++i) {
            const double w = std::min(wanted[i], ceiling);
            if (tier[i] >= 0 || (!last && w < kTierSpread * top)) continue;
            tier[i] = k;
            rate = std::min(rate, w);
        }
        plan.target[k] = rate;
        plan.count = k + 1;
    }
    return plan;
}

}  // namespace ndirt::transport
