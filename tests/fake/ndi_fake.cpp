/*
 * Implements the NDIlib_ C functions over one process-wide State guarded by a single mutex, so
 * tests can script what the console sees and then check how it called in. Setters in namespace
 * ndifake fill the state with sources, queued frames, failures, hangs and a wait cap, and getters
 * read the counters back. Most of the find and receive functions record their names in call order.
 * Waits block on one condition variable that SetSources, SignalSourcesChanged and PushFrame
 * notify. Each video buffer handed out stays in a map keyed by its data pointer until it is freed,
 * which is how leaks and bad frees are counted.
 */
#include "ndi_fake.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ndifake {
namespace {

// The strings are held through unique_ptr, so the name and address pointers in array stay valid
// while strings grows, until the next listing or the destroy.
struct FinderObj {
    std::vector<NDIlib_source_t> array;
    std::vector<std::unique_ptr<std::string>> strings;
};

struct ReceiverObj {};

struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;
    bool initOk = true;

    bool findCreateFails = false;
    std::vector<Source> sources;
    // Raised by every source change. A finder's wait returns true only when this differs from the
    // version it last reported.
    uint64_t sourcesVersion = 0;
    std::map<FinderObj*, uint64_t> finderSeen;  // version each finder has reported
    // An extra sleep before the wait begins, taken with the lock released.
    DWORD findHangMs = 0;
    // 0 means no cap.
    DWORD maxWaitMs = 0;

    bool recvCreateFails = false;
    DWORD recvCreateDelayMs = 0;
    std::deque<Frame> frames;
    DWORD captureHangMs = 0;
    int liveReceivers = 0;
    NDIlib_recv_create_v3_t lastCreate{};
    std::optional<std::string> lastConnectName;
    bool lastConnectHadAddress = false;
    int tallyCalls = 0;
    NDIlib_tally_t lastTally{};
    int videoCaptured = 0;
    int videoFreed = 0;
    int badFrees = 0;
    int capturesWithOtherRecords = 0;
    // Keyed by the data pointer the caller receives, so each free can be matched to its capture.
    std::map<const uint8_t*, std::unique_ptr<std::vector<uint8_t>>> outstanding;
};

// A function-local static, so one state exists before the first call and is shared by every
// thread.
State& S() {
    static State state;
    return state;
}

void Record(const char* name) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().calls.emplace_back(name);
}

}  // namespace

// Rows are stride bytes long, or xres*4 when stride is 0 or less. Each byte is seed*31 + y*7 + x*3
// kept to its low 8 bits, so seed 1 gives 31 at (0,0) and 34 at x = 1. A zero or negative size
// leaves data empty.
Frame MakeVideo(int xres, int yres, int64_t timestamp, int64_t timecode, uint32_t fourcc, uint8_t seed, int stride) {
    Frame f;
    f.type = NDIlib_frame_type_video;
    f.xres = xres;
    f.yres = yres;
    f.fourcc = fourcc;
    f.timestamp = timestamp;
    f.timecode = timecode;
    f.stride = stride;
    int rowBytes = stride > 0 ? stride : xres * 4;
    if (xres > 0 && yres > 0) {
        f.data.resize(static_cast<size_t>(rowBytes) * static_cast<size_t>(yres));
        for (int y = 0; y < yres; ++y) {
            for (int x = 0; x < rowBytes; ++x) {
                f.data[static_cast<size_t>(y) * rowBytes + x] = static_cast<uint8_t>(seed * 31 + y * 7 + x * 3);
            }
        }
    }
    return f;
}

Frame MakeOther(int type) {
    Frame f;
    f.type = type;
    return f;
}

// The mutex and the condition variable are not touched.
void Reset() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.clear();
    s.initOk = true;
    s.findCreateFails = false;
    s.sources.clear();
    s.sourcesVersion = 0;
    s.finderSeen.clear();  // finders of terminated workers are forgotten
    s.findHangMs = 0;
    s.maxWaitMs = 0;
    s.recvCreateFails = false;
    s.recvCreateDelayMs = 0;
    s.liveReceivers = 0;  // receivers of terminated workers are forgotten
    s.frames.clear();
    s.captureHangMs = 0;
    s.lastCreate = NDIlib_recv_create_v3_t{};
    s.lastConnectName.reset();
    s.lastConnectHadAddress = false;
    s.tallyCalls = 0;
    s.lastTally = NDIlib_tally_t{};
    s.videoCaptured = 0;
    s.videoFreed = 0;
    s.badFrees = 0;
    s.capturesWithOtherRecords = 0;
    s.outstanding.clear();
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().calls;
}

// Puts a test's own marker into the call list, so its position among the recorded calls can be
// checked.
void Mark(const std::string& what) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().calls.push_back(what);
}

int CountCalls(const std::string& name) {
    std::lock_guard<std::mutex> lock(S().mu);
    return static_cast<int>(std::count(S().calls.begin(), S().calls.end(), name));
}

void SetMaxWaitMs(DWORD ms) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().maxWaitMs = ms;
}

namespace {
// The caller must hold the lock. With a cap of 50, a 1000 ms wait becomes 50 and a 20 ms wait
// stays 20; a cap of 0 leaves every timeout as given.
uint32_t Capped(uint32_t timeout_ms) {
    DWORD cap = S().maxWaitMs;
    return (cap != 0 && cap < timeout_ms) ? cap : timeout_ms;
}
}  // namespace

void SetInitializeResult(bool ok) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().initOk = ok;
}

void SetFindCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().findCreateFails = fails;
}

// Notifies after releasing the lock, so woken waiters can take it at once.
void SetSources(const std::vector<Source>& sources) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        S().sources = sources;
        ++S().sourcesVersion;
    }
    S().cv.notify_all();
}

// Bumps the version without changing the list, so waiting finders wake and report a change with
// the same sources.
void SignalSourcesChanged() {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        ++S().sourcesVersion;
    }
    S().cv.notify_all();
}

void SetFindWaitHangMs(DWORD ms) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().findHangMs = ms;
}

int LiveFinders() {
    std::lock_guard<std::mutex> lock(S().mu);
    return static_cast<int>(S().finderSeen.size());
}

void SetRecvCreateFails(bool fails) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().recvCreateFails = fails;
}

void SetRecvCreateDelayMs(DWORD ms) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().recvCreateDelayMs = ms;
}

void PushFrame(const Frame& frame) {
    {
        std::lock_guard<std::mutex> lock(S().mu);
        S().frames.push_back(frame);
    }
    S().cv.notify_all();
}

void SetCaptureHangMs(DWORD ms) {
    std::lock_guard<std::mutex> lock(S().mu);
    S().captureHangMs = ms;
}

int QueuedFrames() {
    std::lock_guard<std::mutex> lock(S().mu);
    return static_cast<int>(S().frames.size());
}

int LiveReceivers() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().liveReceivers;
}

NDIlib_recv_create_v3_t LastRecvCreate() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().lastCreate;
}

std::optional<std::string> LastConnectName() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().lastConnectName;
}

bool LastConnectHadAddress() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().lastConnectHadAddress;
}

int TallyCalls() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().tallyCalls;
}

NDIlib_tally_t LastTally() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().lastTally;
}

int VideoCaptured() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().videoCaptured;
}

int VideoFreed() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().videoFreed;
}

int BadFrees() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().badFrees;
}

int OutstandingVideo() {
    std::lock_guard<std::mutex> lock(S().mu);
    return static_cast<int>(S().outstanding.size());
}

int CapturesWithAudioOrMetadataRecord() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().capturesWithOtherRecords;
}

}  // namespace ndifake

using namespace ndifake;

extern "C" {

bool NDIlib_initialize(void) {
    Record("NDIlib_initialize");
    std::lock_guard<std::mutex> lock(S().mu);
    return S().initOk;
}

void NDIlib_destroy(void) { Record("NDIlib_destroy"); }

// A new finder starts at version 0, so its first wait returns true at once if sources were ever
// set.
NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t*) {
    Record("NDIlib_find_create_v2");
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().findCreateFails) return nullptr;
    auto* f = new FinderObj;
    S().finderSeen[f] = 0;
    return reinterpret_cast<NDIlib_find_instance_t>(f);
}

// For example, a finder last saw version 2 and SetSources raises it to 3. The wait wakes, returns
// true and stores 3, so the next wait blocks until another change or the capped timeout.
bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t instance, uint32_t timeout_ms) {
    Record("NDIlib_find_wait_for_sources");
    auto* f = reinterpret_cast<FinderObj*>(instance);
    std::unique_lock<std::mutex> lock(S().mu);
    if (S().findHangMs) {
        DWORD hang = S().findHangMs;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(hang));
        lock.lock();
    }
    // operator[] adds a finder missing from the map, as after Reset, with version 0.
    auto changed = [&] { return S().finderSeen[f] != S().sourcesVersion; };
    S().cv.wait_for(lock, std::chrono::milliseconds(Capped(timeout_ms)), changed);
    if (!changed()) return false;
    S().finderSeen[f] = S().sourcesVersion;
    return true;
}

// Rebuilds this finder's array on each call; a source without a name or address leaves that
// pointer null. With no sources it returns null and sets count to 0.
const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t instance, uint32_t* count) {
    Record("NDIlib_find_get_current_sources");
    auto* f = reinterpret_cast<FinderObj*>(instance);
    std::lock_guard<std::mutex> lock(S().mu);
    f->array.clear();
    f->strings.clear();
    for (const Source& src : S().sources) {
        NDIlib_source_t s{};
        if (src.name) {
            f->strings.push_back(std::make_unique<std::string>(*src.name));
            s.p_ndi_name = f->strings.back()->c_str();
        }
        if (src.address) {
            f->strings.push_back(std::make_unique<std::string>(*src.address));
            s.p_url_address = f->strings.back()->c_str();
        }
        f->array.push_back(s);
    }
    if (count) *count = static_cast<uint32_t>(f->array.size());
    return f->array.empty() ? nullptr : f->array.data();
}

void NDIlib_find_destroy(NDIlib_find_instance_t instance) {
    Record("NDIlib_find_destroy");
    auto* f = reinterpret_cast<FinderObj*>(instance);
    {
        std::lock_guard<std::mutex> lock(S().mu);
        S().finderSeen.erase(f);
    }
    delete f;
}

// The delay is slept with the lock released. The settings are stored even when creation then
// fails, and only a successful create counts as a live receiver.
NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t* settings) {
    Record("NDIlib_recv_create_v3");
    DWORD delay;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        delay = S().recvCreateDelayMs;
    }
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(S().mu);
    if (settings) {
        S().lastCreate = *settings;
    }
    if (S().recvCreateFails) return nullptr;
    ++S().liveReceivers;
    return reinterpret_cast<NDIlib_recv_instance_t>(new ReceiverObj);
}

// Keeps the last connected name, or clears it for a null source or a null name, and records
// whether an address was given.
void NDIlib_recv_connect(NDIlib_recv_instance_t, const NDIlib_source_t* source) {
    Record("NDIlib_recv_connect");
    std::lock_guard<std::mutex> lock(S().mu);
    if (source && source->p_ndi_name) {
        S().lastConnectName = std::string(source->p_ndi_name);
    } else {
        S().lastConnectName.reset();
    }
    S().lastConnectHadAddress = source && source->p_url_address;
}

NDIlib_frame_type_e NDIlib_recv_capture_v2(NDIlib_recv_instance_t, NDIlib_video_frame_v2_t* video,
                                           NDIlib_audio_frame_v2_t* audio, NDIlib_metadata_frame_t* metadata,
                                           uint32_t timeout_ms) {
    Record("NDIlib_recv_capture_v2");
    std::unique_lock<std::mutex> lock(S().mu);
    // Counted whenever an audio or metadata pointer is passed, even though only video frames are
    // ever filled in.
    if (audio || metadata) ++S().capturesWithOtherRecords;
    if (S().captureHangMs) {
        DWORD hang = S().captureHangMs;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(hang));
        lock.lock();
    }
    S().cv.wait_for(lock, std::chrono::milliseconds(Capped(timeout_ms)), [] { return !S().frames.empty(); });
    // A timeout with an empty queue reports no frame.
    if (S().frames.empty()) return NDIlib_frame_type_none;
    Frame f = std::move(S().frames.front());
    S().frames.pop_front();
    if (f.type == NDIlib_frame_type_video) {
        // The frame is already popped, so a video frame captured without a video pointer is
        // dropped.
        if (!video) return NDIlib_frame_type_none;
        auto buffer = std::make_unique<std::vector<uint8_t>>(std::move(f.data));
        if (buffer->empty()) buffer->resize(16);  // a valid pointer even for empty pictures
        NDIlib_video_frame_v2_t v{};
        v.xres = f.xres;
        v.yres = f.yres;
        v.FourCC = static_cast<NDIlib_FourCC_video_type_e>(f.fourcc);
        // Every frame reports 60/1 progressive, whatever it was made with.
        v.frame_rate_N = 60;
        v.frame_rate_D = 1;
        v.frame_format_type = NDIlib_frame_format_type_progressive;
        v.timecode = f.timecode;
        v.timestamp = f.timestamp;
        v.line_stride_in_bytes = f.stride;
        v.p_data = buffer->data();
        S().outstanding[buffer->data()] = std::move(buffer);
        ++S().videoCaptured;
        *video = v;
    }
    // Audio and metadata frames return their type without filling any output.
    return static_cast<NDIlib_frame_type_e>(f.type);
}

void NDIlib_recv_free_video_v2(NDIlib_recv_instance_t, const NDIlib_video_frame_v2_t* video) {
    Record("NDIlib_recv_free_video_v2");
    std::lock_guard<std::mutex> lock(S().mu);
    // A null frame, or a pointer not outstanding (such as a second free of the same frame), counts
    // as a bad free.
    auto it = video ? S().outstanding.find(video->p_data) : S().outstanding.end();
    if (it == S().outstanding.end()) {
        ++S().badFrees;
        return;
    }
    S().outstanding.erase(it);
    ++S().videoFreed;
}

void NDIlib_recv_free_audio_v2(NDIlib_recv_instance_t, const NDIlib_audio_frame_v2_t*) { Record("NDIlib_recv_free_audio_v2"); }

void NDIlib_recv_free_metadata(NDIlib_recv_instance_t, const NDIlib_metadata_frame_t*) { Record("NDIlib_recv_free_metadata"); }

bool NDIlib_recv_set_tally(NDIlib_recv_instance_t, const NDIlib_tally_t* tally) {
    Record("NDIlib_recv_set_tally");
    std::lock_guard<std::mutex> lock(S().mu);
    ++S().tallyCalls;
    if (tally) S().lastTally = *tally;
    return true;
}

void NDIlib_recv_get_performance(NDIlib_recv_instance_t, NDIlib_recv_performance_t* total,
                                 NDIlib_recv_performance_t* dropped) {
    if (total) *total = NDIlib_recv_performance_t{};
    if (dropped) *dropped = NDIlib_recv_performance_t{};
}

int NDIlib_recv_get_no_connections(NDIlib_recv_instance_t) { return 1; }

void NDIlib_recv_destroy(NDIlib_recv_instance_t instance) {
    Record("NDIlib_recv_destroy");
    {
        std::lock_guard<std::mutex> lock(S().mu);
        --S().liveReceivers;
    }
    delete reinterpret_cast<ReceiverObj*>(instance);
}

// The send functions do nothing: creation gives null, tally gives false and the connection count
// is 0.
NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t*) { return nullptr; }
void NDIlib_send_send_video_v2(NDIlib_send_instance_t, const NDIlib_video_frame_v2_t*) {}
void NDIlib_send_send_audio_v2(NDIlib_send_instance_t, const NDIlib_audio_frame_v2_t*) {}
void NDIlib_send_send_metadata(NDIlib_send_instance_t, const NDIlib_metadata_frame_t*) {}
bool NDIlib_send_get_tally(NDIlib_send_instance_t, NDIlib_tally_t*, uint32_t) { return false; }
int NDIlib_send_get_no_connections(NDIlib_send_instance_t, uint32_t) { return 0; }
void NDIlib_send_destroy(NDIlib_send_instance_t) {}

}  // extern "C"
