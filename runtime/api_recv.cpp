// Receiver functions of the contract, backed by transport::Receiver.
#include "Processing.NDI.Lib.h"
#include "api_guard.h"
#include "config/settings.h"
#include "transport/receiver.h"

using ndirt::transport::Receiver;

namespace {
Receiver* Get(NDIlib_recv_instance_t p) { return reinterpret_cast<Receiver*>(p); }
}  // namespace

extern "C" NDILIB_API NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* settings) {
    NDIlib_recv_create_v3_t defaults{};
    defaults.color_format = NDIlib_recv_color_format_UYVY_BGRA;
    defaults.bandwidth = NDIlib_recv_bandwidth_highest;
    defaults.allow_video_fields = true;
    return ndirt::Guard(static_cast<NDIlib_recv_instance_t>(nullptr), [&] {
        // Connections leave only from the allowed adapters (when the settings name any).
        ndirt::transport::ReceiverOptions options;
        const ndirt::config::Settings config = ndirt::config::LoadSettings();
        options.allowed_adapters = config.allowed_adapters;
        options.compression = ndirt::transport::ParseCompression(config.video_compression);
        if (config.receiver_picture_memory_mb > 0)
            options.picture_memory = size_t(config.receiver_picture_memory_mb) << 20;
        return reinterpret_cast<NDIlib_recv_instance_t>(new Receiver(settings ? *settings : defaults, options));
    });
}

extern "C" NDILIB_API void NDIlib_recv_connect(NDIlib_recv_instance_t p, const NDIlib_source_t* src) {
    if (p) ndirt::Guard([&] { Get(p)->Connect(src); });
}

extern "C" NDILIB_API NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t p,
                                                                 NDIlib_video_frame_v2_t* video,
                                                                 NDIlib_audio_frame_v2_t* audio,
                                                                 NDIlib_metadata_frame_t* metadata,
                                                                 uint32_t timeout_ms) {
    if (!p) return NDIlib_frame_type_none;
    return ndirt::Guard(NDIlib_frame_type_none, [&] { return Get(p)->Capture(video, audio, metadata, timeout_ms); });
}

extern "C" NDILIB_API void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t p, const NDIlib_video_frame_v2_t* v) {
    if (p) ndirt::Guard([&] { Get(p)->FreeVideo(v); });
}

extern "C" NDILIB_API void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t p, const NDIlib_audio_frame_v2_t* a) {
    if (p) ndirt::Guard([&] { Get(p)->FreeAudio(a); });
}

extern "C" NDILIB_API void NDIlib_recv_free_metadata(NDIlib_recv_instance_t p, const NDIlib_metadata_frame_t* m) {
    if (p) ndirt::Guard([&] { Get(p)->FreeMetadata(m); });
}

extern "C" NDILIB_API bool NDIlib_recv_set_tally(NDIlib_recv_instance_t p, const NDIlib_tally_t* tally) {
    return p ? ndirt::Guard(false, [&] { return Get(p)->SetTally(tally); }) : false;
}

extern "C" NDILIB_API void NDIlib_recv_get_performance(NDIlib_recv_instance_t p, NDIlib_recv_performance_t* total,
                                                       NDIlib_recv_performance_t* dropped) {
    if (!p) {
        if (total) *total = NDIlib_recv_performance_t{};
        if (dropped) *dropped = NDIlib_recv_performance_t{};
        return;
    }
    ndirt::Guard([&] { Get(p)->GetPerformance(total, dropped); });
}

extern "C" NDILIB_API int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t p) {
    return p ? ndirt::Guard(0, [&] { return Get(p)->Connections(); }) : 0;
}

extern "C" NDILIB_API void NDIlib_recv_destroy(NDIlib_recv_instance_t p) { delete Get(p); }
