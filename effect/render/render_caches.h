// Render-side caches built on first need and kept for the process.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zerirora/at_address_table.h"

namespace kx2 {

// The head's UV address table for one atlas side: per texel the covering
// triangle and its barycentric weights, and the triangles' vertex list
// (triangle t's vertices at 3t, 3t + 1, 3t + 2) that the table indexes.
struct UvAddrTable {
    int32_t side = 0;
    int32_t tri_count = 0;
    at::AddressTable table;
    std::vector<int32_t> tri_verts;
};

// Replaced whole, never changed in place: a render keeps the snapshot it
// took while another builds the table for a different side.
extern std::shared_ptr<const UvAddrTable> g_uv_addr;
extern std::mutex g_uv_addr_mtx;

// One byte per head-model vertex: 1 inside the face region.
extern std::vector<uint8_t> g_vez_face_region;

// Frame-sized memory the render keeps between frames only to save work (the
// filters' scratch pools, the beauty pass's masks, the mesh overlay's planes,
// the UV falloff and address tables): its bytes now, and letting it all go
// when the host wants memory back. The next render builds what it needs.
size_t kept_render_bytes();
void release_kept_render_memory();

}  // namespace kx2
