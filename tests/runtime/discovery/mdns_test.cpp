// The responder and querier at the packet level: names and conflicts, answers
// to each question, the querying schedule, resolving, unicast questions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <thread>

#include "discovery/discovery.h"
#include "dns/reader.h"
#include "dns/writer.h"
#include "net_fixture.h"

namespace {

std::string Full(const std::string& source) { return std::string(kMachine) + " (" + source + ")"; }

TEST(DiscoveryMdns, ATakenNameIsRenamedAfterProbing) {
    UseLoopbackSettings();
    SenderProcess first, second;
    ASSERT_EQ(first.Advertise("Clash", 5970), Full("Clash"));
    ASSERT_EQ(second.Advertise("Clash", 5971), Full("Clash (2)"));
    // Within one process as well.
    auto x = ndirt::discovery::Advertise("Twin", 5972, nullptr);
    auto y = ndirt::discovery::Advertise("Twin", 5973, nullptr);
    ASSERT_TRUE(x && y);
    EXPECT_NE(x->FullName(), y->FullName());
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    auto all = [&](const SourceMap& m) {
        return Listed(Full("Clash"), "127.0.0.1:5970")(m) && Listed(Full("Clash (2)"), "127.0.0.1:5971")(m) &&
               Listed(x->FullName(), "127.0.0.1:5972")(m) && Listed(y->FullName(), "127.0.0.1:5973")(m);
    };
    EXPECT_GE(WaitFor(f, all, 5000), 0);
    NDIlib_find_destroy(f);
}

// Dots and backslashes are ordinary characters of the instance label, and a
// source name too long for one label is shortened to fit (63 bytes in all).
TEST(DiscoveryMdns, UnusualSourceNamesTravelWhole) {
    SenderProcess dotted, longer;
    ASSERT_EQ(dotted.Advertise("Cam 1.5 \\ left", 5980), Full("Cam 1.5 \\ left"));
    std::string long_name = "Camera " + std::string(80, 'x');
    std::string shown = longer.Advertise(long_name, 5981);
    ASSERT_EQ(shown.size(), 63u);
    EXPECT_EQ(shown.rfind(std::string(kMachine) + " (Camera xxx", 0), 0u);
    EXPECT_EQ(shown.back(), ')');
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    EXPECT_GE(WaitFor(f, [&](const SourceMap& m) {
        return Listed(Full("Cam 1.5 \\ left"), "127.0.0.1:5980")(m) && Listed(shown, "127.0.0.1:5981")(m);
    }, 5000), 0);
    EXPECT_EQ(ndirt::discovery::Resolve(shown, 3000), "127.0.0.1:5981");
    NDIlib_find_destroy(f);
}

TEST(DiscoveryMdns, SimultaneousProbesForOneNameEndWithTwoNames) {
    UseLoopbackSettings();
    SenderProcess a, b;
    a.Child().Send("advertise Race 5974 0");
    b.Child().Send("advertise Race 5975 0");
    std::string na = a.Child().ReadLine(10000), nb = b.Child().ReadLine(10000);
    ASSERT_EQ(na.rfind("advertised ", 0), 0u);
    ASSERT_EQ(nb.rfind("advertised ", 0), 0u);
    EXPECT_NE(na, nb);
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    EXPECT_GE(WaitFor(f, [&](const SourceMap& m) { return m.size() >= 2 && m.count(na.substr(11)) && m.count(nb.substr(11)); }, 5000), 0);
    NDIlib_find_destroy(f);
}

TEST(DiscoveryMdns, ResolveFindsTheAddressOfANamedSource) {
    UseLoopbackSettings();
    SenderProcess sender;
    ASSERT_FALSE(sender.Advertise("Resolvable", 5976).empty());
    EXPECT_EQ(ndirt::discovery::Resolve(Full("Resolvable"), 3000), "127.0.0.1:5976");
    EXPECT_EQ(ndirt::discovery::Resolve(Full("Nobody"), 300), "");
}

TEST(DiscoveryMdns, ReturnedArrayStaysValidUntilTheNextCall) {
    NDIlib_find_instance_t f = MakeFinder();
    ASSERT_NE(f, nullptr);
    SenderProcess sender;
    ASSERT_FALSE(sender.Advertise("Short Stay", 5977).empty());
    ASSERT_GE(WaitFor(f, Listed(Full("Short Stay"), "127.0.0.1:5977"), 5000), 0);
    uint32_t n = 0;
    const NDIlib_source_t* s = NDIlib_find_get_current_sources(f, &n);
    ASSERT_EQ(n, 1u);
    while (NDIlib_find_wait_for_sources(f, 0)) {
    }
    ASSERT_TRUE(sender.Withdraw());
    ASSERT_TRUE(NDIlib_find_wait_for_sources(f, 3000)) << "the goodbye is a change";
    // The source has gone, but the array from the last call is still ours.
    EXPECT_EQ(std::string(s[0].p_ndi_name), Full("Short Stay"));
    EXPECT_EQ(std::string(s[0].p_url_address), "127.0.0.1:5977");
    EXPECT_TRUE(Snapshot(f).empty());
    NDIlib_find_destroy(f);
}

// Asks one question from an ephemeral port (a one-shot querier) and returns the
// unicast answer; false when none came.
bool AskOnce(const ndirt::dns::Question& question, uint16_t id, ndirt::dns::Message* answer, int attempts = 10) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ndirt::dns::Message q;
    q.id = id;
    q.questions.push_back(question);
    auto data = ndirt::dns::Serialize(q);
    bool got = false;
    for (int attempt = 0; attempt < attempts && !got; ++attempt) {
        sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        uint8_t buf[9000];
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        got = n > 0 && ndirt::dns::ParseMessage(buf, static_cast<size_t>(n), answer) == ndirt::dns::Status::kOk;
    }
    close(s);
    return got;
}

// A one-shot querier gets a unicast answer carrying its question, its id and
// TTLs of at most 10 s, for each name the sender owns. No finder of this
// process holds port 5353 here, so the sender process gets the questions.
TEST(DiscoveryMdns, SenderAnswersQuestionsForEachOfItsNames) {
    namespace dns = ndirt::dns;
    UseLoopbackSettings();
    SenderProcess sender;
    ASSERT_FALSE(sender.Advertise("Legacy", 5978).empty());
    const dns::Name type = dns::Name::FromText("_ndi._tcp.local.");
    const dns::Name inst(std::vector<std::string>{Full("Legacy"), "_ndi", "_tcp", "local"});
    const dns::Name host = dns::Name::FromText("TESTHOST.local.");
    struct Case {
        const char* what;
        dns::Question question;
        std::vector<uint16_t> answer_types;  // in any order
        bool address_in_additionals;
    };
    std::vector<Case> cases = {
        {"service type", {type, dns::kTypePTR}, {dns::kTypePTR}, true},
        {"instance SRV", {inst, dns::kTypeSRV}, {dns::kTypeSRV}, true},
        {"instance TXT", {inst, dns::kTypeTXT}, {dns::kTypeTXT}, true},
        {"instance ANY", {inst, dns::kTypeANY}, {dns::kTypeSRV, dns::kTypeTXT}, true},
        {"host A", {host, dns::kTypeA}, {dns::kTypeA}, false},
        {"service enumeration", {dns::Name::FromText("_services._dns-sd._udp.local."), dns::kTypePTR}, {dns::kTypePTR}, false},
    };
    uint16_t id = 0x4240;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dns::Message answer;
        ASSERT_TRUE(AskOnce(c.question, ++id, &answer));
        EXPECT_EQ(answer.id, id);
        EXPECT_TRUE(answer.IsResponse());
        ASSERT_EQ(answer.questions.size(), 1u);
        EXPECT_EQ(answer.questions[0].name, c.question.name);
        std::vector<uint16_t> types;
        for (const auto& r : answer.answers) {
            types.push_back(r.type);
            EXPECT_LE(r.ttl, 10u);
            EXPECT_FALSE(r.cache_flush);
            if (r.type == dns::kTypePTR && c.question.name == type) EXPECT_EQ(r.ptr, inst);
            if (r.type == dns::kTypeSRV) {
                EXPECT_EQ(r.srv.port, 5978);
                EXPECT_EQ(r.srv.target, host);
            }
            if (r.type == dns::kTypeA) EXPECT_EQ(r.a, (std::array<uint8_t, 4>{127, 0, 0, 1}));
        }
        std::sort(types.begin(), types.end());
        auto expected = c.answer_types;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(types, expected);
        bool address = false;
        for (const auto& r : answer.additionals) {
            EXPECT_LE(r.ttl, 10u);
            address |= r.type == dns::kTypeA && r.name == host && r.a == std::array<uint8_t, 4>{127, 0, 0, 1};
        }
        EXPECT_EQ(address, c.address_in_additionals);
    }
    // A name it does not own gets no answer at all.
    dns::Message none;
    dns::Name other(std::vector<std::string>{Full("Other"), "_ndi", "_tcp", "local"});
    EXPECT_FALSE(AskOnce({other, dns::kTypeANY}, 1, &none, 2));
}

// Listens to the multicast group as one more member of it.
class GroupListener {
public:
    GroupListener() {
        s_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        setsockopt(s_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(5353);
        bind(s_, reinterpret_cast<sockaddr*>(&me), sizeof(me));
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = setsockopt(s_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
        // Each datagram carries the time the kernel took it in: gaps are measured
        // between the packets themselves, not between our wake-ups.
        ok_ = ok_ && setsockopt(s_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) == 0;
    }
    ~GroupListener() { close(s_); }
    bool Ok() const { return ok_; }
    // The next message within the time-out; `at` (when given): when it
    // arrived, in seconds, by the kernel's stamp on it.
    bool Next(int timeout_ms, ndirt::dns::Message* m, double* at = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{s_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            uint8_t buf[9000];
            alignas(cmsghdr) char control[256];
            iovec io{buf, sizeof(buf)};
            msghdr h{};
            h.msg_iov = &io;
            h.msg_iovlen = 1;
            h.msg_control = control;
            h.msg_controllen = sizeof(control);
            ssize_t n = recvmsg(s_, &h, 0);
            if (n <= 0 || ndirt::dns::ParseMessage(buf, static_cast<size_t>(n), m) != ndirt::dns::Status::kOk) continue;
            if (!at) return true;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
                    *at = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
                    return true;
                }
            }
            ADD_FAILURE() << "a datagram without the kernel's time stamp";
            return false;
        }
    }

private:
    int s_ = -1;
    bool ok_ = false;
};

// Extra addresses are asked directly. A responder that only answers unicast
// (standing in for one on a network that drops multicast) is found through them.
TEST(DiscoveryMdns, ExtraAddressesAreAskedByUnicast) {
    namespace dns = ndirt::dns;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(5400);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> questions{0};
    std::thread responder([&] {
        while (!stop) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[9000];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            dns::Message q;
            if (n <= 0 || dns::ParseMessage(buf, static_cast<size_t>(n), &q) != dns::Status::kOk || q.IsResponse()) continue;
            bool asks_ptr = false;
            for (const auto& x : q.questions) asks_ptr |= x.name == dns::Name::FromText("_ndi._tcp.local.") && x.type == dns::kTypePTR;
            if (!asks_ptr) continue;
            ++questions;
            dns::Name inst(std::vector<std::string>{"FARHOST (Unicast Cam)", "_ndi", "_tcp", "local"});
            dns::Message r;
            r.id = q.id;
            r.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
            r.questions = q.questions;
            r.answers.push_back(dns::MakePtr(dns::Name::FromText("_ndi._tcp.local."), inst, 10));
            r.additionals.push_back(dns::MakeSrv(inst, 5999, dns::Name::FromText("farhost.local."), 10, false));
            r.additionals.push_back(dns::MakeA(dns::Name::FromText("farhost.local."), {127, 0, 0, 9}, 10, false));
            auto data = dns::Serialize(r);
            sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    UseLoopbackSettings();
    NDIlib_find_create_t c{};
    c.show_local_sources = true;
    c.p_extra_ips = "127.0.0.1:5400";
    NDIlib_find_instance_t f = NDIlib_find_create_v2(&c);
    ASSERT_NE(f, nullptr);
    EXPECT_GE(WaitFor(f, Listed("FARHOST (Unicast Cam)", "127.0.0.9:5999"), 5000), 0);
    EXPECT_GE(questions.load(), 1);
    NDIlib_find_destroy(f);
    stop = true;
    responder.join();
    close(s);
}

// What a sender says on the group, unasked: three probes carrying its
// proposed records at least 250 ms apart (RFC 6762 8.1; other stacks do not
// defend a name against faster ones), then announcements (at least two, a
// second apart), and a goodbye with TTL 0 when it goes.
TEST(DiscoveryMdns, SenderProbesAnnouncesAndSaysGoodbye) {
    namespace dns = ndirt::dns;
    GroupListener group;
    ASSERT_TRUE(group.Ok());
    SenderProcess sender;
    const dns::Name inst(std::vector<std::string>{Full("Herald"), "_ndi", "_tcp", "local"});
    sender.Child().Send("advertise Herald 5982 0");
    struct Seen {
        double at;
        bool probe;
    };
    std::vector<Seen> seen;
    auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    dns::Message m;
    while (since() < 3.5) {
        double at = 0;
        if (!group.Next(200, &m, &at)) continue;
        bool probe = false, announce = false;
        if (!m.IsResponse()) {
            for (const auto& q : m.questions) probe |= q.name == inst && q.type == dns::kTypeANY;
            bool proposes = false;
            for (const auto& r : m.authorities) proposes |= r.name == inst && r.type == dns::kTypeSRV && r.srv.port == 5982;
            probe = probe && proposes;
        } else {
            for (const auto& r : m.answers) announce |= r.name == inst && r.type == dns::kTypeSRV && r.ttl > 0 && r.cache_flush;
        }
        if (probe || announce) seen.push_back({at, probe});
    }
    ASSERT_EQ(sender.Child().ReadLine(1000), "advertised " + Full("Herald"));
    std::vector<double> probes, announcements;
    for (const auto& x : seen) {
        if (x.probe) {
            probes.push_back(x.at);
            EXPECT_TRUE(announcements.empty()) << "a probe after announcing";
        } else {
            announcements.push_back(x.at);
        }
    }
    ASSERT_EQ(probes.size(), 3u);
    // The gaps between the packets as the kernel stamped them, whenever this
    // listener woke up. Lower bounds only: a busy machine may delay a packet,
    // never hurry one; the slack is for a sender thread paused between
    // deciding to send and sending (tens of milliseconds on a loaded machine).
    constexpr double kSlack = 0.05;
    EXPECT_GE(probes[1] - probes[0], 0.25 - kSlack);
    EXPECT_GE(probes[2] - probes[1], 0.25 - kSlack);
    ASSERT_FALSE(announcements.empty());
    EXPECT_GE(announcements[0] - probes[2], 0.25 - kSlack);
    ASSERT_GE(announcements.size(), 2u);
    EXPECT_GE(announcements[1] - announcements[0], 1.0 - kSlack);

    ASSERT_TRUE(sender.Withdraw());
    bool ptr_gone = false, srv_gone = false, txt_gone = false;
    while (!(ptr_gone && srv_gone && txt_gone) && group.Next(2000, &m)) {
        if (!m.IsResponse()) continue;
        for (const auto& r : m.answers) {
            if (r.ttl != 0) continue;
            ptr_gone |= r.type == dns::kTypePTR && r.ptr == inst;
            srv_gone |= r.type == dns::kTypeSRV && r.name == inst;
            txt_gone |= r.type == dns::kTypeTXT && r.name == inst;
        }
    }
    EXPECT_TRUE(ptr_gone && srv_gone && txt_gone);
}

}  // namespace
