// Cheap connections against a sender, as an attacker on the network would
// keep them up: a number of connections from each of some local addresses,
// each one that the sender closes opened again at once. They never finish the
// stream handshake: idle, a part of a Hello, or a Hello and nothing more
// (everything the sender writes is read and thrown away). POSIX sockets,
// one thread; for the tests and the benchmarks, over loopback only.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/protocol.h"

namespace testing_transport {

enum class Cheap { Idle, HalfHello, HelloOnly };

inline const char* CheapName(Cheap c) {
    switch (c) {
        case Cheap::Idle: return "idle";
        case Cheap::HalfHello: return "half a Hello";
        case Cheap::HelloOnly: return "a Hello only";
    }
    return "?";
}

class ConnectionAttack {
public:
    // `from`: local addresses (127.0.0.0/8), `each` connections from every one.
    // At most `max_opened` connections in all, however long it runs.
    ConnectionAttack(uint16_t port, std::vector<std::string> from, int each, Cheap kind, int64_t max_opened = 2000000)
        : port_(port), kind_(kind), max_opened_(max_opened) {
        for (const std::string& a : from)
            for (int i = 0; i < each; ++i) slots_.push_back({a, -1, false});
        thread_ = std::thread([this] { Loop(); });
    }
    ~ConnectionAttack() { Stop(); }
    ConnectionAttack(const ConnectionAttack&) = delete;
    ConnectionAttack& operator=(const ConnectionAttack&) = delete;

    void Stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (Slot& s : slots_) Close(&s);
    }
    // Connections opened so far, and those of them the sender has closed.
    int64_t Opened() const { return opened_.load(); }
    int64_t ClosedByPeer() const { return closed_.load(); }
    // Connections open now (connected, not yet closed by the sender).
    int Open() const { return open_.load(); }

private:
    struct Slot {
        std::string from;
        int fd;
        bool connecting;
    };

    void Loop() {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        char scratch[4096];
        while (!stop_.load()) {
            for (Slot& s : slots_)
                if (s.fd < 0 && opened_.load() < max_opened_) Connect(&s);
            fds.clear();
            which.clear();
            int open = 0;
            for (size_t i = 0; i < slots_.size(); ++i) {
                if (slots_[i].fd < 0) continue;
                open += !slots_[i].connecting;
                fds.push_back({slots_[i].fd, static_cast<short>(slots_[i].connecting ? POLLOUT : POLLIN), 0});
                which.push_back(i);
            }
            open_.store(open);
            if (fds.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (size_t k = 0; k < fds.size(); ++k) {
                Slot& s = slots_[which[k]];
                if (!fds[k].revents) continue;
                if (s.connecting) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err != 0 || (fds[k].revents & (POLLERR | POLLHUP))) {
                        Close(&s);
                        continue;
                    }
                    s.connecting = false;
                    SendOpening(s.fd);
                    continue;
                }
                const ssize_t n = ::recv(s.fd, scratch, sizeof scratch, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    closed_.fetch_add(1);
                    Close(&s);
                }
            }
        }
    }

    void Connect(Slot* s) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, s->from.c_str(), &local.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return;
        }
        const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (r != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return;
        }
        opened_.fetch_add(1);
        s->fd = fd;
        s->connecting = r != 0;
        if (!s->connecting) SendOpening(fd);
    }

    void SendOpening(int fd) {
        using namespace ndirt::transport;
        if (kind_ == Cheap::Idle) return;
        uint8_t hello[kHeaderSize + kMaxFixed];
        size_t n = EncodeHello2(hello, kBandwidthHighest, "cheap", "ELSEWHERE", kCapNumbered);
        if (kind_ == Cheap::HalfHello) n = 8;
        (void)::send(fd, hello, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    static void Close(Slot* s) {
        if (s->fd >= 0) ::close(s->fd);
        s->fd = -1;
        s->connecting = false;
    }

    const uint16_t port_;
    const Cheap kind_;
    const int64_t max_opened_;
    std::vector<Slot> slots_;  // the attack thread's (after construction)
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> opened_{0}, closed_{0};
    std::atomic<int> open_{0};
    std::thread thread_;
};

}  // namespace testing_transport
