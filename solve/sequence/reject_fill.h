// Finds the frames of a solved clip that are wrong in ways one frame cannot
// see (too few or badly spread rows, large residuals, blown-up expressions,
// jumps from the last good frame, somebody else's face), classifies every
// frame as keep, coast, hold, lost or drop, and rebuilds the pose of each
// rejected frame from the kept frames around it.
#pragma once

#include "solve/sequence/sequence_records.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

// Weak-perspective frames: translation = (x offset, y offset, scale). Every
// per-frame input may be shorter than frames; missing entries act as absent.
// targets[i] is rows x 2 (x, y) in plate pixels, parallel to rows[i].
RejectReport reject_and_fill_poses(std::vector<SolveFrame>& frames,
                                   const std::vector<std::vector<int32_t>>& rows,
                                   const std::vector<Eigen::MatrixXd>& targets,
                                   const std::vector<std::vector<double>>& weights,
                                   const std::vector<std::array<double, 4>>& boxes,
                                   const std::vector<uint8_t>& box_valid,
                                   const std::vector<std::vector<float>>& embeddings,
                                   const std::vector<float>& embed_status, const VezModel& model,
                                   const std::vector<double>& identity, const SequenceLog& log);

}  // namespace kx2
