/*
 * Builds the table that maps atlas texels to head triangles and publishes it through one shared
 * pointer. The build runs with the mutex held, so a second caller waits and then finds the
 * finished table. A snapshot taken earlier keeps its own table alive after the pointer is
 * replaced.
 */
#include "effect/render/uv_address_table.h"

#include <cmath>

#include "model/vez_model.h"

namespace kx2 {

bool ensure_uv_addr(const VezModel& model, int S) {
    if (S < 8) return false;
    std::lock_guard<std::mutex> lock(g_uv_addr_mtx);
    if (g_uv_addr && g_uv_addr->side == S && g_uv_addr->table.valid) return true;
    const Eigen::Index T = model.triangles.rows();
    if (T == 0 || model.triangles.cols() < 3 || model.triangle_uvs.cols() < 2 || model.triangle_uvs.rows() < 3 * T)
        return false;
    auto built = std::make_shared<UvAddrTable>();
    built->tri_verts.resize(static_cast<size_t>(3 * T));
    // UVs are stored per triangle corner, not per vertex, so the index list simply counts:
    // triangle 2 uses corners 6, 7 and 8.
    std::vector<int32_t> corners(static_cast<size_t>(3 * T));
    std::vector<float> corner_uv(static_cast<size_t>(6 * T));
    for (Eigen::Index t = 0; t < T; ++t)
        for (int k = 0; k < 3; ++k) {
            const size_t c = static_cast<size_t>(3 * t + k);
            built->tri_verts[c] = model.triangles(t, k);
            corners[c] = static_cast<int32_t>(c);
            const float u = model.triangle_uvs(3 * t + k, 0), v = model.triangle_uvs(3 * t + k, 1);
            // A damaged UV lands outside the atlas and covers nothing.
            corner_uv[2 * c] = std::isfinite(u) ? u : -1.f;
            corner_uv[2 * c + 1] = std::isfinite(v) ? v : -1.f;
        }
    at::BuildAddressTable(built->table, S, corners.data(), static_cast<int>(T), corner_uv.data(),
                          static_cast<int>(3 * T));
    built->side = S;
    built->tri_count = static_cast<int32_t>(T);
    // Read before the move empties built.
    const bool ok = built->table.valid;
    g_uv_addr = std::move(built);
    return ok;
}

std::shared_ptr<const UvAddrTable> uv_addr_snapshot() {
    std::lock_guard<std::mutex> lock(g_uv_addr_mtx);
    return g_uv_addr;
}

}  // namespace kx2
