#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace orvelin::monitor {

namespace {

// A plain decimal number ("12", "-6.5", "0.25"), no exponent; within [lo, hi].
bool ParseNumber(const std::string& s, double lo, double hi, double* out) {
    if (s.empty() || s.size() > 24) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    int digits = 0, dots = 0;
    for (; i < s.size(); ++i) {
        if (s[i] == '.') ++dots;
        else if (s[i] >= '0' && s[i] <= '9') ++digits;
        else return false;
    }
    if (digits == 0 || dots > 1) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseWhole(const std::string& s, long long lo, long long hi, long long* out) {
    if (s.empty() || s.size() > 15) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseRate(const std::string& s, int* n, int* d) {
    const size_t slash = s.find('/');
    long long a = 0, b = 1;
    if (slash == std::string::npos) {
        if (!ParseWhole(s, 1, 1000000, &a)) return false;
    } else if (!ParseWhole(s.substr(0, slash), 1, 1000000, &a) || !ParseWhole(s.substr(slash + 1), 1, 1000000, &b)) {
        return false;
    }
    *n = static_cast<int>(a);
    *d = static_cast<int>(b);
    return true;
}

bool ParseTally(const std::string& s, bool* program, bool* preview) {
    *program = *preview = false;
    if (s == "none") return true;
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        const std::string part = s.substr(start, comma - start);
        if (part == "program") *program = true;
        else if (part == "preview") *preview = true;
        else return false;
        start = comma + 1;
    }
    return true;
}

// ADDRESS:PORT with a port from 1 to 65535: an IPv4 address or name, or an
// IPv6 address in brackets.
bool ParseListen(const std::string& s) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = s.substr(0, colon);
    long long port = 0;
    if (!ParseWhole(s.substr(colon + 1), 1, 65535, &port)) return false;
    if (host.front() == '[') return host.size() > 2 && host.back() == ']';
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    return true;
}

// NAME,NAME,...: no empty names, no control characters.
bool SplitNames(const std::string& s, std::vector<std::string>* names) {
    size_t start = 0;
    while (start <= s.size()) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) comma = s.size();
        const std::string name = s.substr(start, comma - start);
        if (name.empty() || name.size() > 255) return false;
        for (char c : name)
            if (static_cast<unsigned char>(c) < 0x20) return false;
        names->push_back(name);
        start = comma + 1;
    }
    return true;
}

bool TakesValue(const std::string& a) {
    static const char* const kValued[] = {"--wait", "--tally", "--seconds", "--every", "--snapshot", "--snapshot-every",
                                          "--expect-rate", "--rate-tolerance", "--max-dropped", "--max-gap-ms",
                                          "--min-audio-dbfs", "--listen", "--sources", "--groups", "--grace",
                                          "--web.config.file"};
    for (const char* v : kValued)
        if (a == v) return true;
    return false;
}

// One option with its value; an empty result means it was fine.
std::string Apply(const std::string& arg, const std::string& value, Options* o) {
    const std::string bad = "bad " + arg + " '" + value + "': ";
    Thresholds& t = o->thresholds;
    long long whole = 0;
    if (arg == "--json") {
        o->json = true;
    } else if (arg == "--allow-no-pictures") {
        t.allow_no_pictures = true;
    } else if (arg == "--wait") {
        if (!ParseNumber(value, 0, 86400, &o->wait_s)) return bad + "expected seconds from 0 to 86400";
    } else if (arg == "--tally") {
        if (!ParseTally(value, &o->tally_program, &o->tally_preview))
            return bad + "expected program, preview, program,preview or none";
    } else if (arg == "--seconds") {
        if (!ParseNumber(value, 0.001, 1e7, &o->seconds)) return bad + "expected seconds above 0";
    } else if (arg == "--every") {
        if (!ParseNumber(value, 0.05, 86400, &o->every_s)) return bad + "expected seconds from 0.05 to 86400";
    } else if (arg == "--snapshot") {
        if (value.empty()) return bad + "expected a file name";
        o->snapshot = value;
    } else if (arg == "--snapshot-every") {
        if (!ParseNumber(value, 0.05, 86400, &o->snapshot_every_s)) return bad + "expected seconds from 0.05 to 86400";
    } else if (arg == "--expect-rate") {
        if (!ParseRate(value, &t.expect_rate_n, &t.expect_rate_d)) return bad + "expected N/D (30000/1001) or a whole number";
    } else if (arg == "--rate-tolerance") {
        if (!ParseNumber(value, 0, 100, &t.rate_tolerance_pct)) return bad + "expected a percentage from 0 to 100";
    } else if (arg == "--max-dropped") {
        if (!ParseWhole(value, 0, 1LL << 50, &whole)) return bad + "expected a whole number";
        t.max_dropped = whole;
    } else if (arg == "--max-gap-ms") {
        if (!ParseNumber(value, 0, 1e9, &t.max_gap_ms)) return bad + "expected milliseconds";
    } else if (arg == "--min-audio-dbfs") {
        if (!ParseNumber(value, -400, 0, &t.min_audio_dbfs)) return bad + "expected dBFS from -400 to 0 (-40)";
        t.min_audio = true;
    } else if (arg == "--listen") {
        if (!ParseListen(value)) return bad + "expected ADDRESS:PORT (0.0.0.0:14961, localhost:14961)";
        o->listen = value;
    } else if (arg == "--web.config.file") {
        if (value.empty()) return bad + "expected a file name";
        o->web_config = value;
    } else if (arg == "--sources") {
        o->sources.clear();
        if (value == "all") return {};
        if (!SplitNames(value, &o->sources)) return bad + "expected all or names separated by commas";
    } else if (arg == "--groups") {
        if (value.empty() || value.size() > 255) return bad + "expected group names separated by commas";
        o->groups = value;
    } else if (arg == "--grace") {
        if (!ParseNumber(value, 0, kMaxGraceS, &o->grace_s)) return bad + "expected seconds from 0 to 31536000";
    }
    return {};
}

// The options each command accepts; an empty result means it is allowed.
std::string Allowed(Command c, const std::string& arg) {
    const bool serve_only = arg == "--listen" || arg == "--sources" || arg == "--groups" || arg == "--grace" ||
                            arg == "--web.config.file";
    if (serve_only) return c == Command::kServe ? "" : "option " + arg + " is for serve only";
    if (arg == "--every")
        return c == Command::kList || c == Command::kDoctor ? "option --every is for watch and serve" : "";
    if (arg == "--json" || arg == "--wait") return c == Command::kServe ? "option " + arg + " is for list and watch" : "";
    return c == Command::kWatch ? "" : "option " + arg + " is for watch only";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    auto fail = [&r](const std::string& why) {
        r.ok = false;
        r.error = why;
        return r;
    };
    if (args.empty()) return fail("a command is needed: list, watch or serve");
    size_t i = 1;
    if (args[0] == "--version") {
        o.version = true;
        r.ok = true;
        return r;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        o.command = Command::kHelp;
        r.ok = true;
        return r;
    } else if (args[0] == "list") {
        o.command = Command::kList;
    } else if (args[0] == "watch") {
        o.command = Command::kWatch;  // the name is the one operand, wherever it stands
    } else if (args[0] == "serve") {
        o.command = Command::kServe;
    } else if (args[0] == "doctor") {
        o.command = Command::kDoctor;
        if (args.size() >= 2 && args[1].rfind("--", 0) != 0 && args[1] != "-h") {
            if (args[1].empty()) return fail("doctor: the name of a source may not be empty");
            o.name = args[1];
            i = 2;
        }
    } else {
        return fail("unknown command '" + args[0] + "' (list, watch, serve or doctor)");
    }
    bool operands_only = false;  // after "--": a name that begins with "--" is a name
    bool named = false;
    for (; i < args.size(); ++i) {
        std::string arg = args[i], value;
        bool has_value = false;
        if (!operands_only && arg == "--") {
            operands_only = true;
            continue;
        }
        if (!operands_only && (arg == "-h" || arg == "--help")) {
            o.command = Command::kHelp;
            r.ok = true;
            return r;
        }
        if (!operands_only && arg == "--version") {
            o.version = true;
            r.ok = true;
            return r;
        }
        if (operands_only || arg.rfind("--", 0) != 0) {
            if (o.command != Command::kWatch || named) return fail("unexpected argument '" + arg + "'");
            if (arg.empty()) return fail("watch needs the name of a source");
            o.name = arg;
            named = true;
            continue;
        }
        const size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        const bool valued = TakesValue(arg);
        if (!valued && arg != "--json" && arg != "--allow-no-pictures") return fail("unknown option '" + arg + "'");
        const std::string not_here = Allowed(o.command, arg);
        if (!not_here.empty()) return fail(not_here);
        if (!valued && has_value) return fail("option " + arg + " takes no value");
        if (valued && !has_value) {
            if (i + 1 >= args.size()) return fail("option " + arg + " needs a value");
            value = args[++i];
        }
        const std::string why = Apply(arg, value, &o);
        if (!why.empty()) return fail(why);
    }
    if (o.command == Command::kWatch && !named) return fail("watch needs the name of a source");
    if (o.command == Command::kServe && o.listen.empty()) o.listen = kDefaultListen;
    if (o.command == Command::kServe && !o.sources.empty() && !o.groups.empty())
        return fail("--sources NAMES and --groups are alternatives: give one");
    if (o.wait_s < 0) o.wait_s = o.command == Command::kList ? 2.0 : o.command == Command::kDoctor ? 3.0 : 10.0;
    r.ok = true;
    return r;
}

std::string Usage(const std::string& program) {
    return "Usage: " + program + " list [--json] [--wait SECONDS]\n"
           "  or:  " + program + " watch [options] [--] NAME\n"
           "  or:  " + program + " serve [--listen ADDRESS:PORT] [--web.config.file FILE] [--sources all|NAME,...|--groups G]\n"
           "  or:  " + program + " doctor [NAME] [--json] [--wait SECONDS]\n"
           "  or:  " + program + " --help|--version\n"
           "Lists the NDI sources, or receives one and prints its events and figures,\n"
           "or watches many and serves their figures to Prometheus and a wall of their\n"
           "pictures to a browser, or explains why sources (or NAME) cannot be seen or\n"
           "received here (doctor: the settings, interfaces, multicast DNS, the unicast\n"
           "DNS server, its zone and the TSIG key, then NAME's route, port and protocol).\n"
           "\n"
           "  --json                  one JSON object a line\n"
           "  --wait SECONDS          how long to look for sources (list: 2, doctor: 3, watch: 10)\n"
           "watch:\n"
           "  --tally LIST            set tally: program, preview, program,preview or none (default none)\n"
           "  --seconds S             stop after S seconds (default: at Ctrl-C)\n"
           "  --every S               figures every S seconds (default 1)\n"
           "  --snapshot FILE.png     write the current picture as PNG\n"
           "  --snapshot-every S      and again every S seconds (default: once)\n"
           "  --expect-rate N/D       the stream's nominal and measured rate (default tolerance 2 %)\n"
           "  --rate-tolerance PCT    how far the measured rate may be off\n"
           "  --max-dropped N         frames the runtime may drop\n"
           "  --max-gap-ms MS         the longest time between two pictures\n"
           "  --min-audio-dbfs DB     the weakest RMS of any audio channel in any figures window\n"
           "  --allow-no-pictures     a watch that sees no picture at all is not a failure\n"
           "serve:\n"
           "  --listen ADDRESS:PORT   where the wall (/), /metrics and /healthz are served: an IPv4\n"
           "                          address (0.0.0.0: all), [IPv6] ([::1], [::]) or a host name (each\n"
           "                          of its addresses), and a port (default 127.0.0.1:14961)\n"
           "  --web.config.file FILE  TLS and basic auth, in Prometheus exporter-toolkit's format\n"
           "  --sources all|NAMES     the sources to watch, by name, separated by commas (default all)\n"
           "  --groups LIST           or every source in these groups\n"
           "  --every S               figures window, and how soon a new source is watched (default 1)\n"
           "  --grace S               how long a vanished source found by --sources all or --groups\n"
           "                          stays, marked down (default 604800, a week); named ones stay\n"
           "  -h, --help              this text\n"
           "  --version               the version\n"
           "  --                      the end of the options (a NAME that begins with --)\n"
           "\n"
           "Exit status: 0 all held (serve: stopped by SIGTERM or SIGINT); 1 the runtime cannot\n"
           "start, a file cannot be written or the address cannot be listened on;\n"
           "2 bad arguments (serve: or a bad --web.config.file); 3 the source did not\n"
           "appear (list: no source at all);\n"
           "4 watch: not one picture came during the whole watch;\n"
           "5 watch: the source is made with other NDI software (its port speaks another protocol);\n"
           "16 + the broken thresholds: 1 rate, 2 dropped, 4 gap, 8 audio (17 to 31).\n"
           "When the reader of its output goes away (a closed pipe), it stops and ends by SIGPIPE.\n"
           "doctor: 0 all checks passed (NAME can be received); 3 NAME (or any source) not\n"
           "found; 7 the unicast DNS server does not let us browse its zone\n"
           "(_ndi._tcp.DOMAIN);\n"
           "8 the settings' TSIG key cannot be read or the server refuses a question signed\n"
           "with it (BADKEY, BADSIG, BADTIME);\n"
           "9 the unicast DNS server does not answer; 10 the settings file cannot be\n"
           "used; 11 no interface the settings allow;\n"
           "12 multicast DNS cannot work here; 13 NAME's address is not reachable as the\n"
           "settings allow; 14 its port takes no connection; 15 it does not speak our protocol.\n";
}

}  // namespace orvelin::monitor
