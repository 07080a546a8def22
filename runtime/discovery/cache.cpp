#include "discovery/cache.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "config/settings.h"

namespace ndirt::discovery {

namespace {

constexpr auto kGoodbyeHold = std::chrono::seconds(1);  // RFC 6762 10.1
constexpr auto kFlushGrace = std::chrono::seconds(1);   // RFC 6762 10.2
constexpr int kRefreshStages = 4;

uint32_t AddressKey(const net::Ipv4& a) {
    return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

bool IsInstance(const dns::Name& n) {
    return n.labels.size() == ServiceType().labels.size() + 1 && n.EndsWith(ServiceType());
}

// Addresses no source can be reached at: unspecified, multicast, reserved
// and broadcast.
bool UsableAddress(const net::Ipv4& a) { return a[0] != 0 && a[0] < 224; }

std::vector<std::string> GroupsFromTxt(const std::vector<std::string>& txt) {
    for (const auto& s : txt) {
        if (s.size() >= 7) {
            std::string key = s.substr(0, 7);
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == "groups=") return config::SplitList(s.substr(7));
        }
    }
    return {};
}

}  // namespace

const dns::Name& ServiceType() {
    static const dns::Name n(std::vector<std::string>{"_ndi", "_tcp", "local"});
    return n;
}

bool SourceCache::Add(const dns::Record& r, const net::Ipv4& from, Clock::time_point now, bool answered) {
    if ((r.klass & dns::kClassMask) != dns::kClassIN) return false;
    if (r.type == dns::kTypePTR && r.name == ServiceType() && IsInstance(r.ptr)) return AddToInstance(r, from, now, answered);
    if ((r.type == dns::kTypeSRV || r.type == dns::kTypeTXT) && IsInstance(r.name)) return AddToInstance(r, from, now, answered);
    if (r.type == dns::kTypeA && UsableAddress(r.a)) return AddAddress(r, from, now);
    return false;
}

// Stores `r` in `v` (a refresh when the same data is there). A goodbye marks
// the record to go one second later; a unique record makes older data of its
// name and type go one second later. Returns true when a record was added.
bool SourceCache::Store(std::vector<Entry>* v, const dns::Record& r, const net::Ipv4& from, Clock::time_point now,
                        size_t max_same_type, uint32_t ttl_cap, std::vector<Entry>* dropped) {
    auto same = std::find_if(v->begin(), v->end(), [&](const Entry& e) { return e.rec.SameData(r); });
    if (r.ttl == 0) {
        if (same != v->end()) {
            same->expires = std::min(same->expires, now + kGoodbyeHold);
            same->refresh_stage = kRefreshStages;
        }
        return false;
    }
    if (r.cache_flush) {
        for (auto& e : *v) {
            if (e.rec.type == r.type && !e.rec.SameData(r) && e.received + kFlushGrace < now) {
                e.expires = std::min(e.expires, now + kFlushGrace);
            }
        }
    }
    const uint32_t ttl = std::min(r.ttl, ttl_cap);
    if (same != v->end()) {
        same->rec.ttl = ttl;
        same->received = now;
        same->expires = now + std::chrono::seconds(ttl);
        same->refresh_stage = 0;
        same->from = from;
        same->doubts = 0;  // answered: no longer in doubt
        return false;
    }
    // Too many of this type: the oldest gives way.
    auto oldest = v->end();
    size_t count = 0;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (it->rec.type != r.type) continue;
        ++count;
        if (oldest == v->end() || it->received < oldest->received) oldest = it;
    }
    if (count >= max_same_type && oldest != v->end()) {
        dropped->push_back(*oldest);
        v->erase(oldest);
    }
    Entry e;
    e.rec = r;
    e.rec.ttl = ttl;
    e.rec.cache_flush = false;
    e.received = now;
    e.expires = now + std::chrono::seconds(ttl);
    e.from = from;
    v->push_back(std::move(e));
    return true;
}

bool SourceCache::AddToInstance(const dns::Record& r, const net::Ipv4& from, Clock::time_point now, bool answered) {
    const dns::Name& name = r.type == dns::kTypePTR ? r.ptr : r.name;
    auto it = instances_.find(name.Key());
    if (it == instances_.end()) {
        if (r.ttl == 0) return false;  // a goodbye for something we do not hold
        MakeRoom();
        Instance fresh;
        fresh.name = name;
        fresh.confirmed = now;
        fresh.owner = AddressKey(from);
        it = instances_.emplace(name.Key(), std::move(fresh)).first;
        Count(it->second, 1);
    }
    Instance& in = it->second;
    if (r.ttl > 0 && r.type == dns::kTypeSRV && in.host.empty()) {
        in.host = r.srv.target.Key();
        CountHost(in, 1);
    }
    if (r.ttl > 0 && answered && !in.answered) {
        Count(in, -1);  // out of the groups that eviction looks at first
        in.answered = true;
        in.answered_at = now;
    }
    if (r.ttl > 0) {
        if (now > in.confirmed) ++in.heard;
        in.confirmed = now;
    }
    if (r.ttl == 0 && r.type == dns::kTypePTR) {
        // The service is withdrawn: its SRV and TXT, which only its sender
        // owns, go with the PTR.
        for (auto& e : in.records) {
            e.expires = std::min(e.expires, now + kGoodbyeHold);
            e.refresh_stage = kRefreshStages;
        }
        return false;
    }
    std::vector<Entry> dropped;
    const size_t max = r.type == dns::kTypePTR ? 1 : limits_.max_per_type;
    bool added = Store(&in.records, r, from, now, max, limits_.max_ttl, &dropped);
    for (const auto& d : dropped) Release(d);
    if (added && r.type == dns::kTypeSRV) {
        Host& h = hosts_[r.srv.target.Key()];
        h.name = r.srv.target;
        ++h.users;
    }
    return added || !dropped.empty();
}

bool SourceCache::AddAddress(const dns::Record& r, const net::Ipv4& from, Clock::time_point now) {
    // Addresses only of hosts that a cached SRV names.
    auto it = hosts_.find(r.name.Key());
    if (it == hosts_.end()) return false;
    std::vector<Entry> dropped;
    bool added = Store(&it->second.addresses, r, from, now, limits_.max_addresses, limits_.max_ttl, &dropped);
    return added || !dropped.empty();
}

// Before a new instance is stored into a full cache, one goes. First of the
// incomplete or implausible ones, the one confirmed least recently. Else of
// those that never answered us, in the biggest group (the address or the
// host with the most of them), the one confirmed least recently (then: the
// one expiring soonest). Else of those that answered, the one whose first
// answer came last.
void SourceCache::MakeRoom() {
    if (instances_.size() < limits_.max_sources || instances_.empty()) return;
    // The biggest groups of unanswered instances (several when they tie).
    size_t by_address = 0, by_host = 0;
    for (const auto& [a, n] : per_address_) by_address = std::max(by_address, n);
    for (const auto& [h, n] : per_host_) by_host = std::max(by_host, n);
    const bool of_host = by_host > by_address;
    std::unordered_set<uint32_t> addresses;
    std::unordered_set<std::string> hosts;
    if (of_host) {
        for (const auto& [h, n] : per_host_) {
            if (n == by_host) hosts.insert(h);
        }
    } else {
        for (const auto& [a, n] : per_address_) {
            if (n == by_address) addresses.insert(a);
        }
    }
    const bool everyone = of_host ? false : addresses.size() == per_address_.size();
    auto member = [&](const Instance& in) {
        if (everyone) return true;
        return of_host ? hosts.count(in.host) > 0 : addresses.count(in.owner) > 0;
    };
    auto expiry = [](const Instance& in) {
        Clock::time_point t = Clock::time_point::max();
        for (const auto& e : in.records) t = std::min(t, e.expires);
        return t;
    };
    // Without the address lookup: this runs for every new instance of a flood.
    auto shaky = [&](const Instance& in) {
        const Entry* srv = Newest(in, dns::kTypeSRV);
        return !srv || !Newest(in, dns::kTypePTR) || srv->rec.srv.port == 0;
    };
    auto end = instances_.end();
    auto incomplete = end, unanswered = end, answered = end;
    Clock::time_point unanswered_expiry{};
    for (auto it = instances_.begin(); it != end; ++it) {
        const Instance& in = it->second;
        if (shaky(in)) {
            if (incomplete == end || in.confirmed < incomplete->second.confirmed) incomplete = it;
            continue;
        }
        if (incomplete != end) continue;
        if (in.answered) {
            if (answered == end || in.answered_at > answered->second.answered_at ||
                (in.answered_at == answered->second.answered_at && in.confirmed < answered->second.confirmed)) {
                answered = it;
            }
            continue;
        }
        if (!member(in)) continue;
        if (unanswered != end && in.confirmed > unanswered->second.confirmed) continue;
        Clock::time_point x = expiry(in);
        if (unanswered == end || in.confirmed < unanswered->second.confirmed || x < unanswered_expiry) {
            unanswered = it;
            unanswered_expiry = x;
        }
    }
    auto victim = incomplete != end ? incomplete : unanswered != end ? unanswered : answered;
    if (victim == end) victim = instances_.begin();  // the counts always name a member
    if (victim->second.heard > 1 && Complete(victim->second)) lost_sources_ = true;
    Drop(victim);
}

void SourceCache::Count(const Instance& in, int by) {
    if (in.answered) return;
    auto step = [by](auto& map, const auto& key) {
        auto it = map.find(key);
        if (by > 0) {
            ++map[key];
        } else if (it != map.end() && --it->second == 0) {
            map.erase(it);
        }
    };
    step(per_address_, in.owner);
    if (!in.host.empty()) CountHost(in, by);
}

void SourceCache::CountHost(const Instance& in, int by) {
    if (in.answered) return;
    if (by > 0) {
        ++per_host_[in.host];
        return;
    }
    auto it = per_host_.find(in.host);
    if (it != per_host_.end() && --it->second == 0) per_host_.erase(it);
}

bool SourceCache::Complete(const Instance& in) const {
    std::string address;
    return Newest(in, dns::kTypePTR) && Resolve(Newest(in, dns::kTypeSRV), &address);
}

void SourceCache::Release(const Entry& e) {
    if (e.rec.type != dns::kTypeSRV) return;
    auto h = hosts_.find(e.rec.srv.target.Key());
    if (h != hosts_.end() && --h->second.users <= 0) hosts_.erase(h);
}

void SourceCache::Drop(std::unordered_map<std::string, Instance>::iterator it) {
    for (const auto& e : it->second.records) Release(e);
    Count(it->second, -1);
    instances_.erase(it);
}

// A record in doubt that no answer reconfirmed in time.
bool SourceCache::Failed(const Entry& e, Clock::time_point now) const {
    return e.doubts >= limits_.doubt_questions && now >= e.doubted + limits_.doubt_window;
}

void SourceCache::Doubt(Entry* e, Clock::time_point now) const {
    if (e->doubts == 0) {
        e->doubts = 1;
        e->doubted = e->last_doubt = now;
    } else if (now >= e->last_doubt + limits_.doubt_spacing) {
        ++e->doubts;
        e->last_doubt = now;
    }
}

bool SourceCache::Expire(Clock::time_point now) {
    bool changed = false;
    auto gone = [&](const Entry& e) { return e.expires <= now || Failed(e, now); };
    for (auto it = instances_.begin(); it != instances_.end();) {
        auto& recs = it->second.records;
        // An SRV flushed for want of an answer takes its instance along when
        // no other SRV is left (RFC 6762 10.4: records that depend on it).
        bool srv_failed = false, srv_left = false;
        for (const auto& e : recs) {
            if (e.rec.type != dns::kTypeSRV) continue;
            srv_failed |= Failed(e, now);
            srv_left |= !gone(e);
        }
        if (srv_failed && !srv_left) {
            for (auto& e : recs) e.expires = std::min(e.expires, now);
        }
        auto cut = std::stable_partition(recs.begin(), recs.end(), [&](const Entry& e) { return !gone(e); });
        if (cut != recs.end()) {
            changed = true;
            for (auto x = cut; x != recs.end(); ++x) Release(*x);
            recs.erase(cut, recs.end());
        }
        if (recs.empty()) Count(it->second, -1);
        it = recs.empty() ? instances_.erase(it) : std::next(it);
    }
    for (auto& h : hosts_) {
        auto& a = h.second.addresses;
        size_t before = a.size();
        a.erase(std::remove_if(a.begin(), a.end(), gone), a.end());
        changed |= a.size() != before;
    }
    return changed;
}

namespace {
Clock::time_point RefreshAt(Clock::time_point received, uint32_t ttl, int stage) {
    auto life = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(ttl));
    return received + life * (80 + 5 * stage) / 100;
}
}  // namespace

Clock::time_point SourceCache::NextDeadline(Clock::time_point after, bool refreshing) const {
    Clock::time_point next = after;
    auto consider = [&](const Entry& e) {
        next = std::min(next, e.expires);
        if (e.doubts >= limits_.doubt_questions) next = std::min(next, e.doubted + limits_.doubt_window);
        if (refreshing && e.refresh_stage < kRefreshStages) next = std::min(next, RefreshAt(e.received, e.rec.ttl, e.refresh_stage));
    };
    for (const auto& in : instances_) {
        for (const auto& e : in.second.records) consider(e);
    }
    for (const auto& h : hosts_) {
        for (const auto& e : h.second.addresses) consider(e);
    }
    return next;
}

void SourceCache::DueRefreshes(Clock::time_point now, std::vector<dns::Question>* ask) {
    auto due = [&](Entry& e) {
        if (e.refresh_stage >= kRefreshStages || now < RefreshAt(e.received, e.rec.ttl, e.refresh_stage)) return;
        ask->push_back(dns::Question{e.rec.name, e.rec.type});
        while (e.refresh_stage < kRefreshStages && now >= RefreshAt(e.received, e.rec.ttl, e.refresh_stage)) ++e.refresh_stage;
    };
    for (auto& in : instances_) {
        for (auto& e : in.second.records) due(e);
    }
    for (auto& h : hosts_) {
        for (auto& e : h.second.addresses) due(e);
    }
}

void SourceCache::Questioned(const dns::Question& q, const std::vector<dns::Record>& known, Clock::time_point now) {
    if ((q.klass & dns::kClassMask) != dns::kClassIN && q.klass != dns::kTypeANY) return;
    auto doubt = [&](Entry& e, uint16_t type) {
        if (e.rec.type != type || e.refresh_stage >= kRefreshStages) return;  // a goodbye: going anyway
        if (std::any_of(known.begin(), known.end(), [&](const dns::Record& k) { return k.SameData(e.rec); })) return;
        Doubt(&e, now);
    };
    const bool any = q.type == dns::kTypeANY;
    if (any || q.type == dns::kTypeSRV || q.type == dns::kTypeTXT) {
        auto it = instances_.find(q.name.Key());
        if (it != instances_.end()) {
            for (auto& e : it->second.records) {
                if (any || q.type == dns::kTypeSRV) doubt(e, dns::kTypeSRV);
                if (any || q.type == dns::kTypeTXT) doubt(e, dns::kTypeTXT);
            }
        }
    }
    if (any || q.type == dns::kTypeA) {
        auto h = hosts_.find(q.name.Key());
        if (h != hosts_.end()) {
            for (auto& e : h->second.addresses) doubt(e, dns::kTypeA);
        }
    }
}

std::vector<dns::Question> SourceCache::ReconfirmQuestions(const dns::Name& instance) const {
    auto it = instances_.find(instance.Key());
    const Entry* srv = it == instances_.end() ? nullptr : Newest(it->second, dns::kTypeSRV);
    if (!srv) return {};
    return {dns::Question{instance, dns::kTypeSRV}, dns::Question{srv->rec.srv.target, dns::kTypeA}};
}

std::vector<dns::Record> SourceCache::KnownAnswers(Clock::time_point now, size_t max) const {
    std::vector<dns::Record> out;
    for (const auto& in : instances_) {
        for (const auto& e : in.second.records) {
            if (out.size() >= max) return out;
            if (e.rec.type != dns::kTypePTR || e.refresh_stage >= kRefreshStages) continue;
            auto left = std::chrono::duration_cast<std::chrono::seconds>(e.expires - now).count();
            if (left <= e.rec.ttl / 2) continue;
            dns::Record k = e.rec;
            k.ttl = static_cast<uint32_t>(left);
            out.push_back(std::move(k));
        }
    }
    return out;
}

const SourceCache::Entry* SourceCache::Newest(const Instance& in, uint16_t type) const {
    const Entry* best = nullptr;
    for (const auto& e : in.records) {
        if (e.rec.type == type && (!best || e.received > best->received)) best = &e;
    }
    return best;
}

const SourceCache::Entry* SourceCache::BestAddress(const dns::Name& host) const {
    auto h = hosts_.find(host.Key());
    if (h == hosts_.end()) return nullptr;
    const Entry* best = nullptr;
    for (const auto& e : h->second.addresses) {
        bool e_own = e.from == e.rec.a;
        bool b_own = best && best->from == best->rec.a;
        if (!best || (e_own && !b_own) || (e_own == b_own && e.rec.a < best->rec.a)) best = &e;
    }
    return best;
}

bool SourceCache::Resolve(const dns::Name& instance, std::string* address) const {
    auto it = instances_.find(instance.Key());
    if (it == instances_.end()) return false;
    return Resolve(Newest(it->second, dns::kTypeSRV), address);
}

bool SourceCache::Resolve(const Entry* srv, std::string* address) const {
    if (!srv) return false;
    const Entry* a = BestAddress(srv->rec.srv.target);
    if (!a) return false;
    *address = net::Ipv4ToString(a->rec.a) + ":" + std::to_string(srv->rec.srv.port);
    return true;
}

dns::Question SourceCache::Missing(const dns::Name& instance) const {
    auto it = instances_.find(instance.Key());
    const Entry* srv = it == instances_.end() ? nullptr : Newest(it->second, dns::kTypeSRV);
    if (srv) return dns::Question{srv->rec.srv.target, dns::kTypeA};
    return dns::Question{instance, dns::kTypeSRV};
}

void SourceCache::Collect(std::vector<FoundSource>* found, std::vector<dns::Question>* missing) const {
    for (const auto& item : instances_) {
        const Instance& in = item.second;
        if (!Newest(in, dns::kTypePTR)) continue;
        const Entry* srv = Newest(in, dns::kTypeSRV);
        const Entry* txt = Newest(in, dns::kTypeTXT);
        if (!srv) {
            if (missing) missing->push_back(dns::Question{in.name, dns::kTypeSRV});
            if (missing && !txt) missing->push_back(dns::Question{in.name, dns::kTypeTXT});
            continue;
        }
        std::string address;
        if (!Resolve(srv, &address)) {
            if (missing) missing->push_back(dns::Question{srv->rec.srv.target, dns::kTypeA});
            continue;
        }
        if (!found) continue;
        FoundSource f;
        f.name = in.name.labels[0];
        f.address = address;
        f.port = srv->rec.srv.port;
        net::ParseIpv4(address.substr(0, address.find(':')), &f.ip);
        if (txt) f.groups = GroupsFromTxt(txt->rec.txt);
        if (f.groups.empty()) f.groups = {"public"};
        found->push_back(std::move(f));
    }
    if (found) {
        std::sort(found->begin(), found->end(), [](const FoundSource& a, const FoundSource& b) { return a.name < b.name; });
    }
}

size_t SourceCache::RecordCount() const {
    size_t n = 0;
    for (const auto& in : instances_) n += in.second.records.size();
    for (const auto& h : hosts_) n += h.second.addresses.size();
    return n;
}

}  // namespace ndirt::discovery
