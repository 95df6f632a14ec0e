#include "src/worker_pool.h"
#include "src/cpu_count.h"
#include "src/process_objects.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace hostweave {
namespace {

constexpr unsigned kMaxWorkers = 31;

// How long an idle worker keeps looking for the next job, and a caller for
// its job's last parts, before sleeping. A render runs many short parallel
// loops back to back with a little serial work between them: a worker still
// looking takes the next loop's part at once, where a sleeping one costs the
// caller a wake-up call and the loop the time the thread takes to come back.
// The look is short, never gives the core away (a yield on a busy core
// hands it to another process for a whole time slice) and is left out on a
// core another thread wants: beyond it the thread sleeps, so an idle
// process holds no core.
constexpr std::chrono::microseconds kSpinFor{30};
// Pauses between clock reads while looking.
constexpr int kPausesPerClockRead = 32;

inline void relax() {
#if defined(__SSE2__)
  _mm_pause();
#endif
}

// Spins until done() holds (true) or kSpinFor has passed (false).
template <class Done>
bool spin_until(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < kPausesPerClockRead; ++i) {
      if (done()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

// Whether this thread was preempted since it last asked, that is whether
// another thread wanted its core: looking for work then only keeps the core
// from that thread, and costs this one the head start the scheduler gives a
// thread that slept, so the thread sleeps at once instead.
bool core_was_wanted() {
  thread_local long last = -1;
  rusage use{};
  if (getrusage(RUSAGE_THREAD, &use) != 0) return true;
  const long now = use.ru_nivcsw;
  const bool wanted = last >= 0 && now != last;
  last = now;
  return wanted;
}

// One caller's job, on the caller's stack. Everything but the constant
// fields is guarded by the pool's mutex.
struct Job {
  WorkerPoolPart part = nullptr;
  const void* context = nullptr;
  int count = 0;
  int next = 1;  // part 0 is the caller's
  // Written under the pool's mutex; read without it by a caller looking
  // for its job's end.
  std::atomic<int> finished{0};
  std::exception_ptr error;
  std::condition_variable all_finished;
  Job* older = nullptr;  // links of the queue of jobs with parts left
  Job* newer = nullptr;
};

struct Pool {
  std::mutex mtx;
  std::condition_variable work;
  Job* oldest = nullptr;
  Job* newest = nullptr;
  // Written under mtx; read without it by workers looking for work.
  std::atomic<bool> stopping{false};
  std::atomic<int> queued{0};    // jobs in the queue
  std::atomic<int> looking{0};   // idle workers spinning for a job
  int sleeping = 0;              // idle workers waiting on `work` (under mtx)
  std::vector<std::thread> threads;

  void enqueue(Job& job) {
    job.older = newest;
    job.newer = nullptr;
    (newest ? newest->newer : oldest) = &job;
    newest = &job;
    queued.fetch_add(1, std::memory_order_release);
  }

  void unlink(Job& job) {
    (job.older ? job.older->newer : oldest) = job.newer;
    (job.newer ? job.newer->older : newest) = job.older;
    job.older = job.newer = nullptr;
    queued.fetch_sub(1, std::memory_order_relaxed);
  }

  // Sleepers to wake for a job `helpers` more threads could help with: the
  // workers still looking take its parts without being woken. Under mtx.
  int wakes_for(int helpers) const {
    return std::max(0, std::min(helpers - looking.load(std::memory_order_relaxed), sleeping));
  }

  // Takes the job's next part; the job leaves the queue with its last part.
  int take(Job& job) {
    const int p = job.next++;
    if (job.next == job.count) unlink(job);
    return p;
  }

  static void finish(Job& job, std::exception_ptr error) {
    if (error && !job.error) job.error = std::move(error);
    // Notified under the mutex: the caller cannot wake, return and destroy
    // the job before this thread lets go of it.
    if (job.finished.fetch_add(1, std::memory_order_release) + 1 == job.count) job.all_finished.notify_one();
  }

  static std::exception_ptr run(const Job& job, int p) {
    try {
      job.part(job.context, p);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  void worker_main() {
    std::unique_lock<std::mutex> lk(mtx);
    bool just_worked = false;
    for (;;) {
      if (stopping) return;  // callers finish their own parts
      if (oldest == nullptr) {
        // Fresh from a part, the next loop is likely moments away: look for
        // it a while before sleeping.
        bool found = false;
        if (just_worked) {
          looking.fetch_add(1, std::memory_order_relaxed);
          lk.unlock();
          if (!core_was_wanted())
            found = spin_until([this] {
              return queued.load(std::memory_order_acquire) > 0 || stopping.load(std::memory_order_relaxed);
            });
          looking.fetch_sub(1, std::memory_order_relaxed);
          lk.lock();
        }
        just_worked = false;
        if (!found) {
          ++sleeping;
          work.wait(lk, [this] { return stopping || oldest != nullptr; });
          --sleeping;
        }
        continue;
      }
      Job& job = *oldest;
      const int p = take(job);
      lk.unlock();
      std::exception_ptr error = run(job, p);
      lk.lock();
      finish(job, std::move(error));
      just_worked = true;
    }
  }
};

// Built on first use under g_pool_mtx. When the host unloads the binary the
// workers are stopped and joined and the pool freed; the next use builds it
// again. Never freed at exit: a caller still inside RunOnWorkerPool while the
// process exits keeps a valid mutex to finish on.
std::mutex g_pool_mtx;
std::atomic<Pool*> g_pool{nullptr};
bool g_atfork_registered = false;  // under g_pool_mtx

unsigned worker_count() {
  const unsigned hw = hostweave::usable_cpu_count();
  if (hw == 0) return 3;
  return std::min(hw - 1, kMaxWorkers);
}

// A child forked from a process holding the pool has none of its threads and
// perhaps a mutex locked by one of them: it starts over with a pool of no
// workers, so its callers run every part themselves.
void forget_pool_in_child() { g_pool.store(new Pool); }

void stop_workers(Pool& p) {
  {
    std::lock_guard<std::mutex> lk(p.mtx);
    p.stopping = true;
  }
  p.work.notify_all();
  for (auto& t : p.threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void release_pool(void*) {
  std::lock_guard<std::mutex> lock(g_pool_mtx);
  Pool* p = g_pool.exchange(nullptr);
  if (p == nullptr) return;
  stop_workers(*p);
  for (auto& t : p->threads)
    if (t.joinable()) t.detach();  // only a worker releasing its own pool
  delete p;
}

Pool& pool() {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(g_pool_mtx);
  if (Pool* p = g_pool.load(std::memory_order_relaxed)) return *p;
  if (!g_atfork_registered) {
    pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
    g_atfork_registered = true;
  }
  Pool* p = new Pool;
  const unsigned n = worker_count();
  try {
    p->threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) p->threads.emplace_back([p] { p->worker_main(); });
  } catch (...) {
    // Fewer workers (or none): callers run the parts nobody takes.
  }
  register_process_release(&release_pool, nullptr);
  g_pool.store(p, std::memory_order_release);
  return *p;
}

// Stops and joins the workers when the library is unloaded or the process
// exits, so no thread is left running code that is about to go away.
struct PoolStopper {
  ~PoolStopper() {
    if (Pool* p = g_pool.load()) stop_workers(*p);
  }
};
PoolStopper g_pool_stopper;

}  // namespace

unsigned WorkerPoolSize() { return static_cast<unsigned>(pool().threads.size()); }

void RunOnWorkerPool(int count, WorkerPoolPart part, const void* context) {
  if (count <= 0) return;
  if (count == 1) {
    part(context, 0);
    return;
  }
  Pool& p = pool();
  Job job;
  job.part = part;
  job.context = context;
  job.count = count;

  std::unique_lock<std::mutex> lk(p.mtx);
  const bool shared = !p.stopping && !p.threads.empty();
  int wakes = 0;
  if (shared) {
    p.enqueue(job);
    wakes = p.wakes_for(static_cast<int>(std::min(static_cast<size_t>(count - 1), p.threads.size())));
  }
  lk.unlock();
  if (wakes >= static_cast<int>(p.threads.size()))
    p.work.notify_all();
  else
    for (int i = 0; i < wakes; ++i) p.work.notify_one();

  std::exception_ptr error = Pool::run(job, 0);
  lk.lock();
  Pool::finish(job, std::move(error));
  while (job.next < job.count) {
    const int i = shared ? p.take(job) : job.next++;
    lk.unlock();
    error = Pool::run(job, i);
    lk.lock();
    Pool::finish(job, std::move(error));
  }
  if (job.finished.load(std::memory_order_relaxed) != job.count) {
    // The others' last parts are usually moments from done.
    lk.unlock();
    if (!core_was_wanted()) spin_until([&] { return job.finished.load(std::memory_order_acquire) == job.count; });
    // Taken again even when the spin saw the end: the last part's thread
    // lets go of the job only when it lets go of the mutex.
    lk.lock();
    job.all_finished.wait(lk, [&] { return job.finished.load(std::memory_order_relaxed) == job.count; });
  }
  lk.unlock();
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace hostweave
