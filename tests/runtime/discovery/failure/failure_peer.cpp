// The two ends of the failed-connection test (failure_test.sh), through the
// runtime's public interface:
//   failure_peer send NAME
//       a sender of small pictures, 10 a second, until it is killed (at most 5 min)
//   failure_peer watch DIES LIVES SECONDS
//       a finder that lists both sources ("listed NAME ADDRESS"), a receiver
//       of DIES ("receiving" once a picture came); on the line "go" from
//       standard input a receiver of LIVES too; on the line "killed" it polls
//       the finder every 100 ms for SECONDS and prints "dies gone MS" (or
//       "dies still"), "lives missing N of POLLS" and "lives connections N"
//       (the most connections its receiver had).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"

using Clock = std::chrono::steady_clock;

namespace {

int Send(const char* name) {
    NDIlib_send_create_t c{};
    c.p_ndi_name = name;
    NDIlib_send_instance_t s = NDIlib_send_create(&c);
    if (!s) {
        std::fprintf(stderr, "failure_peer: cannot send\n");
        return 1;
    }
    const int w = 64, h = 36;
    std::vector<uint8_t> pixels(static_cast<size_t>(w * h * 2), 0x80);
    NDIlib_video_frame_v2_t f{};
    f.xres = w;
    f.yres = h;
    f.FourCC = NDIlib_FourCC_video_type_UYVY;
    f.frame_rate_N = 10;
    f.frame_rate_D = 1;
    f.frame_format_type = NDIlib_frame_format_type_progressive;
    f.line_stride_in_bytes = w * 2;
    f.p_data = pixels.data();
    const auto end = Clock::now() + std::chrono::minutes(5);
    for (int i = 0; Clock::now() < end; ++i) {
        pixels[0] = static_cast<uint8_t>(i);
        NDIlib_send_send_video_v2(s, &f);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    NDIlib_send_destroy(s);
    return 0;
}

std::string AddressOf(NDIlib_find_instance_t f, const std::string& name) {
    uint32_t n = 0;
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, &n);
    for (uint32_t i = 0; i < n; ++i) {
        if (name == s[i].p_ndi_name) return s[i].p_url_address ? s[i].p_url_address : "?";
    }
    return {};
}

NDIlib_recv_instance_t Receive(const std::string& name, const std::string& address) {
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_ndi_name = name.c_str();
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_highest;
    return NDIlib_recv_create_v3(&c);
}

bool ReadLine(const char* want) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == want) return true;
    }
    return false;
}

int Watch(const std::string& dies, const std::string& lives, int seconds) {
    NDIlib_initialize();
    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t f = NDIlib_find_create_v2(&fc);
    std::string dies_at, lives_at;
    const auto listed_by = Clock::now() + std::chrono::seconds(30);
    while ((dies_at = AddressOf(f, dies)).empty() || (lives_at = AddressOf(f, lives)).empty()) {
        if (Clock::now() > listed_by) {
            std::printf("not listed\n");
            return 1;
        }
        NDIlib_find_wait_for_sources(f, 100);
    }
    std::printf("listed %s %s\nlisted %s %s\n", dies.c_str(), dies_at.c_str(), lives.c_str(), lives_at.c_str());
    std::fflush(stdout);
    NDIlib_recv_instance_t rd = Receive(dies, dies_at);
    bool got = false;
    for (const auto end = Clock::now() + std::chrono::seconds(20); !got && Clock::now() < end;) {
        NDIlib_video_frame_v2_t v{};
        if (NDIlib_recv_capture_v2(rd, &v, nullptr, nullptr, 200) == NDIlib_frame_type_video) {
            got = true;
            NDIlib_recv_free_video_v2(rd, &v);
        }
    }
    std::printf(got ? "receiving\n" : "no pictures\n");
    std::fflush(stdout);
    if (!got || !ReadLine("go")) return 1;
    NDIlib_recv_instance_t rl = Receive(lives, lives_at);
    if (!ReadLine("killed")) return 1;
    const auto start = Clock::now();
    long gone_ms = -1;
    int polls = 0, missing = 0, connections = 0;
    for (auto next = start; next < start + std::chrono::seconds(seconds); next += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(next);
        ++polls;
        if (gone_ms < 0 && AddressOf(f, dies).empty()) {
            gone_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        }
        missing += AddressOf(f, lives).empty() ? 1 : 0;
        connections = std::max(connections, NDIlib_recv_get_no_connections(rl));
    }
    if (gone_ms >= 0) {
        std::printf("dies gone %ld\n", gone_ms);
    } else {
        std::printf("dies still\n");
    }
    std::printf("lives missing %d of %d\nlives connections %d\n", missing, polls, connections);
    std::fflush(stdout);
    NDIlib_recv_destroy(rl);
    NDIlib_recv_destroy(rd);
    NDIlib_find_destroy(f);
    NDIlib_destroy();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 3) return Send(argv[2]);
    if (mode == "watch" && argc == 5) return Watch(argv[2], argv[3], std::atoi(argv[4]));
    std::fprintf(stderr, "usage: failure_peer send NAME | watch DIES LIVES SECONDS\n");
    return 2;
}
