// The After Effects check that lets Analyze Zerirora read the layer's image
// files directly: one good layer, then each way the host can refuse, with
// what the check had learnt when it stopped. Every suite and memory handle
// it took is given back.
#include <functional>

#include "tests/src/ae/test_support.h"
#include "zerirora/fast_analyze_gate.h"

namespace fakeae {
namespace {

// The gate passes in this starting state, with the effect alone on its layer and two footage files
// listed, so each test only has to change what it wants refused.
class FastGateTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        start();
        // Assigning the whole list leaves exactly one effect, whatever the base set-up put there.
        host.effect_layer_ref().effects = {LayerEffect{"ORWK Kadrix2"}};
        host.footage_files = {"/clips/plate.0000.exr", "/clips/plate.0001.exr"};
    }
};

TEST_F(FastGateTest, AnEffectAloneOnAFootageLayerMayReadItsFiles) {
    const kx2::FastAnalyzeGate g = kx2::check_fast_analyze_gate(&host.in);
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.reason, "ok");
    EXPECT_TRUE(g.alone_on_layer);
    EXPECT_TRUE(g.no_track_matte);
    EXPECT_TRUE(g.footage_path_ok);
    // Two files are listed and the first must come back. asked_file starts at -1 in the host, so
    // the 0 below shows that the check really asked for a file, and for the first one.
    EXPECT_EQ(g.footage_path, "/clips/plate.0000.exr");
    EXPECT_EQ(host.asked_file, 0);
    EXPECT_EQ(host.mem_handles_out, 0);
    // A suite's name can stay in the map after it is released, so the test looks for a count of 0
    // under every name rather than for an empty map.
    for (const auto& held : host.acquired) EXPECT_EQ(held.second, 0) << held.first;
}

// The two flags show how far the check got: context, effect count, track matte, source item,
// signature, then path. A refusal at the count leaves both false, one at the matte leaves only
// alone true, and later ones leave both true. The suite cases follow the same order: without the
// Footage or Memory suite both facts are already known, without the PF Interface or Effect suite
// neither is.
TEST_F(FastGateTest, EachRefusalNamesTheFirstStepThatFailed) {
    struct Case {
        const char* what;
        std::function<void(Host&)> setup;
        std::string reason;
        bool alone, no_matte;
    } cases[] = {
        {"no record", nullptr, "no AE effect context", false, false},
        {"no basic suite", [](Host& h) { h.in.pica_basicP = nullptr; }, "no AE effect context", false, false},
        {"no effect reference", [](Host& h) { h.in.effect_ref = nullptr; }, "no AE effect context", false, false},
        // Stops at the effect count: the matte is never asked for.
        {"two effects",
         [](Host& h) {
             // This case breaks two steps at once. If the matte were queried before the effects
             // were counted, the reason would be "cannot query track matte" instead.
             h.effect_layer_ref().effects.push_back(LayerEffect{"ADBE Gaussian Blur 2"});
             h.fail_matte_query = true;
         },
         "other effects are on this layer (fast path only supports Kadrix2 alone on its layer)", false, false},
        {"matte query fails", [](Host& h) { h.fail_matte_query = true; }, "cannot query track matte", true, false},
        {"track matte",
         [](Host& h) {
             // Layer 9 stays in the composition for the later cases. Only the effect layer's
             // reference to it is cleared after the case.
             h.add_layer(9, "Matte");
             h.effect_layer_ref().track_matte = 9;
         },
         "layer uses a track matte", true, false},
        {"precomp source", [](Host& h) { h.source_is_footage = false; },
         "layer source is not a footage item (precomp?)", true, true},
        {"signature query fails", [](Host& h) { h.fail_signature_query = true; }, "cannot query footage signature",
         true, true},
        {"solid", [](Host& h) { h.footage_signature = AEGP_FootageSignature_SOLID; },
         "footage source is a solid or missing/placeholder file", true, true},
        {"missing file", [](Host& h) { h.footage_signature = AEGP_FootageSignature_NONE; },
         "footage source is a solid or missing/placeholder file", true, true},
        {"no file for frame 0", [](Host& h) { h.footage_files.clear(); }, "cannot resolve footage path", true, true},
        {"empty path", [](Host& h) { h.footage_files = {""}; }, "footage path resolved empty", true, true},
        // A suite the host cannot give keeps what was learnt before it.
        {"no PF Interface suite", [](Host& h) { h.missing_suites.insert("AEGP PF Interface Suite"); },
         "AEGP suite error", false, false},
        {"no Effect suite", [](Host& h) { h.missing_suites.insert("AEGP Effect Suite"); }, "AEGP suite error", false,
         false},
        {"no Footage suite", [](Host& h) { h.missing_suites.insert("AEGP Footage Suite"); }, "AEGP suite error", true,
         true},
        {"no Memory suite", [](Host& h) { h.missing_suites.insert("AEGP Memory Suite"); }, "AEGP suite error", true,
         true},
    };
    // One host serves all the cases, so each pass saves what a setup may change and puts it back
    // at the end. A new case that changes anything else must have it restored here too, or the
    // cases after it start from a different host.
    for (const Case& c : cases) {
        Host& h = host;
        // A copy of the whole record brings back pica_basicP and effect_ref after the cases that
        // null them.
        const PF_InData saved = h.in;
        const auto effects = h.effect_layer_ref().effects;
        const auto files = h.footage_files;
        const int32_t signature = h.footage_signature;
        if (c.setup) c.setup(h);
        // A case with no setup stands for the missing record: nothing is changed and a null
        // pointer is passed.
        const kx2::FastAnalyzeGate g = kx2::check_fast_analyze_gate(c.setup ? &h.in : nullptr);
        EXPECT_FALSE(g.ok) << c.what;
        EXPECT_FALSE(g.footage_path_ok) << c.what;
        EXPECT_EQ(g.reason, c.reason) << c.what;
        EXPECT_EQ(g.alone_on_layer, c.alone) << c.what;
        EXPECT_EQ(g.no_track_matte, c.no_matte) << c.what;
        // The handle and suite counts are not reset between cases, so something not given back in
        // one case also fails the ones after it. The first failing case is the one to look at.
        EXPECT_EQ(h.mem_handles_out, 0) << c.what;
        for (const auto& held : h.acquired) EXPECT_EQ(held.second, 0) << c.what << ": " << held.first;
        // The checks above are EXPECTs, which do not leave the function, so this restoring runs
        // even when a case fails.
        h.in = saved;
        h.effect_layer_ref().effects = effects;
        h.effect_layer_ref().track_matte = 0;
        h.footage_files = files;
        // These switches go back to the host's default values instead of saved ones.
        h.fail_matte_query = h.fail_signature_query = false;
        h.source_is_footage = true;
        h.footage_signature = signature;
        h.missing_suites.clear();
    }
}

}  // namespace
}  // namespace fakeae
