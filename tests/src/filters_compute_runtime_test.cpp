/*
 * Exercises a compute runtime that takes Metal kernel source but, on the CPU-thread back end
 * chosen here, runs C++ functions registered under a library and kernel name. Static
 * initialization selects the back end and then registers the bodies, so both are in place before a
 * test runs. A typical test allocates shared memory, loads a kernel, records launches, and calls
 * Sync, which runs them and reports failures; results may be read only after that. The back end,
 * the registered bodies, the pipeline cache and the recorded work outlive a single test, so each
 * test has to leave no pending launch or failure behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/gpu/metal_runtime.h"

namespace metal = hostweave::metal;

namespace {

// This executable runs the CPU-thread back end.
const bool kCpuSelected = metal::SelectBackend(metal::Backend::kCpuThreads);

// Every thread adds 1 to its own cell of a w x h uint32 grid (argument 1).
void CountBody(const metal::ThreadGroup& g) {
  // Kernel arguments count from 1, so this is args[0] of the launch. The plain += below relies on
  // each group owning a separate range of cells; two groups sharing a cell could lose an
  // increment.
  auto* cells = g.arg<uint32_t>(1);
  const uint32_t w = g.param<uint32_t>(0);
  for (uint32_t y = g.y_begin; y < g.y_end; ++y)
    for (uint32_t x = g.x_begin; x < g.x_end; ++x) cells[y * w + x] += 1;
}

// Writes the argument's byte budget and a marker at its start.
void ProbeBody(const metal::ThreadGroup& g) {
  // Needs at least 8 bytes behind the pointer. buffer_bytes counts from 0 while arg counts from 1,
  // so both lines speak of the same buffer.
  auto* p = g.arg<uint32_t>(1);
  p[0] = 0xC0FFEEu;
  p[1] = static_cast<uint32_t>(g.buffer_bytes[0]);
}

// Two ways for a body to fail. The text given to Fail reaches Sync's error as it is, while an
// exception's text is prefixed with the library and kernel name, as RejectedWorkFailsOneSyncOnly
// expects.
void FailBody(const metal::ThreadGroup& g) { metal::Fail(g, "page fault at 0x10"); }
void ThrowBody(const metal::ThreadGroup&) { throw std::runtime_error("out of registers"); }

// Sum of one 256-thread group into partials[group] using a local
// "thread-group memory" tree reduction.
void GroupSumBody(const metal::ThreadGroup& g) {
  const auto* in = g.arg<const float>(1);
  auto* partials = g.arg<float>(2);
  const uint32_t n = g.param<uint32_t>(0);
  float shared[256];
  // Threads past the end of the input contribute 0, so the last group needs no special case. With
  // n = 10000, group 39 starts at 9984 and has 16 real values and 240 zeros.
  for (uint32_t t = 0; t < 256; ++t) {
    const uint32_t i = g.group_x * g.group_w + t;
    shared[t] = i < n ? in[i] : 0.f;
  }
  // Each pass folds the upper half onto the lower: strides 128, 64, ... 1 make eight passes, after
  // which shared[0] holds the sum of all 256 values.
  for (uint32_t stride = 128; stride > 0; stride /= 2)
    for (uint32_t t = 0; t < stride; ++t) shared[t] += shared[t + stride];
  partials[g.group_x] = shared[0];
}

// The Metal text is only a stub with an empty body. It must declare the requested entry point,
// because LoadKernel looks for the name in the source, but the work is done by the registered C++
// function.
const std::string kSrc(const char* name) {
  return std::string("kernel void ") + name + "(device uint* d [[buffer(1)]], uint2 p [[thread_position_in_grid]]) {}\n";
}

// Registers the bodies during static initialization. It is defined after kCpuSelected, and within
// one source file that order is kept, so the back end is chosen first. Late and Big reuse other
// bodies under names of their own, which gives them separate pipelines. Nobody is deliberately
// absent, as LoadErrorsNameTheKey depends on it.
struct Registered {
  Registered() {
    metal::RegisterKernel("rt", "Count", CountBody);
    metal::RegisterKernel("rt", "Probe", ProbeBody);
    metal::RegisterKernel("rt", "Fail", FailBody);
    metal::RegisterKernel("rt", "Throw", ThrowBody);
    metal::RegisterKernel("rt", "GroupSum", GroupSumBody);
    metal::RegisterKernel("rt", "Late", CountBody);
    metal::RegisterKernel("rt", "Big", ProbeBody);
  }
} kRegistered;

// Loads from library rt with a group depth of 1. The source string dies when this function
// returns, so the Kernel must not depend on that text afterwards.
metal::Kernel Load(const char* name, uint32_t tw = 1, uint32_t th = 1, bool precise = false,
                   std::string* err = nullptr) {
  const std::string src = kSrc(name);
  return metal::LoadKernel("rt", name, src.data(), src.size(), tw, th, 1, err, precise);
}

TEST(ComputeRuntime, StartsWithTheCpuBackend) {
  ASSERT_TRUE(kCpuSelected);
  std::string err;
  EXPECT_TRUE(metal::Available(&err)) << err;
  EXPECT_FALSE(metal::SelectBackend(metal::Backend::kNone));  // decided for good
}

// A null result is therefore not proof of failure: for zero bytes the error string is left alone.
TEST(ComputeRuntime, ZeroByteAllocLeavesErrorUntouched) {
  std::string err = "untouched";
  EXPECT_EQ(metal::Alloc(0, &err), nullptr);
  EXPECT_EQ(err, "untouched");
}

TEST(ComputeRuntime, HugeAllocFailsWithByteCount) {
  std::string err;
  // Two to the 62nd power bytes, which no real machine can supply; the shift needs a 64-bit
  // size_t.
  const size_t huge = static_cast<size_t>(1) << 62;
  EXPECT_EQ(metal::Alloc(huge, &err), nullptr);
  EXPECT_EQ(err, "MTLBuffer allocation failed (" + std::to_string(huge) + " bytes)");
}

TEST(ComputeRuntime, AllocationsAreZeroedAndCopiesCheckTheirRange) {
  auto* p = static_cast<unsigned char*>(metal::Alloc(64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  unsigned char host[64], back[64] = {};
  // Values run from 1 to 64 and never hit 0, so a byte cleared by Zero can be told from an
  // uploaded one.
  for (int i = 0; i < 64; ++i) host[i] = static_cast<unsigned char>(i + 1);
  EXPECT_TRUE(metal::Upload(p, host, 64));
  EXPECT_TRUE(metal::Download(back, p, 64));
  EXPECT_EQ(std::memcmp(host, back, 64), 0);
  EXPECT_TRUE(metal::Zero(p + 8, 8));
  EXPECT_EQ(p[8], 0);
  // Zero covered bytes 8 to 15. Byte 16 is the first one after them and must still hold 16 + 1.
  EXPECT_EQ(p[16], 17);
  EXPECT_FALSE(metal::Upload(p, host, 0));
  EXPECT_FALSE(metal::Upload(nullptr, host, 4));
  EXPECT_FALSE(metal::Upload(p, nullptr, 4));
  EXPECT_FALSE(metal::Upload(p + 60, host, 8));  // runs past the end
  // One past the end is outside the allocation, even for a single byte.
  EXPECT_FALSE(metal::Download(back, p + 64, 1));
  EXPECT_FALSE(metal::Zero(host, 4));  // not shared memory
  metal::Free(p);
  EXPECT_FALSE(metal::Upload(p, host, 4));
}

TEST(ComputeRuntime, InteriorPointerBindsWithItsOffset) {
  auto* base = static_cast<unsigned char*>(metal::Alloc(4096));
  ASSERT_NE(base, nullptr);
  const metal::Kernel k = Load("Probe");
  ASSERT_TRUE(k.pipeline);
  // An offset of 100 in a block of 4096 leaves 3996 bytes, which is the budget the body must see.
  void* args[1] = {base + 100};
  std::string err;
  ASSERT_TRUE(metal::Launch2D(k, 1, 1, nullptr, 0, args, 1, &err)) << err;
  ASSERT_TRUE(metal::Sync(&err)) << err;
  uint32_t marker = 0, budget = 0;
  std::memcpy(&marker, base + 100, 4);
  std::memcpy(&budget, base + 104, 4);
  EXPECT_EQ(marker, 0xC0FFEEu);
  EXPECT_EQ(budget, 3996u);

  // The end address has no bytes left to bind, so the launch is refused at once instead of failing
  // later in Sync.
  void* past_end[1] = {base + 4096};
  EXPECT_FALSE(metal::Launch2D(k, 1, 1, nullptr, 0, past_end, 1, &err));
  EXPECT_EQ(err, "kernel argument 1 is not a hostweave::metal::Alloc() pointer");
  int host = 0;
  // The message counts arguments from 1: base is accepted as argument 1 and the stack address is
  // reported as 2.
  void* foreign[2] = {base, &host};
  EXPECT_FALSE(metal::Launch2D(k, 1, 1, nullptr, 0, foreign, 2, &err));
  EXPECT_EQ(err, "kernel argument 2 is not a hostweave::metal::Alloc() pointer");
  // Refused launches were never recorded, so they must not make this Sync fail.
  EXPECT_TRUE(metal::Sync(&err)) << err;
  metal::Free(base);
}

TEST(ComputeRuntime, FreeOfInteriorPointerDoesNothing) {
  auto* base = static_cast<unsigned char*>(metal::Alloc(256));
  ASSERT_NE(base, nullptr);
  // Only the address returned by Alloc releases a block; the upload below proves that it is still
  // live.
  metal::Free(base + 16);
  metal::Free(nullptr);
  unsigned char v = 7;
  EXPECT_TRUE(metal::Upload(base, &v, 1));
  metal::Free(base);
  EXPECT_FALSE(metal::Upload(base, &v, 1));
}

TEST(ComputeRuntime, EmptyGridRecordsNothing) {
  metal::Kernel none;  // even a null kernel: nothing is checked
  EXPECT_TRUE(metal::Launch2D(none, 0, 5, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(metal::Launch2D(none, 5, -1, nullptr, 0, nullptr, 0));
  EXPECT_TRUE(metal::Launch1D(none, 0, nullptr, 0, nullptr, 0));
  std::string err;
  // With one thread to run, the grid is no longer empty and the kernel is checked.
  EXPECT_FALSE(metal::Launch2D(none, 1, 1, nullptr, 0, nullptr, 0, &err));
  EXPECT_EQ(err, "launch with a null kernel");
}

TEST(ComputeRuntime, CacheKeysOnPrecision) {
  // Counts are compared with this starting value because the cache is shared by the whole process.
  // The growth by two requires that neither variant was loaded earlier; GridCoversEveryThreadOnce,
  // further down, also loads Count with 16x16 groups.
  const uint64_t before = metal::CompiledPipelineCount();
  std::string err;
  const metal::Kernel a = Load("Count", 16, 16, false, &err);
  ASSERT_TRUE(a.pipeline) << err;
  const metal::Kernel b = Load("Count", 16, 16, true, &err);
  ASSERT_TRUE(b.pipeline) << err;
  EXPECT_NE(a.pipeline, b.pipeline);
  EXPECT_EQ(metal::CompiledPipelineCount(), before + 2);
  const metal::Kernel c = Load("Count", 16, 16, true);
  EXPECT_EQ(c.pipeline, b.pipeline);
  EXPECT_EQ(metal::CompiledPipelineCount(), before + 2);
}

TEST(ComputeRuntime, LoadErrorsNameTheKey) {
  std::string err;
  EXPECT_FALSE(metal::LoadKernel("rt", nullptr, "x", 1, 1, 1, 1, &err).pipeline);
  EXPECT_EQ(err, "LoadKernel: empty MSL for a null entry point");
  EXPECT_FALSE(metal::LoadKernel("rt", "Count", nullptr, 4, 1, 1, 1, &err).pipeline);
  EXPECT_EQ(err, "LoadKernel: empty MSL for a null entry point");
  EXPECT_FALSE(metal::LoadKernel("rt", "Count", "kernel", 0, 1, 1, 1, &err).pipeline);
  EXPECT_EQ(err, "LoadKernel: empty MSL for a null entry point");

  // The byte 0xFF never occurs in UTF-8. Library u has no body for Probe either, yet the encoding
  // error is the one reported, so the text is checked before the body is looked up.
  const std::string bad_utf8 = "kernel void Probe() {} // \xFF";
  EXPECT_FALSE(metal::LoadKernel("u", "Probe", bad_utf8.data(), bad_utf8.size(), 1, 1, 1, &err).pipeline);
  EXPECT_EQ(err, "u:Probe: MSL is not valid UTF-8");

  const std::string other = kSrc("Other");
  // The source declares Other while Probe is requested. The last argument asks for precise maths,
  // which adds the suffix to the key in the message.
  EXPECT_FALSE(metal::LoadKernel("rt", "Probe", other.data(), other.size(), 1, 1, 1, &err, true).pipeline);
  EXPECT_EQ(err, "rt:Probe:precise: entry point not found in its own MSL blob");

  const std::string nobody = kSrc("Nobody");
  // A null library name appears as ? in the key. The source itself is valid here, so loading gets
  // as far as the search for a body.
  EXPECT_FALSE(metal::LoadKernel(nullptr, "Nobody", nobody.data(), nobody.size(), 1, 1, 1, &err).pipeline);
  EXPECT_EQ(err, "?:Nobody: pipeline creation failed: no kernel body is registered for this entry point");
}

TEST(ComputeRuntime, FailedCompilationIsNotCached) {
  std::string err;
  const std::string broken = "kernel void Late(device uint* d [[buffer(1)]]) {\n";
  const metal::Kernel k1 = metal::LoadKernel("rt", "Late", broken.data(), broken.size(), 1, 1, 1, &err);
  EXPECT_FALSE(k1.pipeline);
  EXPECT_EQ(err, "rt:Late: MSL failed to compile: line 1: '{' is never closed");
  const std::string fixed = kSrc("Late");
  // Same library and name as the failed load, but with sound text: a remembered failure would be
  // returned here instead of a pipeline.
  const metal::Kernel k2 = metal::LoadKernel("rt", "Late", fixed.data(), fixed.size(), 1, 1, 1, &err);
  EXPECT_TRUE(k2.pipeline) << err;
}

TEST(ComputeRuntime, ZeroThreadgroupSizesBecomeOne) {
  const std::string src = kSrc("Probe");
  // Probe is registered under rt but not yet under tg0, and bodies are found by both names, so
  // this load fails.
  const metal::Kernel k = metal::LoadKernel("tg0", "Probe", src.data(), src.size(), 0, 0, 0, nullptr);
  metal::RegisterKernel("tg0", "Probe", ProbeBody);
  const metal::Kernel k2 = metal::LoadKernel("tg0", "Probe", src.data(), src.size(), 0, 0, 0, nullptr);
  EXPECT_FALSE(k.pipeline);  // registered only afterwards
  ASSERT_TRUE(k2.pipeline);
  EXPECT_EQ(k2.tg_w, 1u);
  EXPECT_EQ(k2.tg_h, 1u);
  EXPECT_EQ(k2.tg_d, 1u);
}

TEST(ComputeRuntime, GridCoversEveryThreadOnce) {
  struct Case {
    int w, h;
    uint32_t tw, th;
  };
  // Sizes that leave partial groups at the edges. 17x3 in 16x16 groups needs two groups, the
  // second one thread wide; 257x1 leaves one thread over; 5x300 in 1x64 groups ends with rows of
  // 44 threads. Unless the ranges are clipped to the grid, CountBody would write to wrong cells or
  // beyond the buffer.
  const Case cases[] = {{1, 1, 16, 16}, {17, 3, 16, 16}, {1000, 700, 16, 16}, {257, 1, 256, 1}, {5, 300, 1, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " group " << c.tw << "x" << c.th);
    const metal::Kernel k = Load("Count", c.tw, c.th);
    ASSERT_TRUE(k.pipeline);
    const size_t n = static_cast<size_t>(c.w) * c.h;
    auto* cells = static_cast<uint32_t*>(metal::Alloc(n * 4));
    ASSERT_NE(cells, nullptr);
    const uint32_t params[1] = {static_cast<uint32_t>(c.w)};
    void* args[1] = {cells};
    std::string err;
    ASSERT_TRUE(metal::Launch2D(k, c.w, c.h, params, 4, args, 1, &err)) << err;
    ASSERT_TRUE(metal::Launch2D(k, c.w, c.h, params, 4, args, 1, &err)) << err;  // runs in order, after
    EXPECT_EQ(cells[0], 0u);  // nothing runs before Sync
    ASSERT_TRUE(metal::Sync(&err)) << err;
    // Two launches add 1 each. A cell left out stays below 2 and a cell visited twice by one
    // launch goes above it.
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(cells[i], 2u) << i;
    metal::Free(cells);
  }
}

TEST(ComputeRuntime, GroupLocalReduction) {
  // Rounds up: (10000 + 255) / 256 gives 40 groups.
  const uint32_t n = 10000, groups = (n + 255) / 256;
  auto* in = static_cast<float*>(metal::Alloc(n * 4));
  auto* partials = static_cast<float*>(metal::Alloc(groups * 4));
  ASSERT_TRUE(in && partials);
  for (uint32_t i = 0; i < n; ++i) in[i] = 1.f;
  const std::string src = kSrc("GroupSum");
  const metal::Kernel k = metal::LoadKernel("rt", "GroupSum", src.data(), src.size(), 256, 1, 1, nullptr, true);
  ASSERT_TRUE(k.pipeline);
  void* args[2] = {in, partials};
  // Launches 40 * 256 = 10240 threads, more than n, so that the last group is a full one; the body
  // pads the 240 extra threads with zeros.
  ASSERT_TRUE(metal::Launch1D(k, static_cast<int32_t>(groups * 256), &n, 4, args, 2));
  ASSERT_TRUE(metal::Sync());
  for (uint32_t g = 0; g + 1 < groups; ++g) EXPECT_EQ(partials[g], 256.f);
  // 10000 - 256 * 39 = 16. Sums of ones this small are exact in float, so equality is a fair test.
  EXPECT_EQ(partials[groups - 1], static_cast<float>(n - 256 * (groups - 1)));
  metal::Free(in);
  metal::Free(partials);
}

TEST(ComputeRuntime, SyncWithNothingRecordedSucceeds) {
  std::string err = "untouched";
  EXPECT_TRUE(metal::Sync(&err));
  EXPECT_TRUE(metal::Sync(&err));
  EXPECT_EQ(err, "untouched");
}

TEST(ComputeRuntime, RejectedWorkFailsOneSyncOnly) {
  auto* buf = static_cast<uint32_t*>(metal::Alloc(1024));
  ASSERT_NE(buf, nullptr);
  void* args[1] = {buf};
  struct Case {
    const char* kernel;
    uint32_t tw, th;
    std::string text;
  };
  // Big has 64 * 32 = 2048 threads in a group. The limit applies to the declared group size, since
  // the 4x4 grid below has only 16 threads in total.
  const Case cases[] = {
      {"Fail", 1, 1, "Metal command buffer failed: page fault at 0x10"},
      {"Throw", 1, 1, "Metal command buffer failed: rt:Throw: out of registers"},
      {"Big", 64, 32, "Metal command buffer failed: threadgroup of 2048 threads exceeds the pipeline's limit of 1024"},
  };
  for (const Case& c : cases) {
    const metal::Kernel k = Load(c.kernel, c.tw, c.th);
    ASSERT_TRUE(k.pipeline);
    std::string err;
    // Recording succeeds even for work that cannot run. The failure appears in the first Sync and
    // is used up by it, so the second one succeeds.
    ASSERT_TRUE(metal::Launch2D(k, 4, 4, nullptr, 0, args, 1, &err)) << err;
    EXPECT_FALSE(metal::Sync(&err));
    EXPECT_EQ(err, c.text);
    EXPECT_TRUE(metal::Sync(&err));
  }
  metal::Free(buf);
}

TEST(ComputeRuntime, FailedCommandBufferSkipsLaterLaunches) {
  auto* cells = static_cast<uint32_t*>(metal::Alloc(16));
  ASSERT_NE(cells, nullptr);
  void* args[1] = {cells};
  const uint32_t w = 4;
  ASSERT_TRUE(metal::Launch2D(Load("Fail"), 1, 1, nullptr, 0, args, 1));
  ASSERT_TRUE(metal::Launch2D(Load("Count"), 4, 1, &w, 4, args, 1));
  EXPECT_FALSE(metal::Sync());
  // Alloc zeroed the cells, so a 0 shows that Count, recorded after the failing launch, never ran.
  EXPECT_EQ(cells[0], 0u);
  metal::Free(cells);
}

TEST(ComputeRuntime, FreeBeforeSyncKeepsRecordedWorkSafe) {
  auto* cells = static_cast<uint32_t*>(metal::Alloc(4096 * 4));
  ASSERT_NE(cells, nullptr);
  void* args[1] = {cells};
  const uint32_t w = 4096;
  ASSERT_TRUE(metal::Launch2D(Load("Count", 64, 1), 4096, 1, &w, 4, args, 1));
  metal::Free(cells);  // the recorded launch still holds the memory
  // The cells can no longer be read, so success of the run is all that can be checked.
  EXPECT_TRUE(metal::Sync());
}

TEST(ComputeRuntime, ConcurrentCallersShareOneQueue) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // Failures are counted in an atomic and checked after the join, because an ASSERT inside the
    // lambda would only leave the lambda, not the test.
    threads.emplace_back([&failures] {
      for (int round = 0; round < 20; ++round) {
        auto* cells = static_cast<uint32_t*>(metal::Alloc(300 * 4));
        if (!cells) {
          failures++;
          continue;
        }
        void* args[1] = {cells};
        const uint32_t w = 300;
        if (!metal::Launch2D(Load("Count", 32, 1), 300, 1, &w, 4, args, 1) || !metal::Sync()) failures++;
        // Each thread has its own buffer and one launch per round, so after its Sync every cell
        // must be exactly 1, however the six threads interleave.
        for (int i = 0; i < 300; ++i)
          if (cells[i] != 1u) failures++;
        metal::Free(cells);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
