// The face-control sliders: 21 values that edit the tracked head on top of
// the solve (jaw, smile, eyes, tongue, gaze, head turn, the first ten head
// shape components and neck thickness). Every edit is relative to the
// frame's solve, so all values at zero leave the head exactly as solved.
#pragma once

#include <array>

#include "model/vez_model.h"
#include "pins/pin_pose_state.h"

namespace kx2 {
namespace face {

constexpr int kCount = 21;
using Values = std::array<double, kCount>;

// Value indices, in the order of kInfo.
enum Index : int {
    kJawOpen = 0,
    kSmile = 1,
    kEyeL = 2,
    kEyeR = 3,
    kTongue = 4,
    kGazeYaw = 5,
    kGazePitch = 6,
    kHeadYaw = 7,
    kHeadPitch = 8,
    kHeadRoll = 9,
    kShape1 = 10,
    kNeckThick = 20,
};

struct Info {
    const char* key;    // parameter id
    const char* label;  // slider name
    double min;         // range the drag solve keeps to
    double max;
};

extern const Info kInfo[kCount];

// Row i of kInfo, with i clamped into the table.
const Info& info(int i);

// True when any value is not exactly zero (NaN counts as non-zero).
bool any(const Values& values);

// Adds the expression, joint and head-shape controls to the pose state and
// the identity coefficients. Neck thickness is geometry: see apply_geometry.
void apply(const Values& values, pins::PoseState& state, Eigen::VectorXd& identity);

// How strongly each vertex belongs to the neck and which way thickening
// pushes it (sideways only: the Y and Z columns stay zero).
struct NeckField {
    Eigen::VectorXd weight;                          // V values in [0, 1]
    Eigen::Matrix<double, Eigen::Dynamic, 3> direction;  // V x 3
};

// The process-wide neck field of this model, built on first use.
const NeckField& neck_field(const VezModel& model);

// Adds the neck-thickness push (millimetres) to per-vertex model offsets,
// making them 17,821 x 3 zeros first when they are not that size. False,
// with offsets untouched, when neck thickness is zero.
bool apply_geometry(const VezModel& model, const Values& values, Eigen::MatrixXd& offsets);

}  // namespace face
}  // namespace kx2
