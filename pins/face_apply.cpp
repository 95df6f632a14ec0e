// The pose half of the face controls: expression, joint turns and head shape.
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

#include "pins/face_controls.h"
#include "model/rotation.h"

namespace kx2 {
namespace face {
namespace {

constexpr double kDeg = 0.017453292519943295;

// Turns joint j by pitch, yaw and roll (degrees) in the joint's own frame,
// after its current rotation. The delta is X then Y then Z in the product.
template <class State>
void rotate_joint(State& state, int j, double pitch, double yaw, double roll) {
    if (pitch == 0.0 && yaw == 0.0 && roll == 0.0) return;
    const Eigen::Quaterniond qx(Eigen::AngleAxisd(pitch * kDeg, Eigen::Vector3d::UnitX()));
    const Eigen::Quaterniond qy(Eigen::AngleAxisd(yaw * kDeg, Eigen::Vector3d::UnitY()));
    const Eigen::Quaterniond qz(Eigen::AngleAxisd(roll * kDeg, Eigen::Vector3d::UnitZ()));
    const Eigen::Matrix3d D = (qx * qy * qz).normalized().toRotationMatrix();
    const Eigen::Vector3d w(state.joints(j, 0), state.joints(j, 1), state.joints(j, 2));
    const Eigen::Vector3d nw = logmap(rodrigues(w) * D);
    for (int c = 0; c < 3; ++c) state.joints(j, c) = nw(c);
}

}  // namespace

void apply(const Values& v, pins::PoseState& state, Eigen::VectorXd& identity) {
    bool all_zero = true;
    for (double x : v) all_zero = all_zero && x == 0.0;
    if (all_zero) return;
    if (state.expr.size() >= 352) {
        state.expr[200] -= v[kJawOpen];
        state.expr[201] -= v[kSmile];
        state.expr[0] += v[kEyeL];
        state.expr[100] += v[kEyeR];
        state.expr[351] += v[kTongue];
    }
    if (state.joints.rows() >= 4) {
        rotate_joint(state, 1, v[kHeadPitch], v[kHeadYaw], v[kHeadRoll]);
        rotate_joint(state, 2, v[kGazePitch], v[kGazeYaw], 0.0);
        rotate_joint(state, 3, v[kGazePitch], v[kGazeYaw], 0.0);
    }
    const Eigen::Index n = std::min<Eigen::Index>(10, identity.size());
    for (Eigen::Index i = 0; i < n; ++i) identity[i] += v[kShape1 + i];
}

}  // namespace face
}  // namespace kx2
