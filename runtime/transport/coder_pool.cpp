#include "transport/coder_pool.h"

#include <algorithm>
#include <memory>

#include "codec/jpeg.h"
#include "codec/rate.h"
#include "transport/cpus.h"
#include "debug/channel.h"
#include "debug/guard.h"

namespace ndirt::transport {

namespace {

// One variant's rate controller, made again when the picture's size or rate changes.
struct VariantRate {
    std::unique_ptr<codec::RateController> rate;
    int w = 0, h = 0, rate_n = 0, rate_d = 0;

    // `target_bps` 0: the user's target, or the default for the picture.
    codec::RateController& For(const VideoInfo& v, double target_bps, int target_mbps) {
        const double fps = static_cast<double>(v.rate_n) / v.rate_d;
        const double target = target_bps > 0    ? target_bps
                              : target_mbps > 0 ? target_mbps * 1e6
                                                : codec::DefaultTargetBitsPerSecond(v.xres, v.yres, fps);
        if (!rate || v.xres != w || v.yres != h || v.rate_n != rate_n || v.rate_d != rate_d) {
            rate = std::make_unique<codec::RateController>(target, fps);
            w = v.xres, h = v.yres, rate_n = v.rate_n, rate_d = v.rate_d;
        } else {
            rate->SetTarget(target);
        }
        return *rate;
    }
};

// The CPUs the process may use (its affinity mask, its cgroup's quota),
// not the machine's: threads beyond them only take turns.
int ThreadsFor(int threads) {
    if (threads > 0) return threads;
    return std::max(2, CoderThreads(0));
}

// A 16-bit picture is coded only for receivers that deliver 8 bits
// (CodesPicture), so always from its 8-bit equivalent.
constexpr bool kEightBit = true;

}  // namespace

CoderPool::CoderPool(int quality, int target_mbps, Hooks hooks, int threads)
    : quality_(quality), target_mbps_(target_mbps), hooks_(std::move(hooks)), threads_(ThreadsFor(threads)) {}

CoderPool::~CoderPool() { Stop(); }

void CoderPool::Queue(const Job& job) {
    void* lost = nullptr;
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (stop_) {
            lost = job.picture;
        } else {
            // Behind: the oldest waiting picture of this variant is lost.
            size_t same = 0, oldest = jobs_.size();
            for (size_t i = 0; i < jobs_.size(); ++i) {
                if (jobs_[i].low != job.low || jobs_[i].tier != job.tier) continue;
                if (same++ == 0) oldest = i;
            }
            if (same >= kQueue) {
                lost = jobs_[oldest].picture;
                jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(oldest));
                dropped = true;
            }
            if (jobs_.capacity() < (2 + kMaxTiers) * kQueue) jobs_.reserve((2 + kMaxTiers) * kQueue);
            jobs_.push_back(job);
            // A failure of the coder loses the picture it was coding (counted as dropped).
            if (!thread_.joinable()) {
                for (int i = 0; i < threads_; ++i) {
                    encoders_.push_back(std::make_unique<codec::Encoder>());
                    outputs_.emplace_back(kMaxParts);
                }
                for (int i = 1; i < threads_; ++i)
                    helpers_.emplace_back([this, i] {
                        debug::GuardThread("sender coder helper", [this, i] { HelperLoop(i); }, {}, [this] {
                            std::lock_guard<std::mutex> lock(work_m_);
                            return !helpers_stop_;
                        });
                    });
                thread_ = std::thread([this] {
                    debug::GuardThread(
                        "sender coder", [this] { Loop(); }, [this] { hooks_.dropped(); },
                        [this] {
                            std::lock_guard<std::mutex> lock(m_);
                            return !stop_;
                        });
                });
            }
        }
    }
    cv_.notify_one();
    if (dropped) hooks_.dropped();
    if (lost) hooks_.release(lost);
}

void CoderPool::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> lock(work_m_);
        helpers_stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : helpers_) t.join();
    helpers_.clear();
    std::vector<Job> left;
    {
        std::lock_guard<std::mutex> lock(m_);
        left.swap(jobs_);
    }
    for (const Job& j : left) hooks_.release(j.picture);
}

void CoderPool::TakeParts(int thread, std::unique_lock<std::mutex>& lock) {
    while (work_.next < work_.tasks) {
        const int part = work_.next++;
        ++work_.busy;
        const Work w = work_;
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = CodePart(thread, w, part);
        if (thread == 0) longest_part_ = std::max(longest_part_, std::chrono::steady_clock::now() - start);
        lock.lock();
        Finish(thread, w.coding, part, ok);
        if (thread == 0) Emit(lock);
    }
}

void CoderPool::Emit(std::unique_lock<std::mutex>& lock) {
    while (work_.stream && !work_.failed && work_.emitted < work_.tasks && work_.part_done[work_.emitted]) {
        const int part = work_.emitted++;
        // The winner's output of a part done stays as it is until the next picture.
        const std::vector<uint8_t>& bytes = outputs_[static_cast<size_t>(work_.winner[part])][static_cast<size_t>(part)];
        StripeInfo s;
        s.index = static_cast<uint8_t>(part);
        s.stripes = static_cast<uint8_t>(work_.plan.count);
        s.alpha = work_.plan.alpha;
        s.rows = part < work_.plan.count ? static_cast<uint32_t>(work_.plan.rows[part]) : 0;
        const Job* job = work_.stream;
        lock.unlock();
        hooks_.part(*job, s, bytes);
        lock.lock();
    }
}

bool CoderPool::CodePart(int thread, const Work& w, int part) {
    codec::Encoder& enc = *encoders_[static_cast<size_t>(thread)];
    std::vector<uint8_t>& out = outputs_[static_cast<size_t>(thread)][static_cast<size_t>(part)];
    try {
        return part < w.plan.count ? enc.EncodeStripe(w.pic, w.plan, part, w.quality, out) : enc.EncodeAlpha(w.pic, out);
    } catch (...) {  // (memory) this coding of the part fails; the others still finish
        return false;
    }
}

void CoderPool::Finish(int thread, uint64_t coding, int part, bool ok) {
    --work_.busy;
    if (coding == work_.coding && part < work_.tasks && !work_.part_done[part]) {
        work_.part_done[part] = true;
        work_.winner[part] = thread;
        if (!ok) work_.failed = true;
        ++work_.done;
    }
    done_cv_.notify_all();
}

void CoderPool::Quiet() {
    std::unique_lock<std::mutex> lock(work_m_);
    done_cv_.wait(lock, [&] { return work_.busy == 0; });
}

void CoderPool::HelperLoop(int thread) {
    std::unique_lock<std::mutex> lock(work_m_);
    for (;;) {
        work_cv_.wait(lock, [&] { return helpers_stop_ || work_.next < work_.tasks; });
        if (helpers_stop_) return;
        TakeParts(thread, lock);
    }
}

bool CoderPool::CodePicture(const pixels::Picture& pic, int quality, std::vector<uint8_t>& out, const Job* stream) {
    codec::StripePlan plan;
    // A picture that travels raw, or cannot be coded: the coder thread alone says so.
    if (!codec::PlanStripes(pic, kEightBit, &plan)) return encoders_[0]->Encode(pic, quality, out, kEightBit);
    std::unique_lock<std::mutex> lock(work_m_);
    work_.pic = pic;
    work_.plan = plan;
    work_.quality = quality;
    ++work_.coding;
    work_.tasks = plan.count + (plan.alpha ? 1 : 0);
    work_.next = 0;
    work_.done = 0;
    work_.failed = false;
    work_.stream = hooks_.part ? stream : nullptr;
    work_.emitted = 0;
    for (bool& d : work_.part_done) d = false;
    if (threads_ > 1) work_cv_.notify_all();
    const auto budget = std::max<std::chrono::steady_clock::duration>(longest_part_, std::chrono::milliseconds(1));
    longest_part_ = {};
    TakeParts(0, lock);
    // A part still being coded by a helper after about as long as one part
    // took here: coded here too.
    while (work_.done < work_.tasks) {
        const auto ready = [&] {
            return work_.done == work_.tasks ||
                   (work_.stream && !work_.failed && work_.emitted < work_.tasks && work_.part_done[work_.emitted]);
        };
        if (done_cv_.wait_for(lock, std::max(budget, longest_part_), ready)) {
            Emit(lock);
            if (work_.done == work_.tasks) break;
            continue;
        }
        int part = 0;
        while (part < work_.tasks && work_.part_done[part]) ++part;
        ++work_.busy;
        const Work w = work_;
        lock.unlock();
        const bool ok = CodePart(0, w, part);
        lock.lock();
        Finish(0, w.coding, part, ok);
        Emit(lock);
    }
    Emit(lock);
    const bool failed = work_.failed;
    int winner[kMaxParts];
    std::copy(std::begin(work_.winner), std::end(work_.winner), winner);
    work_.tasks = 0;
    work_.next = 0;
    work_.stream = nullptr;
    lock.unlock();
    if (failed) return false;
    const std::vector<uint8_t>* stripes[codec::kMaxStripes] = {};
    for (int i = 0; i < plan.count; ++i) stripes[i] = &outputs_[static_cast<size_t>(winner[i])][static_cast<size_t>(i)];
    const std::vector<uint8_t>* alpha = plan.alpha ? &outputs_[static_cast<size_t>(winner[plan.count])][static_cast<size_t>(plan.count)] : nullptr;
    codec::AssembleCoded(pic, plan, stripes, alpha, out);
    return true;
}

void CoderPool::Loop() {
    VariantRate rates[1 + kMaxTiers];  // the reduced picture's, then each tier's
    std::vector<uint8_t> out;
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_);
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_) return;
            job = jobs_.front();
            jobs_.erase(jobs_.begin());
        }
        // The job's picture is released however this pass ends (a fault
        // included), once no helper codes a part of it any more.
        struct Release {
            CoderPool* pool;
            void* p;
            ~Release() {
                pool->Quiet();
                pool->hooks_.release(p);
            }
        } release{this, job.picture};
        debug::FaultPoint("sender coder");
        const VideoInfo& v = job.vi;
        const pixels::Picture pic{v.fourcc, job.data, 0, v.xres, v.yres};
        bool over_rate = false;
        const auto code = [&](int quality, std::vector<uint8_t>& o) { return CodePicture(pic, quality, o); };
        bool ok = false;
        if (quality_ > 0) {
            ok = CodePicture(pic, quality_, out, job.stream ? &job : nullptr);
        } else if (job.stream) {
            // Coded once: its first parts may be on their way before it is whole.
            codec::RateController& rate = rates[job.low ? 0 : 1 + job.tier].For(v, job.target, target_mbps_);
            ok = CodePicture(pic, rate.Quality(), out, &job);
            if (ok) {
                if (out.size() > rate.Allowance()) rate.Lower();
                rate.Commit(out.size());
            }
        } else {
            ok = codec::EncodeWithin(code, rates[job.low ? 0 : 1 + job.tier].For(v, job.target, target_mbps_), out,
                                     &over_rate);
        }
        if (ok) {
            hooks_.coded(job, out);
        } else if (!over_rate) {
            // The coder could not code it: it goes as it is rather than not at all.
            debug::Once("sender.coder.failed", "orvelin sender: a picture could not be coded; sent uncompressed");
            hooks_.uncoded(job);
        } else {
            hooks_.dropped();
        }
    }
}

}  // namespace ndirt::transport
