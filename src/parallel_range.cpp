#include "src/parallel_range.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "src/worker_pool.h"
#include "src/cpu_count.h"

namespace hostweave {
namespace {

constexpr unsigned kMaxThreads = 32;
constexpr int kItemsPerWorker = 64;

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

// How [0, n) is cut: `count` parts of `chunk` items, the last one shorter.
struct Split {
  long long chunk = 0;
  int count = 0;
};

Split split_of(int n, unsigned hardware_threads) {
  Split s;
  if (n <= 0) return s;
  const unsigned t = hardware_threads == 0 ? 4u : std::min(hardware_threads, kMaxThreads);
  const int k = std::min(n / kItemsPerWorker, static_cast<int>(t));
  if (k <= 1) return Split{n, 1};
  // 64-bit arithmetic: n close to INT_MAX must not overflow the chunk sums.
  s.chunk = (static_cast<long long>(n) + k - 1) / k;
  s.count = static_cast<int>(std::min<long long>(k, (n + s.chunk - 1) / s.chunk));
  return s;
}

struct RangeJob {
  const std::function<void(int, int)>* fn;
  long long chunk;
  int n;
};

void run_range_part(const void* context, int part) {
  const RangeJob& job = *static_cast<const RangeJob*>(context);
  const long long begin = part * job.chunk;
  const long long end = std::min<long long>(begin + job.chunk, job.n);
  (*job.fn)(static_cast<int>(begin), static_cast<int>(end));
}

}  // namespace

std::vector<std::pair<int, int>> ParallelRangeParts(int n, unsigned hardware_threads) {
  std::vector<std::pair<int, int>> parts;
  const Split s = split_of(n, hardware_threads);
  for (int i = 0; i < s.count; ++i)
    parts.emplace_back(static_cast<int>(i * s.chunk), static_cast<int>(std::min<long long>((i + 1) * s.chunk, n)));
  return parts;
}

void ParallelRange(int n, const std::function<void(int, int)>& fn) {
  const Split s = split_of(n, usable_threads());
  if (s.count == 0) return;
  if (s.count == 1) {
    fn(0, n);
    return;
  }
  const RangeJob job{&fn, s.chunk, n};
  RunOnWorkerPool(s.count, &run_range_part, &job);
}

}  // namespace hostweave
