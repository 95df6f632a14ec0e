// One object of scratch memory kept between calls: a call leases it (or a
// new one when another call holds it) and hands it back when done, so that
// frame-sized planes keep their pages from frame to frame. release() lets
// the kept object go, for hosts that want memory back.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

namespace hostweave {

template <class T>
class KeptShelf {
 public:
  std::unique_ptr<T> take() {
    std::lock_guard<std::mutex> lock(mtx_);
    std::unique_ptr<T> out = std::move(kept_);
    if (!out) out = std::make_unique<T>();
    return out;
  }
  // Kept when the shelf is empty and keep says so; freed otherwise (outside the lock).
  void give_back(std::unique_ptr<T> object, bool keep) {
    {
      std::lock_guard<std::mutex> lock(mtx_);
      if (!kept_ && keep) kept_ = std::move(object);
    }
  }
  void release() {
    std::unique_ptr<T> gone;
    std::lock_guard<std::mutex> lock(mtx_);
    gone.swap(kept_);
  }
  // bytes(const T&) of the kept object, 0 when none is kept.
  template <class Bytes>
  size_t kept_bytes(Bytes&& bytes) {
    std::lock_guard<std::mutex> lock(mtx_);
    return kept_ ? bytes(*kept_) : 0;
  }

 private:
  std::mutex mtx_;
  std::unique_ptr<T> kept_;
};

// Leases a shelf's object for one scope.
template <class T>
class KeptLease {
 public:
  KeptLease(KeptShelf<T>& shelf, size_t (*bytes)(const T&), size_t keep_bytes)
      : shelf_(shelf), object_(shelf.take()), bytes_(bytes), keep_bytes_(keep_bytes) {}
  ~KeptLease() {
    const bool keep = bytes_(*object_) <= keep_bytes_;
    shelf_.give_back(std::move(object_), keep);
  }
  KeptLease(const KeptLease&) = delete;
  KeptLease& operator=(const KeptLease&) = delete;
  T& operator*() { return *object_; }
  T* operator->() { return object_.get(); }

 private:
  KeptShelf<T>& shelf_;
  std::unique_ptr<T> object_;
  size_t (*bytes_)(const T&);
  size_t keep_bytes_;
};

}  // namespace hostweave
