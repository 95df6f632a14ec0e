/*
 * Estimates a head rotation by filtering 2D-3D landmark pairs, normalising their weights and
 * refining a rigid pose from either the caller's start or a weak-perspective guess.
 */
#include "solve/pipeline/rigid_reference.h"

#include "solve/rigid_pose.h"

#include <cmath>

namespace kx2 {

bool rigid_reference_rotation(const Eigen::MatrixXd& neutral, const std::vector<int32_t>& vertices,
                              const Eigen::MatrixXd& targets, const std::vector<double>& weights,
                              const std::vector<bool>& pose_rows, const CameraK& camera, const Eigen::Matrix3d* R0,
                              const Eigen::Vector3d* t0, Eigen::Matrix3d& R) {
  const size_t n = vertices.size();
  if (targets.rows() != Eigen::Index(n) || targets.cols() < 2 || neutral.cols() != 3) return false;
  const bool have_w = weights.size() == n;
  // A mask or weight list of the wrong length is ignored, not treated as an error.
  const bool have_mask = pose_rows.size() == n;
  std::vector<Eigen::Index> keep;
  keep.reserve(n);
  double wsum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t v = vertices[i];
    if (v < 0 || v >= neutral.rows() || (have_mask && !pose_rows[i])) continue;
    const Eigen::Index r = Eigen::Index(i);
    if (!std::isfinite(targets(r, 0)) || !std::isfinite(targets(r, 1))) continue;
    const double w = have_w ? weights[i] : 1.0;
    if (!(w > 0.0) || !std::isfinite(w)) continue;
    keep.push_back(r);
    wsum += w;
  }
  // Counts usable rows after filtering, not the input size.
  if (keep.size() < 6 || !(wsum > 0.0)) return false;
  const Eigen::Index m = Eigen::Index(keep.size());
  Eigen::MatrixXd P(m, 3), Q(m, 2);
  Eigen::VectorXd w(m);
  for (Eigen::Index k = 0; k < m; ++k) {
    const Eigen::Index r = keep[size_t(k)];
    P.row(k) = neutral.row(vertices[size_t(r)]);
    Q.row(k) = targets.row(r).head<2>();
    // Six rows with weights totalling 12 turn a weight of 4 into 4 * 6 / 12 = 2.
    w(k) = (have_w ? weights[size_t(r)] : 1.0) * double(m) / wsum;  // average 1, as the frame fits use
  }
  Eigen::Matrix3d Rf;
  Eigen::Vector3d tf;
  // The start is used only when both parts are present and finite; a rotation alone is not enough.
  if (R0 && t0 && R0->allFinite() && t0->allFinite()) {
    Rf = *R0;
    tf = *t0;
  } else {
    init_pose_weak_persp(camera, P, Q, &w, Rf, tf);
  }
  solve_pose(camera, P, Q, Rf, tf, &w, 20, 1e-6, nullptr);
  // R is assigned only on success, so a failed call leaves the caller's value intact; the
  // translation is discarded.
  if (!Rf.allFinite() || !tf.allFinite()) return false;
  R = Rf;
  return true;
}

}  // namespace kx2
