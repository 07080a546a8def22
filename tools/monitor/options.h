// Command line of orvelin-monitor.
#pragma once

#include <string>
#include <vector>

#include "figures.h"

namespace orvelin::monitor {

enum class Command { kNone, kList, kWatch, kServe, kDoctor, kHelp };

struct Options {
    Command command = Command::kNone;
    bool version = false;    // --version: print the version and end
    std::string name;        // watch, doctor: the source, "MACHINE (Source)" or "Source"
    bool json = false;       // one JSON object a line
    double wait_s = -1;      // how long to look for sources; -1: the command's default
    bool tally_program = false, tally_preview = false;
    double seconds = 0;      // stop after this long; 0: at Ctrl-C
    double every_s = 1.0;    // figures every so often
    std::string snapshot;    // PNG file of the current picture; empty: none
    double snapshot_every_s = 0;  // 0: once, at the first picture
    Thresholds thresholds;
    // serve:
    std::string listen;                // ADDR:PORT of the metrics endpoint and the wall
    std::string web_config;            // exporter-toolkit's web configuration file; empty: none
    std::vector<std::string> sources;  // the names to watch; empty: every source found
    std::string groups;                // the groups to look in; empty: the runtime's
    double grace_s = 604800;           // how long a vanished source not named stays (marked down)
};

// serve's port when --listen gives none: outside the range 9100 to 9999
// that Prometheus' list of default ports has given out whole.
constexpr int kDefaultPort = 14961;
constexpr const char* kDefaultListen = "127.0.0.1:14961";

struct ParseResult {
    bool ok = false;
    std::string error;
    Options options;
};

// Parses the arguments after the program name.
ParseResult ParseOptions(const std::vector<std::string>& args);

std::string Usage(const std::string& program);

// Exit codes besides the thresholds' (figures.h).
constexpr double kMaxGraceS = 31536000;  // a year

constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;   // the runtime cannot start, or a file cannot be written
constexpr int kExitUsage = 2;
constexpr int kExitNotFound = 3;  // no such source within --wait (list: no source at all)
constexpr int kExitIncompatible = 5;  // watch: the source's port speaks another protocol (other NDI software)

}  // namespace orvelin::monitor
