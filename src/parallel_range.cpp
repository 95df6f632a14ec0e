#include "src/parallel_range.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "src/worker_pool.h"
#include "src/cpu_count.h"

namespace hostweave {
namespace {

constexpr unsigned kMaxThreads = 32;
// A thread joins a call only for this many items or more.
constexpr int kItemsPerThread = 64;
// Pixels a thread joins a row loop for.
constexpr int kPixelsPerThread = 8192;
// Parts per thread. Four a thread (a late thread holding back a quarter of
// its share) measured slower on the 1080p render at 8 and at 2 threads than
// one: the loops that set up scratch per part pay for it four times.
constexpr int kPartsPerThread = 1;

std::atomic<unsigned> g_thread_limit{0};

unsigned usable_threads() {
  const unsigned hw = hostweave::usable_cpu_count();
  const unsigned limit = g_thread_limit.load(std::memory_order_relaxed);
  return limit == 0 ? hw : std::min(limit, hw == 0 ? limit : hw);
}

}  // namespace

void SetParallelRangeLimit(unsigned threads) { g_thread_limit.store(threads, std::memory_order_relaxed); }

unsigned FilterThreadCount() {
  unsigned t = hostweave::usable_cpu_count();
  if (t == 0) t = 4;
  return std::min(t, kMaxThreads);
}

namespace {

// How [0, n) is cut: `count` parts of `chunk` items, the last one shorter,
// taken by at most `threads` threads.
struct Split {
  long long chunk = 0;
  int count = 0;
  int threads = 0;
};

Split split_of(int n, unsigned hardware_threads, int min_items = kItemsPerThread) {
  if (n <= 0) return Split{};
  const unsigned t = hardware_threads == 0 ? 4u : std::min(hardware_threads, kMaxThreads);
  const int k = std::min(n / std::max(1, min_items), static_cast<int>(t));
  if (k <= 1) return Split{n, 1, 1};
  Split s;
  // 64-bit arithmetic: n close to INT_MAX must not overflow the chunk sums.
  const long long parts = static_cast<long long>(k) * kPartsPerThread;
  s.chunk = (static_cast<long long>(n) + parts - 1) / parts;
  s.count = static_cast<int>((n + s.chunk - 1) / s.chunk);
  s.threads = std::min(k, s.count);
  return s;
}

// The parts of one call, handed out lowest first from a shared counter.
struct PartQueue {
  std::atomic<int> next{1};  // part 0 is the caller's
  int count = 0;
  std::mutex error_mtx;
  std::exception_ptr error;

  void run(int part, const std::function<void(int)>& fn) {
    try {
      fn(part);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mtx);
      if (!error) error = std::current_exception();
    }
  }
  // One thread of the call: the caller's first part if it is the caller,
  // then parts until none are left.
  void drain(bool caller, const std::function<void(int)>& fn) {
    if (caller) run(0, fn);
    for (int p = next.fetch_add(1, std::memory_order_relaxed); p < count;
         p = next.fetch_add(1, std::memory_order_relaxed))
      run(p, fn);
  }
};

struct QueueJob {
  PartQueue* queue;
  const std::function<void(int)>* fn;
};

void run_queue_thread(const void* context, int thread) {
  const QueueJob& job = *static_cast<const QueueJob*>(context);
  job.queue->drain(thread == 0, *job.fn);
}

// Runs fn over `count` parts on up to `threads` threads, lowest part first.
void run_parts(int count, int threads, const std::function<void(int)>& fn) {
  PartQueue queue;
  queue.count = count;
  const QueueJob job{&queue, &fn};
  RunOnWorkerPool(std::max(1, std::min(threads, count)), &run_queue_thread, &job);
  if (queue.error) std::rethrow_exception(queue.error);
}

}  // namespace

std::vector<std::pair<int, int>> ParallelRangeParts(int n, unsigned hardware_threads, int min_items) {
  std::vector<std::pair<int, int>> parts;
  const Split s = split_of(n, hardware_threads, min_items);
  for (int i = 0; i < s.count; ++i)
    parts.emplace_back(static_cast<int>(i * s.chunk), static_cast<int>(std::min<long long>((i + 1) * s.chunk, n)));
  return parts;
}

std::vector<std::pair<int, int>> ParallelRangeParts(int n, unsigned hardware_threads) {
  return ParallelRangeParts(n, hardware_threads, kItemsPerThread);
}

void ParallelRange(int n, const std::function<void(int, int)>& fn) { ParallelRange(n, kItemsPerThread, fn); }

void ParallelRange(int n, int min_items, const std::function<void(int, int)>& fn) {
  const Split s = split_of(n, usable_threads(), min_items);
  if (s.count == 0) return;
  if (s.count == 1) {
    fn(0, n);
    return;
  }
  const long long chunk = s.chunk;
  run_parts(s.count, s.threads, [&fn, chunk, n](int part) {
    const long long begin = part * chunk;
    fn(static_cast<int>(begin), static_cast<int>(std::min<long long>(begin + chunk, n)));
  });
}

void ParallelRows(int rows, int row_items, const std::function<void(int, int)>& fn) {
  ParallelRange(rows, std::max(1, kPixelsPerThread / std::max(1, row_items)), fn);
}

std::vector<std::pair<int, int>> ParallelRowsParts(int rows, int row_items) {
  return ParallelRangeParts(rows, usable_threads(), std::max(1, kPixelsPerThread / std::max(1, row_items)));
}

void ParallelInOrder(int n, const std::function<void(int)>& fn) {
  if (n <= 0) return;
  const unsigned t = usable_threads();
  run_parts(n, static_cast<int>(std::min(t == 0 ? 4u : t, kMaxThreads)), fn);
}

}  // namespace hostweave
