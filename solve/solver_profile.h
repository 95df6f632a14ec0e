// Process-wide counters of where the weak-perspective frame fit spends its
// time, summed over calls and threads.
#pragma once

#include <cstdint>
#include <string>

namespace kx2 {

struct SolverProfile {
  double bind_rows_ms = 0.0;
  double artic_ms = 0.0;
  double pose_ms = 0.0;
  double expr_gram_ms = 0.0;
  double expr_build_ms = 0.0;
  double expr_gtg_ms = 0.0;
  double expr_solve_ms = 0.0;
  double joint_jac_ms = 0.0;
  double joint_solve_ms = 0.0;
  double err_ms = 0.0;
  uint64_t calls = 0;
  uint64_t iters = 0;
  int32_t gram_splits = 0;
  int64_t rows = 0;
};

void solver_profile_reset();
SolverProfile solver_profile_snapshot();
std::string solver_profile_string(const SolverProfile& p);
// Kept for callers that toggle it around their worker pools; it has no effect.
void solver_set_no_split(bool on);

// Stage indices of the counters, in profile-line order.
enum SolverStage : int {
  kStageBindRows = 0,
  kStageArtic,
  kStagePose,
  kStageExprGram,
  kStageExprBuild,
  kStageExprGtG,
  kStageExprSolve,
  kStageJointJac,
  kStageJointSolve,
  kStageErr,
  kSolverStageCount
};

// Used by the fit itself.
void solver_profile_add_ns(int stage, int64_t ns);
void solver_profile_add_call(int64_t rows);
void solver_profile_add_iter();

}  // namespace kx2
