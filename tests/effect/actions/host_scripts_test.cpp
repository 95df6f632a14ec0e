/*
 * Checks the expressions and scripts built for the After Effects host, both as text and by running
 * them in Node against a mock of the host. The scenes are JSON made here, with the effect's
 * display and match names taken from the plugin itself, so a script that looks for another name
 * fails. run_mock returns the script's result together with the state of the scene afterwards, and
 * the checks search that text with has(). Tests that run scripts begin with KX2_REQUIRE_NODE.
 */
#include <gtest/gtest.h>

#include <string>

#include "effect/actions/action_services.h"
#include "effect/actions/host_scripts.h"
#include "effect/kadrix2_plugin.h"
#include "node_mock.h"

using namespace kx2test;

namespace {

// One comp "Main" holding the tracked layer with the effect as the adapter
// registers it, its parameters readable by label for expressions.
std::string scene(const std::string& layer_json_name, const kx2::EffectHostNames& fx) {
    // layer_json_name goes in without added quotes, so it must already be a quoted literal, as
    // js_string_literal returns it. Point labels hold percentages of the layer size.
    return R"({"comps":[{"name":"Main","width":1920,"height":1080,"layers":[{"name":)" + layer_json_name +
           R"(,"width":1920,"height":1080,"effects":[{"name":")" + fx.display + R"(","matchName":")" + fx.match +
           R"(","labels":{"Head Position":[50,25],"Pitch":10,"Yaw":-20,"Roll":5,"Scale":250,"Left Eye Pos":[10,20],)"
           R"("Lips Pos":[50,75]}}]}]}]})";
}

// Reads the names from a plugin object instead of repeating them, so the scenes follow a change of
// the registered name.
kx2::EffectHostNames registered_names() {
    Kadrix2Plugin plugin(kx2::HostBuild::AfterEffects);
    return kx2::effect_host_names(plugin);
}

}  // namespace

TEST(HostScripts, StringLiteralTable) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "\"plain\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nend\r", "\"line\\u000aend\\u000d\""},
        {"tab\t", "\"tab\\u0009\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
        {"sep\xE2\x80\xA8x", "\"sep\\u2028x\""},
    };
    for (const Case& c : cases) EXPECT_EQ(kx2::js_string_literal(c.in), c.want) << c.in;
    EXPECT_EQ(kx2::half_paint_js_string("a\x01"), "\"a\\u0001\"");
}

TEST(HostScripts, EffectNameIsTheRegisteredOne) {
    Kadrix2Plugin plugin(kx2::HostBuild::AfterEffects);
    const hostweave::PluginInfo info = plugin.info();
    const kx2::EffectHostNames names = kx2::effect_host_names(plugin);
    EXPECT_EQ(names.display, info.name);
    EXPECT_EQ(names.match, "ADBE " + info.name);  // as the adapter derives it
    for (const auto& se : kx2::head_null_expressions("Shot", names.display))
        EXPECT_NE(se.second.find(kx2::js_string_literal(info.name)), std::string::npos) << se.first;
    kx2::StabPrecompScript in;
    in.layer_name = "Shot";
    in.effect_name = names.display;
    // The stabilising script looks the effect up by display name, whereas the paint script below
    // uses the match name. Mixing the two up would make the lookup fail.
    EXPECT_NE(kx2::stabilized_precomp_script(in).find("var FX=" + kx2::js_string_literal(info.name)),
              std::string::npos);
    EXPECT_NE(kx2::half_paint_setup_script("C", "L", 1, 1, 2, 3, 4, 5, 6, names.match)
                  .find("var FX_MATCH=" + kx2::js_string_literal("ADBE " + info.name)),
              std::string::npos);
}

TEST(HostScripts, PrecompSideTable) {
    // Padding is a percentage: 3 grows to 3.3 and is raised to the minimum of 16. Ten pixels on
    // both sides would have given 23.
    EXPECT_EQ(kx2::stabilized_precomp_side(3.f, 10.0), 16);
    // The upper limit of 8192 holds however large the measured size is.
    EXPECT_EQ(kx2::stabilized_precomp_side(1e7f, 10.0), 8192);
    EXPECT_EQ(kx2::stabilized_precomp_side(201.f, 0.0), 202);   // odd sides are raised
    EXPECT_EQ(kx2::stabilized_precomp_side(200.f, -50.0), 200);  // negative padding counts as none
    EXPECT_EQ(kx2::stabilized_precomp_side(200.f, 10.0), 220);
}

TEST(HostScripts, ExpressionsParseAndFollowTheEffect) {
    KX2_REQUIRE_NODE();
    const kx2::EffectHostNames fx = registered_names();
    // Quotes and a backslash in the name break an expression that pastes it in without escaping.
    const std::string layer = "Shot \"A\" \\ 1";
    const std::string sc = scene(kx2::js_string_literal(layer), fx);
    const auto head = kx2::head_null_expressions(layer, fx.display);
    ASSERT_EQ(head.size(), 5u);
    for (const auto& se : head) EXPECT_TRUE(node_syntax_ok(se.second)) << se.second;
    // The percentages become layer pixels: 50% of 1920 is 960 and 25% of 1080 is 270.
    EXPECT_TRUE(has(run_mock("expr", sc, head[0].second), R"("result":[960,270,0])"));
    // The scene's Pitch is 10, so the expression turns the sign round.
    EXPECT_TRUE(has(run_mock("expr", sc, head[1].second), R"("result":-10)"));
    // The scene's Scale of 250 comes out as 50, the same on the three axes.
    EXPECT_TRUE(has(run_mock("expr", sc, head[4].second), R"("result":[50,50,50])"));
    const std::string lips = kx2::face_null_expression(layer, fx.display, "Lips Pos");
    // Lips Pos is [50,75], and 75% of 1080 is 810.
    EXPECT_TRUE(has(run_mock("expr", sc, lips), R"("result":[960,810])"));

    // The old lookup name finds nothing on an effect registered as it is now.
    const auto stale = kx2::head_null_expressions(layer, "Kadrix2");
    // If the effect were registered as Kadrix2, this lookup would succeed, hence the condition.
    if (fx.display != "Kadrix2") EXPECT_TRUE(has(run_mock("expr", sc, stale[2].second), "no effect named Kadrix2"));
}

TEST(HostScripts, StabilizedPrecompRunsAgainstTheMock) {
    KX2_REQUIRE_NODE();
    const kx2::EffectHostNames fx = registered_names();
    kx2::StabPrecompScript in;
    in.comp_name = "Main";
    // The line end in the name must survive as an escape in the script and in the names of the new
    // comp and layers.
    in.layer_name = "Shot \"A\"\n2";
    in.layer_index = 1;
    in.effect_name = fx.display;
    in.side = 512;
    in.max_measure = 0.004f;
    const std::string js = kx2::stabilized_precomp_script(in);
    // The wrapping function keeps the script's variables out of the host's global scope; the last
    // five characters close and call it.
    EXPECT_EQ(js.rfind("(function(){\n", 0), 0u);
    EXPECT_EQ(js.substr(js.size() - 5), "})();");
    ASSERT_TRUE(node_syntax_ok(js));
    const std::string out = run_mock("script", scene(kx2::js_string_literal(in.layer_name), fx), js);
    EXPECT_TRUE(has(out, R"("result":"OK:Shot \"A\"\n2 Stab")")) << out;
    EXPECT_TRUE(has(out, R"("comp":"Shot \"A\"\n2 Stab","width":512,"height":512)")) << out;
    EXPECT_TRUE(has(out, R"("name":"Shot \"A\"\n2 Stab Ctrl")")) << out;
    EXPECT_TRUE(has(out, R"("parent":"Shot \"A\"\n2 Stab Null")")) << out;
    // Zero means that each undo group the script opened was closed again.
    EXPECT_TRUE(has(out, R"("undo_depth":0)")) << out;
    // max_measure of 0.004 is written with six decimals.
    EXPECT_TRUE(has(out, "s=1/s; var k=0.004000/s*100")) << out;  // perspective: inverse depth

    in.ortho = true;
    EXPECT_EQ(kx2::stabilized_precomp_script(in).find("s=1/s;"), std::string::npos);

    // No layer carrying the effect: the script's own error, nothing created.
    in.layer_name = "Elsewhere";
    // The scene's layer sits at index 1, as layer_index says, and carries the effect. The name
    // alone differs, so a matching index is not enough.
    const std::string miss = run_mock("script", scene("\"Shot\"", fx), kx2::stabilized_precomp_script(in));
    EXPECT_TRUE(has(miss, R"("result":"ERR:could not locate the tracked layer")")) << miss;
    EXPECT_FALSE(has(miss, "Stab")) << miss;
}

namespace {

// The tracked layer with the effect's six setup controls at host indices
// 1..6 (MODE, WORK, CLEAN, MANAGED, BLEND, RES).
std::string paint_scene(const kx2::EffectHostNames& fx, const std::string& params, bool twice = false,
                        const std::string& extra = "") {
    // The odd size makes the rounding of the half size visible. Blur before and Glow after the
    // effect show what the script does with its neighbours.
    const std::string comp = R"({"name":"Main","width":1921,"height":1081,"layers":[{"name":"Plate","width":1921,)"
                             R"("height":1081,"effects":[{"name":"Blur","matchName":"ADBE Blur"},{"name":")" +
                             fx.display + R"(","matchName":")" + fx.match + R"(","params":)" + params +
                             R"(},{"name":"Glow","matchName":"ADBE Glow"}]}]})";
    // extra is pasted in right after the comps array, so it must begin with a comma. twice repeats
    // the whole comp to make its name ambiguous.
    return R"({"comps":[)" + comp + (twice ? "," + comp : "") + "]" + extra + "}";
}

// After the layer index 1, the numbers 1 to 6 are the host indices of the setup controls, in the
// order paint_scene lists their values.
std::string paint_script(const kx2::EffectHostNames& fx) {
    return kx2::half_paint_setup_script("Main", "Plate", 1, 1, 2, 3, 4, 5, 6, fx.match);
}

}  // namespace

TEST(HostScripts, HalfPaintCompRunsAgainstTheMock) {
    KX2_REQUIRE_NODE();
    const kx2::EffectHostNames fx = registered_names();
    const std::string js = paint_script(fx);
    ASSERT_TRUE(node_syntax_ok(js));
    EXPECT_EQ(js.rfind("(function(){\nvar compName=\"Main\",layerName=\"Plate\",layerIndex=1,MODE=1,", 0), 0u);

    const std::string out = run_mock("script", paint_scene(fx, "[1,0,0,0,2,1]"), js);
    // Half sizes are rounded up: 1921 / 2 = 960.5 gives 961 and 1081 / 2 = 540.5 gives 541.
    EXPECT_TRUE(has(out, R"("result":"OK:Plate - Paint (961x541), clean reference connected.")")) << out;
    EXPECT_TRUE(has(out, R"("comp":"Plate - Paint Source","width":961,"height":541)")) << out;
    EXPECT_TRUE(has(out, R"("folder":"Plate - Kadrix Paint")")) << out;
    // The tracked layer now sits at 3 under the two new layers; its effect
    // points at them: WORK = paint (1), CLEAN = clean (2), Add Delta, managed, Rewrap.
    EXPECT_TRUE(has(out, R"("name":")" + fx.display + R"(","enabled":true,"values":[3,1,2,1,1,1]})")) << out;
    // In the source comp the copy's effects after ours are gone, its setup constant.
    EXPECT_TRUE(has(out, R"("values":[2,0,0,0,2,2]}])")) << out;
    EXPECT_TRUE(has(out, R"("viewer":"Plate - Paint")")) << out;
    EXPECT_TRUE(has(out, R"("undo_depth":0)")) << out;
}

TEST(HostScripts, HalfPaintCompRefusalsAndRollback) {
    KX2_REQUIRE_NODE();
    const kx2::EffectHostNames fx = registered_names();
    const std::string js = paint_script(fx);
    // The cases are a repeated comp name, a keyed WORK control, a MODE control with an expression,
    // MANAGED set to 1 without its layer, and a layer whose effect has other names.
    struct Case {
        std::string scene, want;
    } cases[] = {
        {paint_scene(fx, "[1,0,0,0,1,1]", true), "ERR:Ambiguous comp name; give the comp a unique name first."},
        {paint_scene(fx, R"([1,{"value":0,"keyed":true},0,0,1,1])"), "ERR:Setup controls must not be animated."},
        {paint_scene(fx, R"([{"value":1,"expression":"1"},0,0,0,1,1])"), "ERR:Setup controls must not be animated."},
        {paint_scene(fx, "[1,0,0,1,1,1]"), "ERR:The managed paint layer is missing. Undo its deletion first."},
        {paint_scene({"Other", "ADBE Other"}, "[1,0,0,0,1,1]"), "ERR:Cannot find Kadrix2 on the tracked layer."},
    };
    for (const Case& c : cases) {
        const std::string out = run_mock("script", c.scene, js);
        EXPECT_TRUE(has(out, "\"result\":\"" + c.want + "\"")) << out;
        // The folder's name contains this text, so its absence shows that the script refused
        // before creating the folder.
        EXPECT_FALSE(has(out, "Kadrix Paint")) << out;
    }
    // A failure half way is rolled back: no folder, comps or layers remain,
    // the controls are as they were and the undo group is closed.
    const std::string failed =
        run_mock("script", paint_scene(fx, "[1,0,0,0,2,1]", false, R"(,"failAddComp":"Plate - Paint")"), js);
    // The text contains a closing bracket followed by a quote, which would end a plain raw string,
    // hence the x delimiter.
    EXPECT_TRUE(has(failed, R"x("result":"ERR:Error: out of memory (test)")x")) << failed;
    EXPECT_FALSE(has(failed, "Kadrix Paint")) << failed;
    EXPECT_FALSE(has(failed, "Paint Source")) << failed;
    // These are the values the scene started with; a successful run would have left [3,1,2,1,1,1].
    EXPECT_TRUE(has(failed, R"("values":[1,0,0,0,2,1]})")) << failed;
    EXPECT_TRUE(has(failed, R"("undo_depth":0)")) << failed;
}
