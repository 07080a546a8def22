// Receiver functions: not yet backed by a transport; they fail cleanly.
#include "Processing.NDI.Lib.h"

extern "C" NDILIB_API NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t*) { return nullptr; }
extern "C" NDILIB_API void NDIlib_recv_connect(NDIlib_recv_instance_t, const NDIlib_source_t*) {}
extern "C" NDILIB_API NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t, NDIlib_video_frame_v2_t*,
                                                                 NDIlib_audio_frame_v2_t*, NDIlib_metadata_frame_t*,
                                                                 uint32_t) {
    return NDIlib_frame_type_none;
}
extern "C" NDILIB_API void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t, const NDIlib_video_frame_v2_t*) {}
extern "C" NDILIB_API void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t, const NDIlib_audio_frame_v2_t*) {}
extern "C" NDILIB_API void NDIlib_recv_free_metadata(NDIlib_recv_instance_t, const NDIlib_metadata_frame_t*) {}
extern "C" NDILIB_API bool NDIlib_recv_set_tally(NDIlib_recv_instance_t, const NDIlib_tally_t*) { return false; }
extern "C" NDILIB_API void NDIlib_recv_get_performance(NDIlib_recv_instance_t, NDIlib_recv_performance_t* total,
                                                       NDIlib_recv_performance_t* dropped) {
    if (total) *total = NDIlib_recv_performance_t{};
    if (dropped) *dropped = NDIlib_recv_performance_t{};
}
extern "C" NDILIB_API int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t) { return 0; }
extern "C" NDILIB_API void NDIlib_recv_destroy(NDIlib_recv_instance_t) {}
