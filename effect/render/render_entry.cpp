// The per-frame render: the plate copy, the debug views, then, when a stage
// needs the head, the head rebuilt from the frame's pose record with the
// user's adjustments, projected into the plate, and every enabled image stage
// run in its fixed order on the output; the stabilisation warp last.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "effect/kadrix2_plugin.h"
#include "effect/params/record_interpolation.h"
#include "effect/render/face_region.h"
#include "effect/render/pin_weights.h"
#include "effect/render/render_debug_views.h"
#include "effect/render/render_frame_geometry.h"
#include "effect/render/render_overlays.h"
#include "effect/render/render_perf.h"
#include "effect/render/render_stabilize.h"
#include "effect/render/render_stages.h"
#include "effect/render/render_zerirora.h"
#include "model/region_wire_cache.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/parallel_range.h"
#include "src/render_context.h"
#include "uv/kx2_stabilize.h"
#include "uv/kx2_uv.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/analyze_frame_cache.h"

namespace {

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.f; }

// The input at (ox, oy) inside the output, clipped to both; values that are
// not finite become 0 so that no later stage meets them.
void copy_plate(const hostweave::ImageBuf& in, const hostweave::ImageBuf& out, int ox, int oy) {
    const long x0 = std::max(0L, static_cast<long>(ox)), x1 = std::min<long>(out.width, static_cast<long>(ox) + in.width);
    const long y0 = std::max(0L, static_cast<long>(oy)), y1 = std::min<long>(out.height, static_cast<long>(oy) + in.height);
    if (x0 >= x1 || y0 >= y1) return;
    hostweave::ParallelRange(static_cast<int>(y1 - y0), [&](int r0, int r1) {
        for (long y = y0 + r0; y < y0 + r1; ++y) {
            const hostweave::Pixel* src = in.row(static_cast<int32_t>(y - oy)) + (x0 - ox);
            hostweave::Pixel* dst = out.row(static_cast<int32_t>(y)) + x0;
            for (long x = 0; x < x1 - x0; ++x)
                dst[x] = hostweave::Pixel{finite_or_zero(src[x].r), finite_or_zero(src[x].g),
                                          finite_or_zero(src[x].b), finite_or_zero(src[x].a)};
        }
    });
}

}  // namespace

void Kadrix2Plugin::render(hostweave::RenderContext& ctx) {
    hostweave::ImageBuf in = ctx.input();
    hostweave::ImageBuf out = ctx.output();
    if (!in.valid || !out.valid || !in.usable() || !out.usable()) return;
    kx2::RenderPerf perf;
    struct Flush {
        kx2::RenderPerf& perf;
        ~Flush() { perf.flush(); }
    } flush_on_exit{perf};

    const int ox = ctx.input_offset_x(), oy = ctx.input_offset_y();
    const int display_mode = ctx.get_choice("display_mode");
    if (display_mode == 6 && !ctx.get_bool("texture_render_backplate")) {
        for (int y = 0; y < out.height; ++y) std::fill(out.row(y), out.row(y) + out.width, hostweave::Pixel{});
    } else {
        copy_plate(in, out, ox, oy);
    }

    const bool show_mesh = ctx.get_bool("show_mesh");
    const bool seg_solo = ctx.get_bool("seg_solo");
    std::shared_ptr<kx2::AnalyzeFrameCache> frame_cache;
    if (auto* block = static_cast<InstanceData*>(ctx.instance_data_raw())) frame_cache = std::atomic_load(&block->frame_cache);
    if (kx2::draw_render_debug_views(ctx, out, display_mode, seg_solo, frame_cache.get(), ox, oy)) return;

    const bool beauty = ctx.get_bool("beauty_enable");
    const int uv_mode = ctx.get_choice("uvproj_mode");
    const bool stabilize = ctx.get_bool("stabilize_head");
    // Switched off: the next time it is on starts from a fresh reference.
    if (!stabilize && ctx.instance_data_raw() != nullptr) kx2::forget_stabilize_reference(ctx.instance_data_raw());
    const bool reshape = kx2::reshape_active(ctx, uv_mode);
    kx2::kx2_capture_render_once(ctx, uv_mode, beauty, stabilize, show_mesh);
    const bool was_ready = kx2::g_vez_model_ready.load(std::memory_order_acquire);
    {
        uint32_t tag = 0;
        kx2::VezRecord probe;
        kx2::read_render_pose_record(ctx, probe, &tag);
        // From this render's own parameter values: the effect's cached ones
        // belong to a button or edit call, which the host may be running on
        // another thread meanwhile (filling or clearing them).
        const bool ortho_hint = [&] {
            const int s = ctx.get_choice("corr_source"), c = ctx.get_choice("camera_model");
            return (s >= 1 && s <= 4) || c == 1;
        }();
        kx2::kx2_stamp_crash_context(ctx, ortho_hint, was_ready, tag == kx2::kVezArbTag);
    }
    // Pins or the face being edited: the viewer needs this frame's head.
    const bool viewer_editing = ctx.get_bool("pin_edit") || ctx.get_bool("fc_edit");
    if (!(show_mesh || display_mode == 6 || display_mode == 8 || uv_mode != 0 || beauty || stabilize || reshape ||
          viewer_editing))
        return;

    kx2::ensure_vez_model_loaded();
    const bool uv_on = uv_mode == 1 || uv_mode == 2;
    if (!kx2::g_vez_model_ready.load(std::memory_order_acquire)) {
        kx2_render_diag("skip: vez not loaded");
        if (uv_on) kx2::kx2_capture_uvproj_once("skip_vez_not_loaded", uv_mode, false, false, nullptr, false);
        return;
    }
    const kx2::VezModel& model = kx2::g_vez_model;
    const bool ae = host_build() == kx2::HostBuild::AfterEffects;
    kx2::RenderFrameGeometry g;
    std::string reason;
    if (!kx2::read_render_frame_records(ctx, model, ae, g, &reason)) {
        kx2_render_diag(reason.c_str());
        if (uv_on) kx2::kx2_capture_uvproj_once("skip_no_vez_data", uv_mode, true, false, nullptr, false);
        return;
    }
    if (g.record.neck_t[0] != 0.0 || g.record.neck_t[1] != 0.0 || g.record.neck_t[2] != 0.0) kx2_pin_weights_on();

    perf.begin(out.width, out.height);
    kx2::apply_render_pose_override(ctx, model, g);
    perf.mark("pose");
    kx2::apply_expression_adjustments(ctx, g.record);
    g.base_record = g.record;
    g.base_identity = g.identity;
    kx2::apply_render_face_controls(ctx, g);
    kx2::build_render_shape_and_shelf(ctx, model, g);
    perf.mark("shape_shelf");
    kx2::pose_render_vertices(ctx, model, g);
    publish_view_snapshot(ctx, g);  // the viewer overlay's copy of this frame (pins)
    // In After Effects the viewer draws the wire itself while editing.
    const bool viewer_wire = ae && viewer_editing && show_mesh && display_mode == 0 && uv_mode != 1 &&
                             ctx.instance_data_raw() != nullptr;
    kx2::project_render_vertices(g);
    perf.mark("verts");
    kx2::RenderZerirora z;
    kx2::run_zerirora_offsets(ctx, model, g, z);
    perf.mark("zerirora");
    kx2::derive_render_points(ctx, g);

    // Destroyed last of all: warps the finished output.
    kx2::StabilizeGuard stabilizer;
    if (stabilize && uv_mode != 1) stabilizer = kx2::make_render_stabilizer(ctx, out, model, g);

    bool atlas_output = false;
    if (uv_mode != 0) {
        const bool new_way = ctx.get_choice("pose_rebuild") != 0;
        atlas_output = kx2::run_uv_projection(ctx, out, model, g.screen.data(), g.cam_f.data(), kx2::kVezVerts,
                                              new_way ? 0 : ox, new_way ? 0 : oy, uv_mode, &perf.uv);
        if (uv_on)
            kx2::kx2_capture_uvproj_once(atlas_output ? "ok" : "run_returned_false", uv_mode, true, true, &perf.uv,
                                         atlas_output);
    }
    perf.mark("uv");
    if (uv_mode == 1) kx2::run_atlas_occlusion(ctx, out, model, g, z);
    perf.mark("occl");
    if (beauty) kx2::run_beauty_stage(ctx, out, model, g, atlas_output);
    perf.mark("beauty");
    const bool regrain = beauty_regrain();
    if (uv_mode == 2 || regrain) kx2::run_grain_stage(ctx, out, regrain);
    perf.mark("grain");
    if (reshape) {
        kx2::run_reshape_stage(ctx, out, model, g);
        perf.mark("reshape");
    }
    kx2::draw_render_overlays(ctx, out, model, g, z, atlas_output, viewer_wire);
    perf.mark("mesh");
}
