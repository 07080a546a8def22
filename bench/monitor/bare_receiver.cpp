// The baseline of the monitor benchmark: a receiver with the monitor's
// settings (BGRX/BGRA, highest bandwidth) that captures video, audio and
// metadata from one source by name and gives every frame straight back,
// for the given seconds. It prints the pictures it got.
//   bare_receiver "MACHINE (Source)" SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "Processing.NDI.Lib.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_receiver NAME SECONDS\n");
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    if (!NDIlib_initialize()) return 1;
    NDIlib_recv_create_v3_t settings{};
    settings.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    settings.bandwidth = NDIlib_recv_bandwidth_highest;
    NDIlib_recv_instance_t r = NDIlib_recv_create_v3(&settings);
    if (!r) return 1;
    NDIlib_source_t source{};
    source.p_ndi_name = argv[1];
    NDIlib_recv_connect(r, &source);
    long long pictures = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        NDIlib_audio_frame_v2_t a{};
        NDIlib_metadata_frame_t m{};
        switch (NDIlib_recv_capture_v2(r, &v, &a, &m, 100)) {
            case NDIlib_frame_type_video:
                ++pictures;
                NDIlib_recv_free_video_v2(r, &v);
                break;
            case NDIlib_frame_type_audio:
                NDIlib_recv_free_audio_v2(r, &a);
                break;
            case NDIlib_frame_type_metadata:
                NDIlib_recv_free_metadata(r, &m);
                break;
            default:
                break;
        }
    }
    std::printf("pictures %lld\n", pictures);
    NDIlib_recv_destroy(r);
    NDIlib_destroy();
    return 0;
}
