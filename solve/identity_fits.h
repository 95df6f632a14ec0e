// Multi-frame fits of one identity shared by several frames, with one
// expression and one pose per frame.
#pragma once

#include "solve/solver_records.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <vector>

namespace kx2 {

struct VezModel;

// (iteration from 1 or -1, iterations, error or fraction done) -> keep going.
using IdentityProgress = std::function<bool(int, int, double)>;

// Most frames an identity fit takes; more is refused with a reason so that
// per-frame blocks (and the dense fallback) cannot exhaust memory.
constexpr int32_t kMaxIdentityFrames = 64;
// Largest frame count for which the weak-perspective fit may fall back to
// the dense joint system ((253 + 383 F)^2 doubles).
constexpr int32_t kMaxDenseIdentityFrames = 12;

IdentityResult fit_joint_weak_persp(const VezModel& model, const std::vector<std::vector<int32_t>>& vertices,
                                    const std::vector<Eigen::MatrixXd>& targets,
                                    const std::vector<std::vector<double>>* weights, int32_t iterations,
                                    double identity_reg, double expression_reg, const CameraK* camera = nullptr,
                                    const IdentityProgress& progress = IdentityProgress());

IdentityResult fit_joint_persp(const VezModel& model, const std::vector<std::vector<int32_t>>& vertices,
                               const std::vector<Eigen::MatrixXd>& targets, const std::vector<CameraK>& cameras,
                               const std::vector<std::vector<double>>* weights, int32_t iterations,
                               double identity_reg, double expression_reg, int32_t pose_iterations,
                               const IdentityProgress& progress = IdentityProgress());

}  // namespace kx2
