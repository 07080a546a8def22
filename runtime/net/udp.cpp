/*
 * Wraps Winsock and POSIX datagram sockets so the same code can open, configure, read and write
 * IPv4 UDP sockets, wait on several of them, and list the host's IPv4 interfaces. Open creates a
 * non-blocking socket, optionally marks it for port sharing, and binds it last. The multicast and
 * buffer setters act on the handle that Open stored, so they belong after a successful Open.
 * RecvFrom returns -1 at once when nothing is waiting, so callers first use WaitReadable over the
 * sockets they own. Addresses travel as four bytes in network order, copied straight into and out
 * of in_addr.
 */
#include "net/udp.h"

#include <memory>

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ndirt::net {

namespace {

// Copies the four octets unchanged; in_addr holds network byte order, so a[0] is the first dotted
// part.
in_addr ToInAddr(const Ipv4& a) {
    in_addr in{};
    std::memcpy(&in, a.data(), 4);
    return in;
}

Ipv4 FromInAddr(const in_addr& in) {
    Ipv4 a{};
    std::memcpy(a.data(), &in, 4);
    return a;
}

#if defined(_WIN32)
using OptVal = const char*;
#else
using OptVal = const void*;
#endif

// Passes the address and size of `value`, so T must be exactly the type the option expects; true
// only when setsockopt returns 0.
template <typename T>
bool SetOpt(SocketHandle s, int level, int name, const T& value) {
    return setsockopt(s, level, name, reinterpret_cast<OptVal>(&value), sizeof(value)) == 0;
}

}  // namespace

std::string Ipv4ToString(const Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Leading zeros are accepted ("010" reads as 10); on any failure `out` is left untouched.
bool ParseIpv4(const std::string& text, Ipv4* out) {
    // Strict dotted quad: four decimal numbers 0..255, nothing else.
    Ipv4 a{};
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        size_t start = i;
        unsigned v = 0;
        // The three-digit cap keeps v below 1000, so it cannot overflow; "1234" stops after "123"
        // and then fails on the missing dot.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || v > 255) return false;
        a[static_cast<size_t>(part)] = static_cast<uint8_t>(v);
    }
    if (i != text.size()) return false;
    *out = a;
    return true;
}

SocketHandle UdpSocket::Invalid() {
#if defined(_WIN32)
    return static_cast<SocketHandle>(INVALID_SOCKET);
#else
    return -1;
#endif
}

// handle_ starts at Invalid(), so a default-constructed socket reports closed.
bool UdpSocket::IsOpen() const { return handle_ != Invalid(); }

// Does nothing when already closed; resetting the handle lets the destructor and a later Open call
// this again.
void UdpSocket::Close() {
    if (!IsOpen()) return;
#if defined(_WIN32)
    closesocket(handle_);
#else
    close(handle_);
#endif
    handle_ = Invalid();
}

bool UdpSocket::Open(const Ipv4& bind_addr, uint16_t port, bool shared) {
    // Reopening an object releases its previous socket first.
    Close();
    SocketHandle s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == Invalid()) return false;
    // Stored before configuration so each failure path below can release it through Close.
    handle_ = s;
    if (shared) {
        int one = 1;
        // Results are ignored: Open goes on even when sharing cannot be enabled.
        SetOpt(s, SOL_SOCKET, SO_REUSEADDR, one);
#if defined(SO_REUSEPORT)
        SetOpt(s, SOL_SOCKET, SO_REUSEPORT, one);
#endif
    }
#if defined(_WIN32)
    // An ICMP "port unreachable" for an earlier datagram must not fail later reads.
    BOOL report = FALSE;
    DWORD got = 0;
    // The result is ignored; the socket stays usable when the ioctl is refused.
    WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12) /* SIO_UDP_CONNRESET */, &report, sizeof(report), nullptr, 0, &got, nullptr, nullptr);
    u_long nb = 1;
    // Non-blocking, so RecvFrom returns at once when no datagram is queued.
    if (ioctlsocket(s, FIONBIO, &nb) != 0) {
        Close();
        return false;
    }
#else
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
        Close();
        return false;
    }
    // Close-on-exec keeps child processes from inheriting the socket; a failure here is ignored.
    fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = ToInAddr(bind_addr);
    // Bind comes after the options because SO_REUSEADDR only affects binds made after it is set.
    if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        Close();
        return false;
    }
    return true;
}

// Returns true where the option does not exist.
bool UdpSocket::OnlyJoinedGroups() {
#if defined(IP_MULTICAST_ALL)
    // Linux otherwise delivers a group's datagrams from every interface on which
    // any socket of the host joined it.
    int off = 0;
    return SetOpt(handle_, IPPROTO_IP, IP_MULTICAST_ALL, off);
#else
    return true;
#endif
}

// Adds membership of `group` on the local interface whose address is `iface`.
bool UdpSocket::JoinGroup(const Ipv4& group, const Ipv4& iface) {
    ip_mreq m{};
    m.imr_multiaddr = ToInAddr(group);
    m.imr_interface = ToInAddr(iface);
    return SetOpt(handle_, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

bool UdpSocket::SetMulticastInterface(const Ipv4& iface) {
    in_addr in = ToInAddr(iface);
    return SetOpt(handle_, IPPROTO_IP, IP_MULTICAST_IF, in);
}

// Windows takes a DWORD and POSIX a single byte; SetOpt sends sizeof(v), so the type sets the
// length.
bool UdpSocket::SetMulticastLoop(bool on) {
#if defined(_WIN32)
    DWORD v = on ? 1 : 0;
#else
    unsigned char v = on ? 1 : 0;
#endif
    return SetOpt(handle_, IPPROTO_IP, IP_MULTICAST_LOOP, v);
}

// On POSIX the value is cut to one byte, so 256 becomes 0.
bool UdpSocket::SetMulticastTtl(int ttl) {
#if defined(_WIN32)
    DWORD v = static_cast<DWORD>(ttl);
#else
    unsigned char v = static_cast<unsigned char>(ttl);
#endif
    return SetOpt(handle_, IPPROTO_IP, IP_MULTICAST_TTL, v);
}

bool UdpSocket::SetReceiveBuffer(int bytes) {
    return SetOpt(handle_, SOL_SOCKET, SO_RCVBUF, bytes);
}

// Succeeds only when the whole datagram was accepted; MSG_NOSIGNAL keeps a send error from raising
// SIGPIPE.
bool UdpSocket::SendTo(const uint8_t* data, size_t size, const Ipv4& addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = ToInAddr(addr);
#if defined(_WIN32)
    int n = sendto(handle_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
                   reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
#else
    ssize_t n = sendto(handle_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
#endif
    return n == static_cast<decltype(n)>(size);
}

// Returns the byte count; `from` and `from_port` must point somewhere and are written only on
// success.
int UdpSocket::RecvFrom(uint8_t* buf, size_t size, Ipv4* from, uint16_t* from_port) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
#if defined(_WIN32)
    int n = recvfrom(handle_, reinterpret_cast<char*>(buf), static_cast<int>(size), 0,
                     reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return -1;
#else
    ssize_t n = recvfrom(handle_, buf, size, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return -1;
#endif
    // A sender address that is not IPv4 counts as a failure.
    if (sa.sin_family != AF_INET) return -1;
    *from = FromInAddr(sa.sin_addr);
    *from_port = ntohs(sa.sin_port);
    return static_cast<int>(n);
}

// Gives 0 when getsockname fails, e.g. on a closed socket; after Open with port 0 it reports the
// port the system chose.
uint16_t UdpSocket::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// `ready` is cleared first, so a timeout returns true with all entries false; any revents bit,
// errors included, marks a socket ready so the following read reports the error.
bool WaitReadable(const std::vector<const UdpSocket*>& sockets, int timeout_ms, std::vector<bool>* ready) {
    ready->assign(sockets.size(), false);
#if defined(_WIN32)
    std::vector<WSAPOLLFD> fds(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        fds[i].fd = sockets[i]->Handle();
        fds[i].events = POLLRDNORM;
    }
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
#else
    std::vector<pollfd> fds(sockets.size());
    for (size_t i = 0; i < sockets.size(); ++i) {
        fds[i].fd = sockets[i]->Handle();
        fds[i].events = POLLIN;
    }
    int n = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
#endif
    if (n < 0) return false;
    for (size_t i = 0; i < sockets.size(); ++i) (*ready)[i] = fds[i].revents != 0;
    return true;
}

// Windows starts with a 16 KiB buffer; on overflow GetAdaptersAddresses updates `size` and the
// call is retried, at most three attempts, after which the list stays empty.
std::vector<Interface> ListIpv4Interfaces() {
    std::vector<Interface> out;
#if defined(_WIN32)
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<unsigned char> buf(size);
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
        ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
        ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) continue;
        if (rc != NO_ERROR) return out;
        for (auto* a = list; a; a = a->Next) {
            // Adapters that are not operationally up are skipped, as are their addresses.
            if (a->OperStatus != IfOperStatusUp) continue;
            for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
                if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
                Interface i;
                i.address = FromInAddr(reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
                // Loopback either by adapter type or by a 127.x address.
                i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || IsLoopback(i.address);
                i.multicast = !(a->Flags & IP_ADAPTER_NO_MULTICAST);
                i.name = a->AdapterName ? a->AdapterName : "";
                out.push_back(i);
            }
        }
        break;
    }
#else
    // One entry per address; entries without an address, of another family, or on an interface
    // that is down are skipped.
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return out;
    // Given back however this ends, a failed allocation below included.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, &freeifaddrs);
    for (ifaddrs* a = list.get(); a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP)) continue;
        Interface i;
        i.address = FromInAddr(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr);
        i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
        i.name = a->ifa_name ? a->ifa_name : "";
        out.push_back(i);
    }
#endif
    return out;
}

}  // namespace ndirt::net
