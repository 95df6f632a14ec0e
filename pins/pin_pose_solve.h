// Re-fits a frame's rigid pose and leading identity (or expression)
// coefficients so that pinned vertices land on screen targets, held back
// toward the start by priors. The viewer's Shift-drag preview runs it on
// every mouse move, so only the pinned vertices are posed.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "pins/pin_pose_state.h"
#include "pins/pin_set.h"

namespace kx2 {
namespace pins {

struct ViewFrame;

struct Target {
    int32_t vertex = -1;
    Eigen::Vector2d px = Eigen::Vector2d::Zero();  // plate pixels
    double weight = 1.0;                            // 0 or less drops the target
    int32_t pin = -1;                               // pin slot, -1 when not from a pin
};

struct SolveSettings {
    double rot_weight = 0.02;       // per degree
    double shift_weight = 0.05;
    double depth_weight = 2.0;
    double expr_weight = 4.0;       // per mm of RMS vertex displacement
    double identity_weight = 3.0;   // per mm of RMS vertex displacement
    int32_t identity_count = 40;
    int32_t iterations = 6;
    bool solve_pose = true;
    bool solve_expression = false;
    bool solve_identity = true;
};

struct SolveReport {
    double rms_px = 0.0;
    double max_px = 0.0;
    double rotation_deg = 0.0;
    double translation = 0.0;
    double expression_mm = 0.0;
    double identity_mm = 0.0;
    int32_t iterations = 0;
    double ms = 0.0;
};

// Where the pin holds the face in a drawn frame; NaN pair when unusable.
Eigen::Vector2d pin_target(const ViewFrame& frame, const Pin& pin, double time);
// Targets of all enabled pins; the pin in `dragged` (negative: none) sits at `live`.
std::vector<Target> pin_targets(const ViewFrame& frame, const PinArb& arb, double time, int dragged,
                                const Eigen::Vector2d& live);
std::vector<Target> pin_targets(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& pose,
                                const Projector& projector, const PinArb& arb, double time,
                                const Eigen::MatrixXd* offsets);

PoseState solve(const VezModel& model, const Eigen::VectorXd& identity, const PoseState& start,
                const Projector& projector, const std::vector<Target>& targets, const SolveSettings& settings,
                const Eigen::MatrixXd* offsets, SolveReport* report, Eigen::VectorXd* identity_out);

}  // namespace pins
}  // namespace kx2
