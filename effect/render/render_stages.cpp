/*
 * Applies the screen-space stages to an output that already holds the rendered head: zone retouch,
 * grain and face reshape. Each stage reads its own controls from the context when called and
 * rewrites the output in place, so the order of the calls decides what the next one sees. Retouch
 * and reshape take the head from RenderFrameGeometry, while grain compares the output with the
 * input plate. Hosts that store rows bottom-up are handled inside each stage, by turning over rows
 * or point heights. One process-wide flag switches the reshape, and the UV code with it, to the
 * reference path.
 */
#include "effect/render/render_stages.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "beauty/beauty_config.h"
#include "beauty/beauty_zones.h"
#include "beauty/kx2_beauty.h"
#include "beauty/reshape_anatomy.h"
#include "beauty/reshape_apply.h"
#include "beauty/reshape_field.h"
#include "beauty/reshape_handoff.h"
#include "effect/params/zone_config.h"
#include "effect/render/plate_projection.h"
#include "model/vez_model.h"
#include "src/filters_scratch.h"
#include "src/parallel_range.h"
#include "src/render_context.h"
#include "uv/kx2_synthetic_grain.h"
#include "uv/kx2_uv.h"
#include "uv/kx2_uv_gpu.h"
#include "uv/uv_rewrap_grain.h"

namespace kx2 {

namespace {

// A NaN or infinite slider becomes 0, so the stages below receive finite settings whatever an
// expression or key yields.
float fparam(hostweave::RenderContext& ctx, const char* id) {
    const double v = ctx.get_float(id);
    return std::isfinite(v) ? static_cast<float>(v) : 0.f;
}

Rgb8 colour_param(hostweave::RenderContext& ctx, const char* id) {
    const hostweave::Pixel c = ctx.get_color(id);
    return Rgb8{color_channel_byte(c.r), color_channel_byte(c.g), color_channel_byte(c.b)};
}

BeautyGlobalConfig read_beauty_global(hostweave::RenderContext& ctx) {
    BeautyGlobalConfig g;
    g.enable = ctx.get_bool("beauty_enable");
    g.keyer_dark = colour_param(ctx, "beauty_dark_color");
    g.keyer_light = colour_param(ctx, "beauty_light_color");
    g.hue_tol = fparam(ctx, "beauty_hue_tol");
    g.sat_tol = fparam(ctx, "beauty_sat_tol");
    g.light_tol = fparam(ctx, "beauty_light_tol");
    g.keyer_blur = fparam(ctx, "beauty_keyer_blur");
    g.hue_shift = fparam(ctx, "beauty_hue_shift");
    g.sat_shift = fparam(ctx, "beauty_sat_shift");
    g.light_shift = fparam(ctx, "beauty_light_shift");
    g.remove1 = colour_param(ctx, "beauty_remove1_color");
    g.remove1_hue_tol = fparam(ctx, "beauty_rm1_hue_tol");
    g.remove1_sat_tol = fparam(ctx, "beauty_rm1_sat_tol");
    g.remove1_light_tol = fparam(ctx, "beauty_rm1_light_tol");
    g.remove2 = colour_param(ctx, "beauty_remove2_color");
    g.remove2_hue_tol = fparam(ctx, "beauty_rm2_hue_tol");
    g.remove2_sat_tol = fparam(ctx, "beauty_rm2_sat_tol");
    g.remove2_light_tol = fparam(ctx, "beauty_rm2_light_tol");
    g.debug = ctx.get_choice("beauty_debug");
    return g;
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.f; }

}  // namespace

namespace {
// Atomic because render threads read it while another thread may set it.
std::atomic<bool> g_render_reference_paths{false};
}  // namespace

void set_render_reference_paths(bool on) {
    g_render_reference_paths.store(on);
    set_uv_reference_paths(on);
}

// Copies the output into a top-down float buffer, retouches that buffer in place and writes it
// back. With atlas_output the mesh is drawn by its UVs instead of its screen points, and the empty
// texels are kept empty.
void run_beauty_stage(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                      const RenderFrameGeometry& g, bool atlas_output) {
    if (!output.usable()) return;
    const BeautyGlobalConfig global = read_beauty_global(ctx);
    // The global settings are read first because every zone's configuration is built with them at
    // hand.
    std::vector<BeautyZoneConfig> zones(static_cast<size_t>(kBeautyZoneCount));
    for (int z = 0; z < kBeautyZoneCount; ++z) zones[static_cast<size_t>(z)] = read_zone_config(ctx, z, global);
    // The scale needs the full-resolution plate size and the render's downsampling together. The
    // smaller of the two factors is used when they differ.
    set_skin_scale(zones.data(), g.pw, g.ph, static_cast<float>(std::min(g.dsx, g.dsy)));

    const int W = output.width, H = output.height;
    // The pass works top row first: a bottom-up host's rows (the plate, or
    // the upright atlas) are turned over, and the head's screen points with
    // them, so that masks, depth and triangle winding are those of a top-down
    // host.
    const bool flip = ctx.output_y_up();
    // Pooled: a fresh frame-sized block would cost a page fault a page.
    hostweave::filters_detail::Scratch frame(static_cast<size_t>(W) * static_cast<size_t>(H) * 4 * sizeof(float));
    float* const buf = frame.as<float>();
    // The buffer holds four floats per pixel with alpha first (a, r, g, b), unlike Pixel.
    // Non-finite channels are zeroed here so that one bad pixel cannot spread through the blurs
    // and averages of the retouch.
    hostweave::ParallelRange(H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const hostweave::Pixel* row = output.row(flip ? H - 1 - y : y);
            float* d = buf + static_cast<size_t>(y) * W * 4;
            for (int x = 0; x < W; ++x) {
                d[4 * x] = finite_or_zero(row[x].a);
                d[4 * x + 1] = finite_or_zero(row[x].r);
                d[4 * x + 2] = finite_or_zero(row[x].g);
                d[4 * x + 3] = finite_or_zero(row[x].b);
            }
        }
    });
    // Works on a copy because g is shared with the later stages. Points are continuous heights, so
    // they turn about H while rows turn about H - 1: with H = 100, the point 10.5 goes to 89.5 and
    // row 10 goes to row 89, which keeps a point inside its own pixel.
    std::vector<float> screen = g.screen;
    if (flip)
        for (size_t i = 1; i < screen.size(); i += 2) screen[i] = static_cast<float>(H) - screen[i];
    // The count is limited by the shorter of the two arrays, two floats per screen point and three
    // per camera point, so neither is read past its end.
    const int n = static_cast<int>(std::min(g.screen.size() / 2, g.cam_f.size() / 3));
    // The atlas needs its own triangle list, packed together with the UVs it indexes. The plate
    // branch uses the model's triangles and passes no UVs.
    if (atlas_output) {
        std::vector<int> tris;
        std::vector<float> uvs;
        pack_vez_uv_mesh(model, tris, uvs);
        process_all_zones(buf, buf, global, zones.data(), screen.data(), g.cam_f.data(), n,
                          tris.data(), static_cast<int>(tris.size() / 3), W, H, model, true, uvs.data());
    } else {
        // A triangle matrix without exactly three columns counts as no triangles, which keeps the
        // copy below within its bounds.
        const long T = model.triangles.cols() == 3 ? static_cast<long>(model.triangles.rows()) : 0;
        std::vector<int> tris(static_cast<size_t>(3 * T));
        for (long t = 0; t < T; ++t)
            for (int c = 0; c < 3; ++c) tris[static_cast<size_t>(3 * t + c)] = model.triangles(t, c);
        process_all_zones(buf, buf, global, zones.data(), screen.data(), g.cam_f.data(), n,
                          tris.data(), static_cast<int>(T), W, H, model, false, nullptr);
    }
    hostweave::ParallelRange(H, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            hostweave::Pixel* row = output.row(flip ? H - 1 - y : y);
            const float* s = buf + static_cast<size_t>(y) * W * 4;
            for (int x = 0; x < W; ++x) {
                // Texels the unwrap left empty (the eye and mouth holes) stay empty.
                if (atlas_output && !(row[x].a > 0.f)) {
                    // The alpha tested is still the one from before the retouch, since the output
                    // is not written until this loop. The negated comparison also catches a NaN
                    // alpha.
                    row[x] = hostweave::Pixel{};
                    continue;
                }
                row[x] = hostweave::Pixel{finite_or_zero(s[4 * x + 1]), finite_or_zero(s[4 * x + 2]),
                                          finite_or_zero(s[4 * x + 3]), finite_or_zero(s[4 * x])};
            }
        }
    });
}

// Mode 1 adds synthetic grain, mode 2 brings back the plate's grain, and other modes leave the
// picture alone. regrain forces mode 1 over the user's choice.
void run_grain_stage(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, bool regrain) {
    const int mode = regrain ? 1 : ctx.get_choice("uvproj_grain_mode");
    const float preserve = fparam(ctx, "uvproj_grain_preserve");
    const float sensitivity = fparam(ctx, "uvproj_grain_sensitivity");
    const bool show_mask = ctx.get_bool("uvproj_show_grain_mask");
    hostweave::ImageBuf input = ctx.input();
    if (!input.usable() || !output.usable()) return;
    const int ox = ctx.input_offset_x(), oy = ctx.input_offset_y();
    // The mask view takes the place of the grain and is available even when no grain mode is
    // chosen. Mode 2 draws its own mask further down, so it is let through.
    if (show_mask && mode != 2) {
        show_rewrap_diff_mask(output, input, ox, oy, sensitivity);
        return;
    }
    if (mode == 2) {
        // A preserve amount of 0.01 or less skips the work, unless the mask is wanted, which does
        // not depend on the amount.
        if (preserve > 0.01f || show_mask)
            reinject_plate_grain(output, input, ox, oy, fparam(ctx, "uvproj_grain_size"), preserve, sensitivity,
                                 show_mask);
        return;
    }
    if (mode != 1) return;
    SyntheticGrainSettings s;
    // The intensity slider is scaled to a tenth: 5 gives 0.5.
    s.intensity = fparam(ctx, "uvproj_sg_intensity") * 0.1f;
    s.size = fparam(ctx, "uvproj_sg_size");
    s.softness = fparam(ctx, "uvproj_sg_softness");
    s.saturation = fparam(ctx, "uvproj_sg_saturation");
    s.amp_r = fparam(ctx, "uvproj_sg_amp_r");
    s.amp_g = fparam(ctx, "uvproj_sg_amp_g");
    s.amp_b = fparam(ctx, "uvproj_sg_amp_b");
    s.size_r = fparam(ctx, "uvproj_sg_size_r");
    s.size_g = fparam(ctx, "uvproj_sg_size_g");
    s.size_b = fparam(ctx, "uvproj_sg_size_b");
    s.colorspace = ctx.get_choice("uvproj_sg_resp_colorspace");
    s.shadow = fparam(ctx, "uvproj_sg_resp_shadow");
    s.mid = fparam(ctx, "uvproj_sg_resp_mid");
    s.hi = fparam(ctx, "uvproj_sg_resp_hi");
    s.midpoint = fparam(ctx, "uvproj_sg_resp_midpoint");
    s.dark_rolloff = fparam(ctx, "uvproj_sg_resp_dark_rolloff");
    s.seed = ctx.get_int("uvproj_sg_seed");
    s.mix = fparam(ctx, "uvproj_sg_mix");
    s.aspect = fparam(ctx, "uvproj_sg_aspect");
    apply_rewrap_synthetic_grain(output, input, ox, oy, sensitivity, s, ctx.current_time(), ctx.frame_rate(),
                                 static_cast<float>(ctx.downsample_x()), static_cast<float>(ctx.pixel_aspect_ratio()));
}

// The guide view alone is enough to run the stage, so the guides can be seen with both amounts at
// zero. Mode 1 turns the reshape off whatever the sliders say.
bool reshape_active(hostweave::RenderContext& ctx, int uvproj_mode) {
    if (!ctx.get_bool("reshape_enable") || uvproj_mode == 1) return false;
    return ctx.get_float("reshape_slim") != 0.0 || ctx.get_float("reshape_chin") != 0.0 ||
           ctx.get_bool("reshape_visualize");
}

void run_reshape_stage(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                       const RenderFrameGeometry& g) {
    const ReshapeAnatomy& anatomy = reshape_anatomy_once(model);
    const ReshapeSettings settings =
        reshape_settings_from([&ctx](const std::string& id) { return ctx.get_float(id); });
    // The record stores the rotation row by row, while Eigen matrices default to column order.
    // Without RowMajor the map would read the transpose, which is the opposite rotation.
    const Eigen::Matrix3d R = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(g.record.R.data());
    const bool y_up = ctx.output_y_up();
    const int H = output.height;
    const CameraK* K = g.has_camera ? &g.camera : nullptr;
    const double weak[3] = {g.record.t[0], g.record.t[1], g.record.t[2]};
    // Moves points from the input layer's pixels to the output's. With an input offset of 0 and an
    // output origin of -20, each point shifts by +20.
    const float offx = static_cast<float>(ctx.input_offset_x() - ctx.output_origin_x());
    const float offy = static_cast<float>(ctx.input_offset_y() - ctx.output_origin_y());
    // The driver's own screen projection of one camera-space point, host rows.
    // Called from the row workers: each thread keeps its own buffers.
    const ReshapeProjector project = [&](const Eigen::Vector3d& p) {
        thread_local VezModel::MatX3d one(1, 3);
        thread_local std::vector<float> p640, buf;
        one.row(0) = p.transpose();
        vez_project_640(one, g.pw, g.ph, g.par, p640, K, g.ortho ? weak : nullptr);
        vez_640_to_buffer(p640, g.pw, g.ph, g.par, static_cast<float>(g.dsx), static_cast<float>(g.dsy), buf);
        // A projection that yields no point is reported as NaN coordinates, so callers of the
        // projector must expect them.
        if (buf.size() < 2) return Eigen::Vector2d(NAN, NAN);
        const double y = buf[1] + offy;
        return Eigen::Vector2d(buf[0] + offx, y_up ? H - y : y);
    };
    const Eigen::MatrixXd V = g.cam;
    const ReshapeFrame frame = make_reshape_frame(anatomy, V, R, model.triangles, project, H, y_up, &g.screen);
    // Kept by the rendering thread: fresh per-pixel planes would cost a page
    // fault a page every frame. Frames above 4K give theirs back.
    thread_local ReshapeField field;
    // Both branches fill the same per-thread field. The usual one hands the old field in, so its
    // planes can be used again.
    if (g_render_reference_paths.load())
        field = build_reshape_field_reference(anatomy, frame, settings, output.width, H);
    else
        build_reshape_field_into(anatomy, frame, settings, output.width, H, field);
    // The warp comes before the overlay, so the guide lines are drawn over the result and are not
    // bent themselves.
    apply_reshape_field(output, field, y_up);
    if (ctx.get_bool("reshape_visualize")) draw_reshape_overlay(output, field, ctx.get_choice("reshape_guide_mode"), y_up);
    // The limit is an area, not a width: 8192 x 2160 is 17,694,720 pixels, above 16,777,216, and
    // releases the planes, while 4096 x 2160 keeps them. The casts keep the product from
    // overflowing int.
    if (static_cast<size_t>(output.width) * static_cast<size_t>(H) > size_t{4096} * 4096) field = ReshapeField{};
}

}  // namespace kx2
