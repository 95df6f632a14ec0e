/*
 * Builds and solves the linear system of one smoothing step over a clip, with a dense and a sparse
 * solver that take the same inputs. Each checks the sizes, sums the information blocks and
 * second-difference terms into H, takes g from one shared routine and factorises, with an LU to
 * fall back on. H and g must use the same triple coefficients, which is why both get them from one
 * helper. Nothing is kept between calls.
 */
#include "solve/sequence/temporal_system.h"

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include <cmath>
#include <new>

namespace kx2 {

// The weights cancel any motion at a steady rate, even over uneven stamps. For stamps 0, 1, 3 the
// gaps are 1 and 2, r is 2/3 and the result is (2/3, -1, 1/3); positions 0, 1, 3 then give -1 + 1
// = 0.
std::array<double, 3> temporal_second_difference_coefficients(double t0, double t1, double t2) {
  const double h0 = t1 - t0;
  const double h1 = t2 - t1;
  if (std::isfinite(h0) && std::isfinite(h1) && h0 > 0.0 && h1 > 0.0) {
    const double r = 2.0 / (h0 + h1);
    return {r / h0, -r * (1.0 / h0 + 1.0 / h1), r / h1};
  }
  return {1.0, -2.0, 1.0};
}

namespace {

// Shapes are checked once here so that neither solver indexes past an input.
bool shapes_ok(int32_t n, int32_t b, int32_t m, int32_t N, const std::vector<Matrix6d>& infos,
               const Eigen::MatrixXd& A, const Eigen::MatrixXd& B, const Eigen::VectorXd& w,
               const std::vector<double>* times) {
  // m must match exactly: a clip of one or two frames has no triple, so m is 0 and B and w are not
  // looked at. The arrays may be larger than needed.
  if (n < 1 || b != 6 || N != 6 * n || m != std::max(0, n - 2)) return false;
  if (static_cast<int64_t>(infos.size()) < n) return false;
  if (A.rows() < n || A.cols() < 6) return false;
  if (m > 0 && (B.rows() < m || B.cols() < 6 || w.size() < m)) return false;
  if (times && static_cast<int64_t>(times->size()) < n) return false;
  return true;
}

std::array<double, 3> triple_coefficients(int32_t i, const std::vector<double>* times) {
  if (times) return temporal_second_difference_coefficients((*times)[i], (*times)[i + 1], (*times)[i + 2]);
  return temporal_second_difference_coefficients(i, i + 1.0, i + 2.0);
}

// For symmetric infos, H x = g is where the gradient of sum (x + a)^T info (x + a) + lambda sum w
// |c-weighted x + B|^2 vanishes. The residual terms move to the right, hence the minus signs here
// against the plus signs in H.
Eigen::VectorXd right_side(int32_t n, int32_t m, const std::vector<Matrix6d>& infos,
                           const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                           const Eigen::VectorXd& w, double lambda, const std::vector<double>* times) {
  Eigen::VectorXd g = Eigen::VectorXd::Zero(6 * static_cast<Eigen::Index>(n));
  for (int32_t k = 0; k < n; ++k) {
    const Eigen::Matrix<double, 6, 1> a = A.row(k).head<6>().transpose();
    g.segment<6>(6 * k) -= infos[k] * a;
  }
  for (int32_t i = 0; i < m; ++i) {
    const auto c = triple_coefficients(i, times);
    for (int p = 0; p < 3; ++p)
      for (int j = 0; j < 6; ++j) g[6 * (i + p) + j] -= lambda * w[i] * c[p] * B(i, j);
  }
  return g;
}

std::vector<double> to_vector(const Eigen::VectorXd& x) { return std::vector<double>(x.data(), x.data() + x.size()); }

}  // namespace

std::vector<double> solve_temporal_system_dense(int32_t n, int32_t b, int32_t m, int32_t N,
                                                const std::vector<Matrix6d>& infos,
                                                const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                                                const Eigen::VectorXd& w, double lambda,
                                                const std::vector<double>* times) {
  if (!shapes_ok(n, b, m, N, infos, A, B, w, times)) return {};
  Eigen::MatrixXd H;
  try {
    // N squared doubles: 1000 frames give N = 6000 and 288 MB.
    H = Eigen::MatrixXd::Zero(N, N);
  } catch (const std::bad_alloc&) {
    return {};  // too large to hold densely: the caller sees a failed solve
  }
  for (int32_t k = 0; k < n; ++k) H.block<6, 6>(6 * k, 6 * k) += infos[k];
  for (int32_t i = 0; i < m; ++i) {
    const auto c = triple_coefficients(i, times);
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) {
        // With equal gaps and lambda * w = 1 the nine values are the rows (1, -2, 1), (-2, 4, -2),
        // (1, -2, 1). Each couples only equal pose components, so it goes on the diagonal of a 6x6
        // block.
        const double v = lambda * w[i] * c[p] * c[q];
        for (int j = 0; j < 6; ++j) H(6 * (i + p) + j, 6 * (i + q) + j) += v;
      }
  }
  const Eigen::VectorXd g = right_side(n, m, infos, A, B, w, lambda, times);
  // Cholesky reads only the lower triangle and fails when H is not positive definite. The LU below
  // reads the whole matrix, so the assembly has to fill both triangles.
  Eigen::LLT<Eigen::MatrixXd, Eigen::Lower> llt(H);
  if (llt.info() == Eigen::Success) return to_vector(llt.solve(g));
  Eigen::PartialPivLU<Eigen::MatrixXd> lu(H);
  return to_vector(lu.solve(g));
}

std::vector<double> solve_temporal_system_sparse(int32_t n, int32_t b, int32_t m, int32_t N,
                                                 const std::vector<Matrix6d>& infos,
                                                 const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                                                 const Eigen::VectorXd& w, double lambda,
                                                 const std::vector<double>* times) {
  if (!shapes_ok(n, b, m, N, infos, A, B, w, times)) return {};
  std::vector<Eigen::Triplet<double>> trips;
  // An upper bound: 36 entries per information block and 9 * 6 = 54 per triple.
  trips.reserve(36 * static_cast<size_t>(n) + 54 * static_cast<size_t>(m));
  for (int32_t k = 0; k < n; ++k)
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 6; ++c) {
        const double v = infos[k](r, c);
        // Zero entries are skipped so masked frames add nothing; NaN is kept.
        if (v != 0.0 || std::isnan(v)) trips.emplace_back(6 * k + r, 6 * k + c, v);
      }
  for (int32_t i = 0; i < m; ++i) {
    const auto c = triple_coefficients(i, times);
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q < 3; ++q) {
        const double v = lambda * w[i] * c[p] * c[q];
        if (v == 0.0) continue;
        for (int j = 0; j < 6; ++j) trips.emplace_back(6 * (i + p) + j, 6 * (i + q) + j, v);
      }
  }
  Eigen::SparseMatrix<double> H(N, N);
  // Entries at the same position are summed, and the assembly relies on it: a diagonal element can
  // receive its frame's information and the terms of up to three triples.
  H.setFromTriplets(trips.begin(), trips.end());
  H.makeCompressed();
  const Eigen::VectorXd g = right_side(n, m, infos, A, B, w, lambda, times);

  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt;
  ldlt.compute(H);
  if (ldlt.info() == Eigen::Success) {
    const Eigen::VectorXd x = ldlt.solve(g);
    if (ldlt.info() == Eigen::Success) return to_vector(x);
  }
  Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> lu;
  lu.analyzePattern(H);
  lu.factorize(H);
  if (lu.info() != Eigen::Success) return {};
  const Eigen::VectorXd x = lu.solve(g);
  if (lu.info() != Eigen::Success) return {};
  return to_vector(x);
}

}  // namespace kx2
