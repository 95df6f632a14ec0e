// The landmark-led clip solve: per-frame landmark rows (pin heatmap or
// Sapiens key points), optionally helped by the dense head network, one
// identity over keyframes, weak-perspective per-frame solves with
// silhouette containment, then the sequence passes.
#pragma once

#include "inference/engine.h"
#include "solve/pipeline/clip_solve_records.h"
#include "solve/pipeline/pin_kind_gate.h"
#include "solve/pipeline/solve_model_data.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx2 {

struct TrackPipelineResult;
struct PreviewWindow;

struct SapiensOnlyPipelineConfig {
  double pixel_aspect = 1.0;
  double temporal_smoothing = 0.0;
  uint8_t scrfd_only = 0;
  uint8_t blackout_siblings = 1;
  uint8_t raw_box = 0;
  int32_t solver_mode = 1;
  uint8_t sam2_isolation = 1;
  double facial_movement = 10.0;
  uint8_t hot_landmarks = 0;
  uint8_t drop_jaw68_pins = 1;
  uint8_t a1_helper = 1;
  double a1_role = 0.25;
  double a1_gate_tol = 8.0;
  double a1_gate_floor = 0.15;
  double a1_gate_reject = 4.0;
  int32_t a1_max_rows = 1000;
  uint8_t sil_contain = 1;
  double lm_sil_w = 0.1;
  int32_t id_rounds = 2;
  int32_t sil_rounds_per_frame = 1;
  int32_t containment_iterations = 3;
  int32_t solve_workers = 0;
  double reg_id = 10.0;
  int32_t id_keyframes = 10;
  double lm_drop_pct = 0.0;
  double lm_smooth_sigma = 0.0;
  uint8_t lm_smooth_conf = 0;
  double pin_gate_px = 0.0;
  uint8_t expr_warm_start = 0;
  double joint_prior_override = 0.0;
  double expr_shrink = 0.0;
  double expr_temporal_prior = 0.0;
  std::vector<int32_t> active_expr;
  double expr_bundle_lam_t = 0.0;
  double expr_bundle_lam_abs = 0.0;
  uint8_t lip_seam = 0;
  uint8_t lip_seam_force = 0;
  uint8_t teeth_back = 1;
  uint8_t keep_solve_rows = 0;
  uint8_t occ_pin_drop = 0;
  uint8_t solve_reject = 0;
  uint8_t repair_frames = 1;
  double repair_facing_deg = 90.0;
  uint8_t dejitter = 1;
  uint8_t pin_kind_gate = 0;
  uint8_t pin_kind_gate_a1 = 0;
  PinKindGateConfig pin_kind;
  uint8_t body_pose = 1;
  double body_min_conf = 0.3;
  uint8_t body_root_pin = 0;
  uint8_t body_on_shoulders = 1;
  double neck_cap_deg = 40.0;
  uint8_t body_no_neck_t = 0;
  // The body pin runs here unless the caller applies it itself afterwards
  // (the Analyze result writer does), so that it runs once per solve.
  uint8_t body_pin_in_pipeline = 1;
};

using SapiensFetch = std::function<bool(int frame, std::vector<uint8_t>& pixels, int& width, int& height)>;
using SapiensProgress = std::function<bool(int permille)>;
using SapiensLog = std::function<void(const std::string& line)>;
using LandmarkSink = std::function<void(int frame, const double* head_box, const double* crop_rect,
                                        const Eigen::MatrixXd& targets, const std::vector<double>& weights)>;
using DenseSink = std::function<void(int frame, const DensePrediction& prediction, const double* crop_rect)>;
using BodySink = std::function<void(int frame, const std::vector<float>& keypoints, const std::vector<float>& scores)>;

// Progress marks of one run: end of the per-frame pass, of the identity
// stage and of the first per-frame solve.
struct SapiensProgressMarks {
  int32_t p1 = 0, p2 = 0, p3 = 0;
};
SapiensProgressMarks sapiens_only_progress_marks(int32_t n, bool containment);

// Keyframe positions into the list of passed frames.
std::vector<int32_t> sapiens_identity_keyframes(int32_t requested, int32_t valid_count);

// What the pipeline needs of the engine; sapiens_backend_of fills it from
// the engine, tests drive the pipeline through their own.
struct SapiensPipelineBackend {
  std::function<bool()> pin_heatmap_ready;  // network and pin vertex map
  std::function<bool()> a1_loaded;
  std::function<bool()> facerec_loaded;
  std::function<bool()> body_loaded;
  std::function<bool()> lip_seam_available;  // segmentation network, placement and rig
  std::function<bool()> lip_seg_and_rig_loaded;
  std::function<bool()> head_detector_crop;  // person boxes are head boxes (RedaZadadu)
  std::function<void(bool)> set_sam2_isolation;
  std::function<LiteFrameResult(const uint8_t* pixels, int width, int height, float aspect, PersonBox* person,
                                bool raw_box, bool face_only, const HeadBox* hint)>
      find_head;
  // Landmark rows of the head crop in plate pixels (pin heatmap when `pins`).
  std::function<bool(const uint8_t* pixels, int width, int height, const HeadCrop& crop, const double* crop_rect,
                     bool pins, bool drop_jaw68, std::vector<int32_t>& vertices, Eigen::MatrixXd& targets,
                     std::vector<double>& weights)>
      landmark_rows;
  std::function<bool(const uint8_t* pixels, int width, int height, const HeadCrop& crop, DensePrediction& out)> run_a1;
  std::function<bool(const uint8_t* pixels, int width, int height, const int32_t rect[4], std::vector<uint8_t>& labels)>
      run_lip_seg;
  std::function<bool(const uint8_t* pixels, int width, int height, const HeadBox& head, std::vector<float>& embedding)>
      embed_head;
  std::function<bool(const uint8_t* pixels, int width, int height, const float box[4], std::vector<float>& keypoints,
                     std::vector<float>& scores)>
      run_body;
};

SapiensPipelineBackend sapiens_backend_of(Kx2Engine& engine);

SolvePipelineResult run_sapiens_only_pipeline(int32_t n, const std::vector<PersonBox>& person_boxes,
                                              const std::vector<uint8_t>& valid, Kx2Engine& engine,
                                              SolveModelData& model, const SapiensOnlyPipelineConfig& config,
                                              const SapiensFetch& fetch, const SapiensProgress& progress,
                                              const SapiensLog& log, const TrackPipelineResult* track,
                                              const LandmarkSink& landmark_sink, const DenseSink& dense_sink,
                                              PreviewWindow* preview, const BodySink& body_sink);

SolvePipelineResult run_sapiens_only_pipeline_with(const SapiensPipelineBackend& backend, int32_t n,
                                                   const std::vector<PersonBox>& person_boxes,
                                                   const std::vector<uint8_t>& valid, SolveModelData& model,
                                                   const SapiensOnlyPipelineConfig& config, const SapiensFetch& fetch,
                                                   const SapiensProgress& progress, const SapiensLog& log,
                                                   const TrackPipelineResult* track,
                                                   const LandmarkSink& landmark_sink, const DenseSink& dense_sink,
                                                   const BodySink& body_sink);

}  // namespace kx2
