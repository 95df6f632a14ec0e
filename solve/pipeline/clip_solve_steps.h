// Steps both clip solves share: the keyframe spread of the identity fit, the
// mean keyframe rotation, the per-frame fit configuration, the depth seed of
// one frame and the silhouette refinement of one fitted frame.
#pragma once

#include "solve/frame_fits.h"
#include "solve/solver_records.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace kx2 {

struct VezModel;

// Most identity keyframes a clip of n frames takes: one per 15 frames,
// between 3 and 10.
int32_t identity_keyframe_cap(int32_t n);
// k positions spread evenly over count entries (all of them when k >= count),
// rounded half away from zero, a position repeated in a row kept once.
std::vector<int32_t> spread_positions(int32_t count, int32_t k);

// Average of the frames' rotations projected back onto a rotation (SVD, the
// sign fixed so the determinant is +1); identity when no rotation is finite.
Eigen::Matrix3d mean_rotation(const std::vector<FrameResult>& frames);

// Configuration of the per-frame fits that follow the identity fit. joint_mode
// 2 frees joints 1-3 and pulls towards the mean rotation, 1 frees joint 1,
// 0 fits expression and pose only.
SolverConfig per_frame_fit_config(int32_t joint_mode, double expr_weight);

// Depth seed of one frame whose targets are in plate pixels and whose depth
// map covers the 518 crop crop_rect (left, top, right, bottom). NotTried when
// the crop has no size; R and t are written only when Seeded.
enum class DepthSeedOutcome { NotTried, Failed, Seeded };
DepthSeedOutcome seed_frame_from_crop_depth(const VezModel& model, const std::vector<double>& identity,
                                            const std::vector<int32_t>& vertices, const Eigen::MatrixXd& targets,
                                            const std::vector<double>& weights, const std::array<double, 4>& crop_rect,
                                            const CameraK& K, const std::vector<float>& depth, Eigen::Matrix3d& R,
                                            Eigen::Vector3d& t);

// Rows on vertices that expressions do not move (all rows when the mask is empty).
std::vector<bool> rigid_row_mask(const std::vector<int32_t>& vertices, const std::vector<uint8_t>& rigid);

// One frame's rows with its head mask (mask_w x mask_h over the 518 crop).
struct SilhouetteFrame {
  const std::vector<int32_t>* vertices = nullptr;
  const Eigen::MatrixXd* targets = nullptr;  // plate pixels
  const std::vector<double>* weights = nullptr;
  const float* mask = nullptr;
  int32_t mask_w = 0;
  int32_t mask_h = 0;
  std::array<double, 4> crop_rect{};
};

SilhouetteFrame silhouette_frame(const std::vector<int32_t>& vertices, const Eigen::MatrixXd& targets,
                                 const std::vector<double>& weights, const std::vector<float>& mask, int32_t mask_w,
                                 int32_t mask_h, const std::array<double, 4>& crop_rect);

// Refit from a start pose over the rows with silhouette rows appended.
using SilhouetteRefit = std::function<FrameResult(const std::vector<int32_t>& vertices, const Eigen::MatrixXd& targets,
                                                  const std::vector<double>& weights, const Eigen::Matrix3d& R0,
                                                  const Eigen::Vector3d& t0)>;

enum class SilhouetteVerdict { NoRows, Tiny, Unusable, Accepted, Rejected };
struct SilhouetteStep {
  int32_t added = 0;  // containment rows appended
  SilhouetteVerdict verdict = SilhouetteVerdict::NoRows;
  bool refit_unusable = false;  // a rejected refit scored invalid
  FrameEvaluationPair before;
  FrameEvaluationPair after;
  int64_t augment_ns = 0, refit_ns = 0, eval_ns = 0;
};

// Appends containment rows where the projected head leaves the mask (skip:
// vertices never pulled), and when at least 8 were added refits with them and
// keeps the refit in `current` only if it scores no worse (policy 1.05, 1.05).
// The first score must be usable on the frame's own rows, and also on the
// appended rows when both_scores is set.
SilhouetteStep refine_with_silhouette(const VezModel& model, const std::vector<double>& identity, const CameraK& K,
                                      const SilhouetteFrame& frame, const std::vector<uint8_t>* skip,
                                      bool both_scores, const SilhouetteRefit& refit, FrameResult& current);

}  // namespace kx2
