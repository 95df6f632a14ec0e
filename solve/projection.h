// Pinhole projection of camera-space points and its derivative.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

namespace kx2 {

// Xc = P R^T + t, uv = pinhole projection of Xc. Returns false at the first
// row whose depth is at or below 1e-9 (rows before it are written). A depth
// failure fails the whole set; no caller skips rows.
bool project(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
             const Eigen::MatrixXd& P, Eigen::MatrixXd& uv, Eigen::MatrixXd& Xc);

// Projects camera points Xc (n x 3) only; same depth rule as project().
bool project_camera_points(const CameraK& K, const Eigen::MatrixXd& Xc, Eigen::MatrixXd& uv);

// 2n x 3 derivative of the projection at each camera point (no depth guard).
Eigen::MatrixXd dproj_dXc(const CameraK& K, const Eigen::MatrixXd& Xc);

// Camera translation that reproduces a weak-perspective scale s and image
// offset (ox, oy) under K.
Eigen::Vector3d weak_persp_to_perspective_t(const CameraK& K, double s, double ox, double oy);

}  // namespace kx2
