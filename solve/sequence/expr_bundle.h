// Expression bundling: re-solves the expressions of all eligible frames of a
// clip together in one linearised least-squares step, each frame against its
// own landmark rows, pulled towards its neighbours and towards neutral.
#pragma once

#include "model/vez_model.h"
#include "solve/sequence/sequence_records.h"

#include <cstdint>
#include <vector>

namespace kx2 {

struct ExprBundleStats {
  int32_t eligible_frames = 0;
  int32_t chained_edges = 0;
  double mean_step = 0.0;
  double second_diff_rms_before = 0.0;
  double second_diff_rms_after = 0.0;
  double elapsed_ms = 0.0;
  double row_residual_before = 0.0;
  double row_residual_after = 0.0;
};

// Bytes the bundle may hold for its per-frame blocks (three dense
// expression-sized blocks per eligible frame) before it works in windows.
constexpr uint64_t kExprBundleByteBudget = 2ull << 30;

// Eligible frames held at once under a byte budget (at least 3).
int32_t expr_bundle_window(uint64_t byte_budget);

// frames are weak perspective; only the expressions of eligible frames
// (solved, more than 5 joint values, not excluded) change. threads <= 0: one
// worker per hardware thread. exclude may be null. A clip whose blocks would
// pass the byte budget is bundled in consecutive windows of eligible frames
// (the temporal chain is cut between windows), so memory stays bounded.
ExprBundleStats bundle_expression(int32_t frame_count, std::vector<SolveFrame>& frames,
                                  const std::vector<double>& identity, const VezModel& model,
                                  const std::vector<SolveRows>& rows, double lam_t, double lam_abs, int32_t threads,
                                  const SequenceLog& log, const std::vector<uint8_t>* exclude,
                                  uint64_t byte_budget = kExprBundleByteBudget);

}  // namespace kx2
