#pragma once
// Compute device over the compute runtime: numbered buffer slots that grow
// on demand, uploads and downloads, dispatch of a named kernel from a kernel
// set, and a final wait. It decides once whether GPU work is possible and
// switches itself off for the rest of the process after the first failed
// launch or wait, so its user falls back to its processor path for good.
//
// A pass: get, lock mtx, ready, buffer per slot, upload, dispatch..., download,
// finish, unlock. The device's own operations do not lock; the user's hold
// of mtx for the whole pass is what makes them safe.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/gpu/metal_runtime.h"

namespace kx2 {
namespace gpu {

// A named kernel set; copied into the device it creates.
struct Registry {
  const char* name = nullptr;  // keys the device table; library name of the kernel cache
  // Binary form of a kernel for another back end; never called by the device.
  bool (*get)(const char* kernel, const uint8_t** bytes, size_t* len) = nullptr;
  void* reserved = nullptr;  // stays null
  // Source text and thread-group size of a kernel; false for a name the set
  // does not hold.
  bool (*get_metal)(const char* kernel, const char** source, size_t* len, uint32_t* tg_w,
                    uint32_t* tg_h, uint32_t* tg_d) = nullptr;
};

struct Buf {
  uint64_t size = 0;     // bytes of the current allocation; 0: unallocated
  void* ptr = nullptr;   // host address of the shared allocation
};

enum class BackendKind : int32_t { kNone = 0, kMetal = 3 };

class Device {
 public:
  // The device of the registry's name, created on first use; destroyed when
  // the host unloads the binary, kept at process exit.
  static Device& get(const Registry& registry);

  explicit Device(const Registry& registry);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool ready(std::string* err = nullptr);
  Buf* buffer(int32_t slot, size_t bytes, std::string* err = nullptr);
  bool upload(Buf* buf, const void* src, size_t bytes, std::string* err = nullptr);
  bool download(Buf* buf, void* dst, size_t bytes, std::string* err = nullptr);
  bool dispatch(const char* kernel, uint32_t gx, uint32_t gy, const void* params, size_t params_len,
                std::initializer_list<Buf*> buffers, std::string* err = nullptr);
  bool finish(std::string* err = nullptr);

  std::mutex mtx;                   // held by the user for a whole pass
  std::string name;                 // back-end name once ready ("Metal")
  uint64_t max_storage_buffer = 0;  // bytes; 0 until ready, then no limit
  bool reserved_flag = false;       // no operation sets it; callers may read it

  // Back-end state (read-only for users; public for diagnostics and tests).
  BackendKind kind = BackendKind::kNone;
  bool decided = false;
  bool is_ready = false;
  bool failed = false;
  std::string last_error;
  std::vector<Buf*> slots;  // null for a slot never used
  std::map<std::string, hostweave::metal::Kernel> kernels;

 private:
  bool ready_for_metal() const { return kind == BackendKind::kMetal && is_ready && !failed; }
  bool wait_all(std::string* err);
  Registry registry_;
  std::string registry_name_;
};

}  // namespace gpu
}  // namespace kx2
