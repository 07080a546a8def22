// What `serve --web.config.file` reads: the web configuration file of
// Prometheus' exporter-toolkit (YAML, read by yaml-cpp): TLS and basic auth
// with bcrypt hashes (checked by the system's crypt). And where to listen:
// ADDRESS:PORT resolved to the listening ports of the HTTP server.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace orvelin::monitor {

struct WebConfig {
    // tls_server_config: TLS when cert_file is given.
    std::string cert_file, key_file;  // PEM; relative names are the file's folder's
    std::string min_version = "TLS12";  // TLS10 to TLS13
    // basic_auth_users: name -> bcrypt hash.
    std::map<std::string, std::string> users;
    bool Tls() const { return !cert_file.empty(); }
};

// Reads the file; false with a reason naming the file and the key.
// Unknown keys are refused (as exporter-toolkit does), and keys of its
// format this server cannot apply are refused by name.
bool LoadWebConfig(const std::string& path, WebConfig* config, std::string* error);
// The same from text; relative file names are taken from `folder`.
bool ParseWebConfig(const std::string& text, const std::string& folder, WebConfig* config, std::string* error);

// True when `password` matches the bcrypt (or other crypt) `hash`.
bool PasswordMatches(const std::string& hash, const std::string& password);

// Basic auth of each request against the users; a name and password that
// matched are remembered (bcrypt costs tens of milliseconds a check, and
// the wall asks several times a second), a failure never.
class BasicAuth {
public:
    explicit BasicAuth(std::map<std::string, std::string> users) : users_(std::move(users)) {}
    bool Enabled() const { return !users_.empty(); }
    // The request's Authorization header value (may be null).
    bool Allows(const char* authorization);

private:
    const std::map<std::string, std::string> users_;
    std::mutex mutex_;
    std::vector<std::string> remembered_;  // "name:password" that matched; under mutex_, at most kRemembered
    static constexpr size_t kRemembered = 64;
};

// Where to listen for ADDRESS:PORT: an IPv4 address, an IPv6 one in
// brackets or a host name (every address it resolves to). False with a reason.
struct ListenAddress {
    bool ipv6 = false;
    std::string address;  // numeric, without brackets
    int port = 0;
    std::string Text() const { return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port); }
};
bool PlanListen(const std::string& listen, std::vector<ListenAddress>* addresses, std::string* error);

}  // namespace orvelin::monitor
