#include "discovery/engine.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "dns/reader.h"
#include "dns/writer.h"
#include "net/netinit.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

namespace ndirt::discovery {

namespace {

constexpr uint16_t kMdnsPort = 5353;
const net::Ipv4 kMdnsGroup{224, 0, 0, 251};
constexpr size_t kMaxAsked = 65536;
constexpr int kReceiveBuffer = 4 << 20;
constexpr size_t kMaxKnownAnswers = 256;
constexpr size_t kQueryBytes = 1400;  // a query fits one Ethernet frame
constexpr uint32_t kLegacyTtl = 10;  // RFC 6762 6.7: answers to one-shot queries
constexpr auto kMaxBrowseInterval = std::chrono::minutes(60);
constexpr auto kAskAgain = std::chrono::milliseconds(1000);

const dns::Name& ServicesMeta() {
    static const dns::Name n(std::vector<std::string>{"_services", "_dns-sd", "_udp", "local"});
    return n;
}

std::string QuestionKey(const dns::Name& n, uint16_t type) { return n.Key() + "/" + std::to_string(type); }

bool TypeMatches(uint16_t question, uint16_t record) { return question == dns::kTypeANY || question == record; }

// Questions packed into messages of at most kQueryBytes; known answers go
// into the first message as far as they fit.
std::vector<std::vector<uint8_t>> PackQueries(const std::vector<dns::Question>& questions,
                                              const std::vector<dns::Record>& known) {
    std::vector<std::vector<uint8_t>> out;
    dns::Message m;
    std::vector<uint8_t> last;
    for (const auto& q : questions) {
        m.questions.push_back(q);
        auto data = dns::Serialize(m, kQueryBytes);
        if (data.empty() && m.questions.size() > 1) {
            out.push_back(std::move(last));
            m.questions = {q};
            data = dns::Serialize(m, kQueryBytes);
        }
        if (data.empty()) {
            m.questions.pop_back();
            continue;
        }
        last = std::move(data);
    }
    if (!last.empty()) out.push_back(std::move(last));
    if (out.empty() || known.empty()) return out;
    dns::Message first;
    dns::ParseMessage(out.front().data(), out.front().size(), &first);
    for (const auto& k : known) {
        first.answers.push_back(k);
        auto data = dns::Serialize(first, kQueryBytes);
        if (data.empty()) break;
        out.front() = std::move(data);
    }
    return out;
}

}  // namespace

struct Engine::Service {
    uint64_t id = 0;
    std::string source;  // the part in parentheses as asked for
    int suffix = 1;      // > 1 after name conflicts: "Source (2)"
    uint16_t port = 0;
    std::vector<std::string> txt;
    uint32_t ttl = 0;  // 0: the default TTLs
    enum class State { kProbing, kAnnouncing, kAnnounced } state = State::kProbing;
    int probes_sent = 0;
    int announces_sent = 0;
    Clock::time_point next{};
};

struct Engine::Outgoing {
    std::vector<uint8_t> data;
    bool multicast = true;
    net::Ipv4 to{};
    uint16_t port = 0;
    bool via_unicast_socket = false;
};

std::string HostLabel(const std::string& machine) {
    std::string out;
    for (char c : machine) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += ok ? c : '-';
        if (out.size() == dns::kMaxLabel) break;
    }
    while (!out.empty() && out.front() == '-') out.erase(out.begin());
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? std::string("ndi-host") : out;
}

std::string MachineNameFrom(const config::Settings& s) {
    if (!s.machine_name.empty()) return s.machine_name;
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == 0) return "LOCALHOST";
    std::string name(buf);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name.empty() ? std::string("LOCALHOST") : name;
}

// ---------------------------------------------------------------------------
// Life cycle

std::shared_ptr<Engine> Engine::Acquire() {
    static std::mutex mu;
    static std::weak_ptr<Engine> current;
    std::lock_guard<std::mutex> lock(mu);
    if (auto e = current.lock()) return e;
    std::shared_ptr<Engine> e(new Engine());
    if (!e->Start()) return nullptr;
    current = e;
    return e;
}

Engine::Engine() : rng_(std::random_device{}()) {}

Engine::~Engine() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        Wake();
        thread_.join();
    }
    mcast_.Close();
    ucast_.Close();
    wake_.Close();
    net::Cleanup();
}

bool Engine::Start() {
    if (!net::Startup()) return false;
    settings_ = config::LoadSettings();
    machine_ = MachineNameFrom(settings_);
    host_ = dns::Name(std::vector<std::string>{HostLabel(machine_), "local"});

    const auto ifaces = net::ListIpv4Interfaces();
    for (const auto& i : ifaces) local_addresses_.push_back(i.address);
    if (!settings_.allowed_adapters.empty()) {
        // Only the listed addresses, and only those this machine has. Never
        // widen to other interfaces when none of them is usable.
        for (const auto& text : settings_.allowed_adapters) {
            net::Ipv4 a;
            if (!net::ParseIpv4(text, &a)) continue;
            bool present = std::any_of(ifaces.begin(), ifaces.end(), [&](const net::Interface& i) { return i.address == a; });
            if (present && std::find(interfaces_.begin(), interfaces_.end(), a) == interfaces_.end()) interfaces_.push_back(a);
        }
    } else {
        for (const auto& i : ifaces) {
            if (!i.loopback && i.multicast) interfaces_.push_back(i.address);
        }
        if (interfaces_.empty()) {
            for (const auto& i : ifaces) {
                if (i.loopback) {
                    interfaces_.push_back(i.address);
                    break;
                }
            }
        }
    }
    if (interfaces_.empty()) return false;
    loopback_only_ = std::all_of(interfaces_.begin(), interfaces_.end(), [](const net::Ipv4& a) { return net::IsLoopback(a); });

    if (!mcast_.Open(net::Ipv4{0, 0, 0, 0}, kMdnsPort, true)) return false;
    mcast_.OnlyJoinedGroups();
    int joined = 0;
    for (const auto& a : interfaces_) joined += mcast_.JoinGroup(kMdnsGroup, a) ? 1 : 0;
    if (joined == 0) return false;
    mcast_.SetMulticastLoop(true);
    mcast_.SetMulticastTtl(255);
    // Room for the burst of answers a network of thousands of sources sends
    // to one question, or the announcements of many senders starting at once.
    mcast_.SetReceiveBuffer(kReceiveBuffer);
    // Unicast questions leave from an allowed interface when adapters are restricted.
    const bool restricted = !settings_.allowed_adapters.empty();
    if (!ucast_.Open(restricted ? interfaces_.front() : net::Ipv4{0, 0, 0, 0}, 0, false)) return false;
    wake_.Open(net::Ipv4{127, 0, 0, 1}, 0, false);  // without it the thread polls on a short time-out

    thread_ = std::thread([this] { Run(); });
    return true;
}

void Engine::Wake() {
    if (!wake_.IsOpen()) return;
    uint8_t b = 0;
    wake_.SendTo(&b, 1, net::Ipv4{127, 0, 0, 1}, wake_.LocalPort());
}

void Engine::Run() {
    std::vector<uint8_t> buf(65536);
    std::vector<net::UdpSocket*> socks{&mcast_, &ucast_};
    if (wake_.IsOpen()) socks.push_back(&wake_);
    const std::vector<const net::UdpSocket*> waited(socks.begin(), socks.end());
    std::vector<bool> ready;
    Clock::time_point next = Clock::now();
    for (;;) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        int timeout = static_cast<int>(std::clamp<long long>(wait, 0, wake_.IsOpen() ? 1000 : 50));
        net::WaitReadable(waited, timeout, &ready);
        std::vector<Outgoing> out;
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (stop_) return;
        }
        for (size_t i = 0; i < socks.size(); ++i) {
            if (!ready[i]) continue;
            for (int n = 0; n < 64; ++n) {  // drain, but never starve the timers
                net::Ipv4 from;
                uint16_t port = 0;
                int got = socks[i]->RecvFrom(buf.data(), buf.size(), &from, &port);
                if (got < 0) break;
                if (socks[i] == &wake_) continue;
                std::lock_guard<std::mutex> lock(mu_);
                HandlePacket(buf.data(), static_cast<size_t>(got), from, port, socks[i] == &ucast_, Clock::now(), &out);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            next = Tick(Clock::now(), &out);
        }
        Send(out);
    }
}

void Engine::Send(const std::vector<Outgoing>& out) {
    std::lock_guard<std::mutex> lock(send_mu_);
    for (const auto& o : out) {
        if (o.data.empty()) continue;
        if (o.multicast) {
            for (const auto& iface : interfaces_) {
                if (mcast_.SetMulticastInterface(iface)) mcast_.SendTo(o.data.data(), o.data.size(), kMdnsGroup, kMdnsPort);
            }
        } else {
            // With only loopback allowed, nothing is sent anywhere but loopback.
            if (loopback_only_ && !net::IsLoopback(o.to)) continue;
            auto& sock = o.via_unicast_socket ? ucast_ : mcast_;
            sock.SendTo(o.data.data(), o.data.size(), o.to, o.port);
        }
    }
}

void Engine::BumpGeneration() {
    ++generation_;
    changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Services

namespace {
// Cuts UTF-8 text to at most `max` bytes without splitting a character.
std::string Utf8Prefix(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}
}  // namespace

// The instance label is the full name, so it must fit in one label (63 bytes):
// a long source name is shortened, keeping the machine name and any suffix.
std::string Engine::FullName(const Service& s) const {
    const std::string suffix = s.suffix > 1 ? " (" + std::to_string(s.suffix) + ")" : std::string();
    const size_t fixed = machine_.size() + 3 + suffix.size();  // "M (" + ")" + suffix
    std::string src = fixed < dns::kMaxLabel ? Utf8Prefix(s.source, dns::kMaxLabel - fixed) : std::string();
    return Utf8Prefix(machine_ + " (" + src + suffix + ")", dns::kMaxLabel);
}

dns::Name Engine::InstanceName(const Service& s) const {
    std::vector<std::string> labels{FullName(s)};
    labels.insert(labels.end(), ServiceType().labels.begin(), ServiceType().labels.end());
    return dns::Name(labels);
}

std::vector<dns::Record> Engine::HostRecords(uint32_t ttl) const {
    std::vector<dns::Record> out;
    for (const auto& a : interfaces_) out.push_back(dns::MakeA(host_, a, ttl, true));
    return out;
}

std::vector<dns::Record> Engine::ServiceRecords(const Service& s, uint32_t ttl_override, bool with_ptr) const {
    const uint32_t host_ttl = s.ttl ? s.ttl : timings_.host_ttl;
    const uint32_t other_ttl = s.ttl ? s.ttl : timings_.other_ttl;
    auto pick = [&](uint32_t t) { return ttl_override == UINT32_MAX ? t : ttl_override; };
    dns::Name inst = InstanceName(s);
    std::vector<dns::Record> out;
    if (with_ptr) out.push_back(dns::MakePtr(ServiceType(), inst, pick(other_ttl)));
    out.push_back(dns::MakeSrv(inst, s.port, host_, pick(host_ttl), true));
    out.push_back(dns::MakeTxt(inst, s.txt, pick(other_ttl), true));
    return out;
}

uint64_t Engine::AddService(const std::string& source, uint16_t port, const std::vector<std::string>& groups,
                            uint32_t ttl) {
    auto s = std::make_unique<Service>();
    s->source = source;
    s->port = port;
    s->ttl = ttl;
    std::string g;
    for (const auto& x : groups) g += (g.empty() ? "" : ",") + x;
    s->txt = {"txtvers=1", "groups=" + g};
    std::lock_guard<std::mutex> lock(mu_);
    s->id = next_id_++;
    // Another sender of this process already holds the name: take the next free one.
    for (bool clash = true; clash;) {
        clash = false;
        for (const auto& o : services_) {
            if (dns::LabelEquals(FullName(*o), FullName(*s))) {
                ++s->suffix;
                clash = true;
            }
        }
    }
    std::uniform_int_distribution<int> jitter(0, static_cast<int>(timings_.probe_start_jitter.count()));
    s->next = Clock::now() + std::chrono::milliseconds(jitter(rng_));
    uint64_t id = s->id;
    services_.push_back(std::move(s));
    Wake();
    return id;
}

void Engine::RemoveService(uint64_t id) {
    std::vector<Outgoing> out;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = std::find_if(services_.begin(), services_.end(), [&](const auto& s) { return s->id == id; });
        if (it == services_.end()) return;
        if ((*it)->announces_sent > 0) {
            dns::Message m;
            m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
            m.answers = ServiceRecords(**it, 0, true);
            out.push_back(Outgoing{dns::Serialize(m)});
        }
        services_.erase(it);
    }
    Send(out);
}

std::string Engine::ServiceFullName(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : services_) {
        if (s->id == id) return FullName(*s);
    }
    return {};
}

bool Engine::ServiceAnnounced(uint64_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : services_) {
        if (s->id == id) return s->state != Service::State::kProbing;
    }
    return false;
}

void Engine::Rename(Service& s, Clock::time_point now, std::vector<Outgoing>* out) {
    if (s.announces_sent > 0) {
        // Withdraw what we announced under the old name.
        dns::Message m;
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers = ServiceRecords(s, 0, true);
        out->push_back(Outgoing{dns::Serialize(m)});
    }
    ++s.suffix;
    s.state = Service::State::kProbing;
    s.probes_sent = 0;
    s.announces_sent = 0;
    s.next = now;
}

// ---------------------------------------------------------------------------
// Browsing and resolving

bool Endpoint::Parse(const std::string& text, Endpoint* out) {
    Endpoint e;
    size_t colon = text.find(':');
    if (!net::ParseIpv4(text.substr(0, colon), &e.ip)) return false;
    if (colon != std::string::npos) {
        const std::string port = text.substr(colon + 1);
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        unsigned long v = std::stoul(port);
        if (v == 0 || v > 65535) return false;
        e.port = static_cast<uint16_t>(v);
    }
    *out = e;
    return true;
}

void Engine::AddBrowser(const std::vector<Endpoint>& extra) {
    std::lock_guard<std::mutex> lock(mu_);
    ++browsers_;
    for (const auto& a : extra) {
        auto& e = extra_[a.Text()];
        e.first = a;
        ++e.second;
    }
    // A new finder starts the continuous querying over from one second.
    browse_interval_ = std::chrono::milliseconds(1000);
    next_browse_ = Clock::now();
    Wake();
}

void Engine::RemoveBrowser(const std::vector<Endpoint>& extra) {
    std::lock_guard<std::mutex> lock(mu_);
    if (browsers_ > 0) --browsers_;
    for (const auto& a : extra) {
        auto it = extra_.find(a.Text());
        if (it != extra_.end() && --it->second.second <= 0) extra_.erase(it);
    }
}

uint64_t Engine::Generation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
}

void Engine::WaitForChange(uint64_t generation, Clock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return generation_ != generation || stop_; });
}

std::vector<FoundSource> Engine::Sources() const {
    std::vector<FoundSource> found;
    std::lock_guard<std::mutex> lock(mu_);
    Collect(&found, nullptr);
    return found;
}

bool Engine::IsLocalAddress(const net::Ipv4& ip) const {
    if (net::IsLoopback(ip)) return true;
    return std::find(local_addresses_.begin(), local_addresses_.end(), ip) != local_addresses_.end();
}

void Engine::Collect(std::vector<FoundSource>* found, std::vector<dns::Question>* missing) const {
    cache_.Collect(found, missing);
    if (!missing) return;
    for (const auto& r : resolving_) {
        std::string address;
        if (!cache_.Resolve(r.second.first, &address)) missing->push_back(cache_.Missing(r.second.first));
    }
}

std::string Engine::Resolve(const std::string& full_name, uint32_t timeout_ms) {
    if (full_name.empty() || full_name.size() > dns::kMaxLabel) return {};
    std::vector<std::string> labels{full_name};
    labels.insert(labels.end(), ServiceType().labels.begin(), ServiceType().labels.end());
    dns::Name inst(labels);
    const std::string key = inst.Key();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(mu_);
    auto& entry = resolving_[key];
    entry.first = inst;
    ++entry.second;
    Wake();
    std::string address;
    while (!cache_.Resolve(inst, &address) && !stop_) {
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            cache_.Resolve(inst, &address);
            break;
        }
    }
    auto it = resolving_.find(key);
    if (it != resolving_.end() && --it->second.second <= 0) resolving_.erase(it);
    return address;
}

// ---------------------------------------------------------------------------
// Incoming packets

void Engine::HandlePacket(const uint8_t* data, size_t size, const net::Ipv4& from, uint16_t port,
                          bool unicast_socket, Clock::time_point now, std::vector<Outgoing>* out) {
    dns::Message m;
    if (dns::ParseMessage(data, size, &m) != dns::Status::kOk) return;
    if (m.IsResponse()) {
        // Multicast responses come from port 5353 (RFC 6762 11); answers to our
        // direct questions arrive on the unicast socket.
        if (!unicast_socket && port != kMdnsPort) return;
        if ((m.flags & 0x000F) != 0) return;  // a non-zero response code
        HandleResponse(m, from, now, out);
    } else if (!unicast_socket) {
        HandleQuery(m, from, port, now, out);
    }
}

void Engine::HandleResponse(const dns::Message& m, const net::Ipv4& from, Clock::time_point now,
                            std::vector<Outgoing>* out) {
    // Addresses last: an A record is kept only for a host that a cached SRV names.
    std::vector<const dns::Record*> records;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto* section : {&m.answers, &m.additionals}) {
            for (const auto& r : *section) {
                if ((r.type == dns::kTypeA) == (pass == 1)) records.push_back(&r);
            }
        }
    }
    {
        for (const dns::Record* rp : records) {
            const dns::Record& r = *rp;
            // Someone else claims one of our unique records with other data.
            if (r.ttl > 0 && (r.type == dns::kTypeSRV || r.type == dns::kTypeTXT)) {
                for (auto& s : services_) {
                    dns::Name inst = InstanceName(*s);
                    if (!(r.name == inst)) continue;
                    auto ours = ServiceRecords(*s, UINT32_MAX, false);
                    bool same = std::any_of(ours.begin(), ours.end(), [&](const dns::Record& o) { return o.SameData(r); });
                    if (same) continue;
                    if (s->state == Service::State::kProbing) {
                        Rename(*s, now, out);
                    } else {
                        // Announced already: probe again (RFC 6762 9); the winner keeps the name.
                        s->state = Service::State::kProbing;
                        s->probes_sent = 0;
                        s->next = now;
                    }
                }
            }
            if (cache_.Add(r, from, now)) BumpGeneration();
        }
    }
}

void Engine::HandleQuery(const dns::Message& m, const net::Ipv4& from, uint16_t port, Clock::time_point now,
                         std::vector<Outgoing>* out) {
    const bool legacy = port != kMdnsPort;

    // Simultaneous probes for a name we are probing: the lexicographically later data wins (RFC 6762 8.2).
    if (!m.authorities.empty()) {
        for (auto& s : services_) {
            if (s->state != Service::State::kProbing) continue;
            dns::Name inst = InstanceName(*s);
            std::vector<std::vector<uint8_t>> theirs, ours;
            for (const auto& r : m.authorities) {
                if (r.name == inst) theirs.push_back(dns::CanonicalData(r));
            }
            if (theirs.empty()) continue;
            for (const auto& r : ServiceRecords(*s, UINT32_MAX, false)) ours.push_back(dns::CanonicalData(r));
            std::sort(theirs.begin(), theirs.end());
            std::sort(ours.begin(), ours.end());
            if (ours == theirs) continue;  // our own probe, looped back
            if (std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end())) {
                s->probes_sent = 0;
                s->next = now + std::chrono::seconds(1);
            }
        }
    }

    std::vector<dns::Record> answers, additionals;
    bool shared = false;
    auto known = [&](const dns::Record& r) {
        // Known-answer suppression: the asker has it with at least half its TTL.
        return std::any_of(m.answers.begin(), m.answers.end(),
                           [&](const dns::Record& k) { return k.SameData(r) && k.ttl >= r.ttl / 2; });
    };
    auto add = [](std::vector<dns::Record>& v, const dns::Record& r) {
        if (std::none_of(v.begin(), v.end(), [&](const dns::Record& x) { return x.SameData(r); })) v.push_back(r);
    };
    bool any_live = false;
    for (const auto& s : services_) any_live |= s->state != Service::State::kProbing;
    for (const auto& q : m.questions) {
        if ((q.klass & dns::kClassMask) != dns::kClassIN && q.klass != dns::kTypeANY) continue;
        if (q.name == ServicesMeta() && TypeMatches(q.type, dns::kTypePTR) && any_live) {
            dns::Record r = dns::MakePtr(ServicesMeta(), ServiceType(), timings_.other_ttl);
            if (!known(r)) {
                add(answers, r);
                shared = true;
            }
        }
        for (const auto& s : services_) {
            if (s->state == Service::State::kProbing) continue;
            auto recs = ServiceRecords(*s, UINT32_MAX, true);  // PTR, SRV, TXT
            const uint32_t host_ttl = s->ttl ? s->ttl : timings_.host_ttl;
            dns::Name inst = InstanceName(*s);
            if (q.name == ServiceType() && TypeMatches(q.type, dns::kTypePTR)) {
                if (known(recs[0])) continue;
                add(answers, recs[0]);
                shared = true;
                add(additionals, recs[1]);
                add(additionals, recs[2]);
                for (const auto& a : HostRecords(host_ttl)) add(additionals, a);
            } else if (q.name == inst) {
                bool any = false;
                for (size_t i = 1; i < 3; ++i) {
                    if (TypeMatches(q.type, recs[i].type) && !known(recs[i])) {
                        add(answers, recs[i]);
                        any = true;
                    }
                }
                if (any) {
                    for (const auto& a : HostRecords(host_ttl)) add(additionals, a);
                }
            } else if (q.name == host_ && TypeMatches(q.type, dns::kTypeA)) {
                for (const auto& a : HostRecords(host_ttl)) {
                    if (!known(a)) add(answers, a);
                }
            }
        }
    }
    if (answers.empty()) return;
    additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                     [&](const dns::Record& r) {
                                         return std::any_of(answers.begin(), answers.end(),
                                                            [&](const dns::Record& a) { return a.SameData(r); });
                                     }),
                      additionals.end());
    if (legacy) {
        // A one-shot querier gets a plain unicast DNS answer (RFC 6762 6.7).
        dns::Message resp;
        resp.id = m.id;
        resp.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        resp.questions = m.questions;
        for (auto* v : {&answers, &additionals}) {
            for (auto& r : *v) {
                r.ttl = std::min(r.ttl, kLegacyTtl);
                r.cache_flush = false;
            }
        }
        resp.answers = answers;
        resp.additionals = additionals;
        Outgoing o{dns::Serialize(resp), false, from, port, false};
        out->push_back(std::move(o));
        return;
    }
    if (!shared) {
        dns::Message resp;
        resp.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        resp.answers = answers;
        resp.additionals = additionals;
        out->push_back(Outgoing{dns::Serialize(resp)});
        return;
    }
    // Shared answers wait 20-120 ms so that responders do not collide (RFC 6762 6).
    if (delayed_answers_.empty()) {
        std::uniform_int_distribution<int> d(20, 120);
        delayed_due_ = now + std::chrono::milliseconds(d(rng_));
    }
    for (const auto& r : answers) add(delayed_answers_, r);
    for (const auto& r : additionals) add(delayed_additionals_, r);
}

// ---------------------------------------------------------------------------
// Timers

Clock::time_point Engine::Tick(Clock::time_point now, std::vector<Outgoing>* out) {
    Clock::time_point next = now + std::chrono::seconds(1);
    auto soon = [&](Clock::time_point t) { next = std::min(next, t); };

    // Expiry.
    if (cache_.Expire(now)) BumpGeneration();
    soon(cache_.NextDeadline(next));

    // Services: probe, then announce.
    for (auto& s : services_) {
        if (s->state == Service::State::kAnnounced) continue;
        if (now < s->next) {
            soon(s->next);
            continue;
        }
        dns::Message m;
        if (s->state == Service::State::kProbing) {
            if (s->probes_sent < timings_.probes) {
                // Asked for multicast answers: a unicast answer to port 5353 would reach
                // only one of the processes that share it on this host.
                dns::Question q{InstanceName(*s), dns::kTypeANY, dns::kClassIN, false};
                m.questions.push_back(q);
                m.authorities = ServiceRecords(*s, UINT32_MAX, false);
                ++s->probes_sent;
                s->next = now + timings_.probe_interval;
                out->push_back(Outgoing{dns::Serialize(m)});
                soon(s->next);
                continue;
            }
            s->state = Service::State::kAnnouncing;
            s->announces_sent = 0;
        }
        m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        m.answers = ServiceRecords(*s, UINT32_MAX, true);
        const uint32_t host_ttl = s->ttl ? s->ttl : timings_.host_ttl;
        for (const auto& a : HostRecords(host_ttl)) m.answers.push_back(a);
        m.answers.push_back(dns::MakePtr(ServicesMeta(), ServiceType(), s->ttl ? s->ttl : timings_.other_ttl));
        out->push_back(Outgoing{dns::Serialize(m)});
        ++s->announces_sent;
        if (s->announces_sent >= timings_.announcements) {
            s->state = Service::State::kAnnounced;
        } else {
            s->next = now + std::chrono::seconds(1 << (s->announces_sent - 1));
            soon(s->next);
        }
    }

    // Shared answers whose delay is over.
    if (!delayed_answers_.empty()) {
        if (now >= delayed_due_) {
            dns::Message m;
            m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
            m.answers = std::move(delayed_answers_);
            m.additionals = std::move(delayed_additionals_);
            delayed_answers_.clear();
            delayed_additionals_.clear();
            out->push_back(Outgoing{dns::Serialize(m)});
        } else {
            soon(delayed_due_);
        }
    }

    // Questions: continuous browsing, refreshing cached records, and what is missing.
    if (browsers_ == 0 && resolving_.empty()) return next;
    std::vector<dns::Question> questions;
    std::vector<dns::Record> known;
    std::set<std::string> keys;
    auto ask = [&](const dns::Name& n, uint16_t type) {
        std::string key = QuestionKey(n, type);
        if (!keys.insert(key).second) return;
        questions.push_back(dns::Question{n, type});
        if (last_asked_.size() < kMaxAsked || last_asked_.count(key)) last_asked_[key] = now;
    };
    if (browsers_ > 0) {
        if (now >= next_browse_) {
            ask(ServiceType(), dns::kTypePTR);
            next_browse_ = now + browse_interval_;
            browse_interval_ = std::min<std::chrono::milliseconds>(browse_interval_ * 2, kMaxBrowseInterval);
            known = cache_.KnownAnswers(now, kMaxKnownAnswers);
        }
        soon(next_browse_);
    }
    std::vector<dns::Question> refresh;
    cache_.DueRefreshes(now, &refresh);
    for (const auto& r : refresh) ask(r.name, r.type);
    std::vector<dns::Question> missing;
    Collect(nullptr, &missing);
    for (const auto& m : missing) {
        auto it = last_asked_.find(QuestionKey(m.name, m.type));
        if (it == last_asked_.end() || now >= it->second + kAskAgain) {
            ask(m.name, m.type);
        } else {
            soon(it->second + kAskAgain);
        }
    }
    if (!missing.empty()) soon(now + kAskAgain);
    for (auto& data : PackQueries(questions, known)) {
        for (const auto& e : extra_) out->push_back(Outgoing{data, false, e.second.first.ip, e.second.first.port, true});
        out->push_back(Outgoing{std::move(data)});
    }
    if (last_asked_.size() >= kMaxAsked) {
        for (auto it = last_asked_.begin(); it != last_asked_.end();) {
            it = (now >= it->second + kAskAgain * 4) ? last_asked_.erase(it) : std::next(it);
        }
    }
    return next;
}

}  // namespace ndirt::discovery
