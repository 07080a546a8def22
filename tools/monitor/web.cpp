#include "web.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <civetweb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "embedded_files.h"

namespace orvelin::monitor {

namespace {

const char* TypeOf(const std::string& path) {
    auto ends = [&path](const char* e) {
        const size_t n = std::strlen(e);
        return path.size() >= n && path.compare(path.size() - n, n, e) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

const EmbeddedFile* Embedded(const std::string& path) {
    for (const EmbeddedFile* f = kEmbeddedFiles; f->path; ++f)
        if (path == f->path) return f;
    return nullptr;
}

void Reply(mg_connection* c, int status, const char* type, const void* data, size_t size, const char* extra = "") {
    mg_printf(c,
              "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n%s\r\n",
              status, mg_get_response_code_text(c, status), type, size, extra);
    if (size > 0) mg_write(c, data, size);
}

void Reply(mg_connection* c, int status, const char* type, const std::string& body, const char* extra = "") {
    Reply(c, status, type, body.data(), body.size(), extra);
}

// A whole number from 0 to 1e6 that is all of `s`; -1 otherwise.
int Id(const std::string& s) {
    if (s.empty() || s.size() > 6) return -1;
    int v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
    }
    return v;
}

}  // namespace

int WebServer::OnLog(const mg_connection*, const char*) { return 1; }  // the reasons come back through mg_start2

int WebServer::OnBeginRequest(mg_connection* c) {
    auto* self = static_cast<WebServer*>(mg_get_user_data(mg_get_context(c)));
    if (!self->auth_ || !self->auth_->Enabled()) return 0;
    if (self->auth_->Allows(mg_get_header(c, "Authorization"))) return 0;
    Reply(c, 401, "text/plain; charset=utf-8", std::string("Unauthorized\n"),
          "WWW-Authenticate: Basic realm=\"orvelin-monitor\", charset=\"UTF-8\"\r\n");
    return 401;
}

int WebServer::OnInitTls(void* ssl_ctx, void* user) {
    auto* self = static_cast<WebServer*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const WebConfig& w = self->config_;
    auto fail = [self](const std::string& what) {
        char text[256] = {};
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        self->tls_error_ = what + " (" + text + ")";
        return -1;
    };
    if (SSL_CTX_use_certificate_chain_file(ctx, w.cert_file.c_str()) != 1) return fail("cannot use " + w.cert_file);
    if (SSL_CTX_use_PrivateKey_file(ctx, w.key_file.c_str(), SSL_FILETYPE_PEM) != 1) return fail("cannot use " + w.key_file);
    if (SSL_CTX_check_private_key(ctx) != 1) return fail(w.key_file + " is not the key of " + w.cert_file);
    const int version = w.min_version == "TLS13" ? TLS1_3_VERSION
                        : w.min_version == "TLS11" ? TLS1_1_VERSION
                        : w.min_version == "TLS10" ? TLS1_VERSION
                                                   : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    if (w.require_client_cert) {
        if (SSL_CTX_load_verify_locations(ctx, w.client_ca_file.c_str(), nullptr) != 1)
            return fail("cannot use " + w.client_ca_file);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return 1;
}

bool WebServer::Start(const std::string& listen, const WebConfig& config, std::string* error,
                      std::vector<std::string>* listening) {
    config_ = config;
    auth_ = std::make_unique<BasicAuth>(config.users);
    ListenPlan plan;
    if (!PlanListen(listen, config.Tls(), mg_check_feature(8) != 0, &plan, error)) return false;
    if (config.Tls() && mg_check_feature(2) == 0) {
        *error = "this build's HTTP server (the system's civetweb) has no TLS";
        return false;
    }
    mg_init_library(config.Tls() ? 2 : 0);
    const std::string threads = std::to_string(kMaxPushChannels + 8);
    const char* options[] = {"listening_ports", plan.ports.c_str(), "num_threads", threads.c_str(),
                             "request_timeout_ms", "10000", "enable_keep_alive", "yes",
                             // The TLS settings are made by OnInitTls.
                             config.Tls() ? "ssl_protocol_version" : nullptr, "4", nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = OnBeginRequest;
    callbacks.log_message = OnLog;
    if (config.Tls()) callbacks.init_ssl = OnInitTls;
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = options;
    char text[256] = {};
    unsigned code = 0;
    mg_error_data failure{&code, text, sizeof text};
    ctx_ = mg_start2(&init, &failure);
    if (!ctx_) {
        *error = !tls_error_.empty() ? tls_error_ : text[0] ? text : "the HTTP server did not start";
        return false;
    }
    mg_set_request_handler(ctx_, "/", OnRequest, this);  // every path: Serve tells them apart
    mg_server_port ports[8] = {};
    const int n = mg_get_server_ports(ctx_, 8, ports);
    listening->clear();
    for (int i = 0; i < n && i < static_cast<int>(plan.addresses.size()); ++i) {
        const std::string& a = plan.addresses[static_cast<size_t>(i)];
        listening->push_back(a.substr(0, a.rfind(':') + 1) + std::to_string(ports[i].port));
    }
    return true;
}

void WebServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ctx_) mg_stop(ctx_);
    ctx_ = nullptr;
}

int WebServer::OnRequest(mg_connection* c, void* self) { return static_cast<WebServer*>(self)->Serve(c); }

int WebServer::Serve(mg_connection* c) {
    const mg_request_info* r = mg_get_request_info(c);
    const std::string path = r->local_uri ? r->local_uri : "/";
    const std::string method = r->request_method ? r->request_method : "";
    if (method != "GET" && method != "HEAD") {
        Reply(c, 405, "text/plain; charset=utf-8", std::string("Method Not Allowed\n"), "Allow: GET, HEAD\r\n");
        return 405;
    }
    if (path == "/metrics" || path == "/healthz") {
        Reply(c, 200, "text/plain; version=0.0.4; charset=utf-8", path == "/metrics" ? hooks_.metrics() : hooks_.health());
        return 200;
    }
    if (path == "/events") {
        char focus[16] = {};
        const int got = r->query_string ? mg_get_var(r->query_string, std::strlen(r->query_string), "source", focus, sizeof focus) : -1;
        return Push(c, got > 0 ? Id(focus) : -1);
    }
    if (path.rfind("/picture/", 0) == 0) {
        std::string jpeg;
        const int id = Id(path.substr(9));
        if (id < 0 || !hooks_.picture(id, &jpeg)) {
            Reply(c, 404, "text/plain; charset=utf-8", std::string("No picture\n"));
            return 404;
        }
        Reply(c, 200, "image/jpeg", jpeg);
        return 200;
    }
    // The wall, and a source's own page (the same page, which reads its path).
    const std::string file = path == "/" || path.rfind("/source/", 0) == 0 ? "/index.html" : path;
    const EmbeddedFile* f = Embedded(file);
    if (!f) {
        Reply(c, 404, "text/plain; charset=utf-8", std::string("Not Found\n"));
        return 404;
    }
    Reply(c, 200, TypeOf(file), f->data, f->size,
          "Content-Security-Policy: default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'\r\n");
    return 200;
}

int WebServer::Push(mg_connection* c, int focus) {
    if (pushing_.fetch_add(1) >= kMaxPushChannels) {
        pushing_.fetch_sub(1);
        Reply(c, 503, "text/plain; charset=utf-8", std::string("Too many open walls\n"), "Retry-After: 5\r\n");
        return 503;
    }
    mg_printf(c,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n");
    const auto every = std::chrono::duration<double>(kPushEvery);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const std::string event = "data: " + hooks_.wall(focus) + "\n\n";
        const bool sent = mg_write(c, event.data(), event.size()) == static_cast<int>(event.size());
        lock.lock();
        if (!sent) break;
        wake_.wait_for(lock, every, [this] { return stopping_; });
    }
    lock.unlock();
    pushing_.fetch_sub(1);
    return 200;
}

}  // namespace orvelin::monitor
