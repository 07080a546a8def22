// A sender in a process of its own, for the tests that kill one mid-stream.
// Usage: transport_sender_helper NAME FIRST_PORT
// Prints "ready PORT FULL NAME" and then sends 3840x2160 BGRA pictures as fast
// as it can (so that it is nearly always in the middle of one) until it is
// killed or two minutes have passed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "transport/sender.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (!NDIlib_initialize()) return 3;
    ndirt::transport::SenderOptions o;
    o.first_port = static_cast<uint16_t>(std::atoi(argv[2]));
    NDIlib_send_create_t c{};
    c.p_ndi_name = argv[1];
    auto sender = ndirt::transport::Sender::Create(c, o);
    if (!sender) return 4;
    std::printf("ready %u %s\n", static_cast<unsigned>(sender->Port()), sender->FullName().c_str());
    std::fflush(stdout);
    const int w = 3840, h = 2160;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0x80);
    NDIlib_video_frame_v2_t f{};
    f.xres = w;
    f.yres = h;
    f.FourCC = NDIlib_FourCC_video_type_BGRA;
    f.frame_rate_N = 60;
    f.frame_rate_D = 1;
    f.p_data = pixels.data();
    f.timecode = INT64_MAX;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < end) {
        if (sender->GetConnections(100) == 0) continue;
        pixels[0]++;
        sender->SendVideo(f);
    }
    return 0;
}
