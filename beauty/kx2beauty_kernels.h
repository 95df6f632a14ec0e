// Kernel lookups of the beauty pass's compute kernel set "kx2beauty".
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostweave {
namespace gpu_kernels {
namespace kx2beauty {

// Source text and threadgroup size of a kernel by name. Every out-parameter
// may be null. False for a null or unknown name.
bool get_metal(const char* name, const char** source, size_t* length, uint32_t* tg_width,
               uint32_t* tg_height, uint32_t* tg_depth);

// Precompiled kernel bytes by name; the set has none, so always false.
bool get(const char* name, const uint8_t** bytes, size_t* length);

}  // namespace kx2beauty
}  // namespace gpu_kernels
}  // namespace hostweave
