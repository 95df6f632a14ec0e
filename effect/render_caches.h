// Render-side caches built on first need and kept for the process.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace kx2 {

// Per-pixel atlas addresses of the UV unwrap for one atlas size.
struct UvAddrCache {
    std::vector<int32_t> triangle;     // triangle index per atlas texel, -1 outside
    std::vector<float> bary_u;
    std::vector<float> bary_v;
    int32_t atlas_width = 0;
    int32_t atlas_height = 0;
    uint64_t model_generation = 0;
};

extern UvAddrCache g_uv_addr;
extern std::mutex g_uv_addr_mtx;

// One byte per head-model vertex: 1 inside the face region.
extern std::vector<uint8_t> g_vez_face_region;

}  // namespace kx2
