// serve's parts without a network: which sources it watches as discovery's
// listing changes (new, vanished, back within the grace time, dropped), and
// the Prometheus text its figures make through prometheus-cpp's serializer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <prometheus/text_serializer.h>

#include "metrics.h"
#include "options.h"
#include "roster.h"

using namespace orvelin::monitor;

namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ServeRoster, SourcesComeGoDownAndAreDroppedAfterTheGraceTime) {
    using V = std::vector<std::string>;
    const struct Step {
        double t;
        V listed;
        V added, down, up, removed;
        V watched;  // the entries after the step ("name" up, "name-" down)
    } kSteps[] = {
        {0.0, {}, {}, {}, {}, {}, {}},
        {0.1, {"H (A)", "H (B)"}, {"H (A)", "H (B)"}, {}, {}, {}, {"H (A)", "H (B)"}},
        {0.2, {"H (A)", "H (B)"}, {}, {}, {}, {}, {"H (A)", "H (B)"}},
        {1.0, {"H (A)"}, {}, {"H (B)"}, {}, {}, {"H (A)", "H (B)-"}},
        {2.0, {"H (A)"}, {}, {}, {}, {}, {"H (A)", "H (B)-"}},
        {3.0, {"H (A)", "H (B)"}, {}, {}, {"H (B)"}, {}, {"H (A)", "H (B)"}},  // back within the grace time
        {4.0, {"H (B)", "H (C)"}, {"H (C)"}, {"H (A)"}, {}, {}, {"H (A)-", "H (B)", "H (C)"}},
        {8.9, {"H (B)", "H (C)"}, {}, {}, {}, {}, {"H (A)-", "H (B)", "H (C)"}},
        {9.0, {"H (B)", "H (C)"}, {}, {}, {}, {"H (A)"}, {"H (B)", "H (C)"}},  // 5 s after it vanished
        {9.5, {"H (B)", "H (C)", "H (A)"}, {"H (A)"}, {}, {}, {}, {"H (A)", "H (B)", "H (C)"}},  // new again
    };
    Roster roster({}, 5.0);
    for (const Step& s : kSteps) {
        std::vector<Listed> listed;
        for (const std::string& n : s.listed) listed.push_back({n, "198.18.0." + std::to_string(n[3] - 'A' + 2)});
        const Roster::Changes c = roster.Update(s.t, listed);
        EXPECT_EQ(Sorted(c.added), s.added) << "at " << s.t;
        EXPECT_EQ(Sorted(c.down), s.down) << "at " << s.t;
        EXPECT_EQ(Sorted(c.up), s.up) << "at " << s.t;
        EXPECT_EQ(Sorted(c.removed), s.removed) << "at " << s.t;
        V watched;
        for (const auto& [name, e] : roster.Entries()) watched.push_back(name + (e.up ? "" : "-"));
        EXPECT_EQ(watched, s.watched) << "at " << s.t;
    }
    EXPECT_EQ(roster.Entries().at("H (C)").address, "198.18.0.4");
}

TEST(ServeRoster, OnlyTheWantedNamesAndTheLatestAddress) {
    Roster roster({"Bars", "OTHER (Tone)"}, 0);
    const Roster::Changes c = roster.Update(
        0, {{"H (Bars)", "198.18.0.2"}, {"H (Bars 2)", "198.18.0.2"}, {"H (Tone)", "198.18.0.2"},
            {"OTHER (Tone)", "198.18.0.3"}, {"H (Bars)", "198.18.0.2"}, {"Bars", ""}});
    EXPECT_EQ(Sorted(c.added), (std::vector<std::string>{"Bars", "H (Bars)", "OTHER (Tone)"}));
    roster.Update(1, {{"H (Bars)", "198.18.0.9"}, {"OTHER (Tone)", ""}, {"Bars", ""}});
    EXPECT_EQ(roster.Entries().at("H (Bars)").address, "198.18.0.9") << "a source that moved";
    EXPECT_EQ(roster.Entries().at("OTHER (Tone)").address, "198.18.0.3") << "an empty address keeps the known one";
    // Named sources are expected: even with a grace time of 0 they stay,
    // down, and come back to the same entry.
    const Roster::Changes gone = roster.Update(2, {{"H (Bars)", "198.18.0.9"}});
    EXPECT_EQ(Sorted(gone.down), (std::vector<std::string>{"Bars", "OTHER (Tone)"}));
    EXPECT_TRUE(gone.removed.empty());
    EXPECT_TRUE(roster.Update(3600, {{"H (Bars)", "198.18.0.9"}}).removed.empty());
    EXPECT_EQ(roster.Entries().size(), 3u);
    EXPECT_FALSE(roster.Entries().at("OTHER (Tone)").up);
    const Roster::Changes back =
        roster.Update(3601, {{"H (Bars)", "198.18.0.9"}, {"OTHER (Tone)", "198.18.0.3", "198.18.0.3:5962"}});
    EXPECT_EQ(back.up, (std::vector<std::string>{"OTHER (Tone)"}));
    EXPECT_TRUE(back.added.empty());
    EXPECT_EQ(roster.Entries().at("OTHER (Tone)").url, "198.18.0.3:5962");
    // Sources found by "all": a grace time of 0 drops them as soon as they are not listed.
    Roster all({}, 0);
    all.Update(0, {{"H (Bars)", "198.18.0.2"}, {"H (Tone)", "198.18.0.2"}});
    EXPECT_EQ(all.Update(1, {{"H (Bars)", "198.18.0.2"}}).removed, (std::vector<std::string>{"H (Tone)"}));
    EXPECT_EQ(all.Entries().size(), 1u);
}

std::string Text(const std::vector<prometheus::MetricFamily>& families) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

bool Has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

TEST(ServeMetrics, EachFigureUnderItsNameWithItsUnitAndType) {
    SourceSample a;
    a.name = "HOST (Bars)";
    a.address = "198.18.0.2";
    a.connections = 1;
    a.connection_changes = 3;
    a.total = {900, 899, 898};
    a.dropped = {7, 2, 0};
    a.rate_n = 30000;
    a.rate_d = 1001;
    a.window = true;
    a.pictures_per_s = 29.5;
    a.interval = Intervals{29, 33.0, 40.0, 250.0};
    a.audio_peak_dbfs = {-20.0, kSilence};
    a.audio_rms_dbfs = {-23.0, kSilence};
    a.timecode_gaps = 2;
    a.timecode_missing = 5;
    a.bytes = 123456789;
    a.av_offset_seen = true;
    a.av_offset_ms = 40;
    a.since_last_picture_s = 0.25;
    a.state = SourceState::kLive;
    SourceSample b;  // vanished, no picture yet, no window closed
    b.name = "HOST (Say \"hi\")";
    b.address = "198.18.0.3";
    b.up = false;
    b.since_last_picture_s = 12;
    b.state = SourceState::kDown;
    MonitorSample self{1.5, 20e6, 1.7e9};
    const std::string t = Text(MakeFamilies({a, b}, self));
    const std::string la = R"x({source="HOST (Bars)",address="198.18.0.2")x";
    const std::string lb = R"x({source="HOST (Say \"hi\")",address="198.18.0.3")x";
    const struct {
        const char* name;
        const char* type;
        std::string a, b;  // the value lines; empty: none for that source
    } kCases[] = {
        {"orvelin_source_up", "gauge", "1", "0"},
        {"orvelin_source_connections", "gauge", "1", "0"},
        {"orvelin_source_connection_changes_total", "counter", "3", "0"},
        {"orvelin_source_pictures_received_total", "counter", "900", "0"},
        {"orvelin_source_pictures_dropped_total", "counter", "7", "0"},
        {"orvelin_source_audio_frames_received_total", "counter", "899", "0"},
        {"orvelin_source_audio_frames_dropped_total", "counter", "2", "0"},
        {"orvelin_source_nominal_pictures_per_second", "gauge", "29.97002997002997", ""},
        {"orvelin_source_pictures_per_second", "gauge", "29.5", ""},
        {"orvelin_source_picture_interval_p50_seconds", "gauge", "0.033", ""},
        {"orvelin_source_picture_interval_p99_seconds", "gauge", "0.04", ""},
        {"orvelin_source_picture_interval_max_seconds", "gauge", "0.25", ""},
        {"orvelin_source_last_picture_age_seconds", "gauge", "0.25", "12"},
        {"orvelin_source_timecode_gaps_total", "counter", "2", "0"},
        {"orvelin_source_timecode_missing_pictures_total", "counter", "5", "0"},
        {"orvelin_source_delivered_bytes_total", "counter", "123456789", "0"},
        {"orvelin_source_av_offset_seconds", "gauge", "0.04", ""},
    };
    for (const auto& c : kCases) {
        EXPECT_TRUE(Has(t, std::string("# TYPE ") + c.name + " " + c.type)) << c.name << "\n" << t;
        EXPECT_TRUE(Has(t, c.name + la + "} " + c.a)) << c.name << "\n" << t;
        if (c.b.empty()) EXPECT_EQ(t.find(c.name + lb), std::string::npos) << c.name << " only once it is known";
        else EXPECT_TRUE(Has(t, c.name + lb + "} " + c.b)) << c.name << "\n" << t;
    }
    EXPECT_TRUE(Has(t, "orvelin_source_audio_peak_dbfs" + la + R"(,channel="0"} -20)")) << t;
    EXPECT_TRUE(Has(t, "orvelin_source_audio_peak_dbfs" + la + R"(,channel="1"} -Inf)")) << t;
    EXPECT_TRUE(Has(t, "orvelin_source_audio_rms_dbfs" + la + R"(,channel="0"} -23)")) << t;
    EXPECT_TRUE(Has(t, "orvelin_source_audio_rms_dbfs" + la + R"(,channel="1"} -Inf)")) << t;
    EXPECT_EQ(t.find("orvelin_source_audio_rms_dbfs" + lb), std::string::npos);
    // One state a source, 1 for it and 0 for each other: an alert selects on the label.
    EXPECT_TRUE(Has(t, "# TYPE orvelin_source_state gauge")) << t;
    for (SourceState s : kSourceStates) {
        const std::string state = std::string(",state=\"") + StateName(s) + "\"} ";
        EXPECT_TRUE(Has(t, "orvelin_source_state" + la + state + (s == SourceState::kLive ? "1" : "0"))) << t;
        EXPECT_TRUE(Has(t, "orvelin_source_state" + lb + state + (s == SourceState::kDown ? "1" : "0"))) << t;
    }
    EXPECT_TRUE(Has(t, R"(orvelin_monitor_sources{state="up"} 1)")) << t;
    EXPECT_TRUE(Has(t, R"(orvelin_monitor_sources{state="down"} 1)")) << t;
    EXPECT_TRUE(Has(t, "process_cpu_seconds_total 1.5")) << t;
    EXPECT_TRUE(Has(t, "process_resident_memory_bytes 20000000")) << t;
    EXPECT_TRUE(Has(t, "# TYPE process_cpu_seconds_total counter")) << t;
    // Every family has its help, and no name carries a unit Prometheus does not use.
    std::istringstream lines(t);
    std::string line;
    int types = 0, helps = 0;
    while (std::getline(lines, line)) {
        types += line.rfind("# TYPE ", 0) == 0;
        helps += line.rfind("# HELP ", 0) == 0;
        EXPECT_EQ(line.find("_ms"), std::string::npos) << line;
        EXPECT_EQ(line.find("milli"), std::string::npos) << line;
    }
    EXPECT_EQ(types, helps);
}

TEST(ServeMetrics, NoSourcesStillShowsTheMonitorAndHealth) {
    const std::string t = Text(MakeFamilies({}, MonitorSample{}));
    EXPECT_EQ(t.find("orvelin_source_"), std::string::npos) << t;
    EXPECT_TRUE(Has(t, R"(orvelin_monitor_sources{state="up"} 0)")) << t;
    EXPECT_TRUE(Has(Text(HealthFamilies(true)), "orvelin_monitor_healthy 1"));
    EXPECT_TRUE(Has(Text(HealthFamilies(false)), "orvelin_monitor_healthy 0"));
}

TEST(ServeOptions, GoodAndBadCommandLines) {
    ParseResult r = ParseOptions({"serve", "--listen", "0.0.0.0:9102"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.command, Command::kServe);
    EXPECT_EQ(r.options.listen, "0.0.0.0:9102");
    EXPECT_TRUE(r.options.sources.empty());
    EXPECT_EQ(r.options.every_s, 1.0);
    EXPECT_EQ(r.options.grace_s, 604800.0) << "a week: a source that stopped keeps its series";
    r = ParseOptions({"serve", "--listen=[::1]:80", "--sources", "Bars,HOST (Tone)", "--every", "5", "--grace", "0"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.sources, (std::vector<std::string>{"Bars", "HOST (Tone)"}));
    EXPECT_EQ(r.options.every_s, 5.0);
    EXPECT_EQ(r.options.grace_s, 0.0);
    r = ParseOptions({"serve", "--listen", "127.0.0.1:1", "--groups", "studio,news", "--sources", "all"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.groups, "studio,news");
    EXPECT_TRUE(r.options.sources.empty());
    const struct {
        std::vector<std::string> args;
        const char* says;
    } kBad[] = {
        {{"serve"}, "serve needs --listen"},
        {{"serve", "--listen", "9102"}, "bad --listen '9102'"},
        {{"serve", "--listen", "0.0.0.0:0"}, "bad --listen"},
        {{"serve", "--listen", "0.0.0.0:65536"}, "bad --listen"},
        {{"serve", "--listen", "a b:80"}, "bad --listen"},
        {{"serve", "--listen", "[]:80"}, "bad --listen"},
        {{"serve", "--listen", "h:80", "--sources", "a,,b"}, "bad --sources"},
        {{"serve", "--listen", "h:80", "--sources", ""}, "bad --sources"},
        {{"serve", "--listen", "h:80", "--sources", "a", "--groups", "g"}, "alternatives"},
        {{"serve", "--listen", "h:80", "--every", "0.01"}, "bad --every"},
        {{"serve", "--listen", "h:80", "--grace", "-1"}, "bad --grace"},
        {{"serve", "--listen", "h:80", "--grace", "31536001"}, "bad --grace"},
        {{"serve", "--listen", "h:80", "--json"}, "option --json is for list and watch"},
        {{"serve", "--listen", "h:80", "--tally", "program"}, "option --tally is for watch only"},
        {{"watch", "x", "--listen", "h:80"}, "option --listen is for serve only"},
        {{"list", "--every", "1"}, "option --every is for watch and serve"},
        {{"serve", "extra"}, "unexpected argument 'extra'"},
    };
    for (const auto& c : kBad) {
        const ParseResult bad = ParseOptions(c.args);
        EXPECT_FALSE(bad.ok) << c.says;
        EXPECT_NE(bad.error.find(c.says), std::string::npos) << bad.error;
    }
}

}  // namespace
