// Pass 1 on the host thread: frames fetched in batches, the subject lock kept
// on the right person (pre-pass boxes with bystanders blacked out, or
// re-detection with face-identity recovery), a worker per frame of a batch
// running the batches one after another without waiting between them,
// progress and cancel, and the pass's closing line.
#include "effect/analysis/pass1.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "effect/analysis/own_path_run.h"
#include "effect/analysis/pass1_lock.h"
#include "effect/analysis/tracking_prepass.h"
#include "inference/engine.h"
#include "src/log.h"
#include "tracking/track_resolution.h"
#include "src/cpu_count.h"

namespace kx2 {

namespace {

using Clock = std::chrono::steady_clock;

void log_info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

// One frame of a batch as the host thread leaves it for the workers.
struct BatchEntry {
    std::vector<uint8_t> pixels;
    int width = 0;
    int height = 0;
    int source_width = 0;  // as fetched, before any downscale
    int source_height = 0;
    bool fetched = false;
    PersonBox box;
    bool has_box = false;
};

template <class T>
void fit(std::vector<T>& v, size_t n, const T& value) {
    if (v.size() != n) v.assign(n, value);
}

// The per-frame arrays Pass 1 writes, sized to the clip when the run has not.
void fit_pass1_arrays(OwnPathRun& run) {
    const size_t n = static_cast<size_t>(std::max(run.frame_count, 0));
    fit(run.frames, n, Pass1Frame{});
    fit(run.frame_valid, n, uint8_t{0});
    fit(run.lock_reacquired, n, uint8_t{0});
    fit(run.lock_similarity, n, 0.f);
    fit(run.shelf_captures, n, ShelfFrameCapture{});
    fit(run.subject_boxes, n, PersonBox{});
    fit(run.subject_tracked, n, uint8_t{0});
}

// The pass's workers: threads started once for the pass that run the
// frames of every batch the host thread hands them, in frame order. A worker
// done with its frame of one batch goes on to the next batch's frames as soon
// as they are handed over, instead of waiting for the batch's slowest frame.
class PassWorkers {
public:
    PassWorkers(OwnPathRun& run, int threads) : run_(run), done_(static_cast<size_t>(std::max(run.frame_count, 0)), 0) {
        threads_.reserve(static_cast<size_t>(std::max(threads, 1)));
        for (int t = 0; t < std::max(threads, 1); ++t) threads_.emplace_back([this] { work(); });
    }
    // Frames handed over and not started are dropped (a cancel while the
    // next batch was being fetched); those running finish.
    ~PassWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    PassWorkers(const PassWorkers&) = delete;
    PassWorkers& operator=(const PassWorkers&) = delete;

    // Frame `frame` in `entry`, which stays where it is, untouched by the
    // host thread, until finish() has returned for its batch.
    void hand_over(BatchEntry& entry, int frame, bool locked) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(Job{&entry, frame, locked});
        }
        wake_.notify_one();
    }

    // Waits until the frames [start, start + len) have run; with the preview
    // on the host waits in 10 ms steps and says how many it took.
    void finish(int start, int len) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ran = [&] {
            for (int f = start; f < start + len; ++f)
                if (size_t(f) < done_.size() && !done_[size_t(f)]) return false;
            return true;
        };
        if (!run_.settings->show_live_preview) {
            finished_.wait(lock, ran);
            return;
        }
        int pumps = 0;
        while (!ran()) {
            finished_.wait_for(lock, std::chrono::milliseconds(10));
            ++pumps;
        }
        lock.unlock();
        char line[128];
        std::snprintf(line, sizeof line, "Kadrix 2: Live Preview - %d pump(s) during batch [%d,%d)", pumps, start,
                      start + len);
        log_info(line);
    }

private:
    struct Job {
        BatchEntry* entry;
        int frame;
        bool locked;
    };

    void work() {
        for (;;) {
            Job job{};
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = jobs_.front();
                jobs_.pop_front();
            }
            const BatchEntry& e = *job.entry;
            if (e.fetched && (!job.locked || e.has_box))
                run_pass1_frame(run_, job.frame, e.pixels.data(), e.width, e.height,
                                job.locked ? e.box : PersonBox{}, false);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (size_t(job.frame) < done_.size()) done_[size_t(job.frame)] = 1;
            }
            finished_.notify_all();
        }
    }

    OwnPathRun& run_;
    std::mutex mutex_;
    std::condition_variable wake_;      // a batch handed over, or closing
    std::condition_variable finished_;  // a frame ran
    std::deque<Job> jobs_;
    std::vector<uint8_t> done_;  // frame ran
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

struct FetchTimes {
    double fetch_ms = 0.0;
    double waited_ms = 0.0;
};

// Frames [s, s + batch.size()) from the read-ahead or the host, on the host
// thread; `fetched` (when set) is told of each entry once its fetch has been
// tried. False when the user cancelled.
bool fetch_batch(OwnPathRun& run, FrameReadAhead* ahead, int s, double p0, double p1, std::vector<BatchEntry>& batch,
                 FetchTimes& times, const std::function<void(size_t)>& fetched = nullptr) {
    const int n = run.frame_count;
    const bool landmark = run.settings->mode.landmark_led;
    for (size_t k = 0; k < batch.size(); ++k) {
        const int f = s + static_cast<int>(k);
        if (run.ctx && run.ctx->progress_hook && !run.ctx->progress_hook(p0 + (p1 - p0) * static_cast<double>(f) / n))
            return false;
        BatchEntry& e = batch[k];
        int sw = 0, sh = 0;
        const Clock::time_point fetch_start = Clock::now();
        bool got = ahead && ahead->take(f, e.pixels, sw, sh, &times.waited_ms);
        if (!got) got = run.fetch && run.fetch(f, e.pixels, sw, sh);
        times.fetch_ms += std::chrono::duration<double, std::milli>(Clock::now() - fetch_start).count();
        if (got && sw >= 1 && sh >= 1 && e.pixels.size() >= static_cast<size_t>(sw) * static_cast<size_t>(sh) * 3) {
            e.width = sw;
            e.height = sh;
            e.source_width = sw;
            e.source_height = sh;
            if (landmark) downscale_for_sapiens_track(e.pixels, e.width, e.height);
            if (f == 0 && (sw != run.plate_width || sh != run.plate_height)) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "Kadrix 2: source frame %dx%d != layer %dx%d - scaling correspondences up", sw, sh,
                              run.plate_width, run.plate_height);
                log_info(line);
            }
            e.fetched = true;
        }
        if (fetched) fetched(k);
    }
    return true;
}

}  // namespace

int pass1_batch_size(bool landmark_led) {
    return landmark_led ? 1 : std::max(1, static_cast<int>(hostweave::usable_cpu_count()));
}

// Room kept for one frame's dense-network buffers: the input and 22 maps at
// 518 x 518, with a huge page of slack on each of the larger ones.
constexpr size_t kDenseBytesPerFrame = size_t(40) << 20;

DenseBufferKeeping::DenseBufferKeeping(Kx2Engine* engine, int frames, bool make_ahead) : engine_(engine) {
    if (!engine_) return;
    frames = std::max(frames, 1);
    engine_->keep_dense_buffers(static_cast<size_t>(frames) * kDenseBytesPerFrame);
    if (make_ahead) maker_ = std::thread([engine, frames] { engine->make_dense_buffers(frames); });
}

DenseBufferKeeping::~DenseBufferKeeping() {
    if (!engine_) return;
    // Off first: a maker still at work stops at its next buffer (a cancel
    // during the pre-pass does not wait for the whole batch), and what it
    // hands back afterwards is freed.
    engine_->keep_dense_buffers(0);
    if (maker_.joinable()) maker_.join();
#if defined(__GLIBC__)
    // The freed buffers sit in the heaps of the threads that made them,
    // which later stages' threads need not use: their pages go back now
    // rather than add to the run's peak.
    malloc_trim(0);
#endif
}

OwnStageResult run_pass1(OwnPathRun& run) {
    OwnStageResult result;
    const Clock::time_point started = run.pass1_started == Clock::time_point{} ? Clock::now() : run.pass1_started;
    const int n = run.frame_count;
    if (!run.settings || !run.engine || n < 1) {
        result.status = OwnStageStatus::Failed;
        result.message = "Kadrix 2: no valid frames detected";
        return result;
    }
    fit_pass1_arrays(run);
    if (run.batch_size < 1) run.batch_size = pass1_batch_size(run.settings->mode.landmark_led);
    const int batch_size = run.batch_size;
    // The dense network's buffers are kept for this pass only.
    std::shared_ptr<DenseBufferKeeping> dense_buffers = std::move(run.dense_buffers);
    if (!dense_buffers) dense_buffers = std::make_shared<DenseBufferKeeping>(run.engine, batch_size, false);
    const double p1 = run.plan.pass1_end;
    const double p0 = run.prepass_ran ? 0.25 * p1 : 0.0;

    SubjectLockFollower lock(run);
    // One batch read ahead, several frames at once, while the workers run the
    // current one; the host thread then only waits for what the read-ahead
    // has not finished.
    std::unique_ptr<FrameReadAhead> ahead;
    if (run.read_ahead)
        ahead = std::make_unique<FrameReadAhead>(run.read_ahead, 0, n, batch_size, pass1_read_ahead_threads(batch_size));
    FetchTimes times;
    // A batch's entries, made from a finished batch's when there is one so
    // that its pixel buffers are read into again rather than made afresh.
    std::vector<BatchEntry> finished;
    auto batch_at = [&](int s) {
        std::vector<BatchEntry> b = std::move(finished);
        finished.clear();
        b.resize(static_cast<size_t>(std::min(n, s + batch_size) - s));
        for (BatchEntry& e : b) {
            std::vector<uint8_t> pixels = std::move(e.pixels);
            pixels.clear();
            e = BatchEntry{};
            e.pixels = std::move(pixels);
        }
        return b;
    };
    // The host thread fetches batch k + 1 while the workers run batch k, and
    // hands each frame over as soon as it is fetched. The subject lock
    // follows the frames in order; when it re-detects the subject on the
    // host thread it does so for a whole batch, once the workers of the
    // batch before have finished, as it always has; the pre-pass's boxes are
    // followed frame by frame right away.
    const bool follow_after_batch = lock.active() && !lock.follows_prepass();
    bool cancelled = false;
    std::vector<BatchEntry> current = batch_at(0);
    {
        PassWorkers workers(run, std::min(batch_size, n));
        auto hand_over = [&](std::vector<BatchEntry>& batch, int s, size_t k) {
            BatchEntry& e = batch[k];
            const int f = s + static_cast<int>(k);
            if (lock.active() && e.fetched)
                e.has_box = lock.follow(f, e.pixels, e.width, e.height, e.source_width, e.source_height, e.box);
            workers.hand_over(e, f, lock.active());
        };
        auto fetch = [&](std::vector<BatchEntry>& batch, int s) {
            const std::function<void(size_t)> each = [&](size_t k) { hand_over(batch, s, k); };
            return fetch_batch(run, ahead.get(), s, p0, p1, batch, times, follow_after_batch ? nullptr : each);
        };
        auto hand_over_batch = [&](std::vector<BatchEntry>& batch, int s) {
            for (size_t k = 0; k < batch.size(); ++k) hand_over(batch, s, k);
        };
        cancelled = !fetch(current, 0);
        if (!cancelled && follow_after_batch) hand_over_batch(current, 0);
        for (int s = 0; s < n && !cancelled; s += batch_size) {
            std::vector<BatchEntry> next;
            if (s + batch_size < n) {
                next = batch_at(s + batch_size);
                cancelled = !fetch(next, s + batch_size);
            }
            workers.finish(s, static_cast<int>(current.size()));
            if (!cancelled && follow_after_batch && !next.empty()) hand_over_batch(next, s + batch_size);
            finished = std::move(current);
            current = std::move(next);
        }
    }
    if (cancelled) {
        lock.write_back();
        result.status = OwnStageStatus::Cancelled;
        return result;
    }
    lock.write_back();
    ahead.reset();
    char fetch_line[160];
    std::snprintf(fetch_line, sizeof fetch_line,
                  "Kadrix 2: Pass 1 frames - %d fetched in %.0f ms on the host thread, %.0f ms of it waiting for frames read ahead",
                  n, times.fetch_ms, times.waited_ms);
    log_info(fetch_line);

    int valid = 0;
    for (uint8_t v : run.frame_valid) valid += v ? 1 : 0;
    if (valid == 0) {
        result.status = OwnStageStatus::Failed;
        result.message = "Kadrix 2: no valid frames detected";
        return result;
    }
    char line[160];
    std::snprintf(line, sizeof line, "Kadrix 2: Pass 1 done - %d/%d frames in %lld ms, running identity solve", valid,
                  n,
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));
    log_info(line);
    return result;
}

}  // namespace kx2
