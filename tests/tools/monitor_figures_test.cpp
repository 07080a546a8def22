// The monitor's pure parts: figures from fed frames, the verdict of the
// thresholds, the console's texts, the sync meter and the options.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "events.h"
#include "figures.h"
#include "options.h"
#include "picture.h"
#include "sync.h"
#include "tone.h"

using namespace orvelin::monitor;

namespace {

TEST(MonitorFigures, PercentilesByNearestRank) {
    const struct {
        std::vector<double> values;
        double percent, expected;
    } kCases[] = {
        {{}, 50, 0},
        {{7}, 99, 7},
        {{4, 1, 3, 2}, 50, 2},
        {{4, 1, 3, 2}, 99, 4},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90, 9},
        {{10, 10, 10, 100}, 50, 10},
    };
    for (const auto& c : kCases) EXPECT_DOUBLE_EQ(Percentile(c.values, c.percent), c.expected) << c.percent;
}

TEST(MonitorFigures, TheWholeWatchsHistogramIsCloseToTheExactPercentiles) {
    const struct {
        const char* what;
        std::vector<double> values;
    } kCases[] = {
        {"steady 59.94", std::vector<double>(1000, 16.6833)},
        {"jittered with stalls", [] {
             std::vector<double> v;
             for (int i = 0; i < 5000; ++i) v.push_back(33.3667 + (i % 17) * 0.37 - 3.0 + (i % 500 == 0 ? 900.0 : 0.0));
             return v;
         }()},
        {"tiny and huge", {0.001, 0.5, 7.0, 250000.0}},
    };
    for (const auto& c : kCases) {
        IntervalHistogram h;
        for (double v : c.values) h.Add(v);
        const Intervals got = h.Summary();
        const Intervals exact = SummariseIntervals(c.values);
        EXPECT_EQ(got.count, exact.count) << c.what;
        EXPECT_DOUBLE_EQ(got.max_ms, exact.max_ms) << c.what;
        EXPECT_NEAR(got.p50_ms, exact.p50_ms, std::max(0.01, exact.p50_ms * 0.0026)) << c.what;
        EXPECT_NEAR(got.p99_ms, exact.p99_ms, std::max(0.01, exact.p99_ms * 0.0026)) << c.what;
    }
    EXPECT_EQ(IntervalHistogram().Summary().count, 0);
}

TEST(MonitorFigures, MissingPicturesByTimecode) {
    const struct {
        int64_t previous, current;
        int n, d;
        int64_t missing;
    } kCases[] = {
        {0, 333667, 30000, 1001, 0},       // the next picture
        {0, 667333, 30000, 1001, 1},       // one skipped
        {0, 10 * 333667, 30000, 1001, 9},  // nine skipped
        {0, 480000, 30000, 1001, 0},       // late but under 1.5 periods
        {1000000, 0, 25, 1, 0},            // a step back: a restarted source
        {0, 1200000, 25, 1, 2},
        {0, 1200000, 0, 0, 0},             // no rate: nothing to say
    };
    for (const auto& c : kCases)
        EXPECT_EQ(MissingByTimecode(c.previous, c.current, c.n, c.d), c.missing) << c.previous << " -> " << c.current;
}

TEST(MonitorFigures, AudioPeakAndRmsPerChannel) {
    // Channel 0: the test source's tone at -20 dBFS; channel 1: half of it; channel 2: silence.
    orvelin::source::Tone tone(48000, 1, 1000, 30000, 1001);
    AudioLevels levels;
    for (int64_t f = 0; f < 30; ++f) {
        const int n = tone.Fill(f);
        std::vector<float> planar(static_cast<size_t>(n) * 3, 0.0f);
        for (int i = 0; i < n; ++i) {
            planar[static_cast<size_t>(i)] = tone.Data()[i];
            planar[static_cast<size_t>(n + i)] = tone.Data()[i] * 0.5f;
        }
        levels.Add(planar.data(), 3, n, n);
    }
    const std::vector<double> peak = levels.PeakDbfs(), rms = levels.RmsDbfs();
    ASSERT_EQ(peak.size(), 3u);
    EXPECT_NEAR(peak[0], -20.0, 0.05);
    EXPECT_NEAR(rms[0], -23.01, 0.05);
    EXPECT_NEAR(peak[1], -26.02, 0.05);
    EXPECT_NEAR(rms[1], -29.03, 0.05);
    EXPECT_TRUE(std::isinf(peak[2]) && peak[2] < 0);
    EXPECT_TRUE(std::isinf(rms[2]) && rms[2] < 0);
    levels.Reset();
    EXPECT_EQ(levels.Samples(), 0);
}

// Thirty pictures a second on a virtual clock, with a stall and a skip.
TEST(MonitorFigures, WindowAndWholeWatch) {
    FigureBook book(0.0);
    const int64_t period = 333667;  // 30000/1001 in 100 ns
    int64_t tc = 0;
    double t = 0.1;
    for (int i = 0; i < 30; ++i, t += 1001.0 / 30000, tc += period) book.OnPicture(t, tc, 30000, 1001, 1000);
    book.OnConnections(1);
    const Figures first = book.TakeWindow(1.1, Counters{30, 0, 0}, Counters{});
    EXPECT_EQ(first.pictures, 30);
    EXPECT_NEAR(first.pictures_per_s, 30 / 1.1, 1e-9);
    EXPECT_EQ(first.interval.count, 29);
    EXPECT_NEAR(first.interval.p50_ms, 33.3667, 1e-3);
    EXPECT_NEAR(first.interval.max_ms, 33.3667, 1e-3);
    EXPECT_EQ(first.timecode_gaps, 0);
    EXPECT_NEAR(first.mbit_per_s, 30 * 1000 * 8 / 1e6 / 1.1, 1e-9);
    EXPECT_EQ(first.connection_changes, 1);
    EXPECT_TRUE(first.audio_rms_dbfs.empty());

    // A stall of 500 ms, and the source skipped five pictures meanwhile.
    t += 0.5;
    tc += 5 * period;
    book.OnPicture(t, tc, 30000, 1001, 1000);
    const Figures second = book.TakeWindow(t + 0.01, Counters{31, 0, 0}, Counters{1, 0, 0});
    EXPECT_EQ(second.pictures, 1);
    EXPECT_EQ(second.timecode_gaps, 1);
    EXPECT_EQ(second.timecode_missing, 5);
    EXPECT_NEAR(second.interval.max_ms, 533.37, 0.01);
    EXPECT_EQ(second.connection_changes, 0);
    EXPECT_EQ(second.dropped.video, 1);

    const Figures whole = book.Whole(t + 0.02, Counters{31, 0, 0}, Counters{1, 0, 0});
    EXPECT_EQ(whole.pictures, 31);
    EXPECT_EQ(whole.interval.count, 30);
    EXPECT_NEAR(whole.interval.p50_ms, 33.3667, 33.3667 * 0.0026);
    EXPECT_NEAR(whole.pictures_per_s, 30 / (t - 0.1), 1e-9);
    EXPECT_EQ(whole.timecode_gaps, 1);

    // A source that stalls at the end shows as a gap of the whole.
    EXPECT_NEAR(book.Whole(t + 2.0, {}, {}).interval.max_ms, 2000.0, 1e-6);
}

TEST(MonitorFigures, WindowWithoutAudioAfterAudioIsSilence) {
    FigureBook book(0.0);
    std::vector<float> block(1600, 0.1f);
    book.OnAudio(0.5, block.data(), 1, 1600, 1600, 6400);
    EXPECT_NEAR(book.TakeWindow(1.0, {}, {}).audio_rms_dbfs.at(0), -20.0, 1e-6);
    const Figures quiet = book.TakeWindow(2.0, {}, {});
    ASSERT_EQ(quiet.audio_rms_dbfs.size(), 1u);
    EXPECT_TRUE(std::isinf(quiet.audio_rms_dbfs[0]));
    EXPECT_TRUE(std::isinf(book.WeakestWindowRmsDbfs()));
    EXPECT_TRUE(book.AudioSeen());
}

TEST(MonitorFigures, VerdictOfTheThresholds) {
    Figures good;
    good.pictures = 300;
    good.pictures_per_s = 29.95;
    good.rate_n = 30000;
    good.rate_d = 1001;
    good.interval.max_ms = 40;
    good.dropped = Counters{1, 1, 0};
    good.audio_rms_dbfs = {-23.0, -23.0};
    auto with = [&good](auto change) {
        Figures f = good;
        change(f);
        return f;
    };
    Thresholds all;
    all.expect_rate_n = 30000;
    all.expect_rate_d = 1001;
    all.max_dropped = 2;
    all.max_gap_ms = 50;
    all.min_audio = true;
    all.min_audio_dbfs = -30;
    Thresholds allowed;
    allowed.allow_no_pictures = true;
    const struct {
        const char* what;
        Figures f;
        double weakest;
        bool audio_seen;
        Thresholds t;
        int exit;
    } kCases[] = {
        {"all held", good, -23.5, true, all, 0},
        {"none asked", good, -100, false, Thresholds{}, 0},
        {"not one picture, none asked", with([](Figures& f) { f.pictures = 0; }), -100, false, Thresholds{}, 4},
        {"not one picture, allowed", with([](Figures& f) { f.pictures = 0; }), -100, false, allowed, 0},
        {"not one picture, thresholds too", with([](Figures& f) { f.pictures = 0; f.pictures_per_s = 0; }), -100,
         false, all, 4},
        {"measured rate off", with([](Figures& f) { f.pictures_per_s = 25.0; }), -23, true, all, 17},
        {"nominal rate other", with([](Figures& f) { f.rate_n = 25; f.rate_d = 1; }), -23, true, all, 17},
        {"no pictures", with([](Figures& f) { f.pictures = 1; }), -23, true, all, 17},
        {"too many dropped", with([](Figures& f) { f.dropped.metadata = 1; }), -23, true, all, 18},
        {"a long gap", with([](Figures& f) { f.interval.max_ms = 50.5; }), -23, true, all, 20},
        {"a silent window", good, -INFINITY, true, all, 24},
        {"no audio at all", with([](Figures& f) { f.audio_rms_dbfs.clear(); }), INFINITY, false, all, 24},
        {"quiet over the whole", with([](Figures& f) { f.audio_rms_dbfs[1] = -31; }), INFINITY, true, all, 24},
        {"gap and audio", with([](Figures& f) { f.interval.max_ms = 900; }), -INFINITY, true, all, 28},
    };
    for (const auto& c : kCases) EXPECT_EQ(Judge(c.f, c.weakest, c.audio_seen, c.t).ExitCode(), c.exit) << c.what;

    // Without a picture the broken thresholds are still named, after the missing pictures.
    Figures none = good;
    none.pictures = 0;
    none.pictures_per_s = 0;
    const Verdict v = Judge(none, -100, false, all);
    EXPECT_TRUE(v.Failed());
    ASSERT_GE(v.why.size(), 2u);
    EXPECT_STREQ(v.why[0], "no pictures");
    EXPECT_STREQ(v.why[1], "rate");
}

TEST(MonitorTexts, TheConsolesLines) {
    EXPECT_EQ(VideoText(1920, 1080, 77, false, 400 * 0.0001), "new video data  ( 1920 x 1080 )  ( 77 , 0.0400 ms ) ");
    EXPECT_EQ(VideoText(1280, 720, 0, true, 0), "new video data  ( 1280 x 720 )  ( 0 ) ");
    EXPECT_EQ(VideoText(64, 36, -5, false, -33.36667), "new video data  ( 64 x 36 )  ( -5 , -33.3667 ms ) ");
    const struct {
        int type;
        const char* text;
    } kCases[] = {{2, "new audio data"}, {3, "new meta data"}, {4, "an error occurs"},
                  {100, "status changed detected"}, {7, "unknown data received"}, {-1, "unknown data received"}};
    for (const auto& c : kCases) EXPECT_STREQ(EventText(c.type), c.text) << c.type;
    EXPECT_EQ(Numbered(1, "x"), "     1 :  x");
    EXPECT_EQ(Numbered(1234567, "x"), "1234567 :  x");
    EXPECT_EQ(FourccText(0x41524742), "BGRA");
}

TEST(MonitorTexts, JsonLinesSurviveInvalidUtf8) {
    const std::string line = JsonLine({{"data", std::string("ok \xff\xfe end")}});
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const nlohmann::json back = nlohmann::json::parse(line);
    EXPECT_EQ(back["data"].get<std::string>().rfind("ok ", 0), 0u);
    EXPECT_NE(back["data"].get<std::string>().find(" end"), std::string::npos);
}

TEST(MonitorTexts, FiguresAsJsonCarryTheirFields) {
    Figures f;
    f.pictures = 3;
    f.audio_rms_dbfs = {-23.0, -INFINITY};
    f.audio_peak_dbfs = {-20.0, -INFINITY};
    f.av_offsets_ms = {40.02};
    const nlohmann::json j = nlohmann::json::parse(FiguresJson("figures", f).dump());
    EXPECT_EQ(j["event"], "figures");
    EXPECT_EQ(j["pictures"], 3);
    EXPECT_TRUE(j["audio_rms_dbfs"][1].is_null());
    EXPECT_DOUBLE_EQ(j["av_offsets_ms"][0].get<double>(), 40.02);
    for (const char* key : {"pictures_per_s", "interval_ms", "timecode_gaps", "mbit_per_s", "total", "dropped",
                            "connections", "connection_changes", "audio_peak_dbfs"})
        EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_NE(FiguresText("figures", f).find("rms -23.0/-inf dBFS"), std::string::npos) << FiguresText("figures", f);
}

// The test source's tone with bursts where its --sync puts them, shifted by `offset_ms`.
void FeedSync(SyncMeter* meter, int offset_ms, int seconds, bool with_quiet_start) {
    const int rate_n = 60000, rate_d = 1001, sample_rate = 48000;
    orvelin::source::Tone tone(sample_rate, 1, 1000, rate_n, rate_d);
    tone.EnableSync(offset_ms);
    const int64_t frames = orvelin::source::SyncFrame(seconds, rate_n, rate_d);
    for (int64_t f = with_quiet_start ? 0 : 1; f < frames; ++f) {
        const int64_t tc = orvelin::source::FrameTime100ns(f, rate_n, rate_d);
        meter->OnPicture(tc, orvelin::source::IsSyncFrame(f, rate_n, rate_d));
        const int n = tone.Fill(f);
        meter->OnAudio(tc, tone.Data(), n, sample_rate);
    }
}

TEST(MonitorSync, OffsetsOfTheBursts) {
    for (int offset : {0, 40, -25, 300, -400}) {
        SyncMeter meter;
        FeedSync(&meter, offset, 5, true);
        const std::vector<double> got = meter.Take();
        ASSERT_GE(got.size(), 3u) << offset;
        for (double ms : got) EXPECT_NEAR(ms, offset, 0.05) << offset;
        EXPECT_TRUE(meter.Take().empty());
    }
}

TEST(MonitorSync, NoMarksNoOffsets) {
    SyncMeter meter;
    orvelin::source::Tone tone(48000, 2, 1000, 30000, 1001);
    for (int64_t f = 0; f < 200; ++f) {
        const int n = tone.Fill(f);
        meter.OnPicture(orvelin::source::FrameTime100ns(f, 30000, 1001), false);
        meter.OnAudio(orvelin::source::FrameTime100ns(f, 30000, 1001), tone.Data(), n, 48000);
    }
    EXPECT_TRUE(meter.Take().empty());
}

TEST(MonitorSync, TheFlashIsSeenOnlyInTheSyncArea) {
    for (const auto& size : {std::pair<int, int>{320, 180}, {1920, 1080}}) {
        orvelin::source::TestPicture p(size.first, size.second, 30000, 1001, "CAPTION");
        ASSERT_TRUE(p.EnableSync());
        for (int64_t f : {0, 1, 29, 30, 31, 60}) {
            p.Draw(f);
            EXPECT_EQ(IsFlash(p.Data(), static_cast<int>(p.Stride()), p.Width(), p.Height()),
                      orvelin::source::IsSyncFrame(f, 30000, 1001))
                << f;
        }
        orvelin::source::TestPicture plain(size.first, size.second, 30000, 1001, "CAPTION");
        plain.Draw(0);
        EXPECT_FALSE(IsFlash(plain.Data(), static_cast<int>(plain.Stride()), plain.Width(), plain.Height()));
    }
}

TEST(MonitorOptions, GoodCommandLines) {
    ParseResult r = ParseOptions({"list"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.options.command, Command::kList);
    EXPECT_EQ(r.options.wait_s, 2.0);
    r = ParseOptions({"watch", "HOST (Bars)", "--json", "--tally", "program,preview", "--seconds=5", "--every", "0.5",
                      "--expect-rate", "60000/1001", "--max-dropped", "0", "--max-gap-ms", "50", "--min-audio-dbfs",
                      "-40.5", "--snapshot", "a.png", "--snapshot-every", "2", "--wait", "3"});
    ASSERT_TRUE(r.ok) << r.error;
    const Options& o = r.options;
    EXPECT_EQ(o.name, "HOST (Bars)");
    EXPECT_TRUE(o.json && o.tally_program && o.tally_preview);
    EXPECT_EQ(o.seconds, 5);
    EXPECT_EQ(o.every_s, 0.5);
    EXPECT_EQ(o.thresholds.expect_rate_n, 60000);
    EXPECT_EQ(o.thresholds.expect_rate_d, 1001);
    EXPECT_EQ(o.thresholds.max_dropped, 0);
    EXPECT_EQ(o.thresholds.max_gap_ms, 50);
    EXPECT_TRUE(o.thresholds.min_audio);
    EXPECT_EQ(o.thresholds.min_audio_dbfs, -40.5);
    EXPECT_EQ(o.snapshot, "a.png");
    EXPECT_EQ(o.snapshot_every_s, 2);
    EXPECT_EQ(o.wait_s, 3);
    EXPECT_EQ(ParseOptions({"watch", "x", "--expect-rate", "25"}).options.thresholds.expect_rate_d, 1);
    EXPECT_EQ(ParseOptions({"watch", "x"}).options.wait_s, 10.0);
    EXPECT_FALSE(ParseOptions({"watch", "x"}).options.thresholds.allow_no_pictures);
    EXPECT_TRUE(ParseOptions({"watch", "x", "--allow-no-pictures"}).options.thresholds.allow_no_pictures);
    EXPECT_EQ(ParseOptions({"--help"}).options.command, Command::kHelp);
}

TEST(MonitorOptions, BadCommandLines) {
    const struct {
        std::vector<std::string> args;
        const char* says;
    } kCases[] = {
        {{}, "a command is needed"},
        {{"show"}, "unknown command 'show'"},
        {{"watch"}, "watch needs the name"},
        {{"watch", "--json"}, "watch needs the name"},
        {{"list", "--seconds", "3"}, "for watch only"},
        {{"list", "extra"}, "unexpected argument 'extra'"},
        {{"watch", "x", "--every"}, "needs a value"},
        {{"watch", "x", "--every", "0"}, "bad --every '0'"},
        {{"watch", "x", "--json=1"}, "takes no value"},
        {{"watch", "x", "--tally", "air"}, "bad --tally 'air'"},
        {{"watch", "x", "--expect-rate", "30000/0"}, "bad --expect-rate"},
        {{"watch", "x", "--max-dropped", "-1"}, "bad --max-dropped"},
        {{"watch", "x", "--min-audio-dbfs", "3"}, "bad --min-audio-dbfs"},
        {{"watch", "x", "--seconds", "1e3"}, "bad --seconds"},
        {{"watch", "x", "--what"}, "unknown option '--what'"},
        {{"list", "--allow-no-pictures"}, "for watch only"},
        {{"watch", "x", "--allow-no-pictures=yes"}, "takes no value"},
    };
    for (const auto& c : kCases) {
        const ParseResult r = ParseOptions(c.args);
        EXPECT_FALSE(r.ok) << c.says;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
}

}  // namespace
