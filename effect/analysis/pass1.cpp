// Pass 1 on the host thread: frames fetched in batches, the subject lock kept
// on the right person (pre-pass boxes with bystanders blacked out, or
// re-detection with face-identity recovery), a worker per frame of a batch,
// progress and cancel, and the pass's closing line.
#include "effect/analysis/pass1.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effect/analysis/own_path_run.h"
#include "effect/analysis/pass1_lock.h"
#include "effect/analysis/tracking_prepass.h"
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

// Runs the workers of one batch; with the preview on the host waits in 10 ms
// steps and says how many it took.
void run_batch(OwnPathRun& run, std::vector<BatchEntry>& batch, int start, bool locked) {
    const int len = static_cast<int>(batch.size());
    const int workers = std::max(1, std::min(std::max(run.batch_size, 1), len));
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    auto work = [&] {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= len) return;
            BatchEntry& e = batch[static_cast<size_t>(i)];
            if (e.fetched && (!locked || e.has_box))
                run_pass1_frame(run, start + i, e.pixels.data(), e.width, e.height,
                                locked ? e.box : PersonBox{}, false);
            finished.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(workers));
    for (int t = 0; t < workers; ++t) threads.emplace_back(work);
    if (run.settings->show_live_preview) {
        int pumps = 0;
        while (finished.load() < len) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++pumps;
        }
        for (std::thread& t : threads) t.join();
        char line[128];
        std::snprintf(line, sizeof line, "Kadrix 2: Live Preview - %d pump(s) during batch [%d,%d)", pumps, start,
                      start + len);
        log_info(line);
    } else {
        for (std::thread& t : threads) t.join();
    }
}

}  // namespace

int pass1_batch_size(bool landmark_led) {
    return landmark_led ? 1 : std::max(1, static_cast<int>(hostweave::usable_cpu_count()));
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
    const AnalysisSettings& st = *run.settings;
    const bool landmark = st.mode.landmark_led;
    if (run.batch_size < 1) run.batch_size = pass1_batch_size(landmark);
    const int batch_size = run.batch_size;
    const double p1 = run.plan.pass1_end;
    const double p0 = run.prepass_ran ? 0.25 * p1 : 0.0;

    SubjectLockFollower lock(run);
    // One batch read ahead while the workers run the current one; the host
    // thread then only waits for what the read-ahead has not finished.
    std::unique_ptr<FrameReadAhead> ahead;
    if (run.read_ahead) ahead = std::make_unique<FrameReadAhead>(run.read_ahead, 0, n, batch_size);
    double fetch_ms = 0.0, waited_ms = 0.0;
    for (int s = 0; s < n; s += batch_size) {
        const int end = std::min(n, s + batch_size);
        std::vector<BatchEntry> batch(static_cast<size_t>(end - s));
        for (int f = s; f < end; ++f) {
            if (run.ctx && run.ctx->progress_hook &&
                !run.ctx->progress_hook(p0 + (p1 - p0) * static_cast<double>(f) / n)) {
                lock.write_back();
                result.status = OwnStageStatus::Cancelled;
                return result;
            }
            BatchEntry& e = batch[static_cast<size_t>(f - s)];
            int sw = 0, sh = 0;
            const Clock::time_point fetch_start = Clock::now();
            bool got = ahead && ahead->take(f, e.pixels, sw, sh, &waited_ms);
            if (!got) got = run.fetch && run.fetch(f, e.pixels, sw, sh);
            fetch_ms += std::chrono::duration<double, std::milli>(Clock::now() - fetch_start).count();
            if (!got || sw < 1 || sh < 1 || e.pixels.size() < static_cast<size_t>(sw) * static_cast<size_t>(sh) * 3)
                continue;
            e.width = sw;
            e.height = sh;
            if (landmark) downscale_for_sapiens_track(e.pixels, e.width, e.height);
            if (f == 0 && (sw != run.plate_width || sh != run.plate_height)) {
                char line[160];
                std::snprintf(line, sizeof line,
                              "Kadrix 2: source frame %dx%d != layer %dx%d - scaling correspondences up", sw, sh,
                              run.plate_width, run.plate_height);
                log_info(line);
            }
            if (lock.active()) e.has_box = lock.follow(f, e.pixels, e.width, e.height, sw, sh, e.box);
            e.fetched = true;
        }
        run_batch(run, batch, s, lock.active());
    }
    lock.write_back();
    ahead.reset();
    char fetch_line[160];
    std::snprintf(fetch_line, sizeof fetch_line,
                  "Kadrix 2: Pass 1 frames - %d fetched in %.0f ms on the host thread, %.0f ms of it waiting for frames read ahead",
                  n, fetch_ms, waited_ms);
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
