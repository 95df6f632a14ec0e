// Source texts of the "kx2beauty" kernel set, one self-contained unit per
// kernel, with the thread-group size each kernel is written for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostweave {
namespace gpu_kernels {
namespace kx2beauty {

struct MetalEntry {
    const char* name;
    const char* source;
    size_t length;
    uint32_t tg_width;
    uint32_t tg_height;
};

constexpr int kKernelCount = 31;
extern const MetalEntry metal_entries[kKernelCount];

}  // namespace kx2beauty
}  // namespace gpu_kernels
}  // namespace hostweave
