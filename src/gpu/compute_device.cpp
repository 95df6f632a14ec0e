/*
 * Runs named Metal kernels over numbered buffers that the processor and the GPU share, with one
 * device for each registry name. ready() settles the back end, and until it has succeeded no
 * memory is allocated and no kernel is launched. dispatch() only records work, so buffer(),
 * upload(), download() and the destructor go through wait_all() before they touch or free memory
 * that recorded kernels may use. A failed wait or launch sets failed, which makes
 * ready_for_metal() false and so stops later GPU work on that device, while a bad argument or a
 * kernel that does not load only fails its own call.
 */
#include "src/gpu/compute_device.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "src/process_objects.h"

namespace kx2 {
namespace gpu {
namespace {

void SetErr(std::string* err, const std::string& text) {
  if (err) *err = text;
}

// Sizes the pointer array on the stack in dispatch(), which refuses a longer buffer list before
// filling it.
constexpr size_t kMaxBuffers = 16;

// The devices by registry name. Given back with the binary's other process
// objects when the host unloads it (every user is gone then); kept at process
// exit, since users may still hold them while static destructors run.
struct DeviceTable {
  // Held in get() across both lookup and creation, so two threads asking for a new name end up
  // with one device. It does not guard the devices themselves.
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Device>> devices;
};
hostweave::ProcessObject<DeviceTable> g_devices;

}  // namespace

// The name alone selects the device: a second registry with a known name gets the existing device,
// which keeps the callbacks of the first. A null name shares the entry of the empty one. The
// reference stays good as the table grows, because the map owns each device through a pointer.
Device& Device::get(const Registry& registry) {
  DeviceTable& table = g_devices.get();
  std::lock_guard<std::mutex> lk(table.mu);
  const std::string key = registry.name ? registry.name : "";
  auto it = table.devices.find(key);
  if (it == table.devices.end()) it = table.devices.emplace(key, std::make_unique<Device>(registry)).first;
  return *it->second;
}

Device::Device(const Registry& registry)
    : registry_(registry), registry_name_(registry.name ? registry.name : "") {
  // The registry's name may not outlive the caller's record; keep our own.
  registry_.name = registry.name ? registry_name_.c_str() : nullptr;
}

// The result of the wait is dropped because the buffers are freed either way. After an earlier
// failure ready_for_metal() is false and there is no wait.
Device::~Device() {
  // Recorded work may still use the buffers: it finishes first.
  std::string ignored;
  if (ready_for_metal()) wait_all(&ignored);
  for (Buf* b : slots) {
    if (b && b->ptr) hostweave::metal::Free(b->ptr);
    delete b;
  }
}

// Answers in a fixed order: a failure during use wins, then the remembered decision, and only the
// first call examines the environment and the Metal device.
bool Device::ready(std::string* err) {
  if (failed) {
    SetErr(err, "GPU off after an earlier failure: " + last_error);
    return false;
  }
  if (decided) {
    if (!is_ready) SetErr(err, last_error);
    return is_ready;
  }
  // Set before the checks, so a refusal is remembered too; changing the variable later has no
  // effect on this device.
  decided = true;
  const char* env = std::getenv("KX2_BEAUTY_GPU");
  // The comparison is exact and case-sensitive: "off" disables the GPU, "OFF" does not.
  if (env && (std::strcmp(env, "off") == 0 || std::strcmp(env, "0") == 0 || std::strcmp(env, "cpu") == 0)) {
    last_error = "off (KX2_BEAUTY_GPU)";
    SetErr(err, last_error);
    return false;
  }
  std::string why;
  if (!hostweave::metal::Available(&why)) {
    last_error = "no Metal device: " + why;
    SetErr(err, last_error);
    return false;
  }
  kind = BackendKind::kMetal;
  name = "Metal";
  max_storage_buffer = std::numeric_limits<uint64_t>::max();
  is_ready = true;
  return true;
}

// Gives the slot's buffer, reallocating only when it is too small. A slot of 1024 bytes serves a
// request for 512 as it is; a request for 2048 replaces the allocation, and the old contents are
// not carried over. The Buf object of a slot stays the same across this, but its ptr changes, so
// callers must not keep the raw address.
Buf* Device::buffer(int32_t slot, size_t bytes, std::string* err) {
  if (slot < 0) {
    SetErr(err, "bad buffer slot");
    return nullptr;
  }
  const size_t index = static_cast<size_t>(slot);
  if (slots.size() < index + 1) slots.resize(index + 1, nullptr);
  Buf*& b = slots[index];
  // The size test keeps a request for 0 bytes from returning an unallocated Buf; it goes on to get
  // the 4-byte minimum instead.
  if (b && b->size != 0 && b->size >= bytes) return b;
  if (!b) b = new Buf();
  const uint64_t capacity = bytes < 4 ? 4 : static_cast<uint64_t>(bytes);
  if (capacity > max_storage_buffer) {
    SetErr(err, "buffer exceeds the device's storage-buffer limit");
    return nullptr;
  }
  if (!ready_for_metal()) {
    SetErr(err, "GPU not ready");
    return nullptr;
  }
  if (b->ptr) {
    // Recorded work may still use the old allocation. A failure of that work
    // must not vanish here: it switches the device off like any failed wait.
    if (!wait_all(err)) return nullptr;
    hostweave::metal::Free(b->ptr);
  }
  // Cleared before the new allocation is tried, so if that fails the slot counts as unallocated
  // and neither dispatch() nor the destructor uses the freed address.
  b->ptr = nullptr;
  b->size = 0;
  std::string why;
  void* p = hostweave::metal::Alloc(static_cast<size_t>(capacity), &why);
  if (!p) {
    SetErr(err, "Metal alloc: " + why);
    return nullptr;
  }
  b->ptr = p;
  b->size = capacity;
  return b;
}

// Callers check ready_for_metal() first. A failure is latched in failed, and its text is kept for
// later ready() calls to report.
bool Device::wait_all(std::string* err) {
  std::string why;
  if (hostweave::metal::Sync(&why)) return true;
  failed = true;
  last_error = "Metal: " + why;
  SetErr(err, last_error);
  return false;
}

bool Device::upload(Buf* buf, const void* src, size_t bytes, std::string* err) {
  if (!buf || bytes > buf->size) {
    SetErr(err, "upload past the buffer");
    return false;
  }
  if (!ready_for_metal()) {
    SetErr(err, "GPU not ready");
    return false;
  }
  // Kernels recorded earlier may still read the old contents, so they must finish before the copy
  // overwrites them.
  if (!wait_all(err)) return false;
  if (bytes) std::memcpy(buf->ptr, src, bytes);
  return true;
}

bool Device::download(Buf* buf, void* dst, size_t bytes, std::string* err) {
  if (!buf || bytes > buf->size) {
    SetErr(err, "download past the buffer");
    return false;
  }
  if (!ready_for_metal()) {
    SetErr(err, "GPU not ready");
    return false;
  }
  // The results are in the buffer only once the recorded kernels have run, so the wait comes
  // before the copy.
  if (!wait_all(err)) return false;
  if (bytes) std::memcpy(dst, buf->ptr, bytes);
  return true;
}

bool Device::dispatch(const char* kernel, uint32_t gx, uint32_t gy, const void* params,
                      size_t params_len, std::initializer_list<Buf*> buffers, std::string* err) {
  const std::string kname = kernel ? kernel : "";
  if (params_len % 4 != 0) {
    SetErr(err, "params must be 4-byte scalars");
    return false;
  }
  for (Buf* b : buffers) {
    if (!b || b->size == 0 || !b->ptr) {
      SetErr(err, kname + ": unallocated buffer");
      return false;
    }
  }
  // An empty grid succeeds without a launch, but only after the parameter and buffer checks, so a
  // wrong call is reported whatever the grid size.
  if (gx == 0 || gy == 0) return true;
  if (!ready_for_metal()) {
    SetErr(err, "GPU not ready");
    return false;
  }
  // Each kernel is loaded on its first dispatch and then found by name. A failed load is not
  // stored, so the next dispatch of that name tries again.
  auto it = kernels.find(kname);
  if (it == kernels.end()) {
    const char* source = nullptr;
    size_t len = 0;
    uint32_t tw = 1, th = 1, td = 1;
    if (!registry_.get_metal || !kernel || !registry_.get_metal(kernel, &source, &len, &tw, &th, &td)) {
      SetErr(err, "no MSL for " + kname);
      return false;
    }
    std::string why;
    hostweave::metal::Kernel k =
        hostweave::metal::LoadKernel(registry_.name, kernel, source, len, tw, th, td, &why, true);
    if (!k.pipeline) {
      SetErr(err, "Metal kernel " + kname + ": " + why);
      return false;
    }
    it = kernels.emplace(kname, k).first;
  }
  if (buffers.size() > kMaxBuffers) {
    SetErr(err, "too many buffers");
    return false;
  }
  void* ptrs[kMaxBuffers];
  int n = 0;
  for (Buf* b : buffers) ptrs[n++] = b->ptr;
  // The runtime takes signed sizes; a grid beyond them cannot be recorded.
  const uint32_t kMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  std::string why;
  bool ok = false;
  // A side above 2147483647 would turn negative in the casts below. It is handled like a failed
  // launch and therefore switches the device off.
  if (gx > kMax || gy > kMax) {
    why = "grid of " + std::to_string(gx) + " x " + std::to_string(gy) + " threads is too large";
  } else {
    ok = hostweave::metal::Launch2D(it->second, static_cast<int32_t>(gx), static_cast<int32_t>(gy),
                                    params_len ? params : nullptr, params_len, ptrs, n, &why);
  }
  if (!ok) {
    failed = true;
    last_error = "Metal dispatch " + kname + ": " + why;
    SetErr(err, last_error);
    return false;
  }
  return true;
}

bool Device::finish(std::string* err) {
  if (!ready_for_metal()) {
    SetErr(err, "GPU not ready");
    return false;
  }
  return wait_all(err);
}

}  // namespace gpu
}  // namespace kx2
