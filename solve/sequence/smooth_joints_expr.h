// Temporal smoothing of the per-frame joint rotation vectors and expression
// coefficients: a quadratic acceleration penalty with Cauchy-weighted data
// terms, so isolated outlier frames are ignored rather than followed.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

// joints: one matrix per frame (row j = joint j's rotation vector in columns
// 0..2); an empty matrix means the frame has no value and stays empty. Only
// the rows listed in joint_ids are smoothed.
void smooth_joint_rotations(std::vector<Eigen::MatrixXd>& joints, double lambda,
                            const std::vector<int32_t>& joint_ids);

// coeffs: one vector per frame; empty vectors stay empty.
void smooth_expression_coeffs(std::vector<std::vector<double>>& coeffs, double lambda);

// Every column of Y (frames x values) smoothed as its own time series.
// Exposed for tests; T <= 4 returns Y unchanged.
Eigen::MatrixXd robust_accel_smooth(const Eigen::MatrixXd& Y, double lambda);

}  // namespace kx2
