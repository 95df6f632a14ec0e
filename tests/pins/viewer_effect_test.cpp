// The effect's viewer: the snapshot render publishes (drawn exactly where the
// overlay puts the pins), the person pick drawn and clicked at the same
// scale, Escape, and the pick screen as OpenGL calls of the OpenFX overlay.
#include <gtest/gtest.h>

#include "tests/pins/global_head.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effect/kadrix2_plugin.h"
#include "effect/records/vez_records.h"
#include "model/vez_globals.h"
#include "model/vez_model_hooks.h"
#include "pins/pin_deformer.h"
#include "pins/pin_pose_solve.h"
#include "pins/pin_record.h"
#include "pins/view_store.h"
#include "pins/viewer_geometry.h"
#include "src/ofx/overlay.h"
#include "src/overlay_host.h"
#include "tests/effect/fake_render_context.h"

using namespace kx2::pins;

namespace {


// Render context over its own pixel vectors, with a flat grey input, the mesh switched on and a
// solved head stored as a record. The tests assign inst and time before a render; the address in
// inst is also the key under which they look up the published snapshot.
class Ctx : public kx2test::FakeRenderContext {
public:
    std::vector<hostweave::Pixel> in_px, out_px;
    void* inst = nullptr;
    double time = 0.0;
    // The image buffers are built from raw pointers into the two vectors, so the vectors get their
    // full size here and must not be resized afterwards.
    Ctx(int w, int h) : in_px(static_cast<size_t>(w * h), hostweave::Pixel{0.25f, 0.25f, 0.25f, 1}),
                        out_px(static_cast<size_t>(w * h)) {
        in_buf = hostweave::ImageBuf::wrap(in_px.data(), w, h, w);
        out_buf = hostweave::ImageBuf::wrap(out_px.data(), w, h, w);
        bools["show_mesh"] = true;
        floats["mesh_opacity"] = 100;
        floats["mesh_wire_thickness"] = 1;
        colors["mesh_color"] = {1, 0, 1, 1};
        kx2::VezRecord rec;
        // A half turn about the X axis: x keeps its sign, y and z flip. The pitch of 180 set below
        // is the same turn.
        rec.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};
        rec.t = {0, 0.25, 0.9};
        arb["vez_data"] = kx2::encode_vez_record(rec);
        floats["scale"] = 0.9;
        floats["pitch"] = 180;
    }
    void* instance_data_raw() override { return inst; }
    double current_time() override { return time; }
};

// Parameter access of an overlay call, over maps.
struct FakeOverlayHost : hostweave::OverlayHost {
    // Writes land in the same map that reads come from, so a test can check afterwards what the
    // plugin wrote. An id that was not set reads as false and leaves the caller's value untouched.
    std::map<std::string, double> values;
    std::map<std::string, std::vector<uint8_t>> arbs;
    double t = 0.0;
    double time() override { return t; }
    bool read_value(const std::string& id, double& v) override {
        auto it = values.find(id);
        if (it == values.end()) return false;
        v = it->second;
        return true;
    }
    bool write_value(const std::string& id, double v) override {
        values[id] = v;
        return true;
    }
    // Keyed and plain writes share one map, so a test sees the value but not which of the two
    // calls stored it.
    bool key_value(const std::string& id, double v) override { return write_value(id, v); }
    bool read_arb(const std::string& id, std::vector<uint8_t>& b) override {
        auto it = arbs.find(id);
        if (it == arbs.end()) return false;
        b = it->second;
        return true;
    }
    bool write_arb(const std::string& id, const uint8_t* b, size_t n) override {
        arbs[id].assign(b, b + n);
        return true;
    }
};

// Keeps ops and args parallel: each drawing call pushes one entry to both, so index i names the
// call and its coordinates. Colours and line widths are dropped.
struct Recorder : hostweave::OverlayContext {
    std::vector<std::string> ops;
    std::vector<std::vector<float>> args;
    void line(float x0, float y0, float x1, float y1, float, float, float, float, float) override {
        ops.push_back("line");
        args.push_back({x0, y0, x1, y1});
    }
    void circle(float cx, float cy, float r, float, float, float, float, bool, float) override {
        ops.push_back("circle");
        args.push_back({cx, cy, r});
    }
    void rect(float x, float y, float w, float h, float, float, float, float, bool filled, float) override {
        // The filled flag goes into the name, so a veil and an outline with equal coordinates stay
        // distinct.
        ops.push_back(filled ? "fill" : "rect");
        args.push_back({x, y, w, h});
    }
    void text(float x, float y, const std::string& s, float, float, float, float) override {
        ops.push_back("text:" + s);
        args.push_back({x, y});
    }
    float comp_width() override { return 640.f; }
    float comp_height() override { return 480.f; }
};

}  // namespace

// Renders three times at one time with one instance: editing off, editing on, then on with a keyed
// pin. The second snapshot supplies the vertex and the drag conversion, the third shows where the
// pin took the vertex.
TEST(ViewerEffect, RenderPublishesTheSnapshotThePinsAreDrawnFrom) {
    pinstest::load_global_head();
    ASSERT_TRUE(kx2::g_vez_model_ready.load());
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    Kadrix2Plugin::InstanceData inst;  // render reads the instance block
    Ctx ctx(320, 240);
    ctx.inst = &inst;
    ctx.time = 3.0;
    p.render(ctx);
    ViewFrame f;
    EXPECT_FALSE(g_pin_views.get(&inst, 3.0, 1e-6, f));  // editing off: nothing published
    ctx.bools["pin_edit"] = true;
    p.render(ctx);
    ASSERT_TRUE(g_pin_views.get(&inst, 3.0, 1e-6, f));
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    ASSERT_EQ(f.xy.size(), 2u * kx2::kVezVerts);
    EXPECT_EQ(f.cam.size(), 3u * kx2::kVezVerts);
    EXPECT_TRUE(f.show_wire);
    EXPECT_EQ(f.wire_rgb[0], 1.f);
    EXPECT_EQ(f.base_identity.size(), static_cast<size_t>(kx2::kVezIdentity));
    // A keyed pin: render moves its vertex exactly where the overlay draws
    // the pin's target.
    // The front-most vertex near the middle of the drawn head.
    double mx = 0, my = 0;
    int n = 0;
    // Vertices with a non-finite position are left out, since a single NaN would spoil the mean.
    for (size_t i = 0; i < f.xy.size(); i += 2)
        if (std::isfinite(f.xy[i]) && std::isfinite(f.xy[i + 1])) mx += f.xy[i], my += f.xy[i + 1], ++n;
    ASSERT_GT(n, 0);
    const int v = pick_vertex(f, mx / n, my / n, 15);
    ASSERT_GE(v, 0);
    // Copied now, because the next get overwrites f with the pinned snapshot.
    const Eigen::Vector2d before(f.xy[2 * v], f.xy[2 * v + 1]);
    auto arb = std::make_unique<PinArb>();
    arb_clear(*arb);
    const int s = add_pin(*arb, v, 1, -1);
    // The 12 by -7 pixel drag becomes a head-space offset through the snapshot without pins. The
    // key sits at 3.0, the time that is rendered.
    set_key(arb->pins[s], 3.0, drag_to_head_delta(f, v, 12.0, -7.0), kPinKeyTolerance);
    ctx.arb["pin_data"] = pin_record_bytes(*arb);
    ctx.bools["pin_enable"] = true;
    ctx.bools["show_mesh"] = false;  // editing still publishes
    p.render(ctx);
    ASSERT_TRUE(g_pin_views.get(&inst, 3.0, 1e-6, f));
    const Eigen::Vector2d target = pin_target(f, arb->pins[s], 3.0);
    const Eigen::Vector2d after(f.xy[2 * v], f.xy[2 * v + 1]);
    // The target must lie 12 px right of and 7 px above the old position even though f now holds
    // the moved head, so the pin's own effect must not be counted twice. The solved vertex gets a
    // looser limit, 0.05 px.
    EXPECT_LT((target - (before + Eigen::Vector2d(12.0, -7.0))).norm(), 1e-3);
    EXPECT_LT((after - target).norm(), 0.05) << after.transpose() << " vs " << target.transpose();
    // The store is global and keyed by the address of a local. Left in place, the entry could
    // answer for a later instance at the same address.
    g_pin_views.forget(&inst);
}

TEST(ViewerEffect, PersonPickTakesTheSmallestHeadBoxAtTheDrawnScale) {
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    Kadrix2Plugin::InstanceData inst;
    p.current_instance = &inst;
    inst.pick_pending = true;
    // Half the 640 x 480 overlay, so frame coordinates are doubled for drawing and pointer
    // coordinates halved for picking.
    inst.pick_frame_width = 320;
    inst.pick_frame_height = 240;
    Kadrix2Plugin::PickCandidate a, b, c;
    a.box = {0, 0, 200, 200};
    b.box = {50, 20, 250, 240};
    b.head = {100, 40, 140, 90};
    b.has_head = true;
    c.box = {300, 0, 320, 20};
    inst.pick_candidates = {a, b, c};
    Recorder rec;
    p.draw_overlay(rec);
    EXPECT_EQ(rec.ops[0], "fill");  // the veil over the whole view
    EXPECT_EQ(rec.args[0], (std::vector<float>{0, 0, 640, 480}));
    // The second candidate is drawn at its head box, twice the pick size.
    bool head_drawn = false;
    // Head box 100, 40 to 140, 90 doubled: corner 200, 80 and size (140 - 100) * 2 = 80 by (90 -
    // 40) * 2 = 100.
    for (size_t i = 0; i < rec.ops.size(); ++i)
        head_drawn = head_drawn || (rec.ops[i] == "rect" && rec.args[i] == std::vector<float>{200, 80, 80, 100});
    EXPECT_TRUE(head_drawn);
    FakeOverlayHost host;
    // Parameter writes made by the mouse handler reach this host while the scope lives.
    hostweave::OverlayHostScope scope(&host);
    // The pointer over the drawn head box (inside the person box of a too).
    hostweave::OverlayMouseEvent ev;
    ev.type = hostweave::OverlayMouseEvent::Type::Move;
    // The pointer is 120, 60 in frame pixels. That is inside a (200 x 200) and inside b's head box
    // (40 x 50); the smaller one wins, giving index 1.
    ev.x = 240.f;
    ev.y = 120.f;
    EXPECT_TRUE(p.on_overlay_mouse(ev));
    EXPECT_EQ(inst.pick_hover, 1);
    // 315, 235 in frame pixels lies outside all the boxes, so the move is not handled and the old
    // hover is cleared.
    ev.x = 630.f;
    ev.y = 470.f;
    EXPECT_FALSE(p.on_overlay_mouse(ev));
    EXPECT_EQ(inst.pick_hover, -1);
    ev.type = hostweave::OverlayMouseEvent::Type::Down;
    ev.x = 240.f;
    ev.y = 120.f;
    EXPECT_TRUE(p.on_overlay_mouse(ev));
    EXPECT_FALSE(inst.pick_pending);
    EXPECT_TRUE(inst.head_locked);
    EXPECT_TRUE(inst.pick_candidates.empty());
    // The lock keeps b's person box, which starts at 50, and not the head box that was clicked,
    // which starts at 100.
    EXPECT_EQ(inst.locked_subject.x0, 50.f);
    // 120 is the click in frame pixels, 240 / 2, and also the middle of the head box, (100 + 140)
    // / 2.
    EXPECT_EQ(inst.lock_point_x, 120.f);
    EXPECT_EQ(host.values["head_select"], 1.0);
    EXPECT_EQ(p.pending_analysis, "analyze");
}

TEST(ViewerEffect, EscapeCancelsOnlyAPendingPick) {
    Kadrix2Plugin p(kx2::HostBuild::AfterEffects);
    Kadrix2Plugin::InstanceData inst;
    p.current_instance = &inst;
    hostweave::OverlayKeyEvent esc;
    esc.key = 27;
    // With no pick pending, Escape is left unhandled.
    EXPECT_FALSE(p.on_overlay_key(esc));
    inst.pick_pending = true;
    inst.pick_candidates.resize(2);
    hostweave::OverlayKeyEvent other;
    other.key = 65;
    EXPECT_FALSE(p.on_overlay_key(other));
    // A control key with another code must not pass for Escape either.
    other.key = 1;
    other.control = true;
    EXPECT_FALSE(p.on_overlay_key(other));
    EXPECT_TRUE(p.on_overlay_key(esc));
    EXPECT_FALSE(inst.pick_pending);
    EXPECT_TRUE(inst.pick_candidates.empty());
    EXPECT_EQ(inst.pick_hover, -1);
    // Unlike a click on a candidate, cancelling queues no analysis.
    EXPECT_TRUE(p.pending_analysis.empty());
}

namespace {
// The replacement GL entry points are plain functions with no user data, so they need a global to
// record into.
std::vector<std::pair<char, unsigned>> g_gl;  // 'b' begin mode, 'v' vertex, 'w' width
void rec_color(float, float, float, float) {}
void rec_begin(unsigned m) { g_gl.push_back({'b', m}); }
void rec_end() {}
void rec_vertex(float, float) { g_gl.push_back({'v', 0}); }
// The cast drops the fraction, which is enough because only the number of width calls is checked.
void rec_width(float w) { g_gl.push_back({'w', static_cast<unsigned>(w)}); }
}  // namespace

TEST(ViewerEffect, PickScreenReachesOpenGlThroughTheOpenFxOverlay) {
    Kadrix2Plugin p(kx2::HostBuild::OpenFX);
    EXPECT_TRUE(p.has_overlay());
    Kadrix2Plugin::InstanceData inst;
    p.current_instance = &inst;
    inst.pick_pending = true;
    inst.pick_frame_width = 100;
    inst.pick_frame_height = 100;
    inst.pick_candidates.resize(1);
    inst.pick_candidates[0].box = {10, 10, 50, 60};
    // Swaps the whole call table for the recorders. It has to be reset after drawing, or later
    // drawing in this process would still go to them.
    hostweave::ofx::gl_calls() = {rec_color, rec_begin, rec_end, rec_vertex, rec_width};
    g_gl.clear();
    hostweave::ofx::OFXOverlayContext ctx(100.f, 100.f, 1.0, 1.0);
    p.draw_overlay(ctx);
    hostweave::ofx::reset_gl_calls();
    int quads = 0, loops = 0, lines = 0, widths = 0;
    for (auto& c : g_gl) {
        // Only a begin carries a primitive mode, so shapes are counted by their begin calls and
        // the vertices are ignored.
        if (c.first == 'b') {
            quads += c.second == hostweave::ofx::kGlQuads;
            loops += c.second == hostweave::ofx::kGlLineLoop;
            lines += c.second == hostweave::ofx::kGlLines;
        }
        widths += c.first == 'w';
    }
    // Veil, banner, box fill and badge fill; three outlines; the banner's rule.
    EXPECT_EQ(quads, 4);
    EXPECT_EQ(loops, 3);
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(widths, 6);  // each wide outline sets its width and back to 1
}
