#include "src/parallel_range.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace hostweave {
namespace {

constexpr unsigned kMaxThreads = 32;
constexpr int kItemsPerWorker = 64;

std::atomic<unsigned> g_thread_limit{0};

unsigned usable_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  const unsigned limit = g_thread_limit.load(std::memory_order_relaxed);
  return limit == 0 ? hw : std::min(limit, hw == 0 ? limit : hw);
}

}  // namespace

void SetParallelRangeLimit(unsigned threads) { g_thread_limit.store(threads, std::memory_order_relaxed); }

unsigned FilterThreadCount() {
  unsigned t = std::thread::hardware_concurrency();
  if (t == 0) t = 4;
  return std::min(t, kMaxThreads);
}

std::vector<std::pair<int, int>> ParallelRangeParts(int n, unsigned hardware_threads) {
  std::vector<std::pair<int, int>> parts;
  if (n <= 0) return parts;
  unsigned t = hardware_threads == 0 ? 4u : std::min(hardware_threads, kMaxThreads);
  const int k = std::min(n / kItemsPerWorker, static_cast<int>(t));
  if (k <= 1) {
    parts.emplace_back(0, n);
    return parts;
  }
  // 64-bit arithmetic: n close to INT_MAX must not overflow the chunk sums.
  const long long chunk = (static_cast<long long>(n) + k - 1) / k;
  parts.emplace_back(0, static_cast<int>(std::min<long long>(chunk, n)));
  for (int i = 1; i < k; ++i) {
    const long long begin = i * chunk;
    const long long end = std::min<long long>(begin + chunk, n);
    if (begin >= end) break;
    parts.emplace_back(static_cast<int>(begin), static_cast<int>(end));
  }
  return parts;
}

void ParallelRange(int n, const std::function<void(int, int)>& fn) {
  const auto parts = ParallelRangeParts(n, usable_threads());
  if (parts.empty()) return;
  if (parts.size() == 1) {
    fn(parts[0].first, parts[0].second);
    return;
  }

  std::mutex err_mtx;
  std::exception_ptr first_error;
  auto run = [&](int b, int e) {
    try {
      fn(b, e);
    } catch (...) {
      std::lock_guard<std::mutex> lk(err_mtx);
      if (!first_error) first_error = std::current_exception();
    }
  };

  std::vector<std::thread> workers;
  std::vector<std::pair<int, int>> inline_parts;  // parts no thread could be started for
  try {
    workers.reserve(parts.size() - 1);
  } catch (...) {
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    try {
      workers.emplace_back(run, parts[i].first, parts[i].second);
    } catch (...) {
      // No thread (resources exhausted): the caller does that part itself.
      try {
        inline_parts.push_back(parts[i]);
      } catch (...) {
        run(parts[i].first, parts[i].second);
      }
    }
  }
  run(parts[0].first, parts[0].second);
  for (const auto& p : inline_parts) run(p.first, p.second);
  for (auto& t : workers) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace hostweave
