// What render hands the viewer while pins or face controls are edited: a
// snapshot of the drawn head of this frame, published for the instance.
#pragma once

#include "effect/render/render_frame_geometry.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

struct VezModel;

// Publishes the frame for the context's instance (nothing without one).
// wire: the viewer draws the mesh wire itself.
void publish_render_viewer_snapshot(hostweave::RenderContext& ctx, const VezModel& model,
                                    const RenderFrameGeometry& g, bool wire);

}  // namespace kx2
