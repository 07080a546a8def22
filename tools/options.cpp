#include "options.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvelin::source {

namespace {

constexpr int kMinSize = 16;
constexpr int kMaxSize = 8192;
constexpr int64_t kMaxPixels = int64_t{8192} * 4320;
constexpr double kMinFps = 1.0;
constexpr double kMaxFps = 240.0;
constexpr int kMaxRateTerm = 1000000;
constexpr size_t kMaxNameBytes = 200;  // what the runtime advertises at most

const char* const kFourccNames[] = {"UYVY", "UYVA", "P216", "PA16", "YV12", "I420",
                                    "NV12", "BGRA", "BGRX", "RGBA", "RGBX"};

uint32_t Code(const char* s) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// A whole decimal number without sign, within [lo, hi].
bool ParseInt(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
    if (s.empty() || s.size() > 18) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A plain decimal number ("12", "29.97"), no sign, no exponent.
bool ParseDecimal(const std::string& s, double* out) {
    if (s.empty() || s.size() > 24) return false;
    int dots = 0, digits = 0;
    for (char c : s) {
        if (c == '.') ++dots;
        else if (c >= '0' && c <= '9') ++digits;
        else return false;
    }
    if (dots > 1 || digits == 0) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

int64_t Gcd(int64_t a, int64_t b) {
    while (b) {
        int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

bool ParseRate(const std::string& s, int* n, int* d, std::string* why) {
    int64_t num = 0, den = 1;
    const size_t slash = s.find('/');
    if (slash != std::string::npos) {
        if (!ParseInt(s.substr(0, slash), 1, kMaxRateTerm, &num) ||
            !ParseInt(s.substr(slash + 1), 1, kMaxRateTerm, &den)) {
            *why = "expected N/D with whole numbers from 1 to 1000000";
            return false;
        }
    } else {
        double v = 0;
        if (!ParseDecimal(s, &v)) {
            *why = "expected a number of frames per second (30, 29.97) or N/D (30000/1001)";
            return false;
        }
        // The NTSC family by its usual short names.
        struct Known {
            const char* text;
            int n, d;
        };
        static const Known kKnown[] = {{"23.976", 24000, 1001}, {"23.98", 24000, 1001}, {"29.97", 30000, 1001},
                                       {"47.95", 48000, 1001},  {"59.94", 60000, 1001}, {"119.88", 120000, 1001}};
        bool known = false;
        for (const Known& k : kKnown) {
            if (s == k.text) {
                num = k.n;
                den = k.d;
                known = true;
            }
        }
        if (!known) {
            num = std::llround(v * 1000.0);
            den = 1000;
            const int64_t g = Gcd(num, den);
            if (g > 0) {
                num /= g;
                den /= g;
            }
        }
    }
    const double fps = static_cast<double>(num) / static_cast<double>(den);
    if (!(fps >= kMinFps && fps <= kMaxFps) || num > kMaxRateTerm) {
        *why = "the frame rate must be between 1 and 240 frames per second";
        return false;
    }
    *n = static_cast<int>(num);
    *d = static_cast<int>(den);
    return true;
}

bool ParseSize(const std::string& s, int* w, int* h, std::string* why) {
    struct Preset {
        const char* name;
        int w, h;
    };
    static const Preset kPresets[] = {{"sd", 720, 576}, {"ntsc", 720, 486}, {"720p", 1280, 720},
                                      {"1080p", 1920, 1080}, {"2160p", 3840, 2160}, {"4k", 3840, 2160}};
    std::string lower;
    for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Preset& p : kPresets) {
        if (lower == p.name) {
            *w = p.w;
            *h = p.h;
            return true;
        }
    }
    const size_t x = lower.find('x');
    int64_t a = 0, b = 0;
    if (x == std::string::npos || !ParseInt(lower.substr(0, x), 0, 1000000, &a) ||
        !ParseInt(lower.substr(x + 1), 0, 1000000, &b)) {
        *why = "expected WIDTHxHEIGHT (1920x1080) or one of sd, ntsc, 720p, 1080p, 2160p, 4k";
        return false;
    }
    if (a < kMinSize || b < kMinSize || a > kMaxSize || b > kMaxSize || a * b > kMaxPixels) {
        *why = "width and height must be 16 to 8192, and at most 8192x4320 pixels in all";
        return false;
    }
    *w = static_cast<int>(a);
    *h = static_cast<int>(b);
    return true;
}

bool IsYuv(uint32_t f) {
    const std::string n = FourccName(f);
    return n != "BGRA" && n != "BGRX" && n != "RGBA" && n != "RGBX";
}

bool IsQuarterChroma(uint32_t f) { return f == Code("YV12") || f == Code("I420") || f == Code("NV12"); }

}  // namespace

uint32_t FourccFromName(const std::string& name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* n : kFourccNames) {
        if (upper == n) return Code(n);
    }
    return 0;
}

std::string FourccName(uint32_t fourcc) {
    for (const char* n : kFourccNames) {
        if (Code(n) == fourcc) return n;
    }
    return "?";
}

std::string RateText(int n, int d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(n) / d);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

int64_t FrameLimit(const Options& o) {
    int64_t limit = o.frames;
    if (o.duration > 0) {
        const double f = std::ceil(o.duration * o.rate_n / o.rate_d - 1e-9);
        const int64_t by_time = f < 1 ? 1 : static_cast<int64_t>(f);
        if (limit == 0 || by_time < limit) limit = by_time;
    }
    return limit;
}

ParseResult ParseOptions(const std::vector<std::string>& args) {
    ParseResult r;
    Options& o = r.options;
    auto fail = [&r](const std::string& why) {
        r.ok = false;
        r.error = why;
        return r;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool has_value = false;
        if (arg == "--") {  // the end of the options; this program takes no other arguments
            if (i + 1 < args.size()) return fail("unexpected argument '" + args[i + 1] + "'");
            break;
        }
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_value = true;
            }
        } else if (arg.size() != 2 || arg[0] != '-') {
            return fail("unexpected argument '" + arg + "'");
        }
        // Short names stand for the long ones.
        static const struct {
            const char* s;
            const char* l;
        } kShort[] = {{"-n", "--name"}, {"-s", "--size"}, {"-r", "--rate"}, {"-f", "--fourcc"},
                      {"-a", "--audio"}, {"-m", "--metadata"}, {"-c", "--frames"}, {"-d", "--duration"},
                      {"-h", "--help"}};
        for (const auto& m : kShort) {
            if (arg == m.s) arg = m.l;
        }
        const bool takes_value = arg == "--name" || arg == "--groups" || arg == "--size" || arg == "--rate" ||
                                 arg == "--fourcc" || arg == "--audio-rate" || arg == "--audio-channels" ||
                                 arg == "--tone" || arg == "--frames" || arg == "--duration" || arg == "--av-offset-ms";
        const bool is_flag = arg == "--audio" || arg == "--metadata" || arg == "--help" || arg == "--sync" ||
                             arg == "--version";
        if (!takes_value && !is_flag) return fail("unknown option '" + args[i] + "'");
        if (is_flag && has_value) return fail("option " + arg + " takes no value");
        if (takes_value && !has_value) {
            if (i + 1 >= args.size()) return fail("option " + arg + " needs a value");
            value = args[++i];
        }
        std::string why;
        int64_t n = 0;
        double v = 0;
        if (arg == "--help") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--audio") {
            o.audio = true;
        } else if (arg == "--metadata") {
            o.metadata = true;
        } else if (arg == "--sync") {
            o.sync = true;
            o.audio = true;
        } else if (arg == "--av-offset-ms") {
            const bool negative = !value.empty() && value[0] == '-';
            if (!ParseInt(negative ? value.substr(1) : value, 0, 450, &n))
                return fail("bad --av-offset-ms '" + value + "': expected -450 to 450");
            o.av_offset_ms = static_cast<int>(negative ? -n : n);
        } else if (arg == "--name") {
            if (value.empty()) return fail("the source name must not be empty");
            if (value.size() > kMaxNameBytes) return fail("the source name is longer than 200 bytes");
            for (unsigned char c : value) {
                if (c < 0x20 || c == 0x7f) return fail("the source name must not contain control characters");
            }
            o.name = value;
        } else if (arg == "--groups") {
            o.groups = value;
        } else if (arg == "--size") {
            if (!ParseSize(value, &o.width, &o.height, &why)) return fail("bad --size '" + value + "': " + why);
        } else if (arg == "--rate") {
            if (!ParseRate(value, &o.rate_n, &o.rate_d, &why)) return fail("bad --rate '" + value + "': " + why);
        } else if (arg == "--fourcc") {
            o.fourcc = FourccFromName(value);
            if (!o.fourcc)
                return fail("bad --fourcc '" + value +
                            "': expected one of UYVY, UYVA, P216, PA16, YV12, I420, NV12, BGRA, BGRX, RGBA, RGBX");
        } else if (arg == "--audio-rate") {
            if (!ParseInt(value, 8000, 192000, &n)) return fail("bad --audio-rate '" + value + "': expected 8000 to 192000 Hz");
            o.audio_rate = static_cast<int>(n);
        } else if (arg == "--audio-channels") {
            if (!ParseInt(value, 1, 16, &n)) return fail("bad --audio-channels '" + value + "': expected 1 to 16");
            o.audio_channels = static_cast<int>(n);
        } else if (arg == "--tone") {
            if (!ParseDecimal(value, &v) || v < 20 || v > 20000)
                return fail("bad --tone '" + value + "': expected 20 to 20000 Hz");
            o.tone_hz = v;
        } else if (arg == "--frames") {
            if (!ParseInt(value, 1, int64_t{1} << 40, &n)) return fail("bad --frames '" + value + "': expected a whole number above 0");
            o.frames = n;
        } else if (arg == "--duration") {
            if (!ParseDecimal(value, &v) || v <= 0 || v > 1e7)
                return fail("bad --duration '" + value + "': expected seconds above 0 (2, 0.5)");
            o.duration = v;
        }
    }
    if (o.help || o.version) {
        r.ok = true;
        return r;
    }
    // Checks that involve more than one option.
    const std::string code = FourccName(o.fourcc);
    if (IsYuv(o.fourcc) && o.width % 2 != 0)
        return fail("the width must be even for " + code + " (" + std::to_string(o.width) + " is odd)");
    if (IsQuarterChroma(o.fourcc) && o.height % 2 != 0)
        return fail("the height must be even for " + code + " (" + std::to_string(o.height) + " is odd)");
    if (o.av_offset_ms != 0 && !o.sync) return fail("--av-offset-ms needs --sync");
    if (o.audio && o.tone_hz * 2 >= o.audio_rate)
        return fail("the tone must be below half the audio sample rate");
    r.ok = true;
    return r;
}

std::string Usage(const std::string& program) {
    return "Usage: " + program +
           " [options]\n"
           "Sends a moving test picture as an NDI source until Ctrl-C (or the frame limit).\n"
           "\n"
           "  -n, --name NAME          source name (default \"Orvelin Test Source\")\n"
           "      --groups LIST        groups to advertise in (comma-separated)\n"
           "  -s, --size WxH           picture size, or sd, ntsc, 720p, 1080p, 2160p, 4k (default 1280x720)\n"
           "  -r, --rate RATE          frames per second: 25, 29.97, 59.94, 30000/1001, 60000/1001 (default 30000/1001)\n"
           "  -f, --fourcc CODE        UYVY, UYVA, P216, PA16, YV12, I420, NV12, BGRA, BGRX, RGBA, RGBX (default UYVY)\n"
           "  -a, --audio              send a tone (32-bit float, planar)\n"
           "      --audio-rate HZ      sample rate (default 48000)\n"
           "      --audio-channels N   channels, 1 to 16 (default 2)\n"
           "      --tone HZ            tone frequency (default 1000) at -20 dBFS\n"
           "  -m, --metadata           send a metadata frame with every picture\n"
           "      --sync               sync marks once a second: a white flash and a tone burst (turns on --audio)\n"
           "      --av-offset-ms MS    move the bursts against the flashes, -450 to 450 (positive: audio later)\n"
           "  -c, --frames N           stop after N frames\n"
           "  -d, --duration SECONDS   stop after this many seconds of frames\n"
           "  -h, --help               this text\n"
           "      --version            the version\n"
           "      --                   the end of the options\n"
           "\n"
           "Prints connections and tally changes as they happen. Exit status: 0 when done,\n"
           "1 when the runtime cannot send, 2 for bad options. When the reader of its output\n"
           "goes away (a closed pipe), it withdraws the source and ends by SIGPIPE.\n";
}

}  // namespace orvelin::source
