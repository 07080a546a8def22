// A pool of frame buffers: once running, frames reuse buffers instead of
// allocating. A buffer is taken with Acquire and given back with Release by
// its address; buffers are never initialised (every byte is written before use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ndirt::transport {

class BufferPool {
public:
    BufferPool() { bufs_.reserve(32); }
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of at least `size` bytes, or null when memory runs out.
    uint8_t* Acquire(size_t size) {
        std::lock_guard<std::mutex> lock(m_);
        Buf* best = nullptr;
        Buf* spare = nullptr;
        for (Buf& b : bufs_) {
            if (b.used) continue;
            if (b.capacity >= size) {
                if (!best || b.capacity < best->capacity) best = &b;
            } else if (!spare) {
                spare = &b;
            }
        }
        if (!best) {
            if (!spare) {
                bufs_.push_back(Buf{});
                spare = &bufs_.back();
            }
            // Grow the spare buffer (first frames, or a larger picture).
            spare->mem.reset(new (std::nothrow) uint8_t[size ? size : 1]);
            if (!spare->mem) {
                spare->capacity = 0;
                return nullptr;
            }
            spare->capacity = size;
            best = spare;
        }
        best->used = true;
        return best->mem.get();
    }

    // Gives a buffer back; false when the address is not one of ours in use.
    bool Release(const void* p) {
        if (!p) return false;
        std::lock_guard<std::mutex> lock(m_);
        for (Buf& b : bufs_) {
            if (b.used && b.mem.get() == p) {
                b.used = false;
                return true;
            }
        }
        return false;
    }

    // Buffers held (in use or free), and their bytes: what the pool costs.
    size_t Count() const {
        std::lock_guard<std::mutex> lock(m_);
        return bufs_.size();
    }
    size_t Bytes() const {
        std::lock_guard<std::mutex> lock(m_);
        size_t n = 0;
        for (const Buf& b : bufs_) n += b.capacity;
        return n;
    }

private:
    struct Buf {
        std::unique_ptr<uint8_t[]> mem;
        size_t capacity = 0;
        bool used = false;
    };
    mutable std::mutex m_;
    std::vector<Buf> bufs_;  // guarded by m_
};

}  // namespace ndirt::transport
