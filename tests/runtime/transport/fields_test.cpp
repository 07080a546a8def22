// allow_video_fields: a receiver that allows fields gets them as sent; one
// that does not gets whole progressive pictures (interleaved as it is, a
// single field line-doubled to twice its height).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"
#include "pixels/convert.h"
#include "pixels/formats.h"

using namespace testing_transport;
namespace px = ndirt::pixels;

namespace {

struct FieldCase {
    const char* name;
    bool allow;
    NDIlib_frame_format_type_e sent;
    uint32_t fourcc;
    NDIlib_recv_color_format_e color;
    NDIlib_frame_format_type_e delivered;
    int height_factor;  // delivered height / sent height
};

std::ostream& operator<<(std::ostream& os, const FieldCase& c) { return os << c.name; }

constexpr auto kP = NDIlib_frame_format_type_progressive;
constexpr auto kI = NDIlib_frame_format_type_interleaved;
constexpr auto kF0 = NDIlib_frame_format_type_field_0;
constexpr auto kF1 = NDIlib_frame_format_type_field_1;
constexpr auto kFastest = NDIlib_recv_color_format_fastest;
constexpr auto kBgr = NDIlib_recv_color_format_BGRX_BGRA;

const FieldCase kCases[] = {
    // Allowed: as sent.
    {"allow_field0_bgra", true, kF0, px::kBGRA, kFastest, kF0, 1},
    {"allow_field1_uyvy_to_bgrx", true, kF1, px::kUYVY, kBgr, kF1, 1},
    {"allow_interleaved_i420", true, kI, px::kI420, kFastest, kI, 1},
    {"allow_progressive_bgra", true, kP, px::kBGRA, kFastest, kP, 1},
    // Not allowed: progressive only.
    {"deny_progressive_bgra", false, kP, px::kBGRA, kFastest, kP, 1},
    {"deny_interleaved_bgra", false, kI, px::kBGRA, kFastest, kP, 1},
    {"deny_interleaved_uyvy_to_bgrx", false, kI, px::kUYVY, kBgr, kP, 1},
    {"deny_field0_bgra", false, kF0, px::kBGRA, kFastest, kP, 2},
    {"deny_field1_bgra", false, kF1, px::kBGRA, kFastest, kP, 2},
    {"deny_field0_uyvy_to_bgrx", false, kF0, px::kUYVY, kBgr, kP, 2},
    {"deny_field1_uyvy", false, kF1, px::kUYVY, kFastest, kP, 2},
    {"deny_field0_i420", false, kF0, px::kI420, kFastest, kP, 2},
    {"deny_field1_nv12", false, kF1, px::kNV12, kFastest, kP, 2},
    {"deny_field0_uyva", false, kF0, px::kUYVA, kFastest, kP, 2},
    {"deny_field1_pa16", false, kF1, px::kPA16, kFastest, kP, 2},
};

bool HalfHeightChroma(uint32_t f) { return f == px::kI420 || f == px::kYV12 || f == px::kNV12; }

class Fields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Fields, DeliveredAsTheReceiverAllows) {
    const FieldCase c = GetParam();
    auto sender = MakeSender();
    ASSERT_TRUE(sender);
    const std::string address = Address(sender->Port());
    NDIlib_recv_create_v3_t rc{};
    rc.source_to_connect_to.p_url_address = address.c_str();
    rc.color_format = c.color;
    rc.bandwidth = NDIlib_recv_bandwidth_highest;
    rc.allow_video_fields = c.allow;
    RecvPtr recv(NDIlib_recv_create_v3(&rc));
    ASSERT_TRUE(recv);
    ASSERT_TRUE(WaitConnections(sender.get(), 1));

    // Every byte differs from its neighbours above and below.
    const int w = 64, h = 36;
    std::vector<uint8_t> pixels(px::PictureSize(c.fourcc, w, h));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(16 + (i * 131 + i / 64 * 7) % 200);
    NDIlib_video_frame_v2_t f{};
    f.xres = w;
    f.yres = h;
    f.FourCC = static_cast<NDIlib_FourCC_video_type_e>(c.fourcc);
    f.frame_rate_N = 30000;
    f.frame_rate_D = 1001;
    f.frame_format_type = c.sent;
    f.p_data = pixels.data();
    f.p_metadata = "<field/>";
    sender->SendVideo(f);

    NDIlib_video_frame_v2_t v{};
    ASSERT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_video, &v, nullptr, nullptr), NDIlib_frame_type_video);
    const uint32_t to = px::DeliveredFormat(c.color, c.fourcc);
    EXPECT_EQ(static_cast<uint32_t>(v.FourCC), to);
    EXPECT_EQ(v.frame_format_type, c.delivered);
    EXPECT_EQ(v.xres, w);
    ASSERT_EQ(v.yres, h * c.height_factor);
    EXPECT_EQ(static_cast<size_t>(v.line_stride_in_bytes), px::PackedStride(to, w));
    ASSERT_NE(v.p_metadata, nullptr);
    EXPECT_STREQ(v.p_metadata, "<field/>");

    // What the receiver makes of the picture before any doubling.
    std::vector<uint8_t> ref(px::PictureSize(to, w, h));
    ASSERT_TRUE(px::Convert(px::Picture{c.fourcc, pixels.data(), 0, w, h}, to, ref.data()));
    const px::Planes want = px::Locate(to, ref.data(), w, h, 0);
    const px::Planes got = px::Locate(to, v.p_data, v.xres, v.yres, 0);
    for (int k = 0; k < 3 && want.p[k]; ++k) {
        const int rows = (k > 0 && HalfHeightChroma(to)) ? v.yres / 2 : v.yres;
        const size_t bytes = want.stride[k];
        ASSERT_EQ(got.stride[k], bytes);
        for (int r = 0; r < rows; ++r) {
            const uint8_t* expected = want.p[k] + static_cast<size_t>(r / c.height_factor) * bytes;
            ASSERT_EQ(std::memcmp(got.p[k] + static_cast<size_t>(r) * bytes, expected, bytes), 0)
                << "plane " << k << " row " << r;
        }
    }
    NDIlib_recv_free_video_v2(recv.get(), &v);
}

INSTANTIATE_TEST_SUITE_P(Table, Fields, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FieldCase>& i) { return std::string(i.param.name); });

}  // namespace
