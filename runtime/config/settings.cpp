#include "config/settings.h"

#include <memory>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace ndirt::config {

namespace {

// Settings files are a few hundred bytes; anything far larger is not one.
constexpr long kMaxFileSize = 1 << 20;

using Json = nlohmann::json;

const Json* Member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json* Path(const Json& root, std::initializer_list<const char*> keys) {
    const Json* at = &root;
    for (const char* k : keys) {
        at = Member(*at, k);
        if (!at) return nullptr;
    }
    return at;
}

// A list given as "a,b" or as ["a", "b"]; anything else reads as empty.
std::vector<std::string> ListValue(const Json* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (v->is_string()) return SplitList(v->get<std::string>());
    if (v->is_array()) {
        for (const auto& item : *v) {
            if (!item.is_string()) continue;
            for (auto& s : SplitList(item.get<std::string>())) out.push_back(std::move(s));
        }
    }
    return out;
}

// An integer within [lo, hi]; 0 for anything else (missing, another type, out of range).
int IntValue(const Json* v, int lo, int hi) {
    if (!v || !v->is_number_integer()) return 0;
    const int64_t n = v->get<int64_t>();
    return n >= lo && n <= hi ? static_cast<int>(n) : 0;
}

std::string GetEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        size_t b = item.find_first_not_of(" \t\r\n");
        size_t e = item.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
        start = comma + 1;
    }
    return out;
}

Settings ParseSettings(const std::string& text) {
    Settings s;
    if (text.find('\0') != std::string::npos) return s;  // not a text file
    Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) return s;
    if (const Json* v = Path(root, {"ndi", "machinename"}); v && v->is_string()) {
        s.machine_name = v->get<std::string>();
        // Trimmed; a name of only blanks is no name.
        size_t b = s.machine_name.find_first_not_of(" \t\r\n");
        size_t e = s.machine_name.find_last_not_of(" \t\r\n");
        s.machine_name = b == std::string::npos ? std::string() : s.machine_name.substr(b, e - b + 1);
    }
    s.extra_ips = ListValue(Path(root, {"ndi", "networks", "ips"}));
    s.send_groups = ListValue(Path(root, {"ndi", "groups", "send"}));
    s.recv_groups = ListValue(Path(root, {"ndi", "groups", "recv"}));
    s.allowed_adapters = ListValue(Path(root, {"ndi", "adapters", "allowed"}));
    if (const Json* v = Path(root, {"ndi", "orvelin", "video", "compression"}); v && v->is_string())
        s.video_compression = v->get<std::string>();
    s.video_quality = IntValue(Path(root, {"ndi", "orvelin", "video", "quality"}), 1, 100);
    s.video_target_mbps = IntValue(Path(root, {"ndi", "orvelin", "video", "target_mbps"}), 1, 10000);
    s.video_coder_threads = IntValue(Path(root, {"ndi", "orvelin", "video", "coder_threads"}), 1, 256);
    s.sender_max_connections = IntValue(Path(root, {"ndi", "orvelin", "sender", "max_connections"}), 1, 1024);
    s.sender_ring_memory_mb = IntValue(Path(root, {"ndi", "orvelin", "sender", "ring_memory_mb"}), 1, 65536);
    auto dns_text = [&](const char* key) {
        const Json* v = Path(root, {"ndi", "orvelin", "dns", key});
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    s.dns_domain = dns_text("domain");
    s.dns_server = dns_text("server");
    s.dns_port = IntValue(Path(root, {"ndi", "orvelin", "dns", "port"}), 1, 65535);
    s.dns_key_name = dns_text("key_name");
    s.dns_key_algorithm = dns_text("key_algorithm");
    s.dns_key_file = dns_text("key_file");
    s.dns_lease_seconds = IntValue(Path(root, {"ndi", "orvelin", "dns", "lease_seconds"}), 10, 3600);
    return s;
}

std::string SettingsPath() {
    std::string dir = GetEnv("NDI_CONFIG_DIR");
    if (dir.empty()) {
#if defined(_WIN32)
        std::string pd = GetEnv("ProgramData");
        if (!pd.empty()) dir = pd + "\\NDI";
#else
        std::string home = GetEnv("HOME");
        if (!home.empty()) dir = home + "/.ndi";
#endif
    }
    if (dir.empty()) return {};
#if defined(_WIN32)
    const char sep = '\\';
    if (dir.back() != '\\' && dir.back() != '/') dir += sep;
#else
    if (dir.back() != '/') dir += '/';
#endif
    return dir + "ndi-config.v1.json";
}

Settings LoadSettings() {
    std::string path = SettingsPath();
    if (path.empty()) return {};
    // Closed however this ends, a failed allocation while reading included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return {};
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f.get())) > 0) {
        text.append(buf, n);
        if (text.size() > static_cast<size_t>(kMaxFileSize)) return {};
    }
    f.reset();
    return ParseSettings(text);
}

}  // namespace ndirt::config
