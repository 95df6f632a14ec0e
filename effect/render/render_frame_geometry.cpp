/*
 * Turns the parameters and stored records of the current time into the posed, projected head that
 * later drawing works from. The steps share one RenderFrameGeometry and read what earlier steps
 * left in it, so their order matters: records, pose override, expression adjustments, face
 * controls, shape offsets and shelf, camera vertices, 640-unit projection, then buffer and screen
 * points. Only reading the records can stop a frame; later steps drop an unusable optional input
 * and go on without it. Stored values that are not finite are replaced or refused early, because a
 * single one would spread through the matrix products to the vertices.
 */
#include "effect/render/render_frame_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "effect/render/plate_projection.h"
#include "effect/params/record_interpolation.h"
#include "pins/face_controls.h"
#include "pins/pin_deformer.h"
#include "pins/pin_set.h"
#include "src/render_context.h"

namespace kx2 {

namespace {

constexpr uint32_t kExprTrustTag = 0x45585452u;

// The value of an arbitrary parameter in a zeroed buffer of exactly n bytes;
// a shorter stored value reads as zeros beyond its end.
bool read_arb(hostweave::RenderContext& ctx, const char* id, std::vector<uint8_t>& buf, size_t n) {
    // The buffer keeps exactly n bytes on every path, so callers may copy up to n bytes without
    // checking the stored length. On false all of them are zero.
    buf.assign(n, 0);
    if (ctx.get_arbitrary_raw(id, buf.data(), n)) return true;
    std::vector<uint8_t> whole;
    if (!ctx.get_arbitrary_data(id, whole) || whole.empty()) {
        std::fill(buf.begin(), buf.end(), 0);
        return false;
    }
    // Cleared again so that nothing the failed raw read may have written remains beyond the copied
    // bytes. A stored value longer than n is cut to n.
    std::fill(buf.begin(), buf.end(), 0);
    std::memcpy(buf.data(), whole.data(), std::min(n, whole.size()));
    return true;
}

// Slot i covers bytes 8i to 8i+7, so slot 3 is bytes 24 to 31. Callers here start at slot 1 and
// leave slot 0 to the tag. A slot that runs past the end reads as 0.
double slot(const std::vector<uint8_t>& b, int i) {
    double v = 0.0;
    if (b.size() >= static_cast<size_t>(8 * i + 8)) std::memcpy(&v, b.data() + 8 * i, 8);
    return v;
}

// The clamp keeps the result within int before the cast. A value that is not finite gives 0, which
// render_plate_size then replaces with its fallback or raises to 1.
int round_px(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, -1e9, 1e9)));
}

}  // namespace

void sanitize_record(VezRecord& rec) {
    auto clean = [](std::vector<double>& v) {
        for (double& x : v)
            if (!std::isfinite(x)) x = 0.0;
    };
    clean(rec.expression);
    for (double& x : rec.joints)
        if (!std::isfinite(x)) x = 0.0;
    for (double* x : {&rec.teeth_mm, &rec.onejaw, &rec.jaw_rad, &rec.bend_rad, &rec.mouth_offset_mm})
        if (!std::isfinite(*x)) *x = 0.0;
    for (double& x : rec.t)
        if (!std::isfinite(x)) x = 0.0;
    for (double& x : rec.neck_t)
        if (!std::isfinite(x)) x = 0.0;
    bool rot_ok = true;
    for (double x : rec.R) rot_ok = rot_ok && std::isfinite(x);
    // One bad entry replaces the whole matrix, since mending that entry alone would leave
    // something that is no longer a rotation. i % 4 == 0 picks entries 0, 4 and 8, the diagonal.
    if (!rot_ok) {
        for (int i = 0; i < 9; ++i) rec.R[static_cast<size_t>(i)] = (i % 4 == 0) ? 1.0 : 0.0;
    }
}

bool read_render_pose_record(hostweave::RenderContext& ctx, VezRecord& rec, uint32_t* tag) {
    std::vector<uint8_t> b;
    read_arb(ctx, "vez_data", b, kVezArbBytes);
    // The tag is handed out before it is tested, so a caller can still report what was found when
    // the record is refused.
    const uint32_t t = record_tag(b);
    if (tag) *tag = t;
    return t == kVezArbTag && decode_vez_record(b, rec);
}

// Works in a fixed order: clear or scale the coefficients, replace values that are not finite,
// then add the mouth offset. The resize comes first because the fixed indices 200 to 206 are
// written below.
void apply_expression_adjustments(hostweave::RenderContext& ctx, VezRecord& rec) {
    rec.expression.resize(static_cast<size_t>(kVezExpression), 0.0);
    if (ctx.get_bool("zero_expressions")) {
        std::fill(rec.expression.begin(), rec.expression.end(), 0.0);
    } else {
        if (ctx.get_bool("zero_jaw"))
            for (int i = 200; i <= 206; ++i) rec.expression[static_cast<size_t>(i)] = 0.0;
        const int movement = ctx.get_choice("facial_movement");
        // Movement 2 keeps 45% of the expression, 3 keeps 20%, 4 keeps none, and every other
        // choice keeps it whole.
        const double f = movement == 2 ? 0.45 : movement == 3 ? 0.2 : movement == 4 ? 0.0 : 1.0;
        double s = ctx.get_float("expr_subdue") / 100.0;
        s = std::isfinite(s) ? std::clamp(s, 0.0, 1.0) : 0.0;
        std::vector<uint8_t> trust;
        if (read_arb(ctx, "kx2_expr_trust", trust, 20) && record_tag(trust) == kExprTrustTag) {
            float tr = 0.f;
            std::memcpy(&tr, trust.data() + 4, 4);
            if (std::isfinite(tr)) {
                // Trust weakens the subdue setting: at 0 or below s is unchanged, at 1 or above
                // only 35% of it is left. With expr_subdue 50 and trust 0.5, w is 0.5, s becomes
                // 0.5 * 0.675 = 0.3375, and under full movement k is 0.6625.
                const double w = tr < 0.f ? 1.0 : 1.0 - std::min(1.0, static_cast<double>(tr));
                s *= 0.65 * w + 0.35;
            }
        }
        const double k = f * (1.0 - s);
        // A factor this close to 1 is treated as no change, which leaves the stored coefficients
        // exactly as they were.
        if (k < 0.999)
            for (double& e : rec.expression) e *= k;
    }
    for (double& e : rec.expression)
        if (!std::isfinite(e)) e = 0.0;
    // Added after the scaling, so the mouth offset keeps its full size under expr_subdue and still
    // acts when zero_expressions or zero_jaw has cleared the coefficient.
    const double mouth = ctx.get_float("vez_mouth1");
    if (mouth != 0.0 && std::isfinite(mouth)) rec.expression[200] += mouth;
}

void render_plate_size(hostweave::RenderContext& ctx, bool ae_build, int& pw, int& ph) {
    const hostweave::ImageBuf out = ctx.output();
    const double dsx = std::max(1e-6, ctx.downsample_x()), dsy = std::max(1e-6, ctx.downsample_y());
    const bool new_way = ctx.get_choice("pose_rebuild") != 0;
    // In After Effects the older pose mode takes its size entirely from the legacy rule;
    // everything below serves the newer mode and the other hosts.
    if (ae_build && !new_way) {
        kx2_legacy_plate_size(ctx, out, dsx, dsy, pw, ph);
        return;
    }
    if (ae_build) {
        // A non-zero origin means the output does not start at the plate's corner, so its own size
        // is not taken as the plate's; the composition size is used instead. At a zero origin the
        // output stands for the plate: a width of 960 at dsx 0.5 gives 1920.
        if (ctx.output_origin_x() != 0 || ctx.output_origin_y() != 0) {
            pw = round_px(ctx.comp_width() / dsx);
            ph = round_px(ctx.comp_height() / dsy);
            if (pw < 2) pw = round_px(out.width / dsx);
            if (ph < 2) ph = round_px(out.height / dsy);
        } else {
            pw = round_px(out.width / dsx);
            ph = round_px(out.height / dsy);
        }
    } else {
        pw = ctx.comp_width();
        ph = ctx.comp_height();
        // A size below 2 counts as not supplied by the host, and the output size stands in for it.
        if (pw < 2) pw = round_px(out.width / dsx);
        if (ph < 2) ph = round_px(out.height / dsy);
    }
    pw = std::max(pw, 1);
    ph = std::max(ph, 1);
}

// Only the model and the pose record are required. A missing identity becomes all zeros and a
// missing camera leaves both ortho and has_camera false, so the frame still renders.
bool read_render_frame_records(hostweave::RenderContext& ctx, const VezModel& model, bool ae_build,
                               RenderFrameGeometry& g, std::string* reason) {
    if (!model.loaded || model.template_verts.rows() != kVezVerts) {
        if (reason) *reason = "skip: vez not loaded";
        return false;
    }
    uint32_t tag = 0;
    if (!read_render_pose_record(ctx, g.record, &tag)) {
        if (reason) {
            char line[96];
            std::snprintf(line, sizeof line, "skip: no vez_data (magic=0x%08x scale=%.3f)", tag, ctx.get_float("scale"));
            *reason = line;
        }
        return false;
    }
    sanitize_record(g.record);

    std::vector<uint8_t> b;
    g.identity.assign(static_cast<size_t>(kVezIdentity), 0.0);
    if (read_arb(ctx, "vez_identity", b, kIdentityArbBytes) && record_tag(b) == kIdentityArbTag)
        for (int i = 0; i < kVezIdentity; ++i) {
            const double v = slot(b, 1 + i);
            g.identity[static_cast<size_t>(i)] = std::isfinite(v) ? v : 0.0;
        }
    // Reset first, so a reused g cannot carry over the camera of an earlier frame. At most one of
    // ortho and has_camera ends up true, depending on the tag.
    g.ortho = false;
    g.has_camera = false;
    g.camera = CameraK{};
    if (read_arb(ctx, "vez_track_k", b, kTrackCameraArbBytes)) {
        const uint32_t k = record_tag(b);
        if (k == kTrackCameraOrthoTag) {
            g.ortho = true;
        } else if (k == kTrackCameraPerspTag) {
            g.camera = CameraK{slot(b, 1), slot(b, 2), slot(b, 3), slot(b, 4)};
            // A single camera value that is not finite rejects the whole camera, and later calls
            // then receive a null camera pointer.
            g.has_camera = std::isfinite(g.camera.fx) && std::isfinite(g.camera.fy) && std::isfinite(g.camera.cx) &&
                           std::isfinite(g.camera.cy);
        }
    }
    g.dsx = std::max(1e-6, ctx.downsample_x());
    g.dsy = std::max(1e-6, ctx.downsample_y());
    if (!std::isfinite(g.dsx)) g.dsx = 1.0;
    if (!std::isfinite(g.dsy)) g.dsy = 1.0;
    const double par = ctx.pixel_aspect_ratio();
    g.par = static_cast<float>(std::isfinite(par) ? std::max(1e-6, par) : 1.0);
    render_plate_size(ctx, ae_build, g.pw, g.ph);
    return true;
}

// Gathers the user's pose parameters and lets apply_pose_override change the record in place. It
// needs the plate size, downsampling and camera already in g, so it must follow
// read_render_frame_records.
void apply_render_pose_override(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g) {
    PoseOverride o;
    auto finite = [](double v, double fallback) { return std::isfinite(v) ? v : fallback; };
    o.pitch_deg = finite(ctx.get_angle("pitch"), 0.0);
    o.yaw_deg = finite(ctx.get_angle("yaw"), 0.0);
    o.roll_deg = finite(ctx.get_angle("roll"), 0.0);
    o.scale_override = finite(ctx.get_float("scale"), 0.0);
    const std::pair<double, double> hp = ctx.get_point2d("head_pos");
    // The head position is divided by the downsampling factor, as the plate size is: 50 at dsx 0.5
    // becomes 100. The gain is a percentage, so its fallback of 15 gives 0.15.
    o.head_pos_x = finite(hp.first, 50.0) / g.dsx;
    o.head_pos_y = finite(hp.second, 50.0) / g.dsy;
    o.pos_gain = finite(ctx.get_float("pos_sensitivity"), 15.0) / 100.0;
    o.new_way = ctx.get_choice("pose_rebuild") != 0 ? 1 : 0;
    apply_pose_override(model, g.record, o, g.identity, g.ortho, g.has_camera ? &g.camera : nullptr, g.pw, g.ph,
                        g.par);
}

void apply_render_face_controls(hostweave::RenderContext& ctx, RenderFrameGeometry& g) {
    // Face controls edit the expression and joints (and may the identity);
    // the rotation and translation stay the override's.
    for (int i = 0; i < face::kCount; ++i) {
        const double v = ctx.get_float(face::info(i).key);
        // The values are stored even when no control is in use, because
        // build_render_shape_and_shelf reads them again for the geometry part.
        g.face_values[static_cast<size_t>(i)] = std::isfinite(v) ? v : 0.0;
    }
    if (!face::any(g.face_values)) return;
    pins::PoseState state = kx2_pose_from_arb(g.record);
    Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(g.identity.data(), kVezIdentity);
    face::apply(g.face_values, state, id);
    for (int i = 0; i < kVezExpression && i < state.expr.size(); ++i)
        g.record.expression[static_cast<size_t>(i)] = state.expr[i];
    for (int j = 0; j < kVezJoints && j < state.joints.rows(); ++j)
        for (int c = 0; c < 3 && c < state.joints.cols(); ++c)
            g.record.joints[static_cast<size_t>(3 * j + c)] = state.joints(j, c);
    // The edited identity is taken over only as a whole. If its size is wrong or any entry is not
    // finite, the previous identity stays.
    if (id.size() == kVezIdentity && id.allFinite())
        for (int i = 0; i < kVezIdentity; ++i) g.identity[static_cast<size_t>(i)] = id[i];
    sanitize_record(g.record);
}

// Must run after the face controls, since it uses both their values and the identity they may have
// changed.
void build_render_shape_and_shelf(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g) {
    double adjust[7] = {ctx.get_float("neck_shape"),      ctx.get_float("neck_size"),
                        ctx.get_float("jowl_coverage"),   ctx.get_float("chin_drop"),
                        ctx.get_float("head_fat_skinny"), ctx.get_float("head_neck_length"),
                        ctx.get_float("head_wide_thin")};
    for (double& a : adjust)
        if (!std::isfinite(a)) a = 0.0;
    g.shape_offsets.resize(0, 3);
    g.offsets.resize(0, 3);
    g.shape_active = build_shape_adjust(adjust, g.shape_offsets);
    // Emptied when no adjustment is active, so that zero rows mean "none" to readers of
    // shape_offsets.
    if (!g.shape_active) g.shape_offsets.resize(0, 3);
    g.offsets = g.shape_offsets;
    {
        // The face geometry works on a copy, so a failed call or a result of the wrong size leaves
        // the Model Adjustments in g.offsets untouched.
        Eigen::MatrixXd offsets = g.offsets;
        if (face::apply_geometry(model, g.face_values, offsets) && offsets.rows() == kVezVerts && offsets.cols() == 3) {
            g.offsets = offsets;
            g.shape_active = true;
        }
    }
    if (g.shape_active && !g.offsets.allFinite()) g.shape_active = false;
    if (!g.shape_active) g.offsets.resize(0, 3);

    std::vector<uint8_t> b;
    g.splice = ShelfSplice{};
    g.shelf_active = false;
    if (ctx.get_bool("shelf_correction") && read_arb(ctx, "vez_shelf_data", b, kShelfArbBytes) &&
        record_tag(b) == kShelfArbTag) {
        Eigen::Matrix3d R;
        bool finite = true;
        for (int i = 0; i < 9; ++i) {
            // The nine slots hold the rotation row by row: i = 5 reads slot 6 into R(1, 2). The
            // shelf is built only when all nine are finite.
            R(i / 3, i % 3) = slot(b, 1 + i);
            finite = finite && std::isfinite(R(i / 3, i % 3));
        }
        if (finite) {
            g.splice.rotation = R;
            g.shelf_active = build_shelf_splice_static(model, g.identity, g.splice);
        }
    }
}

void pose_render_vertices(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g) {
    // Keyed pins: a model-space displacement of every vertex, turned with the head.
    Eigen::Matrix<double, Eigen::Dynamic, 3> D;
    if (ctx.get_bool("pin_enable")) {
        if (pins::Deformer* deformer = kx2_pin_deformer()) {
            std::vector<uint8_t> blob;
            if (read_arb(ctx, "pin_data", blob, pins::kPinArbBytes)) {
                auto arb = std::make_unique<pins::PinArb>();
                std::memcpy(arb.get(), blob.data(), pins::kPinArbBytes);
                // The copied bytes are checked before any pin is read from them. If this or any
                // earlier condition fails, D stays empty and the head is posed without pins.
                if (pins::arb_valid(*arb)) {
                    const std::vector<pins::PinConstraint> constraints =
                        pins::pin_constraints(*arb, ctx.current_time(), -1, pins::Offset3{0.0, 0.0, 0.0});
                    pins::DeformSettings settings{2, 0.006, 0.06};
                    if (!deformer->displacement(constraints, settings, D)) D.resize(0, 3);
                }
            }
        }
    }
    g.cam = vez_camera_verts(model, g.record, g.identity, g.ortho, g.shape_active ? &g.offsets : nullptr,
                             g.shelf_active ? &g.splice : nullptr);
    g.pin_displacement.resize(0, 3);
    // The row count must match before D can be added to the vertices, and a displacement with any
    // value that is not finite is dropped whole.
    if (D.rows() == g.cam.rows() && D.rows() > 0 && D.allFinite()) {
        g.pin_displacement = D;
        const Eigen::Matrix<double, 3, 3, Eigen::RowMajor> R =
            Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(g.record.R.data());
        // Vertices are stored as rows, so turning each displacement d by R is written as d times R
        // transposed. The stored pin_displacement stays in model space, before this turn.
        g.cam += D * R.transpose();
    }
}

// In the orthographic case the record's translation is passed to the projection itself; otherwise
// that argument is null. The render driver runs run_zerirora_offsets between this step and
// derive_render_points.
void project_render_vertices(RenderFrameGeometry& g) {
    const double weak[3] = {g.record.t[0], g.record.t[1], g.record.t[2]};
    vez_project_640(g.cam, g.pw, g.ph, g.par, g.p640, g.has_camera ? &g.camera : nullptr, g.ortho ? weak : nullptr);
}

// Everything here is derived from p640 and cam, so it has to run again after either of them
// changes.
void derive_render_points(hostweave::RenderContext& ctx, RenderFrameGeometry& g) {
    vez_640_to_buffer(g.p640, g.pw, g.ph, g.par, static_cast<float>(g.dsx), static_cast<float>(g.dsy), g.buffer);
    const size_t n = static_cast<size_t>(g.cam.rows());
    g.cam_f.resize(3 * n);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) g.cam_f[3 * i + c] = static_cast<float>(g.cam(static_cast<Eigen::Index>(i), c));
    const float offx = static_cast<float>(ctx.input_offset_x() - ctx.output_origin_x());
    const float offy = static_cast<float>(ctx.input_offset_y() - ctx.output_origin_y());
    const bool flip = ctx.output_y_up();
    const float out_h = static_cast<float>(ctx.output().height);
    g.screen.resize(g.buffer.size());
    for (size_t i = 0; i + 1 < g.buffer.size(); i += 2) {
        g.screen[i] = g.buffer[i] + offx;
        const float y = g.buffer[i + 1] + offy;
        // Where the output's y axis points up, y is measured from the other edge: at height 1080 a
        // y of 100 becomes 980.
        g.screen[i + 1] = flip ? out_h - y : y;
    }
}

// Runs the steps in the render driver's order, without the Zerirora offsets. The base copies are
// taken after the expression adjustments and before the face controls, so they hold the head
// without face-control edits.
bool build_render_frame_geometry(hostweave::RenderContext& ctx, const VezModel& model, bool ae_build,
                                 RenderFrameGeometry& g, std::string* reason) {
    if (!read_render_frame_records(ctx, model, ae_build, g, reason)) return false;
    apply_render_pose_override(ctx, model, g);
    apply_expression_adjustments(ctx, g.record);
    g.base_record = g.record;
    g.base_identity = g.identity;
    apply_render_face_controls(ctx, g);
    build_render_shape_and_shelf(ctx, model, g);
    pose_render_vertices(ctx, model, g);
    project_render_vertices(g);
    derive_render_points(ctx, g);
    return true;
}

}  // namespace kx2
