// One block of settings per beauty zone, all from one template. Ids are the
// zone key plus a suffix; most entries take running numbers, four per zone
// have fixed numbers of their own (and, being later additions, keep their
// value for old projects).
#include <string>

#include "beauty/beauty_zones.h"
#include "effect/params/param_sections.h"

namespace kx2 {

namespace {

// The tips are shared by all zones, so their wording must not name one. Those for the eye sides
// and the painted zone are the exceptions, as each is used for particular zones.
const char* const kTipAmount =
    "How much of the smoothed result is used. 0 = off, 100 = all of it. Negative pushes the other way "
    "(adds texture).";
const char* const kTipSmoothing =
    "Size of the smoothing: higher evens out bigger blotches. Scales with the frame size (the value is "
    "pixels at 1080p).";
const char* const kTipSkinDetail =
    "How much fine skin detail (pores, fine lines) is smoothed away. 0 keeps it all; negative brings it "
    "out.";
const char* const kTipContrast =
    "Keeps features (eyes, brows, lips, nostrils) crisp: the smoothing stops at strong local contrast. "
    "0 = off.";
const char* const kTipShine = "Removes shine: pulls bright, low-colour highlights on the skin down. 0 = off.";
const char* const kTipAddSides =
    "Includes the outer-corner/crow's-feet area alongside the main under-eye region.";
const char* const kTipLoadPaint =
    "Reads the paint saved under this slot's exact name (\"Custom 1\"/\"Custom 2\"/\"Custom 3\") from the "
    "Zone Paint tool and stores it on THIS effect instance - unlike the other zones, this data is NOT "
    "shared across instances. It travels with the project and with normal AE copy/paste of the effect.";

// Zone positions that get an extra entry: zone 1 the eye sides switch, zones from 11 upward the
// paint button. zone_config.cpp defines the same two numbers again, so a change in the zone order
// has to be made in both places.
constexpr int kEyesZone = 1;
constexpr int kFirstCustomZone = 11;

}  // namespace

// Adds the entries of one zone and advances next_id past the running numbers it used: 38 for a
// plain zone, 39 for the eyes or a custom one. Called zone after zone with the same counter, it
// gives each zone the next stretch of numbers, so the zones must be described in a fixed order. An
// out-of-range zone adds nothing and leaves the counter alone.
void describe_beauty_zone(hostweave::ParamList& list, int zone, int& next_id) {
    if (zone < 0 || zone >= kBeautyZoneCount) return;
    const BeautyZoneDef& def = beauty_zone_def(zone);
    const std::string key = def.key;
    const std::string grp = "grp_bz_" + key;
    // The suffixes are a contract with read_zone_config, which joins the same key and suffix to
    // find each value. Renaming one here without the other breaks the lookup.
    auto id = [&key](const char* suffix) { return key + suffix; };
    // Takes the next number for an entry already added, so numbers follow call order. A running
    // entry inserted in the middle would shift every later one, in this zone and in the zones
    // after it.
    auto running = [&next_id](hostweave::ParamRef ref) { ref.host_id(next_id++); };
    // Leaves next_id untouched, which is how an entry can be added between running ones without
    // moving their numbers.
    auto fixed = [](hostweave::ParamRef ref, int number) { ref.host_id(number).keep_value_for_old_projects(); };

    running(list.begin_group(grp, def.display_name, true));
    running(list.add_bool(id("_enable"), "Enable", def.enabled_by_default != 0));
    running(list.add_bool(id("_show_mask"), "Show Mask", false));
    // This condition and the next take a number only for the zones they match, so changing which
    // zones match shifts the numbers that follow.
    if (zone == kEyesZone) running(list.add_bool(id("_add_sides"), "Add Eye Sides", false, kTipAddSides));
    if (zone >= kFirstCustomZone) running(list.add_button(id("_load_paint"), "Load Painted Zone", kTipLoadPaint));

    running(list.add_float(id("_offset_y"), "Offset Y", -500, 500, 0, -100, 100, 1, 0));
    running(list.add_float(id("_offset_x"), "Offset X", -500, 500, 0, -100, 100, 1, 0));
    running(list.add_float(id("_blur"), "Blur Radius", 0, 100, 15, 0, 100, 0.5, 1));
    running(list.add_float(id("_amount"), "Beauty Amount", -100, 100, 100, -100, 100, 1, 0, kTipAmount));
    // Smoothing and detail share one block, two numbers per zone: zone 1 gets 12002 and 12003.
    // Contrast and shininess use one per zone, here 12101 and 12201. The blocks stay apart up to
    // zone 49, whose last number is 12099; zone 50 would reach 12100, the contrast number of zone
    // 0.
    fixed(list.add_float(id("_smoothing"), "Overall Smoothing", 0, 200, 20, 0, 200, 1, 0, kTipSmoothing),
          12000 + 2 * zone);
    // The valid range is lopsided: values down to -400 can be typed, while the slider covers -100
    // to 100.
    fixed(list.add_float(id("_skin_detail"), "Detail Amount", -400, 100, 15, -100, 100, 1, 0, kTipSkinDetail),
          12001 + 2 * zone);
    fixed(list.add_float(id("_contrast"), "Contrast", 0, 100, 100, 0, 100, 1, 0, kTipContrast), 12100 + zone);
    fixed(list.add_float(id("_shine"), "Shininess", 0, 100, 0, 0, 100, 1, 0, kTipShine), 12200 + zone);
    running(list.add_float(id("_grain_preserve"), "Grain Preserve", 0, 100, 30, 0, 100, 1, 0));
    running(list.add_float(id("_grain_size"), "Grain Size", 0.5, 5, 1.5, 0.5, 5, 0.1, 1));
    running(list.add_float(id("_mask_choke"), "Mask Choke", -100, 100, 0, -100, 100, 1, 0));
    running(list.add_float(id("_mask_blur"), "Mask Blur", 0, 50, 5, 0, 50, 0.5, 1));

    running(list.begin_group(grp + "_keyer", "Keying", true));
    // While this is off, the zone's keyer values below are ignored and the global ones are used.
    // They start equal to the global defaults, so turning it on changes nothing until a value is
    // edited on either side.
    running(list.add_bool(id("_ovr_keyer"), "Override Keyer", false));
    running(list.add_color(id("_dark_color"), "Dark Color", 0.3f, 0.2f, 0.15f, 1.f));
    running(list.add_color(id("_light_color"), "Light Color", 0.95f, 0.85f, 0.75f, 1.f));
    running(list.add_float(id("_hue_tol"), "Hue Tolerance", 0, 100, 40, 0, 100, 1, 0));
    running(list.add_float(id("_sat_tol"), "Sat Tolerance", 0, 100, 60, 0, 100, 1, 0));
    running(list.add_float(id("_light_tol"), "Light Tolerance", 0, 100, 60, 0, 100, 1, 0));
    running(list.add_float(id("_keyer_blur"), "Keyer Blur", 0, 50, 3, 0, 50, 0.5, 1));

    // Nested inside Keying, which is why two groups are closed in a row below, inner one first. It
    // still has its own override switch, independent of Override Keyer.
    running(list.begin_group(grp + "_remove", "Remove Color", true));
    running(list.add_bool(id("_ovr_remove"), "Override Remove Color", false));
    running(list.add_color(id("_remove1_color"), "Remove Color 1", 0.f, 0.f, 0.f, 1.f));
    // Starts at 10 where the global tolerance starts at 0, so turning on the override changes the
    // tolerances even before anything is edited.
    running(list.add_float(id("_remove1_hue_tol"), "Remove 1 Hue %", 0, 100, 10, 0, 100, 1, 0));
    running(list.add_float(id("_remove1_sat_tol"), "Remove 1 Sat %", 0, 100, 10, 0, 100, 1, 0));
    running(list.add_float(id("_remove1_light_tol"), "Remove 1 Light %", 0, 100, 10, 0, 100, 1, 0));
    running(list.add_color(id("_remove2_color"), "Remove Color 2", 0.f, 0.f, 0.f, 1.f));
    running(list.add_float(id("_remove2_hue_tol"), "Remove 2 Hue %", 0, 100, 10, 0, 100, 1, 0));
    running(list.add_float(id("_remove2_sat_tol"), "Remove 2 Sat %", 0, 100, 10, 0, 100, 1, 0));
    running(list.add_float(id("_remove2_light_tol"), "Remove 2 Light %", 0, 100, 10, 0, 100, 1, 0));
    running(list.end_group(grp + "_remove"));
    running(list.end_group(grp + "_keyer"));

    running(list.begin_group(grp + "_color", "Color", true));
    running(list.add_bool(id("_ovr_color"), "Override Color", false));
    running(list.add_float(id("_hue_shift"), "Hue Shift", -180, 180, 0, -180, 180, 1, 0));
    running(list.add_float(id("_sat_shift"), "Sat Shift", -100, 100, 0, -100, 100, 1, 0));
    running(list.add_float(id("_light_shift"), "Light Shift", -100, 100, 0, -100, 100, 1, 0));
    running(list.end_group(grp + "_color"));
    // Closes the zone's outer group and takes the zone's last running number; next_id now points
    // at the first number of the following zone.
    running(list.end_group(grp));
}

}  // namespace kx2
