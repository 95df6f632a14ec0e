// Gauss-Newton normal equations of the perspective fits formed in single
// precision from de-interleaved basis planes, handed back in double.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

#include <vector>

namespace kx2 {

// Process-wide choice of the single-precision path (on from start-up).
void set_fast_persp_gemm(bool on);
bool fast_persp_gemm_enabled();
const char* persp_gemm_backend();

// Basis rows of n vertices as three n x K single-precision planes.
struct BasisPlanes {
  Eigen::MatrixXf x;
  Eigen::MatrixXf y;
  Eigen::MatrixXf z;
  // From an interleaved 3n x K slice (rows 3i, 3i+1, 3i+2 = x, y, z of row i).
  void from_interleaved(const Eigen::MatrixXd& slice);
};

// Per-frame blocks of the identity fit: A = identity planes, B = expression.
struct JointNormalEq {
  Eigen::MatrixXd identity_block;    // K_A x K_A
  Eigen::MatrixXd cross_block;       // K_A x K_B
  Eigen::MatrixXd expression_block;  // K_B x K_B
  Eigen::VectorXd identity_gradient;
  Eigen::VectorXd expression_gradient;
};

// H = sum w J^T J, g = sum w J^T (target - projection); outputs overwritten.
void expr_normal_eq(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::MatrixXd& Xc,
                    const Eigen::MatrixXd& proj, const Eigen::MatrixXd& targets, const BasisPlanes& planes,
                    const std::vector<double>* weights, Eigen::MatrixXd& H, Eigen::VectorXd& g);

// Row scales are used only when there is exactly one per row.
JointNormalEq joint_normal_eq(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::MatrixXd& Xc,
                              const Eigen::MatrixXd& proj, const Eigen::MatrixXd& targets, const BasisPlanes& A,
                              const BasisPlanes& B, const Eigen::VectorXd& row_scale);

}  // namespace kx2
