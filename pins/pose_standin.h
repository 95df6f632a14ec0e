// Minimal pose state and projector used by the face tools and the view
// snapshot until the pin code's own pose header is part of the tree. Only
// included when pins/pose_state.h does not exist.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "model/vez_model.h"
#include "solve/rotation.h"

namespace kx2 {
namespace pins {

// The defaults are the neutral pose: with zero joints and zero neck_t, camera_verts_at skips
// articulation altogether.
struct PoseState {
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    Eigen::VectorXd expr = Eigen::VectorXd::Zero(kVezExpression);
    Eigen::MatrixXd joints = Eigen::MatrixXd::Zero(kVezJoints, 3);
    Eigen::Vector3d neck_t = Eigen::Vector3d::Zero();
};

struct Projector {
    bool ortho = false;
    double fx = 1.0, fy = 1.0, cx = 0.0, cy = 0.0;
    double aspect = 1.0;

    // Perspective expects p with the translation already added and ignores t; ortho expects p
    // without it and uses t.z as scale and t.x, t.y as shift. With fx = 1000, cx = 960, aspect = 2
    // and p = (0.1, 0, 1), x becomes (100 + 960) / 2 = 530.
    Eigen::Vector2d project(const Eigen::Vector3d& p, const Eigen::Vector3d& t) const {
        if (ortho) return Eigen::Vector2d(t.z() * p.x() + t.x(), t.z() * p.y() + t.y());
        // Keeps the divisor positive for points at or behind the camera plane.
        const double z = std::max(p.z(), 1e-9);
        return Eigen::Vector2d((fx * p.x() / z + cx) / aspect, fy * p.y() / z + cy);
    }
};

// Row i of the result belongs to vertex indices[i], not to vertex i.
inline VezModel::MatX3d camera_verts_at(const VezModel& model, const Eigen::VectorXd& identity,
                                        const PoseState& s, bool ortho,
                                        const std::vector<int32_t>& indices,
                                        const Eigen::MatrixXd* offsets) {
    VezModel::MatX3d rows = model.posed_vertices_at(indices, identity, s.expr);
    const bool neck = (s.neck_t.array().abs() > 1e-12).any();
    if (s.joints.squaredNorm() > 1e-24 || neck) {
        Eigen::MatrixXf tr;
        if (neck) {
            tr = Eigen::MatrixXf::Zero(kVezJoints, 3);
            // The neck translation goes to joint row 1 alone; the other rows stay zero.
            tr.row(1) = s.neck_t.transpose().cast<float>();
        }
        const Eigen::VectorXf idf = identity.cast<float>();
        rows = model.articulated_from_bind_rows(rows.cast<float>(), model.joint_positions_bind(idf),
                                                s.joints, Eigen::Vector3d::Zero(), indices,
                                                neck ? &tr : nullptr);
    }
    // Offsets are indexed by model vertex and added before the rotation, so they are in head axes.
    if (offsets != nullptr && offsets->rows() > 0)
        for (size_t i = 0; i < indices.size(); ++i) rows.row(i) += offsets->row(indices[i]);
    for (Eigen::Index i = 0; i < rows.rows(); ++i) {
        Eigen::Vector3d v = s.R * rows.row(i).transpose();
        // Ortho leaves the translation out because project() applies it there.
        if (!ortho) v += s.t;
        rows.row(i) = v.transpose();
    }
    return rows;
}

}  // namespace pins
}  // namespace kx2
