// Local de-jitter of a solved clip: each solved frame's rotation, offset,
// scale and joint rotations become the value at that frame of a robust
// quadratic in time fitted to the solved frames around it.
#pragma once

#include "solve/sequence/sequence_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

struct DejitterConfig {
  int32_t half_window = 4;    // frames each side of the centre
  double sigma = 2.5;         // Gaussian time weight, frames
  double c_deg = 1.0;         // Cauchy scale of rotation residuals, degrees
  double c_px = 2.0;          // Cauchy scale of offset residuals, pixels
  double c_log_scale = 1.0;   // Cauchy scale of 100 x log-scale residuals
};

// Weak-perspective frames, changed in place. Returns the number of frames
// re-fitted.
int32_t dejitter_pose(std::vector<SolveFrame>& frames, const DejitterConfig& config, const SequenceLog& log);

namespace dejitter_detail {
// Value at x = 0 of a quadratic fitted to the rows of Y at times x with
// Gaussian (sigma) and Cauchy (c) weights. Exposed for tests.
Eigen::VectorXd robust_quadratic_at0(const Eigen::VectorXd& x, const Eigen::MatrixXd& Y, double sigma, double c);
}  // namespace dejitter_detail

}  // namespace kx2
