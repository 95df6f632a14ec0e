// Which parameters are hidden and which greyed out, as a table of cases.
#include <gtest/gtest.h>

#include <cmath>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/kadrix2_plugin.h"
#include "effect/params/param_ui.h"
#include "tests/effect/fake_ae_host.h"

namespace {

using kx2::HostBuild;

// Runs update_param_ui on plugins prepared with chosen parameter values and checks the sets of
// hidden and disabled ids it leaves behind. A table of cases names the ids that matter for each
// situation, and a separate test pins the complete sets when nothing is supplied. A second table
// builds state and cache bytes in a fake host to check how the zerirora loaded flag is worked out
// and stored in the instance. The segmentation flag is global to the process, so tests set it
// before the update.
struct UiCase {
    const char* name;
    HostBuild build;
    std::map<std::string, double> values;
    // When false the plugin gets no instance, and the stored flag below has no effect on the case.
    bool with_instance = false;
    bool stored_zerirora_loaded = false;
    // -1 stands for not known yet, 0 for no segmentation heads and 1 for heads present. Unknown
    // leaves the related controls enabled, as the source 0 cases show.
    int seg_heads = -1;
    // These four lists are partial: an id that is in none of them is not checked for this case.
    std::vector<const char*> hidden;
    std::vector<const char*> shown;
    // Hidden and disabled are independent, so the same id may be listed under both, or under shown
    // and disabled.
    std::vector<const char*> disabled;
    std::vector<const char*> enabled;
};

// The synthetic grain controls, which appear and vanish as one block. A control added to that
// block belongs here as well, or the table will not check it.
const std::vector<const char*> kRolldown = {
    "grp_uvproj_sg", "uvproj_sg_intensity", "uvproj_sg_size", "uvproj_sg_softness", "uvproj_sg_saturation",
    "grp_uvproj_sg_amp", "uvproj_sg_amp_r", "uvproj_sg_amp_g", "uvproj_sg_amp_b", "grp_uvproj_sg_size",
    "uvproj_sg_size_r", "uvproj_sg_size_g", "uvproj_sg_size_b", "grp_uvproj_sg_resp",
    "uvproj_sg_resp_colorspace", "uvproj_sg_resp_shadow", "uvproj_sg_resp_mid", "uvproj_sg_resp_hi",
    "uvproj_sg_resp_midpoint", "uvproj_sg_resp_dark_rolloff", "uvproj_sg_seed", "uvproj_sg_mix",
    "uvproj_sg_aspect"};

// Takes the first list by value, so kRolldown itself is not changed.
std::vector<const char*> with(std::vector<const char*> a, std::initializer_list<const char*> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<UiCase>& cases() {
    // Entries are positional in the order of the struct's fields, so a new field in the middle
    // shifts the meaning of each row. Several rows pin the treatment of odd values: 2.6 rounds to
    // source 3 and so disables detector_backend, while NaN disables camera_model and keeps
    // use_a1_identity enabled. That is not what a missing corr_source gives, which acts like
    // source 0 in the exact-set test below. A missing grain mode counts as synthetic.
    static const std::vector<UiCase> c = {
        {"source3_disables_seven", HostBuild::AfterEffects, {{"corr_source", 3}}, false, false, -1, {}, {},
         {"camera_model", "solver", "occl_drop", "hair_drop", "off_face_weight", "detector_backend", "sam2_masking"},
         {"use_a1_identity", "shelf_correction", "raw_box"}},
        {"source1_disables_five", HostBuild::AfterEffects, {{"corr_source", 1}}, false, false, -1, {}, {},
         {"camera_model", "solver", "occl_drop", "hair_drop", "off_face_weight"},
         {"detector_backend", "sam2_masking", "use_a1_identity"}},
        {"source0_seg_unknown_three", HostBuild::AfterEffects, {{"corr_source", 0}}, false, false, -1, {}, {},
         {"use_a1_identity", "shelf_correction", "raw_box"}, {"occl_drop", "hair_drop", "seg_type", "seg_solo"}},
        {"source0_without_seg_heads", HostBuild::AfterEffects, {{"corr_source", 0}}, false, false, 0, {}, {},
         {"occl_drop", "hair_drop", "seg_type", "seg_solo"}, {"camera_model"}},
        {"source0_with_seg_heads", HostBuild::AfterEffects, {{"corr_source", 0}}, false, false, 1, {}, {}, {},
         {"occl_drop", "hair_drop", "seg_type", "seg_solo"}},
        {"source_rounds_half_up", HostBuild::AfterEffects, {{"corr_source", 2.6}}, false, false, -1, {}, {},
         {"detector_backend"}, {}},
        {"source_nan_is_the_default", HostBuild::AfterEffects, {{"corr_source", NAN}}, false, false, -1, {}, {},
         {"camera_model"}, {"detector_backend", "use_a1_identity"}},
        {"rewrap_synthetic_shows_rolldown", HostBuild::AfterEffects,
         {{"uvproj_mode", 2}, {"uvproj_grain_mode", 1}}, false, false, -1,
         {"uvproj_grain_size", "uvproj_grain_preserve", "uvproj_hide_hair", "uvproj_hair_choke"},
         with(kRolldown, {"grp_uvproj_grain", "uvproj_rewrap_blend", "uvproj_punch_alpha", "uvproj_edge_soften"}),
         {}, {"uvproj_layer"}},
        {"rewrap_plate_restore", HostBuild::AfterEffects, {{"uvproj_mode", 2}, {"uvproj_grain_mode", 2}}, false,
         false, -1, kRolldown, {"uvproj_grain_size", "uvproj_grain_preserve"}, {}, {}},
        {"rewrap_grain_off", HostBuild::AfterEffects, {{"uvproj_mode", 2}, {"uvproj_grain_mode", 0}}, false, false,
         -1, with(kRolldown, {"uvproj_grain_size"}), {"uvproj_grain_preserve"}, {}, {}},
        {"rewrap_grain_missing_is_synthetic", HostBuild::AfterEffects, {{"uvproj_mode", 2}}, false, false, -1,
         {"uvproj_grain_size", "uvproj_grain_preserve"}, kRolldown, {}, {}},
        {"unwrap_keeps_hair_choke", HostBuild::AfterEffects, {{"uvproj_mode", 1}}, false, false, -1,
         {"grp_uvproj_grain", "uvproj_rewrap_blend"}, {"uvproj_hide_hair", "uvproj_hair_choke", "uvproj_edge_soften"},
         {"uvproj_layer"}, {}},
        {"unwrap_hair_shown_hides_choke", HostBuild::AfterEffects, {{"uvproj_mode", 1}, {"uvproj_hide_hair", 0}},
         false, false, -1, {"uvproj_hair_choke"}, {"uvproj_hide_hair"}, {}, {}},
        {"display_vertices", HostBuild::AfterEffects, {{"display_mode", 1}}, false, false, -1, {}, {},
         {"mesh_wire_thickness", "mesh_hide_backfaces", "texture_render_backplate"},
         {"mesh_vertex_size", "mesh_vertex_every_n"}},
        {"display_zerirora", HostBuild::AfterEffects, {{"display_mode", 8}}, false, false, -1, {}, {},
         {"mesh_wire_thickness"}, {"mesh_vertex_size", "mesh_vertex_every_n"}},
        {"display_texture", HostBuild::AfterEffects, {{"display_mode", 6}}, false, false, -1, {}, {},
         {"mesh_vertex_size", "mesh_wire_thickness"}, {"texture_render_backplate"}},
        {"ofx_always_hidden", HostBuild::OpenFX, {}, false, false, -1,
         {"half_paint_comp", "copy_grain_settings", "paste_grain_settings", "grp_pin_adjust", "pin_enable",
          "pin_edit", "pin_delete_key", "pin_reset", "confidence", "raw_box"},
         {"grp_cleanup", "wipe_current", "cleanup_in", "cleanup_out", "wipe_range", "head_select"}, {}, {}},
        {"ae_shows_clipboard_and_pins", HostBuild::AfterEffects, {}, false, false, -1,
         {"grp_cleanup", "wipe_current", "head_select"},
         {"copy_grain_settings", "paste_grain_settings", "pin_enable", "pin_edit", "half_paint_comp"}, {}, {}},
        {"ofx_uses_stored_loaded_flag", HostBuild::OpenFX, {}, true, true, -1, {"zerirora_not_loaded"},
         {"zerirora_is_loaded"}, {"zerirora_not_loaded", "zerirora_is_loaded"}, {}},
        {"ofx_stored_not_loaded", HostBuild::OpenFX, {}, true, false, -1, {"zerirora_is_loaded"},
         {"zerirora_not_loaded"}, {}, {}},
        {"ae_without_input_uses_stored_flag", HostBuild::AfterEffects, {}, true, true, -1, {"zerirora_not_loaded"},
         {"zerirora_is_loaded"}, {}, {}},
    };
    return c;
}

// The parameter is an index into cases(), not the case itself, so the test's own name shows just a
// number.
class ParamUiCases : public ::testing::TestWithParam<size_t> {};

TEST_P(ParamUiCases, Apply) {
    const UiCase& c = cases()[GetParam()];
    // Adds the case's name to each failure message below, which would otherwise identify the row
    // only by number.
    SCOPED_TRACE(c.name);
    // Set for each case, including the unknown value, because the variable is shared by the
    // process and would otherwise carry over from the previous case.
    kx2::g_a1_has_seg_heads.store(c.seg_heads);
    Kadrix2Plugin plugin(c.build);
    Kadrix2Plugin::InstanceData inst;
    inst.zerirora_cache_loaded = c.stored_zerirora_loaded;
    plugin.current_params.insert(c.values.begin(), c.values.end());
    // host_in is left null throughout this table, so the After Effects rows cannot ask the host
    // and fall back on the flag stored in the instance.
    plugin.current_instance = c.with_instance ? &inst : nullptr;
    // Planted to show that the update rebuilds the hidden set from nothing instead of adding to
    // the previous one.
    plugin.hidden_params.insert("stale_from_before");
    plugin.update_param_ui();
    EXPECT_EQ(plugin.hidden_params.count("stale_from_before"), 0u);
    for (const char* id : c.hidden) EXPECT_EQ(plugin.hidden_params.count(id), 1u) << "should hide " << id;
    for (const char* id : c.shown) EXPECT_EQ(plugin.hidden_params.count(id), 0u) << "should show " << id;
    for (const char* id : c.disabled) EXPECT_EQ(plugin.disabled_params.count(id), 1u) << "should disable " << id;
    for (const char* id : c.enabled) EXPECT_EQ(plugin.disabled_params.count(id), 0u) << "should enable " << id;
    // Returns the flag to unknown for the tests that follow. The checks above are EXPECTs, so a
    // failed one does not skip this line.
    kx2::g_a1_has_seg_heads.store(-1);
}

// The range excludes its end, so the indices are 0 to size - 1, and a row added to the table is
// run without a change here.
INSTANTIATE_TEST_SUITE_P(Table, ParamUiCases, ::testing::Range<size_t>(0, cases().size()));

TEST(ParamUi, AllFallbacksGiveTheExactSets) {
    // From here on the plugin has no parameter values, no instance and no host handle, so each
    // decision rests on its fallback.
    kx2::g_a1_has_seg_heads.store(-1);
    Kadrix2Plugin plugin(HostBuild::AfterEffects);
    plugin.update_param_ui();
    // The complete set, not a sample: a parameter that becomes hidden by default has to be added
    // here, and the size check below has to follow.
    std::set<std::string> hidden = {
        "grp_occl", "grp_zerirora_status", "kx2_expr_trust", "reg_expr", "grp_expr_solve", "raw_box",
        "uvproj_managed_clean", "grp_cleanup", "wipe_current", "cleanup_in", "cleanup_out", "wipe_range",
        "head_select", "grp_track_scale", "track_ref_width", "track_ref_height", "confidence",
        "zerirora_is_loaded", "uvproj_rewrap_blend", "uvproj_punch_alpha", "grp_uvproj_grain", "pin_falloff_mm",
        "pin_overlay", "fc_overlay", "uvproj_edge_soften", "uvproj_edge_choke", "uvproj_falloff_width",
        "uvproj_falloff_contrast", "uvproj_grazing", "uvproj_aperture_width", "uvproj_show_falloff",
        "uvproj_show_occlusion", "uvproj_hide_hair", "uvproj_hair_choke", "grp_mesh_draw", "grp_track_sidecar"};
    // Two ids for each of the 14 zones add 28 names to the 36 above.
    for (const char* key : {"face", "eyes", "nasolabial", "cheeks", "jawline", "neck", "forehead", "chin", "tzone",
                            "upperlip", "lips", "custom1", "custom2", "custom3"}) {
        hidden.insert(std::string(key) + "_blur");
        hidden.insert(std::string(key) + "_amount");
    }
    // raw_box is both hidden and disabled, and both zerirora status entries are disabled although
    // just one of them is hidden.
    const std::set<std::string> disabled = {
        "left_eye_pos", "right_eye_pos", "nose_pos", "left_mouth_pos", "right_mouth_pos", "lips_pos",
        "zerirora_not_loaded", "zerirora_is_loaded", "use_a1_identity", "shelf_correction", "raw_box",
        "uvproj_layer", "mesh_vertex_size", "mesh_vertex_every_n", "texture_render_backplate"};
    // Checks the expected set itself: 36 + 28 = 64. A name typed twice would collapse in the set
    // and show up here, before the comparison with the plugin.
    EXPECT_EQ(hidden.size(), 64u);
    // Equality also catches ids that are hidden without being expected, which the table's lists
    // cannot do.
    EXPECT_EQ(plugin.hidden_params, hidden);
    EXPECT_EQ(plugin.disabled_params, disabled);
}

// Builds the 16-byte record of four 32-bit fields in the machine's own byte order: tag, version,
// length, hash.
std::vector<uint8_t> state_record(uint32_t tag, uint32_t version, uint32_t length, uint32_t hash) {
    std::vector<uint8_t> s(16);
    const uint32_t f[4] = {tag, version, length, hash};
    std::memcpy(s.data(), f, 16);
    return s;
}

// Describes one state and cache pair. Apart from the good one, each case spoils a single thing, so
// a failure points to the check that is responsible.
struct ZeriroraCase {
    const char* name;
    bool give_state;
    bool give_cache;
    int length_delta;      // recorded length minus real length
    // Uses an empty cache with a matching length and hash, so the emptiness alone has to cause the
    // refusal.
    bool zero_length;
    uint32_t tag;
    bool good_hash;
    bool expect_loaded;
};

class ZeriroraCheck : public ::testing::TestWithParam<ZeriroraCase> {};

TEST_P(ZeriroraCheck, AeRecomputesAndStoresTheFlag) {
    const ZeriroraCase& c = GetParam();
    kx2test::FakeAeHost host;
    const std::vector<uint8_t> cache = c.zero_length ? std::vector<uint8_t>{} : std::vector<uint8_t>{1, 2, 3, 4, 5};
    // Added as signed numbers before the cast so that -1 works: five real bytes with a delta of -1
    // record 4, which makes the cache one longer than its record says.
    const uint32_t len = static_cast<uint32_t>(static_cast<int>(cache.size()) + c.length_delta);
    // Taken over the real bytes even when the recorded length is off, so those cases fail on
    // length alone. A bad hash differs from the true one in its lowest bit.
    const uint32_t hash = at::Fnv1a32(cache.data(), cache.size()) ^ (c.good_hash ? 0u : 1u);
    // An id left out of the map makes arb_data return false, which is how the cases without state
    // or without cache arise.
    if (c.give_state) host.arb["zerirora_state"] = state_record(c.tag, 1, len, hash);
    if (c.give_cache) host.arb["zerirora_cache"] = cache;
    Kadrix2Plugin plugin(HostBuild::AfterEffects);
    Kadrix2Plugin::InstanceData inst;
    // Starts as the opposite of the expected result, so the check below passes only if the update
    // really wrote the flag.
    inst.zerirora_cache_loaded = !c.expect_loaded;
    plugin.current_instance = &inst;
    // With an input handle the After Effects build reads the host's data and recomputes the flag
    // instead of relying on the stored one.
    plugin.host_in = kx2test::fake_in();
    plugin.update_param_ui();
    EXPECT_EQ(inst.zerirora_cache_loaded, c.expect_loaded) << c.name;
    // Together with the next line this requires exactly one of the two status entries to be
    // hidden, and the right one.
    EXPECT_EQ(plugin.hidden_params.count(c.expect_loaded ? "zerirora_not_loaded" : "zerirora_is_loaded"), 1u);
    EXPECT_EQ(plugin.hidden_params.count(c.expect_loaded ? "zerirora_is_loaded" : "zerirora_not_loaded"), 0u);
}

// The last argument turns each case's name into part of the test name, so the names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ZeriroraCheck,
    ::testing::Values(ZeriroraCase{"good", true, true, 0, false, kx2::kZeriroraStateTag, true, true},
                      ZeriroraCase{"no_state", false, true, 0, false, kx2::kZeriroraStateTag, true, false},
                      ZeriroraCase{"no_cache", true, false, 0, false, kx2::kZeriroraStateTag, true, false},
                      ZeriroraCase{"one_longer", true, true, -1, false, kx2::kZeriroraStateTag, true, false},
                      ZeriroraCase{"one_shorter", true, true, 1, false, kx2::kZeriroraStateTag, true, false},
                      ZeriroraCase{"zero_length", true, true, 0, true, kx2::kZeriroraStateTag, true, false},
                      ZeriroraCase{"bad_tag", true, true, 0, false, 0x12345678u, true, false},
                      ZeriroraCase{"bad_hash", true, true, 0, false, kx2::kZeriroraStateTag, false, false}),
    [](const ::testing::TestParamInfo<ZeriroraCase>& i) { return std::string(i.param.name); });

TEST(ZeriroraCheck, ShortStateNeverMatches) {
    // Fifteen bytes are one short of the 16-byte record, so the state cannot hold a whole hash
    // field and the match has to be refused.
    EXPECT_FALSE(kx2::zerirora_cache_matches(std::vector<uint8_t>(15, 0), {1}));
}

}  // namespace
