/*
 * Draws what goes on top of the finished image stages: the mesh as wire or dots, the Add Texture
 * layer, and last the Zerirora overlay. For a plate output, overlay_points first turns the frame
 * geometry into screen and camera points, which are then tested for depth and blended into the
 * output pixels. For an atlas output the mesh goes through draw_uv_mesh instead and Add Texture is
 * skipped. Drawing changes the output in place and leaves the frame geometry as it was, and each
 * plate drawing sends a diagnostic line.
 */
#include "effect/render/render_overlays.h"

#include <algorithm>
#include <cmath>

#include "beauty/beauty_zones.h"
#include "effect/render/add_texture.h"
#include "effect/render/mesh_wire_overlay.h"
#include "effect/render/plate_projection.h"
#include "model/region_wire_cache.h"
#include "model/vez_model.h"
#include "model/vez_globals.h"
#include "effect/render/render_perf.h"
#include "effect/render/render_zerirora.h"
#include "uv/kx2_uv.h"
#include "uv/kx2_uv_gpu.h"
#include <cstdio>
#include "src/render_context.h"

namespace kx2 {

namespace {

// Two floats per vertex in screen and three in cam, with the same vertex order. A push above zero
// makes the texture drawing use a larger depth bias.
struct OverlayPoints {
    std::vector<float> screen, cam;
    double push = 0.0;
};

// Starts from the buffer points and applies the layer offset and row order itself, so it does not
// use g.screen. A flip of 0 means the rows are not reversed; otherwise it is the output height.
OverlayPoints overlay_points(hostweave::RenderContext& ctx, const hostweave::ImageBuf& output,
                             const RenderFrameGeometry& g) {
    OverlayPoints p;
    const int flip = ctx.output_y_up() ? output.height : 0;
    vez_overlay_screen_verts(g.cam, g.buffer, g.cam_f, g.ortho, g.pw, g.ph, g.par, g.has_camera ? &g.camera : nullptr,
                             static_cast<float>(g.dsx), static_cast<float>(g.dsy),
                             static_cast<float>(ctx.input_offset_x() - ctx.output_origin_x()),
                             static_cast<float>(ctx.input_offset_y() - ctx.output_origin_y()), p.screen, p.cam, p.push,
                             flip);
    return p;
}

// The parameter is a percentage, so 50 gives 0.5. A value that is not finite gives 0, which makes
// the overlay invisible.
float opacity_of(hostweave::RenderContext& ctx) {
    const double o = ctx.get_float("mesh_opacity") / 100.0;
    return std::isfinite(o) ? static_cast<float>(std::clamp(o, 0.0, 1.0)) : 0.f;
}

// draw_plate_mesh_overlay with the frame's overlay points already made.
int draw_plate_mesh_at(hostweave::RenderContext& ctx, const hostweave::ImageBuf& output, const VezModel& model,
                       const RegionWireCache& cache, const OverlayPoints& p) {
    // The result is the number of edges drawn in mode 0 and of dots in mode 1; 0 also covers a
    // hidden mesh or another display mode.
    if (!output.usable()) return 0;
    const int mode = ctx.get_choice("display_mode");
    if (!ctx.get_bool("show_mesh") || (mode != 0 && mode != 1)) return 0;
    const hostweave::Pixel colour = ctx.get_color("mesh_color");
    const float opacity = opacity_of(ctx);
    // The depth and layer references point into what this lease holds, so it has to live until the
    // drawing is done.
    MeshOverlayLease kept;
    MeshDepth& depth = kept->depth;
    build_mesh_depth(model, p.screen, p.cam, output.width, output.height, depth);

    if (mode == 0) {
        MeshWireLayer& layer = kept->layer;
        const float thick = static_cast<float>(std::max(0.5, ctx.get_float("mesh_wire_thickness")));
        draw_mesh_wire(model, cache, p.screen, p.cam, depth, thick, ctx.get_bool("mesh_hide_backfaces"), colour.r,
                       colour.g, colour.b, layer);
        composite_mesh_wire(output, layer, opacity);
        return layer.edges_drawn;
    }

    // Vertex dots.
    const double size = ctx.get_float("mesh_vertex_size");
    const float r = static_cast<float>(std::isfinite(size) ? std::clamp(size, 0.5, 100.0) : 0.5);
    const int R = static_cast<int>(std::ceil(r));
    // At least 1, because a step of 0 would never advance the vertex loop.
    const int every = std::max(1, ctx.get_int("mesh_vertex_every_n"));
    const size_t n = std::min(p.screen.size() / 2, p.cam.size() / 3);
    // The region colours are used only when there is one for each vertex that can be drawn;
    // otherwise all dots take mesh_color.
    const bool region_colours = cache.vertex_rgb.size() >= 3 * n && !cache.vertex_rgb.empty();
    int drawn = 0;
    for (size_t v = 0; v < n; v += static_cast<size_t>(every)) {
        if (v < depth.cavity.size() && depth.cavity[v] >= 0.5f) continue;
        const float sx = p.screen[2 * v], sy = p.screen[2 * v + 1];
        // The bound comes before the conversion to int, which is undefined for values that do not
        // fit.
        if (!std::isfinite(sx) || !std::isfinite(sy) || std::fabs(sx) > 1e8f || std::fabs(sy) > 1e8f) continue;
        const int ix = static_cast<int>(sx + 0.5f), iy = static_cast<int>(sy + 0.5f);
        // A centre up to R pixels outside is kept, because part of its dot can still reach into
        // the image.
        if (ix < -R || ix >= output.width + R || iy < -R || iy >= output.height + R) continue;
        // A dot is tested by its centre only: it is dropped when the vertex lies further back than
        // the stored depth plus the tolerance. A centre outside the depth map has nothing to
        // compare with and is drawn untested. The negated comparison also drops a depth that is
        // not a number.
        if (ix >= 0 && iy >= 0 && ix < depth.width && iy < depth.height) {
            const float d = depth.depth[static_cast<size_t>(iy) * static_cast<size_t>(depth.width) + ix];
            if (!(p.cam[3 * v + 2] <= d + depth.tolerance)) continue;
        }
        const float cr = region_colours ? cache.vertex_rgb[3 * v] : colour.r;
        const float cg = region_colours ? cache.vertex_rgb[3 * v + 1] : colour.g;
        const float cb = region_colours ? cache.vertex_rgb[3 * v + 2] : colour.b;
        for (int dy = -R; dy <= R; ++dy) {
            const int y = iy + dy;
            if (y < 0 || y >= output.height) continue;
            for (int dx = -R; dx <= R; ++dx) {
                const int x = ix + dx;
                // Cuts the square down to a disc. With r = 2.5, R is 3: the offset (2, 1) gives 5,
                // within 6.25, and is painted, while (2, 2) gives 8 and is not.
                if (x < 0 || x >= output.width || static_cast<float>(dx * dx + dy * dy) > r * r) continue;
                hostweave::Pixel& px = output.at(x, y);
                px.r = px.r * (1.f - opacity) + cr * opacity;
                px.g = px.g * (1.f - opacity) + cg * opacity;
                px.b = px.b * (1.f - opacity) + cb * opacity;
                px.a = std::min(1.f, px.a + opacity);
            }
        }
        // Counts dots that passed the tests, even if none of their pixels fell inside the image.
        ++drawn;
    }
    return drawn;
}

}  // namespace

int draw_plate_mesh_overlay(hostweave::RenderContext& ctx, const hostweave::ImageBuf& output, const VezModel& model,
                            const RegionWireCache& cache, const RenderFrameGeometry& g) {
    if (!output.usable()) return 0;
    return draw_plate_mesh_at(ctx, output, model, cache, overlay_points(ctx, output, g));
}

int draw_add_texture(hostweave::RenderContext& ctx, const hostweave::ImageBuf& output, const VezModel& model,
                     const RenderFrameGeometry& g) {
    if (!output.usable()) return 0;
    const hostweave::ImageBuf L = ctx.get_layer("zone_layer");
    if (!L.valid || !L.usable()) return 0;
    const OverlayPoints p = overlay_points(ctx, output, g);
    const float opacity = opacity_of(ctx);
    // Clearing waits until the layer is known to be usable, so a missing layer leaves the image as
    // it was.
    if (ctx.get_bool("uvproj_punch_alpha") && ctx.get_bool("texture_render_backplate"))
        for (int y = 0; y < output.height; ++y) std::fill(output.row(y), output.row(y) + output.width, hostweave::Pixel{});

    const std::vector<float> cavity = build_oral_cavity_weights(model);
    TextureMaskWeights w;
    // The weights point into the cavity vector, which must outlive w. A vector shorter than the
    // vertex count is passed as null, so it is not read past its end.
    w.oral_cavity = cavity.size() >= static_cast<size_t>(kVezVerts) ? cavity.data() : nullptr;
    w.eye_sockets = vez_group_weights(model, "eye_sockets");
    w.left_eye = vez_group_weights(model, "left_eye");
    w.right_eye = vez_group_weights(model, "right_eye");
    w.tongue = vez_group_weights(model, "tongue");
    w.skin_exterior = vez_group_weights(model, "skin_exterior");
    // The groups left out when the front sign is worked out. The count of 7 passed below must
    // match this array.
    const float* excl[7] = {w.oral_cavity, w.eye_sockets, w.left_eye, w.right_eye, w.tongue,
                            vez_group_weights(model, "upper_teeth_and_gums"),
                            vez_group_weights(model, "lower_teeth_and_gums")};
    const int n = static_cast<int>(std::min(p.screen.size() / 2, p.cam.size() / 3));
    const float front = vez_mesh_front_sign(p.screen.data(), p.cam.data(), model.triangles, n, w.skin_exterior, excl, 7);
    const float bias = vez_mesh_depth_bias_m(p.cam.data(), n);
    const bool pushed = p.push > 0.0;

    // The texture is drawn into a layer of its own and blended afterwards, so opacity is applied
    // once per pixel even where triangles overlap. layer only wraps this vector's memory.
    std::vector<hostweave::Pixel> layer_px(static_cast<size_t>(output.width) * static_cast<size_t>(output.height));
    const hostweave::ImageBuf layer = hostweave::ImageBuf::wrap(layer_px.data(), output.width, output.height, output.width);
    // For a pushed head the depth bias is tripled, so 0.002 becomes 0.006. The diagnostic line in
    // draw_render_overlays repeats this rule and has to change with it.
    const int wrote = rasterize_vez_texture(layer, p.screen, p.cam, model.triangles, model.triangle_uvs, L, front,
                                            pushed ? 3.f * bias : bias, pushed ? 2.f : 0.f, ctx.output_y_up(), w);
    for (int y = 0; y < output.height; ++y) {
        hostweave::Pixel* row = output.row(y);
        const hostweave::Pixel* lr = layer.row(y);
        for (int x = 0; x < output.width; ++x) {
            // Pixels the texture left practically transparent keep the image below them.
            if (!(lr[x].a > 1e-4f)) continue;
            row[x].r = row[x].r * (1.f - opacity) + lr[x].r * opacity;
            row[x].g = row[x].g * (1.f - opacity) + lr[x].g * opacity;
            row[x].b = row[x].b * (1.f - opacity) + lr[x].b * opacity;
            row[x].a = std::min(1.f, row[x].a + opacity * lr[x].a);
        }
    }
    return wrote;
}

void draw_render_overlays(hostweave::RenderContext& ctx, hostweave::ImageBuf& output, const VezModel& model,
                          const RenderFrameGeometry& g, const RenderZerirora& z, bool atlas_output,
                          bool viewer_draws_wire) {
    const int mode = ctx.get_choice("display_mode");
    const bool show_mesh = ctx.get_bool("show_mesh");
    // While this is set the mesh is skipped, but Add Texture and the Zerirora overlay are still
    // drawn.
    const bool blocked = analyze_blocks_heavy_render();
    // An atlas image is laid out by texture coordinates, so points projected into the plate would
    // not line up with it. This branch therefore handles the mesh itself and returns.
    if (atlas_output) {
        if (!blocked && show_mesh && (mode == 0 || mode == 1)) {
            const hostweave::Pixel c = ctx.get_color("mesh_color");
            // A value that is not finite falls back to the lower limit.
            auto at_least = [](double v, double lo) { return std::isfinite(v) ? std::max(v, lo) : lo; };
            draw_uv_mesh(ctx, output, model, mode, c.r, c.g, c.b, opacity_of(ctx),
                         static_cast<float>(at_least(ctx.get_float("mesh_vertex_size"), 0.5)),
                         static_cast<float>(at_least(ctx.get_float("mesh_wire_thickness"), 0.5)),
                         std::max(1, ctx.get_int("mesh_vertex_every_n")));
        }
        if (mode == 6) kx2_render_diag("Add Texture skipped on Unwrap (screen-space overlay)");
        draw_zerirora_overlay(ctx, output, model, g, z);
        return;
    }
    // When the viewer draws the wire, it is left out here so that it does not appear twice. This
    // block and the mode 6 block below cannot both run in one call.
    if (!blocked && !viewer_draws_wire && show_mesh && (mode == 0 || mode == 1)) {
        // One set of points for the drawing and its diagnostic line.
        const OverlayPoints p = overlay_points(ctx, output, g);
        const int drawn = draw_plate_mesh_at(ctx, output, model, g_region_wire, p);
        int in = 0, nan = 0;
        // The box starts inside out so that the first finite point sets all four sides. If no
        // point is finite, the line shows these starting values.
        float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
        for (size_t i = 0; i + 1 < p.screen.size(); i += 2) {
            const float x = p.screen[i], y = p.screen[i + 1];
            if (!std::isfinite(x) || !std::isfinite(y)) {
                ++nan;
                continue;
            }
            // Counts points inside the image, without regard to depth or to mesh_vertex_every_n,
            // so it can differ widely from the drawn count.
            if (x >= 0 && x < output.width && y >= 0 && y < output.height) ++in;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        char line[256];
        std::snprintf(line, sizeof line,
                      "mesh tz=%.3f zpush=%.1f plate=%dx%d origin=%d,%d out=%dx%d in=%d nan=%d draw=%d "
                      "bbox=[%.0f..%.0f, %.0f..%.0f]",
                      g.record.t[2], p.push, g.pw, g.ph, ctx.output_origin_x(), ctx.output_origin_y(), output.width,
                      output.height, in, nan, drawn, x0, x1, y0, y1);
        kx2_render_diag(line);
    }
    if (mode == 6) {
        const hostweave::ImageBuf L = ctx.get_layer("zone_layer");
        // draw_add_texture makes the same check and would return 0; testing here lets the log tell
        // a missing layer from a texture that covered no pixels.
        if (!L.valid || !L.usable()) {
            kx2_render_diag("Add Texture: no layer connected (or checkout failed)");
        } else {
            const int wrote = draw_add_texture(ctx, output, model, g);
            const OverlayPoints p = overlay_points(ctx, output, g);
            const float bias = vez_mesh_depth_bias_m(p.cam.data(), static_cast<int>(p.cam.size() / 3));
            char line[256];
            std::snprintf(line, sizeof line,
                          "Add Texture: layer %dx%d opacity=%.2f zpush=%.1f backplate=%d punch=%d wrote=%d "
                          "zbias=%.4f uv_rows=%d",
                          L.width, L.height, opacity_of(ctx), p.push, ctx.get_bool("texture_render_backplate") ? 1 : 0,
                          ctx.get_bool("uvproj_punch_alpha") ? 1 : 0, wrote, p.push > 0.0 ? 3.f * bias : bias,
                          static_cast<int>(model.triangle_uvs.rows()));
            kx2_render_diag(line);
        }
    }
    // Comes last because Add Texture may clear the whole image first, which would wipe out an
    // overlay drawn earlier.
    draw_zerirora_overlay(ctx, output, model, g, z);
}

}  // namespace kx2
