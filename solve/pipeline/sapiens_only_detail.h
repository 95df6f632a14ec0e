// State of one landmark-led clip solve, shared by its stage files.
#pragma once

#include "solve/pipeline/landmark_temporal.h"
#include "solve/pipeline/sapiens_only_pipeline.h"
#include "solve/sequence/lip_seam_fit.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {
namespace sapiens_detail {

using Clock = std::chrono::steady_clock;

struct Run {
  const SapiensPipelineBackend* be = nullptr;
  SolveModelData* model = nullptr;
  const SapiensOnlyPipelineConfig* cfg = nullptr;
  const SapiensProgress* progress = nullptr;
  const SapiensLog* log = nullptr;
  SolvePipelineResult* res = nullptr;
  int32_t n = 0;
  bool a1_on = false, contain_on = false, lip_on = false, body_on = false;
  SapiensProgressMarks marks;
  // Stores, one entry per clip frame.
  std::vector<LandmarkFrameRows> lm, merged;
  std::vector<uint8_t> passed;
  std::vector<LipSeamLabels> lip;
  std::vector<std::array<double, 4>> boxes;
  std::vector<uint8_t> box_ok;
  std::vector<std::vector<float>> embed;
  std::vector<float> embed_status;
  std::vector<std::vector<float>> body;
  std::vector<uint8_t> body_ok;
  // Counters and clocks.
  int32_t a1_merged = 0, masked = 0, body_runs = 0;
  double lipseg_ms = 0.0;
  Clock::time_point t_pass1, t_id0, t_id1, t_solve0, t_solve1, t_pass3;
  int64_t contain_ns = 0;
  double pull_rows_total = 0.0;
  std::vector<int32_t> valid_frames;
  std::vector<double> identity;  // working identity, 253
};

void logf(const SapiensLog& log, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

bool per_frame_pass(Run& r, const std::vector<PersonBox>& person_boxes, const std::vector<uint8_t>& valid,
                    const SapiensFetch& fetch, const TrackPipelineResult* track, const LandmarkSink& landmark_sink,
                    const DenseSink& dense_sink, const BodySink& body_sink);
bool identity_stage(Run& r);
bool frame_solve_stage(Run& r);
void sequence_stage(Run& r);

// Keeps the rows whose weight reaches the given percentile of the frame's
// weights (ties kept; nothing when that would keep none or all).
void drop_light_landmarks(LandmarkFrameRows& f, double pct);
// Keeps m dense rows spread evenly over the rows sorted by vertex index.
void subsample_dense_rows(std::vector<int32_t>& vertices, Eigen::MatrixXd& targets, std::vector<double>& weights,
                          int32_t m);

std::vector<double> expr_of(const FrameResult& f);
Eigen::MatrixXd rot_of(const FrameResult& f);

}  // namespace sapiens_detail
}  // namespace kx2
