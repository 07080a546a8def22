// Decimal text to a 32-bit integer by the rules of the C runtime's atoi:
// leading white space skipped, one optional sign, then the digits up to the
// first other character. No digits give 0; values beyond the 32-bit range give
// the nearest limit.
#pragma once

#include <cstdint>

namespace workers {

template <class Char>
int ParseInt(const Char* text) {
    if (!text) return 0;
    const Char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    int64_t value = 0;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    while (*p >= '0' && *p <= '9') {
        if (value < limit) {
            value = value * 10 + (*p - '0');
            if (value > limit) value = limit;
        }
        ++p;
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace workers
