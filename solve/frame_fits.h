// Per-frame fits of the head model to weighted 2-D vertex targets: pose,
// expression and joints under weak perspective or a pinhole camera, plus the
// scoring used to accept a refit.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

// ---- weak perspective ------------------------------------------------------
FrameResult fit_expr_pose_joints(const VezModel& model, const std::vector<int32_t>& vertices,
                                 const Eigen::MatrixXd& targets, const std::vector<double>& identity,
                                 const SolverConfig& config, const std::vector<double>* weights = nullptr,
                                 const Eigen::MatrixXd* initial_joints = nullptr,
                                 const Eigen::Matrix3d* reference_rotation = nullptr,
                                 const std::vector<bool>* pose_rows = nullptr,
                                 const std::vector<double>* initial_expression = nullptr,
                                 const Eigen::Matrix3d* fixed_rotation = nullptr);

// ---- pinhole camera ---------------------------------------------------------
FrameResult fit_expr_pose_persp(const VezModel& model, const std::vector<int32_t>& vertices,
                                const Eigen::MatrixXd& targets, const std::vector<double>& identity,
                                const CameraK& camera, const std::vector<double>* weights, int32_t iterations,
                                double expr_damping, int32_t pose_iterations,
                                const Eigen::Matrix3d* initial_rotation = nullptr,
                                const Eigen::Vector3d* initial_translation = nullptr,
                                const double* depth_prior = nullptr, double expr_norm_cap = 0.0);

FrameResult fit_expr_pose_joints_persp(const VezModel& model, const std::vector<int32_t>& vertices,
                                       const Eigen::MatrixXd& targets, const std::vector<double>& identity,
                                       const CameraK& camera, const SolverConfig& config,
                                       const std::vector<double>* weights = nullptr,
                                       const std::vector<double>* initial_expression = nullptr,
                                       const Eigen::MatrixXd* initial_joints = nullptr,
                                       const Eigen::Matrix3d* initial_rotation = nullptr,
                                       const Eigen::Vector3d* initial_translation = nullptr,
                                       const Eigen::Matrix3d* reference_rotation = nullptr,
                                       const std::vector<bool>* pose_rows = nullptr);

// ---- derivatives ------------------------------------------------------------
// Model-space derivative (3n x 3k) of skinned vertex positions with respect
// to the rotation vectors of the free joints. bind = whole-mesh bind pose
// (optional); rows = vertex indices (optional, all vertices without).
Eigen::MatrixXd joint_pose_jacobian(const VezModel& model, const std::vector<double>& identity,
                                    const std::vector<double>& expression, const Eigen::MatrixXd& joints,
                                    const std::vector<int32_t>& free_joints, const Eigen::MatrixXd* bind,
                                    const std::vector<int32_t>* rows);
// The same from bind-pose rows V (n x 3) of the listed vertices.
Eigen::MatrixXd joint_pose_jacobian_rows(const VezModel& model, const std::vector<double>& identity,
                                         const Eigen::MatrixXd& joints, const std::vector<int32_t>& free_joints,
                                         const Eigen::MatrixXd& V, const std::vector<int32_t>& rows);

// ---- scoring and refinement acceptance -----------------------------------------
struct FrameEvaluationPair {
  FrameEvaluation base;
  FrameEvaluation objective;
};

FrameEvaluationPair evaluate_frame_result_pair(const VezModel& model, const std::vector<int32_t>& base_indices,
                                               const Eigen::MatrixXd& base_targets,
                                               const std::vector<double>* base_weights,
                                               const std::vector<int32_t>& objective_indices,
                                               const Eigen::MatrixXd& objective_targets,
                                               const std::vector<double>* objective_weights,
                                               const std::vector<double>& identity, const CameraK& K,
                                               const FrameResult& result);

FrameEvaluation evaluate_frame_result(const VezModel& model, const std::vector<int32_t>& indices,
                                      const Eigen::MatrixXd& targets, const std::vector<double>& identity,
                                      const CameraK& K, const FrameResult& result,
                                      const std::vector<double>* weights = nullptr);

// The score of the pose a frame result holds (identity, expression and
// joints as given) against one row set: weak perspective (t = tx, ty, scale)
// or the pinhole camera K.
FrameEvaluation evaluate_stored_pose(const VezModel& model, const std::vector<int32_t>& indices,
                                     const Eigen::MatrixXd& targets, const std::vector<double>* weights,
                                     const std::vector<double>& identity, const FrameResult& result,
                                     bool weak_perspective, const CameraK& K);

// Rotation, translation, expression and joints are equal to the last bit.
bool same_stored_pose(const FrameResult& a, const FrameResult& b);

// A pass that replaced the pose a frame's fit gave (repair, coasting,
// smoothing) leaves the fit's residual behind: `stored` then gets the
// weighted residual of its own pose against the frame's rows (infinity when
// that pose cannot be scored). Returns true when it re-scored; a frame whose
// pose is unchanged, or that has no rows, keeps its residual as it is.
bool rescore_replaced_pose(const VezModel& model, const std::vector<double>& identity, const FrameResult& fitted,
                           FrameResult& stored, const std::vector<int32_t>& indices, const Eigen::MatrixXd& targets,
                           const std::vector<double>* weights, bool weak_perspective, const CameraK& K);

bool accept_frame_refinement(const FrameEvaluation& old_base, const FrameEvaluation& new_base,
                             const FrameEvaluation& old_objective, const FrameEvaluation& new_objective,
                             const FrameRefinementPolicy& policy);

}  // namespace kx2
