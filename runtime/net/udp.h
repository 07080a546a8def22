// UDP sockets and IPv4 interfaces behind one small shim over Winsock and POSIX.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ndirt::net {

using Ipv4 = std::array<uint8_t, 4>;

std::string Ipv4ToString(const Ipv4& a);
bool ParseIpv4(const std::string& text, Ipv4* out);
inline bool IsLoopback(const Ipv4& a) { return a[0] == 127; }

struct Interface {
    std::string name;
    Ipv4 address{};
    bool loopback = false;
    bool multicast = false;
};
// The IPv4 addresses of the interfaces that are up.
std::vector<Interface> ListIpv4Interfaces();

#if defined(_WIN32)
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif

class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket() { Close(); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A non-blocking socket bound to `bind_addr`:`port` (port 0: any). With
    // `shared`, other sockets (of this and other processes) may bind the same port.
    bool Open(const Ipv4& bind_addr, uint16_t port, bool shared);
    void Close();
    bool IsOpen() const;

    bool JoinGroup(const Ipv4& group, const Ipv4& iface);
    // Receive multicast only for the groups and interfaces this socket joined.
    bool OnlyJoinedGroups();
    bool SetMulticastInterface(const Ipv4& iface);
    bool SetMulticastLoop(bool on);
    bool SetMulticastTtl(int ttl);
    // Asks for a receive buffer of this size (the system may grant less).
    bool SetReceiveBuffer(int bytes);

    bool SendTo(const uint8_t* data, size_t size, const Ipv4& addr, uint16_t port);
    // Reads one datagram; -1 when none is waiting (or on error).
    int RecvFrom(uint8_t* buf, size_t size, Ipv4* from, uint16_t* from_port);
    uint16_t LocalPort() const;
    SocketHandle Handle() const { return handle_; }

private:
    SocketHandle handle_ = Invalid();
    static SocketHandle Invalid();
};

// Waits until one of the sockets is readable or the time-out passes; sets
// ready[i] for the readable ones. Returns false on error.
bool WaitReadable(const std::vector<const UdpSocket*>& sockets, int timeout_ms, std::vector<bool>* ready);

}  // namespace ndirt::net
