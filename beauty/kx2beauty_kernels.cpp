#include "beauty/kx2beauty_kernels.h"

namespace hostweave {
namespace gpu_kernels {
namespace kx2beauty {

// The beauty pass's kernels are not registered yet: every lookup misses, so
// the pass stays on its CPU path.
bool get_metal(const char* name, const char** source, size_t* length, uint32_t* tg_width,
               uint32_t* tg_height, uint32_t* tg_depth) {
    (void)name;
    if (source) *source = nullptr;
    if (length) *length = 0;
    if (tg_width) *tg_width = 0;
    if (tg_height) *tg_height = 0;
    if (tg_depth) *tg_depth = 0;
    return false;
}

bool get(const char* name, const uint8_t** bytes, size_t* length) {
    (void)name;
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    return false;
}

}  // namespace kx2beauty
}  // namespace gpu_kernels
}  // namespace hostweave
