// Temporal smoothing of a list of solved frames: each frame's pose
// information from its own correspondence rows, the robust bundle smoothing
// of the poses, the head joint's rotation and the expression coefficients.
// The clip solves, the Analyze run's temporal stage and the re-smoothing
// action all smooth through these.
#pragma once

#include "solve/sequence/temporal_system.h"
#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>

namespace kx2 {

struct VezModel;

// List entry k's frame result, changed in place by the smoothing.
using SolvedFrameAt = std::function<FrameResult&(size_t k)>;

// The head posed for one frame: the identity, the frame's expression
// (zero-filled or cut to the model's count) and its joint rotations; the
// joints are applied only when any of them turns.
Eigen::Matrix<double, Eigen::Dynamic, 3> solved_frame_vertices(const VezModel& model,
                                                              const std::vector<double>& identity,
                                                              const FrameResult& frame);

// Rows of the bind-shape head posed with an identity and expression, one
// per listed vertex (zero for a vertex not on the model): each the row the
// model's whole posing (VezModel::posed_vertices) gives, to the last bit,
// found from the basis entries of the listed vertices only.
Eigen::MatrixXd posed_rows(const VezModel& model, const Eigen::VectorXd& identity, const Eigen::VectorXd& expression,
                           const std::vector<int32_t>& vertices);

// Pose information of one solved frame from its own rows (vertex ids with
// targets and weights): weak perspective with the scale t[2], or the pinhole
// camera with the whole translation. Rows naming no vertex of the model add
// nothing.
Matrix6d solved_frame_information(const VezModel& model, const std::vector<double>& identity,
                                  const FrameResult& frame, const std::vector<int32_t>& vertices,
                                  const Eigen::MatrixXd& targets, const std::vector<double>* weights,
                                  bool weak_perspective, const CameraK& camera);

// Bundle smoothing of the poses of count list entries (one information
// matrix and one mask byte per entry); the smoothed rotation and translation
// are copied back. times: one stamp per entry, or null.
void smooth_solved_poses(size_t count, const SolvedFrameAt& frame, const std::vector<Matrix6d>& infos,
                         const std::vector<uint8_t>& mask, double strength, bool weak_perspective,
                         const std::vector<double>* times);

// Smooths joint 1 (the head joint) over the list; entries with fewer than 3
// joint values take no part and are left as they are.
void smooth_solved_head_joint(size_t count, const SolvedFrameAt& frame, double strength);

// Smooths the expression coefficients over the list (strength > 0 and more
// than four entries); every entry then holds exactly kVezExpression values.
void smooth_solved_expressions(size_t count, const SolvedFrameAt& frame, double strength);

}  // namespace kx2
