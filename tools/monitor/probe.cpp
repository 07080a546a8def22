#include "probe.h"

#include <chrono>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "transport/protocol.h"

namespace orvelin::monitor {

namespace proto = ndirt::transport;

PeerKind ClassifyAnswer(const uint8_t* bytes, size_t n, AnswerEnd end) {
    const size_t magic = sizeof(proto::kMagic);
    for (size_t i = 0; i < n && i < magic; ++i)
        if (bytes[i] != proto::kMagic[i]) return PeerKind::kForeign;
    if (n >= magic) return PeerKind::kOurs;
    if (n > 0) return end == AnswerEnd::kClosed ? PeerKind::kForeign : PeerKind::kOurs;  // a start of ours
    return end == AnswerEnd::kClosed ? PeerKind::kClosed : PeerKind::kSilent;
}

const char* PeerKindText(PeerKind k) {
    switch (k) {
        case PeerKind::kOurs:
            return "answers in this runtime's stream protocol";
        case PeerKind::kForeign:
            return "answered with bytes that are not this runtime's stream protocol";
        case PeerKind::kSilent:
            return "took the connection but did not answer the stream handshake";
        case PeerKind::kClosed:
            return "closed the connection without answering";
        case PeerKind::kUnreachable:
            return "does not take a connection";
        case PeerKind::kUnknown:
            break;
    }
    return "was not probed";
}

size_t EncodeProbeHello(uint8_t* out, size_t room) {
    static const char kName[] = "orvelin-monitor probe";
    const size_t n = sizeof(kName) - 1;
    const size_t length = proto::kHelloFixed + n;
    if (room < proto::kHeaderSize + length) return 0;
    std::memcpy(out, proto::kMagic, sizeof(proto::kMagic));
    out[4] = 1;  // version 1: every sender of ours answers it
    out[5] = static_cast<uint8_t>(proto::Kind::Hello);
    out[6] = out[7] = 0;
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    const uint32_t bandwidth = static_cast<uint32_t>(proto::kBandwidthMetadataOnly);  // the least a sender does
    for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(bandwidth >> (8 * i));
    out[16] = static_cast<uint8_t>(n);
    out[17] = 0;
    std::memcpy(out + 18, kName, n);
    return proto::kHeaderSize + length;
}

namespace {

#if defined(_WIN32)
using Handle = SOCKET;
const Handle kNone = INVALID_SOCKET;
void CloseHandle_(Handle h) { closesocket(h); }
int PollOne(Handle h, short events, int ms) {
    WSAPOLLFD p{h, events, 0};
    const int r = WSAPoll(&p, 1, ms);
    return r > 0 ? p.revents : r;
}
bool SetNonBlocking(Handle h) {
    u_long on = 1;
    return ioctlsocket(h, FIONBIO, &on) == 0;
}
struct NetStart {
    NetStart() {
        WSADATA d;
        ok = WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }
    ~NetStart() {
        if (ok) WSACleanup();
    }
    bool ok = false;
};
#else
using Handle = int;
const Handle kNone = -1;
void CloseHandle_(Handle h) { ::close(h); }
int PollOne(Handle h, short events, int ms) {
    pollfd p{h, events, 0};
    const int r = ::poll(&p, 1, ms);
    return r > 0 ? p.revents : r;
}
bool SetNonBlocking(Handle h) {
    const int flags = fcntl(h, F_GETFL, 0);
    return flags >= 0 && fcntl(h, F_SETFL, flags | O_NONBLOCK) == 0;
}
struct NetStart {
    bool ok = true;
};
#endif

// The socket, closed on every path.
struct Socket {
    Handle h = kNone;
    ~Socket() {
        if (h != kNone) CloseHandle_(h);
    }
};

bool ParseUrl(const std::string& url, sockaddr_in* to) {
    const size_t colon = url.rfind(':');
    if (colon == std::string::npos || colon + 1 >= url.size() || url.size() - colon > 6) return false;
    const std::string ip = url.substr(0, colon);
    long port = 0;
    for (size_t i = colon + 1; i < url.size(); ++i) {
        if (url[i] < '0' || url[i] > '9') return false;
        port = port * 10 + (url[i] - '0');
    }
    if (port < 1 || port > 65535) return false;
    std::memset(to, 0, sizeof(*to));
    to->sin_family = AF_INET;
    to->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, ip.c_str(), &to->sin_addr) == 1;
}

// Waits for `events` in slices of 100 ms up to `ms`; the revents, 0 at the
// time-out, -1 on an error or when cancelled.
int WaitFor(Handle h, short events, int ms, const std::atomic<bool>* cancel) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (cancel && cancel->load()) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        const int r = PollOne(h, events, static_cast<int>(left.count() < 100 ? left.count() : 100));
        if (r != 0) return r;
    }
}

bool ConnectTo(Socket& s, const sockaddr_in& to, int connect_ms, const std::atomic<bool>* cancel) {
    s.h = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s.h == kNone || !SetNonBlocking(s.h)) return false;
    if (::connect(s.h, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) return true;
    const int w = WaitFor(s.h, POLLOUT, connect_ms, cancel);
    if (w <= 0 || (w & (POLLERR | POLLHUP))) return false;
    int error = 0;
    socklen_t len = sizeof(error);
    return getsockopt(s.h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0;
}

}  // namespace

PeerKind ProbePeer(const std::string& url, int connect_ms, int answer_ms, const std::atomic<bool>* cancel) {
    NetStart net;
    sockaddr_in to{};
    if (!net.ok || !ParseUrl(url, &to)) return PeerKind::kUnreachable;
    Socket s;
    if (!ConnectTo(s, to, connect_ms, cancel)) return cancel && cancel->load() ? PeerKind::kUnknown : PeerKind::kUnreachable;
    uint8_t hello[64];
    const size_t n = EncodeProbeHello(hello, sizeof(hello));
    // A peer may close before it has read all of it; what it answered still counts.
    (void)::send(s.h, reinterpret_cast<const char*>(hello), static_cast<int>(n), 0);
    uint8_t got[4];
    size_t have = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_ms);
    while (have < sizeof(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int w = left.count() > 0 ? WaitFor(s.h, POLLIN, static_cast<int>(left.count()), cancel) : 0;
        if (w < 0) return cancel && cancel->load() ? PeerKind::kUnknown : ClassifyAnswer(got, have, AnswerEnd::kClosed);
        if (w == 0) return ClassifyAnswer(got, have, AnswerEnd::kTimedOut);
        const auto r = ::recv(s.h, reinterpret_cast<char*>(got + have), static_cast<int>(sizeof(got) - have), 0);
        if (r <= 0) return ClassifyAnswer(got, have, AnswerEnd::kClosed);  // closed, or reset
        have += static_cast<size_t>(r);
    }
    return ClassifyAnswer(got, have, AnswerEnd::kComplete);
}

PeerCheck::~PeerCheck() {
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
}

bool PeerCheck::Start(const std::string& url) {
    if (running_.load()) return false;
    if (thread_.joinable()) thread_.join();
    running_.store(true);
    thread_ = std::thread([this, url] {
        const PeerKind k = ProbePeer(url, 2000, ndirt::transport::kHandshakeMs, &cancel_);
        if (k != PeerKind::kUnknown) last_.store(k);
        running_.store(false);
    });
    return true;
}

}  // namespace orvelin::monitor
