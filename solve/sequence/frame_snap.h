// Snapshots of solved frames and rotation interpolation, shared by the
// passes that rebuild a frame's pose from other frames (reject-and-fill and
// the reversal coast). Included only by those passes and their tests.
#pragma once

#include "solve/sequence/sequence_records.h"

#include <Eigen/Core>

#include <vector>

namespace kx2 {
namespace fill {

// A frame as it was before a pass changed anything.
struct Snap {
  bool solved = false;
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation{0.0, 0.0, 1.0};  // x offset, y offset, scale
  std::vector<double> expression;
  std::vector<double> joints;
  FrameResult result;
};

// Full copy of a solved frame; an unsolved frame gives the identity pose,
// translation (0, 0, 1) and empty vectors and result.
Snap take_snap(const SolveFrame& frame);

// The frame becomes solved with the snapshot's full result, then takes the
// given rotation, offset, scale and expression; joints replace the
// snapshot's joint rotations only when not empty.
void install_snap(SolveFrame& frame, const Snap& snap, const Eigen::Matrix3d& rotation,
                  const Eigen::Vector2d& offset, double scale, const std::vector<double>& expression,
                  const std::vector<double>& joints);

// Rotation between A (s <= 0) and B (s >= 1) along the shorter arc.
Eigen::Matrix3d slerp_matrix(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B, double s);

// Joint rotation vectors (3 per joint) interpolated joint by joint over the
// joints both have; a's remaining values are kept.
std::vector<double> slerp_jrot(const std::vector<double>& a, const std::vector<double>& b, double s);

}  // namespace fill
}  // namespace kx2
