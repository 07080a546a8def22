// Runtime start and end.
#include "Processing.NDI.Lib.h"

#include <atomic>

#include "net/netinit.h"

namespace {
std::atomic<int> g_initCount{0};
}

extern "C" NDILIB_API bool NDIlib_initialize(void) {
#if defined(__x86_64__) || defined(_M_X64)
    // Every x86-64 processor has SSE2, which is all the pixel paths assume.
#endif
    if (!ndirt::net::Startup()) return false;
    g_initCount.fetch_add(1);
    return true;
}

extern "C" NDILIB_API void NDIlib_destroy(void) {
    int prev = g_initCount.load();
    while (prev > 0 && !g_initCount.compare_exchange_weak(prev, prev - 1)) {
    }
    if (prev > 0) ndirt::net::Cleanup();
}
