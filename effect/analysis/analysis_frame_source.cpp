/*
 * Serves frames as BGR through callbacks that try their sources in a fixed order and end at the
 * host context, except for the cache-only one. Frames read from the host or an EXR file are
 * converted for the caller and then given to the cache, so a later fetch can find them there.
 * FrameReadAhead runs such a callback on its own threads: loop() claims frames and fills their
 * slots, take() consumes them in order, and both share the deque, the counters and the spare
 * buffers under one mutex. The remaining functions size the EXR windows, the thread count and the
 * cache budget.
 */
#include "effect/analysis/analysis_frame_source.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "src/log.h"
#include "zerirora/analyze_frame_cache.h"
#include "src/cpu_count.h"

namespace kx2 {

namespace {

int hardware_threads() { return std::max(1, static_cast<int>(hostweave::usable_cpu_count())); }

// A fetched frame converted to BGR for the caller, then handed to the run's
// cache (when it has the run's size), whose writer stores it while the
// caller goes on to its next frame.
void convert_and_store(const FrameStoreTarget& t, int index, std::vector<uint8_t>&& argb, int w, int h, bool opaque,
                       std::vector<uint8_t>& bgr) {
    argb_to_bgr(argb, w, h, bgr);
    // Comes after the conversion because it gives the ARGB buffer away. A frame of another size
    // still reaches the caller but is not stored.
    if (t.cache && w == t.width && h == t.height) t.cache->StoreArgbLater(index, w, h, t.transform, std::move(argb), opaque);
}

}  // namespace

bool argb_opaque(const std::vector<uint8_t>& argb) {
    // Alpha is the first byte of each pixel, hence the checks at 0, 4, 8 and so on. An empty
    // buffer passes both tests and counts as opaque.
    if (argb.size() % 4 != 0) return false;
    for (size_t i = 0; i < argb.size(); i += 4)
        if (argb[i] != 255) return false;
    return true;
}

bool fetch_from_context(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target, int index,
                        std::vector<uint8_t>& bgr, int& width, int& height) {
    hostweave::SourceFrame f = ctx.get_source_frame(index, target.transform);
    // A frame whose bytes do not make whole ARGB rows of its size is a failed
    // fetch, not a success with an empty buffer.
    const bool whole = f.ok && f.width > 0 && f.height > 0 &&
                       f.pixels.size() == static_cast<size_t>(f.width) * static_cast<size_t>(f.height) * 4u;
    if (!whole) {
        bgr.clear();
        width = height = 0;
        return false;
    }
    // Host frames are declared opaque without a scan, unlike EXR frames. Only the pixel vector is
    // moved out, so f.width and f.height stay valid below.
    convert_and_store(target, index, std::move(f.pixels), f.width, f.height, true, bgr);
    width = f.width;
    height = f.height;
    return true;
}

bool fetch_from_exr(ExrStreamWindow* window, const std::vector<std::string>& paths, const FrameStoreTarget& target,
                    int index, std::vector<uint8_t>& bgr, int& width, int& height) {
    std::vector<uint8_t> argb;
    int w = 0, h = 0;
    bool got = window != nullptr && window->take(index, argb, w, h);
    // A window miss falls back to decoding this one file on the calling thread. The sign test must
    // precede the cast, since a negative index would turn into a huge size_t.
    if (!got && index >= 0 && static_cast<size_t>(index) < paths.size() && is_exr_path(paths[index]))
        got = decode_exr_argb(paths[index], target.transform, argb, w, h);
    // Returns before the caller's bgr, width and height are touched, so the next source starts
    // from unchanged outputs.
    if (!got || w != target.width || h != target.height) return false;
    const bool opaque = argb_opaque(argb);
    convert_and_store(target, index, std::move(argb), w, h, opaque, bgr);
    width = w;
    height = h;
    return true;
}

bool fetch_from_cache(const FrameStoreTarget& target, int index, std::vector<uint8_t>& bgr, int& width, int& height) {
    return target.cache && target.cache->compatible(target.width, target.height, target.transform) &&
           target.cache->CopyBgr(index, target.transform, bgr, width, height);
}

AnalysisFrameFetch make_prepass_fetch(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target,
                                      ExrStreamWindow* window, const std::vector<std::string>* paths) {
    // target is copied, so the callback shares ownership of the cache; ctx is held by reference
    // and must outlive it.
    return [&ctx, target, window, paths](int i, std::vector<uint8_t>& bgr, int& w, int& h) {
        // A frame fetched before (the subject's probes look at frames again)
        // comes from the cache, unless the host is asked for smaller frames.
        if (ctx.source_downsample <= 1 && fetch_from_cache(target, i, bgr, w, h)) return true;
        if (window && paths && fetch_from_exr(window, *paths, target, i, bgr, w, h)) return true;
        return fetch_from_context(ctx, target, i, bgr, w, h);
    };
}

AnalysisFrameFetch make_cached_fetch(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target) {
    return [&ctx, target](int i, std::vector<uint8_t>& bgr, int& w, int& h) {
        if (fetch_from_cache(target, i, bgr, w, h)) return true;
        return fetch_from_context(ctx, target, i, bgr, w, h);
    };
}

AnalysisFrameFetch make_cache_only_fetch(const FrameStoreTarget& target) {
    return [target](int i, std::vector<uint8_t>& bgr, int& w, int& h) { return fetch_from_cache(target, i, bgr, w, h); };
}

AnalysisFrameFetch make_pass1_fetch(hostweave::AnalysisContext& ctx, const FrameStoreTarget& target,
                                    ExrStreamWindow* window, const std::vector<std::string>* paths) {
    return [&ctx, target, window, paths](int i, std::vector<uint8_t>& bgr, int& w, int& h) {
        // Asks the cache whatever source_downsample says, where the pre-pass fetch skips it for
        // values above 1.
        if (fetch_from_cache(target, i, bgr, w, h)) return true;
        if (window && paths && fetch_from_exr(window, *paths, target, i, bgr, w, h)) return true;
        return fetch_from_context(ctx, target, i, bgr, w, h);
    };
}

FrameReadAhead::FrameReadAhead(AnalysisFrameFetch read, int first, int end, int depth, int threads)
    : read_(std::move(read)),
      end_(end),
      depth_(static_cast<size_t>(std::max(1, depth))),
      next_read_(first),
      wanted_(first) {
    // Without threads, take() returns false at once and the caller reads each frame itself.
    if (!read_ || first >= end) return;
    // More threads than claimable slots or frames would only sleep: 4 threads, depth 2 and 10
    // frames give 2.
    const int count = std::max(1, std::min({threads, depth, end - first}));
    // Set before the first thread starts, because loop() reads it through keep_spare(). Depth 8
    // with 4 threads allows 12 spare buffers.
    spare_limit_ = depth_ + static_cast<size_t>(count);
    threads_.reserve(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t) threads_.emplace_back([this] { loop(); });
}

FrameReadAhead::~FrameReadAhead() {
    {
        // Setting the flag under the mutex keeps a worker from testing the wait condition, missing
        // the change and then sleeping through the notification.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

void FrameReadAhead::keep_spare(std::vector<uint8_t>&& buffer) {
    // A buffer without capacity would save no allocation. One refused here stays with its owner,
    // which frees it.
    if (buffer.capacity() > 0 && spare_.size() < spare_limit_) spare_.push_back(std::move(buffer));
}

void FrameReadAhead::loop() {
    for (;;) {
        int f = 0;
        Slot s;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Finished slots nobody has taken count toward the depth too, so a slow reader holds
            // the workers back and bounds the memory in use.
            cv_.wait(lock, [this] { return stop_ || next_read_ >= end_ || claimed_.size() < depth_; });
            if (stop_ || next_read_ >= end_) return;
            // Advancing the counter and appending the slot under one lock keeps claimed_ free of
            // gaps: the slot at position i holds the front's frame plus i. The lookup after the
            // read depends on this.
            f = next_read_++;
            Slot mark;
            mark.frame = f;
            claimed_.push_back(std::move(mark));
            if (!spare_.empty()) {
                s.bgr = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        s.frame = f;
        try {
            // Runs without the lock, so other reads and take() can proceed meanwhile.
            s.ok = read_(f, s.bgr, s.width, s.height);
        } catch (...) {
            s.ok = false;  // the caller reads the frame itself and meets the error there
        }
        s.done = true;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A failed read hands out nothing: its buffer (maybe half
            // written) goes back for another read, which writes it whole.
            if (!s.ok) {
                keep_spare(std::move(s.bgr));
                s.bgr = std::vector<uint8_t>();
            }
            // Frames may have been taken off the front during the read, so the position is worked
            // out again: with frame 12 at the front and three slots, frame 14 goes to position 2.
            // A frame below wanted_ has lost its slot.
            if (f >= wanted_ && !claimed_.empty() && f - claimed_.front().frame < static_cast<int>(claimed_.size()))
                claimed_[static_cast<size_t>(f - claimed_.front().frame)] = std::move(s);
            else
                keep_spare(std::move(s.bgr));  // passed over while it was read
        }
        // Workers and the taker wait on the same condition variable, so waking just one could pick
        // a thread that cannot proceed.
        cv_.notify_all();
    }
}

bool FrameReadAhead::take(int f, std::vector<uint8_t>& bgr, int& width, int& height, double* waited_ms) {
    // Started before locking, so time spent waiting for the mutex counts as well.
    const auto t0 = std::chrono::steady_clock::now();
    bool found = false;
    Slot s;
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (!threads_.empty() && f >= wanted_ && f < end_ && !stop_) {
            // Frames before f are passed over: those read are dropped, those
            // under way are dropped when their reads finish, those not yet
            // claimed are never read.
            while (!claimed_.empty() && claimed_.front().frame < f) {
                keep_spare(std::move(claimed_.front().bgr));
                claimed_.pop_front();
            }
            wanted_ = f;
            // When this jumps ahead, every claimed frame was below f and the deque is now empty,
            // so the next claim starts it at f without a gap.
            if (next_read_ < f) next_read_ = f;
            // The workers may be asleep on a full deque. They must hear of the freed slots before
            // this thread sleeps, or both sides could wait forever.
            cv_.notify_all();
            // Every frame from f on is read by some thread unless stopped, so
            // f's slot appears at the front and finishes.
            cv_.wait(lock, [this, f] { return stop_ || (!claimed_.empty() && claimed_.front().frame == f &&
                                                         claimed_.front().done); });
            if (!stop_) {
                s = std::move(claimed_.front());
                claimed_.pop_front();
                // The frame counts as taken even if its read failed, so asking for it again
                // returns false.
                wanted_ = f + 1;
                found = true;
            }
        }
    }
    // Taking a slot makes room for another claim.
    cv_.notify_all();
    if (waited_ms) *waited_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // A failed read leaves bgr, width and height as they were.
    if (!found || !s.ok) return false;
    // The swap hands over the pixels without a copy and leaves the caller's old buffer in s.bgr,
    // to be recycled below.
    std::swap(bgr, s.bgr);
    width = s.width;
    height = s.height;
    std::lock_guard<std::mutex> lock(mu_);
    keep_spare(std::move(s.bgr));
    return true;
}

// A batch of 0 still gets one thread, 3 gets 3 and 16 gets 4.
int pass1_read_ahead_threads(int batch) { return std::max(1, std::min(batch, 4)); }

bool exr_fast_path_engaged(hostweave::AnalysisContext& ctx) {
    if (!is_exr_path(ctx.resolve_source_path(0))) return false;
    hostweave::diag::write(hostweave::LogLevel::Info, "Kadrix 2: direct-file EXR fast path engaged");
    return true;
}

std::vector<std::string> resolve_source_paths(hostweave::AnalysisContext& ctx, int frame_count) {
    std::vector<std::string> paths;
    // Entry i must be frame i's path, since fetch_from_exr() indexes the list by frame number.
    for (int i = 0; i < frame_count; ++i) paths.push_back(ctx.resolve_source_path(i));
    return paths;
}

std::unique_ptr<ExrStreamWindow> make_prepass_window(std::vector<std::string> paths,
                                                     hostweave::SourceColorTransform transform) {
    auto win = std::make_unique<ExrStreamWindow>(std::move(paths), transform, 12, std::min(hardware_threads(), 12));
    win->prime(0);
    return win;
}

std::unique_ptr<ExrStreamWindow> make_pass1_window(std::vector<std::string> paths,
                                                   hostweave::SourceColorTransform transform, int batch) {
    // A batch of 8 gets a 24-frame window and one of 32 gets 32, so a whole batch fits.
    const int size = std::max(24, batch);
    return std::make_unique<ExrStreamWindow>(std::move(paths), transform, size, std::min(hardware_threads(), size));
}

uint64_t analysis_frame_cache_budget_for(uint64_t physical_bytes) {
    const uint64_t quarter = physical_bytes / 4;
    // Zero stands for an unknown memory size, which then gets the default budget instead of none.
    if (quarter == 0) return AnalyzeFrameCache::kDefaultBudget;
    return std::min<uint64_t>(AnalyzeFrameCache::kDefaultBudget, quarter);
}

uint64_t analysis_frame_cache_budget() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 on failure, which would become a huge number once cast, so both values
    // are checked first. The product is taken in 64 bits.
    const uint64_t physical = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : 0;
    return analysis_frame_cache_budget_for(physical);
}

}  // namespace kx2
