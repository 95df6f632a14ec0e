// Teeth push-back: per frame, how far the teeth, gums and tongue must move
// back into the head so that they no longer show through the lips, smoothed
// over time and stored in millimetres in each frame's result.
#pragma once

#include "model/vez_model.h"
#include "solve/sequence/sequence_records.h"
#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>

namespace kx2 {

// The candidate push-backs in millimetres, tried in this order.
constexpr double kTeethStepsMm[10] = {0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0};
// A frame is satisfied when at most this many raster cells still poke.
constexpr int32_t kTeethPokeLimit = 5;

// Moves the teeth, gums and tongue of `vertices` (all model vertices, in any
// rotated and translated copy of model space) mm millimetres towards the back
// of the head. Nothing happens for mm <= 0, not-a-number, or a model without
// upper-teeth reference vertices.
void apply_teeth_back(const VezModel& model, VezModel::MatX3d& vertices, double mm);
// The move apply_teeth_back adds to each of the model's teeth, gums and
// tongue vertices, found from the upper-teeth reference vertices that
// row(v) hands out (x, y, z of vertex v, or null when v is not there).
// False when nothing moves.
bool teeth_back_offset(const VezModel& model, const std::function<const double*(int32_t)>& row, double mm,
                       Eigen::RowVector3d& offset);

// The smallest step of the ladder that leaves at most kTeethPokeLimit poking
// cells; 8 when even 6 mm is not enough.
double teeth_back_need_mm(const VezModel& model, const VezModel::MatX3d& vertices, const Eigen::Matrix3d& rotation);

// Windowed maximum over +-2 values, then a five-tap mean, never below the
// value's own need.
std::vector<double> teeth_back_smooth(const std::vector<double>& need);

// Writes the push-back of every frame (0 for frames not selected) and returns
// the largest. threads == 1: every frame on the calling thread; otherwise the
// frames are shared over the row workers and the caller. Each frame's need is
// the same either way.
double compute_teeth_back(const VezModel& model, const std::vector<double>& identity, std::vector<FrameResult>& frames,
                          const std::vector<bool>& selected, int32_t threads);
// Called, from whichever thread evaluated it, with a selected frame's index
// and the model-space vertices its need was judged on, for every frame posed
// with the model itself (not when overridden posing weights give the teeth a
// private copy, and not for a frame whose evaluation failed).
using TeethPosedFrame = std::function<void(size_t frame, const VezModel::MatX3d& vertices)>;
double compute_teeth_back(const VezModel& model, const std::vector<double>& identity, std::vector<FrameResult>& frames,
                          const std::vector<bool>& selected, int32_t threads, const TeethPosedFrame& posed);
// The same over a clip solve, selecting its solved frames.
double compute_teeth_back(const VezModel& model, const std::vector<double>& identity, std::vector<SolveFrame>& frames,
                          int32_t threads);

// Model-space vertices of a solved frame: its expression (first 383 values),
// its joints and neck translation when any is non-zero, else the bind shape.
VezModel::MatX3d frame_model_vertices(const VezModel& model, const FrameResult& frame,
                                      const std::vector<double>& identity);

}  // namespace kx2
