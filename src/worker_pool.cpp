#include "src/worker_pool.h"
#include "src/cpu_count.h"
#include "src/process_objects.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace hostweave {
namespace {

constexpr unsigned kMaxWorkers = 31;

// One caller's job, on the caller's stack. Everything but the constant
// fields is guarded by the pool's mutex.
struct Job {
  WorkerPoolPart part = nullptr;
  const void* context = nullptr;
  int count = 0;
  int next = 1;  // part 0 is the caller's
  int finished = 0;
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
  bool stopping = false;
  std::vector<std::thread> threads;

  void enqueue(Job& job) {
    job.older = newest;
    job.newer = nullptr;
    (newest ? newest->newer : oldest) = &job;
    newest = &job;
  }

  void unlink(Job& job) {
    (job.older ? job.older->newer : oldest) = job.newer;
    (job.newer ? job.newer->older : newest) = job.older;
    job.older = job.newer = nullptr;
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
    if (++job.finished == job.count) job.all_finished.notify_one();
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
    for (;;) {
      work.wait(lk, [this] { return stopping || oldest != nullptr; });
      if (stopping) return;  // callers finish their own parts
      Job& job = *oldest;
      const int p = take(job);
      lk.unlock();
      std::exception_ptr error = run(job, p);
      lk.lock();
      finish(job, std::move(error));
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
  if (shared) p.enqueue(job);
  lk.unlock();
  if (shared) {
    const size_t helpers = std::min(static_cast<size_t>(count - 1), p.threads.size());
    if (helpers == p.threads.size())
      p.work.notify_all();
    else
      for (size_t i = 0; i < helpers; ++i) p.work.notify_one();
  }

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
  job.all_finished.wait(lk, [&] { return job.finished == job.count; });
  lk.unlock();
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace hostweave
