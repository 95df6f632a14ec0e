#include "beauty/reshape_handoff.h"

#include <cmath>

#include "src/parallel_range.h"

namespace kx2 {

namespace {

// Vertices a part of the frame's projections: a few hundred projections
// outweigh handing a part to a worker.
constexpr int kFrameVertsPerPart = 1024;

}  // namespace

ReshapeSettings reshape_settings_from(const std::function<double(const std::string&)>& get_float) {
    ReshapeSettings s;
    // A parameter that is not finite counts as zero: it must not reach the field.
    auto f = [&](const char* id) {
        const double v = get_float(id);
        return std::isfinite(v) ? static_cast<float>(v) : 0.f;
    };
    s.slim = f("reshape_slim") * 2.5f;
    s.chin = f("reshape_chin");
    s.lift_center = f("reshape_lift_center") / 100.f;
    s.lift_width = f("reshape_lift_width") / 100.f;
    s.lift_inside = f("reshape_lift_inside") / 100.f;
    s.lift_soft = f("reshape_lift_soft") / 100.f;
    s.ear_height = f("reshape_ear_height");
    s.chin_width = f("reshape_chin_width") / 100.f;
    s.temple = f("reshape_temple") / 100.f;
    s.jaw = f("reshape_jaw") / 100.f;
    s.far = f("reshape_far") / 100.f;
    s.hold = f("reshape_hold") / 100.f;
    s.outer = f("reshape_outer") / 100.f;
    s.chin_reach = f("reshape_chin_reach") / 100.f;
    s.chin_angle = f("reshape_chin_angle");
    return s;
}

ReshapeFrame make_reshape_frame(const ReshapeAnatomy& anatomy, const Eigen::MatrixXd& camera_verts,
                                const Eigen::Matrix3d& rotation, const Eigen::MatrixXi& triangles,
                                const ReshapeProjector& project, int output_height, bool y_up,
                                const std::vector<float>* screen_points) {
    const Eigen::Index n = camera_verts.rows();
    ReshapeFrame frame;
    frame.points.assign(static_cast<size_t>(2 * n), NAN);
    frame.normal_z.assign(static_cast<size_t>(n), 1.f);
    frame.slim_px.assign(static_cast<size_t>(n), 0.f);
    frame.turn = static_cast<float>(rotation(2, 0));
    if (n == 0 || camera_verts.cols() != 3) return frame;

    const Eigen::MatrixXd N = reshape_vertex_normals(camera_verts, triangles);
    auto screen = [&](const Eigen::Vector3d& p) {
        Eigen::Vector2d q = project(p);
        if (y_up) q.y() = output_height - q.y();
        return q;
    };
    const bool use_screen = screen_points && screen_points->size() == static_cast<size_t>(2 * n);
    const bool has_dir = anatomy.slim_direction.rows() == n && anatomy.slim_direction.cols() == 3;
    const bool has_face = anatomy.hockey_mask.size() == static_cast<size_t>(n);
    const Eigen::Vector3d up_axis = rotation.col(1) * 0.001;
    // Each vertex's projections are its own, so the vertices are worked in
    // parts over the row workers; the screen move of the up axis is kept per
    // face vertex (NaN where it does not count) and summed afterwards in
    // vertex order, as one pass over them would sum it.
    std::vector<double> up_move(has_face ? static_cast<size_t>(2 * n) : 0, NAN);
    hostweave::ParallelRange(static_cast<int>(n), kFrameVertsPerPart, [&](int i0, int i1) {
        for (Eigen::Index i = i0; i < i1; ++i) {
            const Eigen::Vector3d v = camera_verts.row(i).transpose();
            const Eigen::Vector2d q0 = screen(v);
            const size_t k = static_cast<size_t>(2 * i);
            if (use_screen) {
                const float sy = (*screen_points)[k + 1];
                frame.points[k] = (*screen_points)[k];
                frame.points[k + 1] = y_up ? static_cast<float>(output_height) - sy : sy;
            } else {
                frame.points[k] = static_cast<float>(q0.x());
                frame.points[k + 1] = static_cast<float>(q0.y());
            }
            // The slimming direction is a model-space row vector: row x R^T is
            // the same direction in the camera.
            const Eigen::Vector3d dir = has_dir ? Eigen::Vector3d(rotation * anatomy.slim_direction.row(i).transpose())
                                                : Eigen::Vector3d::Zero();
            const Eigen::Vector2d q1 = screen(v + 0.001 * dir);
            if (!q0.allFinite() || !q1.allFinite()) continue;
            frame.normal_z[static_cast<size_t>(i)] = static_cast<float>(N(i, 2));
            frame.slim_px[static_cast<size_t>(i)] = static_cast<float>((q1 - q0).norm());
            if (has_face && anatomy.hockey_mask[static_cast<size_t>(i)] && N(i, 2) < 0.0) {
                const Eigen::Vector2d qu = screen(v + up_axis);
                if (!qu.allFinite()) continue;
                up_move[k] = qu.x() - q0.x();
                up_move[k + 1] = qu.y() - q0.y();
            }
        }
    });
    double ux = 0.0, uy = 0.0;
    int count = 0;
    for (size_t k = 0; k < up_move.size(); k += 2) {
        if (std::isnan(up_move[k])) continue;
        ux += up_move[k];
        uy += up_move[k + 1];
        ++count;
    }
    if (count > 0) {
        frame.up[0] = static_cast<float>(ux / count);
        frame.up[1] = static_cast<float>(uy / count);
    }
    return frame;
}

}  // namespace kx2
