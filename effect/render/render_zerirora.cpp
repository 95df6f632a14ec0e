/*
 * Shifts the projected head by the offsets of an analysed fold cache and draws the views that
 * explain the result. run_zerirora_offsets comes first: it decodes the cache, moves g.p640 in
 * place and leaves the renderer, the frame and the unshifted points in RenderZerirora. The atlas
 * and overlay functions then read that struct instead of decoding again. Its state is 1 when the
 * feature is on but no offsets were applied, and 2 once they were. Missing or mismatched data ends
 * a step early, mostly with a diagnostic, and leaves the picture as it was.
 */
#include "effect/render/render_zerirora.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "effect/kadrix2_plugin.h"
#include "effect/render/plate_projection.h"
#include "effect/render/render_perf.h"
#include "effect/render/uv_address_table.h"
#include "model/vez_groups.h"
#include "model/vez_model.h"
#include "src/render_context.h"
#include "src/text_draw.h"
#include "zerirora/analyze_frame_cache.h"
#include "zerirora/at_renderer_cache.h"
#include "zerirora/zerirora_render_helpers.h"

namespace kx2 {

namespace {

constexpr int kVerts = kVezVerts;

// The state is a 16-byte header of four 4-byte fields, copied out one by one with memcpy so that
// alignment does not matter. The cache counts only if it matches that header, which rejects a
// header and cache from different runs.
bool embedded_fold(hostweave::RenderContext& ctx, at::ZeriroraStateArb& state, std::vector<uint8_t>& cache) {
    uint8_t raw[16] = {};
    if (!ctx.get_arbitrary_raw("zerirora_state", raw, sizeof raw)) return false;
    std::memcpy(&state.tag, raw, 4);
    std::memcpy(&state.version, raw + 4, 4);
    std::memcpy(&state.byte_count, raw + 8, 4);
    std::memcpy(&state.hash, raw + 12, 4);
    if (!ctx.get_arbitrary_data("zerirora_cache", cache)) return false;
    return at::ZeriroraStateMatches(state, cache.data(), cache.size());
}


}  // namespace

ZeriroraViz zerirora_viz(const RenderZerirora& z) {
    ZeriroraViz v;
    v.state = z.state;
    v.frame = z.frame;
    v.frame_count = z.frame_count;
    v.max_offset = z.max_offset;
    v.chin_dy = z.chin_dy;
    v.chin_count = z.chin_count;
    return v;
}

// Everything is checked before g.p640 is touched, so an early return leaves the projected points
// whole. It must run once per frame geometry, since a second call would add the offsets again.
void run_zerirora_offsets(hostweave::RenderContext& ctx, const VezModel& model, RenderFrameGeometry& g,
                          RenderZerirora& z) {
    const bool enabled = ctx.get_bool("at_enable");
    const int uv_mode = ctx.get_choice("uvproj_mode");
    // With the feature off, the atlas occlusion view still needs the decoded cache, so the work
    // goes on as far as fetching the renderer.
    if (!enabled && !(uv_mode == 1 && ctx.get_bool("uvproj_show_occlusion"))) return;
    at::ZeriroraStateArb state;
    std::vector<uint8_t> cache;
    const bool valid = embedded_fold(ctx, state, cache);
    at::FoldParams params;
    const double falloff = ctx.get_float("at_falloff_mm"), smooth = ctx.get_float("at_smoothing");
    const double strength = ctx.get_float("at_strength");
    if (std::isfinite(falloff)) params.falloff = static_cast<float>(falloff);
    // The clamp comes before the cast because converting an out-of-range double to an integer is
    // undefined. The fraction is dropped: 2.9 gives 2 iterations.
    if (std::isfinite(smooth)) params.smooth_iters = static_cast<int32_t>(std::clamp(smooth, -1e6, 1e6));
    if (std::isfinite(strength)) params.strength = static_cast<float>(strength);
    if (valid) z.renderer = get_at_renderer(params, state, cache.data(), cache.size());
    if (!enabled) return;
    z.state = 1;
    if (!z.renderer) {
        kx2_render_diag("Zerirora enable: no fold cache (run Analyze Zerirora)");
        return;
    }
    const at::FoldRenderer& fr = z.renderer->renderer;
    if (!fr.built) {
        kx2_render_diag("Zerirora enable: fold cache invalid");
        return;
    }
    const int f = fr.frame_index(ctx.current_time(), ctx.time_step());
    std::vector<float> lifted;
    const float* source = g.p640.data();
    size_t points = g.p640.size() / 2;
    // A cache made on a subdivided mesh needs the points of that denser mesh, so the current ones
    // are lifted first, two values per vertex.
    if (z.renderer->subdiv) {
        z.renderer->subdiv->lift(g.p640.data(), 2, lifted);
        source = lifted.data();
        points = lifted.size() / 2;
    }
    // The cache must describe exactly the points passed to it. The kVerts tests protect the loop
    // below, which indexes both the offsets and g.p640 up to that count.
    if (fr.verts <= 0 || static_cast<size_t>(fr.verts) != points || points < static_cast<size_t>(kVerts) ||
        g.p640.size() < 2 * static_cast<size_t>(kVerts)) {
        kx2_render_diag("Zerirora enable: fold cache invalid");
        return;
    }
    std::vector<float> offsets(2 * points, 0.f);
    fr.Offset(f, params, offsets.data(), source, nullptr);
    // The copy must precede the loop that moves the points: the overlay draws its sticks from
    // these positions and the bounding box below measures them.
    z.p640_before = g.p640;
    float max_off = 0.f;
    double chin_sum = 0.0;
    int chin_n = 0;
    const float* chin = vez_group_weights(model, "chin_region");
    // Only the first kVerts offsets are applied, so a lifted mesh has to keep the original
    // vertices first and in order. A non-finite offset leaves its coordinate where it was.
    for (int v = 0; v < kVerts; ++v) {
        float dx = offsets[2 * v], dy = offsets[2 * v + 1];
        if (!std::isfinite(dx)) dx = 0.f;
        if (!std::isfinite(dy)) dy = 0.f;
        g.p640[2 * v] += dx;
        g.p640[2 * v + 1] += dy;
        // This tracks the largest shift along either axis, not the length: an offset of (3, -4)
        // counts as 4, not 5.
        max_off = std::max(max_off, std::max(std::fabs(dx), std::fabs(dy)));
        if (chin != nullptr && chin[v] > 0.25f) {
            chin_sum += dy;
            ++chin_n;
        }
    }
    z.state = 2;
    z.frame = f;
    z.frame_count = fr.frames;
    z.max_offset = max_off;
    // The mean is signed, so chin vertices moving up and down cancel out.
    z.chin_dy = chin_n > 0 ? static_cast<float>(chin_sum / chin_n) : 0.f;
    z.chin_count = chin_n;

    std::vector<float> buf;
    // Unit scale factors give full-resolution pixels, so the reported box does not change with the
    // preview resolution.
    vez_640_to_buffer(z.p640_before, g.pw, g.ph, g.par, 1.f, 1.f, buf);
    float x0 = 1e30f, y0 = 1e30f, x1 = -1e30f, y1 = -1e30f;
    for (size_t i = 0; i + 1 < buf.size(); i += 2) {
        if (!std::isfinite(buf[i]) || !std::isfinite(buf[i + 1])) continue;
        x0 = std::min(x0, buf[i]);
        x1 = std::max(x1, buf[i]);
        y0 = std::min(y0, buf[i + 1]);
        y1 = std::max(y1, buf[i + 1]);
    }
    // If no point was finite, x1 stays below x0 and the box is reported as 0 instead of a huge
    // negative size.
    const float bbox = x1 >= x0 ? std::max(x1 - x0, y1 - y0) : 0.f;
    char line[512];
    std::snprintf(line, sizeof line,
                  "Zerirora enable: frame %d/%d, max offset %.3f (640-units) cam=%s plate=%dx%d bbox=%.0f "
                  "bake_verts=%d chin_drop=%.1f aligned[shape=%d shelf=%d zero_expr=%d zero_jaw=%d move=%d "
                  "subdue=%.0f] pose=%s%s",
                  f, fr.frames, max_off, g.ortho ? "ortho" : g.has_camera ? "persp-K" : "persp-default", g.pw, g.ph,
                  bbox, ctx.get_bool("zerirora_bake_verts") ? 1 : 0, ctx.get_float("chin_drop"),
                  g.shape_active ? 1 : 0, g.shelf_active ? 1 : 0, ctx.get_bool("zero_expressions") ? 1 : 0,
                  ctx.get_bool("zero_jaw") ? 1 : 0, ctx.get_choice("facial_movement"), ctx.get_float("expr_subdue"),
                  "baked-per-frame", (f < 0 || f >= fr.frames) ? " -- OUT OF ANALYZED RANGE" : "");
    kx2_render_diag(line);
}

// Works backwards from the atlas: each covered texel is located on the mesh, carried to its place
// on the plate and erased if the hair plane marks that place. plate must hold full-resolution x, y
// pairs for the vertices the table names.
void clear_hair_texels(hostweave::ImageBuf& atlas, bool y_up, const UvAddrTable& table,
                       const std::vector<float>& plate, const HairPlane& hair, int pw, int ph) {
    if (!atlas.usable() || table.side < 2) return;
    const int W = atlas.width, H = atlas.height, A = table.side;
    for (int y = 0; y < H; ++y) {
        // The atlas reads upright: a bottom-up image holds texel row 0 last.
        const int row = y_up ? H - 1 - y : y;
        for (int x = 0; x < W; ++x) {
            hostweave::Pixel& p = atlas.at(x, y);
            if (!(p.a > 0.f)) continue;
            // Stretches the image corner to corner over the table and aims at texel centres: with
            // W = 512 and A = 1024, x = 0 gives 0.5 and x = 511 gives 1023.5. The lower limit of 3
            // avoids dividing by zero on a one-pixel image.
            const float tx = static_cast<float>(x) / (std::max(W, 3) - 1) * (A - 1) + 0.5f;
            const float ty = static_cast<float>(row) / (std::max(H, 3) - 1) * (A - 1) + 0.5f;
            const at::SurfaceAddress a = at::AddressAt(table.table, table.tri_verts.data(), table.tri_count, tx, ty);
            if (!a.valid) continue;
            float px = 0.f, py = 0.f;
            at::Predict(a, plate.data(), px, py);
            if (occseg_plate_is_hair(hair.labels, hair.width, hair.height, hair.crop, hair.source_width,
                                     hair.source_height, px, py, pw, ph))
                p = hostweave::Pixel{};
        }
    }
}

// Hair is removed before the occlusion view is drawn. Erased texels have zero alpha, which the
// tint and the track marks both skip, so the view does not paint over the holes.
void run_atlas_occlusion(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                         const RenderFrameGeometry& g, const RenderZerirora& z) {
    if (!output.usable()) return;
    const int W = output.width, H = output.height;
    // The atlas reads upright in the host: a bottom-up host holds its top
    // row (texel row 0) in the last memory row.
    const bool y_up = ctx.output_y_up();
    const auto atlas_row = [&](int y) { return y_up ? H - 1 - y : y; };
    const at::FoldRenderer* fr = z.renderer ? &z.renderer->renderer : nullptr;
    const at::FoldCache* fc = z.renderer ? &z.renderer->cache : nullptr;
    if (ctx.get_bool("uvproj_hide_hair")) {
        // Without a built renderer the index is -1, which skips the hair step below, as there is
        // no analysed frame to look up.
        const int f = (fr && fr->built) ? fr->frame_index(ctx.current_time(), ctx.time_step()) : -1;
        const int ft = ctx.get_choice("footage_color");
        const auto transform = static_cast<hostweave::SourceColorTransform>(ft == 1 || ft == 2 ? ft : 0);
        auto* block = static_cast<Kadrix2Plugin::InstanceData*>(ctx.instance_data_raw());
        // The atomic load takes a share in the cache, so it stays alive for this call even if
        // another thread replaces the instance's pointer.
        std::shared_ptr<AnalyzeFrameCache> cache = block ? std::atomic_load(&block->frame_cache) : nullptr;
        std::vector<uint8_t> modal;
        int mw = 0, mh = 0, sw = 0, sh = 0;
        float crop[4] = {0, 0, 0, 0};
        const int A = (fc && !fc->atlas_mask.empty() && fc->atlas_side > 0) ? fc->atlas_side : 1024;
        if (cache && f >= 0 && cache->CopyModalFrame(f, transform, modal, mw, mh, sw, sh, crop) && !modal.empty() &&
            ensure_uv_addr(model, A)) {
            const double choke = ctx.get_float("uvproj_hair_choke");
            // The choke is rounded to whole steps, 2.5 becoming 3, after clamping to 0..10000. A
            // non-finite value means none.
            choke_occseg_hair(modal, mw, mh, std::isfinite(choke) ? static_cast<int>(std::clamp(choke, 0.0, 1e4) + 0.5) : 0);
            std::vector<float> plate;
            vez_640_to_buffer(g.p640, g.pw, g.ph, g.par, 1.f, 1.f, plate);
            const std::shared_ptr<const UvAddrTable> table = uv_addr_snapshot();
            // The side is tested again on the snapshot itself, because the shared table is fetched
            // separately from the call that prepared it.
            if (table && table->side == A) {
                const HairPlane hair{modal.data(), mw, mh, sw, sh, {crop[0], crop[1], crop[2], crop[3]}};
                clear_hair_texels(output, y_up, *table, plate, hair, g.pw, g.ph);
            }
        }
    }
    if (!ctx.get_bool("uvproj_show_occlusion")) return;
    bool drew = false;
    if (fc && !fc->atlas_mask.empty()) {
        const int A = fc->atlas_side;
        if (A > 0 && fc->atlas_mask.size() == static_cast<size_t>(A) * A) {
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    hostweave::Pixel& p = output.at(x, y);
                    if (!(p.a > 0.f)) continue;
                    // Picks the nearest mask cell: with H = 512 and A = 1024, texel row 100 gives
                    // 100 / 511 * 1023 + 0.5 = 200.7, so cell 200.
                    const float v = static_cast<float>(atlas_row(y)) / (std::max(H, 3) - 1);
                    const int r = std::clamp(static_cast<int>(v * (A - 1) + 0.5f), 0, A - 1);
                    const int c = std::clamp(static_cast<int>(static_cast<float>(x) / (std::max(W, 3) - 1) * (A - 1) + 0.5f), 0, A - 1);
                    if (fc->atlas_mask[static_cast<size_t>(r) * A + c] != 0) continue;
                    // A zero mask cell is blended halfway to red at the pixel's own alpha. With a
                    // = 1, (0.2, 0.6, 0.4) becomes (0.6, 0.3, 0.2), and coverage does not change.
                    p.r = 0.5f * p.r + 0.5f * p.a;
                    p.g *= 0.5f;
                    p.b *= 0.5f;
                }
            drew = true;
        }
        const int F = fc->frames, N = fc->tracks;
        const size_t fn = static_cast<size_t>(std::max(F, 0)) * static_cast<size_t>(std::max(N, 0));
        const int f = fr ? fr->frame_index(ctx.current_time(), ctx.time_step()) : -1;
        // The array sizes are checked against the frame and track counts before indexing, and a
        // frame outside the analysed range draws no marks.
        if (F > 0 && N > 0 && fc->vis.size() == fn && fc->birth.size() == 2 * static_cast<size_t>(N) &&
            fc->offset.size() == 2 * fn && f >= 0 && f < F) {
            const float den = static_cast<float>(std::max(A, 3) - 1);
            for (int j = 0; j < N; ++j) {
                // Entries are stored frame by frame: with 500 tracks, track 7 of frame 3 is entry
                // 1507, and its offset pair starts at 3014.
                const size_t k = static_cast<size_t>(f) * N + j;
                if (fc->vis[k] != 0) continue;
                const float u = (fc->birth[2 * j] + fc->offset[2 * k]) / den;
                const float v = (fc->birth[2 * j + 1] + fc->offset[2 * k + 1]) / den;
                // The range test keeps the integer conversions below defined. Points just off the
                // atlas pass it and are clipped by the loop limits.
                if (!std::isfinite(u) || !std::isfinite(v) || std::fabs(u) > 1e4f || std::fabs(v) > 1e4f) continue;
                const int cx = static_cast<int>(u * (W - 1) + 0.5f), cy = atlas_row(static_cast<int>(v * (H - 1) + 0.5f));
                for (int y = std::max(0, cy - 1); y <= std::min(H - 1, cy + 1); ++y)
                    for (int x = std::max(0, cx - 1); x <= std::min(W - 1, cx + 1); ++x) {
                        hostweave::Pixel& p = output.at(x, y);
                        // Marks a hidden track in yellow, scaled by alpha to suit the
                        // premultiplied pixel, and only where the atlas is covered.
                        if (p.a > 0.f) p = hostweave::Pixel{p.a, p.a, 0.f, p.a};
                    }
            }
            drew = true;
        }
    }
    if (!drew) kx2_render_diag("Show Occlusion: no Zerirora cache (run Analyze Zerirora)");
}

void draw_zerirora_overlay(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                           const RenderFrameGeometry& g, const RenderZerirora& z) {
    if (ctx.get_choice("display_mode") != 8 || !output.usable()) return;
    const int uv_mode = ctx.get_choice("uvproj_mode");
    const at::FoldCache* fc = z.renderer ? &z.renderer->cache : nullptr;
    if (uv_mode == 1) {
        const int F = z.renderer ? z.renderer->renderer.frames : 0;
        const size_t N = fc ? static_cast<size_t>(std::max(fc->tracks, 0)) : 0;
        // The tracks are drawn only if offsets were applied this frame and the arrays have the
        // exact size for the frame index used on them.
        if (fc && N > 0 && z.state == 2 && z.frame >= 0 && z.frame < F && fc->birth.size() == 2 * N &&
            fc->offset.size() == 2 * N * static_cast<size_t>(F)) {
            draw_zerirora_tracks(output, fc->birth.data(), fc->offset.data(), static_cast<int>(N), z.frame,
                                 fc->atlas_side, ctx.output_y_up());
        }
    } else if (z.state == 2 && z.p640_before.size() >= 2 * static_cast<size_t>(kVerts) &&
               g.screen.size() >= 2 * static_cast<size_t>(kVerts)) {
        std::vector<float> from;
        // This time the downsampling factors are passed, because the sticks must start in the same
        // pixels as g.screen, where they end.
        vez_640_to_buffer(z.p640_before, g.pw, g.ph, g.par, static_cast<float>(g.dsx), static_cast<float>(g.dsy), from);
        const float offx = static_cast<float>(ctx.input_offset_x() - ctx.output_origin_x());
        const float offy = static_cast<float>(ctx.input_offset_y() - ctx.output_origin_y());
        // Serves as both the switch and the height: 0 means top-down rows, and otherwise heights
        // are measured from the other edge, after the offset is added.
        const int flip = ctx.output_y_up() ? output.height : 0;
        for (size_t i = 0; i + 1 < from.size(); i += 2) {
            from[i] += offx;
            from[i + 1] = flip >= 1 ? flip - (from[i + 1] + offy) : from[i + 1] + offy;
        }
        const float* chin = vez_group_weights(model, "chin_region");
        draw_zerirora_sticks(output, from.data(), g.screen.data(), kVerts, ctx.get_int("mesh_vertex_every_n"), chin);
    }
    // The banner is drawn in both modes, even when no sticks or tracks were, so the user can see
    // which state the feature is in.
    draw_zerirora_banner(output, zerirora_viz(z), ctx.output_y_up());
}

}  // namespace kx2
