#pragma once
// A count of finished items that a thread reporting progress can sleep on:
// it wakes when the last item finishes instead of at its next progress step.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hostweave {

class DoneCounter {
 public:
  // One more item finished; returns the new count.
  int add() {
    const int n = count_.fetch_add(1) + 1;
    { std::lock_guard<std::mutex> lock(mutex_); }  // a waiter between its check and its sleep sees this
    wake_.notify_all();
    return n;
  }
  int load() const { return count_.load(); }
  // Sleeps until `total` items have finished or `step` has passed; returns
  // the count then.
  int wait_for(int total, std::chrono::milliseconds step) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, step, [&] { return count_.load() >= total; });
    return count_.load();
  }

 private:
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace hostweave
