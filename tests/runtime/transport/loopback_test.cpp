// A sender and receivers in one process over 127.0.0.1: every video format,
// audio, metadata, tally, bandwidth choices, queues and counters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "helpers.h"
#include "pixels/convert.h"
#include "pixels/formats.h"
#include "transport/clock.h"

using namespace testing_transport;
namespace px = ndirt::pixels;

namespace {

std::vector<uint8_t> Noise(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::string Name(uint32_t f) { return std::string(reinterpret_cast<const char*>(&f), 4); }

const uint32_t kAllFormats[] = {px::kUYVY, px::kUYVA, px::kP216, px::kPA16, px::kNV12, px::kI420,
                                px::kYV12, px::kBGRA, px::kBGRX, px::kRGBA, px::kRGBX};

}  // namespace

struct VideoCase {
    uint32_t fourcc;
    NDIlib_recv_color_format_e color;
};

class VideoExchange : public ::testing::TestWithParam<VideoCase> {};

// The application gets what its colour format asks for: the sent bytes when
// they already are that format, else the conversion of them; rows packed.
TEST_P(VideoExchange, ArrivesInTheAskedFormat) {
    const VideoCase c = GetParam();
    auto sender = MakeSender();
    ASSERT_TRUE(sender);
    auto recv = MakeReceiver(Address(sender->Port()), c.color);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));

    const int w = 1280, h = 8;  // wide enough for BT.709
    // Packed rows go out straight from this memory; padded ones by way of a packed copy.
    const bool padded = c.color != NDIlib_recv_color_format_fastest;
    const size_t stride = px::PackedStride(c.fourcc, w) + (padded ? 64 : 0);
    auto pixels = Noise(px::PictureSize(c.fourcc, w, h, stride), c.fourcc);
    NDIlib_video_frame_v2_t f{};
    f.xres = w;
    f.yres = h;
    f.FourCC = static_cast<NDIlib_FourCC_video_type_e>(c.fourcc);
    f.frame_rate_N = 60000;
    f.frame_rate_D = 1001;
    f.frame_format_type = NDIlib_frame_format_type_progressive;
    f.timecode = 123456789;
    f.p_data = pixels.data();
    f.line_stride_in_bytes = static_cast<int>(stride);
    f.p_metadata = "<frame n=\"1\"/>";
    const int64_t before = ndirt::transport::NowUtc100ns();
    NDIlib_send_send_video_v2(Api(sender.get()), &f);
    const int64_t after = ndirt::transport::NowUtc100ns();

    NDIlib_video_frame_v2_t got{};
    ASSERT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_video, &got, nullptr, nullptr), NDIlib_frame_type_video);
    const uint32_t expect = px::DeliveredFormat(c.color, c.fourcc);
    EXPECT_EQ(static_cast<uint32_t>(got.FourCC), expect) << Name(got.FourCC);
    EXPECT_EQ(got.xres, w);
    EXPECT_EQ(got.yres, h);
    EXPECT_EQ(got.frame_rate_N, 60000);
    EXPECT_EQ(got.frame_rate_D, 1001);
    EXPECT_EQ(got.timecode, 123456789);
    EXPECT_GE(got.timestamp, before);
    EXPECT_LE(got.timestamp, after);
    EXPECT_EQ(got.line_stride_in_bytes, static_cast<int>(px::PackedStride(expect, w)));
    ASSERT_NE(got.p_metadata, nullptr);
    EXPECT_STREQ(got.p_metadata, "<frame n=\"1\"/>");

    std::vector<uint8_t> want(px::PictureSize(expect, w, h));
    ASSERT_TRUE(px::Convert(px::Picture{c.fourcc, pixels.data(), stride, w, h}, expect, want.data()));
    EXPECT_EQ(0, std::memcmp(got.p_data, want.data(), want.size()));
    NDIlib_recv_free_video_v2(recv.get(), &got);
}

std::vector<VideoCase> VideoCases() {
    std::vector<VideoCase> v;
    for (uint32_t f : kAllFormats) {
        v.push_back({f, NDIlib_recv_color_format_fastest});
        v.push_back({f, NDIlib_recv_color_format_BGRX_BGRA});
    }
    v.push_back({px::kNV12, NDIlib_recv_color_format_UYVY_BGRA});
    v.push_back({px::kUYVA, NDIlib_recv_color_format_UYVY_RGBA});
    v.push_back({px::kBGRX, NDIlib_recv_color_format_RGBX_RGBA});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoExchange, ::testing::ValuesIn(VideoCases()),
                         [](const ::testing::TestParamInfo<VideoCase>& i) {
                             return Name(i.param.fourcc) + "_wish" + std::to_string(i.param.color);
                         });

TEST(Loopback, AudioAndMetadataArriveAndNullRecordsStillReportThem) {
    auto sender = MakeSender();
    auto recv = MakeReceiver(Address(sender->Port()), NDIlib_recv_color_format_BGRX_BGRA);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));

    const int channels = 3, samples = 480, stride = samples * 4 + 32;
    std::vector<float> planes(static_cast<size_t>(stride / 4) * channels);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i) planes[static_cast<size_t>(c * stride / 4 + i)] = c * 1000.0f + i * 0.5f;
    NDIlib_audio_frame_v2_t a{};
    a.sample_rate = 48000;
    a.no_channels = channels;
    a.no_samples = samples;
    a.timecode = INT64_MAX;  // the runtime makes one
    a.p_data = planes.data();
    a.channel_stride_in_bytes = stride;
    const int64_t before = ndirt::transport::NowUtc100ns();
    NDIlib_send_send_audio_v2(Api(sender.get()), &a);
    char text[] = "<ptz zoom=\"0.5\"/>";
    NDIlib_metadata_frame_t m{0, 77, text};
    NDIlib_send_send_metadata(Api(sender.get()), &m);

    NDIlib_audio_frame_v2_t ga{};
    ASSERT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_audio, nullptr, &ga, nullptr), NDIlib_frame_type_audio);
    EXPECT_EQ(ga.sample_rate, 48000);
    EXPECT_EQ(ga.no_channels, channels);
    EXPECT_EQ(ga.no_samples, samples);
    EXPECT_EQ(ga.channel_stride_in_bytes, samples * 4);
    EXPECT_GE(ga.timecode, before);
    EXPECT_GE(ga.timestamp, before);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; i += 37)
            ASSERT_EQ(ga.p_data[c * samples + i], c * 1000.0f + i * 0.5f);
    NDIlib_recv_free_audio_v2(recv.get(), &ga);

    NDIlib_metadata_frame_t gm{};
    ASSERT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_metadata, nullptr, nullptr, &gm), NDIlib_frame_type_metadata);
    EXPECT_STREQ(gm.p_data, text);
    EXPECT_EQ(gm.length, static_cast<int>(sizeof text));
    EXPECT_EQ(gm.timecode, 77);
    NDIlib_recv_free_metadata(recv.get(), &gm);

    // Without records the kinds are still reported, with nothing to free.
    NDIlib_send_send_audio_v2(Api(sender.get()), &a);
    NDIlib_send_send_metadata(Api(sender.get()), &m);
    EXPECT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_audio, nullptr, nullptr, nullptr), NDIlib_frame_type_audio);
    NDIlib_frame_type_e t = NDIlib_recv_capture_v2(recv.get(), nullptr, nullptr, nullptr, 2000);
    EXPECT_EQ(t, NDIlib_frame_type_metadata);
    NDIlib_recv_performance_t total{}, dropped{};
    NDIlib_recv_get_performance(recv.get(), &total, &dropped);
    EXPECT_EQ(total.audio_frames, 2);
    EXPECT_EQ(total.metadata_frames, 2);
    EXPECT_EQ(dropped.audio_frames, 0);
}

TEST(Loopback, TallyFromTheReceiverReachesTheSender) {
    auto sender = MakeSender();
    NDIlib_recv_create_v3_t c{};
    c.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    RecvPtr recv(NDIlib_recv_create_v3(&c));
    NDIlib_tally_t on{true, false};
    EXPECT_FALSE(NDIlib_recv_set_tally(recv.get(), &on));  // not connected
    const std::string address = Address(sender->Port());
    NDIlib_source_t src{};
    src.p_url_address = address.c_str();
    NDIlib_recv_connect(recv.get(), &src);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    // The tally set before connecting was sent on connecting.
    NDIlib_tally_t seen{};
    bool changed = NDIlib_send_get_tally(Api(sender.get()), &seen, 2000);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(seen.on_program);
    EXPECT_FALSE(seen.on_preview);

    // Wait for the receiver to know it is connected, then change the tally.
    for (int i = 0; i < 100 && NDIlib_recv_get_no_connections(recv.get()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NDIlib_tally_t both{false, true};
    EXPECT_TRUE(NDIlib_recv_set_tally(recv.get(), &both));
    EXPECT_TRUE(NDIlib_send_get_tally(Api(sender.get()), &seen, 2000));
    EXPECT_FALSE(seen.on_program);
    EXPECT_TRUE(seen.on_preview);
    EXPECT_FALSE(NDIlib_send_get_tally(Api(sender.get()), &seen, 0));  // nothing new

    // Leaving clears it.
    NDIlib_recv_connect(recv.get(), nullptr);
    EXPECT_TRUE(NDIlib_send_get_tally(Api(sender.get()), &seen, 3000));
    EXPECT_FALSE(seen.on_preview);
    EXPECT_EQ(NDIlib_send_get_no_connections(Api(sender.get()), 0), 0);
    EXPECT_FALSE(NDIlib_recv_set_tally(recv.get(), &both));
}

struct BandwidthCase {
    NDIlib_recv_bandwidth_e bw;
    bool video, audio;
    int max_width;
};

class Bandwidth : public ::testing::TestWithParam<BandwidthCase> {};

TEST_P(Bandwidth, GetsWhatItAskedFor) {
    const BandwidthCase c = GetParam();
    auto sender = MakeSender();
    auto recv = MakeReceiver(Address(sender->Port()), NDIlib_recv_color_format_fastest, c.bw);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    const int w = 1920, h = 1080;
    std::vector<uint8_t> uyvy(px::PictureSize(px::kUYVY, w, h), 128);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, w, h, uyvy.data(), 30);
    std::vector<float> samples(480, 0.25f);
    NDIlib_audio_frame_v2_t a{48000, 1, 480, 0, samples.data(), 0, nullptr, 0};
    char text[] = "<m/>";
    NDIlib_metadata_frame_t m{0, 0, text};
    NDIlib_send_send_video_v2(Api(sender.get()), &f);
    NDIlib_send_send_audio_v2(Api(sender.get()), &a);
    NDIlib_send_send_metadata(Api(sender.get()), &m);

    // Metadata goes last on the wire; once it is here everything sent is here.
    int videos = 0, audios = 0, width = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool meta = false;
    while (!meta && std::chrono::steady_clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        NDIlib_audio_frame_v2_t aa{};
        NDIlib_metadata_frame_t mm{};
        switch (NDIlib_recv_capture_v2(recv.get(), &v, &aa, &mm, 100)) {
            case NDIlib_frame_type_video:
                ++videos;
                width = v.xres;
                NDIlib_recv_free_video_v2(recv.get(), &v);
                break;
            case NDIlib_frame_type_audio:
                ++audios;
                NDIlib_recv_free_audio_v2(recv.get(), &aa);
                break;
            case NDIlib_frame_type_metadata:
                meta = true;
                NDIlib_recv_free_metadata(recv.get(), &mm);
                break;
            default:
                break;
        }
    }
    ASSERT_TRUE(meta);
    EXPECT_EQ(videos, c.video ? 1 : 0);
    EXPECT_EQ(audios, c.audio ? 1 : 0);
    if (c.video) {
        EXPECT_LE(width, c.max_width);
        EXPECT_GT(width, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, Bandwidth,
                         ::testing::Values(BandwidthCase{NDIlib_recv_bandwidth_highest, true, true, 1920},
                                           BandwidthCase{NDIlib_recv_bandwidth_lowest, true, true, 640},
                                           BandwidthCase{NDIlib_recv_bandwidth_audio_only, false, true, 0},
                                           BandwidthCase{NDIlib_recv_bandwidth_metadata_only, false, false, 0}));

// An application that never captures: the queue keeps the newest frames,
// drops and counts the rest, and memory stays bounded.
TEST(Loopback, ReceiverThatNeverCapturesStaysBounded) {
    auto sender = MakeSender();
    NDIlib_recv_create_v3_t c{};
    const std::string address = Address(sender->Port());
    c.source_to_connect_to.p_url_address = address.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    ReceiverOptions ro;
    Receiver recv(c, ro);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    const int w = 1920, h = 1080;
    const size_t frame = px::PictureSize(px::kBGRA, w, h);
    std::vector<uint8_t> pixels(frame, 7);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRA, w, h, pixels.data(), 60);
    const int frames = 30;
    for (int i = 0; i < frames; ++i) {
        f.timecode = i;
        sender->SendVideo(f);
        // One at a time, so that the sender's own queue never drops.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        NDIlib_recv_performance_t total{};
        do {
            recv.GetPerformance(&total, nullptr);
        } while (total.video_frames < i + 1 && std::chrono::steady_clock::now() < end &&
                 (std::this_thread::sleep_for(std::chrono::milliseconds(1)), true));
        ASSERT_EQ(total.video_frames, i + 1);
    }
    NDIlib_recv_performance_t total{}, dropped{};
    recv.GetPerformance(&total, &dropped);
    EXPECT_EQ(total.video_frames, frames);
    EXPECT_EQ(dropped.video_frames, frames - static_cast<int64_t>(ro.max_video));
    EXPECT_LE(recv.PoolBytes(), (ro.max_video + 2) * (frame + 1024));
    // What is left are the newest frames, oldest first.
    for (size_t k = 0; k < ro.max_video; ++k) {
        NDIlib_video_frame_v2_t v{};
        ASSERT_EQ(recv.Capture(&v, nullptr, nullptr, 0), NDIlib_frame_type_video);
        EXPECT_EQ(v.timecode, frames - static_cast<int64_t>(ro.max_video) + static_cast<int64_t>(k));
        recv.FreeVideo(&v);
    }
    EXPECT_EQ(recv.Capture(nullptr, nullptr, nullptr, 0), NDIlib_frame_type_none);
}

// A receiver that stops reading its socket does not hold up the sender or the
// other receivers.
TEST(Loopback, StuckReceiverSlowsNobody) {
    auto sender = MakeSender();
    const std::string address = Address(sender->Port());
    // The stuck one: says hello, then never reads.
    ndirt::net::IoResult io;
    auto stuck = ndirt::net::TcpSocket::Connect(address, 2000, &io);
    ASSERT_TRUE(stuck.Valid());
    uint8_t hello[64];
    size_t n = ndirt::transport::EncodeHello(hello, 100, "stuck");
    ASSERT_EQ(stuck.WriteAll(hello, n, 1000), ndirt::net::IoResult::Ok);
    ASSERT_TRUE(FinishHandshake(stuck, 1));
    auto good = MakeReceiver(address, NDIlib_recv_color_format_fastest);
    ASSERT_TRUE(WaitConnections(sender.get(), 2));

    std::vector<uint8_t> pixels(px::PictureSize(px::kBGRA, 1920, 1080), 1);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRA, 1920, 1080, pixels.data(), 60);
    std::atomic<int64_t> last{-1};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            NDIlib_video_frame_v2_t v{};
            if (NDIlib_recv_capture_v2(good.get(), &v, nullptr, nullptr, 50) == NDIlib_frame_type_video) {
                last.store(v.timecode);
                NDIlib_recv_free_video_v2(good.get(), &v);
            }
        }
    });
    // Far more than the stuck socket's buffers hold.
    const int frames = 40;
    for (int i = 0; i < frames; ++i) {
        f.timecode = i;
        sender->SendVideo(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (last.load() != frames - 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.store(true);
    reader.join();
    EXPECT_EQ(last.load(), frames - 1);
}

TEST(Loopback, ClockedVideoKeepsTheFrameRate) {
    auto sender = MakeSender(true);
    auto recv = MakeReceiver(Address(sender->Port()), NDIlib_recv_color_format_fastest);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    std::vector<uint8_t> pixels(px::PictureSize(px::kUYVY, 64, 64), 16);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_UYVY, 64, 64, pixels.data(), 50);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 11; ++i) NDIlib_send_send_video_v2(Api(sender.get()), &f);
    auto took = std::chrono::steady_clock::now() - start;
    // Ten periods of 20 ms at least between the first and the last frame.
    EXPECT_GE(took, std::chrono::milliseconds(195));
}

TEST(Loopback, ClockedAudioKeepsTheSampleRate) {
    NDIlib_send_create_t c{};
    c.p_ndi_name = "Clocked audio";
    c.clock_audio = true;
    auto sender = Sender::Create(c, LoopbackOptions());
    auto recv = MakeReceiver(Address(sender->Port()), NDIlib_recv_color_format_fastest);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    std::vector<float> samples(2 * 480, 0.0f);
    NDIlib_audio_frame_v2_t a{48000, 2, 480, INT64_MAX, samples.data(), 0, nullptr, 0};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 11; ++i) NDIlib_send_send_audio_v2(Api(sender.get()), &a);
    // Ten periods of 10 ms at least between the first and the last frame.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    NDIlib_recv_performance_t total{};
    for (int i = 0; i < 100 && total.audio_frames < 11; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        NDIlib_recv_get_performance(recv.get(), &total, nullptr);
    }
    EXPECT_EQ(total.audio_frames, 11);
}

TEST(Loopback, ConnectionCountsAndDisconnect) {
    auto sender = MakeSender();
    EXPECT_EQ(NDIlib_send_get_no_connections(Api(sender.get()), 0), 0);
    EXPECT_EQ(NDIlib_send_get_no_connections(Api(sender.get()), 100), 0);  // waits, still none
    auto recv = MakeReceiver(Address(sender->Port()), NDIlib_recv_color_format_BGRX_BGRA);
    EXPECT_EQ(NDIlib_send_get_no_connections(Api(sender.get()), 5000), 1);
    for (int i = 0; i < 100 && NDIlib_recv_get_no_connections(recv.get()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(NDIlib_recv_get_no_connections(recv.get()), 1);
    NDIlib_recv_connect(recv.get(), nullptr);
    EXPECT_EQ(NDIlib_recv_get_no_connections(recv.get()), 0);
    for (int i = 0; i < 100 && sender->GetConnections(0) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sender->GetConnections(0), 0);
    // A deliberate disconnect is not a lost connection.
    EXPECT_EQ(NDIlib_recv_capture_v2(recv.get(), nullptr, nullptr, nullptr, 300), NDIlib_frame_type_none);
}

namespace {

// Reads the socket in small pieces with pauses: a receiver on a slow link.
class SlowSource : public ndirt::transport::ByteSource {
public:
    explicit SlowSource(ndirt::net::TcpSocket& s) : s_(s) {}
    ndirt::net::IoResult Read(void* dst, size_t size, int stall_ms, size_t* got) override {
        size_t done = 0;
        while (done < size) {
            size_t piece = std::min<size_t>(size - done, 64 * 1024);
            size_t n = 0;
            auto r = s_.ReadExact(static_cast<uint8_t*>(dst) + done, piece, stall_ms, &n);
            done += n;
            if (got) *got = done;
            if (r != ndirt::net::IoResult::Ok) return r;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return ndirt::net::IoResult::Ok;
    }

private:
    ndirt::net::TcpSocket& s_;
};

class VectorStore : public ndirt::transport::BodyStore {
public:
    uint8_t* Get(const ndirt::transport::Message&, size_t size) override {
        buf.resize(size);
        return buf.data();
    }
    std::vector<uint8_t> buf;
};

}  // namespace

// A reader slower than the sender: its queue drops older pictures on the
// way, and what arrives is whole and in order.
TEST(Loopback, SlowReaderGetsWholePicturesInOrder) {
    using namespace ndirt::transport;
    auto sender = MakeSender();
    ndirt::net::IoResult io;
    auto peer = ndirt::net::TcpSocket::Connect(Address(sender->Port()), 2000, &io);
    ASSERT_TRUE(peer.Valid());
    uint8_t hello[64];
    ASSERT_EQ(peer.WriteAll(hello, EncodeHello(hello, kBandwidthHighest, "slow"), 1000), ndirt::net::IoResult::Ok);
    ASSERT_TRUE(FinishHandshake(peer, 1));
    SlowSource src(peer);
    VectorStore store;
    Message m;
    ASSERT_EQ(ReadMessage(src, Role::Receiver, store, &m, 2000, 2000), ReadStatus::Ok);
    ASSERT_EQ(m.kind, Kind::Welcome);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));

    const int frames = 12;
    std::thread tx([&] {
        std::vector<uint8_t> pixels(px::PictureSize(px::kBGRX, 1920, 1080));
        NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRX, 1920, 1080, pixels.data(), 60);
        for (int i = 0; i < frames; ++i) {
            std::fill(pixels.begin(), pixels.end(), static_cast<uint8_t>(i + 1));
            f.timecode = i;
            sender->SendVideo(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    int64_t last = -1;
    int got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (last != frames - 1 && std::chrono::steady_clock::now() < end) {
        ReadStatus st = ReadMessage(src, Role::Receiver, store, &m, 200, 5000);
        if (st == ReadStatus::Idle) continue;
        ASSERT_EQ(st, ReadStatus::Ok);
        if (m.kind != Kind::Video) continue;
        ASSERT_GT(m.video.timecode, last);
        last = m.video.timecode;
        ++got;
        const uint8_t want = static_cast<uint8_t>(last + 1);
        for (size_t i = 0; i < m.video.data_size; i += 4093) ASSERT_EQ(m.body[i], want) << "picture " << last;
        ASSERT_EQ(m.body[m.video.data_size - 1], want);
    }
    tx.join();
    EXPECT_EQ(last, frames - 1);
    EXPECT_LT(got, frames);  // the slow link lost some on the way, the newest arrived
}

// Pointing a receiver at another source is not a lost connection: no error,
// and the new source's pictures follow.
TEST(Loopback, ConnectSwitchesSourcesQuietly) {
    auto first = MakeSender();
    auto second = MakeSender();
    auto recv = MakeReceiver(Address(first->Port()), NDIlib_recv_color_format_fastest);
    ASSERT_TRUE(WaitConnections(first.get(), 1));
    const std::string address = Address(second->Port());
    NDIlib_source_t src{};
    src.p_url_address = address.c_str();
    NDIlib_recv_connect(recv.get(), &src);
    ASSERT_TRUE(WaitConnections(second.get(), 1));
    for (int i = 0; i < 100 && first->GetConnections(0) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(first->GetConnections(0), 0);
    std::vector<uint8_t> pixels(px::PictureSize(px::kBGRA, 32, 8), 5);
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRA, 32, 8, pixels.data(), 30);
    f.timecode = 42;
    second->SendVideo(f);
    // The very next thing captured is that picture: no error or status change before it.
    NDIlib_video_frame_v2_t v{};
    NDIlib_frame_type_e t = NDIlib_frame_type_none;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (t == NDIlib_frame_type_none && std::chrono::steady_clock::now() < end)
        t = NDIlib_recv_capture_v2(recv.get(), &v, nullptr, nullptr, 100);
    ASSERT_EQ(t, NDIlib_frame_type_video);
    EXPECT_EQ(v.timecode, 42);
    NDIlib_recv_free_video_v2(recv.get(), &v);
}

// A captured picture stays as it was, however many arrive after it, until the
// application gives it back.
TEST(Loopback, HeldFramesStayValidUntilFreed) {
    auto sender = MakeSender();
    auto recv = MakeReceiver(Address(sender->Port()), NDIlib_recv_color_format_BGRX_BGRA);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));
    const int w = 640, h = 360;
    std::vector<uint8_t> pixels(px::PictureSize(px::kBGRA, w, h));
    NDIlib_video_frame_v2_t f = VideoFrame(NDIlib_FourCC_video_type_BGRA, w, h, pixels.data(), 30);
    f.p_metadata = "<first/>";
    std::fill(pixels.begin(), pixels.end(), 1);
    NDIlib_send_send_video_v2(Api(sender.get()), &f);
    NDIlib_video_frame_v2_t held{};
    ASSERT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_video, &held, nullptr, nullptr), NDIlib_frame_type_video);
    f.p_metadata = "<later/>";
    for (int i = 2; i < 30; ++i) {
        std::fill(pixels.begin(), pixels.end(), static_cast<uint8_t>(i));
        NDIlib_send_send_video_v2(Api(sender.get()), &f);
        NDIlib_video_frame_v2_t v{};
        ASSERT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_video, &v, nullptr, nullptr), NDIlib_frame_type_video);
        ASSERT_NE(v.p_data, held.p_data);
        EXPECT_EQ(v.p_data[0], i);
        NDIlib_recv_free_video_v2(recv.get(), &v);
    }
    for (size_t i = 0; i < pixels.size(); i += 101) ASSERT_EQ(held.p_data[i], 1) << i;
    EXPECT_STREQ(held.p_metadata, "<first/>");
    NDIlib_recv_free_video_v2(recv.get(), &held);
}
