#include "config/settings.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

namespace ndirt::config {

namespace {

// Settings files are a few hundred bytes; anything far larger is not one.
constexpr long kMaxFileSize = 1 << 20;

using Json = nlohmann::json;

// The problems of one parse, with the text to find a key's line in.
struct Problems {
    const std::string& text;
    std::vector<std::string>* out;

    // The line of `key` when its quoted name occurs exactly once in the file.
    int LineOf(const char* key) const {
        const std::string quoted = std::string("\"") + key + "\"";
        size_t at = text.find(quoted);
        if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos) return 0;
        return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    }
    void Add(std::initializer_list<const char*> keys, const std::string& what) const {
        Add(std::vector<const char*>(keys), what);
    }
    // "line N: ndi.a.b what", the line when LineOf knows it.
    void Add(const std::vector<const char*>& keys, const std::string& what) const {
        std::string name = "ndi";
        for (const char* k : keys) name += std::string(".") + k;
        const int line = LineOf(keys.empty() ? "ndi" : keys.back());
        out->push_back((line > 0 ? "line " + std::to_string(line) + ": " : std::string()) + name + " " + what);
    }
};

const char* TypeName(const Json& v) {
    return v.is_null() ? "null" : v.is_boolean() ? "true or false" : v.is_number() ? "a number" : v.is_string() ? "text" :
           v.is_array() ? "a list" : "an object";
}

// The value at ndi.<keys...>, or null when it is not there (a step that is
// no object is CheckObjects' problem).
const Json* Find(const Json& root, std::initializer_list<const char*> keys) {
    auto it = root.find("ndi");
    if (it == root.end()) return nullptr;
    const Json* at = &*it;
    for (const char* k : keys) {
        if (!at->is_object()) return nullptr;
        auto next = at->find(k);
        if (next == at->end()) return nullptr;
        at = &*next;
    }
    return at;
}

// Each object on the way to the keys we read must be an object.
void CheckObjects(const Json& root, const Problems& p) {
    auto ndi = root.find("ndi");
    if (ndi == root.end()) return;
    if (!ndi->is_object()) {
        p.Add({}, std::string("must be an object, not ") + TypeName(*ndi));
        return;
    }
    const std::vector<std::vector<const char*>> objects = {
        {"networks"}, {"groups"}, {"adapters"}, {"orvelin"},
        {"orvelin", "video"}, {"orvelin", "sender"}, {"orvelin", "dns"}};
    for (const auto& path : objects) {
        // Reported where it stops being an object; a missing step is no problem.
        const Json* at = &*ndi;
        for (size_t i = 0; i < path.size() && at->is_object(); ++i) {
            auto next = at->find(path[i]);
            if (next == at->end()) break;
            at = &*next;
            if (!at->is_object() && i + 1 == path.size())
                p.Add(path, std::string("must be an object, not ") + TypeName(*at));
        }
    }
}

// A list given as "a,b" or as ["a", "b"]; anything else reads as empty and is a problem.
std::vector<std::string> ListValue(const Json* v, std::initializer_list<const char*> keys, const Problems& p) {
    std::vector<std::string> out;
    if (!v) return out;
    if (v->is_string()) return SplitList(v->get<std::string>());
    if (v->is_array()) {
        bool odd = false;
        for (const auto& item : *v) {
            if (!item.is_string()) {
                odd = true;
                continue;
            }
            for (auto& s : SplitList(item.get<std::string>())) out.push_back(std::move(s));
        }
        if (odd) p.Add(keys, "must be a list of texts; items that are not were left out");
        return out;
    }
    p.Add(keys, std::string("must be a text or a list of texts, not ") + TypeName(*v));
    return out;
}

// An integer within [lo, hi]; 0 (and a problem) for anything else.
int IntValue(const Json* v, int lo, int hi, std::initializer_list<const char*> keys, const Problems& p) {
    if (!v) return 0;
    if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n >= lo && n <= hi) return static_cast<int>(n);
    }
    p.Add(keys, "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) + ", not " +
                    (v->is_number() ? v->dump() : TypeName(*v)));
    return 0;
}

std::string TextValue(const Json* v, std::initializer_list<const char*> keys, const Problems& p) {
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    p.Add(keys, std::string("must be a text, not ") + TypeName(*v));
    return {};
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A dotted IPv4 address, four numbers 0..255 (what adapters.allowed holds).
bool IsIpv4(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t end = text.find('.', i);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(i, end - i);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::atoi(part.c_str()) > 255) return false;
        ++parts;
        i = end + 1;
    }
    return parts == 4;
}

void CheckValues(Settings& s, const Problems& p) {
    for (const auto& a : s.allowed_adapters) {
        if (!IsIpv4(a)) p.Add({"adapters", "allowed"}, "must hold IPv4 addresses of this machine's interfaces; \"" + a +
                                                           "\" is not one");
    }
    if (!s.video_compression.empty()) {
        const std::string c = Lower(s.video_compression);
        if (c != "auto" && c != "on" && c != "off")
            p.Add({"orvelin", "video", "compression"}, "must be \"auto\", \"on\" or \"off\", not \"" + s.video_compression + "\"");
    }
    if (!s.dns_key_algorithm.empty()) {
        const std::string a = Lower(s.dns_key_algorithm);
        if (a != "hmac-sha256" && a != "hmac-sha512")
            p.Add({"orvelin", "dns", "key_algorithm"},
                  "must be \"hmac-sha256\" or \"hmac-sha512\", not \"" + s.dns_key_algorithm + "\"");
    }
}

// "parse error at line 2, column 1: syntax error ..." from the library's text.
std::string ParseErrorText(const char* what) {
    std::string text = what;
    size_t close = text.find("] ");
    if (close != std::string::npos && text.compare(0, 1, "[") == 0) text = text.substr(close + 2);
    const std::string prefix = "parse error at ";
    if (text.compare(0, prefix.size(), prefix) == 0) text = text.substr(prefix.size());
    return text.empty() ? std::string("not valid JSON") : "not valid JSON: " + text;
}

std::string GetEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Defaults but loopback: what a runtime may use when its file is broken.
Settings Confined(std::vector<std::string> problems) {
    Settings s;
    s.allowed_adapters = {kConfinedAdapter};
    s.problems = std::move(problems);
    s.confined = true;
    return s;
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
    if (text.find('\0') != std::string::npos) {
        s.problems.push_back("holds a NUL byte: it is not a text file");
        return s;
    }
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception& e) {
        s.problems.push_back(ParseErrorText(e.what()));
        return s;
    }
    if (!root.is_object()) {
        s.problems.push_back(std::string("must hold a JSON object, not ") + TypeName(root));
        return s;
    }
    const Problems p{text, &s.problems};
    CheckObjects(root, p);
    auto at = [&](std::initializer_list<const char*> keys) { return Find(root, keys); };
    s.machine_name = TextValue(at({"machinename"}), {"machinename"}, p);
    {
        // Trimmed; a name of only blanks is no name.
        size_t b = s.machine_name.find_first_not_of(" \t\r\n");
        size_t e = s.machine_name.find_last_not_of(" \t\r\n");
        s.machine_name = b == std::string::npos ? std::string() : s.machine_name.substr(b, e - b + 1);
    }
    s.extra_ips = ListValue(at({"networks", "ips"}), {"networks", "ips"}, p);
    s.send_groups = ListValue(at({"groups", "send"}), {"groups", "send"}, p);
    s.recv_groups = ListValue(at({"groups", "recv"}), {"groups", "recv"}, p);
    s.allowed_adapters = ListValue(at({"adapters", "allowed"}), {"adapters", "allowed"}, p);
    s.video_compression = TextValue(at({"orvelin", "video", "compression"}), {"orvelin", "video", "compression"}, p);
    s.video_quality = IntValue(at({"orvelin", "video", "quality"}), 1, 100, {"orvelin", "video", "quality"}, p);
    s.video_target_mbps =
        IntValue(at({"orvelin", "video", "target_mbps"}), 1, 10000, {"orvelin", "video", "target_mbps"}, p);
    s.sender_max_connections =
        IntValue(at({"orvelin", "sender", "max_connections"}), 1, 1024, {"orvelin", "sender", "max_connections"}, p);
    s.sender_ring_memory_mb =
        IntValue(at({"orvelin", "sender", "ring_memory_mb"}), 1, 65536, {"orvelin", "sender", "ring_memory_mb"}, p);
    s.receiver_picture_memory_mb = IntValue(at({"orvelin", "receiver", "picture_memory_mb"}), 16, 65536,
                                            {"orvelin", "receiver", "picture_memory_mb"}, p);
    s.sender_handshakes = IntValue(at({"orvelin", "sender", "handshake_connections"}), 1, 1024,
                                   {"orvelin", "sender", "handshake_connections"}, p);
    s.sender_handshakes_per_address = IntValue(at({"orvelin", "sender", "handshake_per_address"}), 1, 1024,
                                               {"orvelin", "sender", "handshake_per_address"}, p);
    s.sender_handshake_ms =
        IntValue(at({"orvelin", "sender", "handshake_ms"}), 100, 60000, {"orvelin", "sender", "handshake_ms"}, p);
    auto dns_text = [&](const char* key) { return TextValue(at({"orvelin", "dns", key}), {"orvelin", "dns", key}, p); };
    s.dns_domain = dns_text("domain");
    s.dns_server = dns_text("server");
    s.dns_port = IntValue(at({"orvelin", "dns", "port"}), 1, 65535, {"orvelin", "dns", "port"}, p);
    s.dns_key_name = dns_text("key_name");
    s.dns_key_algorithm = dns_text("key_algorithm");
    s.dns_key_file = dns_text("key_file");
    s.dns_lease_seconds =
        IntValue(at({"orvelin", "dns", "lease_seconds"}), 10, 3600, {"orvelin", "dns", "lease_seconds"}, p);
    CheckValues(s, p);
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

SettingsFile ReadSettings() {
    SettingsFile out;
    out.path = SettingsPath();
    if (out.path.empty()) return out;
    namespace fs = std::filesystem;
    std::error_code ec;
    // A folder the user named that is not there (or is no folder) is a
    // mistake; the platform's default folder may well not exist.
    const std::string named = GetEnv("NDI_CONFIG_DIR");
    if (!named.empty()) {
        const fs::file_status st = fs::status(fs::path(named), ec);
        if (st.type() == fs::file_type::not_found) {
            out.settings = Confined({"NDI_CONFIG_DIR names " + named + ", which does not exist"});
            return out;
        }
        if (st.type() != fs::file_type::directory && st.type() != fs::file_type::unknown && !ec) {
            out.settings = Confined({"NDI_CONFIG_DIR names " + named + ", which is not a folder"});
            return out;
        }
    }
    const fs::file_status st = fs::status(fs::path(out.path), ec);
    if (st.type() == fs::file_type::not_found) return out;  // no file: the defaults
    out.exists = true;
    if (st.type() == fs::file_type::directory) {
        out.settings = Confined({"is a folder, not a file"});
        return out;
    }
    errno = 0;
    // Closed however this ends, a failed allocation while reading included.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(out.path.c_str(), "rb"), &std::fclose);
    if (!f) {
        out.settings = Confined({std::string("cannot be opened: ") + std::strerror(errno ? errno : EACCES)});
        return out;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f.get())) > 0) {
        text.append(buf, n);
        if (text.size() > static_cast<size_t>(kMaxFileSize)) {
            out.settings = Confined({"is larger than " + std::to_string(kMaxFileSize >> 20) + " MiB: not a settings file"});
            return out;
        }
    }
    if (std::ferror(f.get())) {
        out.settings = Confined({std::string("cannot be read: ") + std::strerror(errno ? errno : EIO)});
        return out;
    }
    f.reset();
    out.settings = ParseSettings(text);
    if (!out.settings.problems.empty()) out.settings = Confined(std::move(out.settings.problems));
    return out;
}

std::string ProblemLine(const std::string& path, const std::string& problem) {
    return "orvelin settings: " + path + ": " + problem;
}

}  // namespace ndirt::config
