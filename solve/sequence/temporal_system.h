// The linear system of one pose-smoothing iteration over a whole clip: every
// frame's information pulls its step towards cancelling its data residual, and
// a weighted second-difference prior couples each three consecutive frames.
// Included only by the smoothing sources and their tests (Eigen).
#pragma once

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace kx2 {

using Matrix6d = Eigen::Matrix<double, 6, 6>;

// Second-difference weights (c0, c1, c2) of three time stamps; (1, -2, 1)
// when either gap is not finite and positive.
std::array<double, 3> temporal_second_difference_coefficients(double t0, double t1, double t2);

// Solve H x = g for the 6n-vector of pose steps, frame-major. infos: n
// normalised 6x6 information matrices; A: n x 6 scaled data residuals; B:
// m x 6 scaled accelerations (row i = frames i..i+2); w: m Cauchy weights;
// times: n stamps or null (equal spacing). Inputs whose sizes disagree with
// n, b, m, N give an empty result.
// Dense: Cholesky, falling back to partial-pivot LU; always N values when
// the sizes agree (possibly non-finite when H is singular).
std::vector<double> solve_temporal_system_dense(int32_t n, int32_t b, int32_t m, int32_t N,
                                                const std::vector<Matrix6d>& infos,
                                                const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                                                const Eigen::VectorXd& w, double lambda,
                                                const std::vector<double>* times);
// Sparse: LDLT, falling back to sparse LU; empty when neither factorises.
std::vector<double> solve_temporal_system_sparse(int32_t n, int32_t b, int32_t m, int32_t N,
                                                 const std::vector<Matrix6d>& infos,
                                                 const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                                                 const Eigen::VectorXd& w, double lambda,
                                                 const std::vector<double>* times);

}  // namespace kx2
