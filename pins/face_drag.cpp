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
// posed, so a drag step stays cheap enough for every mouse move. Offsets are
// added in model space after articulation, so the vertex's own offset row
// (plus its neck push) turned by R is exactly what posing the whole offset
// matrix would add to it.
Eigen::Vector2d screen_of(const VezModel& model, const pins::PoseState& state, const Eigen::VectorXd& identity,
                          const pins::Projector& projector, const Eigen::MatrixXd* offsets, const Values& v,
                          int vertex) {
    pins::PoseState s = state;
    Eigen::VectorXd id = identity;
    apply(v, s, id);
    Eigen::Vector3d off = Eigen::Vector3d::Zero();
    // Offsets of another size would be replaced by zeros when the neck push
    // is added, and are not the frame's anyway: only a full matrix counts.
    const bool full = offsets != nullptr && offsets->rows() == kVezVerts && offsets->cols() == 3;
    const bool neck = v[kNeckThick] != 0.0;
    if (full) off = offsets->row(vertex).transpose();
    if (neck) {
        const NeckField& f = neck_field(model);
        if (vertex < f.weight.size())
            off += (v[kNeckThick] * 0.001) * f.weight(vertex) * f.direction.row(vertex).transpose();
    }
    const std::vector<int32_t> one{vertex};
    const auto cam = pins::camera_verts_at(model, id, s, projector.ortho, one, nullptr);
    const Eigen::Vector3d p = cam.row(0).transpose() + s.R * off;
    return projector.project(p, s.t);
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
