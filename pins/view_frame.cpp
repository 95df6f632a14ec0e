/*
 * Turns two camera-space meshes of one frame into the flat float arrays of a snapshot. Positions
 * and depth come from the drawn mesh, while camera points and derivatives come from the unpinned
 * one, so a drag is converted against the head without its pin deformation.
 */
#include "pins/view_frame.h"

namespace kx2 {
namespace pins {

bool fill_view_vertices(ViewFrame& frame, const VezModel::MatX3d& drawn, const VezModel::MatX3d& unpinned,
                        const Projector& projector, const PoseState& pose) {
    // The loop reads both meshes with one index, so their sizes must agree before any array is
    // resized.
    if (drawn.rows() != unpinned.rows()) return false;
    const Eigen::Index n = drawn.rows();
    frame.xy.assign(static_cast<size_t>(2 * n), 0.f);
    frame.depth.assign(static_cast<size_t>(n), 0.f);
    frame.jac.assign(static_cast<size_t>(4 * n), 0.f);
    frame.cam.assign(static_cast<size_t>(3 * n), 0.f);
    frame.rot = pose.R;
    for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector3d d = drawn.row(i).transpose();
        const Eigen::Vector3d u = unpinned.row(i).transpose();
        const Eigen::Vector2d p = projector.project(d, pose.t);
        // project() clamps the depth; a vertex that is not finite must stay so.
        const bool dfin = d.allFinite();
        // Summing the coordinates passes a NaN or infinity on: (1, NaN, 2) stores NaN in both x
        // and y, where the clamped projection could have looked valid.
        frame.xy[2 * i] = dfin ? static_cast<float>(p.x()) : static_cast<float>(d.x() + d.y() + d.z());
        frame.xy[2 * i + 1] = dfin ? static_cast<float>(p.y()) : frame.xy[2 * i];
        frame.depth[i] = static_cast<float>(d.z());
        for (int c = 0; c < 3; ++c) frame.cam[3 * i + c] = static_cast<float>(u(c));
        // Only the X and Y columns are kept, row by row; the derivative along depth is dropped.
        const Eigen::Matrix<double, 2, 3> J = projector.jacobian(u, pose.t);
        frame.jac[4 * i + 0] = static_cast<float>(J(0, 0));
        frame.jac[4 * i + 1] = static_cast<float>(J(0, 1));
        frame.jac[4 * i + 2] = static_cast<float>(J(1, 0));
        frame.jac[4 * i + 3] = static_cast<float>(J(1, 1));
    }
    return true;
}

}  // namespace pins
}  // namespace kx2
