#pragma once
// Scratch memory of the image filters. Fresh multi-megabyte blocks cost a
// page fault per page on first touch, which dwarfs the filters' own work, so
// released blocks are kept in a small process-wide pool (bounded in bytes)
// and handed out again. Contents of a block are undefined when taken.

#include <cstddef>

namespace hostweave {
namespace filters_detail {

class Scratch {
 public:
  // Throws std::bad_alloc when the memory cannot be had.
  explicit Scratch(size_t bytes);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* data_ = nullptr;
  size_t capacity_ = 0;
};

// Bytes the pool may keep between calls.
constexpr size_t kScratchPoolBytes = size_t{256} << 20;

// Releases every pooled block (for hosts that want memory back).
void ReleaseScratchPool();

}  // namespace filters_detail
}  // namespace hostweave
