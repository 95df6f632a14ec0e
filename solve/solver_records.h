// Plain records passed between the frame and identity fits and the clip
// pipelines. Value types only; no Eigen here so that pipeline and effect code
// can carry them around cheaply.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace kx2 {

// Pinhole intrinsics in plate pixels: u = fx X / Z + cx, v = fy Y / Z + cy.
struct CameraK {
  double fx = 0.0;
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;
};

// One 2-D target for one head-model vertex.
struct Correspondence {
  int32_t vertex = 0;
  double x = 0.0;
  double y = 0.0;
  double weight = 0.0;
};

// One frame's solve. R is model to camera, row-major. For perspective solves
// t is the camera translation (t[2] = depth of the model origin); for
// weak-perspective solves it is (tx, ty, scale).
struct FrameResult {
  std::array<double, 9> R{};
  std::array<double, 3> t{};
  std::vector<double> expression;  // 383 after any fit
  std::vector<double> joints;      // 4 joints x rotation vector, joint-major
  std::array<double, 3> neck_t{};
  double teeth_back_mm = 0.0;
  std::vector<double> rms;         // per outer iteration, unweighted over every row given
  // The residual the fit minimised, at its last iteration: the RMS pixel
  // error with each row weighted by its weight over the mean weight, over the
  // rows the fit kept (a row of weight 0 adds nothing). Negative when the fit
  // did not report one.
  double weighted_rms_px = -1.0;
  const char* reason = nullptr;    // static text, not owned; null = usable
  int32_t clamp_count = 0;
};

// Score of one FrameResult against one row set.
struct FrameEvaluation {
  bool valid = false;
  bool in_front = false;
  int32_t rows = 0;
  double rms_px = std::numeric_limits<double>::infinity();
  double weighted_rms_px = std::numeric_limits<double>::infinity();
};

// How much a refit may worsen the weighted error (each used as max(1, f)).
struct FrameRefinementPolicy {
  double base_factor = 1.0;
  double objective_factor = 1.0;
};

// Result of a multi-frame identity fit.
struct IdentityResult {
  std::vector<double> identity;     // 253
  std::vector<FrameResult> frames;  // one per input frame
  std::vector<double> rms_history;  // one per completed iteration
  // Null when the fit produced a usable identity; otherwise why not
  // ("non-finite", "too-many-frames", ...). Static text, not owned.
  const char* reason = nullptr;
};

// Tunables of the frame fits and of the dense correspondence builder.
struct SolverConfig {
  std::vector<int32_t> free_joints{1, 2, 3};
  double expr_damping = 1.0;
  double joint_prior = 0.001;
  double joint_damping = 0.01;
  int32_t iterations = 8;
  int32_t joint_steps = 3;
  int32_t pose_iterations = 6;
  double depth_prior_z = 0.0;
  double depth_prior_weight = 0.0;
  double expr_norm_cap = 0.0;
  double expr_shrink = 0.0;
  double expr_prior_weight = 0.0;
  const std::vector<double>* expr_prior = nullptr;  // not owned
  std::vector<int32_t> active_expr;
  bool neck_pivot = true;
  double ref_rotation_weight = 0.0;
  double corr_max_dist = 0.012;
  int32_t corr_max_count = 60000;
  double corr_conf_percentile = 60.0;
  double corr_dist_percentile = 50.0;
  bool drop_occluders = false;
  bool drop_hair = false;
  double off_face_factor = 0.1;
};

// Sizes of the head model the solver is written for.
constexpr int kSolverIdentityDim = 253;
constexpr int kSolverExpressionDim = 383;
constexpr int kSolverJointCount = 4;

}  // namespace kx2
