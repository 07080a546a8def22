#include "debug/channel.h"

#include <cstdio>
#include <mutex>
#include <set>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ndirt::debug {

namespace {

std::mutex& Lock() {
    static std::mutex m;
    return m;
}
std::set<std::string>& Causes() {  // guarded by Lock()
    static std::set<std::string> causes;
    return causes;
}
std::function<void(const std::string&)>& Sink() {  // guarded by Lock()
    static std::function<void(const std::string&)> sink;
    return sink;
}

void WriteLocked(const std::string& line) {
    if (Sink()) {
        Sink()(line);
        return;
    }
#ifdef _WIN32
    OutputDebugStringA((line + "\n").c_str());
#else
    std::fprintf(stderr, "%s\n", line.c_str());
#endif
}

}  // namespace

void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(Lock());
    WriteLocked(line);
}

bool Once(const std::string& cause, const std::string& line) {
    std::lock_guard<std::mutex> lock(Lock());
    if (!Causes().insert(cause).second) return false;
    WriteLocked(line);
    return true;
}

void SetSinkForTesting(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(Lock());
    Sink() = std::move(sink);
}

}  // namespace ndirt::debug
