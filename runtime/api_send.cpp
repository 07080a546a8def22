// Sender functions: not yet backed by a transport; they fail cleanly.
#include "Processing.NDI.Lib.h"

extern "C" NDILIB_API NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t*) { return nullptr; }
extern "C" NDILIB_API void NDIlib_send_send_video_v2(NDIlib_send_instance_t, const NDIlib_video_frame_v2_t*) {}
extern "C" NDILIB_API void NDIlib_send_send_audio_v2(NDIlib_send_instance_t, const NDIlib_audio_frame_v2_t*) {}
extern "C" NDILIB_API void NDIlib_send_send_metadata(NDIlib_send_instance_t, const NDIlib_metadata_frame_t*) {}
extern "C" NDILIB_API bool NDIlib_send_get_tally(NDIlib_send_instance_t, NDIlib_tally_t* tally, uint32_t) {
    if (tally) *tally = NDIlib_tally_t{};
    return false;
}
extern "C" NDILIB_API int NDIlib_send_get_no_connections(NDIlib_send_instance_t, uint32_t) { return 0; }
extern "C" NDILIB_API void NDIlib_send_destroy(NDIlib_send_instance_t) {}
