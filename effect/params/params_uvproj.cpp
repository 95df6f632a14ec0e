// Deve Du (UV unwrap and rewrap), Grain with its synthetic-grain groups, and
// the global part of Beauty.
#include "effect/params/param_sections.h"

namespace kx2 {
namespace params {

// Registers its entries strictly in call order, and that order is also the nesting: an entry
// belongs to whichever groups are open when it is added, so moving a line across a begin_group or
// end_group moves the control to another group. Ids and host numbers are written out by hand, with
// no counter, so a new entry needs a number not used anywhere else in the effect.
void describe_uvproj_grain_beauty(hostweave::ParamList& list) {
    // Both ends of a group take a number of their own: this one opens as 75 and closes as 88. Each
    // entry of Deve Du and Grain also carries keep_value_for_old_projects, while the Beauty
    // entries further down do not.
    list.begin_group("grp_uvproj", "Deve Du", true).host_id(75).keep_value_for_old_projects();
    // The default is a position in the list counted from zero, so 0 is Off, 1 Unwrap and 2 Rewrap.
    // Putting a new mode anywhere but at the end would change what an already stored position
    // means.
    list.add_choice("uvproj_mode", "UV Mode", {"Off", "Unwrap", "Rewrap"}, 0,
        "Unwrap projects the plate into a stable UV atlas (Zerirora already locked to "
        "the skin). Paint there, then Rewrap to put it back on the tracked head.", true)
        .host_id(76).keep_value_for_old_projects();
    // Needed for Rewrap, which has nothing to project back without it. Its counterpart for the Add
    // Delta difference is Clean Unwrap Source, registered near the end of this group.
    list.add_layer("uvproj_layer", "Rewrap Source", true, false,
        "The UV-space layer to project back onto the head.")
        .host_id(77).keep_value_for_old_projects();
    // The seven numbers are minimum, maximum, default, slider minimum, slider maximum, step and
    // decimals. Here that is 0 to 20 pixels, starting at 0, over the same slider range, in steps
    // of 0.1 shown with one decimal. The default of 0 leaves the edge unfeathered.
    list.add_float("uvproj_edge_soften", "Edge Softness", 0, 20, 0, 0, 20, 0.1, 1,
        "Feathers the rewrapped head inward, in pixels.")
        .host_id(79).keep_value_for_old_projects();
    // Choke comes before softness in processing although it is listed after it, so the feather
    // starts from the outline that has already been pulled in.
    list.add_float("uvproj_edge_choke", "Edge Choke", 0, 20, 0, 0, 20, 0.1, 1,
        "Pulls the rewrapped outline inward before Edge Softness.")
        .host_id(80).keep_value_for_old_projects();
    // Host numbers do not follow display order: this entry is 78 but stands after 79 and 80.
    // Renumbering the list to look tidy would give existing controls a different identity.
    list.add_choice("uvproj_rewrap_blend", "Rewrap Blend", {"Add Delta", "Replace (Legacy)"}, 0,
        "Add Delta rewraps only the difference between your retouched UV comp and the "
        "clean unwrap, and adds it to the plate.")
        .host_id(78).keep_value_for_old_projects();
    // The falloff settings from here to Grazing Falloff shape where the Add Delta correction
    // fades. Width is a fraction from 0 to 1, not pixels as with Edge Softness, hence the finer
    // step of 0.01 and three decimals.
    list.add_float("uvproj_falloff_width", "Falloff Width", 0, 1, 0.1, 0, 1, 0.01, 3,
        "How far in from the mesh edge the Add Delta correction ramps down.")
        .host_id(81).keep_value_for_old_projects();
    // Also works outside Rewrap, with the textured display mode, so it must not be tied to UV Mode
    // alone when controls are enabled or hidden.
    list.add_bool("uvproj_punch_alpha", "Punch Out Head", false,
        "Outputs the head alone against transparent. Rewrap (Add Delta or Replace "
        "Legacy): mattes by mesh coverage. Display Mode = Texture: clear the plate "
        "first so only the textured mesh remains (or turn off Render Backplate).")
        .host_id(85).keep_value_for_old_projects();
    // Slider and valid range differ here: dragging covers 0 to 0.3, while a typed value may go up
    // to 1. The smaller step of 0.005 fits that short slider. At the default of 0 the mouth gets
    // no ramp of its own.
    list.add_float("uvproj_aperture_width", "Mouth Falloff", 0, 1, 0, 0, 0.3, 0.005, 3,
        "Separate ramp approaching the mouth opening. Add Delta only.")
        .host_id(84).keep_value_for_old_projects();
    // Runs on a 0 to 100 scale, unlike the 0 to 1 fractions of Falloff Width and Grazing Falloff
    // beside it, so code that uses the three together has to mind the units.
    list.add_float("uvproj_falloff_contrast", "Falloff Contrast", 0, 100, 15, 0, 100, 0.1, 1,
        "How sharp the falloff is inside Falloff Width.")
        .host_id(82).keep_value_for_old_projects();
    list.add_float("uvproj_grazing", "Grazing Falloff", 0, 1, 0.5, 0, 1, 0.01, 3,
        "How early the correction fades as the surface turns away from camera.")
        .host_id(83).keep_value_for_old_projects();
    // A diagnostic view that replaces the picture, so it stays off by default. It is also one of
    // the cases kept on the CPU even when the GPU switch below is on.
    list.add_bool("uvproj_show_falloff", "Show Falloff", false,
        "Displays the falloff as a matte instead of the picture.")
        .host_id(86).keep_value_for_old_projects();
    // Depends on stored analysis data as well as on the mode: without a Zerirora analysis for the
    // layer there is no mask to tint and no lost point to mark.
    list.add_bool("uvproj_show_occlusion", "Show Occlusion", false,
        "UV Mode = Unwrap only. Tints the excluded hair/hand/background texels red -- "
        "the same A1 skin/hair mask 'Analyze Zerirora' uses to decide where AllTracker "
        "is and isn't allowed to birth points -- and marks any point AllTracker itself "
        "lost sight of on the current frame in yellow. Requires a Zerirora analysis to "
        "exist for this layer.")
        .host_id(8002).keep_value_for_old_projects();
    // On by default, so an Unwrap with suitable analysis data has hair removed without any action
    // by the user. How far the cut reaches is set by Hair Choke.
    list.add_bool("uvproj_hide_hair", "Hide Hair in Unwrap", true,
        "Paints A1 hair (class 2) out of Unwrap after a Zerirora with Face Geometry + "
        "Segmentation. The cut is choked into the hair so the hairline keeps a fringe.")
        .host_id(9089).keep_value_for_old_projects();
    // Whole pixels only: the step is 1 and no decimals are shown. They are pixels of the analysis
    // crop, not of the output frame, so the same value covers a different share of the picture
    // when the crop size changes.
    list.add_float("uvproj_hair_choke", "Hair Choke", 0, 32, 8, 0, 32, 1, 0,
        "Erodes the A1 hair matte in crop pixels before Unwrap paints it out. Higher "
        "keeps more hair on the face.")
        .host_id(9090).keep_value_for_old_projects();
    // A preference, not a guarantee: the CPU path has to remain able to produce every result,
    // because it takes over when no device is found, when the GPU fails, and for Add Delta and
    // Show Falloff.
    list.add_bool("uvproj_use_gpu", "Unwrap/Rewrap on GPU", true,
        "Runs Unwrap and the plain Rewrap (Replace/Legacy) on the GPU when a Vulkan "
        "device is available, falling back to CPU otherwise or on any GPU failure. Edge "
        "Softness and Edge Choke work the same on either path -- the GPU side does the "
        "same edge antialiasing CPU does, just downloads the coverage mask and applies "
        "the choke/softness ramp on the CPU afterward. Add Delta and Show Falloff "
        "always stay on CPU regardless of this setting.")
        .host_id(89).keep_value_for_old_projects();
    // Unwrap and Rewrap are separate uses of the effect, so nothing in this entry keeps their two
    // settings equal; the user has to match them. Full is position 0 and the default.
    list.add_choice("uvproj_atlas_resolution", "Unwrap Resolution", {"Full", "Half"}, 0,
        "Set the same resolution on Unwrap and Rewrap. Half samples a smaller atlas "
        "from the original footage using deterministic CPU sampling, with "
        "full-resolution island boundaries. Output dimensions stay unchanged. Use Full "
        "for fine paint detail. GPU Rewrap remains available.")
        .host_id(9098).keep_value_for_old_projects();
    // A button carries no value. It sets up the half-size paint comp and the Clean Unwrap Source
    // below, the layer Add Delta needs once the paint comp is no longer plate size.
    list.add_button("half_paint_comp", "Half-size Paint Comp").host_id(9099).keep_value_for_old_projects();
    // Add Delta subtracts this layer from Rewrap Source pixel by pixel, which is why the two must
    // have the same size. If the sizes differed, one would be resized first and the resampling
    // error would show up as if it were retouching.
    list.add_layer("uvproj_clean_layer", "Clean Unwrap Source", true, false,
        "The un-retouched Unwrap precomp, at the SAME size as Rewrap Source. Required "
        "whenever Rewrap Source is not plate size (e.g. a half-res paint precomp), so "
        "Add Delta diffs real pixels instead of a resized approximation. Half-size "
        "Paint Comp wires this automatically.")
        .host_id(9100).keep_value_for_old_projects();
    list.add_bool("uvproj_managed_clean", "Managed Clean Reference", false)
        .host_id(9101).keep_value_for_old_projects();
    // Locking the plate as well as the atlas would stabilize the same motion twice, which is why
    // this does not apply during Unwrap.
    list.add_bool("stabilize_head", "Stabilize Head", false,
        "Affine-locks the plate so the head sits still. Off during Unwrap - Zerirora "
        "already locks the atlas.")
        .host_id(87).keep_value_for_old_projects();
    list.end_group("grp_uvproj").host_id(88).keep_value_for_old_projects();
    // Opened after Deve Du has been closed, so Grain is its sibling and not a subgroup, although
    // its controls act on the Rewrap result.
    list.begin_group("grp_uvproj_grain", "Grain", true).host_id(9072).keep_value_for_old_projects();
    // The default is position 1, Synthetic, not Off. Grain is therefore added as soon as Rewrap is
    // used, unless the user turns it off; with UV Mode at Off or Unwrap this setting has no
    // effect.
    list.add_choice("uvproj_grain_mode", "Grain Mode", {"Off", "Synthetic", "Plate Restore"}, 1,
        "Rewrap only. Synthetic adds procedurally generated grain on pixels the "
        "Unwrap/Rewrap diff changed. Plate Restore is the legacy HF-residual path.")
        .host_id(9043).keep_value_for_old_projects();
    list.add_float("uvproj_grain_preserve", "Grain Preserve", 0, 100, 30, 0, 100, 1, 0,
        "Plate Restore mode only. How much plate HF grain to re-inject on affected "
        "pixels. Synthetic mode uses the Synthetic Grain rolldown (Intensity / Mix) "
        "instead.")
        .host_id(9030).keep_value_for_old_projects();
    // Shared by both grain modes but with a different meaning in each, so a change to its scale or
    // default affects both paths. It starts at the top of its range.
    list.add_float("uvproj_grain_sensitivity", "Mask Sensitivity", 0, 100, 100, 0, 100, 1, 0,
        "Synthetic: how easily a Rewrap pixel change counts as affected (Show Grain "
        "Mask). Plate Restore: how much local grain energy must be missing before "
        "reinjection.")
        .host_id(9032).keep_value_for_old_projects();
    list.add_bool("uvproj_show_grain_mask", "Show Grain Mask", false,
        "Shows the Rewrap diff mask (white = pixel changed by Unwrap/Rewrap) instead of "
        "the picture. Use this to verify only retouched areas get grain.")
        .host_id(9033).keep_value_for_old_projects();
    // Holds the settings of Synthetic mode, with three subgroups inside. Each subgroup is closed
    // before the next one opens, and this group is closed only after Aspect Ratio.
    list.begin_group("grp_uvproj_sg", "Synthetic Grain", true).host_id(9044).keep_value_for_old_projects();
    // The pair -1, -1 stands where other entries give a slider range. It cannot be a real one,
    // since the valid range is 0 to 5; the entries here that use it differ in this from Size,
    // which repeats its limits.
    list.add_float("uvproj_sg_intensity", "Intensity", 0, 5, 0.2, -1, -1, 0.01, 2,
        "Master synthetic grain intensity (same scale as Film Grain).")
        .host_id(9045).keep_value_for_old_projects();
    list.add_float("uvproj_sg_size", "Size", 0.5, 10, 1, 0.5, 10, 0.1, 1, "Master grain size in pixels.")
        .host_id(9046).keep_value_for_old_projects();
    list.add_float("uvproj_sg_softness", "Softness", 0, 1, 0.4, -1, -1, 0.01, 2, "Grain softness.")
        .host_id(9047).keep_value_for_old_projects();
    list.add_float("uvproj_sg_saturation", "Grain Saturation", 0, 1, 0.6, -1, -1, 0.01, 2,
        "0 = monochrome grain, 1 = full per-channel color grain.")
        .host_id(9048).keep_value_for_old_projects();
    // The subgroup labels its entries just Red, Green and Blue, and Channel Size below uses the
    // same labels again. Only the ids tell them apart, uvproj_sg_amp_r against uvproj_sg_size_r,
    // so code must look entries up by id.
    list.begin_group("grp_uvproj_sg_amp", "Channel Intensity", true).host_id(9049).keep_value_for_old_projects();
    list.add_float("uvproj_sg_amp_r", "Red", 0, 2, 0.5, -1, -1, 0.01, 2, "Red channel grain intensity.")
        .host_id(9050).keep_value_for_old_projects();
    list.add_float("uvproj_sg_amp_g", "Green", 0, 2, 0.5, -1, -1, 0.01, 2, "Green channel grain intensity.")
        .host_id(9051).keep_value_for_old_projects();
    list.add_float("uvproj_sg_amp_b", "Blue", 0, 2, 0.5, -1, -1, 0.01, 2, "Blue channel grain intensity.")
        .host_id(9052).keep_value_for_old_projects();
    list.end_group("grp_uvproj_sg_amp").host_id(9053).keep_value_for_old_projects();
    // The channels start out unequal on purpose of look: blue at 2 is 2.5 times as coarse as red
    // at 0.8, with green slightly finer than red at 0.75. The minimum of 0.1 keeps a size from
    // reaching zero.
    list.begin_group("grp_uvproj_sg_size", "Channel Size", true).host_id(9054).keep_value_for_old_projects();
    list.add_float("uvproj_sg_size_r", "Red", 0.1, 4, 0.8, -1, -1, 0.01, 2, "Red grain size (smaller = finer).")
        .host_id(9055).keep_value_for_old_projects();
    list.add_float("uvproj_sg_size_g", "Green", 0.1, 4, 0.75, -1, -1, 0.01, 2, "Green grain size.")
        .host_id(9056).keep_value_for_old_projects();
    list.add_float("uvproj_sg_size_b", "Blue", 0.1, 4, 2, -1, -1, 0.01, 2, "Blue grain size (larger = coarser).")
        .host_id(9057).keep_value_for_old_projects();
    list.end_group("grp_uvproj_sg_size").host_id(9058).keep_value_for_old_projects();
    list.begin_group("grp_uvproj_sg_resp", "Luminance Response", true).host_id(9059).keep_value_for_old_projects();
    // Decides how the levels below are read, since the same pixel has a different luminance number
    // in each space. Position 1, Rec.709 / sRGB, is the default; the Midpoint and Dark Roll-off
    // values have to be judged against the space chosen here.
    list.add_choice("uvproj_sg_resp_colorspace", "Color Space", {"Linear", "Rec.709 / sRGB", "ACEScct (Log)"}, 1,
        "How luminance is interpreted for shadow/mid/highlight zones.")
        .host_id(9060).keep_value_for_old_projects();
    // The three levels start at 1.6, 1 and 0.25, so with untouched settings grain is strongest in
    // the shadows, neutral in the midtones and a quarter as strong in the highlights.
    list.add_float("uvproj_sg_resp_shadow", "Shadows", 0, 3, 1.6, -1, -1, 0.01, 2, "Grain intensity in shadows.")
        .host_id(9061).keep_value_for_old_projects();
    list.add_float("uvproj_sg_resp_mid", "Midtones", 0, 3, 1, -1, -1, 0.01, 2, "Grain intensity in midtones.")
        .host_id(9062).keep_value_for_old_projects();
    list.add_float("uvproj_sg_resp_hi", "Highlights", 0, 3, 0.25, -1, -1, 0.01, 2, "Grain intensity in highlights.")
        .host_id(9063).keep_value_for_old_projects();
    // Stays within 0.05 to 0.95, so there is always some tonal range left on both sides of the
    // crossover.
    list.add_float("uvproj_sg_resp_midpoint", "Midpoint", 0.05, 0.95, 0.4, -1, -1, 0.01, 2,
        "Mid-to-highlight crossover (luminance). Shadow shaping uses Dark Roll-off "
        "separately.")
        .host_id(9064).keep_value_for_old_projects();
    // Its number, 9074, lies after the one that closes the whole Grain group, 9073, though it is
    // shown in the middle of the group. Position comes from the call order, identity from the
    // number.
    list.add_float("uvproj_sg_resp_dark_rolloff", "Dark Roll-off", 0.02, 0.8, 0.1, -1, -1, 0.01, 2,
        "How far into dark tones the Shadows level applies before handing off to "
        "Midtones. Lower = less grain in shadows and dark-mids (independent of "
        "Midpoint). Linear comps: try 0.06-0.12 with Color Space Rec.709.")
        .host_id(9074).keep_value_for_old_projects();
    list.end_group("grp_uvproj_sg_resp").host_id(9065).keep_value_for_old_projects();
    // An integer entry, so it takes no step or decimals after the slider range. The same seed
    // still gives different grain from frame to frame, as the frame is mixed in as well.
    list.add_int("uvproj_sg_seed", "Seed", 0, 9999, 0, 0, 9999, "Base random seed (animates per frame).")
        .host_id(9066).keep_value_for_old_projects();
    list.add_float("uvproj_sg_mix", "Mix", 0, 1, 1, -1, -1, 0.01, 2,
        "Blend between ungrained and grained result.")
        .host_id(9067).keep_value_for_old_projects();
    // Zero is the neutral middle of a signed range here, not a ratio of zero: grain is stretched
    // neither way.
    list.add_float("uvproj_sg_aspect", "Aspect Ratio", -4, 4, 0, -4, 4, 0.01, 2,
        "Signed grain aspect. Positive stretches horizontally; negative stretches "
        "vertically.")
        .host_id(9068).keep_value_for_old_projects();
    list.end_group("grp_uvproj_sg").host_id(9069).keep_value_for_old_projects();
    // Belongs to Plate Restore, so it is registered after the Synthetic Grain group has been
    // closed; one line earlier it would land inside that group.
    list.add_float("uvproj_grain_size", "Plate Grain Size", 0.5, 5, 1.5, 0.5, 5, 0.1, 1,
        "Plate Restore only. Blur radius used to separate grain from the plate before "
        "reapplying it.")
        .host_id(9031).keep_value_for_old_projects();
    list.end_group("grp_uvproj_grain").host_id(9073).keep_value_for_old_projects();
    // This group is still open when the function returns: its subgroups are closed below, but
    // grp_beauty is not. Whatever is registered next therefore falls inside Beauty, which makes
    // the order of the calls around this function matter.
    list.begin_group("grp_beauty", "Beauty", true).host_id(41);
    list.add_bool("beauty_enable", "Enable Beauty", false).host_id(42);
    // These keyer values serve every zone whose own Override Keyer is off; read_zone_config then
    // copies the global set into the zone. The zone entries start with the same colours and
    // tolerances.
    list.begin_group("grp_beauty_keyer", "Skin Keyer", true).host_id(43);
    // Channels are fractions from 0 to 1, with alpha last. color_channel_byte later cuts such a
    // fraction down to a byte, so 0.3 becomes 76.
    list.add_color("beauty_dark_color", "Dark Color", 0.3f, 0.2f, 0.15f, 1.f)
        .host_id(44);
    list.add_color("beauty_light_color", "Light Color", 0.95f, 0.85f, 0.75f, 1.f)
        .host_id(45);
    list.add_float("beauty_hue_tol", "Hue Tolerance", 0, 100, 40, 0, 100, 1, 0)
        .host_id(46);
    list.add_float("beauty_sat_tol", "Sat Tolerance", 0, 100, 60, 0, 100, 1, 0)
        .host_id(47);
    list.add_float("beauty_light_tol", "Light Tolerance", 0, 100, 60, 0, 100, 1, 0)
        .host_id(48);
    list.add_float("beauty_keyer_blur", "Keyer Blur", 0, 50, 3, 0, 50, 0.5, 1)
        .host_id(49);
    list.end_group("grp_beauty_keyer").host_id(50);
    // Shifts are signed and start at 0, which leaves the colour as it is. Hue runs from -180 to
    // 180, a full turn of the colour wheel, while saturation and light use -100 to 100.
    list.begin_group("grp_beauty_color", "Color Correction", true).host_id(51);
    list.add_float("beauty_hue_shift", "Hue Shift", -180, 180, 0, -180, 180, 1, 0)
        .host_id(52);
    list.add_float("beauty_sat_shift", "Sat Shift", -100, 100, 0, -100, 100, 1, 0)
        .host_id(53);
    list.add_float("beauty_light_shift", "Light Shift", -100, 100, 0, -100, 100, 1, 0)
        .host_id(54);
    list.end_group("grp_beauty_color").host_id(55);
    // Two independent colours, each with its own three tolerances. The tolerances start at 0 here
    // but at 10 in the zone entries of the same purpose.
    list.begin_group("grp_beauty_remove", "Remove Colors", true).host_id(56);
    list.add_color("beauty_remove1_color", "Remove Color 1", 0.f, 0.f, 0.f, 1.f)
        .host_id(57);
    list.add_float("beauty_rm1_hue_tol", "Hue Tol 1", 0, 100, 0, 0, 100, 1, 0)
        .host_id(58);
    list.add_float("beauty_rm1_sat_tol", "Sat Tol 1", 0, 100, 0, 0, 100, 1, 0)
        .host_id(59);
    list.add_float("beauty_rm1_light_tol", "Light Tol 1", 0, 100, 0, 0, 100, 1, 0)
        .host_id(60);
    list.add_color("beauty_remove2_color", "Remove Color 2", 0.f, 0.f, 0.f, 1.f)
        .host_id(61);
    list.add_float("beauty_rm2_hue_tol", "Hue Tol 2", 0, 100, 0, 0, 100, 1, 0)
        .host_id(62);
    list.add_float("beauty_rm2_sat_tol", "Sat Tol 2", 0, 100, 0, 0, 100, 1, 0)
        .host_id(63);
    list.add_float("beauty_rm2_light_tol", "Light Tol 2", 0, 100, 0, 0, 100, 1, 0)
        .host_id(64);
    list.end_group("grp_beauty_remove").host_id(65);
    // Registered after the subgroups are closed, so it sits directly under Beauty. Off must stay
    // at position 0, the default, or new instances would start in a debug view.
    list.add_choice("beauty_debug", "Debug", {"Off", "Zone Masks", "Keyer", "FreqSep"}, 0)
        .host_id(66);
}

}  // namespace params
}  // namespace kx2
