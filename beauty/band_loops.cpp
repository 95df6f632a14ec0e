#include "beauty/band_loops.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "src/parallel_range.h"

namespace kx2 {

namespace {

// Pixels a part holds at least, and parts a loop is cut into at most: more
// parts than threads so that a thread woken late still finds some left.
constexpr int kPixelsPerPart = 8192;
constexpr unsigned kMaxParts = 16;
// The team asks ParallelRange for this many members; it starts as many as it
// has threads for.
constexpr int kTeamSeats = 32;

inline void relax() {
#if defined(__SSE2__)
    _mm_pause();
#endif
}

// Pauses a thread spins through waiting for a loop's last parts before it
// sleeps: long enough to cover a part finishing on a busy core, short
// enough that a thread whose peer was preempted gives its core back.
constexpr int kSpins = 512;

struct LoopState {
    std::vector<std::pair<int, int>> parts;
    std::atomic<int> next{0};
    std::atomic<int> finished{0};
    std::atomic<int> sleepers{0};
    std::mutex mtx;
    std::condition_variable done;

    int count() const { return static_cast<int>(parts.size()); }

    // One part more has finished; the last one wakes the sleepers.
    void finish_part() {
        if (finished.fetch_add(1) + 1 < count() || sleepers.load() == 0) return;
        std::lock_guard<std::mutex> lock(mtx);
        done.notify_all();
    }

    // Returns once every part has finished.
    void wait() {
        for (int spins = 0; spins < kSpins; ++spins) {
            if (finished.load(std::memory_order_acquire) >= count()) return;
            relax();
        }
        std::unique_lock<std::mutex> lock(mtx);
        sleepers.fetch_add(1);
        done.wait(lock, [&] { return finished.load() >= count(); });
        sleepers.fetch_sub(1);
    }
};

}  // namespace

std::vector<std::pair<int, int>> band_loop_parts(const BandLoop& loop) {
    if (loop.items <= 0) return {};
    return hostweave::ParallelRangeParts(loop.items, kMaxParts,
                                         std::max(1, kPixelsPerPart / std::max(1, loop.item_pixels)));
}

void run_band_loops(const std::vector<BandLoop>& loops) { run_band_loops(loops, kTeamSeats); }

void run_band_loop_chains(const std::vector<BandLoop>* chains, int count) {
    if (chains == nullptr || count <= 0) return;
    // The threads a loop may have now (the thread limit applied), shared out.
    const int threads = static_cast<int>(hostweave::ParallelRowsParts(kTeamSeats, 1 << 20).size());
    const int seats = std::max(1, (threads + count - 1) / count);
    // Every chain runs whole even when another throws (on one thread too);
    // the first exception is rethrown once all are done.
    std::mutex error_mtx;
    std::exception_ptr error;
    hostweave::ParallelRange(count, 1, [&](int c0, int c1) {
        for (int c = c0; c < c1; ++c) {
            try {
                run_band_loops(chains[c], seats);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mtx);
                if (!error) error = std::current_exception();
            }
        }
    });
    if (error) std::rethrow_exception(error);
}

void run_band_loops(const std::vector<BandLoop>& loops, int seats) {
    const size_t count = loops.size();
    std::unique_ptr<LoopState[]> state(new LoopState[count]);
    bool several = false;
    for (size_t l = 0; l < count; ++l) {
        state[l].parts = band_loop_parts(loops[l]);
        several = several || state[l].parts.size() > 1;
    }
    if (!several) {
        for (size_t l = 0; l < count; ++l)
            for (const auto& p : state[l].parts) loops[l].fn(p.first, p.second);
        return;
    }
    std::atomic<bool> failed{false};
    std::mutex error_mtx;
    std::exception_ptr error;
    const auto member = [&](int, int) {
        for (size_t l = 0; l < count; ++l) {
            LoopState& s = state[l];
            const int parts = static_cast<int>(s.parts.size());
            for (int p = s.next.fetch_add(1, std::memory_order_relaxed); p < parts;
                 p = s.next.fetch_add(1, std::memory_order_relaxed)) {
                if (!failed.load(std::memory_order_relaxed)) {
                    try {
                        loops[l].fn(s.parts[p].first, s.parts[p].second);
                    } catch (...) {
                        std::lock_guard<std::mutex> lock(error_mtx);
                        if (!error) error = std::current_exception();
                        failed.store(true, std::memory_order_relaxed);
                    }
                }
                s.finish_part();
            }
            // Every part is taken: wait for those still running elsewhere.
            s.wait();
        }
    };
    hostweave::ParallelRange(std::max(1, std::min(seats, kTeamSeats)), 1, member);
    if (error) std::rethrow_exception(error);
}

}  // namespace kx2
