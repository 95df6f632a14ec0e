/*
 * Adds up and frees the memory that renders keep between frames, and defines the shared UV address
 * table with its mutex. Releasing drops only the shared references to the UV tables, so a render
 * still holding one keeps it alive.
 */
#include "effect/render/render_caches.h"

#include "beauty/kx2_beauty.h"
#include "effect/render/mesh_wire_overlay.h"
#include "src/filters_scratch.h"
#include "uv/kx2_uv.h"
#include "uv/uv_rewrap_plan.h"

namespace kx2 {

std::shared_ptr<const UvAddrTable> g_uv_addr;
std::mutex g_uv_addr_mtx;
std::vector<uint8_t> g_vez_face_region;

size_t kept_render_bytes() {
    return hostweave::filters_detail::ScratchPoolBytes() + beauty_kept_pass_bytes() + mesh_overlay_kept_bytes() +
           uvr::kept_rewrap_plan_bytes();
}

void release_kept_render_memory() {
    hostweave::filters_detail::ReleaseScratchPool();
    release_beauty_pass_buffers();
    release_mesh_overlay_buffers();
    uvr::release_kept_rewrap_plans();
    release_kept_projection_mesh();
    // Renders hold their own snapshots of these; the next one rebuilds them.
    std::shared_ptr<const UVFalloffStatic> falloff;
    // Declared before the lock below, so it is destroyed after the mutex is released and freeing a
    // large table does not block renders.
    std::shared_ptr<const UvAddrTable> addr;
    {
        std::lock_guard<std::mutex> lock(g_uv_falloff_mtx);
        falloff.swap(g_uv_falloff);
    }
    std::lock_guard<std::mutex> lock(g_uv_addr_mtx);
    addr.swap(g_uv_addr);
}

}  // namespace kx2
