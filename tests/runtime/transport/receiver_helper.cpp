// A native receiver in a process of its own, for the mixed test with a sender
// under Wine (tests/runtime_win/mixed_reverse.sh).
// Usage: transport_receiver_helper ADDRESS COUNT [ring|tcp]
// Captures COUNT pictures of the sender helper (3840x2160 BGRA, every byte 0x80
// but the first), within 30 s, and prints "frames N ring M bad B": pictures
// captured, those that came through a shared-memory ring, and those whose
// bytes were wrong. Exits 0 when all COUNT came right and some came through a
// ring (`ring`, the default) or none did (`tcp`).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Processing.NDI.Lib.h"
#include "transport/receiver.h"

namespace {

bool Filled(const NDIlib_video_frame_v2_t& v) {
    const size_t bytes = static_cast<size_t>(v.line_stride_in_bytes) * v.yres;
    for (size_t i = 1; i < bytes; i += 4093)
        if (v.p_data[i] != 0x80) return false;
    return v.p_data[bytes - 1] == 0x80;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int count = std::atoi(argv[2]);
    NDIlib_recv_create_v3_t rc{};
    rc.source_to_connect_to.p_url_address = argv[1];
    rc.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    rc.allow_video_fields = true;
    ndirt::transport::Receiver recv(rc);
    int frames = 0, bad = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (frames < count && std::chrono::steady_clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        if (recv.Capture(&v, nullptr, nullptr, 200) != NDIlib_frame_type_video) continue;
        ++frames;
        if (v.xres != 3840 || v.yres != 2160 || !Filled(v)) ++bad;
        recv.FreeVideo(&v);
    }
    const long long ring = static_cast<long long>(recv.RingFrames());
    std::printf("frames %d ring %lld bad %d\n", frames, ring, bad);
    const bool want_ring = argc < 4 || std::string(argv[3]) != "tcp";
    return frames >= count && bad == 0 && (want_ring ? ring > 0 : ring == 0) ? 0 : 1;
}
