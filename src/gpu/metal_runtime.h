#pragma once
// Compute runtime: shared buffers handled as plain host pointers, kernels
// compiled from their source text and cached, launches recorded into one
// pending command buffer that Sync executes and waits for.
//
// There is no Metal on this platform. Two back ends stand in for it, chosen
// once when the runtime starts:
//  - none (the default): start-up fails with the "no Metal device" text, so
//    every user takes its processor path;
//  - CPU threads (HOSTWEAVE_COMPUTE=cpu, or SelectBackend before the first
//    call): kernel bodies registered by entry-point name run over the grid
//    on worker threads, with the same contract, pointer-based argument
//    binding and error texts.
//
// Every operation may be called from any thread; one mutex serialises them
// all, Sync included (it executes the recorded work while holding it), so a
// kernel body must never call back into this runtime.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace hostweave {
namespace metal {

struct Pipeline;  // a compiled kernel: its entry point bound to a body

struct Kernel {
  std::shared_ptr<const Pipeline> pipeline;  // null when loading failed
  uint32_t tg_w = 1, tg_h = 1, tg_d = 1;     // threads per group, never 0
};

bool Available(std::string* err = nullptr);

void* Alloc(size_t bytes, std::string* err = nullptr);
void Free(void* p);

// Plain copies into, out of, or clearing of shared memory; false (doing
// nothing) for null pointers, a count of 0, or a shared range that is not
// wholly inside one live allocation. They do not wait for recorded work.
bool Upload(void* dst_shared, const void* src, size_t bytes);
bool Download(void* dst, const void* src_shared, size_t bytes);
bool Zero(void* dst_shared, size_t bytes);

Kernel LoadKernel(const char* library, const char* entry, const void* source, size_t source_len,
                  uint32_t tg_w, uint32_t tg_h, uint32_t tg_d, std::string* err = nullptr,
                  bool precise = false);

// Records one launch over a width x height (or count x 1) grid. The
// parameter block goes to argument 0; buffers (Alloc pointers, or pointers
// into an allocation) to arguments 1..nbuf. Nothing runs until Sync.
bool Launch2D(const Kernel& k, int32_t width, int32_t height, const void* params,
              size_t params_len, void* const* buffers, int nbuf, std::string* err = nullptr);
bool Launch1D(const Kernel& k, int32_t count, const void* params, size_t params_len,
              void* const* buffers, int nbuf, std::string* err = nullptr);

// Runs everything recorded so far and waits for it.
bool Sync(std::string* err = nullptr);

// ---- CPU-thread back end ----------------------------------------------------

enum class Backend { kNone, kCpuThreads };

// Chooses the back end; only before the runtime has started. Returns whether
// the runtime will use (or already uses) the back end asked for.
bool SelectBackend(Backend backend);

// The largest group a pipeline accepts (width x height x depth threads); a
// launch with a bigger group fails when the command buffer runs.
constexpr uint64_t kMaxThreadsPerGroup = 1024;

// One thread group of a launch, handed to a kernel body. Threads of a group
// run one after another inside the body, so thread-group memory is a local
// array and a barrier is the end of a loop over the group's threads. Groups
// run concurrently on worker threads: writes shared between groups need
// atomics (see AtomicMin/AtomicMax below).
struct ThreadGroup {
  const void* params = nullptr;  // argument 0 (null when none was given)
  size_t params_len = 0;
  void* const* buffers = nullptr;      // buffers[i] is argument i + 1
  const size_t* buffer_bytes = nullptr;  // bytes from each argument to its allocation's end
  int buffer_count = 0;
  uint32_t grid_w = 0, grid_h = 0;        // threads in the grid
  uint32_t group_w = 1, group_h = 1, group_d = 1;  // threads per group
  uint32_t group_x = 0, group_y = 0;      // this group's position in groups
  uint32_t groups_w = 0;                  // groups per grid row
  // Threads of this group that lie inside the grid (a grid need not be a
  // multiple of the group size): x in [x_begin, x_end), y in [y_begin, y_end).
  uint32_t x_begin = 0, x_end = 0, y_begin = 0, y_end = 0;
  bool precise = false;  // fast mathematics disabled (always true to IEEE here)
  void* fault = nullptr;  // the launch's error slot; use Fail()

  template <class T>
  T* arg(int index) const {  // 1-based, like the argument index
    return (index >= 1 && index <= buffer_count) ? static_cast<T*>(buffers[index - 1]) : nullptr;
  }
  template <class T>
  T param(size_t i) const {  // the i-th 4-byte scalar of the parameter block
    T v{};
    static_assert(sizeof(T) == 4, "parameters are 4-byte scalars");
    if (params && (i + 1) * 4 <= params_len) std::memcpy(&v, static_cast<const char*>(params) + 4 * i, 4);
    return v;
  }
  uint32_t group_index() const { return group_y * groups_w + group_x; }
};

// Marks the running command buffer as failed with this description; Sync
// then reports "Metal command buffer failed: " + why and skips later work.
void Fail(const ThreadGroup& group, const std::string& why);

using KernelBody = void (*)(const ThreadGroup& group);

// Calls f(x, y) for every thread of the group that lies inside the grid.
template <class F>
void ForEachThread(const ThreadGroup& g, F&& f) {
  for (uint32_t y = g.y_begin; y < g.y_end; ++y)
    for (uint32_t x = g.x_begin; x < g.x_end; ++x) f(x, y);
}

// A kernel set supplies, per kernel, its source text (which must declare
// "kernel void <Name>(...)") and registers a body under the same name:
//
//   void FillBody(const ThreadGroup& g) {
//     const uint32_t n = g.param<uint32_t>(0);
//     const float v = g.param<float>(1);
//     float* dst = g.arg<float>(1);
//     ForEachThread(g, [&](uint32_t i, uint32_t) { if (i < n) dst[i] = v; });
//   }
//   RegisterKernel("myset", "Fill", FillBody);

// Registers the body of entry point `entry` of kernel set `library` (null
// means "?"). Registering again replaces the body for later compilations.
bool RegisterKernel(const char* library, const char* entry, KernelBody body);

// Atomic helpers for bodies that combine results across groups.
void AtomicMinU32(uint32_t* p, uint32_t v);
void AtomicMaxU32(uint32_t* p, uint32_t v);
void AtomicAddF32(float* p, float v);

// Number of pipelines compiled so far in this process (cache misses that
// succeeded); lets callers check that the cache does its job.
uint64_t CompiledPipelineCount();

}  // namespace metal
}  // namespace hostweave
