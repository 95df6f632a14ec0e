// Where Analyze's passes get their frames: the host, the instance's frame
// cache and, for EXR sequences on disk, the files themselves through a
// streaming window. Every fetch hands back packed 8-bit BGR.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "effect/analysis/exr_frame_reader.h"
#include "src/analysis_context.h"

namespace kx2 {

struct AnalyzeFrameCache;

// fetch(frame, bgr out, width out, height out) -> false when unavailable.
using AnalysisFrameFetch = std::function<bool(int, std::vector<uint8_t>&, int&, int&)>;

// Frames of the run's source size are kept in the cache as they are read.
struct FrameStoreTarget {
    int width = 0;
    int height = 0;
    std::shared_ptr<AnalyzeFrameCache> cache;  // may be null
    hostweave::SourceColorTransform transform = hostweave::SourceColorTransform::DisplayReferred;
};

// True when every alpha byte is 255 (false when the size is not whole pixels).
bool argb_opaque(const std::vector<uint8_t>& argb);

// The host's frame, cached when it has the run's size.
bool fetch_from_context(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target, int index,
                        std::vector<uint8_t>& bgr, int& width, int& height);
// The window's frame or, when it is not served and the path is an EXR, that
// one file; only a frame of the run's size counts. False: use the host.
bool fetch_from_exr(ExrStreamWindow* window, const std::vector<std::string>& paths, const FrameStoreTarget& target,
                    int index, std::vector<uint8_t>& bgr, int& width, int& height);
// The cached frame when the cache holds frames of the run's size and transform.
bool fetch_from_cache(const FrameStoreTarget& target, int index, std::vector<uint8_t>& bgr, int& width, int& height);

// The three fetches of a run. The pre-pass fetch reads frames the cache
// holds already from it (when the host is not asked for smaller frames). window may be null (no EXR fast path); the
// window and paths must outlive the returned callbacks.
AnalysisFrameFetch make_prepass_fetch(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target,
                                      ExrStreamWindow* window, const std::vector<std::string>* paths);
AnalysisFrameFetch make_cached_fetch(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target);
// The frame cache alone: safe on any thread, unlike the host's context.
AnalysisFrameFetch make_cache_only_fetch(const FrameStoreTarget& target);
AnalysisFrameFetch make_pass1_fetch(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target,
                                    ExrStreamWindow* window, const std::vector<std::string>* paths);

// Frames [first, end) read ahead of the reader by `threads` threads of their
// own, at most `depth` frames claimed and not yet taken, so that the reads
// overlap whatever the reader's side does meanwhile and several frames'
// reads overlap each other. The threads claim frames in increasing order; a
// read may finish before the one of an earlier frame, but frames are handed
// out in order. `read` runs on those threads only and must be safe there
// (the frame cache is; the host's context is not, so a frame `read` cannot
// give is left to the caller, on its own thread).
class FrameReadAhead {
public:
    FrameReadAhead(AnalysisFrameFetch read, int first, int end, int depth, int threads = 1);
    ~FrameReadAhead();  // waits for reads under way, starts no more
    FrameReadAhead(const FrameReadAhead&) = delete;
    FrameReadAhead& operator=(const FrameReadAhead&) = delete;

    // Frame f's read, waiting for it when it is not done yet. Frames are
    // taken in increasing order; one outside the range, or already passed,
    // is false, and frames skipped over are dropped unread where their read
    // has not started. waited_ms (when given) gains the time spent waiting.
    // The buffer bgr held before is kept for a later read.
    bool take(int f, std::vector<uint8_t>& bgr, int& width, int& height, double* waited_ms = nullptr);

private:
    struct Slot {
        int frame = -1;
        bool done = false;  // the read has finished (ok or not)
        bool ok = false;
        std::vector<uint8_t> bgr;
        int width = 0;
        int height = 0;
    };
    void loop();
    void keep_spare(std::vector<uint8_t>&& buffer);  // under mu_

    AnalysisFrameFetch read_;
    const int end_;
    const size_t depth_;
    std::mutex mu_;
    std::condition_variable cv_;
    // Frames [wanted_, next_read_) claimed by a thread, in frame order.
    std::deque<Slot> claimed_;
    std::vector<std::vector<uint8_t>> spare_;  // buffers to read into again
    size_t spare_limit_ = 0;
    int next_read_;  // the next frame a thread claims
    int wanted_;     // the lowest frame not yet taken or passed over
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Threads Pass 1 reads its frames ahead with: as many as a batch holds, at
// most four (a cached frame's read is mostly its buffer's first touch, which
// several threads make at once).
int pass1_read_ahead_threads(int batch);

// Bytes the run's frame cache may hold: a quarter of the machine's memory,
// never more than the cache's own default. Frames past it are fetched again.
uint64_t analysis_frame_cache_budget();
uint64_t analysis_frame_cache_budget_for(uint64_t physical_bytes);
// Bytes of the run's source frames the cache keeps in memory rather than in
// its file: a fixed 256 MiB (whole frames from the clip's start), so that a
// short clip never waits on the disk and a long one costs no more memory.
constexpr uint64_t kAnalysisFramesInMemory = uint64_t(256) << 20;

// True (and logged) when frame 0's source file is an EXR.
bool exr_fast_path_engaged(hostweave::AnalysisContext& ctx);
std::vector<std::string> resolve_source_paths(hostweave::AnalysisContext& ctx, int frame_count);
// The pre-pass window: 12 frames, primed at 0. The Pass 1 window: max(24,
// batch) frames, not primed. Workers are capped by the hardware threads.
std::unique_ptr<ExrStreamWindow> make_prepass_window(std::vector<std::string> paths,
                                                     hostweave::SourceColorTransform transform);
std::unique_ptr<ExrStreamWindow> make_pass1_window(std::vector<std::string> paths,
                                                   hostweave::SourceColorTransform transform, int batch);

}  // namespace kx2
