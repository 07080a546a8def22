// TCP sockets behind one small shim: Winsock on Windows, POSIX elsewhere.
// Every call that can wait takes a time-out; nothing here blocks forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ndirt::net {

#if defined(_WIN32)
using SocketHandle = uintptr_t;
#else
using SocketHandle = int;
#endif

enum class IoResult { Ok, Timeout, Closed, Error };

// One part of a gathered send.
struct IoPart {
    const void* data;
    size_t size;
};

// A connected or listening TCP socket; the one owner of its handle.
class TcpSocket {
public:
    TcpSocket();
    explicit TcpSocket(SocketHandle h);
    ~TcpSocket();
    TcpSocket(TcpSocket&& o) noexcept;
    TcpSocket& operator=(TcpSocket&& o) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    bool Valid() const;
    void Close();
    // Ends both directions so that a thread waiting on the socket wakes up.
    // Safe to call from another thread while the socket is in use.
    void Shutdown();

    // Listens on bind_ip (dotted IPv4, "0.0.0.0" for all) at the first free port
    // of [first_port, first_port + count). Port 0 lets the system choose.
    static TcpSocket Listen(const std::string& bind_ip, uint16_t first_port, int count, uint16_t* bound_port);
    // Waits up to timeout_ms for a connection. Timeout when none came.
    IoResult Accept(TcpSocket* out, int timeout_ms);
    // Connects to "ip:port" within timeout_ms. When `keep_going` is given it is
    // asked every 100 ms and a false answer gives up at once. A non-empty
    // `bind_ip` makes the connection leave from that local address.
    static TcpSocket Connect(const std::string& address, int timeout_ms, IoResult* result,
                             const std::function<bool()>& keep_going = nullptr, const std::string& bind_ip = "");

    // Reads exactly size bytes. Waits at most stall_ms for each piece; Timeout
    // when nothing arrives for that long (*got says how much came first).
    IoResult ReadExact(void* dst, size_t size, int stall_ms, size_t* got = nullptr);
    // Waits up to timeout_ms for data to become readable.
    IoResult WaitReadable(int timeout_ms);
    // Copies up to `size` bytes that have arrived but were not read yet,
    // leaving them to be read; never waits. How many (0: none, or an error).
    size_t Peek(void* dst, size_t size) const;
    // Writes all parts in order, giving up when no byte can be written for
    // stall_ms. With total_ms >= 0 it also stops (Timeout) once that much time
    // has passed; *written (when given) says how many bytes went out.
    IoResult WriteAll(const IoPart* parts, size_t count, int stall_ms, int total_ms = -1, size_t* written = nullptr);
    IoResult WriteAll(const void* data, size_t size, int stall_ms) {
        IoPart p{data, size};
        return WriteAll(&p, 1, stall_ms);
    }

    // The dotted address of the other end ("" when not connected).
    std::string PeerAddress() const;

    void SetNoDelay();
    void SetBuffers(int bytes);

    // Of the `written` bytes written to this socket so far, those that have
    // not left for the peer yet (still queued, or not acknowledged): the
    // send queue (SIOCOUTQ) natively, the TCP statistics (SIO_TCP_INFO) on
    // Windows. -1 when the system cannot say.
    int64_t Unsent(uint64_t written) const;

    // What TCP knows of the connection (TCP_INFO natively, SIO_TCP_INFO on
    // Windows), so that bytes on their way are told from bytes that wait.
    struct Stats {
        int64_t unsent = -1;         // of `written`, not sent yet (-1: unknown)
        int64_t in_flight = -1;      // sent and not acknowledged yet (-1: unknown)
        double delivery_bps = 0;     // the rate TCP last measured delivered, bits a second (0: unknown)
        bool app_limited = false;    // ... while the sender had too little to send (a lower bound)
        double rtt_s = 0;            // smoothed round-trip time (0: unknown)
        double min_rtt_s = 0;        // the shortest round trip seen: the path without queues (0: unknown)
        uint64_t retransmitted = 0;  // bytes sent again so far
        bool model_based = false;    // its congestion control paces at a model of the path (BBR), not by loss
    };
    // False (and `out` as it was) when the system cannot say.
    bool ReadStats(uint64_t written, Stats* out) const;

private:
    SocketHandle h_;
};

// Splits "ip:port"; false when it is not a dotted IPv4 address and a port.
bool ParseAddress(const std::string& address, std::string* ip, uint16_t* port);

// The local adapter, of those allowed, that a connection to "ip:port" leaves
// from: the first loopback one for a loopback address (127/8), the first other
// one for any other address. False when none of them can reach it (a
// loopback-only list never reaches another machine, and the other adapters
// never reach the loopback ones).
bool AdapterFor(const std::string& address, const std::vector<std::string>& allowed, std::string* bind_ip);

}  // namespace ndirt::net
