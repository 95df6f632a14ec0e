// Rigid part of every frame fit: closed-form weak-perspective poses and the
// damped Gauss-Newton pinhole pose solves.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

namespace kx2 {

// Weak-perspective pose: image point = s * (first two rows of R) * P + t.
struct WeakPerspResult {
  double s = 0.0;
  Eigen::Matrix3d R = Eigen::Matrix3d::Zero();
  Eigen::Vector2d t = Eigen::Vector2d::Zero();
};

// Closed-form weak-perspective fit of model points P (n x 3) to targets
// Q (n x 2) with optional weights (positive sum required; otherwise the
// result is the zero pose).
WeakPerspResult weak_persp_fit(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                               const Eigen::VectorXd* w);

// Scale and offset with the rotation held.
WeakPerspResult weak_persp_st_fixed_R(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                                      const Eigen::Matrix3d& R, const Eigen::VectorXd* w);

// Perspective pose from a weak-perspective fit: the centroid of P lands at
// depth fx / s on the ray through its weak-perspective image.
void init_pose_weak_persp(const CameraK& K, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                          const Eigen::VectorXd* w, Eigen::Matrix3d& R, Eigen::Vector3d& t);

// Damped Gauss-Newton on R and t; prior = {target depth, weight} or null.
void solve_pose(const CameraK& K, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                Eigen::Matrix3d& R, Eigen::Vector3d& t, const Eigen::VectorXd* w,
                int iterations, double damping, const double* prior);

// The same for the translation alone.
void solve_t_fixed_R(const CameraK& K, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                     const Eigen::Matrix3d& R, Eigen::Vector3d& t, const Eigen::VectorXd* w,
                     int iterations, double damping, const double* prior);

}  // namespace kx2
