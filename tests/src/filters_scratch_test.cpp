#include <gtest/gtest.h>

#include <vector>

#include "src/filters_scratch.h"

namespace {

using hostweave::filters_detail::ReleaseScratchPool;
using hostweave::filters_detail::ParallelFill;
using hostweave::filters_detail::Scratch;
using hostweave::filters_detail::ScratchFloats;
using hostweave::filters_detail::ScratchPoolBytes;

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

TEST(FilterScratch, FloatVectorsKeepTheirMemoryBetweenUses) {
  ReleaseScratchPool();
  const size_t n = size_t{1} << 20;
  const float* first;
  const float* second;
  {
    ScratchFloats a(n);
    ASSERT_EQ(a.size(), n);
    first = a.data();
    a.vec()[n - 1] = 7.f;
  }
  {
    ScratchFloats b(n);  // the same vector back, its contents as left
    EXPECT_EQ(b.data(), first);
    EXPECT_EQ(b.vec()[n - 1], 7.f);
    ScratchFloats c(n);  // taken: a fresh one
    EXPECT_NE(c.data(), first);
    EXPECT_EQ(c.size(), n);
    second = c.data();
  }
  {
    // A request over half the pooled vector's size gets it resized; one of a
    // quarter does not take it.
    ScratchFloats quarter(n / 4);
    EXPECT_EQ(quarter.size(), n / 4);
    EXPECT_NE(quarter.data(), first);
    EXPECT_NE(quarter.data(), second);
    ScratchFloats most(n * 3 / 4);
    EXPECT_EQ(most.size(), n * 3 / 4);
    EXPECT_TRUE(most.data() == first || most.data() == second);
  }
  ReleaseScratchPool();
}

TEST(FilterScratch, ReleaseEmptiesBothPools) {
  ReleaseScratchPool();
  EXPECT_EQ(ScratchPoolBytes(), 0u);
  { Scratch a(1 << 20); }
  EXPECT_EQ(ScratchPoolBytes(), size_t{1} << 20);
  { ScratchFloats b(1 << 18); }
  EXPECT_GE(ScratchPoolBytes(), (size_t{1} << 20) + (size_t{1} << 18) * sizeof(float));
  ReleaseScratchPool();
  EXPECT_EQ(ScratchPoolBytes(), 0u);
}

TEST(FilterScratch, ParallelFillWritesEveryElement) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65537}, size_t{1000003}}) {
    std::vector<float> v(n + 2, -1.f);
    ParallelFill(v.data() + 1, n, 0.5f);
    EXPECT_EQ(v.front(), -1.f);
    EXPECT_EQ(v.back(), -1.f);
    for (size_t i = 1; i <= n; ++i) ASSERT_EQ(v[i], 0.5f) << i;
  }
}

}  // namespace
