// An exception thrown on each kind of the runtime's own threads: the process
// lives on, the failure is written on the debug channel, and the instance
// fails the way it does when the network fails (a receiver's error frame and
// reconnection, a sender's connection closed and made again, a coded picture
// dropped), then goes on working. Run in a network namespace of its own (the
// discovery cases speak multicast DNS on its loopback).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug/channel.h"
#include "debug/guard.h"
#include "discovery/unicast.h"
#include "helpers.h"
#include "net/udp.h"
#include "wait_until.h"
#include "debug_lines.h"

using namespace testing_transport;
using namespace ndirt::transport;
namespace debug = ndirt::debug;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kMachine = "FAULTBOX";

// Loopback-only settings for the parts that read them (discovery).
void UseLoopbackSettings() {
    static bool done = false;
    if (done) return;
    static char dir[] = "/tmp/orvelin-fault-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/ndi-config.v1.json";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, R"({"ndi": {"machinename": "%s", "adapters": {"allowed": ["127.0.0.1"]}}})", kMachine);
    std::fclose(f);
    setenv("NDI_CONFIG_DIR", dir, 1);
    std::atexit([] {
        unlink((std::string(dir) + "/ndi-config.v1.json").c_str());
        rmdir(dir);
    });
    done = true;
}

using orvelin::test::DebugLines;

using orvelin::test::WaitFor;

// The line the guard writes for a fault thrown at `where`.
std::string Reported(const std::string& where) {
    return "NDI runtime: " + where + " thread: exception: fault injected at " + where;
}

// What a receiver's application sees, in order.
struct Seen {
    bool error = false;                 // an error frame
    bool video_after_error = false;     // a picture after that error frame
    int videos_after_fault = 0;         // pictures captured once the fault had been thrown
};

void CaptureFor(Receiver& r, const char* where, Seen* seen, const std::function<bool()>& enough, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end && !enough()) {
        NDIlib_video_frame_v2_t v{};
        NDIlib_audio_frame_v2_t a{};
        NDIlib_metadata_frame_t m{};
        const bool thrown = debug::FaultsThrownForTesting(where) > 0;
        const NDIlib_frame_type_e t = r.Capture(&v, &a, &m, 50);
        if (t == NDIlib_frame_type_video) {
            r.FreeVideo(&v);
            if (thrown) ++seen->videos_after_fault;
            if (seen->error) seen->video_after_error = true;
        } else if (t == NDIlib_frame_type_audio) {
            r.FreeAudio(&a);
        } else if (t == NDIlib_frame_type_metadata) {
            r.FreeMetadata(&m);
        } else if (t == NDIlib_frame_type_error) {
            seen->error = true;
        }
    }
}

struct TransportCase {
    const char* where;      // the fault point, named like its thread
    bool coded;             // pictures go compressed (the coder thread runs)
    bool before_connecting; // armed before the receiver connects
    bool error_frame;       // the receiver loses its connection and reports it
};

std::ostream& operator<<(std::ostream& os, const TransportCase& c) { return os << c.where; }

const TransportCase kTransportCases[] = {
    {"receiver", false, false, true},
    {"sender connection reader", false, false, true},
    {"sender connection writer", false, false, true},
    {"sender accept", false, true, false},
    {"sender coder", true, false, false},
};

class TransportThreadFault : public ::testing::TestWithParam<TransportCase> {
protected:
    void SetUp() override { UseLoopbackSettings(); }
    void TearDown() override { debug::ArmFaultForTesting(GetParam().where, 0); }
};

TEST_P(TransportThreadFault, IsReportedAndEndsInTheInstancesOrdinaryFailure) {
    const TransportCase& c = GetParam();
    DebugLines lines;
    SenderOptions so = LoopbackOptions();
    so.machine = kMachine;
    so.ring = false;
    so.compression = c.coded ? Compression::On : Compression::Off;
    auto sender = MakeSender(false, so);
    ASSERT_NE(sender, nullptr);
    PictureFeeder feeder(sender.get(), 64, 36);
    const std::string address = Address(sender->Port());
    NDIlib_recv_create_v3_t rc{};
    rc.source_to_connect_to.p_url_address = address.c_str();
    rc.color_format = NDIlib_recv_color_format_fastest;
    ReceiverOptions ro;
    ro.machine = kMachine;
    ro.ring = false;
    ro.compression = c.coded ? Compression::On : Compression::Off;
    // Short enough that a reader waiting on a quiet receiver passes its fault point soon.
    ro.keepalive_ms = 200;

    if (c.before_connecting) debug::ArmFaultForTesting(c.where, 1);
    Receiver recv(rc, ro);
    Seen seen;
    if (!c.before_connecting) {
        ASSERT_TRUE(WaitConnections(sender.get(), 1, 10000));
        // A picture first, so that the fault lands in a working connection.
        const auto end = Clock::now() + std::chrono::seconds(10);
        NDIlib_video_frame_v2_t v{};
        NDIlib_frame_type_e t = NDIlib_frame_type_none;
        while (Clock::now() < end && (t = recv.Capture(&v, nullptr, nullptr, 100)) != NDIlib_frame_type_video) {
        }
        ASSERT_EQ(t, NDIlib_frame_type_video) << "no picture before the fault";
        recv.FreeVideo(&v);
        if (c.coded) ASSERT_EQ(sender->CodedConnections(), 1);
        debug::ArmFaultForTesting(c.where, 1);
    }
    // The fault is thrown, and then the instance works again: pictures come.
    CaptureFor(recv, c.where, &seen,
               [&] {
                   return debug::FaultsThrownForTesting(c.where) == 1 && seen.videos_after_fault >= 10 &&
                          (!c.error_frame || seen.video_after_error);
               },
               20000);
    EXPECT_EQ(debug::FaultsThrownForTesting(c.where), 1);
    EXPECT_TRUE(WaitFor([&] { return lines.Has(Reported(c.where)); }, 5000)) << lines.All();
    EXPECT_GE(seen.videos_after_fault, 10) << "pictures again after the fault";
    EXPECT_EQ(seen.error, c.error_frame) << "the receiver's error frame";
    if (c.error_frame) EXPECT_TRUE(seen.video_after_error) << "received again after the error frame";
    EXPECT_TRUE(WaitConnections(sender.get(), 1, 10000));
    if (c.coded) {
        EXPECT_GE(sender->CoderDropped(), 1) << "the picture being coded is dropped and counted";
        EXPECT_EQ(sender->CodedConnections(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(EachThread, TransportThreadFault, ::testing::ValuesIn(kTransportCases),
                         [](const auto& info) {
                             std::string n = info.param.where;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// The multicast DNS thread: a source advertised after the fault is still found.
TEST(DiscoveryThreadFault, TheEngineGoesOnFindingSources) {
    UseLoopbackSettings();
    DebugLines lines;
    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t finder = NDIlib_find_create_v2(&fc);
    ASSERT_NE(finder, nullptr);
    debug::ArmFaultForTesting("discovery", 1);
    ASSERT_TRUE(WaitFor([] { return debug::FaultsThrownForTesting("discovery") == 1; }, 10000));
    NDIlib_send_create_t sc{};
    sc.p_ndi_name = "After the fault";
    NDIlib_send_instance_t sender = NDIlib_send_create(&sc);
    ASSERT_NE(sender, nullptr);
    const std::string wanted = std::string(kMachine) + " (After the fault)";
    EXPECT_TRUE(WaitFor(
        [&] {
            uint32_t n = 0;
            const NDIlib_source_t* s = NDIlib_find_get_current_sources(finder, &n);
            for (uint32_t i = 0; i < n; ++i)
                if (s[i].p_ndi_name && wanted == s[i].p_ndi_name) return true;
            return false;
        },
        15000))
        << "not listed after the fault";
    EXPECT_TRUE(lines.Has(Reported("discovery"))) << lines.All();
    NDIlib_send_destroy(sender);
    NDIlib_find_destroy(finder);
    debug::ArmFaultForTesting("discovery", 0);
}

// The unicast DNS-SD worker: it goes on asking the server after the fault.
TEST(DiscoveryThreadFault, TheUnicastWorkerGoesOnAsking) {
    DebugLines lines;
    // The server answers every question "server failure" at once, and counts them.
    ndirt::net::UdpSocket server;
    ASSERT_TRUE(server.Open({127, 0, 0, 1}, 0, false));
    std::atomic<int> questions{0};
    std::atomic<bool> stop{false};
    std::thread answering([&] {
        std::vector<uint8_t> buf(65536);
        std::vector<bool> ready;
        while (!stop.load()) {
            ndirt::net::WaitReadable({&server}, 20, &ready);
            ndirt::net::Ipv4 from;
            uint16_t port = 0;
            for (int got; (got = server.RecvFrom(buf.data(), buf.size(), &from, &port)) >= 12;) {
                ++questions;
                buf[2] |= 0x80;                                      // a response
                buf[3] = static_cast<uint8_t>((buf[3] & 0xF0) | 2);  // SERVFAIL
                server.SendTo(buf.data(), static_cast<size_t>(got), from, port);
            }
        }
    });
    ndirt::discovery::UnicastConfig config;
    config.domain = ndirt::dns::Name::FromText("fault.test.");
    config.server = {{127, 0, 0, 1}, server.LocalPort()};
    config.bind = {127, 0, 0, 1};
    config.poll_min = std::chrono::milliseconds(100);
    config.poll_max = std::chrono::milliseconds(200);
    {
        ndirt::discovery::UnicastSd worker(config, [] {});
        worker.AddBrowser();
        EXPECT_TRUE(WaitFor([&] { return questions.load() > 0; }, 10000)) << "the worker asks the server";
        debug::ArmFaultForTesting("unicast DNS-SD", 1);
        EXPECT_TRUE(WaitFor([] { return debug::FaultsThrownForTesting("unicast DNS-SD") == 1; }, 15000));
        // Thrown between two exchanges: every question before it has been answered.
        const int before = questions.load();
        EXPECT_TRUE(WaitFor([&] { return questions.load() > before; }, 15000)) << "no question after the fault";
        EXPECT_TRUE(lines.Has(Reported("unicast DNS-SD"))) << lines.All();
        worker.RemoveBrowser();
    }
    stop.store(true);
    answering.join();
    debug::ArmFaultForTesting("unicast DNS-SD", 0);
}

}  // namespace
