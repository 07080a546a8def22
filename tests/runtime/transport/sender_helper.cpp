// A sender in a process of its own, for the tests that kill one mid-stream.
// Usage: transport_sender_helper NAME FIRST_PORT [loopback]
// Prints "ready PORT FULL NAME" and then sends 3840x2160 BGRA pictures as fast
// as it can (so that it is nearly always in the middle of one) until it is
// killed or two minutes have passed. With "loopback" it listens on 127.0.0.1
// only, does not advertise itself (for use outside a network namespace), and
// prints "ring N" (pictures sent through shared-memory rings) once a second.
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
    const bool loopback = argc > 3 && std::string(argv[3]) == "loopback";
    if (loopback) {
        o.bind_ip = "127.0.0.1";
        o.advertise = false;
    }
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
    auto report = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (loopback && std::chrono::steady_clock::now() >= report) {
            std::printf("ring %lld\n", static_cast<long long>(sender->RingPictures()));
            std::fflush(stdout);
            report += std::chrono::seconds(1);
        }
        if (sender->GetConnections(100) == 0) continue;
        pixels[0]++;
        sender->SendVideo(f);
    }
    return 0;
}
