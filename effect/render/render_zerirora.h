// The Zerirora blocks of a render: the fold offsets added to the head's
// 640-unit points, the occlusion display in an unwrapped atlas, and the
// display-mode overlay (banner, offset sticks or the fold's tracks).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effect/render/render_frame_geometry.h"
#include "src/image_buf.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

struct AtRenderer;
struct VezModel;

// What the offsets block leaves for the overlay.
struct RenderZerirora {
    std::shared_ptr<AtRenderer> renderer;  // the embedded fold's, or empty
    int state = 0;            // 0 off, 1 enabled without a usable fold, 2 offsets applied
    int frame = -1;
    int frame_count = 0;
    float max_offset = 0.f;
    float chin_dy = 0.f;
    int chin_count = 0;
    std::vector<float> p640_before;  // the 640-unit points before the offsets
};

// Fetches the fold renderer when at_enable or the occlusion display needs it
// and, with at_enable on, moves g.p640 by the fold's offsets.
void run_zerirora_offsets(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g,
                          RenderZerirora& z);

// A frame's modal segmentation (2 = hair) placed on the frame by its crop.
struct HairPlane {
    const uint8_t* labels = nullptr;
    int width = 0, height = 0;                // plane size
    int source_width = 0, source_height = 0;  // the frame it was made on
    float crop[4] = {0, 0, 0, 0};
};

struct UvAddrTable;
// Clears every pixel of an unwrapped atlas whose surface point lies on hair
// in the plate; plate: the head's buffer points (2 floats a vertex), plate
// pw x ph. y_up: the atlas's rows run bottom-up (it reads upright).
void clear_hair_texels(hostweave::ImageBuf& atlas, bool y_up, const UvAddrTable& table,
                       const std::vector<float>& plate, const HairPlane& hair, int pw, int ph);

// Hair hiding and the occlusion display over an unwrapped atlas.
void run_atlas_occlusion(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                         const RenderFrameGeometry& g, const RenderZerirora& z);

// Display mode 8: tracks over the atlas or offset sticks over the plate, and
// the status banner.
void draw_zerirora_overlay(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                           const RenderFrameGeometry& g, const RenderZerirora& z);

struct ZeriroraViz;
// The overlay record of the offsets block's result.
ZeriroraViz zerirora_viz(const RenderZerirora& z);

}  // namespace kx2
