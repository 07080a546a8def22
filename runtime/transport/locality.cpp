#include "transport/locality.h"

#include "net/udp.h"
#include "transport/ring.h"

namespace ndirt::transport {

bool IsOwnAddress(const std::string& ip) {
    net::Ipv4 a{};
    if (!net::ParseIpv4(ip, &a)) return false;
    if (net::IsLoopback(a)) return true;
    if (a == net::Ipv4{0, 0, 0, 0} || a == net::Ipv4{255, 255, 255, 255}) return false;
    // Read each time: interfaces come and go, and this is once per connection.
    for (const net::Interface& i : net::ListIpv4Interfaces())
        if (i.address == a) return true;
    return false;
}

bool ProvenSameMachine(const std::string& peer_machine, const std::string& our_machine, const std::string& peer_ip) {
    return SameMachine(peer_machine, our_machine) && IsOwnAddress(peer_ip);
}

}  // namespace ndirt::transport
