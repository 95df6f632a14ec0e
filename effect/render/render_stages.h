// The image stages the render driver hands its per-frame geometry to, after
// the UV projection: the zone retouch, grain, and the face reshape.
#pragma once

#include "effect/render/render_frame_geometry.h"
#include "src/image_buf.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

struct VezModel;

// Global beauty settings plus the 14 zones, run on the output. atlas_output:
// the output holds the unwrapped atlas (its rows upright in the host).
void run_beauty_stage(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                      const RenderFrameGeometry& g, bool atlas_output);

// Synthetic grain or plate grain restore over the pixels the render changed.
void run_grain_stage(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, bool regrain);

// The face reshape's warp of the output and its guide overlay.
void run_reshape_stage(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                       const RenderFrameGeometry& g);

// Whether the reshape runs this frame (switch, mode and any slider in use).
bool reshape_active(hostweave::RenderContext& ctx, int uvproj_mode);

// Tests: with this on, the UV and reshape stages take their long ways (every
// frame-sized plane worked whole), which their box-limited steps must match
// to the byte.
void set_render_reference_paths(bool on);

}  // namespace kx2
