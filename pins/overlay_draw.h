// The viewer overlay's pictures, drawn through the host's overlay context:
// the person-pick screen, the pin editor (wire, pins, banner), the face-grab
// display and the pieces they share (region-coloured wire, face handles).
// Snapshot positions are plate pixels; the drawing space is the context's
// comp_width x comp_height, so every position is scaled by comp / plate.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "model/vez_model.h"
#include "pins/pin_set.h"
#include "pins/pin_ui_state.h"
#include "pins/view_frame.h"
#include "src/overlay_context.h"

namespace kx2 {
namespace pins {

// One clickable box of the person pick, in pixels of the pick frame.
struct PickBox {
    float x0 = 0.f, y0 = 0.f, x1 = 0.f, y1 = 0.f;
};

// Scale from the pick frame's pixels to the drawing space; the pick screen
// draws with it and the click test divides by it, so both agree.
struct PickScale {
    double sx = 1.0, sy = 1.0;
};
PickScale pick_scale(float comp_width, float comp_height, int pick_width, int pick_height);

// Index of the smallest box containing (x, y) (pick-frame pixels; the first
// wins a tie), -1 when none.
int pick_box_at(const std::vector<PickBox>& boxes, double x, double y);

// Veil, banner, boxes and number badges; nothing for a frame size that is
// not positive.
void draw_pick_screen(hostweave::OverlayContext& ctx, const std::vector<PickBox>& boxes, int hover, int pick_width,
                      int pick_height);

// Clips a segment to the drawing space grown by its larger side on every
// edge; false when nothing of it lies there. Keeps every coordinate handed to
// a host line drawer within a few times the drawing size.
bool clip_to_drawing(double& x0, double& y0, double& x1, double& y1, double width, double height);

// Edge key: smaller vertex in the upper 32 bits, larger in the lower.
uint64_t edge_key(int32_t a, int32_t b);

// Edge key -> region number of the process-wide region wire, built once the
// head model is ready; empty before.
const std::unordered_map<uint64_t, int32_t>& region_edge_index();

// One batch of wire segments (vertex pairs through remap when given) in one
// colour, as a single `lines` call.
void draw_mesh_wire(hostweave::OverlayContext& ctx, const std::vector<int32_t>& edges,
                    const std::vector<int32_t>* remap, const std::vector<float>& xy, double sx, double sy, float r,
                    float g, float b, float a, float width);

// The head wire of a snapshot, region-coloured when regions are known;
// model null when the head model is not ready (nothing drawn).
void draw_display_wire(hostweave::OverlayContext& ctx, const VezModel* model, const ViewFrame& frame,
                       const std::vector<int32_t>* edges, const std::vector<int32_t>* remap,
                       const std::vector<float>& xy, double sx, double sy);

// Cyan grab handles on the visible face.
void draw_face_handles(hostweave::OverlayContext& ctx, const VezModel* model, const ViewFrame& frame, double sx,
                       double sy);

// The pin editor over a snapshot; frame null (or unusable) draws only the
// waiting banner.
void draw_pin_display(hostweave::OverlayContext& ctx, const VezModel* model, const ViewFrame* frame,
                      const PinArb& arb, const PinUiState& ui, double time);

// The face grab over a snapshot; frame null draws only the waiting banner.
void draw_face_grab_display(hostweave::OverlayContext& ctx, const VezModel* model, const ViewFrame* frame,
                            const FaceUiState& ui);

}  // namespace pins
}  // namespace kx2
