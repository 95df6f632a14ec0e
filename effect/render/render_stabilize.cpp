// The stabilisation reference and this frame's measure.
//
// Both are taken from the head the user keyed: the vez_data record with the
// clip's identity and track camera, posed by the Head Tracking keys (pitch,
// yaw, roll, head_pos and scale) in force at its time, before expression
// adjustments, face controls, Model Adjustments, shoulder shelf and pins.
// Those change the head that is drawn, not where the tracked head sits in
// the plate. A key edit therefore steers the warp as it steers the drawn
// head. A context that cannot read keys at another time measures both heads
// as the solve stored them, without the keys.
//
// The reference frame is the clip's first frame, time 0: the vez_data record
// in force there, posed by the keys read at that time. Hosts hold a first
// key's value before it, so for a solve that starts later this is the first
// solved frame. Every frame therefore warps to the same pose whatever order
// the host renders frames in; a new solve (another identity, track camera or
// first record) brings a new reference. A context that cannot read a record
// at another time, or a first record that is not a valid pose, falls back to
// the first frame this instance rendered with the switch on.
#include "effect/render/render_stabilize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "effect/params/record_interpolation.h"
#include "effect/records/vez_records.h"
#include "effect/render/face_region.h"
#include "effect/render/plate_projection.h"
#include "effect/render/render_frame_geometry.h"
#include "effect/render/render_pose.h"
#include "model/vez_model.h"
#include "src/render_context.h"

namespace kx2 {

namespace {

constexpr double kReferenceTime = 0.0;

uint64_t fnv1a64(uint64_t h, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Changes whenever the clip's solve changes: identity, track camera and the
// reference record.
uint64_t solve_key(hostweave::RenderContext& ctx, const std::vector<uint8_t>& reference_record) {
    std::vector<uint8_t> id, cam;
    ctx.get_arbitrary_data("vez_identity", id);
    ctx.get_arbitrary_data("vez_track_k", cam);
    uint64_t h = 14695981039346656037ull;
    h = fnv1a64(h, id);
    h = fnv1a64(h ^ 0x5bd1e995u, cam);
    h = fnv1a64(h ^ 0x9e3779b9u, reference_record);
    return h | 1u;
}

struct HeadMeasure {
    float rot[9];
    float size = 1.f;
    float x = 0.f, y = 0.f;  // full-resolution layer pixels
};

// The identity the head is posed with, before the face controls.
const std::vector<double>& pose_identity(const RenderFrameGeometry& g) {
    return g.base_identity.empty() ? g.identity : g.base_identity;
}

// The Head Tracking keys at a time, as the render applies them. False when
// the context cannot read them at that time.
bool pose_override_at(hostweave::RenderContext& ctx, const RenderFrameGeometry& g, double time, PoseOverride& o) {
    double hx = 50.0, hy = 50.0, sens = 15.0;
    if (!ctx.get_float_at_time("pitch", time, o.pitch_deg) || !ctx.get_float_at_time("yaw", time, o.yaw_deg) ||
        !ctx.get_float_at_time("roll", time, o.roll_deg) || !ctx.get_float_at_time("scale", time, o.scale_override) ||
        !ctx.get_point2d_at_time("head_pos", time, hx, hy))
        return false;
    if (!ctx.get_float_at_time("pos_sensitivity", time, sens)) sens = ctx.get_float("pos_sensitivity");
    o.head_pos_x = hx / g.dsx;
    o.head_pos_y = hy / g.dsy;
    o.pos_gain = (std::isfinite(sens) ? sens : 15.0) / 100.0;
    o.new_way = ctx.get_choice("pose_rebuild") != 0 ? 1 : 0;
    return true;
}

// A record posed by the keys at a time.
bool keyed_record_at(hostweave::RenderContext& ctx, const VezModel& model, const RenderFrameGeometry& g, double time,
                     VezRecord& rec) {
    PoseOverride o;
    if (!pose_override_at(ctx, g, time, o)) return false;
    sanitize_record(rec);
    apply_pose_override(model, rec, o, pose_identity(g), g.ortho, g.has_camera ? &g.camera : nullptr, g.pw, g.ph, g.par);
    return true;
}

// The head of a posed record: rotation, apparent size (the weak-perspective
// scale, or one over the face's mean depth) and the mean position of the
// face-region vertices. False when no face vertex projects to a finite point.
bool measure_head(const VezModel& model, VezRecord rec, const RenderFrameGeometry& g, HeadMeasure& m) {
    sanitize_record(rec);
    const VezModel::MatX3d cam = vez_camera_verts(model, rec, pose_identity(g), g.ortho, nullptr, nullptr);
    std::vector<float> p640, buffer;
    const double weak[3] = {rec.t[0], rec.t[1], rec.t[2]};
    vez_project_640(cam, g.pw, g.ph, g.par, p640, g.has_camera ? &g.camera : nullptr, g.ortho ? weak : nullptr);
    vez_640_to_buffer(p640, g.pw, g.ph, g.par, static_cast<float>(g.dsx), static_cast<float>(g.dsy), buffer);
    const std::vector<uint8_t>& face = vez_face_region();
    double sx = 0.0, sy = 0.0, sz = 0.0;
    long n = 0;
    const size_t verts = std::min({face.size(), buffer.size() / 2, static_cast<size_t>(cam.rows())});
    for (size_t v = 0; v < verts; ++v) {
        if (!face[v]) continue;
        const float x = buffer[2 * v], y = buffer[2 * v + 1];
        const double z = cam(static_cast<Eigen::Index>(v), 2);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) continue;
        sx += x;
        sy += y;
        sz += z;
        ++n;
    }
    if (n == 0) return false;
    for (int i = 0; i < 9; ++i) m.rot[i] = static_cast<float>(rec.R[static_cast<size_t>(i)]);
    const double depth = sz / n;
    const double size = g.ortho ? std::fabs(rec.t[2]) : (std::fabs(depth) > 1e-9 ? 1.0 / std::fabs(depth) : 1.0);
    m.size = static_cast<float>(std::isfinite(size) && size > 0.0 ? size : 1.0);
    m.x = static_cast<float>(sx / n / g.dsx);
    m.y = static_cast<float>(sy / n / g.dsy);
    return std::isfinite(m.x) && std::isfinite(m.y);
}

}  // namespace

StabilizeGuard make_render_stabilizer(hostweave::RenderContext& ctx, hostweave::ImageBuf& out, const VezModel& model,
                                      const RenderFrameGeometry& g) {
    VezRecord current;
    if (!read_render_pose_record(ctx, current, nullptr)) return StabilizeGuard{};
    // This frame's keys are read the way the reference's are. A context that
    // cannot read keys at a time measures both heads as the solve stored them.
    const bool keyed = keyed_record_at(ctx, model, g, ctx.current_time(), current);
    HeadMeasure cur;
    if (!measure_head(model, current, g, cur)) return StabilizeGuard{};

    std::vector<uint8_t> first;
    StabState reference;
    bool have_reference = false;
    VezRecord first_rec;
    if (ctx.get_arbitrary_data_at_time("vez_data", kReferenceTime, first) && record_tag(first) == kVezArbTag &&
        decode_vez_record(first, first_rec) && (!keyed || keyed_record_at(ctx, model, g, kReferenceTime, first_rec))) {
        HeadMeasure ref;
        if (measure_head(model, first_rec, g, ref)) {
            std::copy(ref.rot, ref.rot + 9, reference.ref_rot);
            reference.ref_scale = ref.size;
            reference.ref_x = ref.x;
            reference.ref_y = ref.y;
            have_reference = true;
        }
    }
    if (!have_reference) first.clear();
    return make_stabilize_guard(ctx, &out, cur.rot, cur.size, cur.x, cur.y, ctx.input_offset_x(),
                                ctx.input_offset_y(), true, ctx.instance_data_raw(), solve_key(ctx, first),
                                have_reference ? &reference : nullptr);
}

}  // namespace kx2
