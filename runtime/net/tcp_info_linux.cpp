// TCP_INFO on Linux, apart from tcp.cpp: the kernel's struct tcp_info (with
// the not-sent bytes and the delivery rate) is in <linux/tcp.h>, which cannot
// be included beside <netinet/tcp.h>.
#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "net/tcp.h"

namespace ndirt::net {

// Whether the kernel filled the struct at least up to and including `field`
// (older kernels fill a shorter prefix of it).
#define NDIRT_HAS(len, field) ((len) >= offsetof(struct tcp_info, field) + sizeof(((struct tcp_info*)nullptr)->field))

bool LinuxTcpStats(int fd, TcpSocket::Stats* out) {
    struct tcp_info ti;
    std::memset(&ti, 0, sizeof ti);
    socklen_t len = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || !NDIRT_HAS(len, tcpi_notsent_bytes)) return false;
    out->unsent = ti.tcpi_notsent_bytes;
    // On the wire, as TCP counts it: sent, less what the peer has selectively
    // acknowledged or TCP holds lost, plus what went again. Bytes the peer
    // holds behind a hole wait for the hole's retransmission, not in a queue.
    const int64_t packets = static_cast<int64_t>(ti.tcpi_unacked) - ti.tcpi_sacked - ti.tcpi_lost + ti.tcpi_retrans;
    out->in_flight = std::max<int64_t>(0, packets) * ti.tcpi_snd_mss;
    out->rtt_s = ti.tcpi_rtt / 1e6;
    out->min_rtt_s = ti.tcpi_min_rtt / 1e6;
    out->delivery_bps = NDIRT_HAS(len, tcpi_delivery_rate) ? static_cast<double>(ti.tcpi_delivery_rate) * 8.0 : 0;
    out->app_limited = NDIRT_HAS(len, tcpi_delivery_rate) && ti.tcpi_delivery_rate_app_limited;
    out->retransmitted = NDIRT_HAS(len, tcpi_bytes_retrans) ? ti.tcpi_bytes_retrans
                                                            : static_cast<uint64_t>(ti.tcpi_total_retrans) * ti.tcpi_snd_mss;
    char cc[16] = {};
    socklen_t cc_len = sizeof cc - 1;
    out->model_based = ::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, &cc_len) == 0 && std::strncmp(cc, "bbr", 3) == 0;
    return true;
}

#undef NDIRT_HAS

}  // namespace ndirt::net
#endif
