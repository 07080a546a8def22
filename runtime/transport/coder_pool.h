// The sender's coder: pictures queued by the sending application threads for
// the receivers that were granted compressed pictures, coded once per variant
// (the reduced picture, and the full picture once per rate tier) and handed
// back to the sender, which routes each to the connections of its variant.
//
// It knows nothing of connections or of the sender's packets: a job names
// its picture by an opaque handle that the hooks get back. Jobs of one
// variant are coded in the order they were queued; a variant more than kQueue
// pictures behind loses its oldest waiting picture (counted as dropped).
//
// One picture is coded at a time, its stripes (and its alpha block) in
// parallel: the coder thread takes the pictures in order, and it and the
// helper threads (one thread per CPU the process may use, at least two) each take the
// next stripe that nobody has taken, converting and coding it from its own
// rows with an Encoder of their own. The picture is handed on once all its
// stripes are coded, so pictures leave in the order they came, and the coded
// picture is the same as one Encoder::Encode would make. A helper that the
// system put aside holds up nobody for long: once the coder thread has waited
// about as long as one part took it, it codes the late part too, and whichever
// coding of the part ends first is used (the picture is released only once
// nobody codes any part of it).
//
// A job marked `stream` has its parts handed on one by one as well (the
// `part` hook, in order, each as soon as it and those before it are coded),
// so that they can leave before the picture is whole. Such a picture is coded
// once, at the quality its rate controller chose before coding: its first
// parts may have left already, so it cannot be coded again lower. The
// controller records its size all the same and corrects on the next picture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/jpeg.h"
#include "transport/protocol.h"
#include "transport/tiers.h"

namespace ndirt::transport {

class CoderPool {
public:
    static constexpr size_t kQueue = 2;  // pictures of one variant waiting for the coder

    struct Job {
        void* picture = nullptr;         // the owner's handle of the picture (given back to the hooks)
        const uint8_t* data = nullptr;   // the packed picture, vi.fourcc, vi.xres x vi.yres
        VideoInfo vi;                    // sequence included
        bool low = false;         // the reduced picture of `lowest` receivers
        bool lowest_too = false;  // a full picture that `lowest` receivers get too (none was reduced)
        int tier = 0;             // the full picture's rate tier (tiers.h)
        double target = 0;        // and its rate, bits a second (0: the user's or the default)
        bool stream = false;      // its parts go out as they are coded (Hooks::part)
    };

    struct Hooks {
        // A picture coded, in the layout of codec/coded.h; its header names
        // codec::EightBitFormat(job.vi.fourcc).
        std::function<void(const Job&, const std::vector<uint8_t>& coded)> coded;
        // One part of a `stream` job's picture, in order: stripe s.index of
        // s.stripes (its JPEG image), or the alpha block (its zlib stream).
        // Called by the coder thread before `coded` for the whole picture;
        // a picture whose coding fails after some parts went out gets
        // `uncoded` (or `dropped`) as any other.
        std::function<void(const Job&, const StripeInfo& s, const std::vector<uint8_t>& bytes)> part;
        // A picture that cannot be coded: it goes as it is rather than not at all.
        std::function<void(const Job&)> uncoded;
        // A picture lost: the coder fell behind, could not code it within the
        // rate, or failed while coding it.
        std::function<void()> dropped;
        // The coder is done with the picture of a job (coded, lost or never coded).
        std::function<void(void* picture)> release;
    };

    // `quality` 1..100: every picture at that JPEG quality; 0: chosen by a
    // rate controller per variant, aiming at the job's target, or at
    // `target_mbps`, or at the default for the picture.
    // `threads`: coding threads in all (0: one per CPU that the process may
    // use, by its affinity mask and cgroup quota (transport/cpus.h), at least two).
    CoderPool(int quality, int target_mbps, Hooks hooks, int threads = 0);
    ~CoderPool();
    CoderPool(const CoderPool&) = delete;
    CoderPool& operator=(const CoderPool&) = delete;

    // Queues a job; the pool takes over the caller's reference to job.picture
    // (released through the hooks). The thread starts with the first job.
    void Queue(const Job& job);
    // Stops the thread and releases every waiting job. Nothing is queued afterwards.
    void Stop();

    // Coding threads in all (the coder thread and its helpers).
    int Threads() const { return threads_; }

private:
    void Loop();
    // Codes one picture at `quality` into `out`, its stripes on every thread.
    // `stream`: the job whose parts go out as they are coded (or null).
    bool CodePicture(const pixels::Picture& pic, int quality, std::vector<uint8_t>& out, const Job* stream = nullptr);
    // Hands on (Hooks::part) the parts coded in order since the last call;
    // coder thread only, `lock` holding work_m_ (released while handing on).
    void Emit(std::unique_lock<std::mutex>& lock);
    static constexpr int kMaxParts = codec::kMaxStripes + 1;  // the stripes, then the alpha block
    // The current coding of a picture, guarded by work_m_.
    struct Work {
        pixels::Picture pic;  // the job's picture: valid until Quiet()
        codec::StripePlan plan;
        int quality = 0;
        uint64_t coding = 0;  // which coding this is (a picture may be coded again, lower)
        int tasks = 0;        // parts of the picture
        int next = 0;         // the first part nobody has taken
        int done = 0;
        bool failed = false;
        bool part_done[kMaxParts] = {};
        int winner[kMaxParts] = {};  // the thread whose output holds the part
        int busy = 0;  // parts being coded now, of this coding or of an earlier one
        const Job* stream = nullptr;  // parts handed on as they are coded
        int emitted = 0;              // parts handed on so far
    };
    // Takes and codes parts of the current coding until none is left to
    // take; `lock` holds work_m_ (released while coding).
    void TakeParts(int thread, std::unique_lock<std::mutex>& lock);
    // Codes one part into the thread's own output (no lock held).
    bool CodePart(int thread, const Work& w, int part);
    // Records a part coded by `thread` (under work_m_): the first of a part's
    // codings of the current coding counts; a late one is left aside.
    void Finish(int thread, uint64_t coding, int part, bool ok);
    // Waits until no thread codes a part of the picture any more.
    void Quiet();
    void HelperLoop(int thread);

    const int quality_;
    const int target_mbps_;
    const Hooks hooks_;
    const int threads_;
    // One encoder per thread (the coder thread's first), made with the threads.
    std::vector<std::unique_ptr<codec::Encoder>> encoders_;
    // Each thread's output of each part: written only by that thread, read by
    // the coder thread for the parts that thread won, once every part is done.
    std::vector<std::vector<std::vector<uint8_t>>> outputs_;
    std::vector<std::thread> helpers_;
    std::chrono::steady_clock::duration longest_part_{};  // the coder thread's own, last picture
    std::mutex work_m_;
    std::condition_variable work_cv_;  // wakes the helpers: parts to take, or stop
    std::condition_variable done_cv_;  // wakes the coder thread: every part done
    Work work_;
    bool helpers_stop_ = false;
    // Jobs waiting, guarded by m_; cv_ wakes the coder thread, which is
    // started by the first job (under m_) and joined by Stop().
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Job> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace ndirt::transport
