// Kernel lookups of the beauty pass's compute kernel set "kx2beauty".
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx2 {
namespace gpu {
struct Registry;
}
}  // namespace kx2

namespace hostweave {
namespace gpu_kernels {
namespace kx2beauty {

// Source text and threadgroup size of a kernel by name. Every out-parameter
// may be null. False for a null or unknown name.
bool get_metal(const char* name, const char** source, size_t* length, uint32_t* tg_width,
               uint32_t* tg_height, uint32_t* tg_depth);

// Precompiled kernel bytes by name; the set has none, so always false.
bool get(const char* name, const uint8_t** bytes, size_t* length);

// The registry record of the set (built on first use).
const kx2::gpu::Registry& registry();

// Registers the processor bodies of all kernels with the compute runtime,
// once per process; later calls do nothing. True when all are registered.
bool register_bodies();

}  // namespace kx2beauty
}  // namespace gpu_kernels
}  // namespace hostweave
