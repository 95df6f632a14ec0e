/*
 * Picks a run's solve from the correspondence source, the subject lock and the pre-pass boxes,
 * testing the shared solves first and leaving the own path as the remainder.
 */
#include "effect/analysis/analysis_path.h"

namespace kx2 {

AnalysisPath choose_analysis_path(const SolveModeFlags& mode, bool subject_locked, bool prepass_boxes) {
    const int cs = mode.corr_source;
    if (cs == 3 || (cs == 0 && subject_locked && !mode.orthographic && prepass_boxes)) return AnalysisPath::SharedDense;
    if (cs == 4 && subject_locked && prepass_boxes) return AnalysisPath::SharedLandmark;
    return AnalysisPath::Own;
}

bool own_path_sweeps(const SolveModeFlags& mode, bool prepass_boxes) { return mode.landmark_led && prepass_boxes; }

}  // namespace kx2
