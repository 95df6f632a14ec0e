// What render saw for one instance at one frame time: a self-contained
// snapshot of the posed, projected head that the viewer overlay can hit-test
// and redraw on the user-interface thread without touching render state.
#pragma once

#include <array>
#include <vector>

#include <Eigen/Core>

#include "pins/face_controls.h"  // also brings the pose state and projector

namespace kx2 {
namespace pins {

struct ViewFrame {
    double time = 0.0;  // seconds, as the render context reports it
    int width = 0;      // plate pixels: the space of xy and of the mouse
    int height = 0;
    // Per model vertex, finally drawn (pins, shelf and adjustments applied);
    // a vertex with non-finite values is skipped by every reader.
    std::vector<float> xy;     // 2 a vertex: plate x, y (y down)
    std::vector<float> depth;  // 1 a vertex: camera-space z
    std::vector<float> jac;    // 4 a vertex: du/dX, du/dY, dv/dX, dv/dY
    Eigen::Matrix3d rot = Eigen::Matrix3d::Identity();  // pose.R, model to camera
    std::vector<float> cam;    // 3 a vertex: camera space without pin deformation
    PoseState pose;            // as drawn: override, face controls, adjustments
    Projector projector;
    std::vector<double> identity;  // as drawn (after face controls)
    Eigen::MatrixXd offsets;       // adjustments plus face-control geometry; empty when none
    PoseState base_pose;           // before the face controls
    std::vector<double> base_identity;
    Eigen::MatrixXd base_offsets;  // adjustments alone; empty when none
    std::array<double, face::kCount> face_values{};
    bool show_wire = false;
    std::array<float, 3> wire_rgb{{1.f, 1.f, 1.f}};
    float wire_opacity = 1.f;
    float wire_width = 1.f;
    // Instance key for the shared-pointer publish form of the store (older
    // callers that hand the key inside the frame); not part of what render
    // fills and never dereferenced.
    const void* owner = nullptr;
};

// Fills the per-vertex arrays of a snapshot from two camera-space meshes of
// the same frame: `drawn` (the final vertices, pins applied) gives xy and
// depth, `unpinned` gives cam and the projector derivatives; rot becomes
// pose.R. Rows that are not finite stay non-finite so readers skip them.
// False (frame untouched) when the two meshes differ in size.
bool fill_view_vertices(ViewFrame& frame, const VezModel::MatX3d& drawn, const VezModel::MatX3d& unpinned,
                        const Projector& projector, const PoseState& pose);

}  // namespace pins
}  // namespace kx2
