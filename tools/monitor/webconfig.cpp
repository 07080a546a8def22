#include "webconfig.h"

#include <crypt.h>
#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

namespace orvelin::monitor {

namespace {

std::string Joined(const std::string& folder, const std::string& name) {
    if (name.empty() || name[0] == '/' || folder.empty()) return name;
    return folder + "/" + name;
}

// A string scalar at `key` of `map`, or a reason.
bool Scalar(const YAML::Node& node, const std::string& where, std::string* out, std::string* error) {
    if (!node.IsScalar()) {
        *error = where + ": expected a string";
        return false;
    }
    *out = node.as<std::string>();
    return true;
}

bool ParseTls(const YAML::Node& tls, const std::string& folder, WebConfig* c, std::string* error) {
    if (tls.IsNull()) return true;
    if (!tls.IsMap()) {
        *error = "tls_server_config: expected a mapping";
        return false;
    }
    static const char* const kNotHere[] = {"cert", "key", "max_version", "cipher_suites", "curve_preferences",
                                           "prefer_server_cipher_suites", "client_allowed_sans", "client_ca_file"};
    std::string client_auth = "NoClientCert";
    for (const auto& kv : tls) {
        const std::string key = kv.first.as<std::string>();
        const std::string where = "tls_server_config." + key;
        std::string value;
        if (key == "cert_file" || key == "key_file" || key == "client_auth_type" || key == "min_version") {
            if (!Scalar(kv.second, where, &value, error)) return false;
            if (key == "cert_file") c->cert_file = Joined(folder, value);
            else if (key == "key_file") c->key_file = Joined(folder, value);
            else if (key == "client_auth_type") client_auth = value;
            else c->min_version = value;
        } else if (std::find(std::begin(kNotHere), std::end(kNotHere), key) != std::end(kNotHere)) {
            *error = where + ": not supported by this server (it takes cert_file, key_file, min_version)";
            return false;
        } else {
            *error = where + ": unknown key";
            return false;
        }
    }
    if (c->cert_file.empty() || c->key_file.empty()) {
        *error = c->cert_file.empty() ? "tls_server_config: missing cert_file" : "tls_server_config: missing key_file";
        return false;
    }
    if (client_auth != "NoClientCert") {
        *error = "tls_server_config.client_auth_type: '" + client_auth + "' is not supported by this server (NoClientCert)";
        return false;
    }
    static const char* const kVersions[] = {"TLS10", "TLS11", "TLS12", "TLS13"};
    if (std::find(std::begin(kVersions), std::end(kVersions), c->min_version) == std::end(kVersions)) {
        *error = "tls_server_config.min_version: '" + c->min_version + "' (TLS10, TLS11, TLS12 or TLS13)";
        return false;
    }
    for (const std::string* f : {&c->cert_file, &c->key_file}) {
        if (access(f->c_str(), R_OK) != 0) {
            *error = "tls_server_config: cannot read " + *f + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

bool ParseUsers(const YAML::Node& users, WebConfig* c, std::string* error) {
    if (users.IsNull()) return true;
    if (!users.IsMap()) {
        *error = "basic_auth_users: expected a mapping of user names to bcrypt hashes";
        return false;
    }
    for (const auto& kv : users) {
        const std::string name = kv.first.as<std::string>();
        std::string hash;
        if (!Scalar(kv.second, "basic_auth_users." + name, &hash, error)) return false;
        if (name.empty() || name.find(':') != std::string::npos) {
            *error = "basic_auth_users: a user name must not be empty nor hold ':'";
            return false;
        }
        if (hash.rfind("$2a$", 0) != 0 && hash.rfind("$2b$", 0) != 0 && hash.rfind("$2y$", 0) != 0) {
            *error = "basic_auth_users." + name + ": expected a bcrypt hash ($2a$, $2b$ or $2y$)";
            return false;
        }
        c->users[name] = hash;
    }
    return true;
}

}  // namespace

bool ParseWebConfig(const std::string& text, const std::string& folder, WebConfig* config, std::string* error) {
    WebConfig c;
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        *error = std::string("not YAML: ") + e.what();
        return false;
    }
    if (!root.IsNull() && !root.IsMap()) {
        *error = "expected a mapping (tls_server_config, basic_auth_users)";
        return false;
    }
    try {
        for (const auto& kv : root) {
            const std::string key = kv.first.as<std::string>();
            if (key == "tls_server_config") {
                if (!ParseTls(kv.second, folder, &c, error)) return false;
            } else if (key == "basic_auth_users") {
                if (!ParseUsers(kv.second, &c, error)) return false;
            } else if (key == "http_server_config") {
                *error = "http_server_config: not supported by this server";
                return false;
            } else {
                *error = key + ": unknown key";
                return false;
            }
        }
    } catch (const YAML::Exception& e) {
        *error = std::string("unexpected YAML: ") + e.what();
        return false;
    }
    *config = std::move(c);
    return true;
}

bool LoadWebConfig(const std::string& path, WebConfig* config, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (!ParseWebConfig(text.str(), folder, config, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

bool PasswordMatches(const std::string& hash, const std::string& password) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(password.c_str(), hash.c_str(), data.get());
    if (!out || out[0] == '*') return false;
    const size_t n = std::strlen(out);
    return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

bool BasicAuth::Allows(const char* authorization) {
    if (users_.empty()) return true;
    if (!authorization) return false;
    const std::string header = authorization;
    if (header.size() < 7 || strncasecmp(header.c_str(), "Basic ", 6) != 0 || header.size() > 4096) return false;
    std::string encoded = header.substr(6);
    while (!encoded.empty() && encoded.front() == ' ') encoded.erase(0, 1);
    if (encoded.empty() || encoded.size() % 4 != 0) return false;
    std::string decoded(encoded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    if (n < 0) return false;
    size_t length = static_cast<size_t>(n);
    for (size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --length;
    decoded.resize(length);
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& r : remembered_)
            if (r.size() == decoded.size() && CRYPTO_memcmp(r.data(), decoded.data(), r.size()) == 0) return true;
    }
    const auto user = users_.find(decoded.substr(0, colon));
    // An unknown name costs a check too, so that names cannot be told by time.
    const std::string& hash = user != users_.end() ? user->second : users_.begin()->second;
    const bool ok = PasswordMatches(hash, decoded.substr(colon + 1)) && user != users_.end();
    if (ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (remembered_.size() >= kRemembered) remembered_.erase(remembered_.begin());
        remembered_.push_back(decoded);
    }
    return ok;
}

bool PlanListen(const std::string& listen, std::vector<ListenAddress>* addresses, std::string* error) {
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
        *error = "expected ADDRESS:PORT";
        return false;
    }
    std::string host = listen.substr(0, colon);
    const std::string port = listen.substr(colon + 1);
    const bool bracketed = host.front() == '[';
    if (bracketed) {
        if (host.size() < 3 || host.back() != ']') {
            *error = "expected [IPv6 address]:PORT";
            return false;
        }
        host = host.substr(1, host.size() - 2);
        if (host.find('%') != std::string::npos) {
            *error = "an IPv6 zone (" + host.substr(host.find('%')) + ") is not supported: give a global or the loopback address";
            return false;
        }
    } else if (host.find(':') != std::string::npos) {
        *error = "an IPv6 address needs brackets: [" + host + "]:" + port;
        return false;
    }
    addrinfo hints{};
    hints.ai_family = bracketed ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (bracketed ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        *error = bracketed ? "'" + host + "' is not an IPv6 address" : "cannot resolve '" + host + "': " + gai_strerror(rc);
        return false;
    }
    std::vector<ListenAddress> r;
    for (addrinfo* a = found; a; a = a->ai_next) {
        ListenAddress l;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            l.port = ntohs(in->sin_port);
        } else if (a->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            l.port = ntohs(in6->sin6_port);
            l.ipv6 = true;
        } else {
            continue;
        }
        l.address = text;
        const bool seen = std::any_of(r.begin(), r.end(), [&l](const ListenAddress& x) { return x.Text() == l.Text(); });
        if (!seen) r.push_back(l);
    }
    freeaddrinfo(found);
    if (r.empty()) {
        *error = "'" + host + "' has no address";
        return false;
    }
    *addresses = std::move(r);
    return true;
}

}  // namespace orvelin::monitor
