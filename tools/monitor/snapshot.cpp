#include "snapshot.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

namespace {

// stb_image_write's own deflate is slow on large pictures; zlib at its
// fastest level does the compression instead. The result is freed by stb.
unsigned char* ZlibCompress(unsigned char* data, int data_len, int* out_len, int /*quality*/) {
    uLongf size = compressBound(static_cast<uLong>(data_len));
    unsigned char* out = static_cast<unsigned char*>(std::malloc(size));
    if (!out) return nullptr;
    if (compress2(out, &size, data, static_cast<uLong>(data_len), Z_BEST_SPEED) != Z_OK) {
        std::free(out);
        return nullptr;
    }
    *out_len = static_cast<int>(size);
    return out;
}

}  // namespace

#define STBIW_ZLIB_COMPRESS ZlibCompress
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace orvelin::monitor {

bool WritePng(const std::string& path, const uint8_t* bgra, int width, int height, int stride, std::string* error,
              std::vector<uint8_t>* scratch) {
    if (!bgra || width <= 0 || height <= 0) {
        *error = "no picture";
        return false;
    }
    std::vector<uint8_t>& rgb = *scratch;
    rgb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = bgra + static_cast<size_t>(y) * static_cast<size_t>(stride);
        uint8_t* d = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
        for (int x = 0; x < width; ++x, s += 4, d += 3) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
        }
    }
    // One filter for every row ("up": the bars repeat from row to row) instead
    // of trying all five on each.
    stbi_write_force_png_filter = 2;
    if (!stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

SnapshotWriter::SnapshotWriter(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}

void SnapshotWriter::Finish() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
}

void SnapshotWriter::Offer(const uint8_t* bgra, int width, int height, int stride) {
    std::lock_guard<std::mutex> lock(m_);
    pending_.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y)
        std::memcpy(pending_.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4,
                    bgra + static_cast<size_t>(y) * static_cast<size_t>(stride), static_cast<size_t>(width) * 4);
    width_ = width;
    height_ = height;
    has_pending_ = true;
    cv_.notify_one();
}

int SnapshotWriter::Written() {
    std::lock_guard<std::mutex> lock(m_);
    return written_;
}

std::string SnapshotWriter::Failure() {
    std::lock_guard<std::mutex> lock(m_);
    return failure_;
}

double SnapshotWriter::LastWriteMs() {
    std::lock_guard<std::mutex> lock(m_);
    return last_ms_;
}

void SnapshotWriter::Run() {
    std::vector<uint8_t> picture, rgb;
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return has_pending_ || stop_; });
        if (!has_pending_) return;
        picture.swap(pending_);
        const int w = width_, h = height_;
        has_pending_ = false;
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        const bool ok = WritePng(path_, picture.data(), w, h, w * 4, &error, &rgb);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        lock.lock();
        last_ms_ = ms;
        if (ok) ++written_;
        else failure_ = error;
    }
}

}  // namespace orvelin::monitor
