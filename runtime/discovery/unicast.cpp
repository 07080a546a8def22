#include "discovery/unicast.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "config/settings.h"
#include "debug/channel.h"
#include "debug/guard.h"
#include "discovery/core.h"
#include "dns/writer.h"

namespace ndirt::discovery {

namespace {

constexpr uint16_t kTypeSOA = 6;
constexpr uint16_t kRcodeRefused = 5;
constexpr uint16_t kRcodeNxRrset = 8;
constexpr long kMaxKeyFile = 64 * 1024;
constexpr int kCleanupsPerPoll = 4;
constexpr auto kGoodbyeBudget = std::chrono::milliseconds(600);

dns::ClientOptions WithCancel(std::function<bool()> cancelled) {
    dns::ClientOptions o;
    o.cancelled = std::move(cancelled);
    return o;
}

dns::Name Join(std::vector<std::string> first, const dns::Name& rest) {
    first.insert(first.end(), rest.labels.begin(), rest.labels.end());
    return dns::Name(first);
}

dns::Record NoData(const dns::Name& name, uint16_t type, uint16_t klass) {
    dns::Record r;
    r.name = name;
    r.type = type;
    r.klass = klass;
    r.ttl = 0;
    r.no_data = true;
    return r;
}

dns::Message UpdateFor(const dns::Name& domain) {
    dns::Message m;
    m.flags = static_cast<uint16_t>(dns::kOpcodeUpdate << 11);
    m.questions.push_back(dns::Question{domain, kTypeSOA, dns::kClassIN, false});
    return m;
}

// The records an update deletes for one service.
void AddDeletions(dns::Message* m, const dns::Name& domain, const dns::Name& instance, const dns::Name& target) {
    dns::Record ptr = dns::MakePtr(BrowseName(domain), instance, 0);
    ptr.klass = dns::kClassNONE;  // this one PTR, not the others'
    m->authorities.push_back(ptr);
    m->authorities.push_back(NoData(instance, dns::kTypeANY, dns::kClassANY));
    m->authorities.push_back(NoData(target, dns::kTypeANY, dns::kClassANY));
}

std::string ReadSmallFile(const std::string& path, bool* ok) {
    *ok = false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return {};
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0 && text.size() <= kMaxKeyFile) text.append(buf, n);
    *ok = text.size() <= kMaxKeyFile;
    return text;
}

// Reports, once, a key file that users other than its owner can read.
void CheckKeyFileMode(const std::string& path) {
#if !defined(_WIN32)
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        debug::Once("dns key mode " + path, "orvelin discovery: the DNS key file " + path +
                                                " can be read by other users; make it readable by its owner only (chmod 600)");
    }
#else
    (void)path;
#endif
}

bool SameWithoutRenewal(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    auto strip = [](std::vector<std::string> v) {
        v.erase(std::remove_if(v.begin(), v.end(), [](const std::string& s) { return s.rfind("renewed=", 0) == 0; }), v.end());
        return v;
    };
    return strip(a) == strip(b);
}

const char* RcodeHint(uint16_t rcode) {
    switch (rcode) {
        case 1: return " (format error)";
        case 2: return " (server failure: the server's log says why, e.g. too many records in one set)";
        case 4: return " (updates not implemented)";
        case 9: return " (not authoritative for the domain)";
        case 10: return " (a name outside the zone)";
        default: return "";
    }
}

// A record of the Internet class with data, of this type and name.
bool Is(const dns::Record& r, uint16_t type, const dns::Name& name) {
    return r.type == type && (r.klass & dns::kClassMask) == dns::kClassIN && !r.no_data && r.name == name;
}

std::vector<std::string> GroupsOf(const std::vector<std::string>& txt) {
    for (const auto& s : txt) {
        if (s.rfind("groups=", 0) == 0) {
            auto g = config::SplitList(s.substr(7));
            if (!g.empty()) return g;
        }
    }
    return {"public"};
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and messages

dns::Name BrowseName(const dns::Name& domain) { return Join({"_ndi", "_tcp"}, domain); }

dns::Name InstanceNameIn(const dns::Name& domain, const std::string& full_name) {
    return Join({full_name}, BrowseName(domain));
}

dns::Name TargetName(const dns::Name& domain, const std::string& machine, uint16_t port) {
    return Join({HostLabel(machine) + "-" + std::to_string(port)}, domain);
}

std::vector<std::string> LeaseTxt(const std::vector<std::string>& groups, uint32_t lease, uint64_t renewed) {
    std::string g;
    for (const auto& x : groups) g += (g.empty() ? "" : ",") + x;
    return {"txtvers=1", "groups=" + g, "lease=" + std::to_string(lease), "renewed=" + std::to_string(renewed)};
}

dns::Message RegisterUpdate(const dns::Name& domain, const ServiceInfo& s, uint32_t lease, uint64_t renewed) {
    const dns::Name instance = InstanceNameIn(domain, s.full_name);
    const dns::Name target = TargetName(domain, s.machine, s.port);
    dns::Message m = UpdateFor(domain);
    // Whatever the names held before goes (our own earlier registration, or
    // that of this machine's sender of the same name that died).
    m.authorities.push_back(NoData(instance, dns::kTypeSRV, dns::kClassANY));
    m.authorities.push_back(NoData(instance, dns::kTypeTXT, dns::kClassANY));
    m.authorities.push_back(NoData(target, dns::kTypeA, dns::kClassANY));
    m.authorities.push_back(dns::MakePtr(BrowseName(domain), instance, lease));
    m.authorities.push_back(dns::MakeSrv(instance, s.port, target, lease, false));
    m.authorities.push_back(dns::MakeTxt(instance, LeaseTxt(s.groups, lease, renewed), lease, false));
    m.authorities.push_back(dns::MakeA(target, s.address, lease, false));
    return m;
}

dns::Message DeleteUpdate(const dns::Name& domain, const dns::Name& instance, const dns::Name& target) {
    dns::Message m = UpdateFor(domain);
    AddDeletions(&m, domain, instance, target);
    return m;
}

dns::Message CleanupUpdate(const dns::Name& domain, const dns::Name& instance, const dns::Name& target,
                           const std::vector<std::string>& txt) {
    dns::Message m = UpdateFor(domain);
    dns::Record still = dns::MakeTxt(instance, txt, 0, false);  // "this RRset exists with this value"
    m.answers.push_back(still);
    AddDeletions(&m, domain, instance, target);
    return m;
}

bool ParseLease(const std::vector<std::string>& txt, uint32_t* lease, uint64_t* renewed) {
    bool have_lease = false, have_renewed = false;
    for (const auto& s : txt) {
        try {
            if (s.rfind("lease=", 0) == 0) {
                unsigned long v = std::stoul(s.substr(6));
                *lease = static_cast<uint32_t>(std::clamp<unsigned long>(v, 5, 3600));
                have_lease = true;
            } else if (s.rfind("renewed=", 0) == 0) {
                *renewed = std::stoull(s.substr(8));
                have_renewed = true;
            }
        } catch (...) {
            return false;
        }
    }
    return have_lease && have_renewed;
}

bool UnicastConfigFrom(const config::Settings& s, UnicastConfig* out, std::string* problem) {
    if (s.dns_domain.empty() || s.dns_server.empty()) return false;
    UnicastConfig c;
    c.domain = dns::Name::FromText(s.dns_domain);
    if (c.domain.labels.empty() || !net::ParseIpv4(s.dns_server, &c.server.ip)) {
        *problem = "the DNS server must be an IPv4 address and the domain a name";
        return false;
    }
    if (s.dns_port) c.server.port = static_cast<uint16_t>(s.dns_port);
    if (s.dns_lease_seconds) c.lease_seconds = static_cast<uint32_t>(s.dns_lease_seconds);
    if (!s.dns_key_file.empty()) {
        bool ok = false;
        const std::string text = ReadSmallFile(s.dns_key_file, &ok);
        std::string why;
        if (!ok) {
            *problem = "cannot read the DNS key file " + s.dns_key_file;
        } else if (!dns::ParseKeyFile(text, s.dns_key_name, s.dns_key_algorithm, &c.key, &why)) {
            *problem = "the DNS key file " + s.dns_key_file + ": " + why;
        } else {
            c.has_key = true;
            CheckKeyFileMode(s.dns_key_file);
        }
    }
    *out = std::move(c);
    return true;
}

// ---------------------------------------------------------------------------
// The worker

UnicastSd::UnicastSd(const UnicastConfig& config, std::function<void()> changed)
    : config_(config),
      changed_cb_(std::move(changed)),
      client_(config.server, config.bind, WithCancel([this] { return Cancelled(); })) {
    thread_ = std::thread([this] {
        debug::GuardThread("unicast DNS-SD", [this] { Run(); }, {}, [this] {
            std::lock_guard<std::mutex> lock(mu_);
            return !stop_;
        });
    });
}

UnicastSd::~UnicastSd() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        cancel_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool UnicastSd::Cancelled() const {
    // Worker thread only: goodbye_ is its own.
    return goodbye_ ? Clock::now() >= goodbye_until_ : cancel_.load();
}

void UnicastSd::AddService(uint64_t id, const ServiceInfo& s) {
    if (!config_.has_key) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        services_[id] = Registration{s, Clock::now(), false};
    }
    wake_.notify_all();
}

void UnicastSd::RemoveService(uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = services_.find(id);
        if (it == services_.end()) return;
        const auto& info = it->second.info;
        to_delete_.emplace_back(InstanceNameIn(config_.domain, info.full_name),
                                TargetName(config_.domain, info.machine, info.port));
        services_.erase(it);
    }
    wake_.notify_all();
}

void UnicastSd::AddBrowser() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (browsers_++ == 0) {
            next_poll_ = Clock::now();
            poll_interval_ = config_.poll_min;
        }
    }
    wake_.notify_all();
}

void UnicastSd::RemoveBrowser() {
    std::lock_guard<std::mutex> lock(mu_);
    if (browsers_ > 0) --browsers_;
}

std::vector<FoundSource> UnicastSd::Sources() const {
    std::lock_guard<std::mutex> lock(mu_);
    return listed_;
}

bool UnicastSd::Resolve(const std::string& full_name, std::string* address) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& f : listed_) {
        if (dns::LabelEquals(f.name, full_name)) return *address = f.address, true;
    }
    return false;
}

UnicastSd::Stats UnicastSd::GetStats() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_;
}

uint64_t UnicastSd::WallSeconds() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void UnicastSd::Run() {
    for (;;) {
        debug::FaultPoint("unicast DNS-SD");
        bool stopping = false, browsing = false;
        Clock::time_point next_poll;
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping = stop_;
            browsing = browsers_ > 0;
            next_poll = next_poll_;
            if (stopping) {
                // Goodbye: every registration still held is deleted.
                for (auto& [id, reg] : services_) {
                    if (!reg.registered) continue;
                    to_delete_.emplace_back(InstanceNameIn(config_.domain, reg.info.full_name),
                                            TargetName(config_.domain, reg.info.machine, reg.info.port));
                }
                services_.clear();
            }
        }
        if (stopping) {
            goodbye_ = true;
            goodbye_until_ = Clock::now() + kGoodbyeBudget;
        }
        DoRegistrations(Clock::now());
        if (stopping) return;
        if (browsing && Clock::now() >= next_poll) Poll(Clock::now());
        if (!browsing && !tracked_.empty()) {
            tracked_.clear();
            have_serial_ = false;
            std::lock_guard<std::mutex> lock(mu_);
            listed_.clear();
        }
        std::unique_lock<std::mutex> lock(mu_);
        Clock::time_point until = Clock::now() + std::chrono::seconds(5);
        if (browsers_ > 0) until = std::min(until, next_poll_);
        for (const auto& [id, reg] : services_) until = std::min(until, reg.due);
        wake_.wait_until(lock, until, [&] {
            if (stop_ || !to_delete_.empty()) return true;
            const auto now = Clock::now();
            if (browsers_ > 0 && now >= next_poll_) return true;
            return std::any_of(services_.begin(), services_.end(), [&](const auto& r) { return now >= r.second.due; });
        });
    }
}

bool UnicastSd::SendUpdate(const dns::Message& m, const std::string& what) {
    dns::Message msg = m;
    msg.id = static_cast<uint16_t>(std::random_device{}());
    auto wire = dns::SerializeUnicast(msg);
    const auto mac = dns::Sign(&wire, config_.key, WallSeconds());
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.updates;
    }
    std::string problem;
    bool ok = false;
    if (wire.empty() || mac.empty()) {
        problem = "cannot sign the update";
    } else {
        dns::Answer a = client_.Exchange(wire);
        uint16_t tsig_error = 0;
        dns::TsigCheck check = a.status == dns::ClientStatus::kOk
                                   ? dns::VerifyAnswer(a.wire.data(), a.wire.size(), config_.key, mac, WallSeconds(), &tsig_error)
                                   : dns::TsigCheck::kUnsigned;
        if (a.status != dns::ClientStatus::kOk) {
            problem = std::string("the server at ") + config_.server.Text() + " gave " + dns::ClientStatusText(a.status);
        } else if (check == dns::TsigCheck::kServerError || a.Rcode() == dns::kRcodeNotAuth) {
            problem = "the server refused our key (" + std::string(tsig_error == dns::kTsigBadKey    ? "unknown key"
                                                               : tsig_error == dns::kTsigBadTime ? "clocks differ"
                                                                                                 : "bad signature") + ")";
        } else if (check != dns::TsigCheck::kOk) {
            problem = std::string("the answer's signature: ") + dns::TsigCheckText(check);
        } else if (a.Rcode() == kRcodeRefused) {
            problem = "the server refused the update (not allowed for this key)";
        } else if (a.Rcode() == kRcodeNxRrset && what == "cleanup") {
            ok = true;  // the service came back: its TXT changed and it stays
        } else if (a.Rcode() != dns::kRcodeNoError) {
            problem = "the server answered with response code " + std::to_string(a.Rcode()) + RcodeHint(a.Rcode());
        } else {
            ok = true;
        }
    }
    if (!ok) {
        std::lock_guard<std::mutex> lock(mu_);
        ++stats_.refused;
    }
    if (!ok) debug::Once("dns update " + what + " " + problem, "orvelin discovery: DNS " + what + " failed: " + problem);
    return ok;
}

void UnicastSd::DoRegistrations(Clock::time_point now) {
    std::vector<std::pair<dns::Name, dns::Name>> deletions;
    std::vector<std::pair<uint64_t, ServiceInfo>> due;
    {
        std::lock_guard<std::mutex> lock(mu_);
        deletions.swap(to_delete_);
        for (auto& [id, reg] : services_) {
            if (now >= reg.due) due.emplace_back(id, reg.info);
        }
    }
    for (size_t i = 0; i < deletions.size(); ++i) {
        const auto& [instance, target] = deletions[i];
        if (!SendUpdate(DeleteUpdate(config_.domain, instance, target), "delete") && Cancelled() && !goodbye_) {
            // Stopping: the goodbye sends what is left.
            std::lock_guard<std::mutex> lock(mu_);
            to_delete_.insert(to_delete_.end(), deletions.begin() + static_cast<std::ptrdiff_t>(i), deletions.end());
            return;
        }
    }
    const auto refresh = std::chrono::milliseconds(config_.lease_seconds * 1000 / 3);
    for (const auto& [id, info] : due) {
        if (Cancelled()) break;
        bool ok = SendUpdate(RegisterUpdate(config_.domain, info, config_.lease_seconds, WallSeconds()), "registration");
        std::lock_guard<std::mutex> lock(mu_);
        auto it = services_.find(id);
        if (it == services_.end()) {
            // Removed while we registered it: make sure the deletion follows.
            if (ok) to_delete_.emplace_back(InstanceNameIn(config_.domain, info.full_name), TargetName(config_.domain, info.machine, info.port));
            continue;
        }
        it->second.registered = it->second.registered || ok;
        it->second.due = Clock::now() + (ok ? refresh : std::chrono::milliseconds(std::min<int64_t>(5000, refresh.count())));
    }
}

// ---------------------------------------------------------------------------
// Browsing

bool UnicastSd::ReadInstances(std::vector<dns::Name>* instances) {
    const dns::Name browse = BrowseName(config_.domain);
    auto answers = client_.QueryMany({dns::Question{browse, dns::kTypePTR, dns::kClassIN, false}});
    const dns::Answer& a = answers[0];
    if (a.status != dns::ClientStatus::kOk) {
        debug::Once(std::string("dns browse ") + dns::ClientStatusText(a.status),
                    "orvelin discovery: browsing " + browse.ToText() + " at " + config_.server.Text() + ": " +
                        dns::ClientStatusText(a.status));
        return false;
    }
    if (a.Rcode() != dns::kRcodeNoError && a.Rcode() != dns::kRcodeNxDomain) return false;
    for (const auto& r : a.message.answers) {
        if (Is(r, dns::kTypePTR, browse) && r.ptr.labels.size() == browse.labels.size() + 1 &&
            r.ptr.EndsWith(browse)) {
            instances->push_back(r.ptr);
        }
    }
    return true;
}

void UnicastSd::LookAtTxt(std::map<std::string, Tracked>& next, Clock::time_point now) {
    std::vector<dns::Question> ask;
    std::vector<std::string> keys;
    for (auto& [key, t] : next) {
        if (t.txt_checked != Clock::time_point{} && now - t.txt_checked < config_.txt_period) continue;
        ask.push_back(dns::Question{t.instance, dns::kTypeTXT, dns::kClassIN, false});
        keys.push_back(key);
    }
    auto answers = client_.QueryMany(ask);
    for (size_t i = 0; i < answers.size(); ++i) {
        Tracked& t = next[keys[i]];
        if (answers[i].status != dns::ClientStatus::kOk) continue;
        if (answers[i].Rcode() == dns::kRcodeNxDomain) {
            next.erase(keys[i]);  // deleted since the PTR was read
            continue;
        }
        t.txt_checked = now;
        for (const auto& r : answers[i].message.answers) {
            if (!Is(r, dns::kTypeTXT, t.instance) || r.txt == t.txt) continue;
            // Registered anew: ask for SRV and A again.
            if (t.dead || !SameWithoutRenewal(r.txt, t.txt)) t.resolved = false;
            t.dead = false;  // renewed: listed again
            t.cleanup_pending = false;
            t.txt = r.txt;
            t.changed = LeaseNow(now);
            if (!ParseLease(t.txt, &t.lease, &t.renewed)) t.lease = 0;
            t.found.groups = GroupsOf(t.txt);
            break;
        }
    }
}

void UnicastSd::ResolveNew(std::map<std::string, Tracked>& next) {
    std::vector<dns::Question> ask;
    std::vector<std::string> keys;
    for (auto& [key, t] : next) {
        if (t.resolved || t.dead) continue;  // the dead wait for a new TXT first
        ask.push_back(dns::Question{t.instance, dns::kTypeSRV, dns::kClassIN, false});
        keys.push_back(key);
    }
    auto srv = client_.QueryMany(ask);
    std::vector<dns::Question> hosts;
    std::vector<std::string> host_keys;
    for (size_t i = 0; i < srv.size(); ++i) {
        if (srv[i].status != dns::ClientStatus::kOk) continue;
        Tracked& t = next[keys[i]];
        for (const auto& r : srv[i].message.answers) {
            if (!Is(r, dns::kTypeSRV, t.instance)) continue;
            t.target = r.srv.target;
            t.found.port = r.srv.port;
            hosts.push_back(dns::Question{r.srv.target, dns::kTypeA, dns::kClassIN, false});
            host_keys.push_back(keys[i]);
            break;
        }
    }
    auto addr = client_.QueryMany(hosts);
    for (size_t i = 0; i < addr.size(); ++i) {
        if (addr[i].status != dns::ClientStatus::kOk) continue;
        Tracked& t = next[host_keys[i]];
        for (const auto& r : addr[i].message.answers) {
            if (!Is(r, dns::kTypeA, t.target) || t.found.port == 0) continue;
            t.found.ip = r.a;
            t.found.address = net::Ipv4ToString(r.a) + ":" + std::to_string(t.found.port);
            t.resolved = true;
            break;
        }
    }
}

bool UnicastSd::ExpireLeases(std::map<std::string, Tracked>& next, Clock::time_point now) {
    bool gone = false;
    const auto lease_now = LeaseNow(now);
    for (auto& [key, t] : next) {
        if (t.dead || t.lease == 0 || lease_now - t.changed <= std::chrono::seconds(t.lease)) continue;
        // Kept, unlisted, with the TXT it died with: only a new TXT lists it again.
        t.dead = true;
        t.cleanup_pending = config_.has_key && !t.target.labels.empty();
        gone = true;
    }
    return gone;
}

void UnicastSd::CleanUp(std::map<std::string, Tracked>& next) {
    // A few per poll, so that a domain full of dead records never holds the
    // worker up; the rest wait for the next polls.
    int sent = 0;
    for (auto& [key, t] : next) {
        if (!t.cleanup_pending || Cancelled()) continue;
        if (sent++ == kCleanupsPerPoll) break;
        if (SendUpdate(CleanupUpdate(config_.domain, t.instance, t.target, t.txt), "cleanup")) t.cleanup_pending = false;
    }
}

void UnicastSd::Poll(Clock::time_point now) {
    const uint64_t sent_before = client_.Sent();
    bool skip = false;
    // The zone's serial moves with every update: when it stands still and we
    // know every instance, nothing has changed since the last look.
    auto soa = client_.QueryMany({dns::Question{config_.domain, kTypeSOA, dns::kClassIN, false}});
    uint32_t serial = 0;
    bool have_serial = false;
    for (const auto& r : soa[0].message.answers) {
        if (soa[0].status == dns::ClientStatus::kOk && Is(r, kTypeSOA, config_.domain) && r.raw.size() >= 22) {
            const uint8_t* p = r.raw.data() + r.raw.size() - 20;
            serial = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
            have_serial = true;
        }
    }
    if (soa[0].status != dns::ClientStatus::kOk) {
        // No answer: the lease clocks stand still and the list stays as it is
        // until the server answers again.
        unreachable_ = unreachable_ || last_answer_ != Clock::time_point{};
        FinishPoll(sent_before, false);
        return;
    }
    if (unreachable_) {
        const auto back = Clock::now();
        frozen_ += back - last_answer_;
        unreachable_ = false;
        for (auto& [key, t] : tracked_) t.txt_checked = {};  // look at every TXT now
        have_serial_ = false;
    }
    last_answer_ = Clock::now();
    const bool all_resolved = std::all_of(tracked_.begin(), tracked_.end(), [](const auto& t) { return t.second.resolved || t.second.dead; });
    if (have_serial && have_serial_ && serial == last_serial_ && all_resolved) skip = true;

    std::map<std::string, Tracked> next = tracked_;
    bool read = skip;
    if (!skip) {
        std::vector<dns::Name> instances;
        if (ReadInstances(&instances)) {
            read = true;
            next.clear();
            for (const auto& in : instances) {
                auto old = tracked_.find(in.Key());
                if (old != tracked_.end()) {
                    next[in.Key()] = old->second;
                    continue;
                }
                Tracked t;
                t.instance = in;
                t.found.name = in.labels[0];
                t.changed = LeaseNow(now);
                next[in.Key()] = std::move(t);
            }
            LookAtTxt(next, now);
            ResolveNew(next);
        }
    }
    if (read && have_serial) {
        last_serial_ = serial;
        have_serial_ = true;
    }
    ExpireLeases(next, Clock::now());
    CleanUp(next);
    tracked_.swap(next);
    FinishPoll(sent_before, true);
}

void UnicastSd::FinishPoll(uint64_t sent_before, bool answered) {
    std::vector<FoundSource> list;
    for (const auto& [key, t] : tracked_) {
        if (t.resolved && !t.dead) list.push_back(t.found);
    }
    std::sort(list.begin(), list.end(), [](const FoundSource& a, const FoundSource& b) { return a.name < b.name; });
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto same = [](const FoundSource& a, const FoundSource& b) {
            return a.name == b.name && a.address == b.address && a.groups == b.groups;
        };
        changed = answered && !std::equal(list.begin(), list.end(), listed_.begin(), listed_.end(), same);
        if (changed) listed_ = std::move(list);
        poll_interval_ = changed ? config_.poll_min : std::min(poll_interval_ * 2, config_.poll_max);
        if (poll_interval_.count() == 0) poll_interval_ = config_.poll_min;
        next_poll_ = Clock::now() + poll_interval_;
        stats_.queries += client_.Sent() - sent_before;
        ++stats_.polls;
    }
    if (changed && changed_cb_) changed_cb_();
}

}  // namespace ndirt::discovery
