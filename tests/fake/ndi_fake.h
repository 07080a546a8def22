// A scriptable stand-in for the NDI runtime, linked into the console's tests
// in place of the real library. Tests script what the runtime reports and
// observe every call the program makes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"

namespace ndifake {

struct Source {
    std::optional<std::string> name;     // nullopt: a null name pointer
    std::optional<std::string> address;  // nullopt: a null address pointer
};

struct Frame {
    int type = NDIlib_frame_type_video;  // any value, handed back as the frame type
    int xres = 0;
    int yres = 0;
    uint32_t fourcc = NDIlib_FourCC_video_type_BGRA;
    int64_t timecode = 0;
    int64_t timestamp = 0;
    int stride = 0;  // line_stride_in_bytes as handed over
    std::vector<uint8_t> data;
};

// A video frame of xres x yres in 32-bit pixels whose bytes follow a pattern
// that depends on seed, with rows padded to `stride` bytes (0: packed).
Frame MakeVideo(int xres, int yres, int64_t timestamp, int64_t timecode = 0,
                uint32_t fourcc = NDIlib_FourCC_video_type_BGRA, uint8_t seed = 1, int stride = 0);
Frame MakeOther(int type);

// Everything back to the defaults: initialise succeeds, no sources, finder and
// receiver creation succeed, nothing queued, no calls recorded.
void Reset();

// --- calls -----------------------------------------------------------------
std::vector<std::string> Calls();  // function names, in call order
// Puts a marker of the test's own into the call record.
void Mark(const std::string& what);
int CountCalls(const std::string& name);

// Caps every runtime wait (finder wait, capture) at this many ms, so tests
// whose workers stop often need not sit out full time-outs (0: no cap).
void SetMaxWaitMs(DWORD ms);

// --- start-up --------------------------------------------------------------
void SetInitializeResult(bool ok);

// --- finder ----------------------------------------------------------------
void SetFindCreateFails(bool fails);
// Replaces the current sources and reports a change to the next wait.
void SetSources(const std::vector<Source>& sources);
// Reports a change without changing the sources.
void SignalSourcesChanged();
// Makes every finder wait block this long, whatever its time-out (0: off).
void SetFindWaitHangMs(DWORD ms);
// How many finders exist now.
int LiveFinders();

// --- receiver --------------------------------------------------------------
void SetRecvCreateFails(bool fails);
// Makes receiver creation take this long (0: at once).
void SetRecvCreateDelayMs(DWORD ms);
// Queues a frame for the next capture of any receiver.
void PushFrame(const Frame& frame);
// Makes every capture block this long, whatever its time-out (0: off).
void SetCaptureHangMs(DWORD ms);
int QueuedFrames();
int LiveReceivers();
NDIlib_recv_create_v3_t LastRecvCreate();  // the settings, pointers nulled
std::optional<std::string> LastConnectName();
bool LastConnectHadAddress();
int TallyCalls();
NDIlib_tally_t LastTally();
int VideoCaptured();
int VideoFreed();
int BadFrees();          // frees of frames not out, or freed twice
int OutstandingVideo();  // captured and not yet freed
int CapturesWithAudioOrMetadataRecord();

}  // namespace ndifake
