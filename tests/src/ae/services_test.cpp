// The After Effects services that the effect's actions call while a button
// press runs: layers, keys, expressions, tags, scripts, names and places,
// parameter values, keys and arbitrary data.
#include <cstring>

#include "pins/pin_buttons.h"
#include "src/ae/ae_services.h"
#include "src/ae_host_services.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
namespace host_services = hostweave::ae::host;

class ServicesTest : public AdapterTest {
protected:
    // The order of the rows matters: "act" comes first, and a later test checks its host index.
    // The arbitrary parameter's size, 8, matches the blocks that the data test allocates.
    void SetUp() override {
        AdapterTest::SetUp();
        config().describe = [](hostweave::ParamList& p) {
            p.add_button("act", "Act");
            p.add_float("pitch", "Pitch", -90, 90, 0);
            p.add_color("tint", "Tint", 0.f, 0.f, 0.f, 1.f);
            p.add_point2d("eye", "Eye", 0, 0);
            p.add_arbitrary("pin_data", "Pins", 8);
            p.add_layer("face_layer", "Face layer");
        };
        // Naming the button here ties a press of it to the analyze callback, which press() uses as
        // its way into a running command.
        config().buttons = {"act"};
        start();
    }
    // Presses the button; `action` runs inside the effect's analyze with the
    // host record of the command.
    void press(const std::function<void(PF_InData*)>& action) {
        config().analyze = [&](hostweave::AnalysisContext&, const std::string&) {
            auto* in = static_cast<PF_InData*>(ae::g_plugin->host_in);
            // A failed ASSERT leaves just this lambda. The test is marked as failed, but the
            // command itself still returns normally to press().
            ASSERT_NE(in, nullptr);
            action(in);
        };
        PF_UserChangedParamExtra extra{index_of("act")};
        ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
    }
    // Ledger of what the services borrow from the host. It is called after the last command of a
    // test, when nothing may be held any more; effect references are compared as totals made and
    // disposed.
    void expect_everything_given_back() {
        EXPECT_EQ(host.live_streams, 0);
        EXPECT_EQ(host.live_markers, 0);
        EXPECT_EQ(host.live_effects, 0);
        EXPECT_EQ(host.mem_handles_out, 0);
        EXPECT_EQ(host.effect_refs_made, host.effect_refs_disposed);
        for (const auto& e : host.acquired) EXPECT_EQ(e.second, 0) << e.first;
    }
    static AEGP_StreamValue2 number(double v) {
        AEGP_StreamValue2 s{};
        s.val.one_d = v;
        return s;
    }
};

TEST_F(ServicesTest, AButtonMakesLayersKeysExpressionsTagsAndRunsScripts) {
    host.effect_layer_ref().name = "";
    host.effect_layer_ref().source_name = "plate.mov";
    host.in.current_time = 48;
    void *null_layer = nullptr, *found = nullptr, *camera = nullptr, *light = nullptr, *solid = nullptr;
    bool keyed = false, bad_keys = false, expr = false, bad_expr = false, spot = false, tagged = false, ran = false;
    std::string result, error, name, layer_name, comp_name;
    int32_t index = -1;
    press([&](PF_InData* in) {
        // Counted inside the press, after start-up has registered, so a further registration by
        // one of the calls below would show as a difference.
        const int registrations = host.register_with_aegp_calls;
        ae::begin_undo_group(in, "Kadrix 2: Create Head Null");
        void* comp = ae::effect_parent_comp(in);
        ASSERT_NE(comp, nullptr);
        null_layer = ae::create_null_layer(in, comp, "Head Null \xC3\xA9");
        EXPECT_TRUE(ae::set_layer_3d(in, null_layer, true));
        // Times are in seconds and are turned into whole host units: 1.4 / 24 s at scale 24 is
        // 1.4, which becomes 1, and 2.0 s becomes 48.
        const std::vector<double> times = {0.0, 1.0 / 24.0 * 1.4, 2.0};
        // The values lie flat, three to a key, so the third key takes 7, 8 and 9 and its z is 9.
        const std::vector<double> xyz = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        keyed = ae::keyframe_layer_stream(in, null_layer, "position", times, xyz, 3);
        // The counts fit, three times and three values, yet the call is refused for this stream
        // name. The next call takes the same name for an expression, so the two services accept
        // different sets of streams.
        bad_keys = ae::keyframe_layer_stream(in, null_layer, "rotateZ", times, {1, 2, 3}, 1);
        expr = ae::set_layer_stream_expression(in, null_layer, "rotateZ", "value + 1");
        bad_expr = ae::set_layer_stream_expression(in, null_layer, "zoom", "value");
        camera = ae::create_camera_layer(in, comp, "Cam");
        light = ae::create_light_layer(in, comp, "Key");
        spot = ae::set_light_props(in, light, "SPOT", 1.0, 0.5, 0.25, 80.0, 60.0, 20.0);
        solid = ae::create_solid_layer(in, comp, "Matte", 100, 50);
        // A zero width is turned down before the host is asked to create anything: the exact list
        // of created layers below has no entry for "Bad".
        EXPECT_EQ(ae::create_solid_layer(in, comp, "Bad", 0, 50), nullptr);
        tagged = ae::set_layer_lc_tag(in, null_layer, "head");
        found = ae::find_layer_by_lc_tag(in, comp, "head");
        // The lookup compares the whole tag. A match on the beginning would find "head" here and
        // hand back the wrong layer.
        EXPECT_EQ(ae::find_layer_by_lc_tag(in, comp, "hea"), nullptr);
        ran = ae::execute_script(in, "(function(){return 'OK:1';})()", result, error);
        name = ae::get_effect_layer_name(in);
        EXPECT_TRUE(ae::get_effect_layer_context(in, layer_name, comp_name, index));
        ae::end_undo_group(in);
        // Through the effect's seam. Host ids come from the one registration at global set-up.
        EXPECT_EQ(host.register_with_aegp_calls, registrations);
    });
    Layer* n = host.layer_of(static_cast<AEGP_LayerH>(null_layer));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->name, "Head Null \xC3\xA9");
    EXPECT_TRUE(n->is_3d);
    EXPECT_TRUE(keyed);
    const auto& keys = n->keys[AEGP_LayerStream_POSITION];
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[1].time.value, 1);  // 1.4 frames at the command's scale, rounded
    EXPECT_EQ(keys[2].time.value, 48);
    EXPECT_EQ(keys[2].value.val.three_d.z, 9.0);
    EXPECT_FALSE(bad_keys);
    EXPECT_TRUE(expr);
    EXPECT_EQ(n->expressions[AEGP_LayerStream_ROTATE_Z], "value + 1");
    EXPECT_TRUE(n->expression_on[AEGP_LayerStream_ROTATE_Z]);
    EXPECT_FALSE(bad_expr);
    // With this flag set a camera keeps turning towards its point of interest, which would
    // override the orientation given by its own position and rotation.
    EXPECT_EQ(host.layer_of(static_cast<AEGP_LayerH>(camera))->flags & AEGP_LayerFlag_LOOK_AT_POI, 0);
    EXPECT_TRUE(spot);
    Layer* l = host.layer_of(static_cast<AEGP_LayerH>(light));
    EXPECT_EQ(l->light_type, AEGP_LightType_SPOT);
    EXPECT_EQ(l->streams[AEGP_LayerStream_LIGHT_COLOR].val.color.green, 0.5);
    EXPECT_EQ(l->streams[AEGP_LayerStream_CONE_FEATHER].val.one_d, 20.0);
    EXPECT_NE(solid, nullptr);
    // The camera and the light are created at the centre of a 1920 x 1080 composition, (960, 540).
    // The solid gets its size as passed and a mid-grey colour.
    EXPECT_EQ(host.created, (std::vector<std::string>{"null:Head Null \xC3\xA9", "camera:Cam (960,540)",
                                                      "light:Key (960,540)", "solid:Matte 100x50 rgb(0.5,0.5,0.5)"}));
    EXPECT_TRUE(tagged);
    // The tag is kept as the comment of a layer marker with an "lc:" prefix, so it is stored with
    // the layer and not in the plug-in's memory.
    EXPECT_EQ(n->markers.at(0).comment, "lc:head");
    EXPECT_EQ(found, null_layer);
    EXPECT_TRUE(ran);
    // The fake host answers "OK:done" whatever the script says. The result therefore shows that
    // the host's answer is passed on, and the next check that the script text arrives unchanged.
    EXPECT_EQ(result, "OK:done");
    EXPECT_EQ(host.scripts.back(), "(function(){return 'OK:1';})()");
    EXPECT_EQ(name, "plate.mov");  // a layer without its own name shows its source's
    EXPECT_EQ(layer_name, "plate.mov");
    EXPECT_EQ(comp_name, "Main Comp");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(host.undo_groups.front(), "Kadrix 2: Create Head Null");
    expect_everything_given_back();
}

TEST_F(ServicesTest, ParameterValuesKeysPointsAndTimes) {
    // The branding rows come first: the effect's first parameter is host index 5.
    EXPECT_EQ(host_services::param_index("act"), 5);
    // 0 means not found. Host index 0 is the effect's input layer, so it cannot be confused with a
    // declared parameter.
    EXPECT_EQ(host_services::param_index("nope"), 0);
    EXPECT_EQ(host_services::layer_param_index("face_layer"), index_of("face_layer"));
    // "pitch" is declared but is no layer parameter, so this lookup treats it like an unknown
    // name.
    EXPECT_EQ(host_services::layer_param_index("pitch"), 0);
    EXPECT_EQ(host_services::aegp_plugin_id(), 77);
    host.in.current_time = 24;
    press([&](PF_InData* in) {
        EXPECT_EQ(host_services::get_effect_param_value(in, "pitch", -5.0), -5.0);  // unreadable: the default
        EXPECT_TRUE(host_services::key_effect_param_value(in, "pitch", 12.0));
        EXPECT_EQ(host_services::get_effect_param_value(in, "pitch", -5.0), 12.0);
        EXPECT_FALSE(host_services::key_effect_param_value(in, "nope", 1.0));
        // Without keys a point is set; with keys it is keyed at the current time.
        EXPECT_TRUE(host_services::set_effect_param_point2d_at_time(in, "eye", 3.0, 4.0));
        double xy[2] = {0, 0};
        EXPECT_TRUE(host_services::get_effect_param_point2d(in, "eye", xy));
        EXPECT_EQ(xy[1], 4.0);
        // The array starts with 7s, so the check after the failed read shows that the caller's
        // values are left alone.
        double rgb[3] = {7, 7, 7};
        EXPECT_FALSE(host_services::get_effect_param_color(in, "tint", rgb));
        EXPECT_EQ(rgb[0], 7.0);
        EXPECT_TRUE(host_services::set_effect_param_color(in, "tint", 0.1, 0.2, 0.3));
        EXPECT_TRUE(host_services::get_effect_param_color(in, "tint", rgb));
        EXPECT_EQ(rgb[2], 0.3);
    });
    EXPECT_EQ(host.keys[index_of("pitch")].at(0).time.value, 24);
    EXPECT_TRUE(host.keys[index_of("eye")].empty());
    EXPECT_EQ(host.static_values[index_of("eye")].val.two_d.x, 3.0);
    // One existing key at time 0 makes the parameter animated. The same call that set a plain
    // value before must now add a second key at time 24 and leave the first in place.
    host.keys[index_of("eye")].push_back(Key{A_Time{0, 24}, number(0)});
    press([&](PF_InData* in) { EXPECT_TRUE(host_services::set_effect_param_point2d_at_time(in, "eye", 5.0, 6.0)); });
    ASSERT_EQ(host.keys[index_of("eye")].size(), 2u);
    EXPECT_EQ(host.keys[index_of("eye")][1].value.val.two_d.y, 6.0);

    int64_t value = 0, scale = 0;
    // A time scale of 0 would make a caller divide by zero when it works out seconds, so it is
    // reported as 1 and the call still succeeds.
    host.in.time_scale = 0;
    EXPECT_TRUE(host_services::effect_current_time(&host.in, &value, &scale));
    EXPECT_EQ(scale, 1);
    EXPECT_FALSE(host_services::effect_current_time(nullptr, &value, &scale));
    host.in.time_scale = 24;
    // With Premiere Pro as the host these services give up and report failure or null, so callers
    // need to handle both. The id is set back below before the After Effects path is tested.
    host.in.appl_id = ae::kApplIdPremiere;
    EXPECT_FALSE(host_services::set_effect_param_value(&host.in, "pitch", 1.0));
    EXPECT_FALSE(host_services::force_comp_rerender(&host.in));
    EXPECT_EQ(host_services::effect_parent_comp(&host.in), nullptr);
    host.in.appl_id = 0;
    EXPECT_TRUE(host_services::force_comp_rerender(&host.in));
    EXPECT_TRUE(ae::g_pending_touch_active);
    EXPECT_TRUE(host_services::refresh_effect_ui(&host.in));
    EXPECT_EQ(host.refresh_calls, 1);
    // A script result without its terminating 0 is read up to the end of its handle.
    host.script_result = "OK:abc";
    host.script_result_unterminated = true;
    std::string result, error;
    EXPECT_TRUE(host_services::execute_script(&host.in, "1", result, error));
    EXPECT_EQ(result, "OK:abc");
    host.script_err = 1;
    // The successful call before left "OK:abc" here. Clearing it lets the check below show that a
    // failing script writes no result.
    result.clear();
    EXPECT_FALSE(host_services::execute_script(&host.in, "1", result, error));
    EXPECT_EQ(result, "");
    EXPECT_EQ(host.mem_handles_out, 0);
    void* dialog = ae::progress_begin(&host.in, "Export");
    ASSERT_NE(dialog, nullptr);
    // The return value tells whether the user cancelled, not whether the update worked: false
    // means carry on, and it turns true once the dialog's cancel flag is set.
    EXPECT_FALSE(ae::progress_update(dialog, 1, 2));
    host.dialog.cancel = true;
    EXPECT_TRUE(ae::progress_update(dialog, 2, 2));
    ae::progress_end(dialog);
    EXPECT_EQ(host.dialog.disposed, host.dialog.created);
    expect_everything_given_back();
}

TEST_F(ServicesTest, ArbitraryDataThroughTheStreamAndTheEventsParameters) {
    PF_Handle block = host.new_handle(8);
    // The block is filled with a pattern first, so a byte that was cleared to 0 can be told from
    // one that was left untouched.
    std::memset(Host::handle_data(block), 0xEE, 8);
    AEGP_StreamValue2 v{};
    v.val.arbH = block;
    host.static_values[index_of("pin_data")] = v;
    const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Outside an event: the stream only, inside the mesh-edit undo group.
    // The stream keeps its own copy of the value set.
    const auto kept = [&] {
        return static_cast<const uint8_t*>(Host::handle_data(host.static_values[index_of("pin_data")].val.arbH));
    };
    EXPECT_TRUE(host_services::set_effect_arb_data(&host.in, "pin_data", ten, 3));
    EXPECT_EQ(kept()[2], 3);
    EXPECT_EQ(kept()[3], 0);  // the rest of the block is cleared
    // Checked before the next write, which would add a second pair. One edit is one undo step,
    // opened and closed within the call.
    EXPECT_EQ(host.undo_groups, (std::vector<std::string>{"Quill: edit mesh", "<end>"}));
    EXPECT_TRUE(host_services::set_effect_arb_data(&host.in, "pin_data", ten, 10));
    // Ten bytes are offered to an 8-byte block: the last one kept is 8, and 9 and 10 are dropped.
    EXPECT_EQ(kept()[7], 8);  // cut to the block
    // An empty write is refused, so it cannot be used to clear the block.
    EXPECT_FALSE(host_services::set_effect_arb_data(&host.in, "pin_data", ten, 0));
    std::vector<uint8_t> read;
    EXPECT_TRUE(host_services::effect_arb_data(&host.in, "pin_data", read));
    EXPECT_EQ(read.size(), 8u);

    // The pin set writes through the hooks the adapter installed, and reads
    // the host's current time.
    const kx2::pins::PinHostHooks hooks = kx2::pins::pin_host_hooks();
    ASSERT_NE(hooks.write_arb, nullptr);
    ASSERT_NE(hooks.key_value, nullptr);
    host.in.current_time = 36;
    // 36 units at 24 per second are 1.5 seconds.
    EXPECT_DOUBLE_EQ(kx2::pins::pin_current_time(&host.in), 1.5);

    // Inside an event the host's own copy of the parameter takes the bytes too.
    PF_Handle live = host.new_handle(8);
    std::vector<PF_ParamDef> defs(host.params.size());
    // Only the pin_data slot is filled. The array points into defs, so defs must not be resized
    // after this.
    std::vector<PF_ParamDef*> array(host.params.size(), nullptr);
    defs[static_cast<size_t>(index_of("pin_data"))].u.arb_d.value = live;
    array[static_cast<size_t>(index_of("pin_data"))] = &defs[static_cast<size_t>(index_of("pin_data"))];
    config().overlay = true;
    bool wrote = false;
    config().draw = [&](hostweave::OverlayContext&) {
        // The bytes from offset 4 on are 5 and 6, so the second byte of the live block has to read
        // 6 afterwards.
        wrote = hooks.write_arb(ae::g_plugin->host_in, "pin_data", ten + 4, 2);
    };
    PF_ContextRecord context{PF_Window_COMP};
    PF_EventExtra ev{};
    ev.contextH = &context;
    ev.e_type = PF_Event_DRAW;
    // The entry point is called directly here because the test has to pass its own parameter array
    // with the event.
    ASSERT_EQ(ae::EffectMain_impl(ae::kCmdEvent, &host.in, &host.out, array.data(), &ev), 0);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(static_cast<const uint8_t*>(Host::handle_data(live))[1], 6);
    // After Effects takes up a parameter changed during an event only when this flag is set;
    // writing the bytes alone would not be enough.
    EXPECT_EQ(defs[static_cast<size_t>(index_of("pin_data"))].uu.change_flag & PF_ChangeFlag_CHANGED_VALUE,
              PF_ChangeFlag_CHANGED_VALUE);
    // The parameter array belongs to the host for the length of the command, so the plug-in drops
    // its pointer before returning.
    EXPECT_EQ(ae::g_plugin->host_event_params, nullptr);
    expect_everything_given_back();
}

TEST_F(ServicesTest, ReplacingKeysKeepsTheOldOnesUntilTheNewOnesAreIn) {
    Layer& null_layer = host.add_layer(9, "Null");
    // The old keys sit at 0 and 12 while the new ones go to 0 and 24. A replacement that left the
    // key at 12 behind would end with three keys instead of two.
    null_layer.keys[AEGP_LayerStream_SCALE] = {Key{A_Time{0, 24}, number(50)}, Key{A_Time{12, 24}, number(60)}};
    const double times[2] = {0.0, 1.0};
    const double values[2] = {100.0, 110.0};
    // The host now refuses new keys. Deleting the old ones before trying would leave the stream
    // empty, so both must still be there after the failed call.
    host.refuse_keys = true;
    EXPECT_FALSE(host_services::keyframe_layer_stream(&host.in, host.handle_of(null_layer), "scale", times, values, 2, 1));
    ASSERT_EQ(null_layer.keys[AEGP_LayerStream_SCALE].size(), 2u);
    EXPECT_EQ(null_layer.keys[AEGP_LayerStream_SCALE][1].value.val.one_d, 60.0);
    host.refuse_keys = false;
    EXPECT_TRUE(host_services::keyframe_layer_stream(&host.in, host.handle_of(null_layer), "scale", times, values, 2, 1));
    const auto& k = null_layer.keys[AEGP_LayerStream_SCALE];
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(k[0].value.val.one_d, 100.0);
    // 1.0 s at scale 24 is 24, so the second key is the new one and not the old key at 12.
    EXPECT_EQ(k[1].time.value, 24);
    expect_everything_given_back();

    // The analysis commit keeps a parameter's keys when the host takes none.
    host.keys[index_of("pitch")] = {Key{A_Time{3, 24}, number(11)}};
    // This refusal comes when the analysis results are committed. The press still returns 0, so
    // the kept key and the log line are the signs that nothing was written.
    host.refuse_start_keys = true;
    config().analyze = [](hostweave::AnalysisContext& ctx, const std::string&) { ctx.write_float("pitch", 5, 1.0); };
    PF_UserChangedParamExtra extra{index_of("act")};
    ASSERT_EQ(host.run(ae::kCmdUserChangedParam, &extra), 0);
    ASSERT_EQ(host.keys[index_of("pitch")].size(), 1u);
    EXPECT_EQ(host.keys[index_of("pitch")][0].value.val.one_d, 11.0);
    EXPECT_TRUE(log_has("flush_writes: the host took no key for pitch; earlier keys kept"));
}

TEST_F(ServicesTest, CameraLayerTransformAndSiblingEffects) {
    hostweave::CameraInfo cam;
    // Set to true beforehand, so the failed call has to clear it; a caller that reuses a record
    // must not see an old camera as valid.
    cam.valid = true;
    EXPECT_FALSE(host_services::effect_camera_info(&host.in, cam));  // a composition without a camera
    EXPECT_FALSE(cam.valid);
    host.has_camera = true;
    Layer& c = host.add_layer(2, "Camera");
    c.camera_type = AEGP_CameraType_PERSPECTIVE;
    host.camera = &c;
    ASSERT_TRUE(host_services::effect_camera_info(&host.in, cam));
    EXPECT_TRUE(cam.valid);
    EXPECT_FALSE(cam.orthographic);
    EXPECT_EQ(cam.distance, 1000.0);
    EXPECT_EQ(cam.plane_height, 1080);

    // The anchor point moves the translation row: anchor x matrix.
    Layer& own = host.effect_layer_ref();
    own.world = A_Matrix4{{{2, 0, 0, 0}, {0, 2, 0, 0}, {0, 0, 1, 0}, {10, 20, 0, 1}}};
    AEGP_StreamValue2 anchor{};
    anchor.val.three_d.x = 5;
    anchor.val.three_d.y = 1;
    own.streams[AEGP_LayerStream_ANCHORPOINT] = anchor;
    hostweave::Matrix4 m;
    ASSERT_TRUE(host_services::effect_layer_to_world(&host.in, m));
    // x is 5 x 2 + 1 x 0 + 10 = 20 and y is 5 x 0 + 1 x 2 + 20 = 22. The scale part of the matrix
    // stays as it was.
    EXPECT_EQ(m.m[3][0], 20.0);
    EXPECT_EQ(m.m[3][1], 22.0);
    EXPECT_EQ(m.m[0][0], 2.0);

    LayerEffect other;
    other.match_name = "ORWK Other";
    LayerEffect sibling;
    sibling.match_name = "ORWK Sibling";
    sibling.params.resize(3);
    sibling.params[2].value.val.one_d = 0.25;
    // The wanted effect is second in the list, so the lookup has to go by match name and cannot
    // settle for the first effect it meets.
    own.effects = {other, sibling};
    EXPECT_EQ(host_services::layer_sibling_effect_scalar(&host.in, "ORWK Sibling", 2, -1.0), 0.25);
    // The sibling has three parameters, 0 to 2, so index 7 is out of range and gives the caller's
    // default, as does the unknown effect name below.
    EXPECT_EQ(host_services::layer_sibling_effect_scalar(&host.in, "ORWK Sibling", 7, -1.0), -1.0);
    EXPECT_EQ(host_services::layer_sibling_effect_scalar(&host.in, "ORWK None", 2, -1.0), -1.0);
    expect_everything_given_back();
}

}  // namespace
}  // namespace fakeae
