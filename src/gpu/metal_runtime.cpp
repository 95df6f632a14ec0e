/*
 * Runs compute launches on host threads behind a buffer, kernel and command-buffer interface.
 * RegisterKernel files a body under its entry name, LoadKernel checks the source text and binds it
 * to that body, and the launch calls only record through encode. Sync then takes the whole list
 * and passes it launch by launch to RunLaunch, which splits the grid into groups for the workers.
 * Runtime state sits in one Ctx under its mutex; the registered bodies have a table and lock of
 * their own.
 */
#include "src/gpu/metal_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "src/gpu/kernel_source.h"
#include "src/parallel_range.h"
#include "src/worker_pool.h"

namespace hostweave {
namespace metal {

// Filled in by LoadKernel and then shared as pointer to const by the cache, kernels and recorded
// launches, so workers read it without a lock.
struct Pipeline {
  KernelBody body = nullptr;
  std::string key;
  bool precise = false;
};

namespace {

const char kNoDevice[] = "no Metal device (MTLCreateSystemDefaultDevice returned nil)";

// Shared memory block. Recorded launches hold a reference too, so a Free
// before the work has run cannot pull the memory from under a kernel.
struct Block {
  void* mem = nullptr;
  // Must stay free(), because Alloc takes the memory from calloc.
  ~Block() { std::free(mem); }
};

struct Allocation {
  std::shared_ptr<Block> block;
  size_t bytes = 0;
};

// Everything a launch needs after the call has returned. The parameter block is copied, but
// buffers are held by address, so a kernel sees their contents as they are when Sync runs. The
// three buffer vectors run in parallel, one entry per argument.
struct RecordedLaunch {
  std::shared_ptr<const Pipeline> pipeline;
  uint32_t tg_w = 1, tg_h = 1, tg_d = 1;
  uint32_t grid_w = 0, grid_h = 0;
  std::vector<unsigned char> params;
  bool has_params = false;
  std::vector<void*> buffers;
  std::vector<size_t> buffer_bytes;
  std::vector<std::shared_ptr<Block>> keep_alive;
};

struct Ctx {
  std::mutex mtx;
  // Set by the first start-up attempt and not cleared, so a failed start stays failed for the life
  // of the process.
  bool tried = false;
  bool ready = false;
  std::string init_error;
  int selected = -1;  // Backend chosen before start-up; -1: from the environment
  Backend backend = Backend::kNone;
  // Keyed by base address and ordered, which lets resolve() find the block behind a pointer into
  // its middle.
  std::map<uintptr_t, Allocation> allocs;
  std::unordered_map<std::string, Kernel> cache;
  bool pending = false;  // a command buffer is open
  std::vector<RecordedLaunch> recorded;
  uint64_t compiled = 0;
};

Ctx& ctx() {
  static Ctx c;
  return c;
}

struct BodyTable {
  std::mutex mtx;
  std::unordered_map<std::string, KernelBody> bodies;
};

// Built on first use, so a static initialiser in another source file can register kernels before
// this file's own globals would be ready.
BodyTable& bodies() {
  static BodyTable t;
  return t;
}

// A null library gives the same key when registering and when loading, for example "?:Fill".
std::string LibraryName(const char* library) { return library ? library : "?"; }

void SetErr(std::string* err, const std::string& text) {
  if (err) *err = text;
}

// The caller must hold c.mtx. The back end is decided on the first call; later calls only repeat
// the stored outcome and error text, so changing the environment afterwards has no effect.
bool ensure_init(Ctx& c, std::string* err) {
  if (!c.tried) {
    c.tried = true;
    Backend b = Backend::kNone;
    if (c.selected >= 0) {
      b = static_cast<Backend>(c.selected);
    } else {
      const char* env = std::getenv("HOSTWEAVE_COMPUTE");
      if (env && std::string(env) == "cpu") b = Backend::kCpuThreads;
    }
    c.backend = b;
    if (b == Backend::kNone) {
      c.init_error = kNoDevice;
    } else {
      c.ready = true;
    }
  }
  if (!c.ready) SetErr(err, c.init_error);
  return c.ready;
}

// The allocation holding addr: the greatest base not above it, if addr lies
// below that allocation's end.
const Allocation* resolve(Ctx& c, const void* addr, size_t* offset) {
  const auto a = reinterpret_cast<uintptr_t>(addr);
  // With one block of 256 bytes at 0x1000, address 0x1040 finds the first base above it, steps
  // back to 0x1000 and yields offset 64. Address 0x1100, one past the end, is refused.
  auto it = c.allocs.upper_bound(a);
  if (it == c.allocs.begin()) return nullptr;
  --it;
  if (a - it->first >= it->second.bytes) return nullptr;
  if (offset) *offset = a - it->first;
  return &it->second;
}

bool range_inside(Ctx& c, const void* addr, size_t bytes) {
  size_t off = 0;
  const Allocation* al = resolve(c, addr, &off);
  // resolve() guarantees off < al->bytes, so the subtraction cannot wrap, whereas off + bytes
  // could. At offset 64 of a 256-byte block, up to 192 bytes pass.
  return al && bytes <= al->bytes - off;
}

// Physical memory is the ceiling for one buffer, or 4 GiB when the system does not report it.
size_t MaxBufferBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return static_cast<size_t>(1) << 32;
  return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

// Error slot shared by the workers of one Sync. The first message wins, and it is stored before
// the flag is raised, so whoever sees failed finds the text complete.
struct Fault {
  std::mutex mtx;
  std::atomic<bool> failed{false};
  std::string why;
  void set(const std::string& text) {
    std::lock_guard<std::mutex> lk(mtx);
    if (!failed.load()) {
      why = text;
      failed.store(true);
    }
  }
};

void RunLaunch(const RecordedLaunch& l, Fault& fault) {
  const uint64_t threads_per_group = static_cast<uint64_t>(l.tg_w) * l.tg_h * l.tg_d;
  if (threads_per_group > kMaxThreadsPerGroup) {
    fault.set("threadgroup of " + std::to_string(threads_per_group) +
              " threads exceeds the pipeline's limit of " + std::to_string(kMaxThreadsPerGroup));
    return;
  }
  // Rounds up so that a partial group at the edge is counted: a width of 100 with groups of 32
  // gives 131 / 32 = 4 groups, the last covering x from 96 to 100. encode keeps the divisor at 1
  // or more.
  const uint32_t groups_w = (l.grid_w + l.tg_w - 1) / l.tg_w;
  const uint32_t groups_h = (l.grid_h + l.tg_h - 1) / l.tg_h;
  const uint64_t groups = static_cast<uint64_t>(groups_w) * groups_h;

  ThreadGroup base;
  base.params = l.has_params ? l.params.data() : nullptr;
  base.params_len = l.has_params ? l.params.size() : 0;
  base.buffers = l.buffers.data();
  base.buffer_bytes = l.buffer_bytes.data();
  base.buffer_count = static_cast<int>(l.buffers.size());
  base.grid_w = l.grid_w;
  base.grid_h = l.grid_h;
  base.group_w = l.tg_w;
  base.group_h = l.tg_h;
  base.group_d = l.tg_d;
  base.groups_w = groups_w;
  base.precise = l.pipeline->precise;
  base.fault = &fault;

  std::atomic<uint64_t> next{0};
  // Hand out groups in small batches so uneven kernels still balance.
  const uint64_t batch = std::max<uint64_t>(1, groups / 256);
  auto work = [&]() {
    // Each worker needs its own copy, since the position fields are rewritten for every group.
    ThreadGroup g = base;
    for (;;) {
      // Only a hint to stop early, so relaxed order is enough. A batch already taken still runs to
      // its end.
      if (fault.failed.load(std::memory_order_relaxed)) return;
      const uint64_t first = next.fetch_add(batch);
      if (first >= groups) return;
      const uint64_t last = std::min(groups, first + batch);
      for (uint64_t i = first; i < last; ++i) {
        // Groups are numbered row by row: with 4 per row, group 6 is at x 2, y 1.
        g.group_x = static_cast<uint32_t>(i % groups_w);
        g.group_y = static_cast<uint32_t>(i / groups_w);
        g.x_begin = g.group_x * l.tg_w;
        g.y_begin = g.group_y * l.tg_h;
        g.x_end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(g.x_begin) + l.tg_w, l.grid_w));
        g.y_end = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(g.y_begin) + l.tg_h, l.grid_h));
        // A throwing body becomes the fault text that Sync reports, instead of unwinding into the
        // worker pool.
        try {
          l.pipeline->body(g);
        } catch (const std::exception& e) {
          fault.set(l.pipeline->key + ": " + e.what());
        } catch (...) {
          fault.set(l.pipeline->key + ": kernel body threw");
        }
      }
    }
  };

  const uint64_t total_threads = static_cast<uint64_t>(l.grid_w) * l.grid_h;
  unsigned workers = FilterThreadCount();
  // A 128 x 127 grid (16,256 threads) stays on the caller; 128 x 128 may use more workers.
  if (total_threads < 16384) workers = 1;  // not worth starting threads
  workers = static_cast<unsigned>(std::min<uint64_t>(workers, groups));
  // Every part pulls groups from the same counter; the caller is one of them.
  RunOnWorkerPool(
      static_cast<int>(workers), [](const void* w, int) { (*static_cast<const decltype(work)*>(w))(); }, &work);
}

bool encode(const Kernel& k, int32_t w, int32_t h, const void* params, size_t params_len,
            void* const* buffers, int nbuf, std::string* err) {
  // An empty grid counts as success and records nothing, before start-up or the kernel is even
  // looked at.
  if (w < 1 || h < 1) return true;
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  if (!ensure_init(c, err)) return false;
  if (!k.pipeline) {
    SetErr(err, "launch with a null kernel");
    return false;
  }
  c.pending = true;
  RecordedLaunch l;
  try {
    l.pipeline = k.pipeline;
    // The fields of Kernel are public and may hold 0, which RunLaunch would divide by.
    l.tg_w = std::max<uint32_t>(k.tg_w, 1);
    l.tg_h = std::max<uint32_t>(k.tg_h, 1);
    l.tg_d = std::max<uint32_t>(k.tg_d, 1);
    l.grid_w = static_cast<uint32_t>(w);
    l.grid_h = static_cast<uint32_t>(h);
    if (params && params_len != 0) {
      const auto* p = static_cast<const unsigned char*>(params);
      l.params.assign(p, p + params_len);
      l.has_params = true;
    }
    const int n = std::max(nbuf, 0);
    // Reserving here, inside the try, means the push_back calls in the loop below need no memory
    // and cannot throw.
    l.buffers.reserve(static_cast<size_t>(n));
    l.buffer_bytes.reserve(static_cast<size_t>(n));
    l.keep_alive.reserve(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    SetErr(err, "failed to create a compute command encoder");
    return false;
  }
  for (int i = 0; i < nbuf; ++i) {
    void* p = buffers ? buffers[i] : nullptr;
    size_t off = 0;
    const Allocation* al = p ? resolve(c, p, &off) : nullptr;
    if (!al) {
      // Numbered from 1 because argument 0 is the parameter block.
      SetErr(err, "kernel argument " + std::to_string(i + 1) + " is not a hostweave::metal::Alloc() pointer");
      return false;
    }
    l.buffers.push_back(p);
    l.buffer_bytes.push_back(al->bytes - off);
    l.keep_alive.push_back(al->block);
  }
  try {
    // Reached only once every argument has resolved, so a bad pointer never leaves a half-bound
    // launch in the list.
    c.recorded.push_back(std::move(l));
  } catch (const std::bad_alloc&) {
    SetErr(err, "failed to create a compute command encoder");
    return false;
  }
  return true;
}

}  // namespace

// Before start-up the last choice wins and overrides the environment. Afterwards nothing changes,
// and the result only tells whether the running back end is the one asked for.
bool SelectBackend(Backend backend) {
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  if (c.tried) return c.backend == backend;
  c.selected = static_cast<int>(backend);
  return true;
}

// Asking starts the runtime, which fixes the back end; SelectBackend has to come first.
bool Available(std::string* err) {
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  return ensure_init(c, err);
}

void* Alloc(size_t bytes, std::string* err) {
  // A size of 0 returns null without setting err.
  if (bytes == 0) return nullptr;
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  if (!ensure_init(c, err)) return nullptr;
  const std::string failed = "MTLBuffer allocation failed (" + std::to_string(bytes) + " bytes)";
  if (bytes > MaxBufferBytes()) {
    SetErr(err, failed);
    return nullptr;
  }
  // calloc: zero-filled like a fresh device buffer, and large blocks come
  // from the kernel's zero pages without being touched here.
  void* mem = std::calloc(1, bytes);
  if (!mem) {
    SetErr(err, failed);
    return nullptr;
  }
  try {
    auto block = std::make_shared<Block>();
    block->mem = mem;
    c.allocs[reinterpret_cast<uintptr_t>(mem)] = Allocation{std::move(block), bytes};
  } catch (const std::bad_alloc&) {
    SetErr(err, failed);
    return nullptr;
  }
  return mem;
}

void Free(void* p) {
  if (!p) return;
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  // Only the exact base address matches; a pointer into a block, or an unknown one, is ignored.
  // The memory itself goes when the last recorded launch using it is dropped.
  c.allocs.erase(reinterpret_cast<uintptr_t>(p));
}

bool Upload(void* dst_shared, const void* src, size_t bytes) {
  if (!dst_shared || !src || bytes == 0) return false;
  Ctx& c = ctx();
  // Holding the lock through the copy keeps Free from releasing the block and Sync from running
  // kernels meanwhile. An upload made between a launch and Sync is what that launch will read.
  std::lock_guard<std::mutex> lk(c.mtx);
  if (!range_inside(c, dst_shared, bytes)) return false;
  std::memcpy(dst_shared, src, bytes);
  return true;
}

// Before Sync this returns the contents from before the recorded launches.
bool Download(void* dst, const void* src_shared, size_t bytes) {
  if (!dst || !src_shared || bytes == 0) return false;
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  if (!range_inside(c, src_shared, bytes)) return false;
  std::memcpy(dst, src_shared, bytes);
  return true;
}

bool Zero(void* dst_shared, size_t bytes) {
  if (!dst_shared || bytes == 0) return false;
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  if (!range_inside(c, dst_shared, bytes)) return false;
  std::memset(dst_shared, 0, bytes);
  return true;
}

Kernel LoadKernel(const char* library, const char* entry, const void* source, size_t source_len,
                  uint32_t tg_w, uint32_t tg_h, uint32_t tg_d, std::string* err, bool precise) {
  if (!entry || !source || source_len == 0) {
    SetErr(err, "LoadKernel: empty MSL for a null entry point");
    return Kernel{};
  }
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  if (!ensure_init(c, err)) return Kernel{};
  const std::string lib = LibraryName(library);
  // Precise and fast variants are cached apart, as "set:Fill:precise" and "set:Fill", though both
  // look up the same registered body.
  const std::string key = lib + ":" + entry + (precise ? ":precise" : "");
  const auto hit = c.cache.find(key);
  // A hit returns before the source is examined, and with the group sizes of the first load.
  if (hit != c.cache.end()) return hit->second;

  const char* text = static_cast<const char*>(source);
  if (!IsValidUtf8(text, source_len)) {
    SetErr(err, key + ": MSL is not valid UTF-8");
    return Kernel{};
  }
  const SourceScan scan = ScanKernelSource(text, source_len);
  if (!scan.ok) {
    SetErr(err, key + ": MSL failed to compile: " + (scan.error.empty() ? "unknown error" : scan.error));
    return Kernel{};
  }
  if (std::find(scan.kernels.begin(), scan.kernels.end(), entry) == scan.kernels.end()) {
    SetErr(err, key + ": entry point not found in its own MSL blob");
    return Kernel{};
  }
  KernelBody body = nullptr;
  {
    BodyTable& t = bodies();
    // Taken while c.mtx is held. Code holding the table's lock must therefore not go on to take
    // c.mtx, or the two could deadlock.
    std::lock_guard<std::mutex> blk(t.mtx);
    const auto it = t.bodies.find(lib + ":" + entry);
    if (it != t.bodies.end()) body = it->second;
  }
  if (!body) {
    // Failures are not cached, so loading again after the body has been registered can succeed.
    SetErr(err, key + ": pipeline creation failed: no kernel body is registered for this entry point");
    return Kernel{};
  }
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->body = body;
  pipeline->key = key;
  pipeline->precise = precise;
  Kernel k;
  k.pipeline = std::move(pipeline);
  k.tg_w = tg_w ? tg_w : 1;
  k.tg_h = tg_h ? tg_h : 1;
  k.tg_d = tg_d ? tg_d : 1;
  c.cache[key] = k;
  ++c.compiled;
  return k;
}

bool Launch2D(const Kernel& k, int32_t width, int32_t height, const void* params, size_t params_len,
              void* const* buffers, int nbuf, std::string* err) {
  return encode(k, width, height, params, params_len, buffers, nbuf, err);
}

bool Launch1D(const Kernel& k, int32_t count, const void* params, size_t params_len,
              void* const* buffers, int nbuf, std::string* err) {
  // A single row, so bodies see y as 0.
  return encode(k, count, 1, params, params_len, buffers, nbuf, err);
}

bool Sync(std::string* err) {
  Ctx& c = ctx();
  std::lock_guard<std::mutex> lk(c.mtx);
  if (!c.ready || !c.pending) return true;
  std::vector<RecordedLaunch> work;
  // The list is emptied before anything runs, so launches left over after a failure are dropped,
  // not retried by the next Sync.
  work.swap(c.recorded);
  c.pending = false;
  Fault fault;
  // Recorded order is kept, one launch at a time, so a launch can read what an earlier one wrote.
  for (const RecordedLaunch& l : work) {
    RunLaunch(l, fault);
    if (fault.failed.load()) break;  // a failed command buffer runs nothing further
  }
  if (fault.failed.load()) {
    SetErr(err, "Metal command buffer failed: " + (fault.why.empty() ? std::string("unknown error") : fault.why));
    return false;
  }
  return true;
}

void Fail(const ThreadGroup& group, const std::string& why) {
  // Does not interrupt the calling body, which runs on until it returns; workers notice the flag
  // before taking their next batch.
  if (group.fault) static_cast<Fault*>(group.fault)->set(why);
}

bool RegisterKernel(const char* library, const char* entry, KernelBody body) {
  if (!entry || !body) return false;
  BodyTable& t = bodies();
  std::lock_guard<std::mutex> lk(t.mtx);
  t.bodies[LibraryName(library) + ":" + entry] = body;
  return true;
}

void AtomicMinU32(uint32_t* p, uint32_t v) {
  uint32_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
  // A failed exchange reloads cur, so the test is repeated against the newest value and the loop
  // ends once the stored one is already as small as v. The weak form may fail without cause, which
  // the loop absorbs.
  while (v < cur && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

void AtomicMaxU32(uint32_t* p, uint32_t v) {
  uint32_t cur = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (v > cur && !__atomic_compare_exchange_n(p, &cur, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// Adds through a compare-and-swap on the bit pattern. Comparing bits rather than floats lets the
// exchange succeed even when the stored value is NaN. The order of additions between groups is not
// fixed, so rounding may differ from run to run.
void AtomicAddF32(float* p, float v) {
  auto* bits = reinterpret_cast<uint32_t*>(p);
  uint32_t cur = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    float f;
    std::memcpy(&f, &cur, 4);
    f += v;
    uint32_t next;
    std::memcpy(&next, &f, 4);
    if (__atomic_compare_exchange_n(bits, &cur, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
  }
}

uint64_t CompiledPipelineCount() {
  Ctx& c = ctx();
  // Waits for a running Sync, which holds the same mutex.
  std::lock_guard<std::mutex> lk(c.mtx);
  return c.compiled;
}

}  // namespace metal
}  // namespace hostweave
