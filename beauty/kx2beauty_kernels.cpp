/*
 * Looks up the beauty kernels by name in a built-in table and wraps the two lookup functions in
 * one registry record. A caller holding that record reaches the Metal source text through
 * get_metal, while get reports no precompiled bytes for any name.
 */
#include "beauty/kx2beauty_kernels.h"

#include <cstring>

#include "beauty/beauty_gpu/kx2beauty_msl.h"
#include "src/gpu/compute_device.h"

namespace hostweave {
namespace gpu_kernels {
namespace kx2beauty {

bool get_metal(const char* name, const char** source, size_t* length, uint32_t* tg_width,
               uint32_t* tg_height, uint32_t* tg_depth) {
    if (name == nullptr) return false;
    for (const MetalEntry& e : metal_entries) {
        if (std::strcmp(e.name, name) != 0) continue;
        if (source) *source = e.source;
        if (length) *length = e.length;
        if (tg_width) *tg_width = e.tg_width;
        if (tg_height) *tg_height = e.tg_height;
        if (tg_depth) *tg_depth = 1;
        return true;
    }
    return false;
}

bool get(const char*, const uint8_t**, size_t*) { return false; }

const kx2::gpu::Registry& registry() {
    // A function-local static is initialised once even when first calls race, and callers share
    // the same record.
    static const kx2::gpu::Registry r = [] {
        kx2::gpu::Registry reg;
        reg.name = "kx2beauty";
        reg.get = &get;
        reg.reserved = nullptr;
        reg.get_metal = &get_metal;
        return reg;
    }();
    return r;
}

}  // namespace kx2beauty
}  // namespace gpu_kernels
}  // namespace hostweave
