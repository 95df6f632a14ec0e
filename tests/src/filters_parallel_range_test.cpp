/*
 * Checks how work is divided among threads. ParallelRangeParts computes the split by itself, so it
 * can be tested for any thread count, while ParallelRange, ParallelRows and ParallelInOrder are
 * checked by counting how often each item is visited and which exceptions come out. Expected part
 * counts for real runs are computed from usable_cpu_count, since they vary with the machine. The
 * last test changes CPU affinity and does so in a child process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/cpu_count.h"
#include "src/parallel_range.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using hostweave::ParallelRange;
using hostweave::ParallelRangeParts;
using Parts = std::vector<std::pair<int, int>>;

// Builds equal chunks with the last one cut at n: (1000, 67, 15) ends with 938 to 1000, 62 items.
Parts Expected(int n, int chunk, int count) {
  Parts p;
  for (int i = 0; i < count; ++i) p.emplace_back(i * chunk, std::min((i + 1) * chunk, n));
  return p;
}

struct SplitCase {
  int n;
  unsigned hw;
  Parts parts;
};

TEST(ParallelRangeParts, SplitsAsDocumented) {
  // A part is added for every full 64 items, up to the thread count and 32, and the chunk is
  // rounded up. 127 gives one part and 128 two; 1000 / 64 = 15 parts of 67; 10000 with 64 threads
  // is capped at 32 parts of 313.
  const std::vector<SplitCase> cases = {
      {0, 16, {}},
      {-7, 16, {}},
      {100, 16, {{0, 100}}},
      {127, 16, {{0, 127}}},
      {128, 16, {{0, 64}, {64, 128}}},
      {1000, 16, Expected(1000, 67, 15)},
      {10000, 64, Expected(10000, 313, 32)},
      {1000, 0, Expected(1000, 250, 4)},  // unknown thread count behaves as 4
      {1000, 1, {{0, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " hw=" << c.hw);
    EXPECT_EQ(ParallelRangeParts(c.n, c.hw), c.parts);
  }
  const Parts big = ParallelRangeParts(10000, 64);
  ASSERT_EQ(big.size(), 32u);
  // 31 * 313 = 9703, which leaves 297 items for the last part.
  EXPECT_EQ(big.back().second - big.back().first, 297);
}

TEST(ParallelRangeParts, AThreadForEveryMinItemsWhenGiven) {
  // 100 / 16 = 6 parts, and 100 / 6 rounded up is 17 items each. 15 items do not fill one minimum
  // and stay whole; 1000 items would allow 62 parts but are held to 8 threads.
  const std::vector<SplitCase> cases = {
      {100, 8, Expected(100, 17, 6)},  // a thread every 16 items
      {15, 8, {{0, 15}}},
      {1000, 8, Expected(1000, 125, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " hw=" << c.hw);
    EXPECT_EQ(ParallelRangeParts(c.n, c.hw, 16), c.parts);
  }
  // Below one item a thread counts as one; 64 is the plain call's split.
  EXPECT_EQ(ParallelRangeParts(100, 8, 0), Expected(100, 13, 8));
  EXPECT_EQ(ParallelRangeParts(1000, 16, 64), ParallelRangeParts(1000, 16));
  // Atomic counters, so that an item given to two threads by mistake would still be counted
  // correctly.
  std::vector<std::atomic<int>> hits(100);
  ParallelRange(100, 4, [&](int b, int e) {
    for (int i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  for (const auto& h : hits) EXPECT_EQ(h.load(), 1);
}

// A crop of 100 rows of 500 pixels: the plain call keeps it on the caller
// (fewer than 128 rows), ParallelRows gives a thread every 16 rows.
TEST(ParallelRows, SharesTheRowsOfASmallCrop) {
  std::mutex mtx;
  Parts seen;
  std::vector<int> hits(100, 0);
  hostweave::ParallelRows(100, 500, [&](int b, int e) {
    for (int i = b; i < e; ++i) ++hits[i];
    // Only the shared list needs the lock; the plain counters above are separate for each index,
    // and an index belongs to one part.
    std::lock_guard<std::mutex> lock(mtx);
    seen.emplace_back(b, e);
  });
  // Parts finish in any order, so they are sorted before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, ParallelRangeParts(100, hostweave::usable_cpu_count(), 16));
  for (int h : hits) EXPECT_EQ(h, 1);
  EXPECT_EQ(ParallelRangeParts(100, 8).size(), 1u);
}

TEST(ParallelRangeParts, NeverMoreThan32AndCoverEverything) {
  // The largest int tests the arithmetic: 32 chunks of 67108864 come to 2147483648, one more than
  // an int can hold, so the last end must be limited without overflowing.
  for (int n : {1, 63, 64, 129, 2047, 4096, 100000, 2147483647}) {
    for (unsigned hw : {0u, 1u, 3u, 8u, 33u, 1000u}) {
      const Parts p = ParallelRangeParts(n, hw);
      ASSERT_FALSE(p.empty());
      EXPECT_LE(p.size(), 32u);
      EXPECT_EQ(p.front().first, 0);
      EXPECT_EQ(p.back().second, n);
      // Each part starts where the previous one ended; with the first at 0 and the last at n, no
      // item is missed or repeated.
      for (size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i].first, p[i - 1].second);
    }
  }
}

TEST(ParallelRange, NonPositiveCountNeverCalls) {
  int calls = 0;
  ParallelRange(0, [&](int, int) { ++calls; });
  ParallelRange(-3, [&](int, int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ParallelRange, SmallRangeRunsOnCaller) {
  // Filled without a lock, which is allowed because a range this small runs as a single call on
  // this thread.
  std::vector<std::pair<int, int>> seen;
  const auto caller = std::this_thread::get_id();
  std::thread::id where;
  ParallelRange(100, [&](int b, int e) {
    seen.emplace_back(b, e);
    where = std::this_thread::get_id();
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(0, 100));
  EXPECT_EQ(where, caller);
}

TEST(ParallelRange, CoversEveryItemOnceAndCallerTakesFirstPart) {
  const int n = 5000;
  std::vector<std::atomic<int>> hits(n);
  std::mutex m;
  std::thread::id first_part_thread;
  ParallelRange(n, [&](int b, int e) {
    // One part alone starts at 0, and it is the one the calling thread must run itself.
    if (b == 0) {
      std::lock_guard<std::mutex> lk(m);
      first_part_thread = std::this_thread::get_id();
    }
    for (int i = b; i < e; ++i) hits[i]++;
  });
  for (int i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  EXPECT_EQ(first_part_thread, std::this_thread::get_id());
}

TEST(ParallelRange, NestedCallsWork) {
  std::atomic<long> total{0};
  ParallelRange(512, [&](int b, int e) {
    // Each outer part adds its length times 256, so the total is 512 * 256 for any split. The
    // inner call may start on a worker and has to finish even while other workers are busy.
    ParallelRange(256, [&](int b2, int e2) { total += static_cast<long>(e - b) * (e2 - b2); });
  });
  EXPECT_EQ(total.load(), 512L * 256L);
}

TEST(ParallelRange, WorkerExceptionSurfacesAfterAllPartsRan) {
  std::atomic<int> done{0};
  const auto parts = ParallelRangeParts(4096, hostweave::usable_cpu_count());
  EXPECT_THROW(ParallelRange(4096,
                             [&](int b, int) {
                               // Counted before the throw, so failing parts are included. Only
                               // parts with b != 0 throw, so the exception requires a split into
                               // at least two parts.
                               done++;
                               if (b != 0) throw std::runtime_error("worker failed");
                             }),
               std::runtime_error);
  EXPECT_EQ(done.load(), static_cast<int>(parts.size()));
}

TEST(ParallelRange, CallerExceptionStillJoinsWorkers) {
  std::atomic<int> done{0};
  EXPECT_THROW(ParallelRange(4096,
                             [&](int b, int) {
                               if (b == 0) throw std::runtime_error("caller failed");
                               // The part starting at 0 throws before reaching this line, hence
                               // one less than the number of parts. The total is final only
                               // because the workers are joined before the exception leaves the
                               // call.
                               done++;
                             }),
               std::runtime_error);
  const auto parts = ParallelRangeParts(4096, hostweave::usable_cpu_count());
  EXPECT_EQ(done.load(), static_cast<int>(parts.size()) - 1);
}

// Items handed out in order: each item waits for the one before it, which
// finishes whatever the number of threads, so the chain never stalls.
TEST(ParallelInOrder, EveryItemOnceAndAnItemMayWaitForLowerOnes) {
  for (unsigned limit : {1u, 2u, 0u}) {
    SCOPED_TRACE(testing::Message() << "limit=" << limit);
    // The limit is global to the process, so it is set back to 0 before the assertions, which may
    // return early.
    hostweave::SetParallelRangeLimit(limit);
    const int n = 300;
    std::vector<std::atomic<int>> done(n);
    std::atomic<int> out_of_order{0};
    hostweave::ParallelInOrder(n, [&](int i) {
      // Item i spins until item i - 1 is done. This ends only if lower items are handed out first:
      // with one thread, any other order would wait forever. The acquire load pairs with the
      // release below.
      if (i > 0)
        while (done[i - 1].load(std::memory_order_acquire) == 0) std::this_thread::yield();
      if (i > 0 && done[i - 1].load() != 1) ++out_of_order;
      done[i].fetch_add(1, std::memory_order_release);
    });
    hostweave::SetParallelRangeLimit(0);
    for (int i = 0; i < n; ++i) ASSERT_EQ(done[i].load(), 1) << i;
    EXPECT_EQ(out_of_order.load(), 0);
  }
  int calls = 0;
  hostweave::ParallelInOrder(0, [&](int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ParallelInOrder, ExceptionSurfacesAfterEveryOtherItemRan) {
  std::atomic<int> ran{0};
  EXPECT_THROW(hostweave::ParallelInOrder(64,
                                          [&](int i) {
                                            // Item 5 is counted before it throws, so all 64 items
                                            // are expected even though one of them fails.
                                            ++ran;
                                            if (i == 5) throw std::runtime_error("item failed");
                                          }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 64);
}

}  // namespace

// A process pinned to one core sizes its workers for one core, whatever the
// machine has (checked in a child, so this process's pool is untouched).
TEST(UsableCpuCount, FollowsTheAffinityMask) {
    // This call also happens before the fork: a count remembered from here would be inherited by
    // the child and would not follow its new mask.
    EXPECT_GE(hostweave::usable_cpu_count(), 1u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which skips exit handlers and the rest of the test run. Code
    // 1 means a wrong count, 2 and 3 that the affinity could not be read or set.
    if (child == 0) {
        cpu_set_t all;
        CPU_ZERO(&all);
        if (sched_getaffinity(0, sizeof all, &all) != 0) _exit(2);
        // Takes the first CPU this process is allowed to use, since CPU 0 may be outside its mask.
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
        _exit(hostweave::usable_cpu_count() == 1u ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child exited normally and was not ended by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
