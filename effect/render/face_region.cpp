#include "effect/render/face_region.h"

#include <Eigen/Geometry>

#include <mutex>

#include "effect/render/render_caches.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"

namespace kx2 {

std::vector<uint8_t> build_vez_face_region(const VezModel& model) {
    const Eigen::Index n = model.template_verts.rows();
    std::vector<uint8_t> mask(static_cast<size_t>(n), 0);
    if (n == 0 || model.triangles.cols() < 3) return mask;
    std::vector<double> nz(static_cast<size_t>(n), 0.0);
    std::vector<int> count(static_cast<size_t>(n), 0);
    for (Eigen::Index t = 0; t < model.triangles.rows(); ++t) {
        const int a = model.triangles(t, 0), b = model.triangles(t, 1), c = model.triangles(t, 2);
        if (a < 0 || b < 0 || c < 0 || a >= n || b >= n || c >= n) continue;
        const Eigen::Vector3d p0 = model.template_verts.row(a).transpose();
        Eigen::Vector3d nrm = (model.template_verts.row(b).transpose() - p0)
                                  .cross(model.template_verts.row(c).transpose() - p0);
        const double len = nrm.norm();
        if (len > 0.0) nrm /= len;
        for (int v : {a, b, c}) {
            nz[static_cast<size_t>(v)] += nrm.z();
            ++count[static_cast<size_t>(v)];
        }
    }
    for (size_t v = 0; v < mask.size(); ++v)
        if (count[v] > 0 && nz[v] / count[v] > 0.1) mask[v] = 1;
    return mask;
}

const std::vector<uint8_t>& vez_face_region() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!g_vez_model_ready.load(std::memory_order_acquire)) return;
        g_vez_face_region = build_vez_face_region(g_vez_model);
    });
    return g_vez_face_region;
}

}  // namespace kx2
