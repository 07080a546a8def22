// Shared pieces of the transport tests: a sender on 127.0.0.1, receivers
// pointed at it by address, and captures with a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "net/tcp.h"
#include "transport/protocol.h"
#include "transport/receiver.h"
#include "transport/sender.h"

namespace testing_transport {

using ndirt::transport::Receiver;
using ndirt::transport::ReceiverOptions;
using ndirt::transport::Sender;
using ndirt::transport::SenderOptions;

// A body store that reads a message's body into one growing buffer.
class VecStore : public ndirt::transport::BodyStore {
public:
    uint8_t* Get(const ndirt::transport::Message&, size_t size) override {
        buf.resize(size);
        return buf.data();
    }
    std::vector<uint8_t> buf;
};

// A peer of the tests that speaks the protocol by hand: after its Hello, the
// message that ends its handshake (the sender counts it as a receiver from
// then on), as a receiver of this runtime sends it.
inline bool FinishHandshake(ndirt::net::TcpSocket& s, uint8_t version) {
    uint8_t ka[ndirt::transport::kHeaderSize];
    const size_t n = ndirt::transport::EncodeKeepAlive(ka);
    ndirt::transport::SetVersion(ka, version);
    return s.WriteAll(ka, n, 2000) == ndirt::net::IoResult::Ok;
}

inline SenderOptions LoopbackOptions() {
    SenderOptions o;
    o.bind_ip = "127.0.0.1";
    o.first_port = 0;  // the system chooses: tests never collide
    o.advertise = false;
    return o;
}

inline std::unique_ptr<Sender> MakeSender(bool clock_video = false, SenderOptions o = LoopbackOptions()) {
    NDIlib_send_create_t c{};
    c.p_ndi_name = "Test";
    c.clock_video = clock_video;
    return Sender::Create(c, o);
}

// A picture over `data` with packed rows, at rate_n/rate_d; everything else zero.
inline NDIlib_video_frame_v2_t VideoFrame(NDIlib_FourCC_video_type_e fourcc, int xres, int yres, uint8_t* data,
                                          int rate_n, int rate_d = 1) {
    NDIlib_video_frame_v2_t f{};
    f.xres = xres;
    f.yres = yres;
    f.FourCC = fourcc;
    f.frame_rate_N = rate_n;
    f.frame_rate_D = rate_d;
    f.p_data = data;
    return f;
}

inline NDIlib_send_instance_t Api(Sender* s) { return reinterpret_cast<NDIlib_send_instance_t>(s); }

inline std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

struct RecvDeleter {
    void operator()(NDIlib_recv_instance_type* r) const { NDIlib_recv_destroy(r); }
};
using RecvPtr = std::unique_ptr<NDIlib_recv_instance_type, RecvDeleter>;

inline RecvPtr MakeReceiver(const std::string& address, NDIlib_recv_color_format_e color,
                            NDIlib_recv_bandwidth_e bw = NDIlib_recv_bandwidth_highest) {
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = color;
    c.bandwidth = bw;
    c.p_ndi_recv_name = "test receiver";
    return RecvPtr(NDIlib_recv_create_v3(&c));
}

// Waits until the sender has n connected receivers.
inline bool WaitConnections(Sender* s, int n, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (s->GetConnections(50) >= n) return true;
    }
    return false;
}

// Captures until a frame of `type` arrives (others are freed) or the time is up.
inline NDIlib_frame_type_e CaptureUntil(NDIlib_recv_instance_t r, NDIlib_frame_type_e type,
                                        NDIlib_video_frame_v2_t* v, NDIlib_audio_frame_v2_t* a,
                                        NDIlib_metadata_frame_t* m, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        NDIlib_video_frame_v2_t vv{};
        NDIlib_audio_frame_v2_t aa{};
        NDIlib_metadata_frame_t mm{};
        NDIlib_frame_type_e t = NDIlib_recv_capture_v2(r, &vv, &aa, &mm, 100);
        if (t == type) {
            if (v) *v = vv;
            else if (t == NDIlib_frame_type_video) NDIlib_recv_free_video_v2(r, &vv);
            if (a) *a = aa;
            else if (t == NDIlib_frame_type_audio) NDIlib_recv_free_audio_v2(r, &aa);
            if (m) *m = mm;
            else if (t == NDIlib_frame_type_metadata) NDIlib_recv_free_metadata(r, &mm);
            return t;
        }
        if (t == NDIlib_frame_type_video) NDIlib_recv_free_video_v2(r, &vv);
        if (t == NDIlib_frame_type_audio) NDIlib_recv_free_audio_v2(r, &aa);
        if (t == NDIlib_frame_type_metadata) NDIlib_recv_free_metadata(r, &mm);
    }
    return NDIlib_frame_type_none;
}

// Sends a UYVY picture of w x h every 20 ms from a thread of its own until destroyed.
class PictureFeeder {
public:
    PictureFeeder(Sender* s, int w, int h) : s_(s), w_(w), h_(h), data_(static_cast<size_t>(w) * h * 2, 0x80) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, w_, h_, data_.data(), 50);
                f.line_stride_in_bytes = w_ * 2;
                NDIlib_send_send_video_v2(Api(s_), &f);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~PictureFeeder() {
        stop_.store(true);
        thread_.join();
    }
    PictureFeeder(const PictureFeeder&) = delete;
    PictureFeeder& operator=(const PictureFeeder&) = delete;

private:
    Sender* s_;
    const int w_, h_;
    std::vector<uint8_t> data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testing_transport
