// Sender functions of the contract, backed by transport::Sender.
#include "Processing.NDI.Lib.h"
#include "api_guard.h"
#include "config/settings.h"
#include "transport/sender.h"

using ndirt::transport::Sender;

namespace {
Sender* Get(NDIlib_send_instance_t p) { return reinterpret_cast<Sender*>(p); }
}  // namespace

extern "C" NDILIB_API NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* settings) {
    NDIlib_send_create_t defaults{};
    defaults.clock_video = true;
    defaults.clock_audio = true;
    return ndirt::Guard(static_cast<NDIlib_send_instance_t>(nullptr), [&] {
        // The stream listens on the first allowed adapter, else on all of them.
        ndirt::transport::SenderOptions options;
        const ndirt::config::Settings config = ndirt::config::LoadSettings();
        if (!config.allowed_adapters.empty()) options.bind_ip = config.allowed_adapters.front();
        options.compression = ndirt::transport::ParseCompression(config.video_compression);
        options.quality = config.video_quality;
        options.target_mbps = config.video_target_mbps;
        if (config.sender_max_connections > 0) options.max_connections = config.sender_max_connections;
        if (config.sender_ring_memory_mb > 0) options.ring_memory = uint64_t(config.sender_ring_memory_mb) << 20;
        if (config.sender_handshakes > 0) options.handshakes = config.sender_handshakes;
        if (config.sender_handshakes_per_address > 0) options.handshakes_per_address = config.sender_handshakes_per_address;
        if (config.sender_handshake_ms > 0) options.handshake_ms = config.sender_handshake_ms;
        auto s = Sender::Create(settings ? *settings : defaults, options);
        return reinterpret_cast<NDIlib_send_instance_t>(s.release());
    });
}

extern "C" NDILIB_API void NDIlib_send_send_video_v2(NDIlib_send_instance_t p, const NDIlib_video_frame_v2_t* v) {
    if (p && v) ndirt::Guard([&] { Get(p)->SendVideo(*v); });
}

extern "C" NDILIB_API void NDIlib_send_send_audio_v2(NDIlib_send_instance_t p, const NDIlib_audio_frame_v2_t* a) {
    if (p && a) ndirt::Guard([&] { Get(p)->SendAudio(*a); });
}

extern "C" NDILIB_API void NDIlib_send_send_metadata(NDIlib_send_instance_t p, const NDIlib_metadata_frame_t* m) {
    if (p && m) ndirt::Guard([&] { Get(p)->SendMetadata(*m); });
}

extern "C" NDILIB_API bool NDIlib_send_get_tally(NDIlib_send_instance_t p, NDIlib_tally_t* tally, uint32_t timeout_ms) {
    if (!p) {
        if (tally) *tally = NDIlib_tally_t{};
        return false;
    }
    return ndirt::Guard(false, [&] { return Get(p)->GetTally(tally, timeout_ms); });
}

extern "C" NDILIB_API int NDIlib_send_get_no_connections(NDIlib_send_instance_t p, uint32_t timeout_ms) {
    return p ? ndirt::Guard(0, [&] { return Get(p)->GetConnections(timeout_ms); }) : 0;
}

extern "C" NDILIB_API void NDIlib_send_destroy(NDIlib_send_instance_t p) { delete Get(p); }
