#include "roster.h"

#include <set>

namespace orvelin::monitor {

bool NameMatches(const std::string& full, const std::string& wanted) {
    if (full == wanted) return true;
    const std::string tail = " (" + wanted + ")";
    return full.size() > tail.size() && full.compare(full.size() - tail.size(), tail.size(), tail) == 0;
}

bool Roster::Wanted(const std::string& name) const {
    if (wanted_.empty()) return true;
    for (const std::string& w : wanted_)
        if (NameMatches(name, w)) return true;
    return false;
}

Roster::Changes Roster::Update(double now_s, const std::vector<Listed>& listed) {
    Changes c;
    std::set<std::string> seen;
    for (const Listed& l : listed) {
        if (!Wanted(l.name) || !seen.insert(l.name).second) continue;
        auto it = entries_.find(l.name);
        if (it == entries_.end()) {
            entries_[l.name] = Entry{l.address, l.url, true, 0};
            c.added.push_back(l.name);
            continue;
        }
        if (!l.address.empty()) it->second.address = l.address;
        if (!l.url.empty()) it->second.url = l.url;
        if (!it->second.up) {
            it->second.up = true;
            c.up.push_back(l.name);
        }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        if (seen.count(it->first) == 0) {
            if (e.up) {
                e.up = false;
                e.down_since_s = now_s;
                c.down.push_back(it->first);
            }
            if (wanted_.empty() && now_s - e.down_since_s >= grace_s_) {
                c.removed.push_back(it->first);
                it = entries_.erase(it);
                continue;
            }
        }
        ++it;
    }
    return c;
}

}  // namespace orvelin::monitor
