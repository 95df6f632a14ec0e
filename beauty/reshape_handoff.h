#pragma once
// What the render driver hands the reshape each frame: the settings read from
// the effect's parameters and the frame built from the posed camera-space
// head and the driver's own screen projection.
#include "beauty/reshape_anatomy.h"
#include "beauty/reshape_types.h"

#include <Eigen/Core>

#include <functional>
#include <string>
#include <vector>

namespace kx2 {

// Reads every parameter-driven field by id (a render context's get_float);
// the fixed fields keep the record's values.
ReshapeSettings reshape_settings_from(const std::function<double(const std::string&)>& get_float);

// Screen position (host pixels, host row order) of a camera-space point; any
// non-finite component means the point cannot be projected. It is called
// from several threads at once.
using ReshapeProjector = std::function<Eigen::Vector2d(const Eigen::Vector3d&)>;

// camera_verts: n x 3 posed camera-space vertices; rotation: the head's model
// to camera rotation; triangles: the model's triangles. When y_up is true the
// projected positions are flipped into top-down rows (y -> output_height - y),
// the up vector included, so that a bottom-up host gets the same warp.
// screen_points (2n floats, host row order), when given, are the driver's own
// screen points and become the frame's points in place of the projections.
ReshapeFrame make_reshape_frame(const ReshapeAnatomy& anatomy, const Eigen::MatrixXd& camera_verts,
                                const Eigen::Matrix3d& rotation, const Eigen::MatrixXi& triangles,
                                const ReshapeProjector& project, int output_height, bool y_up,
                                const std::vector<float>* screen_points = nullptr);

}  // namespace kx2
