// Time as the contract counts it: 100-nanosecond units since 1970 (UTC).
#pragma once

#include <chrono>
#include <cstdint>

namespace ndirt::transport {

inline int64_t NowUtc100ns() {
    using namespace std::chrono;
    return duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch()).count();
}

}  // namespace ndirt::transport
