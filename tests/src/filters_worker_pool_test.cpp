#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/cpu_count.h"
#include "src/parallel_range.h"
#include "src/worker_pool.h"

namespace {

using hostweave::ParallelRange;
using hostweave::ParallelRangeParts;

// Threads seen running fn, and the most that ran it at the same moment.
struct Watch {
  std::mutex m;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  void enter() {
    {
      std::lock_guard<std::mutex> lk(m);
      threads.insert(std::this_thread::get_id());
    }
    const int now = ++running;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --running; }
};

void busy_rows(int b, int e) {
  volatile double x = 0;
  for (int i = b; i < e; ++i)
    for (int k = 0; k < 200; ++k) x = x + i * 0.5;
}

class WorkerPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { hostweave::SetParallelRangeLimit(0); }
};

// Three callers at once, each making `calls` calls of body(caller, call,
// wrong) under every thread limit in turn; a call that went wrong adds one
// to `wrong`, which must stay 0.
template <class Body>
void from_three_callers(std::initializer_list<unsigned> limits, int calls, Body body) {
  for (unsigned limit : limits) {
    SCOPED_TRACE(testing::Message() << "limit=" << limit);
    hostweave::SetParallelRangeLimit(limit);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
      callers.emplace_back([&wrong, &body, calls, c] {
        for (int call = 0; call < calls; ++call) body(c, call, wrong);
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST_F(WorkerPoolTest, ManySmallCallsReuseTheSameThreads) {
  const unsigned pool = hostweave::WorkerPoolSize();
  Watch w;
  long long sum = 0;
  for (int call = 0; call < 2000; ++call) {
    std::vector<int> hits(512, 0);
    ParallelRange(512, [&](int b, int e) {
      w.enter();
      for (int i = b; i < e; ++i) hits[i]++;
      w.leave();
    });
    for (int h : hits) sum += h;
  }
  EXPECT_EQ(sum, 2000LL * 512);
  // The caller plus the pool's workers, however many calls were made.
  EXPECT_LE(w.threads.size(), pool + 1u);
}

TEST_F(WorkerPoolTest, BudgetIsHonouredPerCall) {
  for (unsigned limit : {1u, 2u, 3u, 0u}) {
    SCOPED_TRACE(testing::Message() << "limit=" << limit);
    hostweave::SetParallelRangeLimit(limit);
    const unsigned hw = hostweave::usable_cpu_count();
    const size_t parts = ParallelRangeParts(20000, limit == 0 ? hw : std::min(limit, hw == 0 ? limit : hw)).size();
    for (int rep = 0; rep < 20; ++rep) {
      Watch w;
      ParallelRange(20000, [&](int b, int e) {
        w.enter();
        busy_rows(b, e);
        w.leave();
      });
      EXPECT_LE(w.threads.size(), parts);
      EXPECT_LE(static_cast<size_t>(w.peak.load()), parts);
    }
  }
}

TEST_F(WorkerPoolTest, PartsMatchTheDocumentedSplit) {
  const auto expected = ParallelRangeParts(3001, hostweave::usable_cpu_count());
  std::mutex m;
  std::vector<std::pair<int, int>> seen;
  ParallelRange(3001, [&](int b, int e) {
    std::lock_guard<std::mutex> lk(m);
    seen.emplace_back(b, e);
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);
}

TEST_F(WorkerPoolTest, DeeplyNestedCallsFinish) {
  std::atomic<long> leaves{0};
  for (int rep = 0; rep < 20; ++rep) {
    ParallelRange(512, [&](int, int) {
      ParallelRange(512, [&](int, int) {
        ParallelRange(256, [&](int b, int e) { leaves += e - b; });
      });
    });
  }
  const long outer = static_cast<long>(ParallelRangeParts(512, hostweave::usable_cpu_count()).size());
  EXPECT_EQ(leaves.load(), 20L * outer * outer * 256);
}

TEST_F(WorkerPoolTest, EightCallersAtOnceEachGetTheirOwnResult) {
  constexpr int kCallers = 8;
  std::vector<std::vector<long long>> sums(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([c, &sums] {
      for (int call = 0; call < 200; ++call) {
        const int n = 64 * (c + 1) + call;
        std::vector<long long> v(static_cast<size_t>(n), 0);
        ParallelRange(n, [&](int b, int e) {
          for (int i = b; i < e; ++i) v[static_cast<size_t>(i)] = static_cast<long long>(i) * (c + 1);
          ParallelRange(128, [](int, int) {});  // nested, from workers too
        });
        long long s = 0;
        for (long long x : v) s += x;
        sums[static_cast<size_t>(c)].push_back(s);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c)
    for (int call = 0; call < 200; ++call) {
      const long long n = 64 * (c + 1) + call;
      ASSERT_EQ(sums[static_cast<size_t>(c)][static_cast<size_t>(call)], n * (n - 1) / 2 * (c + 1)) << c << " " << call;
    }
}

TEST_F(WorkerPoolTest, ExceptionsFromEveryPartReachTheCallerAfterAllRan) {
  for (int rep = 0; rep < 50; ++rep) {
    std::atomic<int> ran{0};
    const int parts = static_cast<int>(ParallelRangeParts(4096, hostweave::usable_cpu_count()).size());
    try {
      ParallelRange(4096, [&](int b, int) {
        ++ran;
        throw std::runtime_error("part " + std::to_string(b));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("part ", 0), 0u);
    }
    EXPECT_EQ(ran.load(), parts);
  }
  // The pool still works after failures.
  std::atomic<int> items{0};
  ParallelRange(4096, [&](int b, int e) { items += e - b; });
  EXPECT_EQ(items.load(), 4096);
}

TEST_F(WorkerPoolTest, ExceptionInsideANestedCallReachesTheOuterCaller) {
  EXPECT_THROW(ParallelRange(1024,
                             [&](int b, int) {
                               ParallelRange(1024, [&](int b2, int) {
                                 if (b != 0 && b2 != 0) throw std::logic_error("inner");
                               });
                             }),
               std::logic_error);
}

TEST_F(WorkerPoolTest, RunOnWorkerPoolRunsEveryPartOnce) {
  struct Ctx {
    std::vector<std::atomic<int>> hits = std::vector<std::atomic<int>>(40);
  } ctx;
  hostweave::RunOnWorkerPool(
      40, [](const void* c, int p) { const_cast<Ctx*>(static_cast<const Ctx*>(c))->hits[p]++; }, &ctx);
  for (auto& h : ctx.hits) EXPECT_EQ(h.load(), 1);
  hostweave::RunOnWorkerPool(0, [](const void*, int) { std::abort(); }, nullptr);
}

// The child calls into the pool and exits through the static destructors,
// which stop and join the workers. "threadsafe" starts a fresh process (its
// pool starts inside it); "fast" forks this one, whose pool is running, so
// the child has the pool's state but none of its threads.
TEST_F(WorkerPoolTest, ProcessExitAfterCallsDoesNotHang) {
  ParallelRange(4096, [](int, int) {});
  for (const char* style : {"threadsafe", "fast"}) {
    SCOPED_TRACE(style);
    ::testing::GTEST_FLAG(death_test_style) = style;
    EXPECT_EXIT(
        {
          std::atomic<int> items{0};
          ParallelRange(4096, [&](int b, int e) { items += e - b; });
          std::exit(items.load() == 4096 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Calls one after another with no pause between them, as a render's short
// loops come, of every part count from 2 to 10 and on 1, 2, 3 and 8 threads,
// from three callers at once: every part runs once and has finished when its
// call returns (workers still looking for work take parts without being
// woken, and a caller that looks for its last parts must not leave early),
// and an exception thrown in every fifth call reaches its caller.
TEST_F(WorkerPoolTest, BackToBackCallsRunEveryPartOnceBeforeReturning) {
  struct Ctx {
    std::atomic<int> ran{0};
    bool fail = false;
  };
  from_three_callers({1u, 2u, 3u, 8u}, 3000, [](int c, int call, std::atomic<int>& wrong) {
    const int count = 2 + (call + c) % 9;
    Ctx ctx;
    ctx.fail = call % 5 == 0;
    bool threw = false;
    try {
      hostweave::RunOnWorkerPool(
          count,
          [](const void* p, int part) {
            Ctx& x = *const_cast<Ctx*>(static_cast<const Ctx*>(p));
            x.ran.fetch_add(1);
            if (x.fail && part == 1) throw std::runtime_error("part 1");
          },
          &ctx);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    if (ctx.ran.load() != count || threw != ctx.fail) ++wrong;
    // The same through ParallelRange, whose thread count the limit sets.
    std::atomic<int> items{0};
    ParallelRange(64 * count, 1, [&](int b, int e) { items += e - b; });
    if (items.load() != 64 * count) ++wrong;
  });
}

// Parts that outlast the caller's look for its job's end (a few hundred
// microseconds each), so that callers go to sleep until the workers holding
// their jobs let go, from three callers at once, some parts calling row
// loops limited to 2, 3 and 8 threads and some throwing: every part has finished
// when its call returns, each exactly once, and every caller is woken.
TEST_F(WorkerPoolTest, CallersAsleepForTheirJobsAreWokenOnceEveryPartFinished) {
  struct Ctx {
    std::vector<std::atomic<int>> done;
    int call = 0;
    explicit Ctx(int n) : done(static_cast<size_t>(n)) {}
  };
  from_three_callers({2u, 3u, 8u}, 60, [](int c, int call, std::atomic<int>& wrong) {
    const int count = 2 + (call + c) % 7;
    Ctx ctx(count);
    ctx.call = call;
    const bool fail = call % 4 == 1;
    bool threw = false;
    try {
      hostweave::RunOnWorkerPool(
          count,
          [](const void* p, int part) {
            Ctx& x = *const_cast<Ctx*>(static_cast<const Ctx*>(p));
            // The caller's own part is short; the others are not.
            if (part != 0) std::this_thread::sleep_for(std::chrono::microseconds(150 + 50 * (part % 3)));
            if (x.call % 3 == 0) {
              std::atomic<int> items{0};
              ParallelRange(256, 1, [&](int b, int e) { items += e - b; });
              if (items.load() != 256) std::abort();
            }
            x.done[static_cast<size_t>(part)].fetch_add(1);
            if (x.call % 4 == 1 && part == 1) throw std::runtime_error("part 1");
          },
          &ctx);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    for (auto& d : ctx.done)
      if (d.load() != 1) ++wrong;
    if (threw != fail) ++wrong;
  });
}

// A job with a part for every worker, each part waiting until all have
// started, after the workers have gone to sleep and straight after they
// worked (some still looking): it finishes only when every sleeping worker
// is woken for it.
TEST_F(WorkerPoolTest, EveryWorkerAsleepIsWokenForAJobThatNeedsThemAll) {
  const int workers = static_cast<int>(hostweave::WorkerPoolSize());
  if (workers == 0) GTEST_SKIP() << "no workers";
  struct Ctx {
    int count = 0;
    std::atomic<int> started{0};
    std::atomic<int> timed_out{0};
  };
  for (int rep = 0; rep < 40; ++rep) {
    SCOPED_TRACE(testing::Message() << "rep=" << rep);
    // Every other call finds the workers asleep.
    if (rep % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Ctx ctx;
    ctx.count = workers + 1;
    hostweave::RunOnWorkerPool(
        ctx.count,
        [](const void* p, int) {
          Ctx& x = *const_cast<Ctx*>(static_cast<const Ctx*>(p));
          x.started.fetch_add(1);
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (x.started.load() < x.count) {
            if (std::chrono::steady_clock::now() > until) {
              x.timed_out.fetch_add(1);
              return;
            }
            std::this_thread::yield();
          }
        },
        &ctx);
    ASSERT_EQ(ctx.timed_out.load(), 0) << "parts that gave up waiting for the other " << ctx.count - 1;
  }
}

// Idle workers look for the next job only briefly after their last part,
// then sleep: a process that has stopped calling uses next to no processor
// time, however many workers it has.
TEST_F(WorkerPoolTest, IdleWorkersGiveTheirCoresBack) {
  auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  for (int call = 0; call < 200; ++call) ParallelRange(4096, [](int b, int e) { busy_rows(b, e); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double idle = cpu_ms() - before;
  // Workers that kept spinning would use 300 ms each.
  EXPECT_LT(idle, 30.0) << hostweave::WorkerPoolSize() << " workers";
}

}  // namespace
