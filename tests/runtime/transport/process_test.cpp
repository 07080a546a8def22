// Senders in other processes, in a network namespace of the test's own:
// connecting by name through discovery, and a sender killed in the middle of
// a frame, then replaced by a new one of the same name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Processing.NDI.Lib.h"
#include "helpers.h"
#include "net/tcp.h"
#include "transport/receiver.h"
#include "transport/ring.h"

using namespace testing_transport;

namespace {

// A sender helper process; killed when it goes out of scope.
class SenderProcess {
public:
    // config_dir: the helper's NDI_CONFIG_DIR (its settings), or none.
    SenderProcess(const std::string& name, int first_port, const std::string& config_dir = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            if (!config_dir.empty()) setenv("NDI_CONFIG_DIR", config_dir.c_str(), 1);
            std::string port = std::to_string(first_port);
            execl(SENDER_HELPER, SENDER_HELPER, name.c_str(), port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        from_ = out[0];
    }
    ~SenderProcess() {
        Kill();
        if (from_ >= 0) close(from_);
    }
    // The "ready PORT NAME" line, or "" after the time-out.
    std::string Ready(int ms) {
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(from_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }
    pid_t Pid() const { return pid_; }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int from_ = -1;
};

std::string FullNameOf(const std::string& ready) {
    // "ready PORT FULL NAME"
    size_t a = ready.find(' ');
    size_t b = a == std::string::npos ? a : ready.find(' ', a + 1);
    return b == std::string::npos ? std::string() : ready.substr(b + 1);
}

// The shared-memory rings that process `pid` holds (memory files without a
// name: they show only among its descriptors).
int RingsOf(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    const std::string start = std::string("/memfd:") + ndirt::transport::kRingPrefix;
    int n = 0;
    DIR* d = opendir(fds.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        char target[256] = {};
        const ssize_t len = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len > 0 && std::strncmp(target, start.c_str(), start.size()) == 0) ++n;
    }
    closedir(d);
    return n;
}

int64_t RingFrames(NDIlib_recv_instance_t r) { return reinterpret_cast<ndirt::transport::Receiver*>(r)->RingFrames(); }

NDIlib_frame_type_e NextEvent(NDIlib_recv_instance_t r, int ms, int* videos) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        NDIlib_video_frame_v2_t v{};
        NDIlib_frame_type_e t = NDIlib_recv_capture_v2(r, &v, nullptr, nullptr, 100);
        if (t == NDIlib_frame_type_video) {
            NDIlib_recv_free_video_v2(r, &v);
            if (videos) ++*videos;
            continue;
        }
        if (t != NDIlib_frame_type_none) return t;
    }
    return NDIlib_frame_type_none;
}

// A settings folder of the test's own holding one ndi-config.v1.json; the file
// and the folder go when the object does, also when an assertion ends the test.
class TempSettings {
public:
    explicit TempSettings(const char* json) {
        char templ[] = "/tmp/orvelin-transport-XXXXXX";
        if (!mkdtemp(templ)) return;
        dir_ = templ;
        if (FILE* f = fopen(File().c_str(), "w")) {
            fputs(json, f);
            fclose(f);
            ok_ = true;
        }
    }
    ~TempSettings() {
        RemoveFile();
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    TempSettings(const TempSettings&) = delete;
    TempSettings& operator=(const TempSettings&) = delete;
    bool ok() const { return ok_; }
    const char* dir() const { return dir_.c_str(); }
    // The folder stays, empty: default settings from then on.
    void RemoveFile() {
        if (!dir_.empty()) unlink(File().c_str());
    }

private:
    std::string File() const { return dir_ + "/ndi-config.v1.json"; }
    std::string dir_;
    bool ok_ = false;
};

}  // namespace

TEST(Process, ReceiverFindsASenderByName) {
    ASSERT_TRUE(NDIlib_initialize());
    SenderProcess sender("ByName", 5961);
    std::string ready = sender.Ready(10000);
    ASSERT_FALSE(ready.empty());
    const std::string name = FullNameOf(ready);
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_ndi_name = name.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    c.bandwidth = NDIlib_recv_bandwidth_lowest;  // small pictures made by the sender
    RecvPtr recv(NDIlib_recv_create_v3(&c));
    NDIlib_video_frame_v2_t v{};
    ASSERT_EQ(CaptureUntil(recv.get(), NDIlib_frame_type_video, &v, nullptr, nullptr, 15000), NDIlib_frame_type_video);
    EXPECT_LE(v.xres, 640);
    NDIlib_recv_free_video_v2(recv.get(), &v);
    EXPECT_EQ(NDIlib_recv_get_no_connections(recv.get()), 1);
    NDIlib_destroy();
}

TEST(Process, SenderKilledMidFrameThenReplaced) {
    ASSERT_TRUE(NDIlib_initialize());
    auto first = std::make_unique<SenderProcess>("Killed", 5961);
    std::string ready = first->Ready(10000);
    ASSERT_FALSE(ready.empty());
    const std::string name = FullNameOf(ready);
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_ndi_name = name.c_str();
    c.color_format = NDIlib_recv_color_format_BGRX_BGRA;
    RecvPtr recv(NDIlib_recv_create_v3(&c));
    // Pictures flow; both on this machine, they come through the sender's
    // ring once it is made (off the sender's send thread) and accepted.
    int videos = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((videos < 3 || RingFrames(recv.get()) == 0) && std::chrono::steady_clock::now() < end)
        NextEvent(recv.get(), 200, &videos);
    ASSERT_GE(videos, 3);
    EXPECT_GT(RingFrames(recv.get()), 0);
    const pid_t first_pid = first->Pid();
    EXPECT_EQ(RingsOf(first_pid), 1);

    first->Kill();  // nearly always in the middle of a 33 MB picture
    EXPECT_EQ(NextEvent(recv.get(), 10000, nullptr), NDIlib_frame_type_error);
    EXPECT_EQ(NDIlib_recv_get_no_connections(recv.get()), 0);

    // A new sender of the same name, on another port: found again by name.
    SenderProcess second("Killed", 5971);
    ready = second.Ready(10000);
    ASSERT_EQ(FullNameOf(ready), name);
    videos = 0;
    EXPECT_EQ(NextEvent(recv.get(), 20000, &videos), NDIlib_frame_type_status_change);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (videos < 3 && std::chrono::steady_clock::now() < end) NextEvent(recv.get(), 200, &videos);
    EXPECT_GE(videos, 3);
    NDIlib_recv_performance_t total{};
    NDIlib_recv_get_performance(recv.get(), &total, nullptr);
    EXPECT_GE(total.video_frames, 6);
    // The killed sender's ring went with it; the new one has its own.
    EXPECT_EQ(RingsOf(first_pid), 0);
    EXPECT_EQ(RingsOf(second.Pid()), 1);
    NDIlib_destroy();
}

// A sender whose settings name another machine does not share a ring with
// this one, even though both run here: its pictures come over TCP.
TEST(Process, AnotherMachineNameGetsNoRing) {
    ASSERT_TRUE(NDIlib_initialize());
    TempSettings settings("{\"ndi\": {\"machinename\": \"OTHERBOX\"}}");
    ASSERT_TRUE(settings.ok());
    SenderProcess sender("Elsewhere", 5981, settings.dir());
    std::string ready = sender.Ready(10000);
    ASSERT_FALSE(ready.empty());
    const std::string name = FullNameOf(ready);
    EXPECT_EQ(name, "OTHERBOX (Elsewhere)");
    NDIlib_recv_create_v3_t c{};
    c.source_to_connect_to.p_ndi_name = name.c_str();
    c.color_format = NDIlib_recv_color_format_fastest;
    RecvPtr recv(NDIlib_recv_create_v3(&c));
    int videos = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (videos < 3 && std::chrono::steady_clock::now() < end) NextEvent(recv.get(), 200, &videos);
    EXPECT_GE(videos, 3);
    EXPECT_EQ(RingFrames(recv.get()), 0);
    EXPECT_EQ(RingsOf(sender.Pid()), 0);
    recv.reset();
    NDIlib_destroy();
}

// With adapters.allowed in the settings the stream listens on that address
// only; without, on every address.
TEST(Process, SenderListensOnTheAllowedAdapter) {
    ASSERT_TRUE(NDIlib_initialize());
    TempSettings settings("{\"ndi\": {\"adapters\": {\"allowed\": [\"127.0.0.1\"]}}}");
    ASSERT_TRUE(settings.ok());
    setenv("NDI_CONFIG_DIR", settings.dir(), 1);
    NDIlib_send_create_t c{};
    c.p_ndi_name = "Allowed";
    NDIlib_send_instance_t restricted = NDIlib_send_create(&c);
    ASSERT_NE(restricted, nullptr);
    ndirt::net::IoResult io;
    // In this namespace all of 127/8 is local; only the allowed address answers.
    EXPECT_TRUE(ndirt::net::TcpSocket::Connect("127.0.0.1:5961", 1000, &io).Valid());
    EXPECT_FALSE(ndirt::net::TcpSocket::Connect("127.0.0.2:5961", 1000, &io).Valid());
    settings.RemoveFile();
    c.p_ndi_name = "Everywhere";
    NDIlib_send_instance_t open = NDIlib_send_create(&c);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(ndirt::net::TcpSocket::Connect("127.0.0.2:5962", 1000, &io).Valid());
    NDIlib_send_destroy(open);
    unsetenv("NDI_CONFIG_DIR");
    NDIlib_send_destroy(restricted);
    NDIlib_destroy();
}
