// The runtime DLL as a program binds to it, under Wine: a sender and a
// receiver in one process over 127.0.0.1. A BGRA picture arrives as sent, a
// UYVY picture arrives converted to BGRX, and tally set on the receiver
// reaches the sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
    NDIlib_send_instance_t send = nullptr;
    NDIlib_recv_instance_t recv = nullptr;
    ~Pair() {
        if (recv) NDIlib_recv_destroy(recv);
        if (send) NDIlib_send_destroy(send);
    }
};

// Stream ports count up from 5961; the one that is ours is the one through
// which our sender sees a receiver.
bool ConnectToOurSender(Pair* p) {
    for (int port = 5961; port < 5961 + 16; ++port) {
        const std::string address = "127.0.0.1:" + std::to_string(port);
        NDIlib_recv_create_v3_t rc{};
        rc.source_to_connect_to.p_url_address = address.c_str();
        rc.color_format = NDIlib_recv_color_format_BGRX_BGRA;
        rc.bandwidth = NDIlib_recv_bandwidth_highest;
        rc.allow_video_fields = true;
        rc.p_ndi_recv_name = "wine receiver";
        p->recv = NDIlib_recv_create_v3(&rc);
        if (!p->recv) return false;
        if (NDIlib_send_get_no_connections(p->send, 1500) > 0) return true;
        NDIlib_recv_destroy(p->recv);
        p->recv = nullptr;
    }
    return false;
}

// Sends the picture until the receiver captures a video frame (the first may
// go out before the connection is fully up).
bool Exchange(Pair* p, const NDIlib_video_frame_v2_t& f, NDIlib_video_frame_v2_t* out) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        NDIlib_send_send_video_v2(p->send, &f);
        NDIlib_frame_type_e t = NDIlib_recv_capture_v2(p->recv, out, nullptr, nullptr, 200);
        if (t == NDIlib_frame_type_video) return true;
    }
    return false;
}

int Clamp(double v) { return static_cast<int>(std::lround(std::min(255.0, std::max(0.0, v)))); }

// The settings that keep the runtime on the loopback adapter are where the
// runtime looks for them; without them nothing may be started.
bool LoopbackSettingsInPlace() {
    const char* dir = std::getenv("NDI_CONFIG_DIR");
    if (!dir || !*dir) return false;
    std::FILE* f = std::fopen((std::string(dir) + "\\ndi-config.v1.json").c_str(), "rb");
    if (!f) return false;
    char text[512] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    return std::string(text, n).find("\"allowed\": [\"127.0.0.1\"]") != std::string::npos;
}

TEST(RuntimeWin, PicturesAndTallyOverLoopback) {
    ASSERT_TRUE(LoopbackSettingsInPlace()) << "NDI_CONFIG_DIR must name a folder whose settings allow 127.0.0.1 only";
    ASSERT_TRUE(NDIlib_initialize());
    {
        Pair p;
        NDIlib_send_create_t sc{};
        sc.p_ndi_name = "Wine loop";
        sc.clock_video = false;
        sc.clock_audio = false;
        p.send = NDIlib_send_create(&sc);
        ASSERT_NE(p.send, nullptr);
        ASSERT_TRUE(ConnectToOurSender(&p));
        // The receiver counts the connection once the sender's welcome is in.
        const auto welcome_end = Clock::now() + std::chrono::seconds(5);
        while (NDIlib_recv_get_no_connections(p.recv) != 1 && Clock::now() < welcome_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(NDIlib_recv_get_no_connections(p.recv), 1);

        const int w = 64, h = 32;
        // BGRA passes through as sent.
        std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<uint8_t>((i * 37 + i / 256) & 0xFF);
        NDIlib_video_frame_v2_t f{};
        f.xres = w;
        f.yres = h;
        f.FourCC = NDIlib_FourCC_video_type_BGRA;
        f.frame_rate_N = 30;
        f.frame_rate_D = 1;
        f.frame_format_type = NDIlib_frame_format_type_progressive;
        f.timecode = 1234;
        f.p_data = bgra.data();
        NDIlib_video_frame_v2_t v{};
        ASSERT_TRUE(Exchange(&p, f, &v));
        EXPECT_EQ(v.FourCC, NDIlib_FourCC_video_type_BGRA);
        ASSERT_EQ(v.xres, w);
        ASSERT_EQ(v.yres, h);
        ASSERT_EQ(v.line_stride_in_bytes, w * 4);
        EXPECT_EQ(v.timecode, 1234);
        EXPECT_TRUE(std::equal(bgra.begin(), bgra.end(), v.p_data));
        NDIlib_recv_free_video_v2(p.recv, &v);

        // UYVY becomes BGRX (BT.601 at this width, studio range): left half
        // one colour, right half another, each checked within 1 per channel.
        struct Yuv {
            int y, u, v;
        } const left{81, 90, 240}, right{145, 54, 34};
        std::vector<uint8_t> uyvy(static_cast<size_t>(w) * h * 2);
        for (int row = 0; row < h; ++row) {
            for (int x = 0; x < w; x += 2) {
                const Yuv& c = x < w / 2 ? left : right;
                uint8_t* q = &uyvy[(static_cast<size_t>(row) * w + x) * 2];
                q[0] = static_cast<uint8_t>(c.u);
                q[1] = static_cast<uint8_t>(c.y);
                q[2] = static_cast<uint8_t>(c.v);
                q[3] = static_cast<uint8_t>(c.y);
            }
        }
        f.FourCC = NDIlib_FourCC_video_type_UYVY;
        f.p_data = uyvy.data();
        // Drain what the first exchange may have left queued.
        while (NDIlib_recv_capture_v2(p.recv, &v, nullptr, nullptr, 0) == NDIlib_frame_type_video)
            NDIlib_recv_free_video_v2(p.recv, &v);
        v = NDIlib_video_frame_v2_t{};
        const auto end = Clock::now() + std::chrono::seconds(10);
        bool got = false;
        while (!got && Clock::now() < end) {
            ASSERT_TRUE(Exchange(&p, f, &v));
            got = v.FourCC == NDIlib_FourCC_video_type_BGRX;
            if (!got) NDIlib_recv_free_video_v2(p.recv, &v);
        }
        ASSERT_TRUE(got);
        ASSERT_EQ(v.xres, w);
        ASSERT_EQ(v.yres, h);
        ASSERT_EQ(v.line_stride_in_bytes, w * 4);
        for (const int x : {0, w / 2 - 1, w / 2, w - 1}) {
            const Yuv& c = x < w / 2 ? left : right;
            const double yy = 1.164 * (c.y - 16), cb = c.u - 128, cr = c.v - 128;
            const int want[3] = {Clamp(yy + 2.018 * cb), Clamp(yy - 0.391 * cb - 0.813 * cr), Clamp(yy + 1.596 * cr)};
            for (const int row : {0, h / 2, h - 1}) {
                const uint8_t* px = v.p_data + static_cast<size_t>(row) * v.line_stride_in_bytes + x * 4;
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(px[k], want[k], 1) << "x " << x << " row " << row << " channel " << k;
            }
        }
        NDIlib_recv_free_video_v2(p.recv, &v);

        // Tally from the receiver reaches the sender.
        NDIlib_tally_t tally{};
        tally.on_program = true;
        EXPECT_TRUE(NDIlib_recv_set_tally(p.recv, &tally));
        NDIlib_tally_t seen{};
        const auto tally_end = Clock::now() + std::chrono::seconds(5);
        while (!seen.on_program && Clock::now() < tally_end) NDIlib_send_get_tally(p.send, &seen, 200);
        EXPECT_TRUE(seen.on_program);
        EXPECT_FALSE(seen.on_preview);
    }
    NDIlib_destroy();
}

}  // namespace
