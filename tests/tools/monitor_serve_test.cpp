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

#include <crypt.h>

#include <cstdio>
#include <fstream>

#include "metrics.h"
#include "options.h"
#include "roster.h"
#include "webconfig.h"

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
    a.loudness.pairs = {PairLoudness{-23.0, -23.5, -24.0, 7.5}, PairLoudness{kSilence, kSilence, kSilence, 0}};
    a.loudness.true_peak_dbtp = {-1.5, -3.0, kSilence};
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
    // Loudness per channel pair (three channels: the pairs 0-1 and 2), true peak per channel.
    const struct {
        const char* name;
        const char* labels;
        const char* value;
    } kLoudness[] = {
        {"orvelin_source_loudness_momentary_lufs", R"(,channels="0-1"} )", "-23"},
        {"orvelin_source_loudness_short_term_lufs", R"(,channels="0-1"} )", "-23.5"},
        {"orvelin_source_loudness_integrated_lufs", R"(,channels="0-1"} )", "-24"},
        {"orvelin_source_loudness_range_lu", R"(,channels="0-1"} )", "7.5"},
        {"orvelin_source_loudness_short_term_lufs", R"(,channels="2"} )", "-Inf"},
        {"orvelin_source_true_peak_dbtp", R"(,channel="0"} )", "-1.5"},
        {"orvelin_source_true_peak_dbtp", R"(,channel="2"} )", "-Inf"},
    };
    for (const auto& c : kLoudness) {
        EXPECT_TRUE(Has(t, std::string("# TYPE ") + c.name + " gauge")) << c.name;
        EXPECT_TRUE(Has(t, c.name + la + c.labels + c.value)) << c.name << c.labels << "\n" << t;
        EXPECT_EQ(t.find(c.name + lb), std::string::npos) << c.name << " only once a window closed";
    }
    EXPECT_NE(t.find("\norvelin_monitor_build_info{version=\"" ORVELIN_VERSION "\",microhttpd=\"0.9."), std::string::npos) << t;
    EXPECT_NE(t.find("\",ebur128=\"1."), std::string::npos) << t;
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
    // Without --listen: the default port, on loopback only.
    r = ParseOptions({"serve", "--web.config.file", "/etc/orvelin/web.yml"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.listen, "127.0.0.1:14961");
    EXPECT_EQ(r.options.web_config, "/etc/orvelin/web.yml");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } kBad[] = {
        {{"serve", "--web.config.file", ""}, "bad --web.config.file"},
        {{"watch", "x", "--web.config.file", "w.yml"}, "option --web.config.file is for serve only"},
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

// The web configuration file: what exporter-toolkit's format allows and
// this server applies, and clear refusals of the rest.
TEST(ServeWebConfig, GoodAndBadFiles) {
    const std::string folder = ::testing::TempDir();
    for (const char* name : {"cert.pem", "key.pem"}) std::ofstream(folder + "/" + name) << "-\n";
    const std::string hash = "$2b$04$abcdefghijklmnopqrstuuSsjvZoSUyuvrz9dsdoTMDx8oTzItpHW";
    WebConfig c;
    std::string error;
    ASSERT_TRUE(ParseWebConfig("", folder, &c, &error)) << error;
    EXPECT_FALSE(c.Tls());
    EXPECT_TRUE(c.users.empty());
    ASSERT_TRUE(ParseWebConfig("tls_server_config:\n  cert_file: cert.pem\n  key_file: " + folder +
                                   "/key.pem\n  min_version: TLS13\n"
                                   "basic_auth_users:\n  alice: " + hash + "\n  bob: '" + hash + "'\n",
                               folder, &c, &error))
        << error;
    EXPECT_TRUE(c.Tls());
    EXPECT_EQ(c.cert_file, folder + "/cert.pem");  // relative to the file's folder
    EXPECT_EQ(c.key_file, folder + "/key.pem");
    EXPECT_EQ(c.min_version, "TLS13");
    EXPECT_EQ(c.users.size(), 2u);
    EXPECT_EQ(c.users["alice"], hash);
    const struct {
        std::string text;
        const char* says;
    } kBad[] = {
        {"- a\n- b\n", "expected a mapping"},
        {"tls_server_config: [\n", "not YAML"},
        {"tls_config:\n  cert_file: c\n", "tls_config: unknown key"},
        {"http_server_config:\n  http2: false\n", "http_server_config: not supported"},
        {"tls_server_config:\n  cert_file: cert.pem\n", "missing key_file"},
        {"tls_server_config:\n  key_file: key.pem\n", "missing cert_file"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: nothing.pem\n", "cannot read"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  min_version: SSL3\n", "min_version"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  client_auth_type: RequireAndVerifyClientCert\n",
         "client_auth_type"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
         "cipher_suites: not supported"},
        {"tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n  colour: red\n", "colour: unknown key"},
        {"basic_auth_users:\n  alice: plain-text\n", "expected a bcrypt hash"},
        {"basic_auth_users:\n  alice: [a]\n", "expected a string"},
        {"basic_auth_users: [alice]\n", "basic_auth_users: expected a mapping"},
    };
    for (const auto& b : kBad) {
        std::string why;
        WebConfig unchanged;
        EXPECT_FALSE(ParseWebConfig(b.text, folder, &unchanged, &why)) << b.text;
        EXPECT_NE(why.find(b.says), std::string::npos) << b.text << " said: " << why;
    }
    EXPECT_FALSE(LoadWebConfig(folder + "/no-such-web.yml", &c, &error));
    EXPECT_NE(error.find("no-such-web.yml: cannot read"), std::string::npos) << error;
}

std::string Basic(const std::string& user_password) {
    // base64 of the text, by hand here so that the test does not use the code it checks.
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < user_password.size(); i += 3) {
        const size_t n = std::min<size_t>(3, user_password.size() - i);
        uint32_t v = 0;
        for (size_t j = 0; j < 3; ++j)
            v = (v << 8) | (j < n ? static_cast<unsigned char>(user_password[i + j]) : 0u);
        for (size_t j = 0; j < 4; ++j) out.push_back(j <= n ? k[(v >> (18 - 6 * j)) & 0x3F] : '=');
    }
    return "Basic " + out;
}

// The system's bcrypt makes the hashes (cost 4: fast), as htpasswd -B or
// Python's crypt would.
std::string Bcrypt(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt)) return {};
    crypt_data data{};
    const char* h = crypt_r(password.c_str(), salt, &data);
    return h ? h : "";
}

TEST(ServeWebConfig, BasicAuthTakesOnlyTheRightPasswords) {
    const std::string alice = Bcrypt("s3cret"), bob = Bcrypt("pa:ss wörd");
    ASSERT_EQ(alice.rfind("$2b$04$", 0), 0u) << alice;
    EXPECT_TRUE(PasswordMatches(alice, "s3cret"));
    EXPECT_FALSE(PasswordMatches(alice, "s3cret "));
    EXPECT_FALSE(PasswordMatches("$2b$04$broken", "s3cret"));
    BasicAuth auth({{"alice", alice}, {"bob", bob}});
    EXPECT_TRUE(auth.Enabled());
    const struct {
        const char* header;  // null: none
        std::string value;
        bool allowed;
    } kCases[] = {
        {"given", Basic("alice:s3cret"), true},
        {"given", Basic("alice:s3cret"), true},  // again, remembered
        {"given", Basic("bob:pa:ss wörd"), true},  // the password may hold ':'
        {"given", "basic " + Basic("alice:s3cret").substr(6), true},  // the scheme in any case
        {"given", Basic("alice:S3cret"), false},
        {"given", Basic("alice:"), false},
        {"given", Basic("alice"), false},
        {"given", Basic("carol:s3cret"), false},  // no such user, even with alice's password
        {"given", Basic("bob:s3cret"), false},
        {"given", "Bearer abc", false},
        {"given", "Basic !!!!", false},
        {"given", "Basic YWxpY2U6czNjcmV0X", false},  // not whole base64
        {"given", "", false},
        {nullptr, "", false},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(auth.Allows(c.header ? c.value.c_str() : nullptr), c.allowed) << c.value;
    BasicAuth open({});
    EXPECT_FALSE(open.Enabled());
    EXPECT_TRUE(open.Allows(nullptr));
}

// Listen forms as they are resolved (numeric ones, and the name every
// machine has).
TEST(ServeListen, FormsAndRefusals) {
    const struct {
        const char* listen;
        std::vector<std::string> addresses;  // empty: refused
        const char* says;
    } kCases[] = {
        {"127.0.0.1:14961", {"127.0.0.1:14961"}, ""},
        {"0.0.0.0:80", {"0.0.0.0:80"}, ""},
        {"[::1]:9104", {"[::1]:9104"}, ""},
        {"[::]:9106", {"[::]:9106"}, ""},
        {"[fe80::1%lo]:9106", {}, "zone"},
        {"[127.0.0.1]:80", {}, "is not an IPv6 address"},
        {"::1:80", {}, "needs brackets"},
        {"[::1:80", {}, "expected [IPv6 address]:PORT"},
        {"9102", {}, "expected ADDRESS:PORT"},
        {"host:", {}, "expected ADDRESS:PORT"},
    };
    for (const auto& c : kCases) {
        std::vector<ListenAddress> got;
        std::string error;
        const bool ok = PlanListen(c.listen, &got, &error);
        EXPECT_EQ(ok, !c.addresses.empty()) << c.listen << ": " << error;
        std::vector<std::string> texts;
        for (const ListenAddress& a : got) texts.push_back(a.Text());
        if (ok) EXPECT_EQ(texts, c.addresses) << c.listen;
        else EXPECT_NE(error.find(c.says), std::string::npos) << c.listen << ": " << error;
    }
    // localhost: every address the resolver gives, loopback only.
    std::vector<ListenAddress> got;
    std::string error;
    ASSERT_TRUE(PlanListen("localhost:9103", &got, &error)) << error;
    ASSERT_FALSE(got.empty());
    for (const ListenAddress& a : got) {
        EXPECT_TRUE(a.Text() == "127.0.0.1:9103" || a.Text() == "[::1]:9103") << a.Text();
        EXPECT_EQ(a.port, 9103);
    }
}

}  // namespace
