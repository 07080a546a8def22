// A sender process for the discovery tests and the benchmark. It reads
// commands on standard input, one per line, and answers on standard output:
//   advertise NAME PORT [TTL [GROUPS]]  -> "advertised FULLNAME" once announced
//   withdraw                             -> "withdrawn" after the goodbye went out
//   find MS                              -> the sources a finder sees after MS ms, "found N" then "N: name address"
//   many PREFIX COUNT PORT               -> advertises COUNT sources "PREFIX i"; "many COUNT" once all are announced
//   findall COUNT MS                     -> a new finder; "findall N MS" once it lists COUNT (or after MS)
//   watch NAME MS                        -> a finder kept until quit; "listed ADDRESS" once it lists NAME,
//                                           "missing" after MS
//   gone MS                              -> on the watching finder: "gone T" once NAME left its list T ms
//                                           after the command, "still" after MS
//   quit
// NAME may not contain blanks; '_' in it stands for a blank.
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "discovery/discovery.h"

namespace {

// Advertises `count` sources at once and waits until every one is announced.
std::vector<std::unique_ptr<ndirt::discovery::Advertisement>> AdvertiseMany(const std::string& prefix, int count,
                                                                             unsigned port) {
    std::vector<std::unique_ptr<ndirt::discovery::Advertisement>> all;
    for (int i = 0; i < count; ++i) {
        auto ad = ndirt::discovery::Advertise(prefix + " " + std::to_string(i), static_cast<uint16_t>(port), nullptr);
        if (ad) all.push_back(std::move(ad));
    }
    for (const auto& ad : all) {
        while (!ad->Announced()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return all;
}

// A new finder: how long until it lists `count` sources (at most `ms`).
void FindAll(uint32_t count, unsigned ms) {
    auto start = std::chrono::steady_clock::now();
    NDIlib_find_create_t fc{};
    fc.show_local_sources = true;
    NDIlib_find_instance_t f = NDIlib_find_create_v2(&fc);
    uint32_t n = 0;
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    while (elapsed() < ms) {
        NDIlib_find_get_current_sources(f, &n);
        if (n >= count) break;
        NDIlib_find_wait_for_sources(f, 100);
    }
    std::cout << "findall " << n << " " << elapsed() << std::endl;
    NDIlib_find_destroy(f);
}

// The address `name` is listed with by `f`, "" when it is not listed.
std::string AddressOf(NDIlib_find_instance_t f, const std::string& name) {
    uint32_t n = 0;
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, &n);
    for (uint32_t i = 0; i < n; ++i) {
        if (name == s[i].p_ndi_name) return s[i].p_url_address ? s[i].p_url_address : "?";
    }
    return {};
}

// Waits up to `ms` until `done` says yes, looking whenever the finder's list changes.
bool WaitFor(NDIlib_find_instance_t f, unsigned ms, const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        NDIlib_find_wait_for_sources(f, 100);
    }
    return true;
}

}  // namespace

int main() {
    NDIlib_find_instance_t watcher = nullptr;
    std::string watched;
    std::unique_ptr<ndirt::discovery::Advertisement> ad;
    std::vector<std::unique_ptr<ndirt::discovery::Advertisement>> many;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "advertise") {
            std::string name, groups;
            unsigned port = 0, ttl = 0;
            in >> name >> port >> ttl >> groups;
            for (auto& c : name) c = c == '_' ? ' ' : c;
            ad.reset();
            ndirt::discovery::AdvertiseOptions opt;
            opt.ttl_seconds = ttl;
            ad = ndirt::discovery::Advertise(name, static_cast<uint16_t>(port), groups.empty() ? nullptr : groups.c_str(), opt);
            if (!ad) {
                std::cout << "failed" << std::endl;
                continue;
            }
            while (!ad->Announced()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::cout << "advertised " << ad->FullName() << std::endl;
        } else if (cmd == "withdraw") {
            ad.reset();
            std::cout << "withdrawn" << std::endl;
        } else if (cmd == "find") {
            unsigned ms = 0;
            in >> ms;
            NDIlib_find_create_t fc{};
            fc.show_local_sources = true;
            NDIlib_find_instance_t f = NDIlib_find_create_v2(&fc);
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            uint32_t n = 0;
            const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, &n);
            std::cout << "found " << n << std::endl;
            for (uint32_t i = 0; i < n; ++i) std::cout << i << ": " << s[i].p_ndi_name << " " << s[i].p_url_address << std::endl;
            NDIlib_find_destroy(f);
        } else if (cmd == "many") {
            std::string prefix;
            int count = 0;
            unsigned port = 0;
            in >> prefix >> count >> port;
            many = AdvertiseMany(prefix, count, port);
            std::cout << "many " << many.size() << std::endl;
        } else if (cmd == "findall") {
            uint32_t count = 0;
            unsigned ms = 0;
            in >> count >> ms;
            FindAll(count, ms);
        } else if (cmd == "watch") {
            unsigned ms = 0;
            in >> watched >> ms;
            for (auto& c : watched) c = c == '_' ? ' ' : c;
            if (!watcher) {
                NDIlib_find_create_t fc{};
                fc.show_local_sources = true;
                watcher = NDIlib_find_create_v2(&fc);
            }
            std::string address;
            if (WaitFor(watcher, ms, [&] { return !(address = AddressOf(watcher, watched)).empty(); })) {
                std::cout << "listed " << address << std::endl;
            } else {
                std::cout << "missing" << std::endl;
            }
        } else if (cmd == "gone") {
            unsigned ms = 0;
            in >> ms;
            auto start = std::chrono::steady_clock::now();
            if (watcher && WaitFor(watcher, ms, [&] { return AddressOf(watcher, watched).empty(); })) {
                std::cout << "gone "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
                          << std::endl;
            } else {
                std::cout << "still" << std::endl;
            }
        } else if (cmd == "quit") {
            break;
        }
    }
    if (watcher) NDIlib_find_destroy(watcher);
    return 0;
}
