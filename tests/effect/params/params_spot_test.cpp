// Hand-written checks of single entries, independent of the golden file:
// defaults, ranges and flags that are easy to get wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "effect/kadrix2_plugin.h"

namespace {

using T = hostweave::ParamType;

// Built once from the OpenFX build and shared read-only by the tests below. The invariant tests
// use the After Effects build, so between them both builds are looked at.
const hostweave::ParamList& effect_list() {
    static const hostweave::ParamList list = [] {
        Kadrix2Plugin plugin(kx2::HostBuild::OpenFX);
        hostweave::ParamList l;
        plugin.describe_params(l);
        return l;
    }();
    return list;
}

// Throws on an unknown id because the fatal ASSERT macros need a void function and can't be used
// where a reference is returned. GoogleTest reports the exception as a failure of the running
// test, and the other tests still run. The reference points into the static list and stays valid
// after the call.
const hostweave::ParamDef& entry(const char* id) {
    const hostweave::ParamDef* d = effect_list().find(id);
    if (d == nullptr) throw std::runtime_error(std::string("no entry ") + id);
    return *d;
}

// Holds the default both as an index and as text. The index alone would still match after an
// option is inserted in front of the default, although the choice would then mean something else.
struct ChoiceCase {
    const char* id;
    int default_index;
    const char* default_text;
};

TEST(ParamSpot, ChoiceDefaults) {
    const ChoiceCase cases[] = {
        {"footage_color", 2, "Linear (32-bit EXR)"},  {"corr_source", 4, "DedUzarazeru (Heatmap)"},
        {"detector_backend", 2, "RedaZadadu (RF-DETR)"}, {"solver", 2, "RI2_B"},
        {"facial_movement", 1, "Normal"},             {"camera_model", 0, "Perspective"},
        {"uvproj_grain_mode", 1, "Synthetic"},        {"uvproj_sg_resp_colorspace", 1, "Rec.709 / sRGB"},
        {"uvproj_rewrap_blend", 0, "Add Delta"},      {"uvproj_atlas_resolution", 0, "Full"},
        {"pose_rebuild", 1, "New Way"},               {"neck_mode", 0, "VEZ-only"},
        {"display_mode", 0, "Wireframe"},
    };
    for (const ChoiceCase& c : cases) {
        const hostweave::ParamDef& d = entry(c.id);
        // Checked first, so that an entry of another kind ends the test instead of having its
        // choice fields compared.
        ASSERT_EQ(d.type, T::Choice) << c.id;
        EXPECT_EQ(d.choice.default_index, c.default_index) << c.id;
        // Guards the subscript below: a list with too few options ends the test here instead of
        // being read past its end.
        ASSERT_LT(static_cast<size_t>(c.default_index), d.choice.options.size()) << c.id;
        EXPECT_EQ(d.choice.options[static_cast<size_t>(c.default_index)], c.default_text) << c.id;
    }
    EXPECT_EQ(entry("display_mode").choice.options.size(), 9u);
}

// Pairs the default with the supervised flag, since the two vary independently: fc_edit is off and
// supervised, fc_overlay is on and not supervised, and eyes_enable is neither.
struct BoolCase {
    const char* id;
    bool on;
    bool supervised;
};

TEST(ParamSpot, BoolDefaultsAndSupervision) {
    // The two zerirora entries must start out opposite: not_loaded is on while is_loaded is off.
    const BoolCase cases[] = {
        {"show_live_preview", true, false},   {"zerirora_not_loaded", true, false}, {"zerirora_is_loaded", false, false},
        {"fc_edit", false, true},             {"pin_edit", false, true},            {"fc_overlay", true, false},
        {"pin_overlay", true, false},         {"body_pin", true, false},            {"script_load_track", false, true},
        {"raw_box", true, false},             {"sam2_masking", true, false},        {"use_gpu", true, false},
        {"uvproj_hide_hair", true, false},    {"face_enable", true, false},         {"eyes_enable", false, false},
    };
    for (const BoolCase& c : cases) {
        const hostweave::ParamDef& d = entry(c.id);
        ASSERT_EQ(d.type, T::Bool) << c.id;
        EXPECT_EQ(d.bool_default, c.on) << c.id;
        EXPECT_EQ(d.supervised, c.supervised) << c.id;
    }
}

// The members follow the order of the rows below: hard limits, default, slider limits, step,
// precision. The default stands between the two ranges, so for reshape_jaw the row reads 0 to 150,
// default 60, slider 0 to 100.
struct FloatCase {
    const char* id;
    double min, max, def, slider_min, slider_max, step;
    int precision;
};

TEST(ParamSpot, FloatRanges) {
    // The slider range is often narrower than the hard one: reshape_chin accepts -20 to 20 but its
    // slider covers 0 to 12. The -1, -1 of uvproj_sg_intensity lies outside its 0 to 5 range and
    // is compared as a plain stored value like the rest.
    const FloatCase cases[] = {
        {"reshape_chin", -20, 20, 0, 0, 12, 0.5, 1},
        {"reshape_chin_angle", -90, 90, 0, -45, 45, 1, 1},
        {"reshape_jaw", 0, 150, 60, 0, 100, 1, 1},
        {"neck_shape", -10, 10, 0, -3, 3, 0.05, 2},
        {"head_wide_thin", -10, 10, 0, -3, 3, 0.05, 2},
        {"vez_mouth1", -3, 3, 0, -3, 3, 0.01, 2},
        {"pin_falloff_mm", 5, 200, 40, 5, 120, 1, 0},
        {"at_references", 1, 5, 1, 1, 5, 1, 0},
        {"uvproj_aperture_width", 0, 1, 0, 0, 0.3, 0.005, 3},
        {"uvproj_sg_intensity", 0, 5, 0.2, -1, -1, 0.01, 2},
        {"uvproj_sg_size", 0.5, 10, 1, 0.5, 10, 0.1, 1},
        {"uvproj_sg_aspect", -4, 4, 0, -4, 4, 0.01, 2},
        {"uvproj_hair_choke", 0, 32, 8, 0, 32, 1, 0},
        {"reg_expr", 0, 30, 1, 0, 15, 0.1, 1},
        {"beauty_rm1_hue_tol", 0, 100, 0, 0, 100, 1, 0},
        {"custom2_remove2_light_tol", 0, 100, 10, 0, 100, 1, 0},
        {"tzone_skin_detail", -400, 100, 15, -100, 100, 1, 0},
        {"upperlip_offset_x", -500, 500, 0, -100, 100, 1, 0},
        {"neck_mask_choke", -100, 100, 0, -100, 100, 1, 0},
    };
    for (const FloatCase& c : cases) {
        const hostweave::ParamDef& d = entry(c.id);
        ASSERT_EQ(d.type, T::Float) << c.id;
        // Exact comparison works because both sides come from the same decimal literals as
        // doubles. A value such as 0.05 that had passed through a float on the way would fail.
        EXPECT_EQ(d.float_min, c.min) << c.id;
        EXPECT_EQ(d.float_max, c.max) << c.id;
        EXPECT_EQ(d.float_default, c.def) << c.id;
        EXPECT_EQ(d.float_slider_min, c.slider_min) << c.id;
        EXPECT_EQ(d.float_slider_max, c.slider_max) << c.id;
        EXPECT_EQ(d.float_step, c.step) << c.id;
        EXPECT_EQ(d.float_precision, c.precision) << c.id;
    }
}

// Typed values may go beyond the slider: track_ref_width accepts up to 16384 while its slider ends
// at 3840.
TEST(ParamSpot, IntRanges) {
    struct IntCase {
        const char* id;
        int min, max, def, slider_min, slider_max;
    };
    const IntCase cases[] = {
        {"head_select", 0, 7, 0, 0, 7},          {"smoothing", 0, 4, 0, 0, 4},
        {"track_ref_width", 0, 16384, 0, 0, 3840}, {"track_ref_height", 0, 16384, 0, 0, 2160},
        {"cleanup_in", 0, 999999, 0, 0, 100},     {"uvproj_sg_seed", 0, 9999, 0, 0, 9999},
    };
    for (const IntCase& c : cases) {
        const hostweave::ParamDef& d = entry(c.id);
        ASSERT_EQ(d.type, T::Int) << c.id;
        EXPECT_EQ(d.int_min, c.min) << c.id;
        EXPECT_EQ(d.int_max, c.max) << c.id;
        EXPECT_EQ(d.int_default, c.def) << c.id;
        EXPECT_EQ(d.int_slider_min, c.slider_min) << c.id;
        EXPECT_EQ(d.int_slider_max, c.slider_max) << c.id;
    }
}

TEST(ParamSpot, GroupsAndNumbers) {
    const auto& l = effect_list();
    // Groups that must start open are listed by name, followed by two that must start closed.
    EXPECT_FALSE(entry("grp_kadrix2").collapsed);
    EXPECT_FALSE(entry("grp_display").collapsed);
    EXPECT_FALSE(entry("grp_solve").collapsed);
    EXPECT_FALSE(entry("grp_expr_solve").collapsed);
    EXPECT_TRUE(entry("grp_tracking").collapsed);
    EXPECT_TRUE(entry("grp_bz_custom1_remove").collapsed);
    EXPECT_EQ(entry("footage_color").host_id, 5000);
    EXPECT_EQ(entry("show_live_preview").host_id, 9013);
    // Only the relative order is checked, so entries added elsewhere in the list don't disturb
    // these two lines.
    EXPECT_LT(l.index_of("analyze"), l.index_of("footage_color"));
    EXPECT_LT(l.index_of("show_live_preview"), l.index_of("confidence"));
    EXPECT_EQ(entry("occl_drop").host_id, 2001);
    EXPECT_EQ(entry("hair_drop").host_id, 2004);
    EXPECT_EQ(entry("zerirora_is_loaded").host_id, 4002);
    EXPECT_EQ(entry("mesh_hide_backfaces").host_id, 9038);
    EXPECT_EQ(entry("vez_identity").host_id, 1000);
    const hostweave::ParamDef& dark = entry("beauty_dark_color");
    // The expected colour is a float literal, and the comparison allows a difference of a few
    // units in the last place.
    EXPECT_FLOAT_EQ(dark.color_r, 0.3f);
    EXPECT_FLOAT_EQ(dark.color_b, 0.15f);
    EXPECT_EQ(entry("head_pos").point_x, 50.0);
    EXPECT_EQ(entry("lips_pos").point_y, 50.0);
    // Stated by id, whereas the invariant test derives the flag from host_id. Renumbering an entry
    // into another range would still satisfy that rule but fail here.
    EXPECT_FALSE(entry("wipe_current").keep_value_for_old_projects);
    EXPECT_TRUE(entry("cleanup_in").keep_value_for_old_projects);
    EXPECT_FALSE(entry("beauty_enable").keep_value_for_old_projects);
    EXPECT_TRUE(entry("uvproj_grain_size").keep_value_for_old_projects);
    // The id carries the zone key, the label doesn't: tzone_enable is shown as plain "Enable", and
    // the zone's name appears on its group.
    EXPECT_EQ(entry("tzone_enable").label, "Enable");
    EXPECT_EQ(entry("grp_bz_upperlip").label, "Upper Lip");
}

TEST(ParamSpot, TooltipsThatStandAsWritten) {
    EXPECT_EQ(entry("paste_grain_settings").tooltip, "Apply the last Copy Grain & Beauty onto this effect.");
    EXPECT_EQ(entry("reg_expr").tooltip, "Hidden. Use Facial Movement.");
    EXPECT_EQ(entry("fc_tongue").tooltip, "Added to the tracked value. 0 = the track as solved.");
    EXPECT_EQ(entry("fc_head_roll").tooltip, "Degrees, added to the tracked rotation.");
    // Zones share the wording of a setting, so changing the text for one zone alone fails here.
    EXPECT_EQ(entry("chin_shine").tooltip, entry("face_shine").tooltip);
    EXPECT_EQ(entry("custom3_load_paint").tooltip, entry("custom1_load_paint").tooltip);
    // An empty tooltip is the expected state for these two, not a gap in the test.
    EXPECT_TRUE(entry("face_blur").tooltip.empty());
    EXPECT_TRUE(entry("confidence").tooltip.empty());
    // Only a fragment is searched for, which leaves the rest of the text free to change.
    EXPECT_NE(entry("footage_color").tooltip.find("the usual VFX setup where"), std::string::npos);
    // Four line breaks, so five lines. Both calls of entry return the same stored object, which is
    // what lets begin() and end() form one range.
    EXPECT_EQ(std::count(entry("load_track").tooltip.begin(), entry("load_track").tooltip.end(), '\n'), 4);
}

}  // namespace
