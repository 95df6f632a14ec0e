// Scoring of a frame result against row sets and the keep-or-reject rule of
// a refit.
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "solve/projection.h"
#include "model/rotation.h"

#include <cmath>
#include <limits>

namespace kx2 {

namespace {

// Fills the pose outputs from a stored result and reports whether the pose can be scored.
// Returning false may leave the outputs partly written, so callers must test the result before
// reading any of them.
bool unpack_frame_result_pose(const FrameResult& result, const std::vector<double>& identity, Eigen::Matrix3d& R,
                              Eigen::Vector3d& t, Eigen::VectorXd& expression, Eigen::MatrixXd& joints) {
  // A result that carries a reason is treated as having no pose, and the identity must have
  // exactly kVezIdentity values because it is later mapped as a vector of that fixed length.
  if (result.reason || identity.size() != static_cast<size_t>(kVezIdentity)) return false;
  R = rotation_from_row_major(result.R);
  t = Eigen::Vector3d(result.t[0], result.t[1], result.t[2]);
  if (!R.allFinite() || !t.allFinite()) return false;
  for (double v : identity)
    if (!std::isfinite(v)) return false;
  expression = Eigen::VectorXd::Zero(kVezExpression);
  // A shorter stored expression is padded with the zeros set above, and entries past
  // kVezExpression are ignored.
  const size_t ne = std::min<size_t>(kVezExpression, result.expression.size());
  for (size_t i = 0; i < ne; ++i) expression(static_cast<Eigen::Index>(i)) = result.expression[i];
  joints = Eigen::MatrixXd::Zero(kVezJoints, 3);
  // At most 12 joint values are read, three per joint in row order, so value 7 lands in row 2,
  // column 1. Joints without stored values keep a zero rotation.
  const size_t nj = std::min<size_t>(12, result.joints.size());
  for (size_t i = 0; i < nj; ++i) joints(static_cast<Eigen::Index>(i / 3), static_cast<Eigen::Index>(i % 3)) = result.joints[i];
  return expression.allFinite() && joints.allFinite();
}

// Projects the listed vertices under the given pose and measures their pixel distance to the
// targets. Each early return leaves the score not valid but with its row count filled in, so a
// caller can tell an unusable set from an empty one.
FrameEvaluation score_correspondence_set(const VezModel& model, const std::vector<int32_t>& indices,
                                         const Eigen::MatrixXd& targets, const std::vector<double>* weights,
                                         const CameraK& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                                         const Eigen::VectorXd& identity, const Eigen::VectorXd& expression,
                                         const Eigen::MatrixXd& joints, const VezModel::MatX3f* bind,
                                         const Eigen::MatrixXf* joint_bind, bool weak_perspective = false) {
  FrameEvaluation ev;
  const size_t n = indices.size();
  ev.rows = static_cast<int32_t>(std::min<size_t>(n, 0x7fffffff));
  // Row counts must agree before the loop below indexes targets and weights by the same i. A
  // single non-finite target rejects the whole set instead of being skipped.
  if (n == 0 || targets.rows() != static_cast<Eigen::Index>(n) || targets.cols() != 2 || !targets.allFinite() ||
      (weights && weights->size() != n)) {
    return ev;
  }
  // Vertices off the model cannot be scored; such a set is unusable.
  for (int32_t v : indices)
    if (!model.on_mesh(v)) return ev;
  Eigen::MatrixXd P;
  // With a bind pose at hand the joints are applied to it. Otherwise the joints are taken as zero
  // and the vertices come straight from identity and expression. Both paths give model-space
  // points, and R and t are applied afterwards.
  if (bind && joint_bind) {
    P = model.articulated_from_bind_at(*bind, *joint_bind, joints, Eigen::Vector3d::Zero(), indices);
  } else {
    P = model.posed_vertices_at(indices, identity, expression);
  }
  Eigen::MatrixXd uv, Xc;
  if (weak_perspective) {
    // (tx, ty) + s (R p).xy, with t = (tx, ty, s).
    uv = (t[2] * (P * R.topRows<2>().transpose())).rowwise() + t.head<2>().transpose();
  } else if (!project(K, R, t, P, uv, Xc)) {
    // A failed projection is recorded apart from other failures through in_front, which usable()
    // also tests.
    ev.in_front = false;
    return ev;
  }
  ev.in_front = true;
  if (!uv.allFinite()) return ev;
  double E = 0.0, Om = 0.0, F = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Index ii = static_cast<Eigen::Index>(i);
    const double dx = targets(ii, 0) - uv(ii, 0), dy = targets(ii, 1) - uv(ii, 1);
    const double ei = dx * dx + dy * dy;
    double om = 1.0;
    // A row with a zero, negative or NaN weight drops out of the weighted residual but still
    // counts in the plain one.
    if (weights) om = (*weights)[i] > 0.0 ? (*weights)[i] : 0.0;  // NaN counts as not positive
    E += ei;
    Om += om;
    F += om * ei;
  }
  // Two rows with squared errors 4 and 0 and weights 1 and 3 give a plain residual of sqrt(4 / 2),
  // about 1.41, and a weighted one of sqrt(4 / 4) = 1.
  ev.rms_px = std::sqrt(E / static_cast<double>(n));
  // When the weights sum to practically nothing the division would be meaningless, so the plain
  // residual stands in.
  ev.weighted_rms_px = Om > 1e-12 ? std::sqrt(F / Om) : ev.rms_px;
  ev.valid = std::isfinite(ev.rms_px) && std::isfinite(ev.weighted_rms_px);
  return ev;
}

bool usable(const FrameEvaluation& e) {
  return e.valid && e.in_front && e.rows > 0 && std::isfinite(e.rms_px) && std::isfinite(e.weighted_rms_px);
}

}  // namespace

namespace {

// The pose of a frame result unpacked once for scoring row sets; the bind
// pose is built only when a joint turns.
struct ScoredPose {
  bool ok = false;
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  Eigen::VectorXd id, ex;
  Eigen::MatrixXd J;
  VezModel::MatX3f bind;
  Eigen::MatrixXf joint_bind;
  bool articulated = false;

  // Leaves ok false when the result cannot be unpacked, and the other members must then not be
  // used. The identity is copied before the bind pose because both bind calls read it.
  ScoredPose(const VezModel& model, const FrameResult& result, const std::vector<double>& identity) {
    if (!unpack_frame_result_pose(result, identity, R, t, ex, J)) return;
    id = Eigen::Map<const Eigen::VectorXd>(identity.data(), kVezIdentity);
    // The test is on the squared norm, so joint rotations below about 1e-12 in total count as none
    // and skip the whole-mesh bind pose.
    articulated = J.squaredNorm() > 1e-24;
    if (articulated) {
      bind = model.posed_vertices(id, ex).cast<float>();
      joint_bind = model.joint_positions_bind(id.cast<float>());
    }
    ok = true;
  }

  FrameEvaluation score(const VezModel& model, const std::vector<int32_t>& indices, const Eigen::MatrixXd& targets,
                        const std::vector<double>* weights, const CameraK& K, bool weak_perspective) const {
    // Null bind pointers steer the scoring to the path without joints, so they are passed only
    // when the constructor built the bind data.
    return score_correspondence_set(model, indices, targets, weights, K, R, t, id, ex, J,
                                    articulated ? &bind : nullptr, articulated ? &joint_bind : nullptr,
                                    weak_perspective);
  }
};

}  // namespace

// Unpacks the pose once and scores both row sets with it through the pinhole camera, so the two
// scores always describe the same pose.
FrameEvaluationPair evaluate_frame_result_pair(const VezModel& model, const std::vector<int32_t>& base_indices,
                                               const Eigen::MatrixXd& base_targets,
                                               const std::vector<double>* base_weights,
                                               const std::vector<int32_t>& objective_indices,
                                               const Eigen::MatrixXd& objective_targets,
                                               const std::vector<double>* objective_weights,
                                               const std::vector<double>& identity, const CameraK& K,
                                               const FrameResult& result) {
  FrameEvaluationPair out;
  // The row counts are set before unpacking so that they are reported even when the pose is
  // unusable.
  out.base.rows = static_cast<int32_t>(std::min<size_t>(base_indices.size(), 0x7fffffff));
  out.objective.rows = static_cast<int32_t>(std::min<size_t>(objective_indices.size(), 0x7fffffff));
  const ScoredPose pose(model, result, identity);
  if (!pose.ok) return out;
  out.base = pose.score(model, base_indices, base_targets, base_weights, K, false);
  out.objective = pose.score(model, objective_indices, objective_targets, objective_weights, K, false);
  return out;
}

FrameEvaluation evaluate_frame_result(const VezModel& model, const std::vector<int32_t>& indices,
                                      const Eigen::MatrixXd& targets, const std::vector<double>& identity,
                                      const CameraK& K, const FrameResult& result, const std::vector<double>* weights) {
  return evaluate_frame_result_pair(model, indices, targets, weights, indices, targets, weights, identity, K, result)
      .base;
}

FrameEvaluation evaluate_stored_pose(const VezModel& model, const std::vector<int32_t>& indices,
                                     const Eigen::MatrixXd& targets, const std::vector<double>* weights,
                                     const std::vector<double>& identity, const FrameResult& result,
                                     bool weak_perspective, const CameraK& K) {
  const ScoredPose pose(model, result, identity);
  if (!pose.ok) {
    FrameEvaluation out;
    out.rows = static_cast<int32_t>(std::min<size_t>(indices.size(), 0x7fffffff));
    return out;
  }
  return pose.score(model, indices, targets, weights, K, weak_perspective);
}

// Compares only the pose fields, not residuals or the reason. There is no tolerance, so even a
// tiny change from smoothing counts as a replaced pose.
bool same_stored_pose(const FrameResult& a, const FrameResult& b) {
  return a.R == b.R && a.t == b.t && a.expression == b.expression && a.joints == b.joints;
}

bool rescore_replaced_pose(const VezModel& model, const std::vector<double>& identity, const FrameResult& fitted,
                           FrameResult& stored, const std::vector<int32_t>& indices, const Eigen::MatrixXd& targets,
                           const std::vector<double>* weights, bool weak_perspective, const CameraK& K) {
  // The residual is left alone when the pose did not change, because the value from the fit still
  // belongs to it.
  if (indices.empty() || same_stored_pose(fitted, stored)) return false;
  const FrameEvaluation ev = evaluate_stored_pose(model, indices, targets, weights, identity, stored,
                                                  weak_perspective, K);
  // A pose that cannot be scored against its rows is not a usable fit.
  stored.weighted_rms_px = usable(ev) ? ev.weighted_rms_px : std::numeric_limits<double>::infinity();
  return true;
}

// Keeps a refit only if neither row set got worse beyond its allowed factor. Old and new scores
// should come from the same rows, or the residuals are not comparable.
bool accept_frame_refinement(const FrameEvaluation& old_base, const FrameEvaluation& new_base,
                             const FrameEvaluation& old_objective, const FrameEvaluation& new_objective,
                             const FrameRefinementPolicy& policy) {
  // All four scores must be usable, so a refit is also rejected when the old pose could not be
  // scored.
  if (!usable(old_base) || !usable(new_base) || !usable(old_objective) || !usable(new_objective)) return false;
  // Factors below 1 are raised to 1, and a NaN factor also becomes 1, so an equal residual always
  // passes. With a factor of 1.05 and an old residual of 2.0 px, a new one up to 2.1 px is
  // accepted.
  const double bf = std::max(1.0, policy.base_factor);
  const double of = std::max(1.0, policy.objective_factor);
  if (new_base.weighted_rms_px > old_base.weighted_rms_px * bf) return false;
  return new_objective.weighted_rms_px <= old_objective.weighted_rms_px * of;
}

}  // namespace kx2
