#pragma once
// Scratch memory of the image filters. Fresh multi-megabyte blocks cost a
// page fault per page on first touch, which dwarfs the filters' own work, so
// released blocks are kept in a small process-wide pool (bounded in bytes)
// and handed out again. Contents of a block are undefined when taken.

#include <cstddef>
#include <vector>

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

// A float vector of n elements borrowed from a second process-wide pool and
// given back when this goes, so that frame-sized planes keep their pages
// between frames. Contents are undefined when taken, except that a vector
// grown past its previous size is zero beyond it; callers that need zeros
// fill it themselves. For code that must hand a std::vector<float> on.
class ScratchFloats {
 public:
  explicit ScratchFloats(size_t n);
  ~ScratchFloats();
  ScratchFloats(const ScratchFloats&) = delete;
  ScratchFloats& operator=(const ScratchFloats&) = delete;

  std::vector<float>& vec() { return v_; }
  float* data() { return v_.data(); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<float> v_;
};

// Fills n floats with v, rows of the work split over the row workers.
void ParallelFill(float* data, size_t n, float v);

// Bytes the pool may keep between calls.
constexpr size_t kScratchPoolBytes = size_t{256} << 20;
// Bytes the float vector pool may keep: the UV stage's planes of one 4K frame.
constexpr size_t kScratchFloatsPoolBytes = size_t{768} << 20;

// Releases every pooled block and vector (for hosts that want memory back).
void ReleaseScratchPool();

// Bytes both pools hold between uses right now.
size_t ScratchPoolBytes();

}  // namespace filters_detail
}  // namespace hostweave
