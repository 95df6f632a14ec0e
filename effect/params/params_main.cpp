// Main controls and the Head Tracking, Display, Segmentation and Zerirora
// groups: the first entries of the list, opening the main group.
#include "effect/params/param_sections.h"

namespace kx2 {
namespace params {

// The order of these calls is the order on screen, so moving a statement moves its control. The
// host_id numbers are written by hand and do not follow that order: 5000 and 9013 stand between 6
// and 7. The string ids are used elsewhere: param_default looks values up by them and
// update_param_ui hides or greys by them. After a rename here alone, those uses would miss
// silently, and the default would come back as 0.
void describe_main_controls(hostweave::ParamList& list) {
    // Still open when this function returns. The utilities section closes it, so the sections have
    // to run in sequence for the begin and end calls to pair up.
    list.begin_group("grp_kadrix2", "Kadrix 2").host_id(5);
    list.add_button("analyze", "Analyze").host_id(6);
    // The number after the labels is a zero-based index into them, so 2 preselects Linear (32-bit
    // EXR). That index, as a double, is what param_default returns for footage_color.
    list.add_choice("footage_color", "Footage Color", {"Auto (Rec.709 / sRGB)", "Log (LogC3)", "Linear (32-bit EXR)"}, 2,
        "What color space the plate is actually in, so Analyze can convert it to "
        "Rec.709/sRGB before any of the detection or tracking models see it - they were "
        "all trained on ordinary display-referred imagery, and a log or scene-linear "
        "plate is a domain shift they never saw. Pick Auto if the footage is already "
        "Rec.709/sRGB, or if you've corrected it upstream (Interpret Footage color "
        "management, or an effect above this one in the layer's stack) so it reads that "
        "way by the time it gets here. Pick Log only for a log-encoded delivery (undoes "
        "the ARRI LogC3 curve; other log curves are close enough for tracking "
        "purposes). Pick Linear for scene-linear 32-bit EXR footage comped and exported "
        "as-is with no color management - the usual VFX setup where the only correction "
        "is a viewing-only OCIO transform on an adjustment layer that never touches the "
        "actual pixel data. Changes only what the AI sees, never the rendered image.")
        .host_id(5000).keep_value_for_old_projects();
    list.add_bool("show_live_preview", "Live Preview (Debug)", true,
        "Sapiens-Only / Sapiens+A1SapiensRGB only. Pops up a small native window during "
        "Analyze showing what the models actually see, frame by frame -- the "
        "color-converted crop (after the Footage Color transform above) and the "
        "Sapiens2 landmark points, plus the A1 crop on frames Use A1 Pose gates. Off by "
        "default: adds a repaint per frame and the window stays up for the whole "
        "Analyze pass.")
        .host_id(9013).keep_value_for_old_projects();
    // The third number is the default, here 0.5. update_param_ui hides this entry in both builds,
    // yet it keeps its place in the list and its row in the default table.
    list.add_float("confidence", "Confidence", 0, 1, 0.5, 0, 1, 0.01, 2).host_id(7);
    // Hidden in After Effects only; the other build shows it.
    list.add_int("head_select", "Head Select", 0, 7, 0, 0, 7, "", true).host_id(8);
    list.add_bool("use_gpu", "Use GPU", true).host_id(9);
    list.add_int("smoothing", "Smooth Pose", 0, 4, 0, 0, 4,
        "Temporal filtering of the solved head pose - position, scale and rotation "
        "only. Jaw/eye joint articulation follows this setting in Sapiens-Only mode. "
        "Expression is controlled separately by Smooth Expressions. 0 = off, the raw "
        "per-frame solve (this is what the Python reference produces - set 0 when "
        "comparing against it). 1 = a light touch, for ordinary solve jitter on a "
        "locked-off shot. 2 = the default. 3-4 progressively heavier; on fast head "
        "moves these will start to lag the action. Interactive AFTER Analyze has run "
        "once - changing this re-derives the keyframes from the raw per-frame solve, no "
        "re-Analyze needed.", true)
        .host_id(10);
    list.add_int("smooth_expressions", "Smooth Expressions", 0, 4, 0, 0, 4,
        "Temporal filtering of the VEZ expression coefficients (mouth micro-movement, "
        "brow, etc.). Same scale as Smooth Pose: 0 = raw per-frame solve, 1 = light, 2 "
        "= default for talking-head cleanup, 3-4 heavier. Useful on shots where the "
        "subject is mostly still but expression solve jitter shows. Interactive AFTER "
        "Analyze - re-derives keyframes from the cached raw solve, no re-Analyze "
        "needed.", true)
        .host_id(9041).keep_value_for_old_projects();
    // update_param_ui hides this button and the next outside After Effects. The grain template
    // does not take them: they stand outside the Grain group, their ids do not match the wanted
    // ones, and a button is not a kind the clipboard carries.
    list.add_button("copy_grain_settings", "Copy Grain & Beauty",
        "Snapshot Grain Mode, Grain Preserve, Synthetic Grain rolldown, mask/plate "
        "params, and per-zone Beauty.")
        .host_id(9070).keep_value_for_old_projects();
    list.add_button("paste_grain_settings", "Paste Grain & Beauty",
        "Apply the last Copy Grain & Beauty onto this effect.")
        .host_id(9071).keep_value_for_old_projects();
    list.begin_group("grp_tracking", "Head Tracking", true).host_id(11);
    // A point fills two rows of the default table, head_pos_x and head_pos_y, both 50 here.
    // Looking up plain head_pos finds no row and gives 0.
    list.add_point2d("head_pos", "Head Position", 50, 50).host_id(12);
    // By the percentage rule in the tooltip, a hand edit of 40 units moves the head by 6 at the
    // default of 15, and by the full 40 at 100.
    list.add_float("pos_sensitivity", "Position Sensitivity", 0, 500, 15, 0, 200, 1, 1,
        "Scales how much a hand-edited Head Position keyframe moves the head, as a "
        "percentage of the raw edit -- 100 would be the full, unscaled move; the "
        "default of 15 gives fine control, since Head Position spans the whole frame "
        "and a small edit can otherwise be a big jump. Does not affect the originally "
        "tracked position, only how far a hand-edit away from it travels.")
        .host_id(9011).keep_value_for_old_projects();
    // Angles are given a default but no range. All three start at 0.
    list.add_angle("pitch", "Pitch", 0).host_id(13);
    list.add_angle("yaw", "Yaw", 0).host_id(14);
    list.add_angle("roll", "Roll", 0).host_id(15);
    list.add_float("scale", "Scale", 0, 10000, 0, 0, 1000, 0.1, 1).host_id(16);
    list.end_group("grp_tracking").host_id(17);
    list.begin_group("grp_display", "Display").host_id(18);
    list.add_bool("show_mesh", "Show Mesh", true).host_id(19);
    // A colour fills four rows of the default table, mesh_color_r, _g, _b and _a, each 1 here. A
    // lookup of mesh_color without a suffix gives 0.
    list.add_color("mesh_color", "Mesh Color", 1.f, 1.f, 1.f, 1.f).host_id(20);
    list.add_float("mesh_opacity", "Opacity", 0, 100, 50, 0, 100, 1, 0).host_id(21);
    // update_param_ui compares this choice by index, so the order of the labels is part of the
    // contract. Inserting one before Texture would move Texture from 6 to 7, and the backplate
    // switch would then be active for the wrong mode. A label added at the end leaves the existing
    // numbers alone.
    list.add_choice("display_mode", "Display Mode", {"Wireframe", "Vertices", "Seg Map", "Confidence", "Canonical Position", "Correspondence Gate", "Texture", "Detection + Landmarks", "Zerirora"}, 0)
        .host_id(22);
    // This entry and the next are greyed, not hidden, unless display_mode is 1 or 8, so they stay
    // visible with their values in the other modes.
    list.add_float("mesh_vertex_size", "Vertex Size", 0.5, 20, 1.5, 0.5, 10, 0.1, 1,
        "Dot radius in pixels for Display Mode = Vertices.")
        .host_id(9035).keep_value_for_old_projects();
    list.add_int("mesh_vertex_every_n", "Render Every N", 1, 64, 1, 1, 16,
        "Draw every Nth vertex (1 = all). Vertices mode only.")
        .host_id(9036).keep_value_for_old_projects();
    // Active, together with the backface switch below, only while display_mode is 0.
    list.add_float("mesh_wire_thickness", "Wire Thickness", 0.5, 20, 0.5, 0.5, 10, 0.1, 1,
        "Line thickness in pixels for Display Mode = Wireframe.")
        .host_id(9037).keep_value_for_old_projects();
    list.add_bool("mesh_hide_backfaces", "Hide Backfaces", true,
        "Wireframe only. Skips screen-backfacing quads and depth-tests so the far side "
        "of the head (e.g. far ear) does not show through. Uses the deformed overlay "
        "winding (not bind-pose normals), so A1 Dense wraps keep lids and grazing "
        "cheeks. Lip and eyelid opening-ring quads are exempt. Off = classic x-ray "
        "wireframe.")
        .host_id(9038).keep_value_for_old_projects();
    // A layer reference has no numeric default, so it gets no row in the default table.
    list.add_layer("zone_layer", "Add Texture", true, false).host_id(7004).keep_value_for_old_projects();
    // Greyed unless display_mode is 6, the position of Texture in the labels above.
    list.add_bool("texture_render_backplate", "Render Backplate", true,
        "Display Mode = Texture only. Off = output the textured mesh alone on "
        "transparency (no input plate). On = composite the texture over the plate as "
        "usual.")
        .host_id(9040).keep_value_for_old_projects();
    list.end_group("grp_display").host_id(23);
    list.begin_group("grp_segmap", "Segmentation", true).host_id(24);
    // Greyed together with seg_type when corr_source is 0 and g_a1_has_seg_heads is 0. The opacity
    // between them is not part of that rule.
    list.add_bool("seg_solo", "Solo Seg Map", false).host_id(25);
    list.add_float("seg_opacity", "Seg Opacity", 0, 100, 60, 0, 100, 1, 0).host_id(26);
    list.add_choice("seg_type", "Seg Type", {"Amodal (6-class)", "Modal (8-class)"}, 0)
        .host_id(27);
    list.end_group("grp_segmap").host_id(28);
    // The id and the label differ. Visibility rules work on ids, so a rule for this group has to
    // name grp_alltracker, not Zerirora.
    list.begin_group("grp_alltracker", "Zerirora", true).host_id(29);
    list.add_bool("at_enable", "Enable", false).host_id(30);
    list.add_bool("zerirora_bake_verts", "Use Bake Mesh", false,
        "No longer needed: Analyze Zerirora now bakes the head exactly as the viewer "
        "draws it (Head Tracking, Model Adjustments, expressions, shelf). Align first, "
        "then Analyze Zerirora, then leave those sliders alone.")
        .host_id(9091).keep_value_for_old_projects();
    list.add_float("at_references", "References", 1, 5, 1, 1, 5, 1, 0).host_id(31);
    list.add_button("at_analyze", "Analyze Zerirora").host_id(32);
    list.add_float("at_strength", "Strength", 0, 1, 1, 0, 1, 0.01, 2).host_id(33);
    list.add_float("at_falloff_mm", "Falloff (mm)", 1, 60, 8, 1, 60, 0.5, 1)
        .host_id(34);
    list.add_float("at_smoothing", "Field Smoothing", 0, 20, 3, 0, 20, 1, 0)
        .host_id(35);
    // Taking the tooltip's mark of about 1024 px, a head 2400 px across is still 1200 at Half,
    // while one of 1800 px drops to 900 and falls below it.
    list.add_choice("zerirora_res", "Zerirora Source Resolution", {"Auto", "Full", "Half", "Quarter"}, 0,
        "How much plate resolution 'Analyze Zerirora' feeds into its 1024x1024 tracking "
        "atlas. The unwrap that builds that atlas is a bilinear gather, so plate detail "
        "finer than about one source pixel per atlas texel is thrown away either way - "
        "and on a very large plate, rendering and converting every one of those pixels "
        "is most of the analysis time. Auto measures the tracked head's actual on-plate "
        "size and only gives up resolution the atlas could never have held, so a wide "
        "shot on a huge plate still analyzes at full res while a big close-up gets the "
        "speedup for free. Full forces the whole plate every frame. Half and Quarter "
        "force the reduction whether or not the head can spare it - once the head lands "
        "under about 1024 px the atlas starts interpolating and you lose the pore-level "
        "texture the tracker locks onto. Affects 'Analyze Zerirora' only; the main "
        "Analyze and the rendered image are untouched.")
        .host_id(8003).keep_value_for_old_projects();
    // The default, index 0, is the face oval alone, which by the tooltip avoids the cost of the
    // segmentation pass that index 1 adds.
    list.add_choice("birth_grid", "Birth Grid", {"Face Geometry", "Face Geometry + Segmentation", "Atlas Coverage"}, 0,
        "Which parts of the unwrapped atlas 'Analyze Zerirora' is allowed to plant "
        "tracking points on. Face Geometry uses the model's own frontal-face oval - "
        "free, instant, and it refuses the scalp, ears, neck and mouth interior, none "
        "of which ride the skull the way facial skin does. Face Geometry + Segmentation "
        "is the soft-tissue path: A1 drops hair/hands, births stay on "
        "forehead/cheeks/chin/lips, neighbour and MAD gates stay off. Falloff 4 and "
        "Field Smoothing 0 match the prove. Costs roughly three quarters of the "
        "analysis time. Atlas Coverage is the old behaviour with no gate at all: "
        "anything the unwrap filled in, hair and collar included.")
        .host_id(8005).keep_value_for_old_projects();
    // This flag and the next act as a status display: both are always greyed and update_param_ui
    // hides one of them. This one shows when there is no instance or when the instance's
    // zerirora_cache_loaded is false. The choice depends on that field, not on the true and false
    // defaults given here.
    list.add_bool("zerirora_not_loaded", "Not Analyzed", true,
        "Zerirora has not completed an analysis embedded in this project.")
        .host_id(4001).keep_value_for_old_projects();
    // Takes the place of the flag above once the saved state matches the cache bytes. After
    // Effects re-tests this on each update_param_ui call that has an instance and a host_in.
    list.add_bool("zerirora_is_loaded", "Analyzed (Embedded in Project)", false,
        "Zerirora successfully analyzed this layer and its fold cache is saved in this "
        "AE project.")
        .host_id(4002).keep_value_for_old_projects();
    // Each inner group is closed before the next one begins, so only grp_kadrix2 is left open for
    // the shape controls that follow.
    list.end_group("grp_alltracker").host_id(36);
}

}  // namespace params
}  // namespace kx2
