// serve's HTTP server, on Debian's libmicrohttpd (TLS by GnuTLS, IPv6; the
// system's civetweb has no IPv6 and, loading OpenSSL 3 by OpenSSL 1.1's
// names, calls a null function on every TLS connection): /metrics and /healthz for
// Prometheus, the wall (its page files built into the program), its push
// channel /events (Server-Sent Events) and the sources' pictures; TLS and
// basic auth from the web configuration, checked before any path is served.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webconfig.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace orvelin::monitor {

struct WebHooks {
    std::function<std::string()> metrics;  // Prometheus' text
    std::function<std::string()> health;
    // The wall's state as one JSON object; `focus` is the id of the source
    // whose page is open (its history comes with it), or -1.
    std::function<std::string(int focus)> wall;
    // The latest JPEG of a source; false when there is none.
    std::function<bool(int id, std::string* jpeg)> picture;
};

class WebServer {
public:
    explicit WebServer(WebHooks hooks) : hooks_(std::move(hooks)) {}
    ~WebServer() { Stop(); }
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Listens on ADDRESS:PORT; false with the reason. `listening` gets what
    // is listened on, with the ports the system gave.
    bool Start(const std::string& listen, const WebConfig& config, std::string* error, std::vector<std::string>* listening);
    // Ends the push channels, then the server.
    void Stop();

    // How often the push channel sends (seconds): to the wall, and to a source's own page.
    static constexpr double kPushEvery = 0.25, kPagePushEvery = 0.1;
    // Push channels at once; more are answered 503.
    static constexpr int kMaxPushChannels = 16;

private:
    struct Push;
    friend struct WebCallbacks;  // libmicrohttpd's callbacks, in web.cpp
    int Answer(MHD_Connection* c, const char* url, const char* method, size_t* upload_size);
    int Serve(MHD_Connection* c, const std::string& url);
    int StartPush(MHD_Connection* c, int focus);
    long PushMore(Push* push, char* buffer, size_t room);
    void Logged(const char* format, va_list args);

    WebHooks hooks_;
    std::unique_ptr<BasicAuth> auth_;
    std::vector<MHD_Daemon*> daemons_;  // one per address listened on
    std::string key_pem_, cert_pem_;    // kept while the daemons run
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under mutex_
    bool starting_ = false;  // under mutex_: a daemon is starting, its messages are kept
    std::string start_log_;  // under mutex_
    std::atomic<int> pushing_{0};
};

}  // namespace orvelin::monitor
