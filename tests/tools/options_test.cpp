// The command line of orvelin-source: accepted forms and what they mean, and
// rejected ones with the reason given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "options.h"

using namespace orvelin::source;

namespace {

struct Good {
    std::vector<std::string> args;
    int width, height, rate_n, rate_d;
    uint32_t fourcc;
    int64_t frame_limit;
};

const uint32_t kUYVY = NDIlib_FourCC_video_type_UYVY;

const Good kGood[] = {
    {{}, 1280, 720, 30000, 1001, kUYVY, 0},
    {{"--rate", "30000/1001"}, 1280, 720, 30000, 1001, kUYVY, 0},
    {{"-r", "60000/1001"}, 1280, 720, 60000, 1001, kUYVY, 0},
    {{"--rate=29.97"}, 1280, 720, 30000, 1001, kUYVY, 0},
    {{"--rate", "59.94"}, 1280, 720, 60000, 1001, kUYVY, 0},
    {{"--rate", "23.976"}, 1280, 720, 24000, 1001, kUYVY, 0},
    {{"--rate", "25"}, 1280, 720, 25, 1, kUYVY, 0},
    {{"--rate", "12.5"}, 1280, 720, 25, 2, kUYVY, 0},
    {{"--rate", "1"}, 1280, 720, 1, 1, kUYVY, 0},
    {{"--rate", "240"}, 1280, 720, 240, 1, kUYVY, 0},
    {{"--size", "1920x1080"}, 1920, 1080, 30000, 1001, kUYVY, 0},
    {{"-s", "4k"}, 3840, 2160, 30000, 1001, kUYVY, 0},
    {{"--size=1080P"}, 1920, 1080, 30000, 1001, kUYVY, 0},
    {{"--size", "720X576"}, 720, 576, 30000, 1001, kUYVY, 0},
    {{"--size", "8192x4320", "-f", "BGRA"}, 8192, 4320, 30000, 1001, NDIlib_FourCC_video_type_BGRA, 0},
    {{"--size", "16x16"}, 16, 16, 30000, 1001, kUYVY, 0},
    {{"--fourcc", "nv12"}, 1280, 720, 30000, 1001, NDIlib_FourCC_video_type_NV12, 0},
    {{"--size", "1280x719", "-f", "UYVY"}, 1280, 719, 30000, 1001, kUYVY, 0},  // 4:2:2 needs an even width only
    {{"--size", "1279x719", "-f", "RGBX"}, 1279, 719, 30000, 1001, NDIlib_FourCC_video_type_RGBX, 0},
    {{"--frames", "10"}, 1280, 720, 30000, 1001, kUYVY, 10},
    {{"-c", "1"}, 1280, 720, 30000, 1001, kUYVY, 1},
    {{"--duration", "2", "--rate", "25"}, 1280, 720, 25, 1, kUYVY, 50},
    {{"-d", "0.5"}, 1280, 720, 30000, 1001, kUYVY, 15},  // 14.985 frames: the last one is sent whole
    {{"--duration", "1", "--frames", "10", "-r", "60"}, 1280, 720, 60, 1, kUYVY, 10},
    {{"--frames", "100", "--duration=1", "-r", "60"}, 1280, 720, 60, 1, kUYVY, 60},
};

class GoodOptions : public ::testing::TestWithParam<Good> {};

TEST_P(GoodOptions, AreUnderstood) {
    const Good& g = GetParam();
    const ParseResult r = ParseOptions(g.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.width, g.width);
    EXPECT_EQ(r.options.height, g.height);
    EXPECT_EQ(r.options.rate_n, g.rate_n);
    EXPECT_EQ(r.options.rate_d, g.rate_d);
    EXPECT_EQ(r.options.fourcc, g.fourcc);
    EXPECT_EQ(FrameLimit(r.options), g.frame_limit);
}

INSTANTIATE_TEST_SUITE_P(Table, GoodOptions, ::testing::ValuesIn(kGood));

struct Bad {
    std::vector<std::string> args;
    const char* says;  // a part of the error message
};

const Bad kBad[] = {
    {{"--rate", "0"}, "between 1 and 240"},
    {{"--rate", "241"}, "between 1 and 240"},
    {{"--rate", "30000/0"}, "N/D"},
    {{"--rate", "30000/"}, "N/D"},
    {{"--rate", "/1001"}, "N/D"},
    {{"--rate", "30/1/1"}, "N/D"},
    {{"--rate", "-30"}, "frames per second"},
    {{"--rate", "abc"}, "frames per second"},
    {{"--rate", "1e2"}, "frames per second"},
    {{"--rate", "2000000/1"}, "N/D"},
    {{"--rate"}, "needs a value"},
    {{"--size", "1920"}, "WIDTHxHEIGHT"},
    {{"--size", "x1080"}, "WIDTHxHEIGHT"},
    {{"--size", "0x0"}, "16 to 8192"},
    {{"--size", "15x100"}, "16 to 8192"},
    {{"--size", "8193x100"}, "16 to 8192"},
    {{"--size", "8192x8192"}, "8192x4320"},
    {{"--size", "1279x720"}, "width must be even for UYVY"},
    {{"--size", "1279x720", "-f", "P216"}, "width must be even for P216"},
    {{"--size", "1280x719", "-f", "NV12"}, "height must be even for NV12"},
    {{"--size", "1280x719", "-f", "I420"}, "height must be even for I420"},
    {{"--fourcc", "YUY2"}, "bad --fourcc 'YUY2'"},
    {{"--fourcc", ""}, "bad --fourcc"},
    {{"--frames", "0"}, "bad --frames"},
    {{"--frames", "-1"}, "bad --frames"},
    {{"--frames", "ten"}, "bad --frames"},
    {{"--duration", "0"}, "bad --duration"},
    {{"--duration", "-1"}, "bad --duration"},
    {{"--name", ""}, "must not be empty"},
    {{"--name", std::string(201, 'x')}, "longer than 200"},
    {{"--name", "a\tb"}, "control characters"},
    {{"--audio-channels", "0"}, "1 to 16"},
    {{"--audio-channels", "17"}, "1 to 16"},
    {{"--audio-rate", "7999"}, "8000 to 192000"},
    {{"--tone", "30000"}, "20 to 20000"},
    {{"--audio", "--audio-rate", "8000", "--tone", "5000"}, "half the audio sample rate"},
    {{"--audio=yes"}, "takes no value"},
    {{"--av-offset-ms", "40"}, "needs --sync"},
    {{"--sync", "--av-offset-ms", "451"}, "-450 to 450"},
    {{"--sync", "--av-offset-ms", "-451"}, "-450 to 450"},
    {{"--sync", "--av-offset-ms", "4.5"}, "-450 to 450"},
    {{"--bogus"}, "unknown option '--bogus'"},
    {{"-x"}, "unknown option '-x'"},
    {{"stray"}, "unexpected argument 'stray'"},
};

class BadOptions : public ::testing::TestWithParam<Bad> {};

TEST_P(BadOptions, AreRejectedWithTheReason) {
    const Bad& b = GetParam();
    const ParseResult r = ParseOptions(b.args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(b.says), std::string::npos) << "error was: " << r.error;
}

INSTANTIATE_TEST_SUITE_P(Table, BadOptions, ::testing::ValuesIn(kBad));

TEST(Options, EveryVideoCodeOfTheContractByName) {
    const struct {
        const char* name;
        uint32_t code;
    } kCodes[] = {
        {"UYVY", NDIlib_FourCC_video_type_UYVY}, {"UYVA", NDIlib_FourCC_video_type_UYVA},
        {"P216", NDIlib_FourCC_video_type_P216}, {"PA16", NDIlib_FourCC_video_type_PA16},
        {"YV12", NDIlib_FourCC_video_type_YV12}, {"I420", NDIlib_FourCC_video_type_I420},
        {"NV12", NDIlib_FourCC_video_type_NV12}, {"BGRA", NDIlib_FourCC_video_type_BGRA},
        {"BGRX", NDIlib_FourCC_video_type_BGRX}, {"RGBA", NDIlib_FourCC_video_type_RGBA},
        {"RGBX", NDIlib_FourCC_video_type_RGBX},
    };
    for (const auto& c : kCodes) {
        const ParseResult r = ParseOptions({"--fourcc", c.name});
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(r.options.fourcc, c.code) << c.name;
        EXPECT_EQ(FourccName(c.code), c.name);
    }
}

TEST(Options, NameAudioMetadataAndHelp) {
    ParseResult r = ParseOptions({"-n", "Cam 1 (Studio)", "--groups", "a,b", "-a", "--audio-channels", "4",
                                  "--audio-rate=44100", "--tone", "440", "-m"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.name, "Cam 1 (Studio)");
    EXPECT_EQ(r.options.groups, "a,b");
    EXPECT_TRUE(r.options.audio);
    EXPECT_EQ(r.options.audio_channels, 4);
    EXPECT_EQ(r.options.audio_rate, 44100);
    EXPECT_DOUBLE_EQ(r.options.tone_hz, 440.0);
    EXPECT_TRUE(r.options.metadata);
    EXPECT_FALSE(r.options.help);

    r = ParseOptions({"--help"});
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.options.help);
    const std::string usage = Usage("orvelin-source");
    for (const char* o : {"--name", "--size", "--rate", "--fourcc", "--audio", "--metadata", "--frames", "--duration"})
        EXPECT_NE(usage.find(o), std::string::npos) << o;
}

TEST(Options, SyncMarksTurnTheAudioOnAndTakeAnOffset) {
    const struct {
        std::vector<std::string> args;
        int offset;
    } kCases[] = {{{"--sync"}, 0}, {{"--sync", "--av-offset-ms", "40"}, 40}, {{"--sync", "--av-offset-ms=-25"}, -25},
                  {{"--av-offset-ms", "-450", "--sync"}, -450}};
    for (const auto& c : kCases) {
        const ParseResult r = ParseOptions(c.args);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(r.options.sync);
        EXPECT_TRUE(r.options.audio);
        EXPECT_EQ(r.options.av_offset_ms, c.offset);
    }
    EXPECT_FALSE(ParseOptions({}).options.sync);
}

TEST(Options, RateForPeople) {
    EXPECT_EQ(RateText(30000, 1001), "29.97");
    EXPECT_EQ(RateText(60000, 1001), "59.94");
    EXPECT_EQ(RateText(25, 1), "25");
    EXPECT_EQ(RateText(25, 2), "12.5");
}

}  // namespace
