// A render of an effect that asks for the composition's 3-D scene, the
// render context's reach into other layers, the check-in of everything on
// every way out, and the overlay drawn through the viewer's drawing suites.
#include <stdexcept>

#include "src/ae/ae_render.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using hostweave::Pixel;

// Fills the one-dimensional member of the value, so it suits streams that are read through
// val.one_d; points and scales need their own member set by hand.
AEGP_StreamValue2 number(double v) {
    AEGP_StreamValue2 s{};
    s.val.one_d = v;
    return s;
}

// Vectors are rows here, so the translation sits in the fourth row: m[3][0], m[3][1] and m[3][2]
// hold x, y and z. The expectations below read matrices by that layout.
A_Matrix4 translate(double x, double y, double z) {
    return A_Matrix4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {x, y, z, 1}}};
}

class SceneTest : public AdapterTest {
protected:
    // The description is set before start(), because the tests look up host indices by these names
    // once the effect is running. "gain" doubles as a parameter of the wrong kind when a layer is
    // asked for.
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) {
            p.add_float("gain", "Gain", 0, 4, 2);
            p.add_layer("face_layer", "Face layer");
        };
        start();
        host.input_world = World(2, 2, 8);
        host.output_world = World(2, 2, 8);
    }
    // Sends one smart-render command and returns its error code. The command ends up in
    // config().render, so a test sets that callback first, and an exception thrown there shows up
    // here as a non-zero result.
    PF_Err render() { return host.run(ae::kCmdSmartRender, host.render_extra(nullptr)); }
};

TEST_F(SceneTest, TheSceneIsCapturedForEffectsThatAskForTheCamera) {
    config().camera_3d = true;
    host.has_camera = true;
    Layer& cam = host.add_layer(2, "Camera");
    cam.object_type = AEGP_ObjectType_CAMERA;
    cam.camera_type = AEGP_CameraType_ORTHOGRAPHIC;
    // The host holds this layer by address while further layers are added below, so the test
    // relies on add_layer leaving earlier layers where they are.
    host.camera = &cam;
    host.effect_layer_ref().world = translate(5, 6, 7);
    Layer& spot = host.add_layer(3, "Spot");
    spot.object_type = AEGP_ObjectType_LIGHT;
    spot.light_type = AEGP_LightType_SPOT;  // cone streams unreadable
    Layer& sun = host.add_layer(4, "Sun");
    sun.object_type = AEGP_ObjectType_LIGHT;
    sun.light_type = AEGP_LightType_PARALLEL;
    // Intensity is the one stream given to this light. The radius, falloff kind and falloff
    // distance checked further down are therefore fallback values.
    sun.streams[AEGP_LayerStream_LIGHT_INTENSITY] = number(80);
    Layer& plain = host.add_layer(5, "Plain solid");
    plain.source_type = 2;
    Layer& quill = host.add_layer(6, "Quill solid");
    quill.source_type = 2;
    LayerEffect fx;
    fx.match_name = "ORWK Quill Mesh";
    fx.params.resize(7);
    fx.params[5] = EffectParam{AEGP_StreamType_OneD, number(3), true};
    fx.params[6] = EffectParam{AEGP_StreamType_TwoD, {}, false};
    fx.params[6].value.val.two_d.x = 11;
    quill.effects.push_back(fx);
    Layer& target = host.add_layer(7, "Target");
    target.is_3d = true;
    target.world = translate(100, 200, 300);
    host.in.current_time = 0;  // the first frame: no earlier matrix
    host.static_values[index_of("face_layer")] = AEGP_StreamValue2{};
    // A layer parameter's value is a layer id, not a stacking index. Id 7 leads get_layer_position
    // to the target layer, whose translation gives z = 300.
    host.static_values[index_of("face_layer")].val.layer_id = 7;

    hostweave::CameraInfo camera;
    hostweave::LayerTransform3D own;
    std::vector<hostweave::LightInfo> lights;
    std::vector<hostweave::MeshLayerInfo> meshes;
    hostweave::RenderContext::LayerPosition pos, missing;
    // The callback writes to locals captured by reference, because the context belongs to the
    // running command. The second render at the end goes through this same callback and overwrites
    // the first results, so its checks cannot pass on leftovers.
    config().render = [&](hostweave::RenderContext& ctx) {
        camera = ctx.camera_info_at_time(0.5);
        own = ctx.layer_transform_3d();
        lights = ctx.lights();
        meshes = ctx.scene_meshes();
        pos = ctx.get_layer_position("face_layer");
        // "gain" exists but is a number, so asking for its layer has to come back with found unset
        // instead of reading the float as an id.
        missing = ctx.get_layer_position("gain");
    };
    ASSERT_EQ(render(), 0);
    EXPECT_TRUE(camera.valid);
    EXPECT_TRUE(camera.orthographic);
    EXPECT_EQ(camera.matrix.m[3][2], -1000.0);
    EXPECT_EQ(camera.plane_width, 1920);
    EXPECT_TRUE(own.valid);
    // The effect's own layer was placed at (5, 6, 7), and row 3, column 1 is the y part, 6.
    EXPECT_EQ(own.layer_to_world.m[3][1], 6.0);
    // Only the two lights count, in the order they were added: the spot, then the parallel light.
    // The ASSERT stops the test before the list is indexed past its end.
    ASSERT_EQ(lights.size(), 2u);
    EXPECT_EQ(lights[0].kind, 2);
    EXPECT_EQ(lights[0].cone_angle, 45.0);
    EXPECT_EQ(lights[0].cone_feather, 45.0);  // 90 x 50 / 100
    // The spot has no intensity stream either, so a failed read gives 100, while the other light's
    // stored 80 comes through below.
    EXPECT_EQ(lights[0].intensity, 100.0);
    EXPECT_EQ(lights[1].kind, 1);
    EXPECT_EQ(lights[1].intensity, 80.0);
    EXPECT_EQ(lights[1].falloff_kind, 0);
    EXPECT_EQ(lights[1].radius, 500.0);
    EXPECT_EQ(lights[1].falloff_distance, 1000.0);
    // The effect's own layer and the plain 2-D solid are no meshes; the solid
    // with a Quill effect and the 3-D layer are.
    ASSERT_EQ(meshes.size(), 2u);
    EXPECT_EQ(meshes[0].name, "Quill solid");
    EXPECT_EQ(meshes[0].index, 6);
    ASSERT_EQ(meshes[0].effects.size(), 1u);
    // The two filled slots give three numbers: the single value 3 arrives as 2, and the point adds
    // x = 11 and its untouched y = 0. The slots before them, left at their defaults, add nothing.
    EXPECT_EQ(meshes[0].effects[0].values, (std::vector<double>{2.0, 11.0, 0.0}));
    EXPECT_EQ(meshes[1].layer_id, 7);
    // At time 0 there is no earlier frame to sample, yet the record still counts as having a
    // previous matrix. It equals the current one, x = 100, which amounts to a layer without
    // motion.
    EXPECT_TRUE(meshes[1].has_previous);
    EXPECT_EQ(meshes[1].previous_world.m[3][0], 100.0);
    EXPECT_TRUE(pos.found);
    EXPECT_EQ(pos.z, 300.0);
    EXPECT_FALSE(missing.found);
    // Streams, effect references and memory handles are lent by the host and have to be given back
    // before the command returns. The loop then checks the outstanding count of each acquired
    // entry and prints its key on failure.
    EXPECT_EQ(host.live_streams, 0);
    EXPECT_EQ(host.live_effects, 0);
    EXPECT_EQ(host.mem_handles_out, 0);
    for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;

    // An effect that does not ask gets the cleared record, without host queries.
    config().camera_3d = false;
    // The scene is unchanged and still holds a camera, lights and meshes, so the empty results
    // come from the switch alone.
    ASSERT_EQ(render(), 0);
    EXPECT_FALSE(camera.valid);
    EXPECT_FALSE(own.valid);
    EXPECT_TRUE(lights.empty());
    EXPECT_TRUE(meshes.empty());
}

TEST_F(SceneTest, OtherLayersPixelsMaskAndTextOutlines) {
    Layer& other = host.add_layer(8, "Other");
    other.frame = World(2, 1, 32);
    // Each pixel is four floats with alpha first, so float 0 is alpha and float 1 is red.
    reinterpret_cast<float*>(other.frame.bytes.data())[1] = 0.75f;  // red of the first pixel
    Layer& comp_layer = host.add_layer(9, "Precomp");
    comp_layer.source_type = 2;
    other.footage_path = "/shots/other.mov";
    // Builds five vertices on the line (i, 2i) joined by four segments. The same points serve as a
    // closed and as an open outline, so the two results differ only through the flag.
    auto square = [](bool open) {
        Mask m;
        m.open = open;
        for (int i = 0; i < 5; ++i) m.vertices.push_back(AEGP_MaskVertex{double(i), double(i * 2), 0, 0, 1, 0});
        m.segments = 4;
        return m;
    };
    host.effect_layer_ref().masks = {square(false), square(true)};
    Mask one;
    one.vertices = {AEGP_MaskVertex{1, 1, 0, 0, 0, 0}};
    host.effect_layer_ref().masks.push_back(one);
    Layer& text = host.add_layer(10, "Title");
    text.object_type = AEGP_ObjectType_TEXT;
    text.has_text = true;
    text.world = translate(100, 50, 0);
    AEGP_StreamValue2 scale{};
    scale.val.three_d.x = 0.0;  // 0 % across counts as 100 %
    scale.val.three_d.y = 200.0;
    text.streams[AEGP_LayerStream_SCALE] = scale;
    // The first vertex is at (110, 70), with its tangent points at (111, 70) and (110, 72) in
    // absolute coordinates, the same space as the vertex itself.
    text.text.push_back(TextPath{false, {PF_PathVertex{110, 70, 111, 70, 110, 72}, PF_PathVertex{120, 90, 0, 0, 0, 0}}});

    hostweave::ImageBuf first, again, unknown;
    float first_red = 0.f, again_red = 0.f;
    std::vector<hostweave::LayerPath> masks, titles;
    std::string footage, precomp;
    config().render = [&](hostweave::RenderContext& ctx) {
        first = ctx.checkout_layer_pixels_by_id(8, 0.0, 0.0);
        first_red = first.at(0, 0).r;
        // The source turns to 0.25 between the two checkouts. A second fetch from the host would
        // show 0.25, so reading 0.75 again proves that the kept frame was used, even though the
        // second call asks for time 2.0 instead of 0.0.
        reinterpret_cast<float*>(other.frame.bytes.data())[1] = 0.25f;
        again = ctx.checkout_layer_pixels_by_id(8, 2.0, 0.0);
        again_red = again.at(0, 0).r;
        unknown = ctx.checkout_layer_pixels_by_id(99, 0.0, 0.0);
        // Id 0 stands for the effect's own layer, which is where the masks were put.
        masks = ctx.get_layer_mask_paths(0, 0.0);
        titles = ctx.get_layer_text_paths(10, 0.0);
        footage = ctx.layer_source_path_by_id(8);
        precomp = ctx.layer_source_path_by_id(9);
    };
    ASSERT_EQ(render(), 0);
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.width, 2);
    EXPECT_EQ(first_red, 0.75f);
    EXPECT_EQ(again_red, 0.75f);  // one frame per layer within a render
    EXPECT_FALSE(unknown.valid);
    // The other layer is fetched at full size and in 32-bit float, although the worlds of this
    // render are 8-bit.
    EXPECT_EQ(host.render_downsample, 1);
    EXPECT_EQ(host.render_world_type, AEGP_WorldType_32);
    EXPECT_EQ(host.receipts_out, 0);
    EXPECT_EQ(host.options_out, 0);
    ASSERT_EQ(masks.size(), 2u);  // the one-vertex outline is left out
    EXPECT_TRUE(masks[0].closed);
    // A closed outline has one vertex per segment, so the fifth, closing vertex is dropped and 4
    // remain. The open outline below needs both of its ends and keeps 5.
    EXPECT_EQ(masks[0].vertices.size(), 4u);
    EXPECT_FALSE(masks[1].closed);
    EXPECT_EQ(masks[1].vertices.size(), 5u);
    EXPECT_EQ(masks[1].vertices[4].y, 8.f);
    ASSERT_EQ(titles.size(), 1u);
    // (110, 70) - (100, 50) = (10, 20); scale (1, 2) undone: (10, 10).
    EXPECT_FLOAT_EQ(titles[0].vertices[0].x, 10.f);
    EXPECT_FLOAT_EQ(titles[0].vertices[0].y, 10.f);
    // Tangents come back as offsets from their vertex with the layer scale undone: 111 - 110 = 1
    // across, and (72 - 70) / 2 = 1 down.
    EXPECT_FLOAT_EQ(titles[0].vertices[0].in_tx, 1.f);
    EXPECT_FLOAT_EQ(titles[0].vertices[0].out_ty, 1.f);
    EXPECT_EQ(footage, "/shots/other.mov");
    EXPECT_EQ(precomp, "");
    EXPECT_EQ(host.live_streams, 0);
    EXPECT_EQ(host.live_masks, 0);
    EXPECT_EQ(host.live_outlines, 0);
    EXPECT_EQ(host.mem_handles_out, 0);
}

TEST_F(SceneTest, AThrowingRenderChecksEverythingBackIn) {
    // The host gets the address of this local, so it has to outlive the render call.
    World face(3, 2, 8);
    host.layer_worlds[index_of("face_layer")] = &face;
    config().render = [&](hostweave::RenderContext& ctx) {
        ctx.get_float("gain");
        ctx.get_layer("face_layer");
        // The exception is thrown while a parameter and a layer are in use. It must not cross the
        // command boundary into the host, so the command turns it into an error code.
        throw std::runtime_error("render failed");
    };
    host.pixel_checkins.clear();
    // Start-up may already have moved these counters, so the test compares the growth during this
    // one render.
    const int checkouts = host.checkouts, checkins = host.checkins;
    EXPECT_NE(render(), 0);
    // The borrowed layer goes back first and the input, index 0, last, also when the render fails.
    EXPECT_EQ(host.pixel_checkins, (std::vector<int32_t>{index_of("face_layer"), 0}));
    EXPECT_EQ(host.checkouts - checkouts, 1);
    EXPECT_EQ(host.checkins - checkins, 1);
}

class DrawTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        config().overlay = true;
        start();
    }
    // Builds a draw event for the given window and area and runs it as one command. The event is a
    // local, so its output flags are copied to the fixture before it goes away.
    PF_Err draw(int window, int area = PF_EA_NONE) {
        context.w_type = window;
        PF_EventExtra ev{};
        ev.contextH = &context;
        ev.e_type = PF_Event_DRAW;
        ev.effect_win.area = area;
        // The frame runs from (10, 20) to (110, 70): 100 wide and 50 high, with an origin that is
        // not zero, so a missing offset would show in the recorded coordinates.
        ev.effect_win.current_frame = PF_Rect{10, 20, 110, 70};
        ev.cbs.source_to_frame = &half_size;
        const PF_Err err = host.run(ae::kCmdEvent, &ev);
        flags = ev.evt_out_flags;
        return err;
    }
    // The viewer shows the layer at half size.
    static PF_Err half_size(void*, PF_FixedPoint* p) {
        p->x /= 2;
        p->y /= 2;
        return 0;
    }
    PF_ContextRecord context{PF_Window_COMP};
    int32_t flags = 0;
};

TEST_F(DrawTest, TheOverlayDrawsThroughTheViewersSuites) {
    host.draw.device_scale = 2.f;
    float w = 0.f, h = 0.f;
    config().draw = [&](hostweave::OverlayContext& ctx) {
        w = ctx.comp_width();
        h = ctx.comp_height();
        ctx.line(0, 0, 20, 40, 1, 0, 0, 1, 3);
        // The centre goes through half_size, (10, 10) to (5, 5), but the radius does not: it is 5
        // x 2 = 10 from the device scale.
        ctx.circle(10, 10, 5, 0, 1, 0, 1, false, 1);
        ctx.rect(0, 0, 8, 4, 0, 0, 1, 1, false, 0);
        const float two[4] = {0, 0, 1, 1};
        // Two points enclose no area, so this call leaves no trace in the recorded operations.
        ctx.fill_poly(two, 2, 1, 1, 1, 1);
        const float tri[6] = {0, 0, 10, 0, 0, 10};
        ctx.fill_poly(tri, 3, 1, 1, 1, 0.5f);
        ctx.text(4, 8, "\xC3\xA9", 1, 1, 1, 1);
    };
    ASSERT_EQ(draw(PF_Window_COMP), 0);
    EXPECT_EQ(flags & PF_EO_HANDLED_EVENT, PF_EO_HANDLED_EVENT);
    EXPECT_EQ(w, 64.f);
    EXPECT_EQ(h, 48.f);
    // The match is exact and ordered: a path is built first, then the pen or brush is made, then
    // the path is stroked or filled.
    EXPECT_EQ(host.draw.ops,
              (std::vector<std::string>{"move 0,0", "line 10,20", "pen 3 a=1", "stroke",
                                        "arc 5,5 r=10 0+360", "close", "pen 1 a=1", "stroke",  // radius x device scale
                                        "rect 0,0 4x2", "pen 1 a=1", "stroke",                 // width 0 strokes 1 px
                                        "move 0,0", "line 5,0", "line 0,5", "close", "brush r=1", "fill",
                                        "font 12", "brush r=1", "string 2 at 2,4"}));  // two bytes, two characters
    EXPECT_EQ(host.draw.live_objects, 0);
    for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;
}

TEST_F(DrawTest, EffectControlsDrawInControlPixels) {
    float w = 0.f;
    config().draw_ecw = [&](hostweave::OverlayContext& ctx) {
        w = ctx.comp_width();
        ctx.circle(1, 2, 5, 0, 1, 0, 1, true, 1);
    };
    bool overlay_drawn = false;
    // Both callbacks are set, so the test shows that the window and area of the event choose
    // between them.
    config().draw = [&](hostweave::OverlayContext&) { overlay_drawn = true; };
    ASSERT_EQ(draw(PF_Window_EFFECT, PF_EA_CONTROL), 0);
    EXPECT_FALSE(overlay_drawn);
    EXPECT_EQ(w, 100.f);
    // The centre is offset by the control's origin, (1, 2) + (10, 20) = (11, 22), and is not
    // halved, since the viewer's mapping does not apply here. A filled circle takes a brush and no
    // pen.
    EXPECT_EQ(host.draw.ops, (std::vector<std::string>{"arc 11,22 r=5 0+360", "close", "brush r=0", "fill"}));
    EXPECT_EQ(host.draw.live_objects, 0);
}

}  // namespace
}  // namespace fakeae
