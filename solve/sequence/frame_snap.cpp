/*
 * Copies solved frames and rebuilds frames from such copies with a new pose. A pass takes its
 * snapshots before it changes anything, interpolates between them with slerp_matrix and
 * slerp_jrot, and writes the outcome through install_snap.
 */
#include "solve/sequence/frame_snap.h"

#include "model/rotation.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace kx2 {
namespace fill {

Snap take_snap(const SolveFrame& frame) {
  Snap s;
  if (!frame.solved) return s;
  s.solved = true;
  s.rotation = rotation_from_row_major(frame.result.R);
  s.translation = Eigen::Vector3d(frame.result.t[0], frame.result.t[1], frame.result.t[2]);
  s.expression = frame.result.expression;
  s.joints = frame.result.joints;
  s.result = frame.result;
  return s;
}

void install_snap(SolveFrame& frame, const Snap& snap, const Eigen::Matrix3d& rotation,
                  const Eigen::Vector2d& offset, double scale, const std::vector<double>& expression,
                  const std::vector<double>& joints) {
  frame.solved = true;
  // The full copy must come first, since it would overwrite the pose and expression set below.
  frame.result = snap.result;
  rotation_to_row_major(rotation, frame.result.R);
  frame.result.t = {offset.x(), offset.y(), scale};
  frame.result.expression = expression;
  if (!joints.empty()) frame.result.joints = joints;
}

Eigen::Matrix3d slerp_matrix(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B, double s) {
  if (s <= 0.0) return A;
  if (s >= 1.0) return B;
  Eigen::Quaterniond qa(A);
  Eigen::Quaterniond qb(B);
  qa.normalize();
  qb.normalize();
  const double d = qa.dot(qb);
  double wa = 1.0 - s;
  double wb = s;
  // Nearly equal rotations keep the linear weights, as sin(theta) would be close to zero.
  // Otherwise theta = 60 degrees and s = 0.5 give 0.577 for each side.
  if (std::abs(d) < 1.0 - 2.2e-16) {
    const double theta = std::acos(std::abs(d));
    const double st = std::sin(theta);
    wa = std::sin((1.0 - s) * theta) / st;
    wb = std::sin(s * theta) / st;
  }
  // q and -q are the same rotation, so flipping one sign selects the shorter arc.
  if (d < 0.0) wb = -wb;
  Eigen::Quaterniond q;
  q.coeffs() = wa * qa.coeffs() + wb * qb.coeffs();
  return q.toRotationMatrix();
}

std::vector<double> slerp_jrot(const std::vector<double>& a, const std::vector<double>& b, double s) {
  std::vector<double> out = a;
  const size_t groups = std::min(a.size(), b.size()) / 3;
  constexpr double kMinAngleDeg = 0.001;
  for (size_t g = 0; g < groups; ++g) {
    const Eigen::Matrix3d Ra = rodrigues(Eigen::Vector3d(a[3 * g], a[3 * g + 1], a[3 * g + 2]));
    const Eigen::Matrix3d Rb = rodrigues(Eigen::Vector3d(b[3 * g], b[3 * g + 1], b[3 * g + 2]));
    // The trace of a rotation is 1 + 2 cos(angle). Rounding can push the cosine past 1, where acos
    // would return NaN.
    const double c = std::clamp(((Ra.transpose() * Rb).trace() - 1.0) * 0.5, -1.0, 1.0);
    const double deg = std::acos(c) * 180.0 / 3.14159265358979323846;
    // Joints that barely differ keep a's vector exactly, and a NaN angle is skipped too.
    if (!(deg >= kMinAngleDeg)) continue;
    const Eigen::Vector3d w = logmap(slerp_matrix(Ra, Rb, s));
    for (int k = 0; k < 3; ++k) out[3 * g + static_cast<size_t>(k)] = w[k];
  }
  return out;
}

}  // namespace fill
}  // namespace kx2
