// serve's HTTP server, on the system's civetweb: /metrics and /healthz for
// Prometheus, the wall (its page files built into the program), its push
// channel /events (Server-Sent Events) and the sources' pictures; TLS and
// basic auth from the web configuration, checked before any path is served.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webconfig.h"

struct mg_context;
struct mg_connection;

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

    // How often the push channel sends (seconds).
    static constexpr double kPushEvery = 0.25;
    // Push channels at once; more are answered 503.
    static constexpr int kMaxPushChannels = 16;

private:
    static int OnRequest(mg_connection* c, void* self);
    static int OnBeginRequest(mg_connection* c);
    static int OnInitTls(void* ssl_ctx, void* self);
    static int OnLog(const mg_connection* c, const char* message);
    int Serve(mg_connection* c);
    int Push(mg_connection* c, int focus);

    WebHooks hooks_;
    WebConfig config_;
    std::unique_ptr<BasicAuth> auth_;
    mg_context* ctx_ = nullptr;
    std::string tls_error_;  // written by OnInitTls during Start
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under mutex_
    std::atomic<int> pushing_{0};
};

}  // namespace orvelin::monitor
