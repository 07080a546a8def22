// The current picture as a PNG file, written by stb_image_write on a thread
// of its own so that receiving never waits for the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvelin::monitor {

// Writes a BGRA picture (rows `stride` bytes apart) as an RGB PNG. False,
// with the reason, when the file cannot be written. `scratch` holds the RGB
// rows; keeping it from one call to the next saves making it anew.
bool WritePng(const std::string& path, const uint8_t* bgra, int width, int height, int stride, std::string* error,
              std::vector<uint8_t>* scratch);

class SnapshotWriter {
public:
    explicit SnapshotWriter(std::string path);
    ~SnapshotWriter() { Finish(); }
    // Writes what is pending, then ends the thread.
    void Finish();
    SnapshotWriter(const SnapshotWriter&) = delete;
    SnapshotWriter& operator=(const SnapshotWriter&) = delete;

    // Copies the picture and hands it to the thread; a picture still waiting is replaced.
    void Offer(const uint8_t* bgra, int width, int height, int stride);
    // Pictures written, and the last failure ("" when none). Called by the receiving thread.
    int Written();
    std::string Failure();
    // Milliseconds the last write took.
    double LastWriteMs();

private:
    void Run();

    const std::string path_;
    std::mutex m_;
    std::condition_variable cv_;
    // Written by Offer (receiving thread) and Run (writer thread), under m_:
    std::vector<uint8_t> pending_;
    int width_ = 0, height_ = 0;
    bool has_pending_ = false, stop_ = false;
    int written_ = 0;
    std::string failure_;
    double last_ms_ = 0;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace orvelin::monitor
