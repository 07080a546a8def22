// handshake_bench [SECONDS]
//
// A sender of 1080p UYVY pictures, as fast as they go, to one receiver over
// TCP (127.0.0.1, no shared-memory ring), first with nothing else, then under
// each connection attack: 48 connections from one other address, or 12 from
// each of four, that stay idle, send half a Hello, or send a Hello and
// nothing more, each reopened as soon as the sender closes it. Last, the
// attack from the receiver's own address (where no share per address can
// tell them apart). Per case, beside the unattacked figures of the same run:
// the receiver's time from its creation to its first picture, its pictures
// per second over SECONDS (default 5), and how many connections a second
// the sender's handshake budget ended (the attack's rate). Run it inside
// scripts/netns-run.sh: the attack comes from 127.0.0.2 and up. The
// unattacked case runs first and again last, to show how far the machine's
// load moved meanwhile.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attack.h"
#include "pixels/formats.h"
#include "transport/receiver.h"
#include "transport/sender.h"

using namespace ndirt;
using namespace testing_transport;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Attack {
    const char* name;
    Cheap kind;
    int first_address, addresses, each;
};

struct Figures {
    double first_ms = -1;  // -1: no picture at all
    double fps = 0;
    double ended_per_s = 0;
};

Figures Run(const Attack* a, double seconds) {
    transport::SenderOptions so;
    so.bind_ip = "127.0.0.1";
    so.first_port = 0;
    so.advertise = false;
    so.compression = transport::Compression::Off;
    NDIlib_send_create_t sc{};
    sc.p_ndi_name = "Bench";
    auto sender = transport::Sender::Create(sc, so);
    if (!sender) return {};
    std::unique_ptr<ConnectionAttack> attack;
    if (a) {
        std::vector<std::string> from;
        for (int i = 0; i < a->addresses; ++i) from.push_back("127.0.0." + std::to_string(a->first_address + i));
        attack = std::make_unique<ConnectionAttack>(sender->Port(), from, a->each, a->kind);
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (attack->Opened() < 2 * a->addresses * a->each && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<uint8_t> pixels(pixels::PictureSize(pixels::kUYVY, 1920, 1080), 0x60);
    NDIlib_video_frame_v2_t f{};
    f.xres = 1920;
    f.yres = 1080;
    f.FourCC = NDIlib_FourCC_video_type_UYVY;
    f.frame_rate_N = 60;
    f.frame_rate_D = 1;
    f.p_data = pixels.data();
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        while (!stop.load()) sender->SendVideo(f);  // unclocked: as fast as it goes
    });
    const std::string address = "127.0.0.1:" + std::to_string(sender->Port());
    NDIlib_recv_create_v3_t rc{};
    rc.source_to_connect_to.p_url_address = address.c_str();
    rc.color_format = NDIlib_recv_color_format_UYVY_BGRA;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    transport::ReceiverOptions ro;
    ro.ring = false;
    const auto t0 = Clock::now();
    Figures out;
    {
        transport::Receiver recv(rc, ro);
        NDIlib_video_frame_v2_t v{};
        const auto give_up = t0 + std::chrono::duration<double>(seconds + 10);
        while (Clock::now() < give_up) {
            if (recv.Capture(&v, nullptr, nullptr, 100) != NDIlib_frame_type_video) continue;
            recv.FreeVideo(&v);
            out.first_ms = Seconds(Clock::now() - t0) * 1000;
            break;
        }
        if (out.first_ms >= 0) {
            const int64_t ended0 = sender->HandshakesRefused() + sender->HandshakesExpired();
            const auto m0 = Clock::now();
            const auto m1 = m0 + std::chrono::duration<double>(seconds);
            int64_t got = 0;
            while (Clock::now() < m1) {
                if (recv.Capture(&v, nullptr, nullptr, 100) != NDIlib_frame_type_video) continue;
                recv.FreeVideo(&v);
                ++got;
            }
            const double span = Seconds(Clock::now() - m0);
            out.fps = got / span;
            out.ended_per_s = (sender->HandshakesRefused() + sender->HandshakesExpired() - ended0) / span;
        }
    }
    stop.store(true);
    sending.join();
    if (attack) attack->Stop();
    return out;
}

std::string Ms(double ms) {
    char b[32];
    if (ms < 0) return "never";
    std::snprintf(b, sizeof b, "%.1f ms", ms);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const Attack attacks[] = {
        {"idle, 1 address x 48", Cheap::Idle, 2, 1, 48},
        {"half Hello, 1 address x 48", Cheap::HalfHello, 2, 1, 48},
        {"Hello only, 1 address x 48", Cheap::HelloOnly, 2, 1, 48},
        {"idle, 4 addresses x 12", Cheap::Idle, 2, 4, 12},
        {"half Hello, 4 addresses x 12", Cheap::HalfHello, 2, 4, 12},
        {"Hello only, 4 addresses x 12", Cheap::HelloOnly, 2, 4, 12},
        {"Hello only, receiver's own address x 48", Cheap::HelloOnly, 1, 1, 48},
    };
    std::printf("handshake_bench: 1080p UYVY over TCP to one receiver, %.0f s per case\n", seconds);
    const Figures base = Run(nullptr, seconds);
    std::printf("%-42s first picture %10s   %7.1f pictures/s\n", "no attack (baseline)", Ms(base.first_ms).c_str(),
                base.fps);
    for (const Attack& a : attacks) {
        const Figures f = Run(&a, seconds);
        std::printf("%-42s first picture %10s   %7.1f pictures/s (baseline %.1f, %.0f %%)   budget ended %.0f/s\n",
                    a.name, Ms(f.first_ms).c_str(), f.fps, base.fps, base.fps > 0 ? 100.0 * f.fps / base.fps : 0.0,
                    f.ended_per_s);
        std::fflush(stdout);
    }
    // Once more without an attack: how far the machine's own load moved the baseline meanwhile.
    const Figures again = Run(nullptr, seconds);
    std::printf("%-42s first picture %10s   %7.1f pictures/s (baseline %.1f)\n", "no attack (again, last)",
                Ms(again.first_ms).c_str(), again.fps, base.fps);
    return 0;
}
