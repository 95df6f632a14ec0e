// Rotation-vector <-> matrix conversions shared by the solver, the sequence
// passes, the pins and the head model. Header-only so that libraries below
// the solver (the head model) can use them without a link dependency.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

namespace kx2 {

// [a]x, so that skew(a) * b == a.cross(b).
inline Eigen::Matrix3d skew(const Eigen::Vector3d& a) {
  Eigen::Matrix3d m;
  m << 0.0, -a.z(), a.y(),
       a.z(), 0.0, -a.x(),
       -a.y(), a.x(), 0.0;
  return m;
}

// Rotation vector (axis * angle) to rotation matrix.
inline Eigen::Matrix3d rodrigues(const Eigen::Vector3d& w) {
  const double theta = w.norm();
  if (theta < 1e-12) {
    return Eigen::Matrix3d::Identity();
  }
  const Eigen::Matrix3d K = skew(w / theta);
  return Eigen::Matrix3d::Identity() + std::sin(theta) * K + (1.0 - std::cos(theta)) * (K * K);
}

// Rotation matrix to rotation vector, angle in [0, pi]. Never fails: the
// cosine is clamped and angles within 1e-6 of pi take an axis from (R + I)/2.
inline Eigen::Vector3d logmap(const Eigen::Matrix3d& R) {
  double c = (R(0, 0) + R(1, 1) + R(2, 2) - 1.0) * 0.5;
  c = std::min(c, 1.0);
  c = std::max(c, -1.0);
  const double theta = std::acos(c);
  if (theta < 1e-9) {
    return Eigen::Vector3d::Zero();
  }
  if (theta > 3.141591653589793) {
    const Eigen::Matrix3d B = (R + Eigen::Matrix3d::Identity()) * 0.5;
    Eigen::Vector3d d;
    for (int i = 0; i < 3; ++i) d(i) = std::sqrt(std::max(B(i, i), 0.0));
    int m = 0;
    if (d(1) > d(m)) m = 1;
    if (d(2) > d(m)) m = 2;
    Eigen::Vector3d a = d(m) > 1e-12 ? Eigen::Vector3d(B.col(m) / d(m)) : d;
    return theta * a / (a.norm() + 1e-12);
  }
  return theta / (2.0 * std::sin(theta)) *
         Eigen::Vector3d(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
}

// Right Jacobian of the rotation-vector exponential:
// rodrigues(w + d) ~= rodrigues(w) * rodrigues(Jr(w) d).
inline Eigen::Matrix3d so3_right_jacobian(const Eigen::Vector3d& w) {
  const double theta = w.norm();
  const Eigen::Matrix3d W = skew(w);
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  if (theta < 1e-8) {
    return I - 0.5 * W + (W * W) / 6.0;
  }
  const double t2 = theta * theta;
  return I - ((1.0 - std::cos(theta)) / t2) * W + ((theta - std::sin(theta)) / (t2 * theta)) * (W * W);
}

// Row-major 9-array <-> matrix helpers for stored rotations.
template <class Array9>
inline Eigen::Matrix3d rotation_from_row_major(const Array9& a) {
  Eigen::Matrix3d R;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) R(r, c) = a[3 * r + c];
  return R;
}

template <class Array9>
inline void rotation_to_row_major(const Eigen::Matrix3d& R, Array9& a) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) a[3 * r + c] = R(r, c);
}

}  // namespace kx2
