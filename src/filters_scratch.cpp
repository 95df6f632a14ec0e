#include "src/filters_scratch.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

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
};

Pool& pool() {
  // Never destroyed: filters may run while static destructors do.
  static Pool* p = new Pool();
  return *p;
}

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

void ReleaseScratchPool() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lk(p.mtx);
  for (const Block& b : p.free_blocks) std::free(b.data);
  p.free_blocks.clear();
  p.bytes = 0;
}

}  // namespace filters_detail
}  // namespace hostweave
