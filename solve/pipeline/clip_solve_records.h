// What a clip solve hands back: one solve per frame, the shared identity,
// flags, counters and timings, and the side vectors the landmark-led solve
// fills. Plain value types; SolveFrame and SolveRows are the sequence
// passes' own records.
#pragma once

#include "solve/sequence/sequence_records.h"
#include "solve/solver_records.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kx2 {

// A fit counts as solved only when it gave no failure reason ("behind-camera",
// "no-rows", "non-finite", ...) and a finite rotation and translation; a
// failed fit is never stored, keyed or smoothed as a solve.
inline bool frame_fit_usable(const FrameResult& r) {
  if (r.reason != nullptr && r.reason[0] != '\0') return false;
  for (double v : r.R)
    if (!std::isfinite(v)) return false;
  for (double v : r.t)
    if (!std::isfinite(v)) return false;
  return true;
}

struct SolvePipelineResult {
  IdentityResult identity_fit;
  std::vector<SolveFrame> frames;
  CameraK camera;
  bool ran = false;
  bool cancelled = false;
  int32_t pass1_frames = 0;
  double pass1_ms = 0.0;
  double fetch_ms = 0.0;
  double network_ms = 0.0;
  double correspond_ms = 0.0;
  uint64_t corr_bytes = 0;
  uint64_t mask_bytes = 0;
  int32_t pass3_frames = 0;
  int32_t pass3_workers = 0;
  int32_t sil_candidates = 0;
  uint64_t gate_dropped_rows = 0;
  int32_t gate_emptied_frames = 0;
  int32_t sil_accepted = 0;
  int32_t sil_rejected = 0;
  int32_t sil_unusable = 0;
  int32_t sil_skipped_tiny = 0;
  double pass3_wall_ms = 0.0;
  double fit1_ms = 0.0;
  double sil_aug_ms = 0.0;
  double fit2_ms = 0.0;
  double eval_ms = 0.0;
  std::vector<std::array<double, 9>> body_pin_rotations;  // row-major
  std::vector<uint8_t> body_pin_valid;
  std::vector<std::vector<float>> body_data;
  std::vector<uint8_t> body_valid;
  std::vector<SolveRows> solve_rows;
};

}  // namespace kx2
