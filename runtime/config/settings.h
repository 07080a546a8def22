// The runtime's settings, from ndi-config.v1.json in the folder named by
// NDI_CONFIG_DIR, else %ProgramData%\NDI on Windows and $HOME/.ndi elsewhere.
// No file gives the defaults. A file that cannot be read as valid settings
// (a folder in NDI_CONFIG_DIR that is missing or is a file, a file that cannot
// be read, JSON that does not parse, a key of ours with a value of the wrong
// type or one we do not know) is reported once on the debug channel and
// confines the runtime to loopback: it never falls back to every interface.
// Reading never fails.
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
    // What one sender may hold, our own keys under "ndi.orvelin.sender":
    int sender_max_connections = 0;           // "max_connections": 1..1024 receivers; 0: the default (32)
    int sender_ring_memory_mb = 0;            // "ring_memory_mb": 1..65536 MiB of rings; 0: the default (512)
    // Connections still in their stream handshake, apart from the receivers:
    int sender_handshakes = 0;                // "handshake_connections": 1..1024 at once; 0: the default (16)
    int sender_handshakes_per_address = 0;    // "handshake_per_address": 1..1024 from one address; 0: the default (4)
    int sender_handshake_ms = 0;              // "handshake_ms": 100..60000 ms each; 0: the default (2000)
    // What one receiver may hold, our own keys under "ndi.orvelin.receiver":
    int receiver_picture_memory_mb = 0;       // "picture_memory_mb": 16..65536 MiB of frames; 0: the default (1024)
    // Discovery on a unicast DNS server, our own keys under "ndi.orvelin.dns":
    std::string dns_domain;                   // "domain": where sources are registered and browsed
    std::string dns_server;                   // "server": the server's IPv4 address
    int dns_port = 0;                         // "port": 1..65535; 0: 53
    std::string dns_key_name;                 // "key_name": the TSIG key's name
    std::string dns_key_algorithm;            // "key_algorithm": "hmac-sha256" (default) or "hmac-sha512"
    std::string dns_key_file;                 // "key_file": path of the file holding the secret
    int dns_lease_seconds = 0;                // "lease_seconds": 10..3600; 0: the default lease (40 s)

    // What was wrong with the file, one text each ("line 3: ndi.adapters.allowed
    // ..."); empty when it was read whole (or there was none).
    std::vector<std::string> problems;
    // The file could not be used: every value above is its default except
    // allowed_adapters, which is loopback (kConfinedAdapter) alone.
    bool confined = false;
};

// The one adapter a runtime with an unusable settings file may use.
inline constexpr const char* kConfinedAdapter = "127.0.0.1";

// Where the settings come from and what became of them.
struct SettingsFile {
    std::string path;    // the file ("" when no folder is known)
    bool exists = false; // a file was there (readable or not)
    Settings settings;   // as the runtime uses them
};

// Parses the contents of a settings file. A value of the wrong type gives that
// key's default and a problem; the caller decides what a problem means.
Settings ParseSettings(const std::string& text);
// The file's path ("" when neither the variable nor the platform default is known).
std::string SettingsPath();
// Reads and parses the settings file, confining to loopback when it has a
// problem; reports nothing (orvelin-monitor doctor shows what this found).
SettingsFile ReadSettings();
// ReadSettings, with each problem reported once on the debug channel.
Settings LoadSettings();
// The debug channel's line for one problem of the file at `path`.
std::string ProblemLine(const std::string& path, const std::string& problem);

// Splits a comma-separated list, trimming blanks and dropping empty items.
std::vector<std::string> SplitList(const std::string& text);

}  // namespace ndirt::config
