// The real orvelin-monitor against the real orvelin-source, both child
// processes in this test's network namespace (loopback-only settings): the
// list, the counts and rate of what was sent, the JSON lines, tally, a
// stalled and a throttled source tripping their exit codes, a source that
// never appears, bad arguments, the snapshot's bars and the measured
// audio/video offset.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Processing.NDI.Lib.h"
#include "child_process.h"
#include "discovery/discovery.h"
#include "picture.h"
#include "probe.h"

using nlohmann::json;
using namespace orvelin::source;

namespace {

constexpr const char* kMachine = "MONHOST";

// The settings folder, removed when the test program ends.
char g_settings_dir[] = "/tmp/orvelin-monitor-XXXXXX";

void RemoveSettings() {
    unlink((std::string(g_settings_dir) + "/ndi-config.v1.json").c_str());
    rmdir(g_settings_dir);
}

void UseLoopbackSettings() {
    static bool done = false;
    if (done) return;
    char* dir = g_settings_dir;
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::atexit(RemoveSettings);
    const std::string path = std::string(dir) + "/ndi-config.v1.json";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, R"({"ndi": {"machinename": "%s", "adapters": {"allowed": ["127.0.0.1"]}}})", kMachine);
    std::fclose(f);
    setenv("NDI_CONFIG_DIR", dir, 1);
    done = true;
}

std::string Full(const std::string& name) { return std::string(kMachine) + " (" + name + ")"; }

struct Source : Child {
    explicit Source(const std::vector<std::string>& args) : Child(ORVELIN_SOURCE, args) {}
};

// Settings that name another machine, in the environment only while a child
// starts (it keeps them; the test goes on with its own).
struct OtherMachineSettings {
    OtherMachineSettings() {
        char templ[] = "/tmp/orvelin-monitor-remote-XXXXXX";
        if (!mkdtemp(templ)) return;
        dir = templ;
        if (FILE* f = std::fopen((dir + "/ndi-config.v1.json").c_str(), "w")) {
            std::fprintf(f, R"({"ndi": {"machinename": "OTHERBOX", "adapters": {"allowed": ["127.0.0.1"]},)"
                            R"( "orvelin": {"video": {"compression": "off"}}}})");
            std::fclose(f);
        }
        const char* was = getenv("NDI_CONFIG_DIR");
        saved = was ? was : "";
        setenv("NDI_CONFIG_DIR", dir.c_str(), 1);
    }
    ~OtherMachineSettings() {
        unlink((dir + "/ndi-config.v1.json").c_str());
        rmdir(dir.c_str());
    }
    void Restore() { setenv("NDI_CONFIG_DIR", saved.c_str(), 1); }
    std::string dir, saved;
};
// A source of another machine that sends uncompressed: its pictures travel
// whole over the network connection (here loopback), neither through the
// shared memory of one machine nor coded small.
struct RemoteSource : OtherMachineSettings, Child {
    explicit RemoteSource(const std::vector<std::string>& args) : Child(ORVELIN_SOURCE, args) { Restore(); }
};
// The monitor prints a lot: into a file of its own, read as the test goes.
std::string OutputFile() {
    static int count = 0;
    return "/tmp/orvelin-monitor-out-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}
struct OutputName {
    std::string output_file = OutputFile();
    std::string error_file = output_file + ".err";
};
// The monitor's standard output (the lines a script reads) apart from its
// standard error (its own messages and the runtime's debug channel).
struct Monitor : OutputName, Child {
    explicit Monitor(const std::vector<std::string>& args) : Child(ORVELIN_MONITOR, args, output_file, error_file) {}
    ~Monitor() {
        unlink(output_file.c_str());
        unlink(error_file.c_str());
    }
    std::string Errors() const {
        std::string text;
        if (FILE* f = std::fopen(error_file.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
            std::fclose(f);
        }
        return text;
    }
};

// Every line of a --json run parsed; a line that does not parse fails the test.
std::vector<json> ParseLines(const std::string& out) {
    std::vector<json> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        const std::string line = out.substr(start, nl - start);
        start = nl + 1;
        if (line.empty()) continue;
        try {
            lines.push_back(json::parse(line));
        } catch (const std::exception&) {
            ADD_FAILURE() << "not JSON: " << line;
        }
    }
    return lines;
}

const json* Find(const std::vector<json>& lines, const std::string& event) {
    for (const json& j : lines)
        if (j.value("event", "") == event) return &j;
    return nullptr;
}

class MonitorProcess : public ::testing::Test {
protected:
    void SetUp() override { UseLoopbackSettings(); }
};

TEST_F(MonitorProcess, CountsAndRateEqualWhatWasSentAndEveryJsonLineParses) {
    const int frames = 150;
    Monitor monitor({"watch", "Counted", "--json", "--wait", "20", "--every", "0.5", "--seconds", "60"});
    Source source({"--name", "Counted", "--size", "320x180", "--rate", "30000/1001", "--frames", std::to_string(frames),
                   "--audio", "--metadata"});
    ASSERT_FALSE(source.WaitFor("done: withdrawn after", 20000).empty()) << source.Rest(100);
    // The last frame's metadata, the last message sent, has reached the
    // monitor; then it is stopped as a script would.
    const std::string last = "number=\\\"" + std::to_string(frames - 1) + "\\\"";
    EXPECT_FALSE(monitor.WaitFor(last, 30000).empty()) << "the last frame never arrived";
    monitor.Signal(SIGINT);
    ASSERT_EQ(monitor.Wait(10000), 0) << monitor.Rest(100);
    const std::vector<json> lines = ParseLines(monitor.Rest(1000));

    int64_t videos = 0, audios = 0, metas = 0, figures = 0, first_tc = -1, n = 0, steady_peak_windows = 0;
    for (const json& j : lines) {
        const std::string e = j.value("event", "");
        if (j.contains("n")) EXPECT_EQ(j["n"].get<int64_t>(), ++n) << "log lines numbered one by one";
        if (e == "video") {
            ++videos;
            if (first_tc < 0) first_tc = j["timecode"];
            EXPECT_EQ(j["xres"], 320);
            EXPECT_EQ(j["yres"], 180);
            EXPECT_EQ(j["frame_rate_N"], 30000);
            EXPECT_EQ(j["frame_rate_D"], 1001);
            EXPECT_TRUE(j["fourcc"] == "BGRX" || j["fourcc"] == "BGRA") << j;
            EXPECT_TRUE(j.contains("timestamp"));
            EXPECT_EQ(j["text"].get<std::string>().rfind("new video data  ( 320 x 180 )  ( ", 0), 0u) << j;
        } else if (e == "audio") {
            ++audios;
            EXPECT_EQ(j["text"], "new audio data");
            EXPECT_EQ(j["sample_rate"], 48000);
            EXPECT_EQ(j["no_channels"], 2);
            EXPECT_TRUE(j["no_samples"] == 1601 || j["no_samples"] == 1602) << j;
        } else if (e == "metadata") {
            ++metas;
            EXPECT_EQ(j["text"], "new meta data");
            EXPECT_EQ(j["data"].get<std::string>().rfind("<orvelin_frame number=", 0), 0u);
        } else if (e == "figures") {
            ++figures;
            for (const char* key : {"pictures_per_s", "interval_ms", "timecode_gaps", "mbit_per_s", "total", "dropped",
                                    "connection_changes", "audio_rms_dbfs"})
                EXPECT_TRUE(j.contains(key)) << key;
            // A window of the steady tone: its true peak is the tone's.
            if (j.contains("true_peak_dbtp") && j["true_peak_dbtp"][0].is_number() &&
                std::fabs(j["true_peak_dbtp"][0].get<double>() + 20.0) < 0.3)
                ++steady_peak_windows;
        }
    }
    // The monitor may have joined after the first pictures: the first timecode says which.
    ASSERT_GE(first_tc, 0);
    const int64_t first_frame = std::llround(static_cast<double>(first_tc) * 30000 / 1001 / 1e7);
    const int64_t sent = frames - first_frame;
    ASSERT_GT(sent, 60) << "the monitor joined late";
    EXPECT_GE(figures, 5);

    // Every frame sent since the monitor joined is accounted for: received
    // and printed, or counted as dropped (a busy machine may make the
    // runtime drop some); the counters agree with the lines.
    const json* summary = Find(lines, "summary");
    ASSERT_NE(summary, nullptr);
    const json& dropped = (*summary)["dropped"];
    EXPECT_EQ((*summary)["total"]["video"], sent);
    EXPECT_EQ(videos + dropped["video"].get<int64_t>(), sent);
    EXPECT_EQ(audios + dropped["audio"].get<int64_t>(), sent);
    EXPECT_EQ(metas + dropped["metadata"].get<int64_t>(), sent);
    EXPECT_EQ((*summary)["pictures"], videos);
    EXPECT_LE(dropped["video"].get<int64_t>(), sent / 10) << "most pictures arrive";
    // The timecodes run without a gap unless pictures were dropped.
    EXPECT_LE((*summary)["timecode_gaps"].get<int64_t>(), dropped["video"].get<int64_t>());
    // The rate as it arrived: the source paces by its clock, arrival jitters
    // on a busy machine; far off means miscounted or mistimed pictures.
    const double nominal = 30000.0 / 1001;
    EXPECT_NEAR((*summary)["pictures_per_s"].get<double>(), nominal, nominal * 0.15);
    EXPECT_NEAR((*summary)["interval_ms"]["p50"].get<double>(), 1000.0 / nominal, 10.0);
    EXPECT_EQ((*summary)["frame_rate_N"], 30000);
    EXPECT_EQ((*summary)["frame_rate_D"], 1001);
    EXPECT_NEAR((*summary)["audio_rms_dbfs"][0].get<double>(), -23.0, 0.2);
    // EBU R 128 of the tone (-20 dBFS on both channels): -20 LUFS, true peak -20 dBTP.
    ASSERT_TRUE(summary->contains("loudness")) << summary->dump();
    ASSERT_EQ((*summary)["loudness"].size(), 1u);
    EXPECT_NEAR((*summary)["loudness"][0]["integrated_lufs"].get<double>(), -20.0, 0.2);
    EXPECT_NEAR((*summary)["loudness"][0]["momentary_lufs"].get<double>(), -20.0, 0.2);
    // The true peak of the whole watch is at least the tone's; the tone
    // starts abruptly (the monitor joins mid-stream) and an audio frame lost
    // on a loaded machine leaves a step in it, both of which overshoot
    // between the samples. The windows of the steady tone read it exactly.
    const double true_peak = (*summary)["true_peak_dbtp"][1].get<double>();
    EXPECT_GE(true_peak, -20.3);
    EXPECT_LE(true_peak, -17.0);
    EXPECT_GE(steady_peak_windows, 1) << "no window read the tone's true peak of -20 dBTP";
    EXPECT_EQ((*summary)["exit"], 0);
}

TEST_F(MonitorProcess, ListsTheSourceAndWatchesItWithTheConsolesTextsAndTally) {
    Source source({"--name", "Texts", "--size", "320x180", "--rate", "25", "--frames", "1500", "--audio"});
    ASSERT_FALSE(source.WaitFor("sending", 5000).empty()) << source.Rest(100);
    Monitor list({"list", "--wait", "2"});
    EXPECT_EQ(list.Wait(10000), 0);
    const std::string listed = list.Rest(500);
    EXPECT_NE(listed.find(" 1\t" + Full("Texts") + "\t127.0.0.1\t59"), std::string::npos) << listed;
    Monitor list_json({"list", "--json", "--wait", "2"});
    EXPECT_EQ(list_json.Wait(10000), 0);
    const std::vector<json> rows = ParseLines(list_json.Rest(500));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["no"], 1);
    EXPECT_EQ(rows[0]["name"], Full("Texts"));
    EXPECT_EQ(rows[0]["address"], "127.0.0.1");

    // Held thresholds: exit 0 (with room for a busy machine). The name without the machine is enough.
    Monitor watch({"watch", "Texts", "--tally", "program,preview", "--seconds", "3", "--expect-rate", "25",
                   "--rate-tolerance", "10", "--max-gap-ms", "1000", "--min-audio-dbfs", "-30", "--max-dropped", "0"});
    EXPECT_FALSE(source.WaitFor("tally: program=on preview=on", 10000).empty()) << source.Output();
    EXPECT_EQ(watch.Wait(15000), 0) << watch.Rest(100);
    const std::string out = watch.Rest(500);
    EXPECT_NE(out.find("watching \"" + Full("Texts") + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("     1 :  new video data  ( 320 x 180 )  ( "), std::string::npos) << out;
    EXPECT_NE(out.find(" :  new audio data\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ms ) \n"), std::string::npos) << "the long video line, with its final blank";
    EXPECT_NE(out.find("\nfigures  "), std::string::npos) << out;
    EXPECT_NE(out.find(" LUFS  LRA "), std::string::npos) << "the loudness in the figures line: " << out;
    EXPECT_NE(out.find("result: ok (exit 0)"), std::string::npos) << out;
}

TEST_F(MonitorProcess, AStalledSourceTripsTheGapAndAudioThresholds) {
    Source source({"--name", "Stalling", "--size", "320x180", "--rate", "30", "--frames", "3000", "--audio"});
    ASSERT_FALSE(source.WaitFor("sending", 5000).empty());
    Monitor monitor({"watch", "Stalling", "--json", "--every", "0.5", "--seconds", "5", "--max-gap-ms", "500",
                     "--min-audio-dbfs", "-40", "--max-dropped", "1000"});
    ASSERT_FALSE(monitor.WaitFor("\"figures\"", 15000).empty()) << monitor.Rest(100);
    source.Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    source.Signal(SIGCONT);
    EXPECT_EQ(monitor.Wait(20000), 16 + 4 + 8) << monitor.Rest(100);
    const std::vector<json> lines = ParseLines(monitor.Rest(1000));
    const json* summary = Find(lines, "summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_GE((*summary)["interval_ms"]["max"].get<double>(), 1000.0);
    EXPECT_EQ((*summary)["broken"], json::array({"gap", "audio"}));
    bool empty_window = false;
    for (const json& j : lines)
        if (j.value("event", "") == "figures" && j["pictures"] == 0 && j["total"]["video"] > 0) empty_window = true;
    EXPECT_TRUE(empty_window) << "a window without pictures while the source stood still";
}

TEST_F(MonitorProcess, AThrottledSourceTripsTheRateThreshold) {
    // Loopback limited to 12 Mbit/s: 320x180 UYVY at 29.97 needs about 28.
    ASSERT_EQ(std::system("tc qdisc add dev lo root tbf rate 12mbit burst 256kb latency 400ms"), 0);
    struct Unthrottle {
        ~Unthrottle() { std::system("tc qdisc del dev lo root"); }
    } unthrottle;
    RemoteSource source({"--name", "Throttled", "--size", "320x180", "--rate", "30000/1001", "--frames", "3000"});
    ASSERT_FALSE(source.WaitFor("sending", 5000).empty());
    Monitor monitor({"watch", "Throttled", "--json", "--seconds", "4", "--expect-rate", "30000/1001"});
    EXPECT_EQ(monitor.Wait(30000), 16 + 1) << monitor.Rest(100);
    const json* summary = nullptr;
    const std::vector<json> lines = ParseLines(monitor.Rest(1000));
    summary = Find(lines, "summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_GT((*summary)["pictures"], 3) << "pictures still come, only fewer";
    EXPECT_LT((*summary)["pictures_per_s"].get<double>(), 25.0);
    EXPECT_EQ((*summary)["broken"], json::array({"rate"}));
}

TEST_F(MonitorProcess, ASourceThatNeverAppearsAndBadArguments) {
    Monitor missing({"watch", "Nobody", "--wait", "0.5"});
    EXPECT_EQ(missing.Wait(10000), 3);
    missing.Rest(500);
    EXPECT_NE(missing.Errors().find("orvelin-monitor: no source \"Nobody\" appeared within 0.5 s"), std::string::npos)
        << missing.Errors();
    const struct {
        std::vector<std::string> args;
        const char* says;
    } kCases[] = {
        {{}, "a command is needed"},
        {{"watch"}, "watch needs the name of a source"},
        {{"watch", "x", "--expect-rate", "fast"}, "bad --expect-rate 'fast'"},
        {{"list", "--tally", "program"}, "option --tally is for watch only"},
    };
    for (const auto& c : kCases) {
        Monitor m(c.args);
        EXPECT_EQ(m.Wait(5000), 2) << c.says;
        m.Rest(500);
        const std::string out = m.Errors();
        EXPECT_NE(out.find(std::string("orvelin-monitor: ") + c.says), std::string::npos) << out;
        EXPECT_NE(out.find("Usage: orvelin-monitor"), std::string::npos) << out;
    }
}

// A source that is listed and takes the connection but never sends a picture:
// a sender of this test's own that nothing is given to send. The watch must
// fail by default (a dead source fails a health check) and pass when asked to.
TEST_F(MonitorProcess, ASilentSourceFailsTheWatch) {
    ASSERT_TRUE(NDIlib_initialize());
    NDIlib_send_create_t create{};
    create.p_ndi_name = "Silent";
    NDIlib_send_instance_t sender = NDIlib_send_create(&create);
    ASSERT_NE(sender, nullptr);
    const struct {
        std::vector<std::string> extra;
        int exit;
        const char* result;
    } kCases[] = {
        {{}, 4, "broken"},
        {{"--allow-no-pictures"}, 0, "ok"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args{"watch", "Silent", "--json", "--wait", "20", "--seconds", "1.5"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Monitor monitor(args);
        // The watch really reached the source: the sender sees its connection.
        EXPECT_GE(NDIlib_send_get_no_connections(sender, 20000), 1) << c.exit;
        EXPECT_EQ(monitor.Wait(30000), c.exit) << monitor.Rest(100);
        const std::vector<json> lines = ParseLines(monitor.Rest(1000));
        const json* summary = Find(lines, "summary");
        ASSERT_NE(summary, nullptr) << c.exit;
        EXPECT_EQ((*summary)["pictures"], 0);
        EXPECT_EQ((*summary)["result"], c.result);
        EXPECT_EQ((*summary)["exit"], c.exit);
        EXPECT_EQ((*summary)["broken"], c.exit ? json::array({"no pictures"}) : json::array());
        EXPECT_EQ(Find(lines, "video"), nullptr);
    }
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
}

// A source made with other NDI software, stood in for by a program that
// advertises a port that answers an HTTP error, or takes the connection and
// says nothing: the watch ends within a few seconds (not after its 20) with
// status 5, a summary "incompatible" and a line on standard error that says
// what the source is and what to do. The probe calls a sender of ours ours.
TEST_F(MonitorProcess, ASourceOfOtherSoftwareEndsTheWatchAtOnceWithItsOwnStatus) {
    const struct {
        const char* mode;
        const char* says;
    } kCases[] = {
        {"http", "answered with bytes that are not this runtime's stream protocol"},
        {"mute", "did not answer the stream handshake"},
    };
    for (const auto& c : kCases) {
        const std::string name = std::string("Other ") + c.mode;
        Child stand_in(STAND_IN_SOURCE, {name, c.mode});
        ASSERT_NE(stand_in.WaitFor("ready", 20000), "") << stand_in.Rest(100);
        Monitor monitor({"watch", name, "--json", "--wait", "20", "--seconds", "20"});
        ASSERT_NE(monitor.WaitFor("watching", 25000), "") << monitor.Rest(100);
        const auto watching = std::chrono::steady_clock::now();
        const int code = monitor.Wait(25000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - watching).count();
        EXPECT_EQ(code, 5) << c.mode << " " << monitor.Rest(100) << monitor.Errors();
        EXPECT_LT(took, 8.0) << c.mode << ": within a probe's delay and the handshake time";
        const std::vector<json> lines = ParseLines(monitor.Rest(1000));
        const json* summary = Find(lines, "summary");
        ASSERT_NE(summary, nullptr) << c.mode;
        EXPECT_EQ((*summary)["result"], "incompatible");
        EXPECT_EQ((*summary)["exit"], 5);
        EXPECT_EQ((*summary)["broken"], json::array({"incompatible"}));
        const std::string errors = monitor.Errors();
        EXPECT_NE(errors.find("orvelin-monitor: \"" + Full(name) + "\" at 127.0.0.1:"), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
        EXPECT_NE(errors.find("made with other NDI software"), std::string::npos) << errors;
        EXPECT_NE(errors.find("\"On a real NDI network\" in the README"), std::string::npos) << errors;
    }
    // A sender of ours answers the probe in our protocol.
    ASSERT_TRUE(NDIlib_initialize());
    NDIlib_send_create_t create{};
    create.p_ndi_name = "Probed";
    NDIlib_send_instance_t sender = NDIlib_send_create(&create);
    ASSERT_NE(sender, nullptr);
    const std::string url = ndirt::discovery::Resolve(Full("Probed"), 20000);
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(orvelin::monitor::ProbePeer(url, 2000, 3000), orvelin::monitor::PeerKind::kOurs);
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
}

// The picture of a PNG file as RGB bytes, decoded by ImageMagick.
std::vector<uint8_t> DecodePng(const std::string& path, int w, int h) {
    const std::string command = "convert '" + path + "' -depth 8 rgb:-";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return {};
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3 + 1);
    const size_t n = std::fread(rgb.data(), 1, rgb.size(), p);
    pclose(p);
    rgb.resize(n);
    return rgb;
}

TEST_F(MonitorProcess, TheSnapshotShowsTheBarsAtTheirPlaces) {
    const int w = 640, h = 360;
    Source source({"--name", "Snap", "--size", "640x360", "--rate", "30", "--frames", "3000"});
    ASSERT_FALSE(source.WaitFor("sending", 5000).empty());
    const std::string png = "/tmp/orvelin-monitor-snap-" + std::to_string(getpid()) + ".png";
    Monitor monitor({"watch", "Snap", "--json", "--seconds", "2.5", "--snapshot", png, "--snapshot-every", "0.5"});
    EXPECT_EQ(monitor.Wait(20000), 0) << monitor.Rest(100);
    const json* summary = nullptr;
    const std::vector<json> lines = ParseLines(monitor.Rest(1000));
    summary = Find(lines, "summary");
    ASSERT_NE(summary, nullptr);
    EXPECT_GE((*summary)["snapshots"], 3) << "one every half second";

    const std::vector<uint8_t> rgb = DecodePng(png, w, h);
    unlink(png.c_str());
    ASSERT_EQ(rgb.size(), static_cast<size_t>(w) * h * 3) << "a 640x360 RGB picture";
    auto at = [&](int x, int y) { return rgb.data() + (static_cast<size_t>(y) * w + x) * 3; };
    for (int bar = 0; bar < kBarCount; ++bar) {
        for (int y : {2, BarsHeight(h) / 2, BarsHeight(h) - 3}) {
            const int x = (BarLeft(bar, w) + BarLeft(bar + 1, w)) / 2;
            EXPECT_NEAR(at(x, y)[0], kBarColours[bar].r, 2) << "bar " << bar << " y " << y;
            EXPECT_NEAR(at(x, y)[1], kBarColours[bar].g, 2) << "bar " << bar << " y " << y;
            EXPECT_NEAR(at(x, y)[2], kBarColours[bar].b, 2) << "bar " << bar << " y " << y;
        }
    }
    // Below the bars, the bottom row is background.
    EXPECT_NEAR(at(w / 2, h - 1)[0], kBackground.r, 2);

    // A file that cannot be written: status 1 and the reason.
    Monitor unwritable({"watch", "Snap", "--seconds", "1", "--snapshot", "/nonexistent/dir/x.png"});
    EXPECT_EQ(unwritable.Wait(20000), 1);
    unwritable.Rest(500);
    EXPECT_NE(unwritable.Errors().find("orvelin-monitor: snapshot: cannot write /nonexistent/dir/x.png"), std::string::npos)
        << unwritable.Errors();
}

// The source moves its audio on purpose; the monitor measures by how much.
class MonitorSyncOffset : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { UseLoopbackSettings(); }
};

TEST_P(MonitorSyncOffset, IsMeasuredWithinTwoMilliseconds) {
    const int offset = GetParam();
    const std::string name = "Sync " + std::to_string(offset);
    Source source({"--name", name, "--size", "320x180", "--rate", "60000/1001", "--frames", "3000", "--sync",
                   "--av-offset-ms", std::to_string(offset)});
    ASSERT_FALSE(source.WaitFor("sync marks", 5000).empty()) << source.Rest(100);
    Monitor monitor({"watch", name, "--json", "--seconds", "4.5"});
    EXPECT_EQ(monitor.Wait(20000), 0) << monitor.Rest(100);
    const std::vector<json> lines = ParseLines(monitor.Rest(1000));
    const json* summary = Find(lines, "summary");
    ASSERT_NE(summary, nullptr);
    const json& offsets = (*summary)["av_offsets_ms"];
    ASSERT_GE(offsets.size(), 3u) << "about one a second";
    for (const json& ms : offsets) EXPECT_NEAR(ms.get<double>(), offset, 2.0);
    bool in_figures = false;
    for (const json& j : lines)
        if (j.value("event", "") == "figures" && !j["av_offsets_ms"].empty()) in_figures = true;
    EXPECT_TRUE(in_figures);
}

INSTANTIATE_TEST_SUITE_P(Offsets, MonitorSyncOffset, ::testing::Values(40, -25, 0),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return i.param < 0 ? "minus" + std::to_string(-i.param) : "plus" + std::to_string(i.param);
                         });

}  // namespace
