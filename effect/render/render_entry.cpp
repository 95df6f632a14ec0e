// The per-frame render: the plate (or a cleared background for Texture
// without backplate), then, when the frame has a pose record and the head
// model is ready, the head rebuilt from the record and drawn as the mesh
// overlay or Add Texture. Without a record the plate passes through.
#include <algorithm>

#include "effect/kadrix2_plugin.h"
#include "effect/render/pin_weights.h"
#include "model/region_wire_cache.h"
#include "effect/render/render_frame_geometry.h"
#include "effect/render/render_overlays.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "uv/kx2_uv_gpu.h"

namespace {

// The input at (ox, oy) inside the output, clipped to both.
void copy_plate(const hostweave::ImageBuf& in, const hostweave::ImageBuf& out, int ox, int oy) {
    const int x0 = std::max(0, ox), x1 = std::min(out.width, ox + in.width);
    const int y0 = std::max(0, oy), y1 = std::min(out.height, oy + in.height);
    if (x0 >= x1) return;
    for (int y = y0; y < y1; ++y) {
        const hostweave::Pixel* src = in.row(y - oy) + (x0 - ox);
        std::copy(src, src + (x1 - x0), out.row(y) + x0);
    }
}

}  // namespace

void Kadrix2Plugin::render(hostweave::RenderContext& ctx) {
    hostweave::ImageBuf in = ctx.input();
    hostweave::ImageBuf out = ctx.output();
    if (!in.valid || !out.valid || !in.usable() || !out.usable()) return;
    const int display_mode = ctx.get_choice("display_mode");
    if (display_mode == 6 && !ctx.get_bool("texture_render_backplate")) {
        for (int y = 0; y < out.height; ++y) std::fill(out.row(y), out.row(y) + out.width, hostweave::Pixel{});
    } else {
        copy_plate(in, out, ctx.input_offset_x(), ctx.input_offset_y());
    }

    const bool show_mesh = ctx.get_bool("show_mesh");
    if (!show_mesh && display_mode != 6) return;
    kx2::ensure_vez_model_loaded();
    if (!kx2::g_vez_model_ready.load(std::memory_order_acquire)) return;
    const kx2::VezModel& model = kx2::g_vez_model;
    {
        // A record that moves the neck needs the body-pin skinning weights.
        kx2::VezRecord rec;
        if (kx2::read_render_pose_record(ctx, rec, nullptr) &&
            (rec.neck_t[0] != 0.0 || rec.neck_t[1] != 0.0 || rec.neck_t[2] != 0.0))
            kx2_pin_weights_on();
    }
    kx2::RenderFrameGeometry g;
    if (!kx2::build_render_frame_geometry(ctx, model, host_build() == kx2::HostBuild::AfterEffects, g, nullptr))
        return;
    if (!kx2::analyze_blocks_heavy_render()) kx2::draw_plate_mesh_overlay(ctx, out, model, kx2::g_region_wire, g);
    if (display_mode == 6) kx2::draw_add_texture(ctx, out, model, g);
}
