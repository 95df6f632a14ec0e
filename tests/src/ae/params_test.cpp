// Parameter registration, the dynamic flags and parameter UI updates.
#include <cstring>
#include <set>

#include "src/ae/ae_render.h"
#include "tests/src/ae/test_support.h"

namespace fakeae {
namespace {

namespace ae = hostweave::ae;
using hostweave::ParamList;

// Runs the adapter's setup, flag and UI-update commands through a fake host and compares what the
// host recorded with what a describe callback asked for. A test sets config() first, because
// start() performs the registration; index_of(id) and param(id) then lead from a parameter's
// string id to its host row. The UI test changes values in those host rows and runs the update
// command again. The Kadrix tests put saved_factory back before any command, so the same path runs
// the real effect instead of the configurable one.
void interp_copy_right(void* out, const void*, const void* b, double, size_t n) { std::memcpy(out, b, n); }

// Gives the host one sample of many parameter kinds, several with an out-of-range or missing
// argument. The order matters: the expected indices and default ids below count positions in this
// list.
void describe_sample(ParamList& p) {
    p.begin_group("grp", "Group", true);
    p.add_float("f1", "A float whose label is much longer than thirty-one", 0.0, 10.0, 2.5).host_id(999);
    // The slider range 0.25 to 0.75 lies inside -5 to 5 and is kept, while the 7 is registered as
    // precision 3. The trailing true adds 0x40 to the flags.
    p.add_float("f2", "F2", -5.0, 5.0, 0.0, 0.25, 0.75, 0.1, 7, "", true);
    // The two -1 slider bounds fall outside 0 to 1 and come out as the full range; precision 0 is
    // raised to 1.
    p.add_float("f3", "F3", 0.0, 1.0, 0.5, -1.0, -1.0, 0.1, 0);
    // The slider minimum -5 is below the valid minimum, so 2 is registered; the maximum 20 lies
    // inside 2 to 50 and stays.
    p.add_int("i1", "I1", 2, 50, 7, -5, 20);
    p.add_bool("b1", "B1", true).keep_value_for_old_projects();
    p.add_choice("c1", "C1", {"a", "b", "c"}, 0);
    p.add_choice("c2", "C2", {"only"}, 0);
    p.add_color("col", "Col", 1.f, 0.5f, 0.f, 0.2f);
    p.add_point2d("pt", "Pt", 50.9, -2.5);
    p.add_angle("ang", "Ang", 45.7);
    p.add_button("btn", "Press");
    p.add_layer("lay", "Layer");
    p.add_arbitrary("arb", "Arb", 40).host_id(40000).interpolation(&interp_copy_right);
    p.end_group("grp");
}

using ParamsTest = AdapterTest;

TEST_F(ParamsTest, EntriesBecomeHostParametersAfterBrandingRows) {
    config().describe = describe_sample;
    start();
    const int n = static_cast<int>(ae::g_params.size());
    ASSERT_EQ(n, 15);
    // The six extra rows are the input layer at index 0, four branding rows at 1 to 4 and the
    // closing VERSION row. With 15 entries that makes 21 rows, and the first entry lands at index
    // 5.
    EXPECT_EQ(host.out.num_params, n + 6);
    ASSERT_EQ(static_cast<int>(host.params.size()), n + 6);
    // Branding rows.
    EXPECT_EQ(host.params[1].param_type, PF_Param_GROUP_START);
    EXPECT_STREQ(host.params[1].name, "About");
    EXPECT_STREQ(host.params[2].u.button_d.namesptr, "Orwick");
    EXPECT_STREQ(host.params[3].name, "If You Enjoy This Plugin");
    EXPECT_EQ(host.params[4].uu.id, 4);
    // Index follows position; id is the fixed id or the position.
    // A group's end repeats its begin's id, and the later entry's index wins.
    EXPECT_EQ(host.params[5].param_type, PF_Param_GROUP_START);
    EXPECT_EQ(host.params[5].flags, 0x20);
    EXPECT_EQ(index_of("f1"), 6);
    EXPECT_EQ(param("f1").uu.id, 999);
    // f2 has no fixed id, so its id is its own row: the group is 5, f1 is 6, f2 is 7.
    EXPECT_EQ(param("f2").uu.id, 7);
    EXPECT_EQ(std::strlen(param("f1").name), 31u);
    EXPECT_EQ(param("f1").flags, 0x20);
    EXPECT_EQ(param("f2").flags, 0x60);
    EXPECT_FLOAT_EQ(param("f2").u.fs_d.slider_min, 0.25f);
    EXPECT_EQ(param("f2").u.fs_d.precision, 3);
    EXPECT_FLOAT_EQ(param("f3").u.fs_d.slider_min, 0.f);
    EXPECT_FLOAT_EQ(param("f3").u.fs_d.slider_max, 1.f);
    EXPECT_EQ(param("f3").u.fs_d.precision, 1);
    EXPECT_EQ(param("i1").u.sd.slider_min, 2);
    EXPECT_EQ(param("i1").u.sd.slider_max, 20);
    // 0x20 as for the other value rows, plus 0x80 from keep_value_for_old_projects().
    EXPECT_EQ(param("b1").flags, 0xA0);
    EXPECT_EQ(param("b1").u.bd.value, 1);
    EXPECT_STREQ(param("c1").u.pd.namesptr, "a|b|c");
    EXPECT_EQ(param("c1").u.pd.num_choices, 3);
    // Host popups count from 1, so the described default 0 becomes 1.
    EXPECT_EQ(param("c1").u.pd.dephault, 1);
    EXPECT_STREQ(param("c2").u.pd.namesptr, "only");
    const PF_Pixel c = param("col").u.cd.dephault;
    EXPECT_EQ(c.alpha, 255);
    EXPECT_EQ(c.red, 255);
    // 0.5 x 255 = 127.5 rounds up to 128. The described alpha of 0.2 is not carried over: the
    // default is registered opaque.
    EXPECT_EQ(c.green, 128);
    EXPECT_EQ(c.blue, 0);
    // Points and angles are 16.16 fixed point, and the fraction is cut toward zero before scaling:
    // 50.9 gives 50, -2.5 gives -2, 45.7 gives 45.
    EXPECT_EQ(param("pt").u.td.x_dephault, 50 * 65536);
    EXPECT_EQ(param("pt").u.td.y_dephault, -2 * 65536);
    EXPECT_EQ(param("ang").u.ad.dephault, 45 * 65536);
    EXPECT_EQ(param("btn").flags, 0x40);
    EXPECT_STREQ(param("btn").u.button_d.namesptr, "Press");
    EXPECT_EQ(param("lay").param_type, PF_Param_LAYER);
    // Arbitrary ids are narrowed to a signed 16-bit number: 40000 - 65536 = -25536. The
    // interpolator map must use the same narrowed key, or a lookup by the host's id would miss.
    EXPECT_EQ(param("arb").uu.id, -25536);
    EXPECT_EQ(param("arb").u.arb_d.id, -25536);
    // The pointer field carries the plain number 40 given to add_arbitrary, not an address, so it
    // must not be dereferenced.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(param("arb").u.arb_d.refconPV), 40u);
    EXPECT_EQ(ae::g_arb_interpolators.at(static_cast<int16_t>(-25536)), &interp_copy_right);
    EXPECT_EQ(host.params.back().uu.id, 32002);
    EXPECT_STREQ(host.params.back().name, "VERSION");
    EXPECT_EQ(host.params.back().ui_flags, PF_PUI_DISABLED);
    EXPECT_EQ(host.params.back().u.button_d.namesptr, "v1.0.0 " + std::string(ae::build_date()));
    EXPECT_EQ(ae::g_layer_param_indices, std::vector<int32_t>{index_of("lay")});
    EXPECT_EQ(host.register_ui_calls, 0);
}

TEST_F(ParamsTest, FailingAddParamEndsTheCommand) {
    config().describe = describe_sample;
    // Rows 0 to 6 are registered and f2, due at row 7, is refused. The setup command must hand the
    // error back and add nothing after it.
    host.add_param_fail_at = 7;
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    EXPECT_EQ(host.run(ae::kCmdParamsSetup), 4);
    EXPECT_EQ(host.params.size(), 7u);
}

TEST_F(ParamsTest, CustomUiIsRegisteredForOverlayAndCustomColours) {
    config().overlay = true;
    config().describe = [](ParamList& p) { p.add_color("swatch", "Swatch", 0.f, 0.f, 0.f, 1.f).custom_ui(120, 20); };
    start();
    // Both the overlay and the custom colour control need host events, yet one registration serves
    // them together.
    EXPECT_EQ(host.register_ui_calls, 1);
    EXPECT_EQ(host.registered_ui.events, 7);
    EXPECT_EQ(param("swatch").ui_flags, PF_PUI_CONTROL);
    EXPECT_EQ(param("swatch").ui_width, 120);
    EXPECT_EQ(param("swatch").flags & 0x20, 0);
}

// Flags are compared with the full static set minus the bits a configuration does without. The
// first setup uses no optional feature: 0x06008406 becomes 0x02000400 and 0x2A221509 becomes
// 0x00201509. The second turns the features on and keeps 0x06008406 whole; bit 5 is not in that
// set to begin with.
TEST_F(ParamsTest, DynamicFlagsOnlyClearBits) {
    config().render_safety = 1;
    config().describe = [](ParamList& p) { p.add_float("f", "F", 0, 1, 0); };
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    ASSERT_EQ(host.run(ae::kCmdQueryDynamicFlags), 0);
    const int32_t cleared = (1 << 1) | (1 << 2) | (1 << 5) | (1 << 15) | (1 << 26);
    EXPECT_EQ(host.out.out_flags, 0x06008406 & ~cleared);
    EXPECT_EQ(host.out.out_flags2, 0x2A221509 & ~((1 << 17) | (1 << 27) | (1 << 25) | (1 << 29)));

    config().render_safety = 0;
    config().temporal = {1, 1};
    config().varies = true;
    config().overlay = true;
    config().describe = [](ParamList& p) { p.add_bool("b", "B", false, "", true); };
    // The first setup is taken down so that the next global setup starts over under the changed
    // config.
    ae::HandleGlobalSetdown();
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    ASSERT_EQ(host.run(ae::kCmdQueryDynamicFlags), 0);
    EXPECT_EQ(host.out.out_flags, 0x06008406 & ~(1 << 5));
    EXPECT_EQ(host.out.out_flags2, 0x2A221509 & ~((1 << 25) | (1 << 29)));
}

TEST_F(ParamsTest, UpdateParamsUiPushesDisabledAndHiddenState) {
    config().describe = [](ParamList& p) {
        p.add_bool("master", "Master", false, "", true);
        p.add_float("amount", "Amount", 0, 1, 0.5);
        p.add_choice("mode", "Mode", {"x", "y"}, 1);
        p.add_angle("turn", "Turn", 90);
        p.add_layer("other", "Other");
    };
    // A copy is needed because the adapter empties current_params once the command ends, as
    // checked below.
    std::unordered_map<std::string, double> seen;
    bool hide = true;
    config().update_ui = [&](hostweave::Plugin& p) {
        seen = p.current_params;
        EXPECT_EQ(p.host_in, &host.in);
        if (p.current_params["master"] == 0.0) p.disabled_params.insert("amount");
        if (hide) p.hidden_params.insert("turn");
    };
    start();
    param("other").name[0] = '\0';  // the host shows a layer row without its name
    ASSERT_EQ(host.run(ae::kCmdUpdateParamsUI), 0);
    // The callback sees values in the describe callback's terms: a zero-based choice and whole
    // degrees, not the host's one-based popup number or fixed point.
    EXPECT_EQ(seen.at("mode"), 1.0);
    EXPECT_EQ(seen.at("turn"), 90.0);
    EXPECT_EQ(seen.at("master"), 0.0);
    EXPECT_EQ(seen.count("other"), 0u);
    EXPECT_NE(param("amount").ui_flags & PF_PUI_DISABLED, 0);
    // The layer row's empty name is written back too.
    EXPECT_EQ(std::set<int>(host.update_param_ui_calls.begin(), host.update_param_ui_calls.end()),
              (std::set<int>{index_of("amount"), index_of("other")}));
    // Hiding goes through the stream flags, not the parameter UI call, which is why "turn" is
    // absent from the set above.
    EXPECT_EQ(host.dyn_flags[index_of("turn")], static_cast<uint32_t>(AEGP_DynStreamFlag_HIDDEN));
    EXPECT_TRUE(ae::g_plugin->current_params.empty());
    EXPECT_EQ(ae::g_plugin->host_in, nullptr);

    // Master on and nothing hidden: enabled again and shown again.
    param("master").u.bd.value = 1;
    hide = false;
    host.update_param_ui_calls.clear();
    ASSERT_EQ(host.run(ae::kCmdUpdateParamsUI), 0);
    EXPECT_EQ(param("amount").ui_flags & PF_PUI_DISABLED, 0);
    EXPECT_EQ(host.dyn_flags[index_of("turn")], 0u);

    // Premiere never touches the stream flags.
    hide = true;
    host.in.appl_id = ae::kApplIdPremiere;
    ASSERT_EQ(host.run(ae::kCmdUpdateParamsUI), 0);
    // The flag was left at 0 by the previous run, so it would be non-zero here if the hide request
    // had reached the stream.
    EXPECT_EQ(host.dyn_flags[index_of("turn")], 0u);
}

TEST_F(ParamsTest, KadrixEffectRegistersEveryParameter) {
    g_hostweave_plugin_factory = saved_factory;
    ASSERT_NE(g_hostweave_plugin_factory, nullptr);
    ASSERT_EQ(host.run(ae::kCmdGlobalSetup), 0);
    ASSERT_EQ(host.run(ae::kCmdParamsSetup), 0);
    const int n = static_cast<int>(ae::g_params.size());
    EXPECT_GT(n, 800);
    EXPECT_EQ(host.out.num_params, n + 6);
    EXPECT_EQ(static_cast<int>(host.params.size()), n + 6);
    std::set<int32_t> ids;
    for (size_t i = 1; i < host.params.size(); ++i) {
        // A group end shares its begin's id, so counting it would report a false duplicate.
        if (host.params[i].param_type == PF_Param_GROUP_END) continue;
        EXPECT_TRUE(ids.insert(host.params[i].uu.id).second) << "duplicate host id " << host.params[i].uu.id;
        // Host names hold 32 bytes including the terminator.
        EXPECT_LT(std::strlen(host.params[i].name), 32u);
    }
    EXPECT_EQ(ae::g_arb_interpolators.size(), 2u);
    ASSERT_EQ(host.run(ae::kCmdSequenceSetup), 0);
    ASSERT_EQ(host.run(ae::kCmdSequenceSetdown), 0);
}

}  // namespace
}  // namespace fakeae

namespace fakeae {
namespace {

// The real effect through a whole session of the fake host.
TEST_F(ParamsTest, KadrixEffectSessionThroughTheFakeHost) {
    g_hostweave_plugin_factory = saved_factory;
    host.in.width = 64;
    host.in.height = 48;
    start();
    ASSERT_EQ(host.run(ae::kCmdQueryDynamicFlags), 0);
    ASSERT_EQ(host.run(ae::kCmdUpdateParamsUI), 0);
    host.checkout_result.result_rect = PF_Rect{0, 0, 64, 48};
    host.checkout_result.max_result_rect = PF_Rect{0, 0, 64, 48};
    ASSERT_EQ(host.run(ae::kCmdSmartPreRender, host.prerender_extra(PF_Rect{0, 0, 64, 48})), 0);
    // The render below takes this pointer, so it may be deleted only after that command has
    // returned.
    void* pre = host.pre_out.pre_render_data;
    host.input_world = World(64, 48, 8);
    // Pixels are four bytes in alpha, red, green, blue order: this makes the input opaque with
    // green at 100.
    for (size_t i = 0; i < host.input_world.bytes.size(); i += 4) {
        host.input_world.bytes[i] = 255;
        host.input_world.bytes[i + 2] = 100;
    }
    host.output_world = World(64, 48, 8);
    ASSERT_EQ(host.run(ae::kCmdSmartRender, host.render_extra(pre)), 0);
    ae::DeleteAEPreRenderData(pre);
    EXPECT_EQ(host.checkouts, host.checkins);
    ASSERT_EQ(host.run(ae::kCmdSequenceSetdown), 0);
    EXPECT_EQ(ae::g_active_renders.load(), 0);
}

}  // namespace
}  // namespace fakeae

namespace fakeae {
namespace {

TEST_F(ParamsTest, KadrixAnalyzeButtonWithoutFramesEndsCleanly) {
    g_hostweave_plugin_factory = saved_factory;
    start();
    host.layer_duration = A_Time{2, 24};
    PF_UserChangedParamExtra extra{index_of("analyze")};
    // Row 0 is the input layer, so a button has to sit above it.
    ASSERT_GT(extra.param_index, 0);
    const PF_Err err = host.run(ae::kCmdUserChangedParam, &extra);
    // Either result is accepted; what counts is that the running flag is down and the effect
    // references and frame receipts are given back.
    EXPECT_TRUE(err == 0 || err == 517) << err;
    EXPECT_FALSE(ae::g_analysis_running);
    EXPECT_EQ(host.effect_refs_made, host.effect_refs_disposed);
    EXPECT_EQ(host.receipts_out, 0);
}

}  // namespace
}  // namespace fakeae
