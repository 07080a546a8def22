// orvelin-monitor doctor [NAME]: explains what this machine cannot see or
// receive. Each check is one finding with a verdict and what to do; the exit
// status names the first check that failed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "options.h"

namespace orvelin::monitor {



enum class Outcome { kOk, kNote, kFail };

struct Finding {
    std::string check;    // "settings", "interface", "mdns", "dns", "zone", "key", "sources", "source", "route", "port", "protocol"
    std::string subject;  // what it is about: a file, an interface, a name, an address
    Outcome verdict = Outcome::kOk;
    std::string detail;   // what was seen
    std::string advice;   // what to do ("" when nothing)
    int code = 0;         // the exit status this finding stands for when it failed
};

// Exit statuses of doctor besides 0 (all good), 1, 2 and kExitNotFound (3);
// none is a status that watch gives for something else (4, 5, 16 to 31).
constexpr int kExitDoctorDns = 9;          // the unicast DNS server of the settings does not answer
constexpr int kExitDoctorSettings = 10;    // the settings file cannot be used
constexpr int kExitDoctorInterfaces = 11;  // no interface the settings allow is here
constexpr int kExitDoctorMdns = 12;        // multicast DNS cannot work here
constexpr int kExitDoctorRoute = 13;       // the source's address is not reachable as the settings allow
constexpr int kExitDoctorPort = 14;        // its port takes no connection
constexpr int kExitDoctorProtocol = 15;    // its port does not speak our protocol
constexpr int kExitDoctorZone = 7;         // the unicast DNS server does not let us browse the zone
constexpr int kExitDoctorKey = 8;           // the settings' TSIG key cannot be read or the server refuses it

// The status of the first failed finding; 0 when none failed.
int DoctorExitCode(const std::vector<Finding>& findings);
// One finding as a line of text ("ok    settings  ...") or of JSON.
std::string FindingLine(const Finding& f, bool json);

// The answer to a plain Hello (what the first bytes back say).
enum class HelloAnswer { kOurs, kClosed, kSilent, kForeign };
// Reads what came back after our Hello: `got` bytes of `reply`.
HelloAnswer ClassifyHelloReply(const unsigned char* reply, size_t got, bool closed);

int RunDoctor(const Options& o, const std::atomic<bool>& stop);

}  // namespace orvelin::monitor
