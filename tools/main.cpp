// orvelin-source: a command-line NDI sender of a moving test picture, with an
// optional tone and metadata, built on the runtime's contract. It reports
// connections and tally as they change, and withdraws its advertisement
// before it exits, also on Ctrl-C and SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "Processing.NDI.Lib.h"
#include "convert.h"
#include "options.h"
#include "picture.h"
#include "stdout_reader.h"
#include "tone.h"

using namespace orvelin::source;

namespace {

// Set by the signal or console handler, read by the sending loop.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

#ifdef _WIN32
// Signalled by main once the advertisement is withdrawn; a console that is
// being closed waits for it, because the process ends when the handler returns.
HANDLE g_withdrawn = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type) {
    g_signal.store(static_cast<int>(type) + 1);
    g_stop.store(true);
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        if (g_withdrawn) WaitForSingleObject(g_withdrawn, 5000);
    }
    return TRUE;
}
#endif

extern "C" void OnSignal(int sig) {
    g_signal.store(sig);
    g_stop.store(true);
}

void InstallHandlers() {
#ifdef _WIN32
    g_withdrawn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Ctrl-C, Ctrl-Break and closing the console (Wine turns SIGINT into Ctrl-C).
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    std::signal(SIGTERM, OnSignal);
#else
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A reader of our output that goes away must not end us before we withdraw:
    // it stops the source as SIGINT does, and SIGPIPE ends the process afterwards.
    signal(SIGPIPE, SIG_IGN);
    orvelin::tools::WatchStdoutReader([] { OnSignal(SIGPIPE); });
#endif
}

std::mutex g_print_m;

void Print(const char* format, ...) {
    std::lock_guard<std::mutex> lock(g_print_m);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

const char* OnOff(bool v) { return v ? "on" : "off"; }

// Reports the connection count and the tally whenever they change.
void Watch(NDIlib_send_instance_t sender, const std::atomic<bool>* done) {
    int connections = 0;
    NDIlib_tally_t shown{};
    while (!done->load()) {
        NDIlib_tally_t tally{};
        const bool changed = NDIlib_send_get_tally(sender, &tally, 50);
        const int now = NDIlib_send_get_no_connections(sender, 0);
        if (now != connections) {
            Print("connections: %d\n", now);
            connections = now;
        }
        if (changed && (tally.on_program != shown.on_program || tally.on_preview != shown.on_preview)) {
            Print("tally: program=%s preview=%s\n", OnOff(tally.on_program), OnOff(tally.on_preview));
            shown = tally;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = "orvelin-source";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const ParseResult parsed = ParseOptions(args);
    if (!parsed.ok) {
        std::fprintf(stderr, "%s: %s\n\n%s", program.c_str(), parsed.error.c_str(), Usage(program).c_str());
        return 2;
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::fputs(Usage(program).c_str(), stdout);
        return 0;
    }
    if (o.version) {
        std::printf("%s %s\nCopyright 2026 the Orvelin developers. License: Expat (MIT).\n", program.c_str(),
                    ORVELIN_VERSION);
        return 0;
    }

    InstallHandlers();
    if (!NDIlib_initialize()) {
        std::fprintf(stderr, "%s: the NDI runtime cannot be used on this machine\n", program.c_str());
        return 1;
    }
    NDIlib_send_create_t create{};
    create.p_ndi_name = o.name.c_str();
    create.p_groups = o.groups.empty() ? nullptr : o.groups.c_str();
    create.clock_video = true;
    create.clock_audio = false;  // the audio rides on the video's clock
    NDIlib_send_instance_t sender = NDIlib_send_create(&create);
    if (!sender) {
        std::fprintf(stderr, "%s: cannot create the sender \"%s\" (no free stream port?)\n", program.c_str(), o.name.c_str());
        NDIlib_destroy();
        return 1;
    }

    const std::string code = FourccName(o.fourcc);
    const std::string rate = RateText(o.rate_n, o.rate_d);
    const std::string caption = std::to_string(o.width) + "X" + std::to_string(o.height) + " " + code + " " + rate;
    TestPicture picture(o.width, o.height, o.rate_n, o.rate_d, caption);
    FrameBuffer frame_buffer(o.fourcc, o.width, o.height);
    Tone tone(o.audio_rate, o.audio_channels, o.tone_hz, o.rate_n, o.rate_d);
    const int64_t limit = FrameLimit(o);
    if (o.sync) {
        tone.EnableSync(o.av_offset_ms);
        if (!picture.EnableSync()) {
            std::fprintf(stderr, "%s: the picture is too small for sync marks\n", program.c_str());
            NDIlib_send_destroy(sender);
            NDIlib_destroy();
            return 2;
        }
    }

    std::string marks;
    if (o.sync) marks = o.av_offset_ms ? ", sync marks (audio " + std::to_string(o.av_offset_ms) + " ms)" : ", sync marks";
    Print("sending \"%s\": %dx%d %s at %d/%d (%s fps)%s%s%s\n", o.name.c_str(), o.width, o.height, code.c_str(), o.rate_n,
          o.rate_d, rate.c_str(), o.audio ? ", tone" : "", o.metadata ? ", metadata" : "", marks.c_str());

    std::atomic<bool> done{false};
    std::thread watcher(Watch, sender, &done);

    int64_t frame = 0;
    for (; !g_stop.load() && (limit == 0 || frame < limit); ++frame) {
        frame_buffer.Update(picture.Data(), picture.Draw(frame));
        const int64_t timecode = FrameTime100ns(frame, o.rate_n, o.rate_d);

        NDIlib_video_frame_v2_t video{};
        video.xres = o.width;
        video.yres = o.height;
        video.FourCC = static_cast<NDIlib_FourCC_video_type_e>(o.fourcc);
        video.frame_rate_N = o.rate_n;
        video.frame_rate_D = o.rate_d;
        video.picture_aspect_ratio = 0.0f;
        video.frame_format_type = NDIlib_frame_format_type_progressive;
        video.timecode = timecode;
        video.p_data = frame_buffer.Data();
        video.line_stride_in_bytes = frame_buffer.Stride();
        NDIlib_send_send_video_v2(sender, &video);  // waits for the frame's time

        if (o.audio) {
            NDIlib_audio_frame_v2_t audio{};
            audio.sample_rate = tone.SampleRate();
            audio.no_channels = tone.Channels();
            audio.no_samples = tone.Fill(frame);
            audio.timecode = timecode;
            audio.p_data = tone.Data();
            audio.channel_stride_in_bytes = audio.no_samples * 4;
            NDIlib_send_send_audio_v2(sender, &audio);
        }
        if (o.metadata) {
            std::string text = "<orvelin_frame number=\"" + std::to_string(frame) + "\" timecode=\"" +
                               Timecode(frame, o.rate_n, o.rate_d) + "\"/>";
            NDIlib_metadata_frame_t meta{};
            meta.length = static_cast<int>(text.size() + 1);
            meta.timecode = timecode;
            meta.p_data = &text[0];
            NDIlib_send_send_metadata(sender, &meta);
        }
    }

    done.store(true);
    watcher.join();
    NDIlib_send_destroy(sender);  // says goodbye on the network
    if (g_signal.load() != 0)
        Print("stopped: withdrawn after %lld frames\n", static_cast<long long>(frame));
    else
        Print("done: withdrawn after %lld frames\n", static_cast<long long>(frame));
    NDIlib_destroy();
#ifdef _WIN32
    if (g_withdrawn) SetEvent(g_withdrawn);
#endif
    orvelin::tools::ExitIfStdoutReaderGone();
    return 0;
}
