// A pool of frame buffers: once running, frames reuse buffers instead of
// allocating. A buffer is taken with Acquire and given back with Release by
// its address; buffers are never initialised (every byte is written before use).
// A large buffer lies in huge pages where the system gives them on request
// (Linux): its first use then takes a few page faults instead of one every
// 4 KiB, which for a new 2160p picture took some 60 ms here and held up the
// frames behind it.
// Optionally the pool holds at most a limit of bytes (a buffer that would go
// over is not made), and gives back free buffers above a size (what a
// receiver kept for pictures far larger than the ones it now receives).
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

    // A buffer of at least `size` bytes, or null when memory runs out or the
    // buffer would take the pool over its limit.
    uint8_t* Acquire(size_t size) {
        std::lock_guard<std::mutex> lock(m_);
        Buf* best = nullptr;
        for (Buf& b : bufs_) {
            if (!b.used && b.capacity >= size && (!best || b.capacity < best->capacity)) best = &b;
        }
        if (!best) {
            if (limit_ && !MakeRoom(size)) return nullptr;
            Buf* spare = nullptr;  // the largest free one (MakeRoom may have given some back)
            for (Buf& b : bufs_) {
                if (!b.used && (!spare || b.capacity > spare->capacity)) spare = &b;
            }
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
        for (size_t i = 0; i < bufs_.size(); ++i) {
            Buf& b = bufs_[i];
            if (b.used && b.data == p) {
                b.used = false;
                if (keep_ && b.capacity > keep_) bufs_.erase(bufs_.begin() + static_cast<std::ptrdiff_t>(i));
                return true;
            }
        }
        return false;
    }

    // The most bytes the pool's buffers may hold together (0: no limit).
    void SetLimit(size_t bytes) {
        std::lock_guard<std::mutex> lock(m_);
        limit_ = bytes;
    }
    // Free buffers above `bytes` are given back to the system, now and when
    // they are released (0: every buffer is kept).
    void KeepAtMost(size_t bytes) {
        std::lock_guard<std::mutex> lock(m_);
        keep_ = bytes;
        if (keep_) GiveBack([this](const Buf& b) { return b.capacity > keep_; });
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

    size_t Total() const {
        size_t n = 0;
        for (const Buf& b : bufs_) n += b.capacity;
        return n;
    }
    template <class Pred>
    void GiveBack(Pred pred) {
        for (size_t i = bufs_.size(); i-- > 0;) {
            if (!bufs_[i].used && pred(bufs_[i])) bufs_.erase(bufs_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Room within the limit for a new buffer of `size` (in place of a free
    // one): free buffers given back, the largest first, until it fits.
    bool MakeRoom(size_t size) {
        if (size > limit_) return false;  // never: keep what there is
        for (;;) {
            const size_t total = Total();
            size_t free_largest = 0, at = 0;
            for (size_t i = 0; i < bufs_.size(); ++i) {
                if (!bufs_[i].used && bufs_[i].capacity >= free_largest) free_largest = bufs_[i].capacity, at = i + 1;
            }
            // A free buffer is grown in place: its bytes are replaced.
            if (total - free_largest <= limit_ - size) return true;
            if (at == 0) return false;
            bufs_.erase(bufs_.begin() + static_cast<std::ptrdiff_t>(at - 1));
        }
    }

    static bool Allocate(Buf* b, size_t size) {
        b->mem.reset();  // the old bytes first: never both at once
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
    size_t limit_ = 0;       // guarded by m_
    size_t keep_ = 0;        // guarded by m_
};

}  // namespace ndirt::transport
