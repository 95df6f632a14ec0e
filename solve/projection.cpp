/*
 * Maps model points into camera space and on to pixels, and supplies the derivative that pose
 * solvers need. Points are stored one per row, so the rotation is applied as P times R transposed.
 * Callers test the returned flag before using uv, because a failed projection leaves it partly
 * written.
 */
#include "solve/projection.h"

#include <algorithm>

namespace kx2 {

bool project_camera_points(const CameraK& K, const Eigen::MatrixXd& Xc, Eigen::MatrixXd& uv) {
  const Eigen::Index n = Xc.rows();
  uv.resize(n, 2);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double Z = Xc(i, 2);
    // Written as a negated comparison so that a NaN depth fails as well.
    if (!(Z > 1e-9)) {
      return false;
    }
    uv(i, 0) = K.fx * Xc(i, 0) / Z + K.cx;
    uv(i, 1) = K.fy * Xc(i, 1) / Z + K.cy;
  }
  return true;
}

bool project(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
             const Eigen::MatrixXd& P, Eigen::MatrixXd& uv, Eigen::MatrixXd& Xc) {
  Xc = P * R.transpose();
  Xc.rowwise() += t.transpose();
  if (P.rows() < 1) {
    uv.resize(0, 2);
    return true;
  }
  return project_camera_points(K, Xc, uv);
}

Eigen::MatrixXd dproj_dXc(const CameraK& K, const Eigen::MatrixXd& Xc) {
  const Eigen::Index n = Xc.rows();
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(2 * n, 3);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double iz = 1.0 / Xc(i, 2);
    D(2 * i, 0) = K.fx * iz;
    D(2 * i, 2) = -K.fx * Xc(i, 0) * iz * iz;
    D(2 * i + 1, 1) = K.fy * iz;
    D(2 * i + 1, 2) = -K.fy * Xc(i, 1) * iz * iz;
  }
  return D;
}

Eigen::Vector3d weak_persp_to_perspective_t(const CameraK& K, double s, double ox, double oy) {
  const double sp = std::max(s, 1e-9);
  // Pinhole scale at depth tz is fx / tz, so fx = 1000 and s = 2 give tz = 500.
  const double tz = K.fx / sp;
  const double tx = (ox - K.cx) / sp;
  const double ty = tz * (oy - K.cy) / K.fy;
  return Eigen::Vector3d(tx, ty, tz);
}

}  // namespace kx2
