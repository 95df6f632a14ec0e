// The rotation the root of a three-joint neck fit is drawn towards: the
// frame's own rigid head pose from its rows on rigid vertices, the face held
// neutral and the neck at rest.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

// neutral: the identity's vertices without expression (V x 3). Rows whose
// byte in pose_rows is false (when pose_rows holds one per row), whose vertex
// lies outside neutral or whose target or weight is unusable take no part.
// The pose starts from R0, t0 when both are given, else from a weak
// perspective fit. False (R untouched) with fewer than six rows or a pose
// that is not finite.
bool rigid_reference_rotation(const Eigen::MatrixXd& neutral, const std::vector<int32_t>& vertices,
                              const Eigen::MatrixXd& targets, const std::vector<double>& weights,
                              const std::vector<bool>& pose_rows, const CameraK& camera, const Eigen::Matrix3d* R0,
                              const Eigen::Vector3d* t0, Eigen::Matrix3d& R);

}  // namespace kx2
