// The dense-correspondence clip solve ("batch solve"): per-frame targets from
// the dense head network (or the V1 track), one identity over keyframes,
// optional depth seeds, per-frame fits on workers with silhouette
// refinement, and temporal smoothing of the poses.
#pragma once

#include "inference/engine.h"
#include "solve/pipeline/clip_solve_records.h"
#include "solve/pipeline/solve_model_data.h"
#include "solve/solver_records.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx2 {

struct TrackPipelineResult;

struct SolvePipelineConfig {
  double pixel_aspect = 1.0;
  double temporal_lambda = 0.0;
  SolverConfig solver;
  bool scrfd_only = false;
  bool blackout_siblings = true;
  int32_t joint_mode = 2;
  bool sapiens_rows = false;
  bool sam2_isolation = false;
  bool depth_seed = true;
  bool v1_landmarks = true;
  bool orthographic = false;
  double expr_weight = 1.0;
};

using SolveFetch = std::function<bool(int frame, std::vector<uint8_t>& pixels, int& width, int& height)>;
using SolveProgress = std::function<bool(int permille)>;
using SolveLog = std::function<void(const std::string& line)>;

// What the pipeline needs of the inference engine and the V1 track.
// solve_backend_of fills it from the engine; tests drive the pipeline
// through their own.
struct SolvePipelineBackend {
  std::function<bool()> v1_ready;
  std::function<bool()> a1_loaded;
  std::function<bool()> depth_loaded;
  std::function<void(bool)> set_sam2_isolation;
  std::function<Kx2EngineResult(const uint8_t* pixels, int width, int height, float aspect, PersonBox* hint,
                                std::vector<std::vector<uint8_t>>* crops, bool scrfd_only)>
      process_frame_a1;
  std::function<bool(const float* input, int height, int width, std::vector<float>& heatmaps, int& count,
                     int& map_height, int& map_width)>
      run_sapiens_heatmap;
  std::function<bool(const std::vector<uint8_t>& crop518, std::vector<float>& depth)> run_depth;
  std::function<bool(const uint8_t* pixels, int width, int height, float aspect, float threshold,
                     std::vector<Correspondence>& rows, std::string& reason)>
      v1_landmarks;
};

SolvePipelineBackend solve_backend_of(Kx2Engine& engine);

SolvePipelineResult run_solve_pipeline(int32_t frame_count, const std::vector<PersonBox>& person_boxes,
                                       const std::vector<uint8_t>& valid, Kx2Engine& engine,
                                       const SolveModelData& model, const CameraK& K,
                                       const SolvePipelineConfig& config, const SolveFetch& fetch,
                                       const SolveProgress& progress, const SolveLog& log,
                                       const TrackPipelineResult* track,
                                       const std::vector<std::vector<Correspondence>>* v1_rows);

SolvePipelineResult run_solve_pipeline_with(const SolvePipelineBackend& backend, int32_t frame_count,
                                            const std::vector<PersonBox>& person_boxes,
                                            const std::vector<uint8_t>& valid, const SolveModelData& model,
                                            const CameraK& K, const SolvePipelineConfig& config,
                                            const SolveFetch& fetch, const SolveProgress& progress,
                                            const SolveLog& log, const TrackPipelineResult* track,
                                            const std::vector<std::vector<Correspondence>>* v1_rows);

// Keyframe positions (into the list of frames with rows) for an identity fit
// over a clip of n frames of which m have rows.
std::vector<int32_t> solve_keyframe_positions(int32_t n, int32_t m);

}  // namespace kx2
