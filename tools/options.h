// Command line of orvelin-source: what to send and for how long.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvelin::source {

struct Options {
    std::string name = "Orvelin Test Source";
    std::string groups;  // empty: the runtime's default groups
    int width = 1280;
    int height = 720;
    int rate_n = 30000;  // frame rate as N/D frames per second
    int rate_d = 1001;
    uint32_t fourcc = 0x59565955;  // UYVY
    bool audio = false;
    int audio_rate = 48000;
    int audio_channels = 2;
    double tone_hz = 1000.0;
    bool metadata = false;
    bool sync = false;      // sync marks: a flash and a tone burst once a second (turns the audio on)
    int av_offset_ms = 0;   // the bursts moved by this much against the flashes
    int64_t frames = 0;     // stop after this many frames; 0: no limit
    double duration = 0.0;  // stop after this many seconds of frames; 0: no limit
    bool help = false;
    bool version = false;
};

struct ParseResult {
    bool ok = false;
    std::string error;  // what was wrong, when !ok
    Options options;
};

// Parses the arguments that follow the program name.
ParseResult ParseOptions(const std::vector<std::string>& args);

// The usage text, for --help and after an error.
std::string Usage(const std::string& program);

// The number of frames to send (from --frames and --duration), 0 for no limit.
int64_t FrameLimit(const Options& o);

// Four-character codes by name ("UYVY"); 0 for none.
uint32_t FourccFromName(const std::string& name);
std::string FourccName(uint32_t fourcc);

// "29.97", "30", "12.5": the rate for people.
std::string RateText(int n, int d);

}  // namespace orvelin::source
