/*
 * Sums weighted J^T J over a frame's points to show how firmly they hold each of six pose
 * parameters. The weak-perspective version uses the weights as given and the caller's ridge, while
 * the pinhole version normalises the weights and starts from a tiny fixed diagonal. Both treat
 * fewer than three columns as no points and return just that diagonal.
 */
#include "solve/sequence/frame_information.h"

#include "model/rotation.h"

#include <algorithm>

namespace kx2 {

Matrix6d frame_information(const Eigen::MatrixXd& P, const std::vector<double>* weights, double s,
                           const Eigen::Matrix3d& R, double ridge) {
  Matrix6d info = Matrix6d::Zero();
  const Eigen::Index n = P.cols() >= 3 ? P.rows() : 0;
  const bool use_w = weights && static_cast<Eigen::Index>(weights->size()) == n;
  const Eigen::Matrix<double, 2, 3> R2 = R.topRows<2>();
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector3d X = P.row(i).head<3>().transpose();
    Eigen::Matrix<double, 2, 6> J;
    // For a small d, R exp(d) X is about R X - R [X]x d, which gives the minus sign and the skew
    // matrix.
    J.leftCols<3>() = -s * R2 * skew(X);
    J.col(3) << 1.0, 0.0;
    J.col(4) << 0.0, 1.0;
    J.col(5) = s * R2 * X;
    const double wi = use_w ? (*weights)[static_cast<size_t>(i)] : 1.0;
    info.noalias() += wi * J.transpose() * J;
  }
  info.diagonal().array() += ridge;
  return info;
}

Matrix6d frame_information_persp(const Eigen::MatrixXd& P, const Eigen::MatrixXd& /*targets*/,
                                 const std::vector<double>* weights, const CameraK& K,
                                 const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Matrix6d info = Matrix6d::Identity() * 1e-9;
  const Eigen::Index n = P.cols() >= 3 ? P.rows() : 0;
  if (n == 0) return info;
  const bool use_w = weights && static_cast<Eigen::Index>(weights->size()) == n;
  double mean = 0.0;
  if (use_w) {
    for (double v : *weights) mean += v;
    mean /= static_cast<double>(n);
  }
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Vector3d Y = R * P.row(i).head<3>().transpose();
    const Eigen::Vector3d C = Y + t;
    // Keeps the divisions finite for a point at or behind the camera.
    const double z = std::max(C.z(), 1e-9);
    Eigen::Matrix<double, 2, 3> Jp;
    Jp << K.fx / z, 0.0, -K.fx * C.x() / (z * z),
          0.0, K.fy / z, -K.fy * C.y() / (z * z);
    // Columns follow the smoother's step: R <- R * exp(d), which moves the
    // camera point by -[R X]x R d; tx, ty added; the inverse depth scaled by
    // exp(d5), which moves the point's depth by -tz d5.
    Eigen::Matrix<double, 2, 6> J;
    // Equals -Jp R [X]x, because R [X]x R^T = [R X]x.
    J.leftCols<3>() = -Jp * skew(Y) * R;
    J.col(3) = Jp.col(0);
    J.col(4) = Jp.col(1);
    J.col(5) = -t.z() * Jp.col(2);
    // Weights 1 and 3 become 0.5 and 1.5, so a common factor on all weights has practically no
    // effect.
    const double wi = use_w ? (*weights)[static_cast<size_t>(i)] / (mean + 1e-12) : 1.0;
    info.noalias() += wi * J.transpose() * J;
  }
  return info;
}

}  // namespace kx2
