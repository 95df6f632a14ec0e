#include "src/filters_scratch.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "src/parallel_range.h"
#include "src/process_objects.h"

namespace hostweave {
namespace filters_detail {
namespace {

struct Block {
  void* data;
  size_t capacity;
};

struct Pool {
  std::mutex mtx;
  std::vector<Block> free_blocks;
  size_t bytes = 0;
  ~Pool() {
    for (const Block& b : free_blocks) std::free(b.data);
  }
};

// Built on first use and given back when the host unloads the binary;
// never destroyed at exit, since filters may run while static destructors do.
ProcessObject<Pool> g_pool;
Pool& pool() { return g_pool.get(); }

struct FloatsPool {
  std::mutex mtx;
  std::vector<std::vector<float>> free_vectors;
  size_t bytes = 0;
};

ProcessObject<FloatsPool> g_floats_pool;
FloatsPool& floats_pool() { return g_floats_pool.get(); }

size_t bytes_of(const std::vector<float>& v) { return v.capacity() * sizeof(float); }

}  // namespace

Scratch::Scratch(size_t bytes) {
  if (bytes == 0) bytes = 1;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    // Smallest kept block that fits, but not one far larger than needed.
    size_t best = p.free_blocks.size();
    for (size_t i = 0; i < p.free_blocks.size(); ++i) {
      const size_t cap = p.free_blocks[i].capacity;
      if (cap >= bytes && cap / 4 <= bytes && (best == p.free_blocks.size() || cap < p.free_blocks[best].capacity))
        best = i;
    }
    if (best != p.free_blocks.size()) {
      data_ = p.free_blocks[best].data;
      capacity_ = p.free_blocks[best].capacity;
      p.bytes -= capacity_;
      p.free_blocks.erase(p.free_blocks.begin() + static_cast<std::ptrdiff_t>(best));
      return;
    }
  }
  data_ = std::malloc(bytes);
  if (!data_) throw std::bad_alloc();
  capacity_ = bytes;
}

Scratch::~Scratch() {
  if (!data_) return;
  if (capacity_ <= kScratchPoolBytes) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    try {
      // Make room by dropping the oldest blocks.
      while (!p.free_blocks.empty() && p.bytes + capacity_ > kScratchPoolBytes) {
        std::free(p.free_blocks.front().data);
        p.bytes -= p.free_blocks.front().capacity;
        p.free_blocks.erase(p.free_blocks.begin());
      }
      p.free_blocks.push_back(Block{data_, capacity_});
      p.bytes += capacity_;
      return;
    } catch (...) {
      // No room in the list: just free it.
    }
  }
  std::free(data_);
}

ScratchFloats::ScratchFloats(size_t n) {
  {
    FloatsPool& p = floats_pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    // One of exactly this size first (nothing to fill), else the smallest
    // that holds n without being twice as large: a plane of four channels
    // is not cut down to hold one of one channel.
    size_t best = p.free_vectors.size();
    for (size_t i = 0; i < p.free_vectors.size(); ++i) {
      const std::vector<float>& c = p.free_vectors[i];
      if (c.size() == n) {
        best = i;
        break;
      }
      if (c.capacity() >= n && c.capacity() / 2 <= n &&
          (best == p.free_vectors.size() || c.capacity() < p.free_vectors[best].capacity()))
        best = i;
    }
    if (best != p.free_vectors.size()) {
      v_ = std::move(p.free_vectors[best]);
      p.bytes -= bytes_of(v_);
      p.free_vectors.erase(p.free_vectors.begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  v_.resize(n);
}

ScratchFloats::~ScratchFloats() {
  if (v_.capacity() == 0 || bytes_of(v_) > kScratchFloatsPoolBytes) return;
  FloatsPool& p = floats_pool();
  std::lock_guard<std::mutex> lk(p.mtx);
  try {
    while (!p.free_vectors.empty() && p.bytes + bytes_of(v_) > kScratchFloatsPoolBytes) {
      p.bytes -= bytes_of(p.free_vectors.front());
      p.free_vectors.erase(p.free_vectors.begin());
    }
    p.bytes += bytes_of(v_);
    p.free_vectors.push_back(std::move(v_));
  } catch (...) {
    // No room in the list: the vector frees itself.
  }
}

void ParallelFill(float* data, size_t n, float v) {
  if (!data || n == 0) return;
  constexpr size_t kPart = size_t{1} << 16;
  const size_t parts = (n + kPart - 1) / kPart;
  if (parts < 2) {
    std::fill(data, data + n, v);
    return;
  }
  ParallelRange(static_cast<int>(parts), [&](int p0, int p1) {
    const size_t a = static_cast<size_t>(p0) * kPart, b = std::min(n, static_cast<size_t>(p1) * kPart);
    std::fill(data + a, data + b, v);
  });
}

void ReleaseScratchPool() {
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    for (const Block& b : p.free_blocks) std::free(b.data);
    p.free_blocks.clear();
    p.bytes = 0;
  }
  FloatsPool& f = floats_pool();
  std::lock_guard<std::mutex> lk(f.mtx);
  f.free_vectors.clear();
  f.bytes = 0;
}

size_t ScratchPoolBytes() {
  size_t bytes = 0;
  {
    Pool& p = pool();
    std::lock_guard<std::mutex> lk(p.mtx);
    bytes += p.bytes;
  }
  FloatsPool& f = floats_pool();
  std::lock_guard<std::mutex> lk(f.mtx);
  return bytes + f.bytes;
}

}  // namespace filters_detail
}  // namespace hostweave
