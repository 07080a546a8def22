// The sources `serve` watches: which of the sources discovery lists are
// wanted, when one is new, when one has vanished (it stays, marked down, for
// a grace time, and comes back up with the same series if it is listed
// again) and when it goes. A source named in the wanted list is expected:
// it stays, down, for as long as the roster lives.
// No clock and no runtime: the program feeds it each listing with the time,
// and the tests feed it tables.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvelin::monitor {

// "MACHINE (Source)" as given, or "Source" matching the part in parentheses.
bool NameMatches(const std::string& full, const std::string& wanted);

struct Listed {
    std::string name;     // "MACHINE (Source)"
    std::string address;  // without the port; may be empty
    std::string url = {};  // "ip:port"; may be empty
};

class Roster {
public:
    // `wanted`: names as NameMatches takes them; empty: every source.
    Roster(std::vector<std::string> wanted, double grace_s) : wanted_(std::move(wanted)), grace_s_(grace_s) {}

    struct Entry {
        std::string address;  // the latest one listed
        std::string url;      // the latest "ip:port" listed
        bool up = true;       // listed now
        double down_since_s = 0;
    };
    struct Changes {
        std::vector<std::string> added;    // new: watch these
        std::vector<std::string> removed;  // not expected, gone for longer than the grace time: stop watching
        std::vector<std::string> down, up; // vanished now, or listed again within the grace time
    };

    // The sources listed at `now_s`.
    Changes Update(double now_s, const std::vector<Listed>& listed);

    bool Wanted(const std::string& name) const;
    const std::map<std::string, Entry>& Entries() const { return entries_; }

private:
    std::vector<std::string> wanted_;
    double grace_s_;
    std::map<std::string, Entry> entries_;
};

}  // namespace orvelin::monitor
