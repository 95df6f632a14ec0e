// The plate overlays of a rendered frame: the head mesh as a region-coloured
// wireframe or as vertex dots, and Add Texture (a layer drawn through the
// head's UV layout onto the plate).
#pragma once

#include "effect/render/render_frame_geometry.h"
#include "src/image_buf.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

struct VezModel;
struct RegionWireCache;

// display_mode 0 (wireframe) or 1 (vertices) with show_mesh on; returns the
// number of edges or dots drawn.
int draw_plate_mesh_overlay(hostweave::RenderContext& ctx, const hostweave::ImageBuf& output, const VezModel& model,
                            const RegionWireCache& cache, const RenderFrameGeometry& g);

// display_mode 6: the zone_layer texture through the head's UV layout;
// returns the number of pixels written (0 without a connected layer).
int draw_add_texture(hostweave::RenderContext& ctx, const hostweave::ImageBuf& output, const VezModel& model,
                     const RenderFrameGeometry& g);

struct RenderZerirora;

// The mesh stage of the render: the UV mesh over an unwrapped atlas, else
// the plate mesh (unless an analysis runs or the viewer draws the wire),
// Add Texture, and the Zerirora overlay, each with its diagnostic line.
void draw_render_overlays(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                          const RenderFrameGeometry& g, const RenderZerirora& z, bool atlas_output,
                          bool viewer_draws_wire);

}  // namespace kx2
