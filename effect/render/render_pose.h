// The head of one frame from its stored pose record: the user's keyed pose
// override, the Model Adjustments offsets, the static shoulder-shelf splice,
// and the posed vertices in model and camera space. Stateless apart from the
// process-wide head-model data they read.
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "effect/records/vez_records.h"
#include "model/vez_model.h"
#include "pins/pin_pose_state.h"
#include "solve/solver_records.h"

namespace kx2 {

// The pose parameters as the render driver reads them.
struct PoseOverride {
    double pitch_deg = 0.0;
    double yaw_deg = 0.0;
    double roll_deg = 0.0;
    double scale_override = 0.0;  // imposed t.z; ignored unless finite and |s| > 1e-9
    double head_pos_x = 50.0;     // percent of the plate width
    double head_pos_y = 50.0;     // percent of the plate height
    double pos_gain = 0.15;       // pos_sensitivity / 100
    uint8_t new_way = 1;          // 1: pivot about the face centre; 0: plain ZYX Euler
};

struct ShelfSplice {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d pivot = Eigen::Vector3d::Zero();
    std::vector<double> weights;  // one per vertex
};

// The record as the editable pose that face controls and pins work on:
// rotation, translation, expression, joints and neck translation (teeth
// push-back and the one-jaw fields stay in the record).
pins::PoseState kx2_pose_from_arb(const VezRecord& rec);

// The rotation the keyed angles describe (row-major), in either convention.
void pose_override_rotation(double pitch_deg, double yaw_deg, double roll_deg, bool new_way, double R[9]);

// The angles Analyze keys for a rotation (the inverse of the New Way rotation).
void pose_override_angles(const double R[9], double& pitch_deg, double& yaw_deg, double& roll_deg);

// Rewrites rec.R and rec.t from the keyed pose. identity: 253 values (any
// other size counts as zeros). K: the track camera, null for the default one.
// W, H: full-resolution plate pixels; aspect: pixel aspect ratio.
void apply_pose_override(const VezModel& model, VezRecord& rec, const PoseOverride& o,
                         const std::vector<double>& identity, bool ortho, const CameraK* K, int W, int H,
                         double aspect);

// The seven Model Adjustments sliders (neck shape, neck size, jowl coverage,
// chin drop, fat / skinny, long / short neck, wide / thin head) as N x 3
// model-space offsets. False, with out untouched, when the bases are not
// ready or every value is zero.
bool build_shape_adjust(const double values[7], VezModel::MatX3d& out);

// Pivot and per-vertex weights of the shoulder-shelf splice; rotation is left
// alone. False, with the splice untouched, when fewer than three body anchors
// are known or the model is not usable.
bool build_shelf_splice_static(const VezModel& model, const std::vector<double>& identity, ShelfSplice& splice);

// Model-space vertices of a record: expression, joints, neck translation,
// one-jaw mouth or teeth push-back. Empty when the model is not loaded.
VezModel::MatX3d vez_bind_verts(const VezModel& model, const VezRecord& rec, const std::vector<double>& identity);

// Camera-space vertices: bind vertices plus the offsets, the shelf splice,
// then R v (+ t unless rotation_only).
VezModel::MatX3d vez_camera_verts(const VezModel& model, const VezRecord& rec, const std::vector<double>& identity,
                                  bool rotation_only, const VezModel::MatX3d* shape_adjust,
                                  const ShelfSplice* splice);

}  // namespace kx2
