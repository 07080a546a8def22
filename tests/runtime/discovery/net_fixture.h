// Shared pieces of the discovery tests that send packets. They run inside a
// network namespace (scripts/netns-run.sh) and, besides, restrict the runtime
// to loopback through a settings file, so nothing can leave the machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "Processing.NDI.Lib.h"
#include "child_process.h"

constexpr const char* kMachine = "TESTHOST";

inline void UseLoopbackSettings() {
    static std::once_flag once;
    std::call_once(once, [] {
        char dir[] = "/tmp/orvelin-disc-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string path = std::string(dir) + "/ndi-config.v1.json";
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"ndi": {"machinename": "TESTHOST", "adapters": {"allowed": ["127.0.0.1"]}}})", f);
        std::fclose(f);
        setenv("NDI_CONFIG_DIR", dir, 1);
    });
}

using SourceMap = std::map<std::string, std::string>;  // name -> "ip:port"

inline SourceMap Snapshot(NDIlib_find_instance_t f) {
    SourceMap m;
    uint32_t n = 0;
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, &n);
    for (uint32_t i = 0; i < n; ++i) m[s[i].p_ndi_name] = s[i].p_url_address;
    return m;
}

// Waits through wait_for_sources until `pred` holds for the finder's sources;
// returns the milliseconds it took, or -1 after `timeout_ms`.
inline long WaitFor(NDIlib_find_instance_t f, const std::function<bool(const SourceMap&)>& pred, int timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (pred(Snapshot(f))) return static_cast<long>(elapsed);
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        NDIlib_find_wait_for_sources(f, 50);
    }
}

inline std::function<bool(const SourceMap&)> Listed(const std::string& name, const std::string& address) {
    return [=](const SourceMap& m) {
        auto it = m.find(name);
        return it != m.end() && it->second == address;
    };
}

inline std::function<bool(const SourceMap&)> Absent(const std::string& name) {
    return [=](const SourceMap& m) { return m.count(name) == 0; };
}

// A sender in a process of its own.
class SenderProcess {
public:
    SenderProcess() : child_((UseLoopbackSettings(), SENDER_HELPER)) {}
    // Advertises and returns the full name once announced ("" on failure).
    std::string Advertise(const std::string& name, int port, int ttl = 0, const std::string& groups = "") {
        std::string n = name;
        for (auto& c : n) c = c == ' ' ? '_' : c;
        std::string cmd = "advertise " + n + " " + std::to_string(port) + " " + std::to_string(ttl);
        if (!groups.empty()) cmd += " " + groups;
        child_.Send(cmd);
        std::string line = child_.ReadLine(10000);
        const std::string prefix = "advertised ";
        return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
    }
    bool Withdraw() {
        child_.Send("withdraw");
        return child_.ReadLine(5000) == "withdrawn";
    }
    ChildProcess& Child() { return child_; }
    void Kill() { child_.Kill(); }

private:
    ChildProcess child_;
};

inline NDIlib_find_instance_t MakeFinder(bool show_local = true, const char* groups = nullptr) {
    UseLoopbackSettings();
    NDIlib_find_create_t c{};
    c.show_local_sources = show_local;
    c.p_groups = groups;
    return NDIlib_find_create_v2(&c);
}
