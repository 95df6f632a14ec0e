#include "pins/face_drag.h"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pins/face_zones.h"

namespace kx2 {
namespace face {
namespace {

// Screen position of one vertex under control values v. Only that vertex is
// posed, so a drag step stays cheap enough for every mouse move.
Eigen::Vector2d screen_of(const VezModel& model, const pins::PoseState& state, const Eigen::VectorXd& identity,
                          const pins::Projector& projector, const Eigen::MatrixXd* offsets, const Values& v,
                          int vertex) {
    pins::PoseState s = state;
    Eigen::VectorXd id = identity;
    apply(v, s, id);
    Eigen::MatrixXd off;
    if (offsets != nullptr && offsets->size() > 0) off = *offsets;
    const bool neck = v[kNeckThick] != 0.0;
    if (neck) apply_geometry(model, v, off);
    const Eigen::MatrixXd* use = off.size() > 0 ? &off : nullptr;
    const std::vector<int32_t> one{vertex};
    const auto cam = pins::camera_verts_at(model, id, s, projector.ortho, one, use);
    const Eigen::Vector3d p(cam(0, 0), cam(0, 1), cam(0, 2));
    const auto uv = projector.project(p, s.t);
    return Eigen::Vector2d(uv[0], uv[1]);
}

}  // namespace

Values drag_follow(const VezModel& model, const pins::PoseState& state, const Eigen::VectorXd& identity,
                   const pins::Projector& projector, const Eigen::MatrixXd* offsets, const Values& values,
                   int zone, int vertex, const Eigen::Vector2d& delta) {
    Values result = values;
    const ZoneControls ctl = zone_controls(zone);
    if (ctl.count == 0 || vertex < 0 || vertex >= kVezVerts || !model.on_mesh(vertex)) return result;
    const int n = ctl.count;

    auto p = [&](const Values& v) { return screen_of(model, state, identity, projector, offsets, v, vertex); };
    const Eigen::Vector2d target = p(values) + delta;
    for (int it = 0; it < 4; ++it) {
        const Eigen::Vector2d c = p(result);
        const Eigen::Vector2d r = target - c;
        if (r.norm() < 0.05) break;
        Eigen::MatrixXd J(2, n);
        for (int k = 0; k < n; ++k) {
            const int g = ctl.index[k];
            const double h = (kInfo[g].max - kInfo[g].min) * 0.001;
            Values step = result;
            step[g] += h;
            J.col(k) = (p(step) - c) / h;
        }
        Eigen::MatrixXd A = J.transpose() * J;
        const double lambda = (A.trace() / n + 1e-9) * 0.001;
        A.diagonal().array() += lambda;
        const Eigen::VectorXd d = A.ldlt().solve(J.transpose() * r);
        for (int k = 0; k < n; ++k) {
            const int g = ctl.index[k];
            // A non-finite step (a degenerate projection) keeps the value.
            const double nv = std::isfinite(d(k)) ? result[g] + d(k) : result[g];
            result[g] = std::min(std::max(nv, kInfo[g].min), kInfo[g].max);
        }
    }
    return result;
}

}  // namespace face
}  // namespace kx2
