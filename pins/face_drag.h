// The face grab's drag solve: the face-control values that make a grabbed
// vertex follow the mouse.
#pragma once

#include "pins/face_controls.h"

namespace kx2 {
namespace face {

// Values (starting from those at the drag's start) that put the grabbed
// vertex at its start screen position plus delta, moving only the zone's
// controls within their kInfo ranges. state, identity and offsets are the
// frame's, without face controls; offsets may be null or empty. Values not
// solved for come back unchanged, as do all of them for a zone without
// controls or a vertex off the mesh.
Values drag_follow(const VezModel& model, const pins::PoseState& state, const Eigen::VectorXd& identity,
                   const pins::Projector& projector, const Eigen::MatrixXd* offsets, const Values& values,
                   int zone, int vertex, const Eigen::Vector2d& delta);

}  // namespace face
}  // namespace kx2
