// The clip solves an Analyze run hands its frames to: the dense pipeline for
// Dense (A1) and V1 FLAME runs, the landmark-led pipeline for Sapiens-Only,
// Sapiens+A1SapiensRGB and DedUzarazeru runs; what each needs loaded, the
// configuration it is given and the run's reading of its answer.
#pragma once

#include <string>
#include <vector>

#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/analysis_settings.h"
#include "effect/analysis/shared_solve_writer.h"
#include "effect/analysis/tracking_prepass.h"
#include "solve/pipeline/sapiens_only_pipeline.h"
#include "solve/pipeline/solve_pipeline.h"

namespace kx2 {

// Expression weight by the facial_movement choice (Full .. None).
double dense_expression_weight(int facial_movement);
double landmark_expression_weight(int facial_movement);

SolvePipelineConfig dense_pipeline_config(const AnalysisSettings& s, const ParamLookup& param,
                                          const SolverConfig& solver, double pixel_aspect);
SapiensOnlyPipelineConfig landmark_pipeline_config(const AnalysisSettings& s, const ParamLookup& param,
                                                   double pixel_aspect, bool shoulder_track);

// The run's lines when the head model is missing and when the landmark-led
// run's A1 helper cannot be loaded (the run then goes on without it).
std::string missing_head_model_message(const AnalysisSettings& s);
std::string a1_helper_unavailable_message(const AnalysisSettings& s);

struct ClipSolveInput {
    const AnalysisSettings* settings = nullptr;
    ParamLookup param;
    int frame_count = 0;
    int width = 0;
    int height = 0;
    double pixel_aspect = 1.0;
    SolverConfig solver;
    CameraK camera;
    const PrepassOutcome* prepass = nullptr;
    AnalysisFrameFetch fetch;
    double progress_from = 0.0;
    double progress_to = 1.0;  // the write-back follows from here
    AnalyzeFrameCache* frame_cache = nullptr;  // where the dense sink files its maps too; may be null
};

enum class ClipSolveStatus { Solved, Cancelled, Failed };

struct ClipSolveOutcome {
    ClipSolveStatus status = ClipSolveStatus::Failed;
    std::string message;  // failure or cancel line
    bool landmark_path = false;
    std::string pipeline_name;  // "Dense" or "DedUzarazeru" / "landmark"
    SolvePipelineResult result;
    NeckMode neck_mode = NeckMode::Off;
    bool body_track = false;
    std::vector<std::vector<float>> body_points;
    std::vector<std::vector<float>> body_scores;
};

ClipSolveOutcome solve_clip(hostweave::AnalysisContext& ctx, const ClipSolveInput& in);

}  // namespace kx2
