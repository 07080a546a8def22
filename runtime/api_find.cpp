// Finder functions: not yet backed by discovery; they fail cleanly.
#include "Processing.NDI.Lib.h"

extern "C" NDILIB_API NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t*) { return nullptr; }

extern "C" NDILIB_API bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t, uint32_t) { return false; }

extern "C" NDILIB_API const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t, uint32_t* count) {
    if (count) *count = 0;
    return nullptr;
}

extern "C" NDILIB_API void NDIlib_find_destroy(NDIlib_find_instance_t) {}
