// Steps both clip solves share.
#include "solve/pipeline/clip_solve_steps.h"

#include "model/rotation.h"
#include "solve/kx2_sil_contain.h"
#include "solve/pipeline/depth_seed.h"
#include "solve/pipeline/solve_model_data.h"

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kx2 {
namespace {

// Gives the clip solves a start pose, a fit configuration and a silhouette refinement for their
// frames, with no state kept between calls. The depth seed and the silhouette step map plate
// pixels into the crop in the same way, subtracting its corner and dividing by its size over 518,
// and both stop when that scale is not above 1e-9. The silhouette step needs a pose already fitted
// in current: it projects the head, appends rows, scores, calls the caller's refit and scores
// again before current may change.
constexpr int kCrop = 518;
constexpr int kTinySilhouette = 8;

using Clock = std::chrono::steady_clock;

int64_t ns_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

// An error that is NaN or rests on no rows cannot be compared, so all of these must hold.
bool usable(const FrameEvaluation& e) {
  return e.valid && e.in_front && e.rows > 0 && std::isfinite(e.rms_px) && std::isfinite(e.weighted_rms_px);
}

}  // namespace

// Adding 14 rounds the division up: 45 frames give 3, 46 give 4, and from 136 on it stays at 10. A
// clip of 0 to 2 frames still gets 3, more than it has, which spread_positions answers by
// returning every position.
int32_t identity_keyframe_cap(int32_t n) { return std::min(10, std::max(3, (std::max(n, 0) + 14) / 15)); }

std::vector<int32_t> spread_positions(int32_t count, int32_t k) {
  std::vector<int32_t> pos;
  if (count <= 0 || k <= 0) return pos;
  if (k >= count) {
    for (int32_t p = 0; p < count; ++p) pos.push_back(p);
    return pos;
  }
  // The spacing below divides by k - 1, so a single position is handled here.
  if (k == 1) return {0};
  for (int32_t j = 0; j < k; ++j) {
    // Both ends are always hit: count 6 with k 3 gives 0, 2.5 rounded to 3, and 5. The product is
    // taken in 64 bits so that a long clip cannot overflow it.
    const int32_t p =
        static_cast<int32_t>(std::lround(static_cast<double>(int64_t(count - 1) * j) / static_cast<double>(k - 1)));
    if (pos.empty() || pos.back() != p) pos.push_back(p);
  }
  return pos;
}

Eigen::Matrix3d mean_rotation(const std::vector<FrameResult>& frames) {
  Eigen::Matrix3d M = Eigen::Matrix3d::Zero();
  int cnt = 0;
  for (const FrameResult& fr : frames) {
    const Eigen::Matrix3d R = rotation_from_row_major(fr.R);
    // One NaN entry would spread through the whole sum, so such a frame is left out of the count
    // as well.
    if (!R.allFinite()) continue;
    M += R;
    ++cnt;
  }
  if (cnt == 0) return Eigen::Matrix3d::Identity();
  M /= cnt;
  // An average of rotations is in general not a rotation itself; dropping the singular values
  // leaves the closest orthogonal matrix.
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d U = svd.matrixU(), W = svd.matrixV();
  // The sign goes on the third axis, which has the smallest singular value, so removing a
  // reflection changes the result least.
  const double d = (U * W.transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  return U * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * W.transpose();
}

SolverConfig per_frame_fit_config(int32_t joint_mode, double expr_weight) {
  // Fields not set here keep the defaults of SolverConfig. A joint_mode other than 1 or 2 ends in
  // the last branch, with no free joints.
  SolverConfig cfg;
  if (joint_mode == 1)
    cfg.free_joints = {1};
  else if (joint_mode == 2)
    cfg.free_joints = {1, 2, 3};
  else
    cfg.free_joints.clear();
  cfg.expr_damping = expr_weight;
  cfg.joint_prior = 0.001;
  cfg.joint_damping = 0.01;
  cfg.iterations = 8;
  cfg.joint_steps = 3;
  cfg.pose_iterations = 6;
  cfg.neck_pivot = true;
  cfg.ref_rotation_weight = joint_mode == 2 ? 0.05 : 0.0;
  cfg.corr_max_dist = 0.012;
  cfg.corr_max_count = 60000;
  cfg.corr_conf_percentile = 60.0;
  cfg.corr_dist_percentile = 50.0;
  cfg.drop_occluders = false;
  cfg.drop_hair = false;
  cfg.off_face_factor = 0.1;
  return cfg;
}

DepthSeedOutcome seed_frame_from_crop_depth(const VezModel& model, const std::vector<double>& identity,
                                            const std::vector<int32_t>& vertices, const Eigen::MatrixXd& targets,
                                            const std::vector<double>& weights, const std::array<double, 4>& crop,
                                            const CameraK& K, const std::vector<float>& depth, Eigen::Matrix3d& R,
                                            Eigen::Vector3d& t) {
  const double sx = (crop[2] - crop[0]) / kCrop;
  const double sy = (crop[3] - crop[1]) / kCrop;
  // Written as a negation so that a NaN crop edge is turned away too.
  if (!(sx > 1e-9) || !(sy > 1e-9)) return DepthSeedOutcome::NotTried;
  Eigen::MatrixXd ct(targets.rows(), 2);
  ct.col(0) = (targets.col(0).array() - crop[0]) / sx;
  ct.col(1) = (targets.col(1).array() - crop[1]) / sy;
  // The camera moves with the targets, so each pixel keeps its viewing ray. With left 100 and sx
  // 2, x 300 becomes 100, fx 2000 becomes 1000 and cx 600 becomes 250: the slope is -0.15 before
  // and after.
  const CameraK ck{K.fx / sx, K.fy / sy, (K.cx - crop[0]) / sx, (K.cy - crop[1]) / sy};
  return seed_from_depth(model, identity, vertices, ct, weights, ck, depth, kCrop, kCrop, R, t)
             ? DepthSeedOutcome::Seeded
             : DepthSeedOutcome::Failed;
}

std::vector<bool> rigid_row_mask(const std::vector<int32_t>& vertices, const std::vector<uint8_t>& rigid) {
  std::vector<bool> out(vertices.size(), true);
  if (rigid.empty()) return out;
  for (size_t r = 0; r < vertices.size(); ++r) {
    const int32_t v = vertices[r];
    // A vertex outside the mask's range counts as not rigid.
    out[r] = v >= 0 && size_t(v) < rigid.size() && rigid[size_t(v)] != 0;
  }
  return out;
}

SilhouetteFrame silhouette_frame(const std::vector<int32_t>& vertices, const Eigen::MatrixXd& targets,
                                 const std::vector<double>& weights, const std::vector<float>& mask, int32_t mask_w,
                                 int32_t mask_h, const std::array<double, 4>& crop_rect) {
  SilhouetteFrame f;
  // The frame only borrows rows and mask, so the caller's containers must outlive it and must not
  // be resized meanwhile.
  f.vertices = &vertices;
  f.targets = &targets;
  f.weights = &weights;
  // A mask with too few values stays null, and refine_with_silhouette then returns NoRows instead
  // of reading past its end.
  if (mask_w > 0 && mask_h > 0 && mask.size() >= size_t(mask_w) * size_t(mask_h)) {
    f.mask = mask.data();
    f.mask_w = mask_w;
    f.mask_h = mask_h;
  }
  f.crop_rect = crop_rect;
  return f;
}

SilhouetteStep refine_with_silhouette(const VezModel& model, const std::vector<double>& identity, const CameraK& K,
                                      const SilhouetteFrame& fr, const std::vector<uint8_t>* skip, bool both_scores,
                                      const SilhouetteRefit& refit, FrameResult& current) {
  SilhouetteStep step;
  if (!fr.mask || fr.mask_w <= 0 || fr.mask_h <= 0 || !fr.vertices || !fr.targets || !fr.weights) return step;
  const double sx = (fr.crop_rect[2] - fr.crop_rect[0]) / kCrop;
  const double sy = (fr.crop_rect[3] - fr.crop_rect[1]) / kCrop;
  if (!(sx > 1e-9) || !(sy > 1e-9)) return step;
  const VezModel::MatX3d P = camera_verts(model, current, identity, false);
  Eigen::MatrixXd uv(P.rows(), 2);
  for (Eigen::Index v = 0; v < P.rows(); ++v) {
    // The floor keeps a vertex at or behind the camera plane from dividing by zero or flipping
    // sides.
    const double z = std::max(1e-6, P(v, 2));
    uv(v, 0) = (K.fx * P(v, 0) / z + K.cx - fr.crop_rect[0]) / sx;
    uv(v, 1) = (K.fy * P(v, 1) / z + K.cy - fr.crop_rect[1]) / sy;
  }
  // Rows are appended to copies, because the frame's own rows are still needed for the base
  // scores.
  std::vector<int32_t> av = *fr.vertices;
  Eigen::MatrixXd at = *fr.targets;
  std::vector<double> aw = *fr.weights;
  Clock::time_point t0 = Clock::now();
  step.added = sil_augment(av, at, aw, fr.mask, fr.mask_w, fr.mask_h, uv, fr.crop_rect.data(), 0.35, skip);
  step.augment_ns = ns_since(t0);
  if (step.added <= 0) return step;
  if (step.added < kTinySilhouette) {
    step.verdict = SilhouetteVerdict::Tiny;
    return step;
  }
  t0 = Clock::now();
  // The pair scores the same pose twice: base over the frame's own rows, objective over the
  // extended ones.
  step.before = evaluate_frame_result_pair(model, *fr.vertices, *fr.targets, fr.weights, av, at, &aw, identity, K,
                                           current);
  step.eval_ns += ns_since(t0);
  if (!usable(step.before.base) || (both_scores && !usable(step.before.objective))) {
    step.verdict = SilhouetteVerdict::Unusable;
    return step;
  }
  const Eigen::Matrix3d R0 = rotation_from_row_major(current.R);
  const Eigen::Vector3d tv0(current.t[0], current.t[1], current.t[2]);
  t0 = Clock::now();
  FrameResult next = refit(av, at, aw, R0, tv0);
  step.refit_ns = ns_since(t0);
  t0 = Clock::now();
  step.after = evaluate_frame_result_pair(model, *fr.vertices, *fr.targets, fr.weights, av, at, &aw, identity, K, next);
  step.eval_ns += ns_since(t0);
  // Each score is compared with its counterpart over the same rows, since errors over different
  // row sets say nothing about each other.
  if (accept_frame_refinement(step.before.base, step.after.base, step.before.objective, step.after.objective,
                              {1.05, 1.05})) {
    step.verdict = SilhouetteVerdict::Accepted;
    // The only place where current changes; every other exit leaves the earlier fit in place.
    current = std::move(next);
  } else {
    step.verdict = SilhouetteVerdict::Rejected;
    step.refit_unusable = !usable(step.after.base) || !usable(step.after.objective);
  }
  return step;
}

}  // namespace kx2
