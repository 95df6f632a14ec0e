// The temporal stage of a run that solves the clip itself: raw poses and
// expression trust stored from the per-frame solve, then the poses, the head
// joint and the expressions smoothed over time for the keyframe write
// (run_temporal_stage and apply_expression_smoothing in own_path_run.h).
#pragma once

#include <vector>

#include "effect/analysis/analysis_settings.h"
#include "solve/solver_records.h"

namespace kx2 {

// Smooth Pose and Smooth Expressions as strengths: the integer part of the
// effect's value times 0.15; 0 without a (finite) value.
struct TemporalStrengths {
    double pose = 0.0;
    double expression = 0.0;
};
TemporalStrengths temporal_strengths(const ParamLookup& param);

// Frames of the list whose fit failed (a failure reason, a non-finite pose,
// or no rotation at all) are taken out of it and their valid flags cleared:
// a failed fit is never stored, keyed or smoothed as a solve.
// Returns how many were taken out.
int drop_failed_fits(const std::vector<FrameResult>& results, std::vector<int>& solved,
                     std::vector<uint8_t>& valid);

}  // namespace kx2
