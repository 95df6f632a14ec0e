// The head of one rendered frame: its stored records read through the render
// context, the user's pose override, expression adjustments, Model
// Adjustments and shoulder shelf applied, and the result projected into the
// 640-unit plate, buffer pixels and output-screen pixels. Face controls,
// pins and the Zerirora offsets are applied by the render driver around it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "effect/render/render_pose.h"
#include "pins/face_controls.h"
#include "effect/records/vez_records.h"
#include "model/vez_model.h"
#include "solve/solver_records.h"

namespace hostweave {
class RenderContext;
}

namespace kx2 {

struct RenderFrameGeometry {
    VezRecord record;               // after override and expression adjustments
    std::vector<double> identity;   // 253
    bool ortho = false;
    bool has_camera = false;
    CameraK camera;
    int pw = 1, ph = 1;             // full-resolution plate size
    double dsx = 1.0, dsy = 1.0;
    float par = 1.f;
    VezModel::MatX3d cam;           // camera-space vertices
    std::vector<float> p640;        // 640-unit plate points
    std::vector<float> buffer;      // buffer pixels, without the layer offset
    std::vector<float> screen;      // output pixels, offset and row order applied
    std::vector<float> cam_f;       // camera-space vertices as floats

    // The record and identity before the face controls (the viewer's base
    // pose), the face-control values, the model-space offsets used (Model
    // Adjustments plus face-control geometry; valid when shape_active), the
    // Model Adjustments alone (empty when none), the shoulder shelf, and the
    // pin displacement added to cam.
    VezRecord base_record;
    std::vector<double> base_identity;
    face::Values face_values{};
    bool shape_active = false;
    VezModel::MatX3d offsets;
    VezModel::MatX3d shape_offsets;
    bool shelf_active = false;
    ShelfSplice splice;
    VezModel::MatX3d pin_displacement;
};

// Reads the pose record at the current time. False when the value is
// missing or its tag is wrong; *tag receives the tag read (0 when none).
bool read_render_pose_record(hostweave::RenderContext& ctx, VezRecord& rec, uint32_t* tag);

// Expression adjustments of the working record: zero_expressions, zero_jaw,
// facial_movement, expr_subdue with the expression trust, vez_mouth1.
void apply_expression_adjustments(hostweave::RenderContext& ctx, VezRecord& rec);

// The plate size the projection maps onto (ae_build: the After Effects rules).
void render_plate_size(hostweave::RenderContext& ctx, bool ae_build, int& pw, int& ph);

// Values that are not finite become 0 (an identity rotation for a rotation
// that is not finite): a broken record places a plain head, never NaN.
void sanitize_record(VezRecord& rec);

// The steps of a frame's head, in the order the render driver runs them:
// the records (false, with the reason, when the model is not usable or the
// frame has no valid pose record), the keyed pose override, the face
// controls, Model Adjustments with the shoulder shelf, the posed camera-space
// vertices with the pin displacement, the 640-unit projection, and the
// buffer, screen and float camera points derived from it.
bool read_render_frame_records(hostweave::RenderContext& ctx, const VezModel& model, bool ae_build,
                               RenderFrameGeometry& g, std::string* reason);
void apply_render_pose_override(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g);
void apply_render_face_controls(hostweave::RenderContext& ctx, RenderFrameGeometry& g);
void build_render_shape_and_shelf(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g);
void pose_render_vertices(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g);
void project_render_vertices(RenderFrameGeometry& g);
void derive_render_points(hostweave::RenderContext& ctx, RenderFrameGeometry& g);

// Everything above in order, then projection. False, with a reason, when
// the model is not usable or the frame has no valid pose record.
bool build_render_frame_geometry(hostweave::RenderContext& ctx, const VezModel& model, bool ae_build,
                                 RenderFrameGeometry& g, std::string* reason);

}  // namespace kx2
