// The receiving end of the link test, run in side b of scripts/link-netns.sh:
// finds the source by name, checks that it was found at side a's address,
// receives pictures of the expected size with the test source's bars, sets
// tally on program and waits until the source (whose output is the file named
// last) reports it. Exits 0 when all of that held, 1 otherwise, saying why.
//
//   link_receiver NAME WIDTH HEIGHT PICTURES EXPECTED_ADDRESS SOURCE_OUTPUT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Processing.NDI.Lib.h"
#include "picture.h"

using Clock = std::chrono::steady_clock;
using namespace orvelin::source;

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "link_receiver: FAILED: %s\n", what.c_str());
        ++failures;
    }
}

// The source's address as the finder lists it ("" until it is listed).
std::string WaitListed(NDIlib_find_instance_t finder, const std::string& name, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        uint32_t n = 0;
        const NDIlib_source_t* s = NDIlib_find_get_current_sources(finder, &n);
        for (uint32_t i = 0; i < n; ++i)
            if (name == s[i].p_ndi_name) return s[i].p_url_address ? s[i].p_url_address : "?";
        NDIlib_find_wait_for_sources(finder, 100);
    }
    return {};
}

bool FileContains(const std::string& path, const std::string& text, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        if (all.str().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < end);
    return false;
}

// The bars of one picture (BGRX), within a few levels.
void CheckBars(const NDIlib_video_frame_v2_t& v) {
    const int stride = v.line_stride_in_bytes ? v.line_stride_in_bytes : v.xres * 4;
    for (int bar = 0; bar < kBarCount; ++bar) {
        const int x = (BarLeft(bar, v.xres) + BarLeft(bar + 1, v.xres)) / 2, y = BarsHeight(v.yres) / 2;
        const uint8_t* p = v.p_data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
        const Bgra& c = kBarColours[bar];
        Check(std::abs(p[0] - c.b) <= 3 && std::abs(p[1] - c.g) <= 3 && std::abs(p[2] - c.r) <= 3,
              "bar " + std::to_string(bar) + " colour");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: link_receiver NAME WIDTH HEIGHT PICTURES EXPECTED_ADDRESS SOURCE_OUTPUT\n");
        return 2;
    }
    const std::string name = argv[1], address = argv[5], output = argv[6];
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), want = std::atoi(argv[4]);
    if (!NDIlib_initialize()) return 2;
    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&fc);
    const std::string url = WaitListed(finder, name, 15000);
    Check(!url.empty(), "the source is listed");
    Check(url.rfind(address + ":", 0) == 0, "listed at " + address + " (found \"" + url + "\")");

    NDIlib_recv_create_v3_t rc{};
    rc.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    NDIlib_recv_instance_t recv = NDIlib_recv_create_v3(&rc);
    NDIlib_source_t by_name{};
    by_name.p_ndi_name = name.c_str();
    NDIlib_recv_connect(recv, &by_name);
    int got = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(20); got < want && Clock::now() < end;) {
        NDIlib_video_frame_v2_t v{};
        if (NDIlib_recv_capture_v2(recv, &v, nullptr, nullptr, 200) != NDIlib_frame_type_video) continue;
        Check(v.xres == w && v.yres == h, "picture size");
        if (got++ == 0) CheckBars(v);
        NDIlib_recv_free_video_v2(recv, &v);
    }
    Check(got == want, std::to_string(got) + " of " + std::to_string(want) + " pictures");
    NDIlib_tally_t tally{};
    tally.on_program = true;
    Check(NDIlib_recv_set_tally(recv, &tally), "tally sent");
    Check(FileContains(output, "tally: program=on", 10000), "the source reports tally on program");
    NDIlib_recv_performance_t total{}, dropped{};
    NDIlib_recv_get_performance(recv, &total, &dropped);
    std::printf("link_receiver: %s at %s, %d pictures of %dx%d, runtime counters: %lld received, %lld dropped\n",
                name.c_str(), url.c_str(), got, w, h, static_cast<long long>(total.video_frames),
                static_cast<long long>(dropped.video_frames));
    NDIlib_recv_destroy(recv);
    NDIlib_find_destroy(finder);
    NDIlib_destroy();
    return failures ? 1 : 0;
}
