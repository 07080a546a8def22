#include "web.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <microhttpd.h>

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
    return "application/octet-stream";
}

const EmbeddedFile* Embedded(const std::string& path) {
    for (const EmbeddedFile* f = kEmbeddedFiles; f->path; ++f)
        if (path == f->path) return f;
    return nullptr;
}

using Headers = std::vector<std::pair<const char*, std::string>>;

MHD_Result Reply(MHD_Connection* c, unsigned status, const char* type, const void* data, size_t size,
                 const Headers& extra = {}) {
    MHD_Response* r = MHD_create_response_from_buffer(size, const_cast<void*>(data), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : extra) MHD_add_response_header(r, name, value.c_str());
    const MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
}

MHD_Result Reply(MHD_Connection* c, unsigned status, const char* type, const std::string& body, const Headers& extra = {}) {
    return Reply(c, status, type, body.data(), body.size(), extra);
}

MHD_Result Text(MHD_Connection* c, unsigned status, const char* text, const Headers& extra = {}) {
    return Reply(c, status, "text/plain; charset=utf-8", std::string(text) + "\n", extra);
}

// A whole number from 0 to 999999 that is all of `s`; -1 otherwise.
int Id(const char* s) {
    if (!s || !*s || std::strlen(s) > 6) return -1;
    int v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + (*s - '0');
    }
    return v;
}

bool ReadFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// GnuTLS priorities for exporter-toolkit's min_version.
std::string Priorities(const std::string& min_version) {
    if (min_version == "TLS13") return "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    if (min_version == "TLS11") return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1";
    if (min_version == "TLS10") return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0";
    return "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
}

}  // namespace

// What libmicrohttpd says (any of its threads): kept while a daemon starts,
// for the reason of a failure; later ones (a client's failed handshake) are
// no failure of the server's and go.
void WebServer::Logged(const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    if (starting_ && start_log_.size() < 2048) start_log_ += text;
}

namespace {

}  // namespace

struct WebServer::Push {
    WebServer* server;
    int focus;
    std::string pending;
    size_t sent = 0;
    bool first = true;
};

// libmicrohttpd's callbacks, with its own types, handing over to the server.
struct WebCallbacks {
    static void Log(void* self, const char* format, va_list args) { static_cast<WebServer*>(self)->Logged(format, args); }
    static MHD_Result Access(void* self, MHD_Connection* c, const char* url, const char* method, const char*, const char*,
                             size_t* upload_size, void**) {
        return static_cast<MHD_Result>(static_cast<WebServer*>(self)->Answer(c, url, method, upload_size));
    }
    static ssize_t More(void* push, uint64_t, char* buffer, size_t room) {
        auto* p = static_cast<WebServer::Push*>(push);
        return p->server->PushMore(p, buffer, room);
    }
    static void Done(void* push) {
        auto* p = static_cast<WebServer::Push*>(push);
        p->server->pushing_.fetch_sub(1);
        delete p;
    }
};

bool WebServer::Start(const std::string& listen, const WebConfig& config, std::string* error,
                      std::vector<std::string>* listening) {
    auth_ = std::make_unique<BasicAuth>(config.users);
    std::vector<ListenAddress> addresses;
    if (!PlanListen(listen, &addresses, error)) return false;
    if (config.Tls()) {
        if (!ReadFile(config.cert_file, &cert_pem_) || !ReadFile(config.key_file, &key_pem_)) {
            *error = "cannot read " + config.cert_file + " or " + config.key_file;
            return false;
        }
    }
    const std::string priorities = Priorities(config.min_version);
    listening->clear();
    for (const ListenAddress& a : addresses) {
        sockaddr_storage where{};
        if (a.ipv6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(a.port));
            inet_pton(AF_INET6, a.address.c_str(), &in6->sin6_addr);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&where);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(a.port));
            inet_pton(AF_INET, a.address.c_str(), &in->sin_addr);
        }
        unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
        if (a.ipv6) flags |= MHD_USE_IPv6;
        if (config.Tls()) flags |= MHD_USE_TLS;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            starting_ = true;
            start_log_.clear();
        }
        std::vector<MHD_OptionItem> options = {
            {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&WebCallbacks::Log), this},
            {MHD_OPTION_SOCK_ADDR, 0, &where},
            {MHD_OPTION_CONNECTION_LIMIT, kMaxPushChannels + 48, nullptr},
            {MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxPushChannels + 16, nullptr},
            {MHD_OPTION_CONNECTION_TIMEOUT, 30, nullptr},
        };
        if (config.Tls()) {
            options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(cert_pem_.c_str())});
            options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(key_pem_.c_str())});
            options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(priorities.c_str())});
        }
        options.push_back({MHD_OPTION_END, 0, nullptr});
        MHD_Daemon* d = MHD_start_daemon(flags, static_cast<uint16_t>(a.port), nullptr, nullptr, &WebCallbacks::Access,
                                         this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
        std::string log;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            starting_ = false;
            log = start_log_;
        }
        if (!d) {
            while (!log.empty() && (log.back() == '\n' || log.back() == '.')) log.pop_back();
            for (char& ch : log)
                if (ch == '\n') ch = ' ';
            *error = a.Text() + ": " + (log.empty() ? "the HTTP server did not start" : log);
            Stop();
            return false;
        }
        daemons_.push_back(d);
        const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
        ListenAddress bound = a;
        if (info) bound.port = info->port;
        listening->push_back(bound.Text());
    }
    return true;
}

void WebServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (MHD_Daemon* d : daemons_) MHD_stop_daemon(d);
    daemons_.clear();
}

int WebServer::Answer(MHD_Connection* c, const char* url, const char* method, size_t* upload_size) {
    // Every path asks for the password first, whatever comes with the request.
    if (!auth_->Allows(MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION)))
        return Text(c, MHD_HTTP_UNAUTHORIZED, "Unauthorized",
                    {{MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=\"orvelin-monitor\", charset=\"UTF-8\""}});
    const std::string m = method ? method : "";
    if (m != "GET" && m != "HEAD") {
        // A body is never read: the answer comes at once.
        if (upload_size) *upload_size = 0;
        return Text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed", {{"Allow", "GET, HEAD"}});
    }
    return Serve(c, url ? url : "/");
}

int WebServer::Serve(MHD_Connection* c, const std::string& path) {
    if (path == "/metrics" || path == "/healthz")
        return Reply(c, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", path == "/metrics" ? hooks_.metrics() : hooks_.health());
    if (path == "/events") {
        const char* source = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "source");
        return StartPush(c, source ? Id(source) : -1);
    }
    if (path.rfind("/picture/", 0) == 0) {
        std::string jpeg;
        const int id = Id(path.c_str() + 9);
        if (id < 0 || !hooks_.picture(id, &jpeg)) return Text(c, MHD_HTTP_NOT_FOUND, "No picture");
        return Reply(c, MHD_HTTP_OK, "image/jpeg", jpeg);
    }
    // The wall, and a source's own page (the same page, which reads its path).
    const std::string file = path == "/" || path.rfind("/source/", 0) == 0 ? "/index.html" : path;
    const EmbeddedFile* f = Embedded(file);
    if (!f) return Text(c, MHD_HTTP_NOT_FOUND, "Not Found");
    return Reply(c, MHD_HTTP_OK, TypeOf(file), f->data, f->size,
                 {{"Content-Security-Policy", "default-src 'self'; img-src 'self'; style-src 'self'; script-src 'self'"}});
}

int WebServer::StartPush(MHD_Connection* c, int focus) {
    if (pushing_.fetch_add(1) >= kMaxPushChannels) {
        pushing_.fetch_sub(1);
        return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "Too many open walls", {{"Retry-After", "5"}});
    }
    auto* push = new Push{this, focus, "retry: 1000\n\n", 0, true};
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &WebCallbacks::More, push,
                                                        &WebCallbacks::Done);
    if (!r) {
        WebCallbacks::Done(push);
        return MHD_NO;
    }
    MHD_add_response_header(r, "Content-Type", "text/event-stream");
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ok;
}

// Called on the connection's own thread whenever it can send more: the
// next state, once every kPushEvery.
long WebServer::PushMore(Push* push, char* buffer, size_t room) {
    WebServer* s = this;
    if (push->sent == push->pending.size()) {
        std::unique_lock<std::mutex> lock(s->mutex_);
        if (!push->first)
            s->wake_.wait_for(lock, std::chrono::duration<double>(push->focus >= 0 ? kPagePushEvery : kPushEvery),
                              [s] { return s->stopping_; });
        if (s->stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
        lock.unlock();
        push->first = false;
        push->pending = "data: " + s->hooks_.wall(push->focus) + "\n\n";
        push->sent = 0;
    }
    const size_t n = std::min(room, push->pending.size() - push->sent);
    std::memcpy(buffer, push->pending.data() + push->sent, n);
    push->sent += n;
    return static_cast<long>(n);
}


}  // namespace orvelin::monitor
