// The runtime's settings, from ndi-config.v1.json in the folder named by
// NDI_CONFIG_DIR, else %ProgramData%\NDI on Windows and $HOME/.ndi elsewhere.
// A missing or malformed file, or a field of the wrong type, gives the default
// for what it could not read; reading never fails.
#pragma once

#include <string>
#include <vector>

namespace ndirt::config {

struct Settings {
    std::string machine_name;                 // "ndi.machinename"; empty: the host name
    std::vector<std::string> extra_ips;       // "ndi.networks.ips": "ip" or "ip:port" items, split at commas
    std::vector<std::string> send_groups;     // "ndi.groups.send"; empty: public
    std::vector<std::string> recv_groups;     // "ndi.groups.recv"; empty: public
    std::vector<std::string> allowed_adapters;// "ndi.adapters.allowed"; empty: every interface
    // Compressed video, our own keys under "ndi.orvelin.video":
    std::string video_compression;            // "compression": "auto", "on" or "off"; empty: auto
    int video_quality = 0;                    // "quality": JPEG quality 1..100; 0: the rate controller's
    int video_target_mbps = 0;                // "target_mbps": 1..10000 Mbit/s; 0: the default target
    int video_coder_threads = 0;              // "coder_threads": 1..256, a cap; 0: one per CPU the process may use
    // What one sender may hold, our own keys under "ndi.orvelin.sender":
    int sender_max_connections = 0;           // "max_connections": 1..1024 receivers; 0: the default (32)
    int sender_ring_memory_mb = 0;            // "ring_memory_mb": 1..65536 MiB of rings; 0: the default (512)
    // Discovery on a unicast DNS server, our own keys under "ndi.orvelin.dns":
    std::string dns_domain;                   // "domain": where sources are registered and browsed
    std::string dns_server;                   // "server": the server's IPv4 address
    int dns_port = 0;                         // "port": 1..65535; 0: 53
    std::string dns_key_name;                 // "key_name": the TSIG key's name
    std::string dns_key_algorithm;            // "key_algorithm": "hmac-sha256" (default) or "hmac-sha512"
    std::string dns_key_file;                 // "key_file": path of the file holding the secret
    int dns_lease_seconds = 0;                // "lease_seconds": 10..3600; 0: the default lease (40 s)
};

// Parses the contents of a settings file.
Settings ParseSettings(const std::string& text);
// The file's path ("" when neither the variable nor the platform default is known).
std::string SettingsPath();
// Reads and parses the settings file.
Settings LoadSettings();

// Splits a comma-separated list, trimming blanks and dropping empty items.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace ndirt::config
