/*
 * Frame series of joint rotation vectors or expression coefficients are stacked into a matrix with
 * one row per frame, smoothed column by column, and written back in place. Both in-place entry
 * points first copy neighbouring frames into the empty ones, so the matrix has no holes, and later
 * write back only frames that had data. Rotation vectors are also unwrapped first, because the
 * smoother treats their components as plain numbers. The smoother repeatedly solves a banded
 * linear system, lowering the weight of samples that lie far from the current curve.
 */
#include "solve/sequence/smooth_joints_expr.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <new>

namespace kx2 {
namespace {

// A fixed number of reweighting passes; there is no convergence test.
constexpr int kPasses = 6;
constexpr double kTwoPi = 6.283185307179586;

// Takes its argument by value because nth_element reorders it. For an even count the higher middle
// element is returned: {1, 2, 3, 4} gives 3.
double upper_median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Frame t is valid when valid[t]; invalid frames copy the last valid frame
// before them, leading ones the first valid frame. Returns the filled copy.
template <class T>
std::vector<T> fill_gaps(const std::vector<T>& in, const std::vector<uint8_t>& valid) {
  std::vector<T> out = in;
  int first = -1;
  for (size_t t = 0; t < in.size(); ++t)
    if (valid[t]) { first = static_cast<int>(t); break; }
  if (first < 0) return out;
  // Starting at the first valid frame makes the index safe before any has been passed. With valid
  // = 0, 1, 0, 0, 1 the frames are taken from 1, 1, 1, 1, 4.
  int last = first;
  for (size_t t = 0; t < in.size(); ++t) {
    if (valid[t]) {
      last = static_cast<int>(t);
    } else {
      out[t] = in[static_cast<size_t>(static_cast<int>(t) < first ? first : last)];
    }
  }
  return out;
}

// The same rotation written the other way round the axis, when that lies
// nearer the neighbour.
void unwrap_towards(Eigen::Vector3d& v, const Eigen::Vector3d& neighbour) {
  const double nv = v.norm();
  // A vector of almost no length has no axis to turn about, and the division below would blow up.
  // The negated test also stops NaN.
  if (!(nv >= 1e-12)) return;
  // Same axis, angle less one full turn: (3.2, 0, 0) becomes about (-3.083, 0, 0), which is 0.083
  // from a neighbour at (-3, 0, 0) instead of 6.2.
  const Eigen::Vector3d alt = v * (1.0 - kTwoPi / nv);
  if ((alt - neighbour).norm() < (v - neighbour).norm()) v = alt;
}

}  // namespace

namespace {

// lambda * D^T D + diag(w), D the (T-2) x T second difference, is symmetric
// pentadiagonal: its Cholesky factor has two sub-diagonals, so the solve is
// linear in the clip length instead of cubic.
struct Band {
  std::vector<double> a0, a1, a2;  // A(j,j), A(j,j-1), A(j,j-2)
};

Band second_difference_band(Eigen::Index T, double lambda) {
  Band b;
  b.a0.assign(static_cast<size_t>(T), 0.0);
  b.a1.assign(static_cast<size_t>(T), 0.0);
  b.a2.assign(static_cast<size_t>(T), 0.0);
  const double c[3] = {1.0, -2.0, 1.0};
  for (Eigen::Index i = 0; i + 2 < T; ++i)
    for (int p = 0; p < 3; ++p)
      for (int q = 0; q <= p; ++q) {
        const size_t r = static_cast<size_t>(i + p);
        // Each second difference adds the outer product of (1, -2, 1) to three neighbouring rows,
        // lower triangle only. For T = 5 and lambda = 1 this sums to a0 = 1, 5, 6, 5, 1, a1 = 0,
        // -2, -4, -4, -2 and a2 = 0, 0, 1, 1, 1.
        const double v = lambda * c[p] * c[q];
        if (p == q) b.a0[r] += v;
        else if (p - q == 1) b.a1[r] += v;
        else b.a2[r] += v;
      }
  return b;
}

// Cholesky of the band plus diag(w); false when a pivot is not positive.
bool band_cholesky_solve(const Band& band, const Eigen::VectorXd& w, const Eigen::VectorXd& rhs,
                         Eigen::VectorXd& x) {
  const size_t T = band.a0.size();
  std::vector<double> l0(T), l1(T, 0.0), l2(T, 0.0);
  for (size_t j = 0; j < T; ++j) {
    // l2 must come before l1 in each row, since l1 subtracts a product with it.
    if (j >= 2) l2[j] = band.a2[j] / l0[j - 2];
    if (j >= 1) l1[j] = (band.a1[j] - (j >= 2 ? l2[j] * l1[j - 1] : 0.0)) / l0[j - 1];
    const double d = band.a0[j] + w[static_cast<Eigen::Index>(j)] - l1[j] * l1[j] - l2[j] * l2[j];
    // Written as a negated comparison so that a NaN pivot fails too. x has not been touched at
    // this point.
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    l0[j] = std::sqrt(d);
  }
  Eigen::VectorXd z(static_cast<Eigen::Index>(T));
  for (size_t j = 0; j < T; ++j) {
    double v = rhs[static_cast<Eigen::Index>(j)];
    if (j >= 1) v -= l1[j] * z[static_cast<Eigen::Index>(j - 1)];
    if (j >= 2) v -= l2[j] * z[static_cast<Eigen::Index>(j - 2)];
    z[static_cast<Eigen::Index>(j)] = v / l0[j];
  }
  x.resize(static_cast<Eigen::Index>(T));
  // Back substitution with the transposed factor, so row j needs the two unknowns after it and the
  // loop runs from the end.
  for (size_t j = T; j-- > 0;) {
    double v = z[static_cast<Eigen::Index>(j)];
    if (j + 1 < T) v -= l1[j + 1] * x[static_cast<Eigen::Index>(j + 1)];
    if (j + 2 < T) v -= l2[j + 2] * x[static_cast<Eigen::Index>(j + 2)];
    x[static_cast<Eigen::Index>(j)] = v / l0[j];
  }
  return true;
}

// The same system held densely and solved by partial-pivot LU, for the rare
// band that is not positive definite.
bool dense_lu_solve(const Band& band, const Eigen::VectorXd& w, const Eigen::VectorXd& rhs, Eigen::VectorXd& x) {
  const Eigen::Index T = static_cast<Eigen::Index>(band.a0.size());
  // The full T x T matrix may not fit in memory; that is reported as a failed solve rather than
  // thrown to the caller.
  try {
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(T, T);
    for (Eigen::Index j = 0; j < T; ++j) {
      A(j, j) = band.a0[static_cast<size_t>(j)] + w[j];
      if (j >= 1) A(j, j - 1) = A(j - 1, j) = band.a1[static_cast<size_t>(j)];
      if (j >= 2) A(j, j - 2) = A(j - 2, j) = band.a2[static_cast<size_t>(j)];
    }
    x = Eigen::PartialPivLU<Eigen::MatrixXd>(A).solve(rhs);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

Eigen::MatrixXd robust_accel_smooth(const Eigen::MatrixXd& Y, double lambda) {
  const Eigen::Index T = Y.rows();
  if (T <= 4) return Y;
  const Band band = second_difference_band(T, lambda);
  Eigen::MatrixXd out = Y;
  for (Eigen::Index c = 0; c < Y.cols(); ++c) {
    // A value that is not finite is treated as missing: no data weight, so
    // the smooth curve fills it from its neighbours.
    Eigen::VectorXd y = Y.col(c);
    // Zero weight is what marks a sample as missing; the 0.0 put into y only keeps NaN out of the
    // arithmetic.
    Eigen::VectorXd present = Eigen::VectorXd::Ones(T);
    std::vector<double> vals;
    vals.reserve(static_cast<size_t>(T));
    for (Eigen::Index t = 0; t < T; ++t) {
      if (std::isfinite(y[t])) {
        vals.push_back(y[t]);
      } else {
        y[t] = 0.0;
        present[t] = 0.0;
      }
    }
    // A column without one finite value has nothing to fit and keeps its input.
    if (vals.empty()) continue;
    const double med = upper_median(vals);
    for (double& v : vals) v = std::abs(v - med);
    // The small addend keeps sigma above zero when over half the values are equal, so the
    // residuals can be divided by it.
    const double sigma = 1.4826 * upper_median(vals) + 1e-9;
    // Starting on the data makes every residual zero, so the first pass is an ordinary
    // least-squares fit with equal weights for the samples present.
    Eigen::VectorXd x = y;
    for (int pass = 0; pass < kPasses; ++pass) {
      Eigen::VectorXd w(T);
      for (Eigen::Index t = 0; t < T; ++t) {
        const double r = (x[t] - y[t]) / sigma;
        // Residuals are measured against the input, not the previous pass, so a sample can regain
        // weight. One sigma away gives 0.5, three sigma 0.1.
        w[t] = present[t] / (1.0 + r * r);
      }
      const Eigen::VectorXd rhs = w.cwiseProduct(y);
      Eigen::VectorXd next;
      // The dense solve runs only when the band factorisation fails. If both fail, x stays at the
      // last estimate.
      if (band_cholesky_solve(band, w, rhs, next) || dense_lu_solve(band, w, rhs, next)) x = next;
    }
    out.col(c) = x;
  }
  return out;
}

void smooth_joint_rotations(std::vector<Eigen::MatrixXd>& joints, double lambda,
                            const std::vector<int32_t>& joint_ids) {
  if (!(lambda > 0.0) || !std::isfinite(lambda)) return;
  const size_t T = joints.size();
  std::vector<uint8_t> valid(T, 0);
  int n_valid = 0;
  int first = -1;
  for (size_t t = 0; t < T; ++t) {
    valid[t] = joints[t].size() > 0 ? 1 : 0;
    if (valid[t]) {
      ++n_valid;
      if (first < 0) first = static_cast<int>(t);
    }
  }
  if (n_valid < 5) return;
  // Copied frames enter the smoothing as ordinary data, unlike non-finite values, which carry no
  // weight.
  std::vector<Eigen::MatrixXd> work = fill_gaps(joints, valid);
  const Eigen::Index rows = work[static_cast<size_t>(first)].rows();
  const Eigen::Index cols = work[static_cast<size_t>(first)].cols();
  if (cols < 3) return;
  // Matrices of another shape than the first valid one cannot be stacked
  // into one series; they keep their values.
  std::vector<uint8_t> same(T, 0);
  for (size_t t = 0; t < T; ++t) same[t] = work[t].rows() == rows && work[t].cols() == cols;

  // Results go back into work, so an id listed twice would be smoothed twice.
  for (int32_t id : joint_ids) {
    if (id < 0 || id >= rows) continue;
    std::vector<Eigen::Vector3d> series(T, Eigen::Vector3d::Zero());
    for (size_t t = 0; t < T; ++t)
      if (same[t]) series[t] = work[t].row(id).head<3>().transpose();
    // The shortest vector is furthest from the half-turn ambiguity, so it serves as the reference.
    // Unwrapping runs outwards from it in both directions, comparing each frame with a neighbour
    // that is already settled.
    size_t ref = 0;
    for (size_t t = 1; t < T; ++t)
      if (series[t].norm() < series[ref].norm()) ref = t;
    for (size_t t = ref + 1; t < T; ++t) unwrap_towards(series[t], series[t - 1]);
    for (size_t t = ref; t-- > 0;) unwrap_towards(series[t], series[t + 1]);
    Eigen::MatrixXd Y(static_cast<Eigen::Index>(T), 3);
    for (size_t t = 0; t < T; ++t) Y.row(static_cast<Eigen::Index>(t)) = series[t].transpose();
    const Eigen::MatrixXd S = robust_accel_smooth(Y, lambda);
    for (size_t t = 0; t < T; ++t)
      if (same[t]) work[t].row(id).head<3>() = S.row(static_cast<Eigen::Index>(t));
  }
  // Frames that came in empty are skipped, which discards their filled copies.
  for (size_t t = 0; t < T; ++t)
    if (valid[t]) joints[t] = work[t];
}

void smooth_expression_coeffs(std::vector<std::vector<double>>& coeffs, double lambda) {
  if (!(lambda > 0.0) || !std::isfinite(lambda) || coeffs.size() <= 4) return;
  const size_t T = coeffs.size();
  std::vector<uint8_t> valid(T, 0);
  int n_valid = 0;
  int first = -1;
  for (size_t t = 0; t < T; ++t) {
    valid[t] = coeffs[t].empty() ? 0 : 1;
    if (valid[t]) {
      ++n_valid;
      if (first < 0) first = static_cast<int>(t);
    }
  }
  if (n_valid <= 4) return;
  // The first non-empty frame fixes the coefficient count for the clip. Every non-empty frame
  // leaves with K values: longer ones are cut, and shorter ones enter the matrix padded with
  // zeros.
  const size_t K = coeffs[static_cast<size_t>(first)].size();
  const std::vector<std::vector<double>> work = fill_gaps(coeffs, valid);
  Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(T), static_cast<Eigen::Index>(K));
  for (size_t t = 0; t < T; ++t)
    for (size_t k = 0; k < K && k < work[t].size(); ++k)
      Y(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(k)) = work[t][k];
  const Eigen::MatrixXd S = robust_accel_smooth(Y, lambda);
  for (size_t t = 0; t < T; ++t) {
    if (!valid[t]) continue;
    coeffs[t].resize(K);
    for (size_t k = 0; k < K; ++k) coeffs[t][k] = S(static_cast<Eigen::Index>(t), static_cast<Eigen::Index>(k));
  }
}

}  // namespace kx2
