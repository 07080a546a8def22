#include "discovery/core.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>

#include "dns/reader.h"
#include "dns/writer.h"

namespace ndirt::discovery {

namespace {

constexpr size_t kMaxAsked = 65536;
constexpr size_t kMaxKnownAnswers = 256;
constexpr size_t kQueryBytes = 1400;  // a query fits one Ethernet frame
constexpr uint32_t kLegacyTtl = 10;   // RFC 6762 6.7: answers to one-shot queries
constexpr auto kMaxBrowseInterval = std::chrono::minutes(60);
constexpr auto kAskAgain = std::chrono::milliseconds(1000);
constexpr auto kProbeDefer = std::chrono::seconds(1);  // after losing a simultaneous probe (RFC 6762 8.2)
// Looking through the whole cache for refreshes and missing records costs time
// in proportion to the sources known; with thousands of them and a packet
// arriving every few microseconds, doing it for every packet would starve
// the receiving. It runs at most this often.
constexpr auto kScanInterval = std::chrono::milliseconds(100);
// A record arriving this soon after we asked for it answers our question.
constexpr auto kAnswerWindow = std::chrono::milliseconds(1000);
// Reconfirmation after a failed connection (RFC 6762 10.4): questions at these
// times after the failure (more than the RFC's two, so that a live source on a
// lossy link is heard at least once), the flush ten seconds after the first
// (the cache's doubt window), and no new one for the same source for 15 s.
constexpr std::chrono::milliseconds kReconfirmAt[] = {std::chrono::milliseconds(0), std::chrono::milliseconds(1000),
                                                      std::chrono::milliseconds(3000), std::chrono::milliseconds(7000)};
constexpr auto kReconfirmHold = std::chrono::seconds(15);
constexpr size_t kMaxReconfirming = 64;
constexpr auto kOwnQueryMemory = std::chrono::seconds(2);
constexpr uint16_t kFlagTruncated = 0x0200;

size_t PacketHash(const uint8_t* data, size_t size) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
}

const dns::Name& ServicesMeta() {
    static const dns::Name n(std::vector<std::string>{"_services", "_dns-sd", "_udp", "local"});
    return n;
}

std::string QuestionKey(const dns::Name& n, uint16_t type) { return n.Key() + "/" + std::to_string(type); }

bool TypeMatches(uint16_t question, uint16_t record) { return question == dns::kTypeANY || question == record; }

void AddUnique(std::vector<dns::Record>* v, const dns::Record& r) {
    if (std::none_of(v->begin(), v->end(), [&](const dns::Record& x) { return x.SameData(r); })) v->push_back(r);
}

// Cuts UTF-8 text to at most `max` bytes without splitting a character.
std::string Utf8Prefix(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// Canonical forms of the records of `v` named `name`, sorted (RFC 6762 8.2).
std::vector<std::vector<uint8_t>> Canonical(const std::vector<dns::Record>& v, const dns::Name& name) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& r : v) {
        if (r.name == name) out.push_back(dns::CanonicalData(r));
    }
    std::sort(out.begin(), out.end());
    return out;
}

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

struct Core::Service {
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

Core::Core(const CoreConfig& config) : config_(config), cache_(config.limits), rng_(config.seed) {
    host_ = dns::Name(std::vector<std::string>{HostLabel(config_.machine), "local"});
}

Core::~Core() = default;

std::vector<Outgoing> Core::TakeOutgoing() {
    std::vector<Outgoing> out;
    out.swap(out_);
    own_queries_.erase(std::remove_if(own_queries_.begin(), own_queries_.end(),
                                      [&](const auto& q) { return q.second + kOwnQueryMemory < now_; }),
                       own_queries_.end());
    for (const auto& o : out) {
        const bool query = o.data.size() > 2 && (o.data[2] & 0x80) == 0;
        if (o.multicast && query && own_queries_.size() < 1024) {
            own_queries_.emplace_back(PacketHash(o.data.data(), o.data.size()), now_);
        }
    }
    return out;
}

void Core::Send(const dns::Message& m) {
    auto data = dns::Serialize(m);
    if (!data.empty()) out_.push_back(Outgoing{std::move(data)});
}

// ---------------------------------------------------------------------------
// Our names and records

// The instance label is the full name, so it must fit in one label (63 bytes):
// a long source name is shortened, keeping the machine name and any suffix.
std::string Core::FullName(const Service& s) const {
    const std::string& machine = config_.machine;
    const std::string suffix = s.suffix > 1 ? " (" + std::to_string(s.suffix) + ")" : std::string();
    const size_t fixed = machine.size() + 3 + suffix.size();  // "M (" + ")" + suffix
    std::string src = fixed < dns::kMaxLabel ? Utf8Prefix(s.source, dns::kMaxLabel - fixed) : std::string();
    return Utf8Prefix(machine + " (" + src + suffix + ")", dns::kMaxLabel);
}

dns::Name Core::InstanceName(const Service& s) const {
    std::vector<std::string> labels{FullName(s)};
    labels.insert(labels.end(), ServiceType().labels.begin(), ServiceType().labels.end());
    return dns::Name(labels);
}

std::vector<dns::Record> Core::HostRecords(uint32_t ttl) const {
    std::vector<dns::Record> out;
    for (const auto& a : config_.addresses) out.push_back(dns::MakeA(host_, a, ttl, true));
    return out;
}

std::vector<dns::Record> Core::ServiceRecords(const Service& s, uint32_t ttl_override, bool with_ptr) const {
    const uint32_t host_ttl = s.ttl ? s.ttl : config_.timings.host_ttl;
    const uint32_t other_ttl = s.ttl ? s.ttl : config_.timings.other_ttl;
    auto pick = [&](uint32_t t) { return ttl_override == UINT32_MAX ? t : ttl_override; };
    dns::Name inst = InstanceName(s);
    std::vector<dns::Record> out;
    if (with_ptr) out.push_back(dns::MakePtr(ServiceType(), inst, pick(other_ttl)));
    out.push_back(dns::MakeSrv(inst, s.port, host_, pick(host_ttl), true));
    out.push_back(dns::MakeTxt(inst, s.txt, pick(other_ttl), true));
    return out;
}

// ---------------------------------------------------------------------------
// Services

uint64_t Core::AddService(const std::string& source, uint16_t port, const std::vector<std::string>& groups,
                          uint32_t ttl, Clock::time_point now) {
    auto s = std::make_unique<Service>();
    s->source = source;
    s->port = port;
    s->ttl = ttl;
    std::string g;
    for (const auto& x : groups) g += (g.empty() ? "" : ",") + x;
    s->txt = {"txtvers=1", "groups=" + g};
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
    std::uniform_int_distribution<int> jitter(0, static_cast<int>(config_.timings.probe_start_jitter.count()));
    s->next = now + std::chrono::milliseconds(jitter(rng_));
    uint64_t id = s->id;
    services_.push_back(std::move(s));
    return id;
}

// The goodbye carries what this service alone owns: its PTR, SRV and TXT.
// The host's addresses are shared with our other services and with the other
// processes of this machine, so they get none; a finder drops them with the
// last SRV that names the host.
void Core::Goodbye(const Service& s) {
    if (s.announces_sent == 0) return;
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = ServiceRecords(s, 0, true);
    Send(m);
}

void Core::RemoveService(uint64_t id) {
    auto it = std::find_if(services_.begin(), services_.end(), [&](const auto& s) { return s->id == id; });
    if (it == services_.end()) return;
    Goodbye(**it);
    services_.erase(it);
}

std::string Core::ServiceFullName(uint64_t id) const {
    for (const auto& s : services_) {
        if (s->id == id) return FullName(*s);
    }
    return {};
}

bool Core::ServiceAnnounced(uint64_t id) const {
    for (const auto& s : services_) {
        if (s->id == id) return s->state != Service::State::kProbing;
    }
    return false;
}

void Core::Rename(Service& s, Clock::time_point now) {
    Goodbye(s);  // withdraw what we announced under the old name
    ++s.suffix;
    s.state = Service::State::kProbing;
    s.probes_sent = 0;
    s.announces_sent = 0;
    s.next = now;
}

// Another machine holds our host name: take "NAME-2.local" (and so on), and
// probe and announce every service again, since their SRV records name the host.
void Core::RenameHost(Clock::time_point now) {
    for (auto& s : services_) Goodbye(*s);
    ++host_suffix_;
    std::string label = HostLabel(config_.machine);
    const std::string suffix = "-" + std::to_string(host_suffix_);
    label = label.substr(0, dns::kMaxLabel - suffix.size()) + suffix;
    host_ = dns::Name(std::vector<std::string>{label, "local"});
    for (auto& s : services_) {
        s->state = Service::State::kProbing;
        s->probes_sent = 0;
        s->announces_sent = 0;
        s->next = now;
    }
}

// ---------------------------------------------------------------------------
// Browsing and resolving

void Core::AddBrowser(const std::vector<Endpoint>& extra, Clock::time_point now) {
    ++browsers_;
    for (const auto& a : extra) {
        auto& e = extra_[a.Text()];
        e.first = a;
        ++e.second;
    }
    // A new finder starts the continuous querying over from one second.
    browse_interval_ = std::chrono::milliseconds(1000);
    next_browse_ = now;
}

void Core::RemoveBrowser(const std::vector<Endpoint>& extra) {
    if (browsers_ > 0) --browsers_;
    for (const auto& a : extra) {
        auto it = extra_.find(a.Text());
        if (it != extra_.end() && --it->second.second <= 0) extra_.erase(it);
    }
}

void Core::StartResolving(const dns::Name& instance) {
    auto& entry = resolving_[instance.Key()];
    entry.first = instance;
    ++entry.second;
}

void Core::StopResolving(const dns::Name& instance) {
    auto it = resolving_.find(instance.Key());
    if (it != resolving_.end() && --it->second.second <= 0) resolving_.erase(it);
}

void Core::AddRecords(const std::vector<dns::Record>& records, const net::Ipv4& from, Clock::time_point now) {
    for (const auto& r : records) Changed(cache_.Add(r, from, now, true));
}

bool Core::Reconfirm(const dns::Name& instance, const std::string& address, Clock::time_point now) {
    now_ = std::max(now_, now);
    auto it = reconfirming_.find(instance.Key());
    if (it != reconfirming_.end()) return false;  // under way, or done a moment ago
    std::string cached;
    if (!cache_.Resolve(instance, &cached) || (!address.empty() && cached != address)) return false;
    if (reconfirming_.size() >= kMaxReconfirming) return false;
    Reconfirmation r;
    r.ask = cache_.ReconfirmQuestions(instance);
    r.start = now;
    reconfirming_.emplace(instance.Key(), std::move(r));
    return true;
}

std::vector<FoundSource> Core::Sources() const {
    std::vector<FoundSource> found;
    cache_.Collect(&found, nullptr);
    return found;
}

bool Core::Resolve(const dns::Name& instance, std::string* address) const { return cache_.Resolve(instance, address); }

// ---------------------------------------------------------------------------
// Incoming packets

void Core::HandlePacket(const uint8_t* data, size_t size, const net::Ipv4& from, uint16_t port, bool unicast_socket,
                        Clock::time_point now) {
    dns::Message m;
    if (dns::ParseMessage(data, size, &m) != dns::Status::kOk) return;
    now_ = std::max(now_, now);
    if (m.IsResponse()) {
        // Multicast responses come from port 5353 (RFC 6762 11); answers to our
        // direct questions arrive on the unicast socket.
        if (!unicast_socket && port != kMdnsPort) return;
        if ((m.flags & 0x000F) != 0) return;  // a non-zero response code
        HandleResponse(m, from, now);
    } else if (!unicast_socket) {
        if (!OwnQuery(data, size, now)) ObserveQuestions(m, port, now);
        HandleQuery(m, from, port, now);
    }
}

bool Core::OwnQuery(const uint8_t* data, size_t size, Clock::time_point now) {
    const size_t h = PacketHash(data, size);
    return std::any_of(own_queries_.begin(), own_queries_.end(),
                       [&](const auto& q) { return q.first == h && now <= q.second + kOwnQueryMemory; });
}

// Passive observation of failures (RFC 6762 10.5): another host's questions
// that our cached records answer, asked for multicast answers, count towards
// flushing the records that nobody gives. Probes, one-shot queries (answered
// by unicast) and queries whose known answers go on in another packet (TC)
// tell nothing about that.
void Core::ObserveQuestions(const dns::Message& m, uint16_t port, Clock::time_point now) {
    if (port != kMdnsPort || (m.flags & kFlagTruncated) != 0 || !m.authorities.empty()) return;
    for (const auto& q : m.questions) {
        if (!q.unicast_response) cache_.Questioned(q, m.answers, now);
    }
}

// Whether we asked for `r` (its name and type) a moment ago.
bool Core::AnswersOurQuestion(const dns::Record& r, Clock::time_point now) const {
    auto it = last_asked_.find(QuestionKey(r.name, r.type));
    return it != last_asked_.end() && now >= it->second && now <= it->second + kAnswerWindow;
}

void Core::HandleResponse(const dns::Message& m, const net::Ipv4& from, Clock::time_point now) {
    // Addresses last: an A record is kept only for a host that a cached SRV names.
    std::vector<const dns::Record*> records;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto* section : {&m.answers, &m.additionals}) {
            for (const auto& r : *section) {
                if ((r.type == dns::kTypeA) == (pass == 1)) records.push_back(&r);
            }
        }
    }
    for (const dns::Record* r : records) {
        CheckConflicts(*r, from, now);
        Changed(cache_.Add(*r, from, now, AnswersOurQuestion(*r, now)));
    }
}

// Someone else claims one of our unique records with other data.
void Core::CheckConflicts(const dns::Record& r, const net::Ipv4& from, Clock::time_point now) {
    if (r.ttl == 0) return;
    const bool local = std::find(config_.local.begin(), config_.local.end(), from) != config_.local.end() ||
                       net::IsLoopback(from);
    if (r.type == dns::kTypeA && r.name == host_ && !local) {
        // The other processes of this machine share the host name; a machine
        // with another address does not.
        bool ours = std::any_of(config_.addresses.begin(), config_.addresses.end(), [&](const net::Ipv4& a) { return a == r.a; });
        if (!ours) RenameHost(now);
        return;
    }
    if (r.type != dns::kTypeSRV && r.type != dns::kTypeTXT) return;
    for (auto& s : services_) {
        if (!(r.name == InstanceName(*s))) continue;
        auto ours = ServiceRecords(*s, UINT32_MAX, false);
        if (std::any_of(ours.begin(), ours.end(), [&](const dns::Record& o) { return o.SameData(r); })) continue;
        if (s->state == Service::State::kProbing) {
            Rename(*s, now);
        } else {
            // Announced already: probe again (RFC 6762 9); the winner keeps the name.
            s->state = Service::State::kProbing;
            s->probes_sent = 0;
            s->next = now;
        }
    }
}

// Simultaneous probes for a name we are probing: the lexicographically later
// data wins (RFC 6762 8.2); the loser waits a second and probes again.
void Core::ResolveSimultaneousProbes(const dns::Message& m, const net::Ipv4& from, Clock::time_point now) {
    if (m.authorities.empty()) return;
    const bool local = std::find(config_.local.begin(), config_.local.end(), from) != config_.local.end() ||
                       net::IsLoopback(from);
    const auto host_theirs = Canonical(m.authorities, host_);
    const auto host_ours = Canonical(HostRecords(1), host_);
    const bool host_lost = !local && !host_theirs.empty() && host_ours != host_theirs &&
                           std::lexicographical_compare(host_ours.begin(), host_ours.end(), host_theirs.begin(),
                                                        host_theirs.end());
    for (auto& s : services_) {
        if (s->state != Service::State::kProbing) continue;
        dns::Name inst = InstanceName(*s);
        auto theirs = Canonical(m.authorities, inst);
        auto ours = Canonical(ServiceRecords(*s, UINT32_MAX, false), inst);
        bool lost = !theirs.empty() && ours != theirs &&
                    std::lexicographical_compare(ours.begin(), ours.end(), theirs.begin(), theirs.end());
        if (lost || host_lost) {
            s->probes_sent = 0;
            s->next = now + kProbeDefer;
        }
    }
}

void Core::HandleQuery(const dns::Message& m, const net::Ipv4& from, uint16_t port, Clock::time_point now) {
    ResolveSimultaneousProbes(m, from, now);
    std::vector<dns::Record> answers, additionals;
    const bool shared = CollectAnswers(m, &answers, &additionals);
    if (!m.authorities.empty()) {
        // A probe that proposes exactly what we hold is no conflict: our own
        // probe looped back, or another process of this machine probing the
        // host name we share. Answering it would only cost packets, one per
        // process for every probe of every service.
        answers.erase(std::remove_if(answers.begin(), answers.end(),
                                     [&](const dns::Record& r) {
                                         return std::any_of(m.authorities.begin(), m.authorities.end(),
                                                            [&](const dns::Record& p) { return p.SameData(r); });
                                     }),
                      answers.end());
    }
    if (answers.empty()) return;
    additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                     [&](const dns::Record& r) {
                                         return std::any_of(answers.begin(), answers.end(),
                                                            [&](const dns::Record& a) { return a.SameData(r); });
                                     }),
                      additionals.end());
    if (port != kMdnsPort) {
        ReplyLegacy(m, from, port, std::move(answers), std::move(additionals));
        return;
    }
    if (!shared) {
        dns::Message resp;
        resp.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
        resp.answers = answers;
        resp.additionals = additionals;
        Send(resp);
        return;
    }
    // Shared answers wait 20-120 ms so that responders do not collide (RFC 6762 6).
    if (delayed_answers_.empty()) {
        std::uniform_int_distribution<int> d(20, 120);
        delayed_due_ = now + std::chrono::milliseconds(d(rng_));
    }
    for (const auto& r : answers) AddUnique(&delayed_answers_, r);
    for (const auto& r : additionals) AddUnique(&delayed_additionals_, r);
}

// What we answer to the questions of `m`, less what the asker already knows;
// true when a shared record (a PTR) is among the answers.
bool Core::CollectAnswers(const dns::Message& m, std::vector<dns::Record>* answers,
                          std::vector<dns::Record>* additionals) const {
    auto known = [&](const dns::Record& r) {
        // Known-answer suppression: the asker has it with at least half its TTL.
        return std::any_of(m.answers.begin(), m.answers.end(),
                           [&](const dns::Record& k) { return k.SameData(r) && k.ttl >= r.ttl / 2; });
    };
    std::vector<const Service*> live;
    for (const auto& s : services_) {
        if (s->state != Service::State::kProbing) live.push_back(s.get());
    }
    if (live.empty()) return false;
    // A process may hold many services: their names are worked out once per
    // query, not once per question, and each record is added once.
    std::vector<std::string> keys;
    const auto host = HostRecords(live[0]->ttl ? live[0]->ttl : config_.timings.host_ttl);
    bool shared = false, browsed = false;
    for (const auto& q : m.questions) {
        if ((q.klass & dns::kClassMask) != dns::kClassIN && q.klass != dns::kTypeANY) continue;
        if (q.name == ServicesMeta() && TypeMatches(q.type, dns::kTypePTR)) {
            dns::Record r = dns::MakePtr(ServicesMeta(), ServiceType(), config_.timings.other_ttl);
            if (!known(r)) {
                AddUnique(answers, r);
                shared = true;
            }
        } else if (q.name == ServiceType() && TypeMatches(q.type, dns::kTypePTR) && !browsed) {
            browsed = true;
            for (const Service* s : live) {
                auto recs = ServiceRecords(*s, UINT32_MAX, true);  // PTR, SRV, TXT
                if (known(recs[0])) continue;
                answers->push_back(recs[0]);
                shared = true;
                additionals->push_back(recs[1]);
                additionals->push_back(recs[2]);
            }
            for (const auto& a : host) AddUnique(additionals, a);
        } else if (q.name == host_ && TypeMatches(q.type, dns::kTypeA)) {
            for (const auto& a : host) {
                if (!known(a)) AddUnique(answers, a);
            }
        } else if (q.name.labels.size() == ServiceType().labels.size() + 1) {
            if (keys.empty()) {
                for (const Service* s : live) keys.push_back(InstanceName(*s).Key());
            }
            const std::string key = q.name.Key();
            for (size_t i = 0; i < live.size(); ++i) {
                if (keys[i] != key) continue;
                auto recs = ServiceRecords(*live[i], UINT32_MAX, false);  // SRV, TXT
                bool any = false;
                for (const auto& r : recs) {
                    if (TypeMatches(q.type, r.type) && !known(r)) {
                        AddUnique(answers, r);
                        any = true;
                    }
                }
                if (any) {
                    for (const auto& a : host) AddUnique(additionals, a);
                }
            }
        }
    }
    return shared;
}

// A one-shot querier gets a plain unicast DNS answer (RFC 6762 6.7).
void Core::ReplyLegacy(const dns::Message& m, const net::Ipv4& from, uint16_t port, std::vector<dns::Record> answers,
                       std::vector<dns::Record> additionals) {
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
    resp.answers = std::move(answers);
    resp.additionals = std::move(additionals);
    out_.push_back(Outgoing{dns::Serialize(resp), false, from, port, false});
}

// ---------------------------------------------------------------------------
// Timers

Clock::time_point Core::Tick(Clock::time_point now) {
    now_ = std::max(now_, now);
    Clock::time_point next = now + std::chrono::seconds(1);
    Changed(cache_.Expire(now));
    next = std::min(next, cache_.NextDeadline(next, browsers_ > 0 || !resolving_.empty()));
    for (auto& s : services_) RunService(*s, now, &next);
    SendDelayedAnswers(now, &next);
    RunReconfirmations(now, &next);
    AskQuestions(now, &next);
    return next;
}

// The questions of each reconfirmation at their times, in one multicast query
// (so that other hosts see them unanswered too); each puts the records it
// asks for in doubt, as another host's question would.
void Core::RunReconfirmations(Clock::time_point now, Clock::time_point* next) {
    std::vector<dns::Question> questions;
    std::set<std::string> keys;
    for (auto it = reconfirming_.begin(); it != reconfirming_.end();) {
        Reconfirmation& r = it->second;
        const int steps = static_cast<int>(std::size(kReconfirmAt));
        if (r.sent < steps && now >= r.start + kReconfirmAt[r.sent]) {
            for (const auto& q : r.ask) {
                if (!keys.insert(QuestionKey(q.name, q.type)).second) continue;
                questions.push_back(q);
                cache_.Questioned(q, {}, now);
                const std::string key = QuestionKey(q.name, q.type);
                if (last_asked_.size() < kMaxAsked || last_asked_.count(key)) last_asked_[key] = now;
            }
            while (r.sent < steps && now >= r.start + kReconfirmAt[r.sent]) ++r.sent;
        }
        if (r.sent < steps) *next = std::min(*next, r.start + kReconfirmAt[r.sent]);
        if (now >= r.start + kReconfirmHold) {
            it = reconfirming_.erase(it);
        } else {
            *next = std::min(*next, r.start + kReconfirmHold);
            ++it;
        }
    }
    for (auto& data : PackQueries(questions, {})) out_.push_back(Outgoing{std::move(data)});
}

// Probes (for the instance and the host name, with the records we propose in
// the authority section), then announcements a second, then two seconds apart.
void Core::RunService(Service& s, Clock::time_point now, Clock::time_point* next) {
    if (s.state == Service::State::kAnnounced) return;
    if (now < s.next) {
        *next = std::min(*next, s.next);
        return;
    }
    const uint32_t host_ttl = s.ttl ? s.ttl : config_.timings.host_ttl;
    dns::Message m;
    if (s.state == Service::State::kProbing) {
        if (s.probes_sent < config_.timings.probes) {
            // Asked for multicast answers: a unicast answer to port 5353 would reach
            // only one of the processes that share it on this host.
            m.questions.push_back(dns::Question{InstanceName(s), dns::kTypeANY, dns::kClassIN, false});
            m.questions.push_back(dns::Question{host_, dns::kTypeANY, dns::kClassIN, false});
            m.authorities = ServiceRecords(s, UINT32_MAX, false);
            for (const auto& a : HostRecords(host_ttl)) m.authorities.push_back(a);
            ++s.probes_sent;
            s.next = now + config_.timings.probe_interval;
            Send(m);
            *next = std::min(*next, s.next);
            return;
        }
        s.state = Service::State::kAnnouncing;
        s.announces_sent = 0;
    }
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = ServiceRecords(s, UINT32_MAX, true);
    for (const auto& a : HostRecords(host_ttl)) m.answers.push_back(a);
    m.answers.push_back(dns::MakePtr(ServicesMeta(), ServiceType(), s.ttl ? s.ttl : config_.timings.other_ttl));
    Send(m);
    ++s.announces_sent;
    if (s.announces_sent >= config_.timings.announcements) {
        s.state = Service::State::kAnnounced;
    } else {
        s.next = now + std::chrono::seconds(1 << (s.announces_sent - 1));
        *next = std::min(*next, s.next);
    }
}

void Core::SendDelayedAnswers(Clock::time_point now, Clock::time_point* next) {
    if (delayed_answers_.empty()) return;
    if (now < delayed_due_) {
        *next = std::min(*next, delayed_due_);
        return;
    }
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = std::move(delayed_answers_);
    m.additionals = std::move(delayed_additionals_);
    delayed_answers_.clear();
    delayed_additionals_.clear();
    auto data = dns::Serialize(m);
    while (data.empty() && !m.additionals.empty()) {  // too big: the additionals give way first
        m.additionals.resize(m.additionals.size() / 2);
        data = dns::Serialize(m);
    }
    std::vector<dns::Record> rest;
    while (data.empty() && m.answers.size() > 1) {  // still too big: the rest right after
        size_t half = m.answers.size() / 2;
        rest.insert(rest.begin(), m.answers.begin() + static_cast<long>(half), m.answers.end());
        m.answers.resize(half);
        data = dns::Serialize(m);
    }
    delayed_answers_ = std::move(rest);
    if (!data.empty()) out_.push_back(Outgoing{std::move(data)});
    if (!delayed_answers_.empty()) *next = std::min(*next, delayed_due_ = now);
}

// Continuous browsing with doubling gaps and known answers, refreshing cached
// records before they expire, and asking for what sources still miss.
void Core::AskQuestions(Clock::time_point now, Clock::time_point* next) {
    if (browsers_ == 0 && resolving_.empty()) return;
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
        // A listed source made room for others: ask at once (at most once a
        // second) rather than at the next browse, so that a live one answers
        // and comes back. The browse's own backoff is left as it was.
        bool rescue = false;
        if (cache_.HasLostSources()) {
            if (now >= last_rescue_ + kAskAgain) {
                rescue = cache_.TakeLostSources();
                last_rescue_ = now;
            } else {
                *next = std::min(*next, last_rescue_ + kAskAgain);
            }
        }
        if (now >= next_browse_ || rescue) {
            ask(ServiceType(), dns::kTypePTR);
            known = cache_.KnownAnswers(now, kMaxKnownAnswers);
        }
        if (now >= next_browse_) {
            next_browse_ = now + browse_interval_;
            browse_interval_ = std::min<std::chrono::milliseconds>(browse_interval_ * 2, kMaxBrowseInterval);
        }
        *next = std::min(*next, next_browse_);
    }
    std::vector<dns::Question> refresh, missing;
    if (now >= next_scan_) {
        next_scan_ = now + kScanInterval;
        cache_.DueRefreshes(now, &refresh);
        cache_.Collect(nullptr, &missing);
        for (const auto& r : resolving_) {
            std::string address;
            if (!cache_.Resolve(r.second.first, &address)) missing.push_back(cache_.Missing(r.second.first));
        }
    } else {
        *next = std::min(*next, next_scan_);  // woken early: the scan is only put off
    }
    for (const auto& r : refresh) ask(r.name, r.type);
    for (const auto& q : missing) {
        auto it = last_asked_.find(QuestionKey(q.name, q.type));
        if (it == last_asked_.end() || now >= it->second + kAskAgain) {
            ask(q.name, q.type);
        } else {
            *next = std::min(*next, it->second + kAskAgain);
        }
    }
    if (!missing.empty()) *next = std::min(*next, now + kAskAgain);
    for (auto& data : PackQueries(questions, known)) {
        for (const auto& e : extra_) out_.push_back(Outgoing{data, false, e.second.first.ip, e.second.first.port, true});
        out_.push_back(Outgoing{std::move(data)});
    }
    if (last_asked_.size() >= kMaxAsked) {
        for (auto it = last_asked_.begin(); it != last_asked_.end();) {
            it = (now >= it->second + kAskAgain * 4) ? last_asked_.erase(it) : std::next(it);
        }
    }
}

}  // namespace ndirt::discovery
