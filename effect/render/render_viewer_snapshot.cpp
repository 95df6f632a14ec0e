/*
 * Gathers one frame's drawn head, its pose before and after the edits, the projector and the wire
 * style into a ViewFrame, and publishes it under the instance pointer. The frame is built
 * completely first and handed over in one move, so a failed step publishes nothing.
 */
#include "effect/render/render_viewer_snapshot.h"

#include <algorithm>
#include <cmath>

#include "effect/render/render_pose.h"
#include "model/vez_model.h"
#include "pins/pin_pose_state.h"
#include "pins/view_frame.h"
#include "pins/view_store.h"
#include "src/render_context.h"

namespace kx2 {

void publish_render_viewer_snapshot(hostweave::RenderContext& ctx, const VezModel& model,
                                    const RenderFrameGeometry& g, bool wire) {
    void* instance = ctx.instance_data_raw();
    if (instance == nullptr) return;
    pins::ViewFrame f;
    f.time = ctx.current_time();
    f.width = g.pw;
    f.height = g.ph;
    f.show_wire = wire;
    const hostweave::Pixel c = ctx.get_color("mesh_color");
    f.wire_rgb = {{c.r, c.g, c.b}};
    // Opacity is a percentage: 40 becomes 0.4. Non-finite values fall back to an opaque wire one
    // unit wide.
    const double o = ctx.get_float("mesh_opacity") / 100.0, t = ctx.get_float("mesh_wire_thickness");
    f.wire_opacity = static_cast<float>(std::isfinite(o) ? std::clamp(o, 0.0, 1.0) : 1.0);
    f.wire_width = static_cast<float>(std::isfinite(t) ? std::max(1.0, t) : 1.0);
    f.projector = pins::make_projector(g.pw, g.ph, g.par, g.has_camera ? &g.camera : nullptr, g.ortho);
    f.base_pose = kx2_pose_from_arb(g.base_record);
    f.pose = kx2_pose_from_arb(g.record);
    f.identity = g.identity;
    f.base_identity = g.identity;
    if (g.shape_active) f.offsets = f.base_offsets = g.shape_offsets;
    f.face_values = g.face_values;
    // The map does not check sizes, so g.identity must hold at least kVezIdentity values here.
    const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(g.identity.data(), kVezIdentity);
    const VezModel::MatX3d unpinned =
        pins::camera_verts(model, id, f.pose, g.ortho, g.shape_active ? &f.offsets : nullptr);
    if (!pins::fill_view_vertices(f, g.cam, unpinned, f.projector, f.pose)) return;
    pins::publish_render_view(instance, std::move(f));
}

}  // namespace kx2
