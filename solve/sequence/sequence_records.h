// Plain records shared by the passes over a solved clip (reject and fill,
// smoothing, de-jitter, repair, body pin, bundling, mouth solve) and by the
// pipelines and actions that run them. Value types only, no Eigen.
#pragma once

#include "solve/solver_records.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx2 {

// One frame of a clip solve. solved == false: the frame has no pose and its
// result is ignored by every pass.
struct SolveFrame {
  bool solved = false;
  FrameResult result;
};

// The correspondence rows of one frame kept for the passes that re-fit
// expressions. targets is N x 2 row-major (x, y of row i at 2i, 2i + 1) in
// plate pixels; weights normally has N entries (any other count: equal
// weights).
struct SolveRows {
  std::vector<int32_t> vertices;
  std::vector<double> targets;
  std::vector<double> weights;
};

// One line of a pass's summary log; may be empty.
using SequenceLog = std::function<void(const std::string&)>;

// What reject-and-fill did to each frame, read by the passes after it.
struct RejectReport {
  std::vector<uint8_t> filled;  // 1 where the pose was replaced (coast, hold, lost)
  std::vector<int32_t> source;  // keep copied by hold / lost frames, -1 elsewhere
  int32_t keep_count = 0;
  int32_t coast_count = 0;
  int32_t hold_count = 0;
  int32_t lost_count = 0;
  int32_t drop_count = 0;
  std::string summary;          // without the "[reject] " prefix
};

// Per-frame pose of the temporal smoothing. rotation is row-major, model to
// camera. translation: weak perspective (tx, ty, scale); perspective the
// camera-space translation with the depth third.
struct TemporalPose {
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> translation{0, 0, 1};
};

// Linear solver of the smoothing iterations. Any other value acts as Dense.
enum class TemporalLinearSolver : int32_t {
  Auto = 0,    // dense up to 400 frames, sparse from 401
  Dense = 1,
  Sparse = 2,
};

// Per-frame inputs of the expression trust; negative = unknown.
struct ExprTrustInput {
  double rms_px = -1.0;          // final fit error, pixels
  double mouth_coverage = -1.0;  // share of lip vertices with a row, 0..1
};

}  // namespace kx2
