// State one dense clip solve hands from its first stages to Pass 3.
#pragma once

#include "solve/pipeline/solve_pipeline.h"

#include <Eigen/Core>

#include <array>
#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

namespace kx2 {
namespace solve_pipeline_detail {

struct FrameCorr {
  std::vector<int32_t> vertices;
  Eigen::MatrixXd targets;
  std::vector<double> weights;
  std::vector<float> mask;
  std::vector<float> depth;
  int32_t mask_w = 0;
  int32_t mask_h = 0;
  std::array<double, 4> crop_rect{};
};

struct RunState {
  const SolveModelData* model = nullptr;
  CameraK K;
  const SolvePipelineConfig* config = nullptr;
  const SolveProgress* progress = nullptr;
  const SolveLog* log = nullptr;
  bool v1 = false;
  bool orthographic = false;
  int32_t joint_mode = 2;
  bool joint_on = false;
  bool mode2 = false;
  bool sil_on = false;
  int32_t n = 0;
  std::vector<FrameCorr> corr;
  std::vector<int32_t> V;  // frames with rows, increasing
  std::vector<double> beta;
  Eigen::Matrix3d R_avg = Eigen::Matrix3d::Identity();
  Eigen::MatrixXd neutral;  // the identity's vertices without expression (three-joint perspective fits)
  std::vector<uint8_t> seeded;
  std::vector<Eigen::Matrix3d> seed_R;
  std::vector<Eigen::Vector3d> seed_t;
  std::atomic<bool> cancel{false};
};

// Formats one line into a fixed buffer and hands it to the log (if any).
void logf(const SolveLog& log, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Pass 3, the temporal smoothing, the V1 report and the end of the run.
void run_pass3_and_finish(RunState& s, SolvePipelineResult& result);

}  // namespace solve_pipeline_detail
}  // namespace kx2
