// A sender process for the discovery tests and the benchmark. It reads
// commands on standard input, one per line, and answers on standard output:
//   advertise NAME PORT [TTL [GROUPS]]  -> "advertised FULLNAME" once announced
//   withdraw                             -> "withdrawn" after the goodbye went out
//   find MS                              -> the sources a finder sees after MS ms, "found N" then "N: name address"
//   quit
// NAME may not contain blanks; '_' in it stands for a blank.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Processing.NDI.Lib.h"
#include "discovery/discovery.h"

int main() {
    std::unique_ptr<ndirt::discovery::Advertisement> ad;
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
        } else if (cmd == "quit") {
            break;
        }
    }
    return 0;
}
