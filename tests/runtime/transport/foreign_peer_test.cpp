// A listed source whose stream does not speak our protocol (a sender made
// with other NDI software): the receiver says so once on the debug channel,
// with the source and its address, and keeps retrying at the backoff's pace
// instead of hammering the peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "debug/channel.h"
#include "discovery/discovery.h"
#include "net/tcp.h"
#include "transport/receiver.h"

using ndirt::net::IoResult;
using ndirt::net::TcpSocket;
using ndirt::transport::Receiver;
using ndirt::transport::ReceiverOptions;

namespace {

// How the peer treats each connection.
enum class Way { kHttp, kSilent, kHangUp };

// Accepts every connection and answers it its way (an HTTP error, nothing
// at all while the receiver waits, or closing at once), counting the
// connections, until stopped.
class ForeignPeer {
public:
    explicit ForeignPeer(Way way = Way::kHttp) : way_(way), listener_(TcpSocket::Listen("127.0.0.1", 0, 1, &port_)) {
        thread_ = std::thread([this] { Serve(); });
    }
    ~ForeignPeer() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void Serve() {
        const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        while (!stop_) {
            TcpSocket peer;
            if (listener_.Accept(&peer, 50) != IoResult::Ok) continue;
            ++connections_;
            if (way_ == Way::kHttp) peer.WriteAll(answer, sizeof(answer) - 1, 1000);
            if (way_ == Way::kSilent) held_.push_back(std::move(peer));  // until the receiver gives up
            peer.Close();
        }
    }
    const Way way_;
    uint16_t port_ = 0;
    TcpSocket listener_;
    std::vector<TcpSocket> held_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace

struct Case {
    Way way;
    const char* says;
};
class ForeignPeerWays : public ::testing::TestWithParam<Case> {};

TEST_P(ForeignPeerWays, IsReportedOnceWithItsAddressAndRetriedAtTheBackoffsPace) {
    const Case c = GetParam();
    std::mutex m;
    std::vector<std::string> lines;
    ndirt::debug::SetSinkForTesting([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
    });

    ForeignPeer peer(c.way);
    ASSERT_NE(peer.port(), 0);
    auto ad = ndirt::discovery::Advertise(std::string("Other Vendor ") + std::to_string(static_cast<int>(c.way)),
                                          peer.port(), nullptr);
    ASSERT_NE(ad, nullptr);
    for (int i = 0; i < 100 && !ad->Announced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ad->Announced());
    const std::string name = ad->FullName();

    NDIlib_recv_create_v3_t rc{};
    rc.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    ReceiverOptions o;
    o.handshake_ms = 500;
    o.backoff_min_ms = 100;
    o.backoff_max_ms = 2000;
    Receiver recv(rc, o);
    NDIlib_source_t src{};
    src.p_ndi_name = name.c_str();
    recv.Connect(&src);

    // About five seconds of retries: with the backoff doubling from 100 ms up
    // to 2 s that is some six or seven attempts; without it, hundreds.
    NDIlib_frame_type_e seen = NDIlib_frame_type_none;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        NDIlib_frame_type_e t = recv.Capture(&v, nullptr, nullptr, 100);
        if (t != NDIlib_frame_type_none) seen = t;
    }
    const int tries = peer.connections();
    ndirt::debug::SetSinkForTesting(nullptr);

    EXPECT_EQ(seen, NDIlib_frame_type_none) << "never connected, so no error frame and no status change";
    EXPECT_EQ(recv.Connections(), 0);
    EXPECT_GE(tries, 3) << "it keeps trying";
    EXPECT_LE(tries, 15) << "it tries no faster than the backoff";
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(lines.size(), 1u) << "reported once, however often it was tried";
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    EXPECT_NE(lines[0].find(address), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(name), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("other NDI software"), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Ways, ForeignPeerWays,
                         ::testing::Values(Case{Way::kHttp, "not this runtime's stream protocol"},
                                           Case{Way::kSilent, "did not answer the stream handshake"},
                                           Case{Way::kHangUp, "closed the connection during the stream handshake"}));
