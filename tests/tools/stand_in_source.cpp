// Stand-ins for sources the monitor must tell apart, for the tests that run
// it as a child (settings from NDI_CONFIG_DIR, in a network namespace):
//
//   stand_in_source NAME http    advertised, but its port answers with an HTTP error (other software)
//   stand_in_source NAME mute    advertised, takes connections and never says a byte
//   stand_in_source NAME pause   a sender of ours: pictures for about a second, then none (it stays)
//   stand_in_source NAME blank   a sender of ours that never sends a picture
//
// It prints "ready" once advertised and runs until SIGTERM or SIGINT.
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "discovery/discovery.h"
#include "net/tcp.h"

using ndirt::net::IoResult;
using ndirt::net::TcpSocket;

namespace {

std::atomic<bool> g_stop{false};
extern "C" void OnSignal(int) { g_stop.store(true); }

// The other-software stand-ins: every connection is answered (or not) and
// then held until the peer closes it or the program ends.
int Foreign(const std::string& name, bool http) {
    uint16_t port = 0;
    TcpSocket listener = TcpSocket::Listen("127.0.0.1", 0, 1, &port);
    if (!listener.Valid()) return 1;
    auto ad = ndirt::discovery::Advertise(name, port, nullptr);
    if (!ad) return 1;
    while (!ad->Announced() && !g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::printf("ready %s port %u\n", ad->FullName().c_str(), port);
    std::fflush(stdout);
    std::vector<TcpSocket> held;
    const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    while (!g_stop.load()) {
        TcpSocket peer;
        if (listener.Accept(&peer, 100) != IoResult::Ok) continue;
        if (http) {
            peer.WriteAll(answer, sizeof(answer) - 1, 1000);
            peer.Close();
        } else if (held.size() < 64) {
            held.push_back(std::move(peer));
        }
    }
    return 0;
}

int Ours(const std::string& name, bool pictures) {
    if (!NDIlib_initialize()) return 1;
    NDIlib_send_create_t create{};
    create.p_ndi_name = name.c_str();
    create.clock_video = true;
    NDIlib_send_instance_t sender = NDIlib_send_create(&create);
    if (!sender) return 1;
    std::printf("ready %s\n", name.c_str());
    std::fflush(stdout);
    std::vector<uint8_t> picture(64 * 36 * 4, 128);
    NDIlib_video_frame_v2_t v{};
    v.xres = 64;
    v.yres = 36;
    v.FourCC = NDIlib_FourCC_video_type_BGRX;
    v.frame_rate_N = 30;
    v.frame_rate_D = 1;
    v.frame_format_type = NDIlib_frame_format_type_progressive;
    v.timecode = INT64_MAX;
    v.p_data = picture.data();
    v.line_stride_in_bytes = 64 * 4;
    int sent = 0;
    while (!g_stop.load()) {
        // Pictures for about a second once a receiver is there, then none.
        if (pictures && sent < 30 && NDIlib_send_get_no_connections(sender, 0) > 0) {
            NDIlib_send_send_video_v2(sender, &v);
            ++sent;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc == 3 ? argv[2] : "";
    if (mode == "http" || mode == "mute") return Foreign(argv[1], mode == "http");
    if (mode == "pause" || mode == "blank") return Ours(argv[1], mode == "pause");
    std::fprintf(stderr, "usage: stand_in_source NAME http|mute|pause|blank\n");
    return 2;
}
