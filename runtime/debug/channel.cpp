#include "debug/channel.h"

#include <cstdio>
#include <mutex>
#include <set>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ndirt::debug {

namespace {
// Written by any thread of the runtime, under Mutex().
std::mutex& Mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string>& Reported() {
    static std::set<std::string> causes;
    return causes;
}
std::function<void(const std::string&)>& Sink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

#if defined(_WIN32)
// A console program (the command-line tools) has a standard error its user
// reads; a windowed one (the console dialog) has none worth writing to.
bool IsConsoleProgram() {
    const auto* base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
    if (!base) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}
#endif

void WriteLocked(const std::string& line) {
    if (Sink()) {
        Sink()(line);
        return;
    }
#if defined(_WIN32)
    ::OutputDebugStringA((line + "\n").c_str());
    static const bool console = IsConsoleProgram();
    if (console) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
#else
    std::fprintf(stderr, "%s\n", line.c_str());
#endif
}
}  // namespace

void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(Mutex());
    WriteLocked(line);
}

bool Once(const std::string& cause, const std::string& line) {
    std::lock_guard<std::mutex> lock(Mutex());
    if (!Reported().insert(cause).second) return false;
    WriteLocked(line);
    return true;
}

void SetSinkForTesting(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(Mutex());
    Sink() = std::move(sink);
}

}  // namespace ndirt::debug
