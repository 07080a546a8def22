// A pool of frame buffers: once running, frames reuse buffers instead of
// allocating. A buffer is taken with Acquire and given back with Release by
// its address; buffers are never initialised (every byte is written before use).
// A large buffer lies in huge pages where the system gives them on request
// (Linux): its first use then takes a few page faults instead of one every
// 4 KiB, which for a new 2160p picture took some 60 ms here and held up the
// frames behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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
            if (!Allocate(spare, size)) return nullptr;
            best = spare;
        }
        best->used = true;
        return best->data;
    }

    // Gives a buffer back; false when the address is not one of ours in use.
    bool Release(const void* p) {
        if (!p) return false;
        std::lock_guard<std::mutex> lock(m_);
        for (Buf& b : bufs_) {
            if (b.used && b.data == p) {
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
        uint8_t* data = nullptr;  // in mem: where the buffer begins
        size_t capacity = 0;
        bool used = false;
    };

    static constexpr size_t kHugePage = size_t{2} << 20;

    static bool Allocate(Buf* b, size_t size) {
        b->data = nullptr;
        b->capacity = 0;
        size_t extra = 0;
#if defined(__linux__)
        if (size >= kHugePage) extra = kHugePage;  // room to begin on a huge page
#endif
        b->mem.reset(new (std::nothrow) uint8_t[size + extra + (size ? 0 : 1)]);
        if (!b->mem) return false;
        b->data = b->mem.get();
#if defined(__linux__)
        if (extra) {
            const uintptr_t at = (reinterpret_cast<uintptr_t>(b->data) + kHugePage - 1) & ~(kHugePage - 1);
            b->data = reinterpret_cast<uint8_t*>(at);
            madvise(b->data, size & ~(kHugePage - 1), MADV_HUGEPAGE);  // a hint: without it, small pages
        }
#endif
        b->capacity = size;
        return true;
    }
    mutable std::mutex m_;
    std::vector<Buf> bufs_;  // guarded by m_
};

}  // namespace ndirt::transport
