// orvelin-monitor: lists the NDI sources, or receives one by name and prints
// every event with the console's receiver-log texts, figures of the stream
// every so often, and judges it against thresholds for scripts. Built on the
// runtime's public contract only.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Processing.NDI.Lib.h"
#include "doctor.h"
#include "events.h"
#include "options.h"
#include "stdout_reader.h"
#include "watch.h"
#ifdef ORVELIN_MONITOR_SERVE
#include "serve.h"
#endif

using namespace orvelin::monitor;

namespace {

const char* const kProgram = "orvelin-monitor";

// Set by the signal handler, read by the loops.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void OnSignal(int) { g_stop.store(true); }

void InstallHandlers() {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
#ifndef _WIN32
    std::signal(SIGHUP, OnSignal);
    // Sockets must not end the program; a closed output pipe stops it (then SIGPIPE ends it).
    std::signal(SIGPIPE, SIG_IGN);
    orvelin::tools::WatchStdoutReader([] { g_stop.store(true); });
#endif
}

int RunList(const Options& o) {
    const std::vector<SourceRecord> records = Discover(o.wait_s, "", g_stop);
    for (size_t i = 0; i < records.size(); ++i) {
        const SourceRecord& r = records[i];
        if (o.json) {
            Emit(JsonLine({{"no", i + 1}, {"name", r.name}, {"address", r.address}, {"port", r.port}}));
        } else {
            char no[16];
            std::snprintf(no, sizeof no, "%2.1i", static_cast<int>(i + 1));
            Emit(std::string(no) + "\t" + r.name + "\t" + r.address + "\t" + (r.port ? std::to_string(r.port) : ""));
        }
    }
    return records.empty() ? kExitNotFound : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = ParseOptions(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "%s: %s\n\n%s", kProgram, parsed.error.c_str(), Usage(kProgram).c_str());
        return kExitUsage;
    }
    const Options& o = parsed.options;
    if (o.command == Command::kHelp) {
        std::fputs(Usage(kProgram).c_str(), stdout);
        return kExitOk;
    }
    if (o.version) {
        std::printf("%s %s\nCopyright 2026 the Orvelin developers. License: Expat (MIT).\n", kProgram, ORVELIN_VERSION);
        return kExitOk;
    }
#ifndef ORVELIN_MONITOR_SERVE
    if (o.command == Command::kServe) {
        std::fprintf(stderr, "%s: serve is not in this build (it needs prometheus-cpp)\n", kProgram);
        return kExitUsage;
    }
#endif
    InstallHandlers();
    if (!NDIlib_initialize()) {
        std::fprintf(stderr, "%s: the NDI runtime cannot be used on this machine\n", kProgram);
        return kExitRuntime;
    }
    int code = kExitOk;
    if (o.command == Command::kList) code = RunList(o);
    else if (o.command == Command::kWatch) code = RunWatch(o, g_stop);
    else if (o.command == Command::kDoctor) code = RunDoctor(o, g_stop);
#ifdef ORVELIN_MONITOR_SERVE
    else code = RunServe(o, g_stop);
#endif
    NDIlib_destroy();
    orvelin::tools::ExitIfStdoutReaderGone();
    return code;
}
