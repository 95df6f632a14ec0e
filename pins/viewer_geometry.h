// Snapshot geometry shared by the viewer's drawing, pin editing and face
// grab: the front-facing preview wire, re-projection of its vertices for a
// changed pose or a pin displacement, and the hit tests (pins, vertices).
// Everything works in plate pixels of the snapshot (y down).
#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "model/vez_model.h"
#include "pins/pin_set.h"
#include "pins/view_frame.h"

namespace kx2 {
namespace pins {

// Mouth-interior groups left out of every preview wire.
extern const char* const kPreviewHiddenGroups[4];

// Vertex pairs of the front-facing quads of the snapshot (corners 0-1 and
// 1-2 of every kept quad); empty unless the snapshot holds the whole head.
std::vector<int32_t> preview_edges(const VezModel& model, const ViewFrame& frame, int max_edges);

// The preview edges, the distinct vertices they use in first-use order
// (ids), and per model vertex its position in ids or -1 (remap).
void build_preview_edges(const VezModel& model, const ViewFrame& frame, std::vector<int32_t>& edges,
                         std::vector<int32_t>& remap, std::vector<int32_t>& ids);

// Plate positions of the ids vertices posed with `pose` and `identity`
// (null: the snapshot's), plus the snapshot's offsets.
void preview_xy(const VezModel& model, const ViewFrame& frame, const PoseState& pose,
                const std::vector<int32_t>& ids, std::vector<float>& xy, const Eigen::VectorXd* identity);

// Plate positions of the ids vertices with a model-space displacement (one
// row per model vertex) added to the snapshot's unpinned vertices; any other
// row count previews the undeformed positions.
void preview_xy_deformed(const ViewFrame& frame, const Eigen::Matrix<double, Eigen::Dynamic, 3>& displacement,
                         const std::vector<int32_t>& ids, std::vector<float>& xy);

// Slot of the pin whose target (keyed offset at `time`) lies nearest to
// (x, y) within `radius`; a later pin wins a tie; -1 when none.
int hit_pin_target(const ViewFrame& frame, const PinArb& arb, double time, double x, double y, double radius);

// The vertex under (x, y) within `radius`: the front-most when depths are
// known, else the nearest; -1 when none.
int pick_vertex(const ViewFrame& frame, double x, double y, double radius);

// Model-space offset that moves the vertex by (dx, dy) plate pixels, from the
// snapshot's projector derivative; zero for a singular or unknown one.
Offset3 drag_to_head_delta(const ViewFrame& frame, int vertex, double dx, double dy);

// True when no drawn vertex near the given one is nearer the camera by more
// than depth_eps.
bool vertex_visible(const ViewFrame& frame, int vertex, double radius, double depth_eps);
// Slot of the pin whose vertex is drawn nearest to (x, y) within radius.
int hit_pin(const ViewFrame& frame, const PinArb& arb, double x, double y, double radius);
// fraction x the larger side of the drawn head's box, at least `minimum`.
double pick_radius(const ViewFrame& frame, double fraction, double minimum);

}  // namespace pins
}  // namespace kx2
