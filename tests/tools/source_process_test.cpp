// The real orvelin-source program, run as a child process in this test's
// network namespace: found by name, its bars arrive at a receiver, it prints
// the connection and tally changes, it stops by itself at its frame limit,
// it rejects bad options, and on SIGTERM it withdraws its advertisement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "child_process.h"
#include "options.h"
#include "picture.h"

using namespace orvelin::source;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMachine = "TOOLHOST";

// Settings that keep the runtime on loopback, with a known machine name;
// the children inherit them.
void UseLoopbackSettings() {
    static bool done = false;
    if (done) return;
    char dir[] = "/tmp/orvelin-tools-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ndi-config.v1.json";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, R"({"ndi": {"machinename": "%s", "adapters": {"allowed": ["127.0.0.1"]}}})", kMachine);
    std::fclose(f);
    setenv("NDI_CONFIG_DIR", dir, 1);
    done = true;
}

// orvelin-source as a child process.
class Source : public Child {
public:
    explicit Source(const std::vector<std::string>& args) : Child(ORVELIN_SOURCE, args) {}
};

bool Listed(NDIlib_find_instance_t finder, const std::string& name) {
    uint32_t n = 0;
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(finder, &n);
    for (uint32_t i = 0; i < n; ++i)
        if (name == s[i].p_ndi_name) return true;
    return false;
}

// Waits until the finder lists (or no longer lists) the name.
bool WaitListed(NDIlib_find_instance_t finder, const std::string& name, bool listed, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Listed(finder, name) != listed) {
        if (Clock::now() >= end) return false;
        NDIlib_find_wait_for_sources(finder, 50);
    }
    return true;
}

// The next video frame of the given size (others are given back).
bool CaptureVideo(NDIlib_recv_instance_t r, int w, int h, NDIlib_video_frame_v2_t* v, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
        if (NDIlib_recv_capture_v2(r, v, nullptr, nullptr, 100) != NDIlib_frame_type_video) continue;
        if (v->xres == w && v->yres == h) return true;
        NDIlib_recv_free_video_v2(r, v);
    }
    return false;
}

struct Case {
    const char* fourcc;
    int tolerance;  // per channel, after the receiver's conversion to BGRA
};

class SourceProcess : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        UseLoopbackSettings();
        ASSERT_TRUE(NDIlib_initialize());
    }
    void TearDown() override { NDIlib_destroy(); }
};

TEST_P(SourceProcess, SendsBarsReportsTallyAndWithdrawsOnSigterm) {
    const Case c = GetParam();
    const int w = 320, h = 180;
    const std::string name = std::string("Bars ") + c.fourcc;
    const std::string full = std::string(kMachine) + " (" + name + ")";
    Source source({"--name", name, "--size", "320x180", "--rate", "30000/1001", "--fourcc", c.fourcc, "--frames",
                   "900", "--audio", "--metadata"});
    ASSERT_FALSE(source.WaitFor("sending", 5000).empty()) << source.Rest(100);

    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&fc);
    ASSERT_NE(finder, nullptr);
    ASSERT_TRUE(WaitListed(finder, full, true, 5000)) << full;

    NDIlib_recv_create_v3_t rc{};
    rc.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    NDIlib_recv_instance_t recv = NDIlib_recv_create_v3(&rc);
    ASSERT_NE(recv, nullptr);
    NDIlib_source_t by_name{};
    by_name.p_ndi_name = full.c_str();
    NDIlib_recv_connect(recv, &by_name);

    NDIlib_video_frame_v2_t v{};
    ASSERT_TRUE(CaptureVideo(recv, w, h, &v, 5000));
    EXPECT_TRUE(v.FourCC == NDIlib_FourCC_video_type_BGRA || v.FourCC == NDIlib_FourCC_video_type_BGRX);
    EXPECT_EQ(v.frame_rate_N, 30000);
    EXPECT_EQ(v.frame_rate_D, 1001);
    const int stride = v.line_stride_in_bytes ? v.line_stride_in_bytes : w * 4;
    for (int bar = 0; bar < kBarCount; ++bar) {
        const int x = (BarLeft(bar, w) + BarLeft(bar + 1, w)) / 2;
        const int y = BarsHeight(h) / 2;
        const uint8_t* px = v.p_data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
        EXPECT_NEAR(px[0], kBarColours[bar].b, c.tolerance) << "bar " << bar;
        EXPECT_NEAR(px[1], kBarColours[bar].g, c.tolerance) << "bar " << bar;
        EXPECT_NEAR(px[2], kBarColours[bar].r, c.tolerance) << "bar " << bar;
    }
    // The bottom third moves: a later picture differs there.
    std::vector<uint8_t> bottom(v.p_data + static_cast<size_t>(BarsHeight(h)) * stride, v.p_data + static_cast<size_t>(h) * stride);
    NDIlib_recv_free_video_v2(recv, &v);
    ASSERT_TRUE(CaptureVideo(recv, w, h, &v, 2000));
    EXPECT_NE(std::memcmp(bottom.data(), v.p_data + static_cast<size_t>(BarsHeight(h)) * stride, bottom.size()), 0);
    NDIlib_recv_free_video_v2(recv, &v);

    // The tone and the metadata come along.
    bool audio = false, metadata = false;
    for (const auto end = Clock::now() + std::chrono::seconds(3); (!audio || !metadata) && Clock::now() < end;) {
        NDIlib_audio_frame_v2_t a{};
        NDIlib_metadata_frame_t m{};
        switch (NDIlib_recv_capture_v2(recv, &v, &a, &m, 100)) {
            case NDIlib_frame_type_video:
                NDIlib_recv_free_video_v2(recv, &v);
                break;
            case NDIlib_frame_type_audio:
                audio = true;
                EXPECT_EQ(a.sample_rate, 48000);
                EXPECT_EQ(a.no_channels, 2);
                EXPECT_TRUE(a.no_samples == 1601 || a.no_samples == 1602) << a.no_samples;
                NDIlib_recv_free_audio_v2(recv, &a);
                break;
            case NDIlib_frame_type_metadata:
                metadata = true;
                EXPECT_EQ(std::string(m.p_data).rfind("<orvelin_frame number=\"", 0), 0u) << m.p_data;
                NDIlib_recv_free_metadata(recv, &m);
                break;
            default:
                break;
        }
    }
    EXPECT_TRUE(audio);
    EXPECT_TRUE(metadata);

    EXPECT_FALSE(source.WaitFor("connections: 1", 3000).empty()) << source.Output();
    NDIlib_tally_t tally{};
    tally.on_program = true;
    EXPECT_TRUE(NDIlib_recv_set_tally(recv, &tally));
    EXPECT_FALSE(source.WaitFor("tally: program=on preview=off", 3000).empty()) << source.Output();
    tally.on_program = false;
    tally.on_preview = true;
    EXPECT_TRUE(NDIlib_recv_set_tally(recv, &tally));
    EXPECT_FALSE(source.WaitFor("tally: program=off preview=on", 3000).empty()) << source.Output();

    // SIGTERM: the advertisement goes, then the process.
    const auto killed = Clock::now();
    source.Signal(SIGTERM);
    // Without a goodbye the entry would stay for its TTL of minutes; a few
    // seconds leave room for a busy machine.
    EXPECT_TRUE(WaitListed(finder, full, false, 5000)) << "the source did not withdraw its advertisement";
    const auto gone_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    RecordProperty("withdrawn_ms", static_cast<int>(gone_ms));
    EXPECT_EQ(source.Wait(5000), 0);
    EXPECT_NE(source.Rest(500).find("stopped: withdrawn after"), std::string::npos) << source.Output();

    NDIlib_recv_destroy(recv);
    NDIlib_find_destroy(finder);
}

INSTANTIATE_TEST_SUITE_P(Table, SourceProcess, ::testing::Values(Case{"BGRA", 0}, Case{"UYVY", 2}, Case{"I420", 2}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.fourcc); });

TEST(SourceProgram, StopsByItselfAtTheFrameLimit) {
    UseLoopbackSettings();
    Source source({"--name", "Limited", "--size", "64x36", "--rate", "60", "--frames", "6"});
    EXPECT_EQ(source.Wait(5000), 0);
    const std::string out = source.Rest(500);
    EXPECT_NE(out.find("sending \"Limited\": 64x36 UYVY at 60/1 (60 fps)"), std::string::npos) << out;
    EXPECT_NE(out.find("done: withdrawn after 6 frames"), std::string::npos) << out;
}

TEST(SourceProgram, BadOptionsGiveTheReasonTheUsageAndStatusTwo) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } kCases[] = {
        {{"--rate", "30000/0"}, "bad --rate '30000/0'"},
        {{"--fourcc", "YUY2"}, "bad --fourcc 'YUY2'"},
        {{"--size", "99x99", "--fourcc", "NV12"}, "the width must be even for NV12"},
        {{"--what"}, "unknown option '--what'"},
    };
    for (const auto& c : kCases) {
        Source source(c.args);
        EXPECT_EQ(source.Wait(5000), 2) << c.says;
        const std::string out = source.Rest(500);
        EXPECT_NE(out.find(std::string("orvelin-source: ") + c.says), std::string::npos) << out;
        EXPECT_NE(out.find("Usage: orvelin-source"), std::string::npos) << out;
    }
    Source help({"--help"});
    EXPECT_EQ(help.Wait(5000), 0);
    EXPECT_NE(help.Rest(500).find("--fourcc CODE"), std::string::npos);
}

}  // namespace
