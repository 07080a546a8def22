#include "doctor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <set>

#include <nlohmann/json.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "config/settings.h"
#include "dns/client.h"
#include "dns/tsig.h"
#include "dns/writer.h"
#include "events.h"
#include "net/netinit.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "roster.h"
#include "watch.h"

namespace orvelin::monitor {

namespace {

using ndirt::net::Ipv4;
using ndirt::net::Ipv4ToString;

const Ipv4 kMdnsGroup{224, 0, 0, 251};
constexpr uint16_t kMdnsPort = 5353;
constexpr int kConnectMs = 2000;
constexpr int kWelcomeMs = 3000;  // what a receiver of ours waits for the Welcome

void Add(std::vector<Finding>* out, const char* check, std::string subject, Outcome v, std::string detail,
         std::string advice = {}, int code = 0) {
    out->push_back(Finding{check, std::move(subject), v, std::move(detail), std::move(advice), code});
}

std::string Join(const std::vector<std::string>& items, const char* sep = ", ") {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

// ---------------------------------------------------------------------------
// The settings, and the interfaces they leave the runtime

ndirt::config::Settings CheckSettings(std::vector<Finding>* out) {
    const ndirt::config::SettingsFile file = ndirt::config::ReadSettings();
    const ndirt::config::Settings& s = file.settings;
    const std::string path = file.path.empty() ? std::string("(no settings folder known)") : file.path;
    if (s.confined) {
        for (const auto& p : s.problems)
            Add(out, "settings", path, Outcome::kFail, p,
                "mend the file (README \"The settings file\"); until then the runtime keeps to loopback",
                kExitDoctorSettings);
        return s;
    }
    if (!file.exists) {
        Add(out, "settings", path, Outcome::kOk, "no file: the defaults, every interface");
        return s;
    }
    std::string what = "read; adapters.allowed: " + (s.allowed_adapters.empty() ? "every interface" : Join(s.allowed_adapters));
    if (!s.extra_ips.empty()) what += "; networks.ips: " + Join(s.extra_ips);
    if (!s.recv_groups.empty()) what += "; groups.recv: " + Join(s.recv_groups);
    if (!s.dns_domain.empty()) what += "; unicast DNS: " + s.dns_domain + " at " + (s.dns_server.empty() ? "?" : s.dns_server);
    Add(out, "settings", path, Outcome::kOk, what);
    return s;
}

// The interfaces the runtime uses, by the runtime's own rule: the allowed
// adapters this machine has, else every multicast one, else loopback.
std::vector<ndirt::net::Interface> UsedInterfaces(const ndirt::config::Settings& s,
                                                  const std::vector<ndirt::net::Interface>& all) {
    std::vector<ndirt::net::Interface> used;
    if (!s.allowed_adapters.empty()) {
        for (const auto& i : all)
            if (std::find(s.allowed_adapters.begin(), s.allowed_adapters.end(), Ipv4ToString(i.address)) !=
                s.allowed_adapters.end())
                used.push_back(i);
        return used;
    }
    for (const auto& i : all)
        if (!i.loopback && i.multicast) used.push_back(i);
    if (used.empty()) {
        for (const auto& i : all)
            if (i.loopback) {
                used.push_back(i);
                break;
            }
    }
    return used;
}

bool Has(const std::vector<ndirt::net::Interface>& list, const Ipv4& a) {
    return std::any_of(list.begin(), list.end(), [&](const ndirt::net::Interface& i) { return i.address == a; });
}

std::string Label(const ndirt::net::Interface& i) { return i.name + " " + Ipv4ToString(i.address); }

bool LocalAddressFor(const std::string& ip, std::string* local);

// "via eth0": the interface this machine reaches an address through.
std::string Via(const std::string& ip, const std::vector<ndirt::net::Interface>& all) {
    std::string local;
    if (!LocalAddressFor(ip, &local)) return "no route back";
    for (const auto& i : all)
        if (Ipv4ToString(i.address) == local) return "via " + i.name + " from " + local;
    return "from " + local;
}

std::vector<ndirt::net::Interface> CheckInterfaces(const ndirt::config::Settings& s,
                                                   const std::vector<ndirt::net::Interface>& all,
                                                   std::vector<Finding>* out) {
    const std::vector<ndirt::net::Interface> used = UsedInterfaces(s, all);
    for (const auto& a : s.allowed_adapters) {
        Ipv4 ip;
        if (ndirt::net::ParseIpv4(a, &ip) && !Has(all, ip))
            Add(out, "interface", a, Outcome::kFail, "adapters.allowed names it, but no interface here has this address",
                "name an address that `ip -4 addr` (ipconfig) shows", kExitDoctorInterfaces);
    }
    for (const auto& i : all) {
        if (Has(used, i.address)) {
            Add(out, "interface", Label(i), Outcome::kOk,
                std::string("used") + (i.multicast || i.loopback ? "" : " (it says it has no multicast)"));
        } else if (!s.allowed_adapters.empty()) {
            Add(out, "interface", Label(i), Outcome::kNote, "not used: adapters.allowed leaves it out",
                "add its address to adapters.allowed if sources are to be found through it");
        } else {
            Add(out, "interface", Label(i), Outcome::kNote,
                i.loopback ? "not used: loopback is used only when no other interface is" : "not used: no multicast");
        }
    }
    if (used.empty())
        Add(out, "interface", "-", Outcome::kFail, "the runtime has no interface to use: it cannot start",
            "allow an address of this machine's interfaces", kExitDoctorInterfaces);
    return used;
}

// ---------------------------------------------------------------------------
// Multicast DNS: the port, the group, and whether questions get answers

std::vector<uint8_t> PtrQuestion(uint16_t id) {
    std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char* label : {"_ndi", "_tcp", "local"}) {
        q.push_back(static_cast<uint8_t>(std::strlen(label)));
        q.insert(q.end(), label, label + std::strlen(label));
    }
    q.insert(q.end(), {0, 0, 12, 0, 1});  // root; PTR, IN
    return q;
}

void CheckMdns(const std::vector<ndirt::net::Interface>& used, const std::vector<ndirt::net::Interface>& all,
               double window_s, std::vector<Finding>* out) {
    ndirt::net::UdpSocket sock;
    if (!sock.Open(Ipv4{0, 0, 0, 0}, kMdnsPort, true)) {
        Add(out, "mdns", "UDP port 5353", Outcome::kFail, "cannot be bound: another program holds it and does not share it",
            "stop that program, or have it share the port (SO_REUSEADDR)", kExitDoctorMdns);
        return;
    }
    Add(out, "mdns", "UDP port 5353", Outcome::kOk, "bound (shared, as the runtime binds it)");
    sock.OnlyJoinedGroups();
    sock.SetMulticastLoop(true);
    sock.SetMulticastTtl(255);
    std::mt19937 rng{std::random_device{}()};
    std::vector<uint16_t> ids;
    std::vector<bool> sent;
    for (const auto& i : used) {
        uint16_t id = static_cast<uint16_t>(1 + rng() % 65000);
        ids.push_back(id);
        const bool joined = sock.JoinGroup(kMdnsGroup, i.address) && sock.SetMulticastInterface(i.address);
        const auto q = PtrQuestion(id);
        const bool ok = joined && sock.SendTo(q.data(), q.size(), kMdnsGroup, kMdnsPort);
        sent.push_back(ok);
        if (!joined)
            Add(out, "mdns", Label(i), Outcome::kFail, "cannot join the group 224.0.0.251 on it",
                "give the interface multicast (ip link set DEV multicast on)", kExitDoctorMdns);
        else if (!ok)
            Add(out, "mdns", Label(i), Outcome::kFail,
                "a question to 224.0.0.251:5353 cannot be sent: a firewall rule or a missing multicast route",
                "allow UDP 5353 to 224.0.0.251 out of this interface, and route 224.0.0.0/4 to it", kExitDoctorMdns);
    }
    std::vector<bool> back(used.size(), false);
    std::set<std::string> answered;
    std::vector<uint8_t> buf(9000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(window_s * 1000));
    std::vector<bool> ready;
    const std::vector<const ndirt::net::UdpSocket*> waited{&sock};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        ndirt::net::WaitReadable(waited, static_cast<int>(std::min<long long>(left, 100)), &ready);
        Ipv4 from;
        uint16_t port = 0;
        int got;
        while ((got = sock.RecvFrom(buf.data(), buf.size(), &from, &port)) >= 12) {
            const uint16_t id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
            const bool response = (buf[2] & 0x80) != 0;
            if (response) {
                answered.insert(Ipv4ToString(from));
                continue;
            }
            for (size_t k = 0; k < ids.size(); ++k)
                if (ids[k] == id && Has(all, from)) back[k] = true;
        }
    }
    for (size_t k = 0; k < used.size(); ++k) {
        if (!sent[k]) continue;
        if (back[k])
            Add(out, "mdns", Label(used[k]), Outcome::kOk, "multicast works: our own question came back");
        else
            Add(out, "mdns", Label(used[k]), Outcome::kFail,
                "our own question to 224.0.0.251:5353 did not come back: multicast is blocked here",
                "allow UDP 5353 to and from 224.0.0.251 in the firewall (nft/iptables, Windows Defender Firewall)",
                kExitDoctorMdns);
    }
    if (answered.empty())
        Add(out, "mdns", "answers", Outcome::kNote, "no host answered our question for _ndi._tcp.local",
            "no source on the link, or answers are dropped (a firewall, a switch that filters multicast, Wi-Fi "
            "isolation); sources on other subnets need networks.ips or unicast DNS");
    else
        Add(out, "mdns", "answers", Outcome::kOk,
            "answers from " + [&] {
                std::vector<std::string> hosts;
                for (const auto& a : answered) hosts.push_back(a + " (" + Via(a, all) + ")");
                return Join(hosts);
            }());
}

// ---------------------------------------------------------------------------
// The unicast DNS server of the settings: does it answer at all

std::vector<uint8_t> SoaQuestion(uint16_t id, const std::string& domain) {
    std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < domain.size()) {
        size_t dot = domain.find('.', start);
        if (dot == std::string::npos) dot = domain.size();
        const size_t n = std::min<size_t>(dot - start, 63);
        if (n > 0) {
            q.push_back(static_cast<uint8_t>(n));
            q.insert(q.end(), domain.begin() + static_cast<long>(start), domain.begin() + static_cast<long>(start + n));
        }
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 6, 0, 1});  // root; SOA, IN
    return q;
}

// True when the server answered (the zone and key checks follow then).
bool CheckDns(const ndirt::config::Settings& s, const std::vector<ndirt::net::Interface>& used, std::vector<Finding>* out) {
    if (s.dns_domain.empty() && s.dns_server.empty()) return false;
    const uint16_t port = static_cast<uint16_t>(s.dns_port > 0 ? s.dns_port : 53);
    const std::string subject = s.dns_server + ":" + std::to_string(port);
    Ipv4 server;
    if (s.dns_domain.empty() || !ndirt::net::ParseIpv4(s.dns_server, &server)) {
        Add(out, "dns", subject, Outcome::kFail, "the settings name a domain without a server address, or the other way round",
            "set both ndi.orvelin.dns.domain and ndi.orvelin.dns.server (an IPv4 address)", kExitDoctorDns);
        return false;
    }
    ndirt::net::UdpSocket sock;
    // From an allowed adapter when the settings restrict them, as the runtime asks.
    const Ipv4 bind = s.allowed_adapters.empty() ? Ipv4{0, 0, 0, 0} : used.front().address;
    const uint16_t id = static_cast<uint16_t>(1 + std::random_device{}() % 65000);
    const auto q = SoaQuestion(id, s.dns_domain);
    if (!sock.Open(bind, 0, false) || !sock.SendTo(q.data(), q.size(), server, port)) {
        Add(out, "dns", subject, Outcome::kFail, "a question to the server cannot be sent from here",
            "check the route to the server and the firewall", kExitDoctorDns);
        return false;
    }
    std::vector<uint8_t> buf(1500);
    std::vector<bool> ready;
    const std::vector<const ndirt::net::UdpSocket*> waited{&sock};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectMs);
    while (std::chrono::steady_clock::now() < end) {
        ndirt::net::WaitReadable(waited, 100, &ready);
        Ipv4 from;
        uint16_t from_port = 0;
        const int got = sock.RecvFrom(buf.data(), buf.size(), &from, &from_port);
        if (got >= 12 && from == server && (buf[2] & 0x80) && (buf[0] << 8 | buf[1]) == id) {
            const int rcode = buf[3] & 0x0f;
            Add(out, "dns", subject, Outcome::kOk,
                "answers questions for " + s.dns_domain + (rcode == 0 ? "" : " (with error code " + std::to_string(rcode) +
                                                                            ": the zone may not be served there)"));
            return true;
        }
    }
    Add(out, "dns", subject, Outcome::kFail,
        "no answer within " + std::to_string(kConnectMs / 1000) + " s to a question for " + s.dns_domain,
        "check ndi.orvelin.dns.server and port, that the server runs, and the firewall (UDP " + std::to_string(port) + ")",
        kExitDoctorDns);
    return false;
}

const char* RcodeName(uint16_t rcode) {
    switch (rcode) {
        case 1: return "FORMERR";
        case 2: return "SERVFAIL";
        case 3: return "NXDOMAIN";
        case 4: return "NOTIMP";
        case 5: return "REFUSED";
        case 9: return "NOTAUTH";
        default: return "an error";
    }
}

ndirt::dns::Client DnsClient(const ndirt::config::Settings& s, const std::vector<ndirt::net::Interface>& used) {
    ndirt::dns::ServerAddress server;
    ndirt::net::ParseIpv4(s.dns_server, &server.ip);
    server.port = static_cast<uint16_t>(s.dns_port > 0 ? s.dns_port : 53);
    ndirt::dns::ClientOptions options;
    options.timeout_ms = 700;
    options.tries = 2;
    return ndirt::dns::Client(server, s.allowed_adapters.empty() ? Ipv4{0, 0, 0, 0} : used.front().address, options);
}

// The zone browsed as finders browse it: a PTR question for _ndi._tcp.DOMAIN.
void CheckZone(const ndirt::config::Settings& s, const std::vector<ndirt::net::Interface>& used, std::vector<Finding>* out) {
    ndirt::dns::Name browse = ndirt::dns::Name::FromText(s.dns_domain);
    browse.labels.insert(browse.labels.begin(), {"_ndi", "_tcp"});
    const std::string subject = browse.ToText();
    ndirt::dns::Client client = DnsClient(s, used);
    const auto answers = client.QueryMany({ndirt::dns::Question{browse, ndirt::dns::kTypePTR, ndirt::dns::kClassIN, false}});
    const ndirt::dns::Answer& a = answers.front();
    if (a.status != ndirt::dns::ClientStatus::kOk) {
        Add(out, "zone", subject, Outcome::kFail,
            std::string("no usable answer to a browse question: ") + ndirt::dns::ClientStatusText(a.status),
            "check that the server serves " + s.dns_domain + " over UDP and TCP", kExitDoctorZone);
        return;
    }
    const uint16_t rcode = a.Rcode();
    if (rcode != ndirt::dns::kRcodeNoError && rcode != ndirt::dns::kRcodeNxDomain) {
        Add(out, "zone", subject, Outcome::kFail,
            "a browse question is answered " + std::string(RcodeName(rcode)) + " (" + std::to_string(rcode) +
                "): the server does not serve this zone to us",
            "set ndi.orvelin.dns.domain to a zone the server is primary for, and allow queries from this machine",
            kExitDoctorZone);
        return;
    }
    size_t listed = 0;
    for (const auto& r : a.message.answers)
        if (r.type == ndirt::dns::kTypePTR && r.name == browse) ++listed;
    Add(out, "zone", subject, Outcome::kOk,
        listed == 0 ? std::string("browsable; no source is registered there now")
                    : "browsable; " + std::to_string(listed) + (listed == 1 ? " source" : " sources") + " registered");
}

// The key of the settings: read as the runtime reads it, then a question
// signed with it, which the server must answer without a TSIG error.
void CheckKey(const ndirt::config::Settings& s, const std::vector<ndirt::net::Interface>& used, std::vector<Finding>* out) {
    if (s.dns_key_file.empty()) {
        Add(out, "key", "-", Outcome::kNote, "no key in the settings: sources here are found but not registered there",
            "to register sources, name a TSIG key the server accepts (ndi.orvelin.dns.key_file, key_name)");
        return;
    }
    const std::string subject = s.dns_key_file;
    std::ifstream in(s.dns_key_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ndirt::dns::TsigKey key;
    std::string why;
    if (!in) {
        Add(out, "key", subject, Outcome::kFail, "the key file cannot be read", "check the path and that this user may read it",
            kExitDoctorKey);
        return;
    }
    if (!ndirt::dns::ParseKeyFile(text.str(), s.dns_key_name, s.dns_key_algorithm, &key, &why)) {
        Add(out, "key", subject, Outcome::kFail, "the key cannot be used: " + why,
            "write the file as tsig-keygen prints it, with the name and algorithm the settings give", kExitDoctorKey);
        return;
    }
    ndirt::dns::Message m;
    m.id = static_cast<uint16_t>(std::random_device{}());
    m.questions.push_back(ndirt::dns::Question{ndirt::dns::Name::FromText(s.dns_domain), 6 /* SOA */, ndirt::dns::kClassIN, false});
    auto wire = ndirt::dns::SerializeUnicast(m);
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const auto mac = ndirt::dns::Sign(&wire, key, now);
    const std::string keyname = key.name.ToText();
    if (wire.empty() || mac.empty()) {
        Add(out, "key", subject, Outcome::kFail, "a question cannot be signed with key " + keyname,
            "check the key's algorithm (hmac-sha256 or hmac-sha512)", kExitDoctorKey);
        return;
    }
    ndirt::dns::Client client = DnsClient(s, used);
    const ndirt::dns::Answer a = client.Exchange(wire);
    if (a.status != ndirt::dns::ClientStatus::kOk) {
        Add(out, "key", subject, Outcome::kFail,
            std::string("no usable answer to a question signed with key ") + keyname + ": " +
                ndirt::dns::ClientStatusText(a.status),
            "see whether the server drops signed messages (a firewall that filters large datagrams)", kExitDoctorKey);
        return;
    }
    uint16_t tsig_error = 0;
    const ndirt::dns::TsigCheck check = ndirt::dns::VerifyAnswer(a.wire.data(), a.wire.size(), key, mac, now, &tsig_error);
    if (check == ndirt::dns::TsigCheck::kServerError || a.Rcode() == ndirt::dns::kRcodeNotAuth) {
        const char* what = tsig_error == ndirt::dns::kTsigBadKey    ? "BADKEY: the server knows no key of this name"
                           : tsig_error == ndirt::dns::kTsigBadTime ? "BADTIME: this machine's clock and the server's differ"
                           : tsig_error == ndirt::dns::kTsigBadSig  ? "BADSIG: the server's secret for this key is another"
                                                                    : "the server refuses the signature";
        Add(out, "key", subject, Outcome::kFail, "key " + keyname + " refused: " + what,
            tsig_error == ndirt::dns::kTsigBadTime
                ? std::string("set both clocks right (NTP); signatures allow 300 s")
                : "use the key of the server's update-policy: the same name, algorithm and secret (copy its key file)",
            kExitDoctorKey);
        return;
    }
    if (check != ndirt::dns::TsigCheck::kOk) {
        Add(out, "key", subject, Outcome::kFail,
            "key " + keyname + ": the answer's signature does not hold (" + ndirt::dns::TsigCheckText(check) + ")",
            "something between here and the server changes the answers, or the server signs with another key",
            kExitDoctorKey);
        return;
    }
    Add(out, "key", subject, Outcome::kOk, "key " + keyname + " accepted: the server answers a question signed with it");
}

// ---------------------------------------------------------------------------
// The named source: found, reachable, its port, its protocol

// The local address the system sends to `ip` from; false when it has no route.
bool LocalAddressFor(const std::string& ip, std::string* local) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
    const auto s = ::socket(AF_INET, SOCK_DGRAM, 0);
#if defined(_WIN32)
    if (s == INVALID_SOCKET) return false;
#else
    if (s < 0) return false;
#endif
    bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ok = ok && ::getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0;
    char text[INET_ADDRSTRLEN] = {};
    ok = ok && inet_ntop(AF_INET, &me.sin_addr, text, sizeof text) != nullptr;
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
    if (ok) *local = text;
    return ok;
}

// Where the receiver would connect from ("" for the system's choice); false
// (and a finding) when the settings allow no way there.
bool CheckRoute(const SourceRecord& r, const ndirt::config::Settings& s, const std::vector<ndirt::net::Interface>& all,
                const std::vector<ndirt::net::Interface>& used, std::string* from, std::vector<Finding>* out) {
    Ipv4 ip;
    const std::string subject = r.address;
    if (!ndirt::net::ParseIpv4(r.address, &ip)) {
        Add(out, "route", subject.empty() ? "-" : subject, Outcome::kFail, "the source gives no IPv4 address",
            "its sender's records are incomplete", kExitDoctorRoute);
        return false;
    }
    std::string local;
    if (!LocalAddressFor(r.address, &local)) {
        Add(out, "route", subject, Outcome::kFail, "no route from this machine to the advertised address",
            "the source advertises an address of another network (a VPN, a second adapter, a NAT); reach it through "
            "a route, or have it advertise a reachable address",
            kExitDoctorRoute);
        return false;
    }
    Ipv4 l{};
    ndirt::net::ParseIpv4(local, &l);
    const bool restricted = !s.allowed_adapters.empty();
    const bool loopback = ndirt::net::IsLoopback(ip);
    if (restricted) {
        // The receiver leaves from an allowed adapter: a loopback one for 127/8, another otherwise.
        const ndirt::net::Interface* pick = nullptr;
        for (const auto& i : used)
            if (ndirt::net::IsLoopback(i.address) == loopback && (loopback || i.address == l)) pick = &i;
        if (!pick) {
            // Name the adapter the settings excluded, as the interface findings call it.
            std::string adapter = local;
            for (const auto& i : all)
                if (i.address == l) adapter = Label(i);
            Add(out, "route", subject, Outcome::kFail,
                "reached only through " + adapter + ", an adapter that adapters.allowed excludes: the receiver will not try it",
                "add " + local + " to adapters.allowed, or reach the source through an allowed adapter", kExitDoctorRoute);
            return false;
        }
        *from = Ipv4ToString(pick->address);
    }
    std::string how = Has(all, ip) ? "an address of this machine" : "reached " + Via(r.address, all);
    Add(out, "route", subject, Outcome::kOk, how);
    return true;
}

std::vector<uint8_t> HelloV1() {
    const std::string name = "orvelin-monitor doctor";
    std::vector<uint8_t> m = {'O', 'R', 'V', 'T', 1, 1, 0, 0};
    const uint32_t len = static_cast<uint32_t>(4 + 2 + name.size());
    for (int k = 0; k < 4; ++k) m.push_back(static_cast<uint8_t>(len >> (8 * k)));
    const int32_t bandwidth = -10;  // metadata only: ask for no pictures
    for (int k = 0; k < 4; ++k) m.push_back(static_cast<uint8_t>(static_cast<uint32_t>(bandwidth) >> (8 * k)));
    m.push_back(static_cast<uint8_t>(name.size()));
    m.push_back(0);
    m.insert(m.end(), name.begin(), name.end());
    return m;
}

void CheckPortAndProtocol(const SourceRecord& r, const std::string& from, std::vector<Finding>* out) {
    const std::string where = std::string(r.address) + ":" + std::to_string(r.port);
    ndirt::net::IoResult result;
    ndirt::net::TcpSocket s = ndirt::net::TcpSocket::Connect(where, kConnectMs, &result, nullptr, from);
    if (!s.Valid()) {
        if (result == ndirt::net::IoResult::Timeout)
            Add(out, "port", where, Outcome::kFail,
                "no answer to a connection within " + std::to_string(kConnectMs / 1000) + " s: filtered by a firewall",
                "allow TCP to this port (the stream ports start at 5961) on the sender's firewall and on the way",
                kExitDoctorPort);
        else
            Add(out, "port", where, Outcome::kFail, "the connection was refused: nothing listens there (any more)",
                "the source has stopped or its host rejects the port; a source listed long after it stopped is a "
                "stale record",
                kExitDoctorPort);
        return;
    }
    Add(out, "port", where, Outcome::kOk, "accepts a connection");
    const auto hello = HelloV1();
    unsigned char reply[12] = {};
    size_t got = 0;
    bool closed = false;
    if (s.WriteAll(hello.data(), hello.size(), kWelcomeMs) != ndirt::net::IoResult::Ok) {
        closed = true;
    } else {
        const auto rr = s.ReadExact(reply, sizeof reply, kWelcomeMs, &got);
        closed = rr == ndirt::net::IoResult::Closed || rr == ndirt::net::IoResult::Error;
        if (rr == ndirt::net::IoResult::Ok) got = sizeof reply;
    }
    switch (ClassifyHelloReply(reply, got, closed)) {
        case HelloAnswer::kOurs:
            Add(out, "protocol", where, Outcome::kOk, "speaks our protocol (answered our Hello with a Welcome)");
            break;
        case HelloAnswer::kForeign:
            Add(out, "protocol", where, Outcome::kFail, "answers in another protocol: a source made with other NDI software",
                "receive it with that software's runtime (README \"On a real NDI network\")", kExitDoctorProtocol);
            break;
        case HelloAnswer::kClosed:
            Add(out, "protocol", where, Outcome::kFail, "closed the connection at our Hello: not our protocol, or a sender "
                "that takes no more receivers", "see whether other software made it, or how many receive it", kExitDoctorProtocol);
            break;
        case HelloAnswer::kSilent:
            Add(out, "protocol", where, Outcome::kFail,
                "said nothing within " + std::to_string(kWelcomeMs / 1000) + " s of our Hello: not our protocol",
                "receive it with the software that made it", kExitDoctorProtocol);
            break;
    }
}

// ---------------------------------------------------------------------------

void CheckSources(const Options& o, const ndirt::config::Settings& s, const std::vector<ndirt::net::Interface>& all,
                  const std::vector<ndirt::net::Interface>& used, const std::atomic<bool>& stop,
                  std::vector<Finding>* out) {
    const std::vector<SourceRecord> records = Discover(o.wait_s, o.name, stop);
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(std::string(r.name) + " at " + r.address + ":" + std::to_string(r.port));
    char within[32];
    std::snprintf(within, sizeof within, "%g s", o.wait_s);
    if (o.name.empty()) {
        if (records.empty())
            Add(out, "sources", "-", Outcome::kFail, std::string("none found within ") + within,
                "see the mdns findings above; wait longer with --wait", kExitNotFound);
        else
            Add(out, "sources", std::to_string(records.size()), Outcome::kOk, "found: " + Join(names, "; "));
        return;
    }
    std::vector<const SourceRecord*> matches;
    for (const auto& r : records)
        if (NameMatches(r.name, o.name)) matches.push_back(&r);
    if (matches.empty()) {
        Add(out, "source", o.name, Outcome::kFail,
            std::string("not found within ") + within + (names.empty() ? "; no source at all" : "; found: " + Join(names, "; ")),
            "check the name with `orvelin-monitor list`; see the mdns findings; wait longer with --wait", kExitNotFound);
        return;
    }
    const SourceRecord& r = *matches.front();
    Add(out, "source", o.name, Outcome::kOk, std::string("found: ") + r.name + " at " + r.address + ":" + std::to_string(r.port));
    std::set<std::string> distinct;
    for (const auto* m : matches) distinct.insert(m->name);
    if (distinct.size() > 1)
        Add(out, "source", o.name, Outcome::kNote, "several sources have this name: " + Join({distinct.begin(), distinct.end()}),
            "give the full name, \"MACHINE (Source)\"");
    if (r.port == 0) {
        Add(out, "port", r.address, Outcome::kFail, "the source gives no port", "its sender's records are incomplete",
            kExitDoctorPort);
        return;
    }
    std::string from;
    if (!CheckRoute(r, s, all, used, &from, out)) return;
    CheckPortAndProtocol(r, from, out);
}

const char* VerdictWord(Outcome v) { return v == Outcome::kOk ? "ok" : v == Outcome::kNote ? "note" : "fail"; }

}  // namespace

int DoctorExitCode(const std::vector<Finding>& findings) {
    for (const auto& f : findings)
        if (f.verdict == Outcome::kFail) return f.code != 0 ? f.code : kExitRuntime;
    return kExitOk;
}

std::string FindingLine(const Finding& f, bool json) {
    if (json) {
        nlohmann::json j = {{"check", f.check}, {"subject", f.subject}, {"verdict", VerdictWord(f.verdict)},
                            {"detail", f.detail}};
        if (!f.advice.empty()) j["advice"] = f.advice;
        if (f.verdict == Outcome::kFail) j["code"] = f.code;
        return JsonLine(j);
    }
    char head[32];
    std::snprintf(head, sizeof head, "%-5s %-9s ", VerdictWord(f.verdict), f.check.c_str());
    return head + f.subject + ": " + f.detail + (f.advice.empty() ? "" : " -- " + f.advice);
}

HelloAnswer ClassifyHelloReply(const unsigned char* reply, size_t got, bool closed) {
    // A Welcome of version 1: "ORVT", version 1, kind 2, reserved 0.
    static const unsigned char kWelcome[8] = {'O', 'R', 'V', 'T', 1, 2, 0, 0};
    const size_t n = std::min(got, sizeof kWelcome);
    for (size_t k = 0; k < n; ++k)
        if (reply[k] != kWelcome[k]) return HelloAnswer::kForeign;
    if (got >= 12) return HelloAnswer::kOurs;
    return closed ? HelloAnswer::kClosed : HelloAnswer::kSilent;
}

int RunDoctor(const Options& o, const std::atomic<bool>& stop) {
    if (!ndirt::net::Startup()) return kExitRuntime;
    std::vector<Finding> findings;
    const ndirt::config::Settings s = CheckSettings(&findings);
    const std::vector<ndirt::net::Interface> all = ndirt::net::ListIpv4Interfaces();
    const std::vector<ndirt::net::Interface> used = CheckInterfaces(s, all, &findings);
    if (!used.empty()) {
        CheckMdns(used, all, std::clamp(o.wait_s, 0.5, 2.0), &findings);
        if (CheckDns(s, used, &findings)) {
            CheckZone(s, used, &findings);
            CheckKey(s, used, &findings);
        }
        if (!stop.load()) CheckSources(o, s, all, used, stop, &findings);
    }
    ndirt::net::Cleanup();
    for (const auto& f : findings) Emit(FindingLine(f, o.json));
    const int code = DoctorExitCode(findings);
    std::string verdict;
    if (!o.name.empty())
        verdict = code == kExitOk ? o.name + " can be received" : o.name + " cannot be received as things are";
    else
        verdict = code == kExitOk ? "sources can be found" : "something is in the way";
    if (o.json) Emit(JsonLine({{"result", code == kExitOk ? "ok" : "fail"}, {"exit", code}, {"summary", verdict}}));
    else Emit(std::string("result: ") + (code == kExitOk ? "ok" : "fail") + " (exit " + std::to_string(code) + "): " + verdict);
    return code;
}

}  // namespace orvelin::monitor
