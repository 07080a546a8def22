#include "net/tcp.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(_WIN32)
// SIO_TCP_INFO and TCP_INFO_v0 (Unsent) exist from Windows 10 1703 (RS2)
// on; where the system does not answer, Unsent says so.
#if !defined(NTDDI_VERSION)
#define NTDDI_VERSION 0x0A000003
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace ndirt::net {

namespace {

#if defined(_WIN32)
constexpr SocketHandle kInvalid = static_cast<SocketHandle>(INVALID_SOCKET);
using PollFd = WSAPOLLFD;
int PollOne(SocketHandle h, short events, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(h);
    p.events = events;
    int r = WSAPoll(&p, 1, timeout_ms);
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & events)) return -2;
    return r;
}
bool WouldBlock() {
    int e = WSAGetLastError();
    return e == WSAEWOULDBLOCK || e == WSAEINTR || e == WSAEINPROGRESS;
}
void CloseHandle_(SocketHandle h) { closesocket(static_cast<SOCKET>(h)); }
void SetNonBlocking(SocketHandle h) {
    u_long on = 1;
    ioctlsocket(static_cast<SOCKET>(h), FIONBIO, &on);
}
#else
constexpr SocketHandle kInvalid = -1;
int PollOne(SocketHandle h, short events, int timeout_ms) {
    pollfd p{};
    p.fd = h;
    p.events = events;
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & events)) return -2;
    return r;
}
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EINPROGRESS; }
void CloseHandle_(SocketHandle h) { ::close(h); }
void SetNonBlocking(SocketHandle h) { ::fcntl(h, F_SETFL, ::fcntl(h, F_GETFL, 0) | O_NONBLOCK); }
#endif

SocketHandle NewSocket() {
#if defined(_WIN32)
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kInvalid;
    return static_cast<SocketHandle>(s);
#else
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s;
#endif
}

#if !defined(_WIN32)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

}  // namespace

bool ParseAddress(const std::string& address, std::string* ip, uint16_t* port) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size()) return false;
    std::string host = address.substr(0, colon);
    std::string p = address.substr(colon + 1);
    if (p.size() > 5) return false;
    unsigned long value = 0;
    for (char c : p) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    *ip = host;
    *port = static_cast<uint16_t>(value);
    return true;
}

bool AdapterFor(const std::string& address, const std::vector<std::string>& allowed, std::string* bind_ip) {
    std::string ip;
    uint16_t port = 0;
    if (!ParseAddress(address, &ip, &port)) return false;
    in_addr target{};
    inet_pton(AF_INET, ip.c_str(), &target);
    const bool loopback = (ntohl(target.s_addr) >> 24) == 127;
    for (const std::string& a : allowed) {
        in_addr local{};
        if (inet_pton(AF_INET, a.c_str(), &local) != 1) continue;
        const uint32_t host = ntohl(local.s_addr);
        if (host == 0 || host == 0xFFFFFFFFu) continue;  // not one adapter
        if (((host >> 24) == 127) != loopback) continue;
        *bind_ip = a;
        return true;
    }
    return false;
}

TcpSocket::TcpSocket() : h_(kInvalid) {}
TcpSocket::TcpSocket(SocketHandle h) : h_(h) {}
TcpSocket::~TcpSocket() { Close(); }
TcpSocket::TcpSocket(TcpSocket&& o) noexcept : h_(o.h_) { o.h_ = kInvalid; }
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
        Close();
        h_ = o.h_;
        o.h_ = kInvalid;
    }
    return *this;
}

bool TcpSocket::Valid() const { return h_ != kInvalid; }

void TcpSocket::Close() {
    if (h_ != kInvalid) {
        CloseHandle_(h_);
        h_ = kInvalid;
    }
}

void TcpSocket::Shutdown() {
    if (h_ == kInvalid) return;
#if defined(_WIN32)
    ::shutdown(static_cast<SOCKET>(h_), SD_BOTH);
#else
    ::shutdown(h_, SHUT_RDWR);
#endif
}

TcpSocket TcpSocket::Listen(const std::string& bind_ip, uint16_t first_port, int count, uint16_t* bound_port) {
    in_addr a{};
    if (inet_pton(AF_INET, bind_ip.c_str(), &a) != 1) return TcpSocket();
    if (count < 1) count = 1;
    for (int i = 0; i < count; ++i) {
        uint32_t port = first_port == 0 ? 0u : static_cast<uint32_t>(first_port) + static_cast<uint32_t>(i);
        if (port > 65535) break;
        TcpSocket s(NewSocket());
        if (!s.Valid()) return TcpSocket();
#if !defined(_WIN32)
        int on = 1;
        ::setsockopt(s.h_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
#else
        BOOL excl = TRUE;
        ::setsockopt(static_cast<SOCKET>(s.h_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl),
                     sizeof excl);
#endif
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr = a;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(s.h_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
        // Room for a burst of connections (the system's most): the sender
        // sorts them out itself (its handshake budget), and a connection the
        // queue has no room for waits a second or more before it tries again.
        if (::listen(s.h_, SOMAXCONN) != 0) continue;
        sockaddr_in got{};
        socklen_t len = sizeof got;
        ::getsockname(s.h_, reinterpret_cast<sockaddr*>(&got), &len);
        if (bound_port) *bound_port = ntohs(got.sin_port);
        SetNonBlocking(s.h_);
        return s;
    }
    return TcpSocket();
}

IoResult TcpSocket::Accept(TcpSocket* out, int timeout_ms) {
    if (h_ == kInvalid) return IoResult::Closed;
    int r = PollOne(h_, POLLIN, timeout_ms);
    if (r == 0) return IoResult::Timeout;
    if (r < 0) return IoResult::Error;
#if defined(_WIN32)
    SOCKET c = ::accept(static_cast<SOCKET>(h_), nullptr, nullptr);
    if (c == INVALID_SOCKET) return WouldBlock() ? IoResult::Timeout : IoResult::Error;
    TcpSocket s(static_cast<SocketHandle>(c));
#else
    int c = ::accept4(h_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return (WouldBlock() || errno == ECONNABORTED) ? IoResult::Timeout : IoResult::Error;
    TcpSocket s(c);
#endif
    SetNonBlocking(s.h_);
    s.SetNoDelay();
    *out = std::move(s);
    return IoResult::Ok;
}

TcpSocket TcpSocket::Connect(const std::string& address, int timeout_ms, IoResult* result,
                             const std::function<bool()>& keep_going, const std::string& bind_ip) {
    std::string ip;
    uint16_t port = 0;
    IoResult dummy;
    if (!result) result = &dummy;
    *result = IoResult::Error;
    if (!ParseAddress(address, &ip, &port)) return TcpSocket();
    TcpSocket s(NewSocket());
    if (!s.Valid()) return TcpSocket();
    if (!bind_ip.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr) != 1) return TcpSocket();
        if (::bind(s.h_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return TcpSocket();
    }
    SetNonBlocking(s.h_);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    sa.sin_port = htons(port);
    if (::connect(s.h_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (!WouldBlock()) return TcpSocket();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int r = 0;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            r = PollOne(s.h_, POLLOUT, static_cast<int>(left < 100 ? left : 100));
            if (r != 0) break;
            if (keep_going && !keep_going()) break;
        }
        if (r == 0) {
            *result = IoResult::Timeout;
            return TcpSocket();
        }
        if (r < 0) return TcpSocket();
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.h_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err != 0) return TcpSocket();
    }
    s.SetNoDelay();
    *result = IoResult::Ok;
    return s;
}

IoResult TcpSocket::WaitReadable(int timeout_ms) {
    if (h_ == kInvalid) return IoResult::Closed;
    int r = PollOne(h_, POLLIN, timeout_ms);
    if (r == 0) return IoResult::Timeout;
    if (r < 0) return IoResult::Error;
    return IoResult::Ok;
}

size_t TcpSocket::Peek(void* dst, size_t size) const {
    if (h_ == kInvalid || size == 0) return 0;
    if (size > (1u << 30)) size = 1u << 30;
#if defined(_WIN32)
    int n = ::recv(static_cast<SOCKET>(h_), static_cast<char*>(dst), static_cast<int>(size), MSG_PEEK);
#else
    ssize_t n = ::recv(h_, dst, size, MSG_PEEK | MSG_DONTWAIT);
#endif
    return n > 0 ? static_cast<size_t>(n) : 0;
}

IoResult TcpSocket::ReadExact(void* dst, size_t size, int stall_ms, size_t* got) {
    auto* p = static_cast<char*>(dst);
    size_t done = 0;
    if (got) *got = 0;
    if (h_ == kInvalid) return IoResult::Closed;
    while (done < size) {
        size_t want = size - done;
        if (want > (1u << 30)) want = 1u << 30;
#if defined(_WIN32)
        int n = ::recv(static_cast<SOCKET>(h_), p + done, static_cast<int>(want), 0);
#else
        ssize_t n = ::recv(h_, p + done, want, 0);
#endif
        if (n > 0) {
            done += static_cast<size_t>(n);
            if (got) *got = done;
            continue;
        }
        if (n == 0) return IoResult::Closed;
        if (!WouldBlock()) return IoResult::Error;
        int r = PollOne(h_, POLLIN, stall_ms);
        if (r == 0) return IoResult::Timeout;
        if (r < 0) return IoResult::Error;
    }
    return IoResult::Ok;
}

IoResult TcpSocket::WriteAll(const IoPart* parts, size_t count, int stall_ms, int total_ms, size_t* written) {
    if (written) *written = 0;
    if (h_ == kInvalid) return IoResult::Closed;
    size_t index = 0;
    size_t offset = 0;
    size_t total = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms < 0 ? 0 : total_ms);
    while (index < count) {
        if (parts[index].size == offset) {
            ++index;
            offset = 0;
            continue;
        }
        constexpr size_t kMaxParts = 4;
        size_t sent = 0;
        bool failed = false;
#if defined(_WIN32)
        WSABUF bufs[kMaxParts];
        DWORD n = 0;
        for (size_t i = index; i < count && n < kMaxParts; ++i) {
            size_t off = (i == index) ? offset : 0;
            size_t len = parts[i].size - off;
            if (len > (1u << 30)) len = 1u << 30;
            bufs[n].buf = const_cast<char*>(static_cast<const char*>(parts[i].data) + off);
            bufs[n].len = static_cast<ULONG>(len);
            ++n;
        }
        DWORD bytes = 0;
        if (::WSASend(static_cast<SOCKET>(h_), bufs, n, &bytes, 0, nullptr, nullptr) == 0) {
            sent = bytes;
        } else {
            failed = true;
        }
#else
        iovec iov[kMaxParts];
        size_t n = 0;
        for (size_t i = index; i < count && n < kMaxParts; ++i) {
            size_t off = (i == index) ? offset : 0;
            iov[n].iov_base = const_cast<char*>(static_cast<const char*>(parts[i].data) + off);
            iov[n].iov_len = parts[i].size - off;
            ++n;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        ssize_t r = ::sendmsg(h_, &msg, kSendFlags);
        if (r >= 0) {
            sent = static_cast<size_t>(r);
        } else {
            failed = true;
        }
#endif
        if (failed) {
            if (!WouldBlock()) return IoResult::Error;
            int wait = stall_ms;
            if (total_ms >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
                if (left <= 0) return IoResult::Timeout;
                if (left < wait) wait = static_cast<int>(left);
            }
            int r2 = PollOne(h_, POLLOUT, wait);
            if (r2 == 0) return IoResult::Timeout;
            if (r2 < 0) return IoResult::Error;
            continue;
        }
        total += sent;
        if (written) *written = total;
        while (sent > 0 && index < count) {
            size_t left = parts[index].size - offset;
            if (sent >= left) {
                sent -= left;
                ++index;
                offset = 0;
            } else {
                offset += sent;
                sent = 0;
            }
        }
    }
    return IoResult::Ok;
}

std::string TcpSocket::PeerAddress() const {
    if (h_ == kInvalid) return std::string();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(h_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) return std::string();
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) return std::string();
    return text;
}

void TcpSocket::SetNoDelay() {
    if (h_ == kInvalid) return;
    int on = 1;
    ::setsockopt(h_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void TcpSocket::SetBuffers(int bytes) {
    if (h_ == kInvalid) return;
    ::setsockopt(h_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
    ::setsockopt(h_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

int64_t TcpSocket::Unsent(uint64_t written) const {
    if (h_ == kInvalid) return -1;
#if defined(_WIN32)
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD got = 0;
    if (WSAIoctl(h_, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0 ||
        got < sizeof info)
        return -1;
    // Acknowledged: sent, less what went again, less what is on its way.
    const uint64_t sent = info.BytesOut > info.BytesRetrans ? info.BytesOut - info.BytesRetrans : 0;
    const uint64_t acked = sent > info.BytesInFlight ? sent - info.BytesInFlight : 0;
    return acked >= written ? 0 : static_cast<int64_t>(written - acked);
#else
    (void)written;
    int queued = 0;
    if (::ioctl(h_, TIOCOUTQ, &queued) != 0 || queued < 0) return -1;  // TIOCOUTQ is SIOCOUTQ for sockets
    return queued;
#endif
}

}  // namespace ndirt::net
