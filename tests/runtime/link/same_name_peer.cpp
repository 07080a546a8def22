// Two ends that name the same machine in their settings but run on two
// machines (the two sides of scripts/link-netns.sh):
//   same_name_peer send BIND_IP PORT      sends 640x360 UYVY at 30/s to its
//       first receiver until it leaves, then prints what it granted it
//   same_name_peer recv ADDRESS PICTURES  receives that many pictures and
//       prints how many came through a shared-memory ring
// Machine names come from each side's settings (NDI_CONFIG_DIR).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pixels/formats.h"
#include "transport/receiver.h"
#include "transport/sender.h"

using namespace ndirt::transport;
using Clock = std::chrono::steady_clock;

namespace {

int Send(const std::string& bind_ip, int port) {
    SenderOptions o;
    o.bind_ip = bind_ip;
    o.first_port = static_cast<uint16_t>(port);
    o.port_count = 1;
    o.advertise = false;
    NDIlib_send_create_t c{};
    c.p_ndi_name = "Same";
    auto s = Sender::Create(c, o);
    if (!s) {
        std::fprintf(stderr, "same_name_peer: cannot listen on %s:%d\n", bind_ip.c_str(), port);
        return 1;
    }
    const int w = 640, h = 360;
    std::vector<uint8_t> pixels(ndirt::pixels::PictureSize(ndirt::pixels::kUYVY, w, h));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 / 5);
    NDIlib_video_frame_v2_t f{};
    f.xres = w;
    f.yres = h;
    f.FourCC = NDIlib_FourCC_video_type_UYVY;
    f.frame_rate_N = 30;
    f.frame_rate_D = 1;
    f.frame_format_type = NDIlib_frame_format_type_progressive;
    f.p_data = pixels.data();
    if (s->GetConnections(20000) < 1) {
        std::fprintf(stderr, "same_name_peer: no receiver came\n");
        return 1;
    }
    int coded = 0;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (s->GetConnections(0) > 0 && Clock::now() < end) {
        coded = std::max(coded, s->CodedConnections());
        s->SendVideo(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    std::printf("sender %s: coded connections %d, ring offers %lld, ring pictures %lld\n", s->FullName().c_str(),
                coded, static_cast<long long>(s->RingOffers()), static_cast<long long>(s->RingPictures()));
    return 0;
}

int Receive(const std::string& address, int want) {
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    Receiver r(c, ReceiverOptions{});
    int got = 0;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (got < want && Clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        if (r.Capture(&v, nullptr, nullptr, 200) != NDIlib_frame_type_video) continue;
        ++got;
        r.FreeVideo(&v);
    }
    std::printf("receiver: %d pictures, ring frames %lld\n", got, static_cast<long long>(r.RingFrames()));
    return got == want ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 4) return Send(argv[2], std::atoi(argv[3]));
    if (mode == "recv" && argc == 4) return Receive(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: same_name_peer send BIND_IP PORT | recv ADDRESS PICTURES\n");
    return 2;
}
