/*
 * Fits a rigid pose of 3D model points to 2D targets, first in closed form and then by iteration.
 * The weak-perspective fit needs no starting pose; init_pose_weak_persp turns its scale into a
 * depth, giving the start that the iterative pinhole solvers require. Those solvers refine R and t
 * in place through repeated projection and a small damped linear system. No state is kept between
 * calls.
 */
#include "solve/rigid_pose.h"

#include "solve/projection.h"
#include "model/rotation.h"

#include <Eigen/Dense>

#include <cmath>

namespace kx2 {

namespace {

Eigen::VectorXd row_weights(const Eigen::VectorXd* w, Eigen::Index n) {
  return w ? *w : Eigen::VectorXd::Ones(n);
}

}  // namespace

// Solves a weighted affine map from centred model points to centred targets, then turns its two
// rows into the nearest convenient rotation and a single scale.
WeakPerspResult weak_persp_fit(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                               const Eigen::VectorXd* w) {
  WeakPerspResult out;
  const Eigen::Index n = P.rows();
  if (n < 1 || Q.rows() != n || (w && w->size() != n)) {
    return out;
  }
  Eigen::VectorXd wn = row_weights(w, n);
  const double sum = wn.sum();
  // The negated test also rejects a NaN sum; dividing by it would spread through the whole pose.
  if (!(sum > 0.0) || !std::isfinite(sum)) {
    return out;
  }
  wn /= sum;
  const Eigen::RowVector3d pbar = wn.transpose() * P;
  const Eigen::RowVector2d qbar = wn.transpose() * Q;
  const Eigen::MatrixXd Pc = P.rowwise() - pbar;
  const Eigen::MatrixXd Qc = Q.rowwise() - qbar;
  // The small diagonal term keeps C invertible when the points lie in a plane or on a line.
  const Eigen::Matrix3d C = (wn.asDiagonal() * Pc).transpose() * Pc + 1e-6 * Eigen::Matrix3d::Identity();
  const Eigen::Matrix<double, 2, 3> B = (wn.asDiagonal() * Qc).transpose() * Pc;
  const Eigen::Matrix<double, 2, 3> A = B * C.inverse();
  const Eigen::Vector3d a1 = A.row(0).transpose();
  const Eigen::Vector3d a2 = A.row(1).transpose();
  const Eigen::Vector3d r1 = a1 / (a1.norm() + 1e-9);
  const Eigen::Vector3d r2p = a2 / (a2.norm() + 1e-9);
  // Removes from the second axis its part along the first. The first axis keeps its direction, and
  // the second absorbs any shear in the affine map.
  Eigen::Vector3d r2 = r2p - r1.dot(r2p) * r1;
  r2 = r2 / (r2.norm() + 1e-9);
  // The cross product completes a right-handed frame, so the result is a rotation and not a
  // reflection.
  const Eigen::Vector3d r3 = r1.cross(r2);
  out.R.row(0) = r1.transpose();
  out.R.row(1) = r2.transpose();
  out.R.row(2) = r3.transpose();
  // The two affine rows may differ in length; lengths 2.0 and 2.2 give s = 2.1.
  out.s = (a1.norm() + a2.norm()) * 0.5;
  // Chosen so that the weighted centroid of P lands exactly on that of Q.
  out.t = qbar.transpose() - out.s * out.R.topRows<2>() * pbar.transpose();
  return out;
}

// With R held, the points are rotated to the image plane and s is the ratio of their covariance
// with Q to their own variance. Centred x values of -1 and 1 against targets of -3 and 3 give s =
// 3. Mismatched sizes return the given R with zero scale and offset.
WeakPerspResult weak_persp_st_fixed_R(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                                      const Eigen::Matrix3d& R, const Eigen::VectorXd* w) {
  WeakPerspResult out;
  out.R = R;
  const Eigen::Index n = P.rows();
  if (n < 1 || Q.rows() != n || (w && w->size() != n)) {
    return out;
  }
  Eigen::VectorXd wn = row_weights(w, n);
  // The floor avoids a division by zero: all-zero weights end with s = 0 and t = 0.
  wn /= std::max(wn.sum(), 1e-12);
  const Eigen::MatrixXd X = P * R.topRows<2>().transpose();  // n x 2
  const Eigen::RowVector2d xbar = wn.transpose() * X;
  const Eigen::RowVector2d qbar = wn.transpose() * Q;
  const Eigen::MatrixXd Xc = X.rowwise() - xbar;
  const Eigen::MatrixXd Qc = Q.rowwise() - qbar;
  const double num = (wn.array() * (Xc.array() * Qc.array()).rowwise().sum()).sum();
  const double den = (wn.array() * Xc.array().square().rowwise().sum()).sum() + 1e-12;
  out.s = num / den;
  out.t = (qbar - out.s * xbar).transpose();
  return out;
}

void init_pose_weak_persp(const CameraK& K, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                          const Eigen::VectorXd* w, Eigen::Matrix3d& R, Eigen::Vector3d& t) {
  const WeakPerspResult wp = weak_persp_fit(P, Q, w);
  R = wp.R;
  const Eigen::Vector3d c = P.rows() > 0 ? Eigen::Vector3d(P.colwise().mean().transpose())
                                         : Eigen::Vector3d::Zero();
  const Eigen::Vector3d a = R * c;
  // The floor on s keeps the depth finite when the fit returned a zero scale.
  const double z = K.fx / std::max(wp.s, 1e-9);
  const double u = wp.s * a(0) + wp.t(0);
  const double v = wp.s * a(1) + wp.t(1);
  // Back-projects the centroid's image to depth z, then subtracts the rotated centroid a, because
  // t is added after rotation. With fx = 1000 and s = 2 the centroid sits at depth 500.
  t = Eigen::Vector3d(z * (u - K.cx) / K.fx - a(0), z * (v - K.cy) / K.fy - a(1), z - a(2));
}

// Refines R and t in place, so both must hold a usable start. Unusable sizes or a non-positive
// iteration count leave them untouched, and a failed projection stops at the last accepted pose.
void solve_pose(const CameraK& K, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                Eigen::Matrix3d& R, Eigen::Vector3d& t, const Eigen::VectorXd* w,
                int iterations, double damping, const double* prior) {
  const Eigen::Index n = P.rows();
  if (iterations <= 0 || n < 1 || Q.rows() != n || (w && w->size() != n)) {
    return;
  }
  // Residuals and Jacobian rows are both scaled by the root, so the squared error carries the
  // weight itself. Negative weights count as zero.
  const Eigen::VectorXd sw = w ? Eigen::VectorXd(w->cwiseMax(0.0).cwiseSqrt()) : Eigen::VectorXd::Ones(n);
  Eigen::MatrixXd Xc, uv;
  for (int it = 0; it < iterations; ++it) {
    if (!project(K, R, t, P, uv, Xc)) {
      return;
    }
    Eigen::Matrix<double, 6, 6> H = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> g = Eigen::Matrix<double, 6, 1>::Zero();
    for (Eigen::Index i = 0; i < n; ++i) {
      const double X = Xc(i, 0), Y = Xc(i, 1), Z = Xc(i, 2);
      const double iz = 1.0 / Z;
      Eigen::Matrix<double, 2, 3> D;
      D << K.fx * iz, 0.0, -K.fx * X * iz * iz,
           0.0, K.fy * iz, -K.fy * Y * iz * iz;
      Eigen::Matrix<double, 2, 6> Ji;
      Ji.leftCols<3>() = -sw(i) * D * skew(Eigen::Vector3d(X, Y, Z));
      Ji.rightCols<3>() = sw(i) * D;
      const Eigen::Vector2d r(sw(i) * (Q(i, 0) - uv(i, 0)), sw(i) * (Q(i, 1) - uv(i, 1)));
      H.noalias() += Ji.transpose() * Ji;
      g.noalias() += Ji.transpose() * r;
    }
    // The prior pulls t(2), not the depth of the centroid. Its weight is relative to the mean
    // diagonal of H: a trace of 600 gives mu = 100, so a weight of 0.1 adds 10 to H(5,5), whatever
    // the number of rows.
    if (prior && prior[0] > 1e-9 && prior[1] > 0.0) {
      const double mu = H.trace() / 6.0 + 1e-12;
      H(5, 5) += prior[1] * mu;
      g(5) += prior[1] * mu * (prior[0] - t(2));
    }
    // Damping also scales with the mean diagonal, which now includes the prior.
    const double lambda = (H.trace() / 6.0 + 1e-12) * damping;
    H.diagonal().array() += lambda;
    const Eigen::Matrix<double, 6, 1> delta = H.partialPivLu().solve(g);
    bool accepted = false;
    Eigen::Matrix<double, 6, 1> d = delta;
    // Halves the step until every point stays in front of the camera, trying scales from 1 down to
    // 1/64. Only depth decides acceptance; the reprojection error is not compared.
    for (int attempt = 0; attempt < 7; ++attempt) {
      const Eigen::Vector3d dw = d.head<3>();
      const Eigen::Matrix3d dR = dw.norm() < 1e-12 ? Eigen::Matrix3d::Identity() : rodrigues(dw);
      const Eigen::Matrix3d Rn = dR * R;
      const Eigen::Vector3d tn = t + d.tail<3>();
      const double zmin = n > 0 ? ((P * Rn.row(2).transpose()).array() + tn(2)).minCoeff() : 1.0;
      if (zmin > 1e-6) {
        R = Rn;
        t = tn;
        accepted = true;
        break;
      }
      d *= 0.5;
    }
    if (!accepted) {
      return;
    }
    // Convergence is judged on the full step, so a step that was merely shortened by halving does
    // not end the loop.
    if (delta.head<3>().norm() < 1e-9 && delta.tail<3>().norm() < 1e-9) {
      return;
    }
  }
}

// The same normal equations reduced to three unknowns, with the mean diagonal taken over 3 instead
// of 6. Steps are applied in full, without the halving used in solve_pose.
void solve_t_fixed_R(const CameraK& K, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q,
                     const Eigen::Matrix3d& R, Eigen::Vector3d& t, const Eigen::VectorXd* w,
                     int iterations, double damping, const double* prior) {
  const Eigen::Index n = P.rows();
  if (iterations <= 0 || n < 1 || Q.rows() != n || (w && w->size() != n)) {
    return;
  }
  const Eigen::VectorXd sw = w ? Eigen::VectorXd(w->cwiseMax(0.0).cwiseSqrt()) : Eigen::VectorXd::Ones(n);
  Eigen::MatrixXd Xc, uv;
  for (int it = 0; it < iterations; ++it) {
    if (!project(K, R, t, P, uv, Xc)) {
      return;
    }
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    for (Eigen::Index i = 0; i < n; ++i) {
      const double X = Xc(i, 0), Y = Xc(i, 1), iz = 1.0 / Xc(i, 2);
      Eigen::Matrix<double, 2, 3> D;
      D << K.fx * iz, 0.0, -K.fx * X * iz * iz,
           0.0, K.fy * iz, -K.fy * Y * iz * iz;
      D *= sw(i);
      const Eigen::Vector2d r(sw(i) * (Q(i, 0) - uv(i, 0)), sw(i) * (Q(i, 1) - uv(i, 1)));
      H.noalias() += D.transpose() * D;
      g.noalias() += D.transpose() * r;
    }
    if (prior && prior[0] > 1e-9 && prior[1] > 0.0) {
      const double mu = H.trace() / 3.0 + 1e-12;
      H(2, 2) += prior[1] * mu;
      g(2) += prior[1] * mu * (prior[0] - t(2));
    }
    const double lambda = (H.trace() / 3.0 + 1e-12) * damping;
    H.diagonal().array() += lambda;
    const Eigen::Vector3d delta = H.partialPivLu().solve(g);
    t += delta;
    // Tested after the update, so the last tiny step is still part of t.
    if (delta.norm() < 1e-12) {
      return;
    }
  }
}

}  // namespace kx2
