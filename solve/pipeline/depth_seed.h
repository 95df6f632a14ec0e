// A starting head rotation and translation for the perspective frame fit
// from a monocular depth map of the head crop.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

// Rows with depth (at least 200) are back-projected and rigidly aligned to
// the identity-shaped model; the translation comes from the targets' spread.
// Targets and K are in crop pixels. R and t are written only on success.
bool seed_from_depth(const VezModel& model, const std::vector<double>& identity, const std::vector<int32_t>& vertices,
                     const Eigen::MatrixXd& targets, const std::vector<double>& weights, const CameraK& K,
                     const std::vector<float>& depth, int32_t width, int32_t height, Eigen::Matrix3d& R,
                     Eigen::Vector3d& t);

}  // namespace kx2
