#include <gtest/gtest.h>

#include "src/filters_scratch.h"

namespace {

using hostweave::filters_detail::ReleaseScratchPool;
using hostweave::filters_detail::Scratch;

TEST(FilterScratch, ReleasedBlocksAreReused) {
  ReleaseScratchPool();
  void* first;
  {
    Scratch a(1 << 20);
    first = a.as<void>();
    a.as<char>()[0] = 1;
  }
  {
    Scratch b(1 << 20);
    EXPECT_EQ(b.as<void>(), first);
    Scratch c(1 << 20);  // the pooled block is taken: a new one
    EXPECT_NE(c.as<void>(), first);
  }
  {
    // A much smaller request does not hold on to a large block.
    Scratch tiny(16);
    EXPECT_NE(tiny.as<void>(), first);
  }
  ReleaseScratchPool();
}

TEST(FilterScratch, ZeroBytesStillGivesMemory) {
  Scratch z(0);
  EXPECT_NE(z.as<void>(), nullptr);
}

}  // namespace
