// The sender's coder pool: a picture whose stripes were coded on several
// threads is the picture one encoder makes, and the pictures of each variant
// leave in the order they came, every picture given back once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "codec/coded.h"
#include "codec/jpeg.h"
#include "pixels/formats.h"
#include "transport/coder_pool.h"

using namespace ndirt::transport;
namespace px = ndirt::pixels;
namespace codec = ndirt::codec;

namespace {

// A picture with detail and no two rows alike (so a stripe out of place shows).
std::vector<uint8_t> MakePicture(uint32_t fourcc, int w, int h) {
    std::vector<uint8_t> p(px::PictureSize(fourcc, w, h));
    uint32_t seed = 12345;
    for (size_t i = 0; i < p.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>((i / 7) * 3 + (i / 4096) * 11 + ((seed >> 16) & 15));
    }
    return p;
}

VideoInfo InfoOf(uint32_t fourcc, int w, int h, uint32_t sequence) {
    VideoInfo vi{};
    vi.xres = w;
    vi.yres = h;
    vi.fourcc = fourcc;
    vi.rate_n = 60;
    vi.rate_d = 1;
    vi.sequence = sequence;
    return vi;
}

// What the hooks saw, guarded by m.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::map<int, std::vector<uint32_t>> sequences;  // per variant (tier), in coding order
    std::vector<std::vector<uint8_t>> coded;
    int uncoded = 0, dropped = 0, released = 0;

    CoderPool::Hooks Hooks() {
        CoderPool::Hooks h;
        h.coded = [this](const CoderPool::Job& j, const std::vector<uint8_t>& out) {
            std::lock_guard<std::mutex> lock(m);
            sequences[j.tier].push_back(j.vi.sequence);
            coded.push_back(out);
            cv.notify_all();
        };
        h.uncoded = [this](const CoderPool::Job&) {
            std::lock_guard<std::mutex> lock(m);
            ++uncoded;
            cv.notify_all();
        };
        h.dropped = [this] {
            std::lock_guard<std::mutex> lock(m);
            ++dropped;
            cv.notify_all();
        };
        h.release = [this](void*) {
            std::lock_guard<std::mutex> lock(m);
            ++released;
            cv.notify_all();
        };
        return h;
    }
    bool WaitReleased(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return released >= n; });
    }
};

struct FormatCase {
    uint32_t fourcc;
    int w, h;
};

class CoderPoolFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CoderPoolFormats, CodesThePictureOneEncoderCodes) {
    const FormatCase c = GetParam();
    const std::vector<uint8_t> pic = MakePicture(c.fourcc, c.w, c.h);
    std::vector<uint8_t> want;
    codec::Encoder enc;
    ASSERT_TRUE(enc.Encode(px::Picture{c.fourcc, pic.data(), 0, c.w, c.h}, 80, want, true));
    for (int threads : {1, 3}) {
        Seen seen;
        CoderPool pool(80, 0, seen.Hooks(), threads);
        EXPECT_EQ(pool.Threads(), threads);
        int token = 0;
        pool.Queue(CoderPool::Job{&token, pic.data(), InfoOf(c.fourcc, c.w, c.h, 1)});
        ASSERT_TRUE(seen.WaitReleased(1));
        pool.Stop();
        std::lock_guard<std::mutex> lock(seen.m);
        ASSERT_EQ(seen.coded.size(), 1u) << threads << " threads";
        EXPECT_TRUE(seen.coded[0] == want) << threads << " threads: not the picture one encoder codes";
        codec::CodedView view;
        ASSERT_EQ(codec::ReadCoded(seen.coded[0].data(), seen.coded[0].size(), codec::Limits{}, &view),
                  codec::ReadStatus::kOk);
        EXPECT_EQ(view.fourcc, codec::EightBitFormat(c.fourcc));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CoderPoolFormats,
                         ::testing::Values(FormatCase{px::kBGRA, 1920, 1080}, FormatCase{px::kRGBX, 1279, 720},
                                           FormatCase{px::kUYVY, 1280, 720}, FormatCase{px::kUYVA, 640, 362},
                                           FormatCase{px::kNV12, 1280, 720}, FormatCase{px::kI420, 640, 360},
                                           FormatCase{px::kP216, 640, 360}, FormatCase{px::kPA16, 320, 180}));

// Pictures of two tiers queued as fast as they come, under rate control:
// each tier's pictures leave in order, each picture once (coded or counted as
// dropped), and every one is given back.
TEST(CoderPool, PicturesOfEachVariantLeaveInOrder) {
    constexpr int kW = 1280, kH = 720, kPictures = 40;
    const std::vector<uint8_t> pic = MakePicture(px::kBGRA, kW, kH);
    Seen seen;
    CoderPool pool(0, 0, seen.Hooks());
    EXPECT_GE(pool.Threads(), 2);
    int token = 0;
    for (int i = 0; i < kPictures; ++i) {
        for (int tier = 0; tier < 2; ++tier) {
            CoderPool::Job job{&token, pic.data(), InfoOf(px::kBGRA, kW, kH, static_cast<uint32_t>(i))};
            job.tier = tier;
            job.target = tier == 0 ? 200e6 : 40e6;
            pool.Queue(job);
        }
    }
    ASSERT_TRUE(seen.WaitReleased(2 * kPictures));
    pool.Stop();
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(seen.released, 2 * kPictures);
    EXPECT_EQ(seen.uncoded, 0);
    size_t coded = 0;
    for (int tier = 0; tier < 2; ++tier) {
        const std::vector<uint32_t>& s = seen.sequences[tier];
        ASSERT_FALSE(s.empty()) << "tier " << tier;
        for (size_t i = 1; i < s.size(); ++i) EXPECT_LT(s[i - 1], s[i]) << "tier " << tier << " out of order";
        EXPECT_EQ(s.back(), static_cast<uint32_t>(kPictures - 1)) << "the newest picture is never the one lost";
        coded += s.size();
    }
    EXPECT_EQ(coded + static_cast<size_t>(seen.dropped), static_cast<size_t>(2 * kPictures));
    for (const std::vector<uint8_t>& c : seen.coded) {
        codec::CodedView view;
        EXPECT_EQ(codec::ReadCoded(c.data(), c.size(), codec::Limits{}, &view), codec::ReadStatus::kOk);
    }
}

}  // namespace
