// One editable description of the head in a frame (rigid pose, expression,
// joints, neck translation), the plate camera that maps camera-space points
// to plate pixels, and the posing helpers that pins, face controls and the
// viewer share.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "model/vez_model.h"
#include "solve/solver_records.h"

namespace kx2 {
namespace pins {

struct PoseState {
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();  // head model to camera
    // Perspective: camera-space position of the model origin (z = depth).
    // Weak perspective: plate offset x, y and pixels per model unit.
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    Eigen::VectorXd expr = Eigen::VectorXd::Zero(kVezExpression);
    Eigen::MatrixXd joints = Eigen::MatrixXd::Zero(kVezJoints, 3);  // rotation vector per joint
    Eigen::Vector3d neck_t = Eigen::Vector3d::Zero();                // extra translation of joint 1
};

struct Projector {
    bool ortho = false;
    // Pinhole intrinsics in plate pixels; cx in square pixels, before the
    // aspect division.
    double fx = 1.0, fy = 1.0, cx = 0.0, cy = 0.0;
    double aspect = 1.0;

    CameraK camera() const { return CameraK{fx, fy, cx, cy}; }
    Eigen::Vector2d project(const Eigen::Vector3d& p, const Eigen::Vector3d& t) const;
    // d project / d p at p (rows u, v).
    Eigen::Matrix<double, 2, 3> jacobian(const Eigen::Vector3d& p, const Eigen::Vector3d& t) const;
};

Projector make_projector(int w, int h, double aspect, const CameraK* camera, bool ortho);

// True when the joints or the neck translation move the mesh.
bool pose_articulated(const PoseState& s);

// All head vertices in camera space (17,821 x 3). offsets: per-vertex
// model-space displacements (V x 3) added after articulation; null or empty
// for none.
VezModel::MatX3d camera_verts(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s,
                              bool ortho, const Eigen::MatrixXd* offsets);
VezModel::MatX3d camera_verts_at(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s,
                                 bool ortho, const std::vector<int32_t>& indices, const Eigen::MatrixXd* offsets);
// Listed vertices in model space with identity, expression and articulation;
// `base` (N x 3) replaces their unarticulated positions when given.
VezModel::MatX3d model_rows(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s,
                            const std::vector<int32_t>& indices, const Eigen::MatrixXd* offsets,
                            const VezModel::MatX3d* base);

// Model-space point the pin solve turns the head about.
Eigen::Vector3d head_pivot_model(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& s);

// RMS over vertices of the displacement one unit of each component causes.
// basis: (3 x vertex + axis) rows by component columns.
Eigen::VectorXd basis_scale_of(const Eigen::MatrixXd& basis, int vertex_count, int components);
// Cached per basis and model (identity: 253 values, else 383); returned as a
// copy, since the cache slot is replaced when another model asks.
Eigen::VectorXd basis_scale(const VezModel& model, bool identity);

}  // namespace pins
}  // namespace kx2
