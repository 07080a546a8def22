// Reading ndi-config.v1.json: each key, lists in both spellings, and files that
// are not what they should be (which give the defaults, never a crash).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "config/settings.h"
#include "debug/channel.h"
#include "discovery/discovery.h"

using ndirt::config::ParseSettings;
using ndirt::config::Settings;
using V = std::vector<std::string>;

namespace {

struct Case {
    const char* what;
    std::string text;
    Settings expected;
};

Settings Make(std::string machine, V ips, V send, V recv, V allowed) {
    Settings s;
    s.machine_name = std::move(machine);
    s.extra_ips = std::move(ips);
    s.send_groups = std::move(send);
    s.recv_groups = std::move(recv);
    s.allowed_adapters = std::move(allowed);
    return s;
}

std::string Nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

TEST(Settings, ParsesEachKeyAndFallsBackToDefaults) {
    const Settings none;
    std::vector<Case> cases = {
        {"every key",
         R"({"ndi": {"machinename": "STUDIO-7", "networks": {"ips": "10.0.0.5, 10.0.0.6"},
             "groups": {"send": "news,sport", "recv": "news"}, "adapters": {"allowed": ["127.0.0.1"]}}})",
         Make("STUDIO-7", {"10.0.0.5", "10.0.0.6"}, {"news", "sport"}, {"news"}, {"127.0.0.1"})},
        {"lists as arrays and strings alike",
         R"({"ndi": {"networks": {"ips": ["10.0.0.5", "10.0.0.6,10.0.0.7"]}, "adapters": {"allowed": "127.0.0.1,192.168.1.2"}}})",
         Make("", {"10.0.0.5", "10.0.0.6", "10.0.0.7"}, {}, {}, {"127.0.0.1", "192.168.1.2"})},
        {"blank items and blanks around are dropped", R"({"ndi": {"groups": {"send": " a ,, b ,"}, "machinename": "  "}})",
         Make("", {}, {"a", "b"}, {}, {})},
        {"other keys are ignored", R"({"ndi": {"unknown": 1, "machinename": "M"}, "other": {"x": []}})",
         Make("M", {}, {}, {}, {})},
        {"empty file", "", none},
        {"not JSON", "machinename = X", none},
        {"cut short", R"({"ndi": {"machinename": "M")", none},
        {"top level is an array", R"([{"ndi": {"machinename": "M"}}])", none},
        {"ndi is a string", R"({"ndi": "M"})", none},
        {"wrong types give that key's default",
         R"({"ndi": {"machinename": 5, "networks": {"ips": 7}, "groups": {"send": {"a": 1}, "recv": ["ok", 3]},
             "adapters": {"allowed": null}}})",
         Make("", {}, {}, {"ok"}, {})},
        {"invalid UTF-8 in a string", std::string("{\"ndi\": {\"machinename\": \"\xff\xfe\"}}"), none},
        {"a NUL byte in the middle", std::string("{\"ndi\": {\"machinename\": \"M\"}}\0junk", 34), none},
        {"deeply nested", "{\"ndi\": " + Nested(100000) + "}", none},
        {"trailing garbage", R"({"ndi": {"machinename": "M"}} x)", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s = ParseSettings(c.text);
        EXPECT_EQ(s.machine_name, c.expected.machine_name);
        EXPECT_EQ(s.extra_ips, c.expected.extra_ips);
        EXPECT_EQ(s.send_groups, c.expected.send_groups);
        EXPECT_EQ(s.recv_groups, c.expected.recv_groups);
        EXPECT_EQ(s.allowed_adapters, c.expected.allowed_adapters);
    }
}

TEST(Settings, CompressedVideoKeys) {
    struct VideoCase {
        const char* what;
        std::string text;
        std::string compression;
        int quality, target_mbps;
    };
    const std::vector<VideoCase> cases = {
        {"every key", R"({"ndi": {"orvelin": {"video": {"compression": "on", "quality": 85, "target_mbps": 300}}}})",
         "on", 85, 300},
        {"missing", R"({"ndi": {"machinename": "M"}})", "", 0, 0},
        {"out of range", R"({"ndi": {"orvelin": {"video": {"quality": 101, "target_mbps": 0}}}})", "", 0, 0},
        {"lowest in range", R"({"ndi": {"orvelin": {"video": {"quality": 1, "target_mbps": 1}}}})", "", 1, 1},
        {"wrong types", R"({"ndi": {"orvelin": {"video": {"compression": 1, "quality": "90", "target_mbps": 2.5}}}})",
         "", 0, 0},
        {"video not an object", R"({"ndi": {"orvelin": {"video": "off"}}})", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Settings s = ParseSettings(c.text);
        EXPECT_EQ(s.video_compression, c.compression);
        EXPECT_EQ(s.video_quality, c.quality);
        EXPECT_EQ(s.video_target_mbps, c.target_mbps);
    }
}

TEST(Settings, SenderCapKeys) {
    struct CapCase {
        const char* what;
        std::string text;
        int max_connections, ring_memory_mb;
    };
    const std::vector<CapCase> cases = {
        {"both keys", R"({"ndi": {"orvelin": {"sender": {"max_connections": 4, "ring_memory_mb": 64}}}})", 4, 64},
        {"missing", R"({"ndi": {"machinename": "M"}})", 0, 0},
        {"highest in range", R"({"ndi": {"orvelin": {"sender": {"max_connections": 1024, "ring_memory_mb": 65536}}}})",
         1024, 65536},
        {"out of range", R"({"ndi": {"orvelin": {"sender": {"max_connections": 0, "ring_memory_mb": 65537}}}})", 0, 0},
        {"wrong types", R"({"ndi": {"orvelin": {"sender": {"max_connections": "8", "ring_memory_mb": 1.5}}}})", 0, 0},
        {"sender not an object", R"({"ndi": {"orvelin": {"sender": 8}}})", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Settings s = ParseSettings(c.text);
        EXPECT_EQ(s.sender_max_connections, c.max_connections);
        EXPECT_EQ(s.sender_ring_memory_mb, c.ring_memory_mb);
    }
}

TEST(Settings, ReceiverPictureMemoryKey) {
    const struct {
        const char* what;
        std::string text;
        int picture_memory_mb;
    } cases[] = {
        {"set", R"({"ndi": {"orvelin": {"receiver": {"picture_memory_mb": 256}}}})", 256},
        {"missing", R"({"ndi": {"orvelin": {"sender": {"ring_memory_mb": 64}}}})", 0},
        {"lowest", R"({"ndi": {"orvelin": {"receiver": {"picture_memory_mb": 16}}}})", 16},
        {"highest", R"({"ndi": {"orvelin": {"receiver": {"picture_memory_mb": 65536}}}})", 65536},
        {"below range", R"({"ndi": {"orvelin": {"receiver": {"picture_memory_mb": 15}}}})", 0},
        {"above range", R"({"ndi": {"orvelin": {"receiver": {"picture_memory_mb": 65537}}}})", 0},
        {"wrong type", R"({"ndi": {"orvelin": {"receiver": {"picture_memory_mb": "64"}}}})", 0},
        {"receiver not an object", R"({"ndi": {"orvelin": {"receiver": 64}}})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ParseSettings(c.text).receiver_picture_memory_mb, c.picture_memory_mb);
    }
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvelin-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* old = std::getenv("NDI_CONFIG_DIR");
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("NDI_CONFIG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        std::remove((dir_ + "/ndi-config.v1.json").c_str());
        std::remove(dir_.c_str());
        if (had_) setenv("NDI_CONFIG_DIR", old_.c_str(), 1);
        else unsetenv("NDI_CONFIG_DIR");
    }
    void Write(const std::string& text) {
        std::FILE* f = std::fopen((dir_ + "/ndi-config.v1.json").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string dir_, old_;
    bool had_ = false;
};

TEST_F(SettingsFile, ComesFromTheFolderInTheEnvironment) {
    EXPECT_EQ(ndirt::config::SettingsPath(), dir_ + "/ndi-config.v1.json");
    EXPECT_TRUE(ndirt::config::LoadSettings().machine_name.empty()) << "no file yet";
    Write(R"({"ndi": {"machinename": "FROM-FILE", "groups": {"recv": "x"}}})");
    auto s = ndirt::config::LoadSettings();
    EXPECT_EQ(s.machine_name, "FROM-FILE");
    EXPECT_EQ(s.recv_groups, V{"x"});
    EXPECT_EQ(ndirt::discovery::MachineName(), "FROM-FILE");
}

TEST_F(SettingsFile, MalformedOrHugeFileGivesDefaults) {
    Write("{\"ndi\": {\"machinename\": ");
    EXPECT_TRUE(ndirt::config::LoadSettings().machine_name.empty());
    Write(R"({"ndi": {"machinename": ")" + std::string(2 << 20, 'x') + R"("}})");
    EXPECT_TRUE(ndirt::config::LoadSettings().machine_name.empty());
    // Without a configured name, the host name is used (never empty).
    EXPECT_FALSE(ndirt::discovery::MachineName().empty());
}

// Every way a file can be wrong is a problem that says what and where; a
// file that is right has none.
TEST(Settings, ProblemsSayWhatAndWhere) {
    struct ProblemCase {
        const char* what;
        std::string text;
        std::string expected;  // in the first problem; empty: no problem
    };
    const std::vector<ProblemCase> cases = {
        {"every key right",
         R"({"ndi": {"machinename": "M", "adapters": {"allowed": ["127.0.0.1"]},
             "orvelin": {"video": {"compression": "Off", "quality": 80}, "dns": {"key_algorithm": "hmac-sha512"}}}})",
         ""},
        {"an empty object", "{}", ""},
        {"keys of other software", R"({"ndi": {"rudp": {"send": {"enable": true}}, "unknown": 1}, "other": []})", ""},
        {"empty file", "", "not valid JSON: line 1, column 1"},
        {"cut short", "{\"ndi\": {\n  \"adapters\": {\"allowed\": [\"127.0.0.1\"", "not valid JSON: line 2"},
        {"a missing comma", "{\"ndi\": {\n\"machinename\": \"M\"\n\"groups\": {}}}", "not valid JSON: line 3"},
        {"trailing garbage", R"({"ndi": {}} x)", "not valid JSON: line 1, column 13"},
        {"invalid UTF-8", std::string("{\"ndi\": {\"machinename\": \"\xff\"}}"), "not valid JSON"},
        {"a NUL byte", std::string("{}\0", 3), "NUL byte"},
        {"top level is a list", R"([{"ndi": {}}])", "must hold a JSON object, not a list"},
        {"ndi is text", R"({"ndi": "M"})", "ndi must be an object, not text"},
        {"adapters is a list", "{\"ndi\": {\n\"adapters\": [\"127.0.0.1\"]}}", "line 2: ndi.adapters must be an object, not a list"},
        {"allowed is a number", "{\"ndi\": {\"adapters\": {\n\n\"allowed\": 127}}}",
         "line 3: ndi.adapters.allowed must be a text or a list of texts, not a number"},
        {"allowed is null", R"({"ndi": {"adapters": {"allowed": null}}})", "ndi.adapters.allowed must be a text or a list of texts, not null"},
        {"allowed holds a number", R"({"ndi": {"adapters": {"allowed": ["127.0.0.1", 3]}}})", "ndi.adapters.allowed must be a list of texts"},
        {"allowed names an interface", R"({"ndi": {"adapters": {"allowed": "eth0"}}})", "\"eth0\" is not one"},
        {"allowed has a typo", R"({"ndi": {"adapters": {"allowed": "127.0.0.1,192.168.1.300"}}})", "\"192.168.1.300\" is not one"},
        {"machinename is a number", R"({"ndi": {"machinename": 5}})", "line 1: ndi.machinename must be a text, not a number"},
        {"groups is text", R"({"ndi": {"groups": "news"}})", "ndi.groups must be an object, not text"},
        {"quality out of range", R"({"ndi": {"orvelin": {"video": {"quality": 101}}}})",
         "ndi.orvelin.video.quality must be a whole number from 1 to 100, not 101"},
        {"quality as text", R"({"ndi": {"orvelin": {"video": {"quality": "90"}}}})", "from 1 to 100, not text"},
        {"unknown compression", R"({"ndi": {"orvelin": {"video": {"compression": "maybe"}}}})", "not \"maybe\""},
        {"unknown key algorithm", R"({"ndi": {"orvelin": {"dns": {"key_algorithm": "md5"}}}})", "not \"md5\""},
        {"port as a fraction", R"({"ndi": {"orvelin": {"dns": {"port": 53.5}}}})", "from 1 to 65535, not 53.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Settings s = ParseSettings(c.text);
        if (c.expected.empty()) {
            EXPECT_TRUE(s.problems.empty()) << s.problems.front();
        } else {
            ASSERT_FALSE(s.problems.empty());
            EXPECT_NE(s.problems.front().find(c.expected), std::string::npos) << s.problems.front();
        }
        EXPECT_FALSE(s.confined) << "parsing alone confines nothing";
    }
}

// The file as the runtime loads it: each broken one is reported once with its
// path and reason, and leaves loopback as the only adapter.
class BrokenSettings : public SettingsFile {
protected:
    void SetUp() override {
        SettingsFile::SetUp();
        ndirt::debug::SetSinkForTesting([this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override {
        ndirt::debug::SetSinkForTesting({});
        rmdir((dir_ + "/ndi-config.v1.json").c_str());
        SettingsFile::TearDown();
    }
    std::vector<std::string> lines_;
};

TEST_F(BrokenSettings, AreReportedOnceAndKeepToLoopback) {
    const std::string file = dir_ + "/ndi-config.v1.json";
    struct FileCase {
        const char* what;
        std::function<void()> make;  // lays the case out (NDI_CONFIG_DIR is dir_ before it)
        std::string where;           // the path the report names
        std::string reason;
    };
    const std::vector<FileCase> cases = {
        {"a folder that does not exist", [&] { setenv("NDI_CONFIG_DIR", (dir_ + "/missing").c_str(), 1); },
         dir_ + "/missing", "which does not exist"},
        {"a file in place of the folder", [&] { Write("{}"); setenv("NDI_CONFIG_DIR", file.c_str(), 1); }, file,
         "which is not a folder"},
        {"a folder in place of the file", [&] { mkdir(file.c_str(), 0700); }, file, "is a folder, not a file"},
        {"cut short", [&] { Write("{\"ndi\": {\"adapters\": {\"allowed\": [\"127.0.0.1\""); }, file,
         "line 1, column 46"},
        {"wrong type", [&] { Write("{\"ndi\": {\n\"adapters\": {\"allowed\": 1}}}"); }, file, "line 2: ndi.adapters.allowed"},
        {"unknown value", [&] { Write(R"({"ndi": {"adapters": {"allowed": ["lo"]}}})"); }, file, "\"lo\" is not one"},
        {"far too large", [&] { Write(std::string(2 << 20, ' ')); }, file, "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines_.clear();
        setenv("NDI_CONFIG_DIR", dir_.c_str(), 1);
        c.make();
        const Settings s = ndirt::config::LoadSettings();
        EXPECT_TRUE(s.confined);
        EXPECT_EQ(s.allowed_adapters, V{ndirt::config::kConfinedAdapter});
        ASSERT_EQ(lines_.size(), 2u) << "the problem and what the runtime does instead";
        EXPECT_NE(lines_[0].find(c.where), std::string::npos) << lines_[0];
        EXPECT_NE(lines_[0].find(c.reason), std::string::npos) << lines_[0];
        EXPECT_NE(lines_[1].find("keeps to loopback"), std::string::npos) << lines_[1];
        ndirt::config::LoadSettings();
        EXPECT_EQ(lines_.size(), 2u) << "said once, however often the settings are read";
        std::remove(file.c_str());
        rmdir(file.c_str());
    }
    // A folder without a file is no mistake: the defaults, every interface, in silence.
    lines_.clear();
    setenv("NDI_CONFIG_DIR", dir_.c_str(), 1);
    const Settings s = ndirt::config::LoadSettings();
    EXPECT_FALSE(s.confined);
    EXPECT_TRUE(s.allowed_adapters.empty());
    EXPECT_TRUE(lines_.empty());
}

TEST(Settings, DefaultFolderIsUnderHome) {
    const char* old = std::getenv("NDI_CONFIG_DIR");
    std::string saved = old ? old : "";
    unsetenv("NDI_CONFIG_DIR");
    const char* home = std::getenv("HOME");
    if (home) {
        EXPECT_EQ(ndirt::config::SettingsPath(), std::string(home) + "/.ndi/ndi-config.v1.json");
    }
    if (old) setenv("NDI_CONFIG_DIR", saved.c_str(), 1);
}

}  // namespace
