/*
 * Draws the mesh and a texture layer over a black 160 x 120 frame and counts the pixels that
 * changed. Each test sets up a context, has frame store a record in it and build the geometry,
 * then passes both to a draw function that writes into the context's own pixels. The checks use
 * ranges instead of exact images, so they hold as long as the head is visibly covered.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/region_wire_cache.h"
#include "effect/render/render_frame_geometry.h"
#include "effect/render/render_overlays.h"
#include "effect/records/vez_records.h"
#include "fake_render_context.h"
#include "render_test_head.h"

namespace {

// The frame starts as opaque black and is both input and output. The layer is a solid green 16 x
// 16 image that is handed out only while the layer flag is set.
class Ctx : public kx2test::FakeRenderContext {
public:
    std::vector<hostweave::Pixel> px = std::vector<hostweave::Pixel>(160 * 120, hostweave::Pixel{0, 0, 0, 1});
    std::vector<hostweave::Pixel> tex = std::vector<hostweave::Pixel>(16 * 16, hostweave::Pixel{0, 1, 0, 1});
    std::map<std::string, int> choices;
    bool layer = false;
    Ctx() {
        in_buf = out_buf = hostweave::ImageBuf::wrap(px.data(), 160, 120, 160);
        bools["show_mesh"] = true;
        bools["mesh_hide_backfaces"] = true;
        floats["mesh_opacity"] = 100;
        floats["mesh_wire_thickness"] = 1;
        floats["mesh_vertex_size"] = 0.2;
        colors["mesh_color"] = {1, 0, 1, 1};
    }
    int get_choice(const std::string& id) override {
        auto it = choices.find(id);
        return it == choices.end() ? 0 : it->second;
    }
    hostweave::ImageBuf get_layer(const std::string& id) override {
        // An empty buffer stands for a layer that is not connected.
        return layer && id == "zone_layer" ? hostweave::ImageBuf::wrap(tex.data(), 16, 16, 16) : hostweave::ImageBuf{};
    }
};

// The head facing the camera, centred in a 160 x 120 frame.
kx2::RenderFrameGeometry frame(Ctx& ctx, const kx2::VezModel& m) {
    kx2::VezRecord rec;
    rec.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};
    rec.t = {0, 0.25, 0.9};
    ctx.arb["vez_data"] = kx2::encode_vez_record(rec);
    ctx.choices["pose_rebuild"] = 0;
    // Matches the record's depth, so the Old Way override keeps the head at its stored distance.
    ctx.floats["scale"] = 0.9;
    ctx.floats["pitch"] = 180;  // Old Way: a half turn that faces the head to the camera
    ctx.floats["pos_sensitivity"] = 0;
    kx2::RenderFrameGeometry g;
    EXPECT_TRUE(kx2::build_render_frame_geometry(ctx, m, false, g, nullptr));
    return g;
}

// Counts pixels with any colour, which on a black plate are the painted ones; alpha is left out
// because it starts at 1.
int changed(const Ctx& ctx) {
    int n = 0;
    for (const auto& p : ctx.px) n += (p.r != 0 || p.g != 0 || p.b != 0) ? 1 : 0;
    return n;
}

TEST(RenderOverlays, WireframeAndDotsDrawOnTheHead) {
    KX2_REQUIRE_HEAD(m);
    kx2::RegionWireCache cache;
    // Built once from the model and shared by the three contexts below, since it does not depend
    // on the pose.
    kx2::build_region_wire_cache(*m, cache);
    Ctx ctx;
    const kx2::RenderFrameGeometry g = frame(ctx, *m);
    EXPECT_GT(kx2::draw_plate_mesh_overlay(ctx, ctx.out_buf, *m, cache, g), 10);
    const int wire = changed(ctx);
    EXPECT_GT(wire, 100);

    // A fresh context gives a black frame again, so the wire drawn above is not counted as dots.
    Ctx dots;
    dots.choices["display_mode"] = 1;
    dots.floats["mesh_vertex_every_n"] = 0;
    const kx2::RenderFrameGeometry g2 = frame(dots, *m);
    const int n = kx2::draw_plate_mesh_overlay(dots, dots.out_buf, *m, cache, g2);
    EXPECT_GT(n, 100);
    EXPECT_GT(changed(dots), 50);
    // A dot radius of 0.2 is raised to 0.5: one pixel a dot, shared where dots meet.
    EXPECT_LE(changed(dots), n);

    Ctx off;
    off.bools["show_mesh"] = false;
    const kx2::RenderFrameGeometry g3 = frame(off, *m);
    EXPECT_EQ(kx2::draw_plate_mesh_overlay(off, off.out_buf, *m, cache, g3), 0);
    EXPECT_EQ(changed(off), 0);
}

TEST(RenderOverlays, AddTextureNeedsALayer) {
    KX2_REQUIRE_HEAD(m);
    Ctx ctx;
    ctx.choices["display_mode"] = 6;
    const kx2::RenderFrameGeometry g = frame(ctx, *m);
    EXPECT_EQ(kx2::draw_add_texture(ctx, ctx.out_buf, *m, g), 0);
    EXPECT_EQ(changed(ctx), 0);
    // The same context continues with its frame still black, so the green counted below comes from
    // this second call alone.
    ctx.layer = true;
    const int wrote = kx2::draw_add_texture(ctx, ctx.out_buf, *m, g);
    EXPECT_GT(wrote, 100);
    int green = 0;
    // The layer is opaque pure green, so a value this close to 1 shows that its colour arrives
    // almost unmixed.
    for (const auto& p : ctx.px) green += p.g > 0.99f ? 1 : 0;
    EXPECT_GT(green, 100);
}

}  // namespace
