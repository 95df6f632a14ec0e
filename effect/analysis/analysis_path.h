// Which solve takes an Analyze run once its pre-pass is over: the shared
// dense solve, the shared landmark-led solve, or the run's own path.
#pragma once

#include "effect/analysis/analysis_settings.h"

namespace kx2 {

enum class AnalysisPath { SharedDense, SharedLandmark, Own };

// V1 FLAME always takes the shared dense solve; Dense (A1) does with a
// locked subject, a perspective camera and subject boxes from the pre-pass;
// DedUzarazeru takes the shared landmark-led solve with a lock and boxes.
// Every other run solves the clip itself, also when the pre-pass did not
// find the subject (Pass 1 then finds it).
AnalysisPath choose_analysis_path(const SolveModeFlags& mode, bool subject_locked, bool prepass_boxes);

// The head-box sweep runs on the own path of landmark-led runs whose
// pre-pass kept subject boxes.
bool own_path_sweeps(const SolveModeFlags& mode, bool prepass_boxes);

}  // namespace kx2
