// doctor's own logic: its command line, how it reads the answer to its Hello,
// its exit status and its lines.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "doctor.h"
#include "figures.h"
#include "options.h"

using namespace orvelin::monitor;

TEST(MonitorDoctor, CommandLines) {
    ParseResult r = ParseOptions({"doctor"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.command, Command::kDoctor);
    EXPECT_TRUE(r.options.name.empty());
    EXPECT_EQ(r.options.wait_s, 3.0);
    r = ParseOptions({"doctor", "HOST (Cam)", "--json", "--wait", "1.5"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.name, "HOST (Cam)");
    EXPECT_TRUE(r.options.json);
    EXPECT_EQ(r.options.wait_s, 1.5);
    r = ParseOptions({"doctor", "--json"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.name.empty()) << "an option is no name";
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"doctor", ""}, {"doctor", "x", "--every", "1"}, {"doctor", "x", "--tally", "program"},
          {"doctor", "x", "--listen", "1.2.3.4:5"}, {"doctor", "x", "y"}}) {
        EXPECT_FALSE(ParseOptions(bad).ok) << bad.back();
    }
    EXPECT_NE(Usage("m").find("m doctor [NAME]"), std::string::npos);
}

TEST(MonitorDoctor, TheAnswerToItsHello) {
    const unsigned char welcome[12] = {'O', 'R', 'V', 'T', 1, 2, 0, 0, 8, 0, 0, 0};
    const unsigned char http[12] = {'H', 'T', 'T', 'P', '/', '1', '.', '0', ' ', '4', '0', '0'};
    const unsigned char hello[12] = {'O', 'R', 'V', 'T', 1, 1, 0, 0, 8, 0, 0, 0};
    const struct {
        const char* what;
        const unsigned char* reply;
        size_t got;
        bool closed;
        HelloAnswer expected;
    } cases[] = {
        {"a Welcome", welcome, 12, false, HelloAnswer::kOurs},
        {"a Welcome, then the end", welcome, 12, true, HelloAnswer::kOurs},
        {"half a Welcome, then silence", welcome, 6, false, HelloAnswer::kSilent},
        {"half a Welcome, then the end", welcome, 6, true, HelloAnswer::kClosed},
        {"another protocol", http, 12, false, HelloAnswer::kForeign},
        {"one byte of another protocol", http, 1, true, HelloAnswer::kForeign},
        {"our magic, but not a Welcome", hello, 12, false, HelloAnswer::kForeign},
        {"nothing, then the end", welcome, 0, true, HelloAnswer::kClosed},
        {"nothing at all", welcome, 0, false, HelloAnswer::kSilent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ClassifyHelloReply(c.reply, c.got, c.closed), c.expected);
    }
}

TEST(MonitorDoctor, TheFirstFailureGivesTheExitStatus) {
    const Finding ok{"settings", "f", Outcome::kOk, "read", "", 0};
    const Finding note{"interface", "eth0", Outcome::kNote, "not used", "add it", 0};
    const Finding port{"port", "1.2.3.4:5961", Outcome::kFail, "refused", "start it", kExitDoctorPort};
    const Finding protocol{"protocol", "1.2.3.4:5961", Outcome::kFail, "other", "", kExitDoctorProtocol};
    EXPECT_EQ(DoctorExitCode({}), 0);
    EXPECT_EQ(DoctorExitCode({ok, note}), 0) << "a note is no failure";
    EXPECT_EQ(DoctorExitCode({ok, port, protocol}), kExitDoctorPort);
    EXPECT_EQ(DoctorExitCode({protocol, port}), kExitDoctorProtocol);

    EXPECT_EQ(FindingLine(port, false), "fail  port      1.2.3.4:5961: refused -- start it");
    EXPECT_EQ(FindingLine(ok, false), "ok    settings  f: read");
    const auto j = nlohmann::json::parse(FindingLine(port, true));
    EXPECT_EQ(j["check"], "port");
    EXPECT_EQ(j["verdict"], "fail");
    EXPECT_EQ(j["code"], kExitDoctorPort);
    EXPECT_EQ(j["advice"], "start it");
    EXPECT_FALSE(nlohmann::json::parse(FindingLine(ok, true)).contains("code"));
}

// Each failure has a status of its own, and none means something else in
// another command's table (watch's 4, 5 and 16 to 31), so a script can tell
// them apart whatever it ran.
TEST(MonitorDoctor, ExitStatusesAreDistinct) {
    const std::vector<int> doctor = {kExitNotFound,        kExitDoctorZone, kExitDoctorKey,  kExitDoctorDns,
                                     kExitDoctorSettings,  kExitDoctorInterfaces, kExitDoctorMdns, kExitDoctorRoute,
                                     kExitDoctorPort,      kExitDoctorProtocol};
    std::set<int> seen{kExitOk, kExitRuntime, kExitUsage, kExitNoPictures, kExitIncompatible};
    for (int broken = 1; broken < 16; ++broken) seen.insert(kExitBrokenBase + broken);
    seen.insert(kExitBrokenBase);
    for (int code : doctor) {
        if (code == kExitNotFound) continue;  // shared on purpose: the source is not there
        EXPECT_TRUE(seen.insert(code).second) << code << " is taken";
        EXPECT_LT(code, 256);
    }
}
