// Utilities with the track actions, the per-frame and per-clip records that
// close the main group, and the Solve group.
#include "effect/params/param_sections.h"
#include "effect/params/record_interpolation.h"

namespace kx2 {
namespace params {

// Appends the track actions, the saved records and the solver settings to the host's parameter
// list, one entry per call, in the order written. Each add or group call is followed by chained
// calls that set the entry's host id and, where present, its old-project flag or interpolation
// function. A group is a pair of separate begin and end entries, each with its own id, so the
// pairs must stay nested. The main group is closed here but not opened here, so it must already be
// open when this runs; Solve then follows it as a separate group. Host ids are distinct but do not
// follow list order.
void describe_utilities_and_solve(hostweave::ParamList& list) {
    list.begin_group("grp_utils", "Utilities", true).host_id(37);
    // The button carries no number of its own; by its hint, the Reference Width and Height fields
    // further down act as its optional inputs. As an example of the scaling it describes, a track
    // solved at 1920 pixels wide and loaded onto a layer 3840 wide gives a ratio of 3840 / 1920 =
    // 2. The hint names those fields and their group by label, so renaming either means editing
    // this text too.
    list.add_button("load_track", "Load Track...",
        "Loads a .kxtrack file written by a bulk Python solve (the batch track writer) "
        "in place of running Analyze -- the identity, per-frame pose/expression, and "
        "shot camera load straight into this layer's VEZ Data, exactly as if Analyze "
        "had just finished.\n\nAlso loads Zerirora's own correction if it finds one: a "
        ".attracks file with the SAME NAME sitting in the SAME FOLDER as the .kxtrack "
        "you pick (exactly how the batch export script's export writes them -- "
        "<shot>.kxtrack + <shot>.attracks, side by side). No path is stored in either "
        "file, so the pair stays loadable after being zipped up and handed to someone "
        "whose project lives on a different drive -- only the two files need to travel "
        "together.\n\nIf this .kxtrack was solved on a smaller proxy (e.g. a 1920x1080 "
        "pre-vis render) and you're loading it onto bigger delivery footage, Load Track "
        "scales the sidecar camera to this layer automatically from the resolution "
        "stamped in the file. Reference Width/Height (under Load Track Scale) are an "
        "override for old files whose size is missing or wrong -- leave them at 0 "
        "unless you need that.")
        .host_id(3001).keep_value_for_old_projects();
    list.add_button("export_abc", "Export ABC").host_id(38);
    list.add_button("create_head_null", "Create Head Null").host_id(39);
    list.add_button("stabilized_precomp", "Stabilized Precomp").host_id(7000).keep_value_for_old_projects();
    // The numbers after the label are the lowest and highest accepted value, the default, the two
    // slider ends, the step and the displayed decimals. Padding therefore accepts 0 to 200 and
    // starts at 10, while the slider covers just 0 to 100, so anything larger has to be typed. The
    // other float entries use the same order.
    list.add_float("stab_padding", "Precomp Padding", 0, 200, 10, 0, 100, 0.1, 1)
        .host_id(7001).keep_value_for_old_projects();
    list.begin_group("grp_track_scale", "Load Track Scale", true).host_id(9016).keep_value_for_old_projects();
    // Zero is a sentinel here, not a size: it means the file's own resolution is used, which is
    // why the minimum and the default are both 0. For a v1 file with a centred camera, a cx of 960
    // gives a plate width of 2 * 960 = 1920. The slider ends at 3840, but values up to 16384 can
    // be typed.
    list.add_int("track_ref_width", "Reference Width", 0, 16384, 0, 0, 3840,
        "OVERRIDE: width, in pixels, of the footage the .kxtrack was SOLVED against -- "
        "e.g. 1920 for a 1920x1080 proxy. Leave at 0 (default) to use the resolution "
        "stamped in the file itself (v2 sidecars, and v1 files whose camera is centred "
        "so 2*cx is the plate width). Only set this when the file's stored size is "
        "wrong or missing. Must be paired with Reference Height -- one alone refuses "
        "the load.")
        .host_id(9017).keep_value_for_old_projects();
    // Works as a pair with Reference Width. Both at 0 trusts the file and both set overrides it,
    // while one set and one left at 0 makes the load refuse. Any change to the default of one must
    // be matched in the other, or an untouched effect would start in the refused state.
    list.add_int("track_ref_height", "Reference Height", 0, 16384, 0, 0, 2160,
        "OVERRIDE: height, in pixels, of the footage the .kxtrack was solved against -- "
        "e.g. 1080 for a 1920x1080 proxy. Leave at 0 along with Reference Width to "
        "trust the file. See Reference Width's hint.")
        .host_id(9018).keep_value_for_old_projects();
    list.end_group("grp_track_scale").host_id(9019).keep_value_for_old_projects();
    list.add_button("export_track", "Export Track...",
        "Writes this layer's current VEZ track (live-Analyzed, or a sidecar already "
        "Loaded via Load Track) out to a .kxtrack file -- the reverse of Load Track.")
        .host_id(9020).keep_value_for_old_projects();
    list.begin_group("grp_face_nulls", "Face Nulls", true).host_id(9021).keep_value_for_old_projects();
    // The six nulls named in this hint correspond to the six point entries below, which the
    // Expressions mode links to. Adding or dropping a region therefore concerns this hint, the
    // point entries and the export action together.
    list.add_button("export_face_nulls", "Export Face Nulls",
        "Creates 6 2D nulls tracking this shot's Left Eye, Right Eye, Nose, Left Mouth, "
        "Right Mouth, and Lips (the average position of each region's VEZ mesh "
        "vertices, reprojected every analyzed frame). Mode is set by Face Nulls Mode in "
        "this group (Expressions link live to the *_pos params; Bake to Keyframes "
        "writes Position keys so the nulls are freestanding). Run Analyze first.")
        .host_id(9022).keep_value_for_old_projects();
    // The default is a zero-based index, so 0 selects Expressions. The three modes differ in what
    // they need afterwards: Expressions depends on this effect and its point entries staying in
    // place, whereas the two baking modes leave nulls that stand alone. Options are picked by
    // position, so inserting one in the middle would shift the meaning of every later index.
    list.add_choice("face_nulls_mode", "Face Nulls Mode", {"Expressions", "Bake to Keyframes", "Landmark + Shoulder Nulls"}, 0,
        "How Export Face Nulls drives the nulls. Expressions: each null's Position "
        "links to the matching *_pos param (live - re-Analyze / Smooth updates the "
        "nulls). Bake to Keyframes: Position keys are written in layer pixels from the "
        "current vez_data track - freestanding nulls, no expression dependency on this "
        "effect. Landmark + Shoulder Nulls: bakes freestanding nulls for the L/R "
        "shoulders and a sparse set of the raw detected landmarks - needs a track "
        "Loaded from a .kxtrack whose .kxlmk sidecar sits beside it (a Kadrix2Batch "
        "retrack writes that pair); a live Analyze does not carry them yet.")
        .host_id(9042).keep_value_for_old_projects();
    // All six points start at the same 50, 50, so before an Analyze has filled them they coincide
    // and say nothing about where the face is. Their ids run from 9023 to 9028 in this order, and
    // the ids, not the labels, keep them apart for the host.
    list.add_point2d("left_eye_pos", "Left Eye Pos", 50, 50).host_id(9023).keep_value_for_old_projects();
    list.add_point2d("right_eye_pos", "Right Eye Pos", 50, 50).host_id(9024).keep_value_for_old_projects();
    list.add_point2d("nose_pos", "Nose Pos", 50, 50).host_id(9025).keep_value_for_old_projects();
    list.add_point2d("left_mouth_pos", "Left Mouth Pos", 50, 50).host_id(9026).keep_value_for_old_projects();
    list.add_point2d("right_mouth_pos", "Right Mouth Pos", 50, 50).host_id(9027).keep_value_for_old_projects();
    list.add_point2d("lips_pos", "Lips Pos", 50, 50).host_id(9028).keep_value_for_old_projects();
    list.end_group("grp_face_nulls").host_id(9029).keep_value_for_old_projects();
    list.begin_group("grp_track_sidecar", "Load Sidecar", true).host_id(3000).keep_value_for_old_projects();
    list.end_group("grp_track_sidecar").host_id(3002).keep_value_for_old_projects();
    list.end_group("grp_utils").host_id(40);
    // This record is given an interpolation function, as is the shelf record in the Solve group;
    // the other records in this function are not. The declared size and the function must agree on
    // the record's layout, so a change to one has to be carried into the other.
    list.add_arbitrary("vez_data", "VEZ Data", 3328).host_id(999).interpolation(InterpolateVezArb);
    // The identity is kept apart from the per-frame VEZ Data and has no interpolation function,
    // which suits a head shape solved once and shared by the whole shot.
    list.add_arbitrary("vez_identity", "VEZ Identity", 2032).host_id(1000);
    // The three paint records are declared with the same size and have consecutive ids, 1002 to
    // 1004. Code that treats the custom slots alike can rely on that, so a size change belongs on
    // all three lines.
    list.add_arbitrary("custom1_data", "Custom 1 Paint Data", 71292).host_id(1002);
    list.add_arbitrary("custom2_data", "Custom 2 Paint Data", 71292).host_id(1003);
    list.add_arbitrary("custom3_data", "Custom 3 Paint Data", 71292).host_id(1004);
    list.add_arbitrary("vez_instance_id", "VEZ Instance ID", 16).host_id(1005);
    list.add_arbitrary("zerirora_state", "Zerirora Embedded State", 16).host_id(9096).keep_value_for_old_projects();
    list.add_arbitrary("zerirora_cache", "Zerirora Embedded Cache", 0).host_id(9097).keep_value_for_old_projects();
    // The camera has its own record beside the pose and identity ones. By its hint, Load Track
    // brings in all three kinds of data together, so this entry belongs with VEZ Data and VEZ
    // Identity although its id comes after the paint records.
    list.add_arbitrary("vez_track_k", "VEZ Track Camera", 40).host_id(1006);
    // Closes the group that was opened before this function was called. The records above
    // therefore sit inside the main group, and everything below sits outside it; moving this line
    // would change which group they belong to.
    list.end_group("grp_kadrix2").host_id(1001);
    list.begin_group("grp_solve", "Solve").host_id(71).keep_value_for_old_projects();
    // The default index 4 selects the last option, the heatmap source, not Dense. That matters for
    // the entries below, because several of them speak of A1 correspondences or of Sapiens-Only
    // mode and so depend on what is chosen here. If its model files are missing, the hint promises
    // a logged fallback to Sapiens-Only, so the effective source can differ from the one
    // displayed.
    list.add_choice("corr_source", "Tracking Source", {"Dense (A1)", "Sapiens-Only", "Sapiens+A1SapiensRGB", "V1 FLAME (internal)", "DedUzarazeru (Heatmap)"}, 4,
        "Where per-frame correspondences come from. Dense (A1) runs the A1 Sapiens2-RGB "
        "dense canonical field (2026-08-19; no DAViD, no old A1 arm - those are gone "
        "from this pipeline). Sapiens-Only tracks from Sapiens2-Pose keypoints alone - "
        "no DAViD, no A1, no measured lens - for machines or clips where the dense "
        "predictor isn't available or wanted. Sapiens+A1SapiensRGB is Sapiens-Only plus "
        "a gated per-frame pose helper: on frames that turn far enough from frontal, a "
        "second A1 model (Sapiens2 backbone, plain RGB input - a different network from "
        "Dense mode's own A1) also runs and helps shape jaw/cheek/neck/forehead, where "
        "Sapiens2's keypoints have no coverage; frontal frames are untouched, and "
        "landmarks always stay the leader. V1 FLAME (internal) runs the Kadrix V1 "
        "VGGHeads/FLAME detector and fits VEZ to projected FLAME landmarks -- "
        "FLAME/VGGHeads are NOT product-shippable; keep this off beta builds. All head "
        "articulation only (no shelf/shoulder stabilization); Camera is forced to "
        "Orthographic internally for Sapiens modes regardless of the Camera setting "
        "above. DedUzarazeru (Heatmap) runs Orwick's project-trained heatmap pin head "
        "(115 points: 68-pt face contour + named anatomy + eyelids + pupils) in place "
        "of Sapiens2-Pose's keypoints -- same Sapiens-Only role (forced Orthographic, "
        "no shelf/shoulder), a different landmark source. Needs "
        "pin_heatmap_full_*_518_ts.onnx + pin_vertex_map.npz in ONNX_models/; if either "
        "is missing it logs the reason and runs Sapiens-Only instead.")
        .host_id(6000).keep_value_for_old_projects();
    // Index 0 makes Perspective the default, but the Tracking Source hint says its default option
    // forces Orthographic. On untouched settings the value shown here is therefore not the camera
    // model the solve uses.
    list.add_choice("camera_model", "Camera", {"Perspective", "Orthographic"}, 0)
        .host_id(72).keep_value_for_old_projects();
    // Index 2 picks the last of the three detectors. Some hints below name RTMDet or SCRFD boxes
    // explicitly, so check them when this list or its default changes.
    list.add_choice("detector_backend", "Detector", {"RTMDet+SCRFD", "SCRFD Only", "RedaZadadu (RF-DETR)"}, 2)
        .host_id(6002).keep_value_for_old_projects();
    list.add_choice("solver", "Solver", {"Rigid", "Articulated", "RI2_B"}, 2)
        .host_id(73).keep_value_for_old_projects();
    // On by default, unlike the hair switch below. Both remove correspondences before the solve,
    // whereas Off-Face Weight keeps them and lowers their influence, so a pixel dropped here is no
    // longer there to be weighted.
    list.add_bool("occl_drop", "Exclude Occlusions", true,
        "Excludes any A1 correspondence whose pixel the model's own segmentation calls "
        "an occluding object (a hat brim, hand, or glasses). A1 has no not-a-head "
        "output, so an occluder pixel still gets a confident-looking guess; this drops "
        "it before the solve sees it instead of treating it like real skin.")
        .host_id(2001).keep_value_for_old_projects();
    // The scale runs backwards from what "off" suggests: 100 disables the reduction and 0 is the
    // strongest. The default of 10 therefore already cuts the cranium and shelf heavily, and
    // raising the slider restores trust in them.
    list.add_float("off_face_weight", "Off-Face Weight", 0, 100, 10, 0, 100, 1, 0,
        "Trusts correspondences on the cranium (top/back/sides of the skull) and shelf "
        "(neck/shoulders) less than the rest of the face -- real geometry, but where "
        "the model is least reliable and where hats/hair/collars sit. 100 = full trust "
        "(off), lower values down-weight rather than exclude.")
        .host_id(2002).keep_value_for_old_projects();
    list.add_bool("hair_drop", "Drop Hair Correspondences", false,
        "Excludes any A1 correspondence whose pixel the model's own segmentation calls "
        "hair. The model's canonical guess under hair is wrong more often than not, and "
        "today it trains at the same weight as bare skin; this drops it before the "
        "solve sees it instead of treating it like real scalp.")
        .host_id(2004).keep_value_for_old_projects();
    // The switch changes where the shared identity comes from, not how the remaining frames are
    // tracked. With a person lock active, the ordinary identity solve is used even though the box
    // is ticked, and the log is where that shows.
    list.add_bool("use_a1_identity", "Use A1 Identity", false,
        "Sapiens-Only mode only, opt-in. One Analyze pass runs the dense A1 chain (A1 "
        "Sapiens2-RGB canonical field) on just the identity keyframes it already picks "
        "(same count Dense mode itself uses, shot-length scaled), solves the shared "
        "identity from THAT instead of the sparse Sapiens2-keypoint solve, then tracks "
        "every other frame Sapiens-Only cheap as usual. MEASURED (real footage, "
        "2026-08-16): close on a mostly-frontal clip, a real if modest jaw/nose "
        "tightening on a profile turn - not a dramatic win. Off by default: adds one A1 "
        "pass on a handful of frames, not the whole shot. Not available with an active "
        "person lock yet - falls back to the ordinary Sapiens-Only identity solve, "
        "logged.")
        .host_id(6001).keep_value_for_old_projects();
    // The landmarks meant here are an addition to the dense correspondences, so switching them off
    // still leaves A1 data to solve from. The hint quotes the label of the entry above, and the
    // two must be renamed together.
    list.add_bool("a1_use_sapiens_lm", "Use Sapiens Landmarks (A1)", false,
        "Dense (A1) mode and \"Use A1 Identity\" both run a second Sapiens2-pose pass and "
        "blend its landmark rows into the A1 dense correspondences (weighted, kLmFrac) "
        "-- one extra inference per frame. Turn off to save that pass once A1 alone "
        "tracks as well without the landmark top-up. Has no effect in Sapiens-Only mode "
        "(landmarks are its only correspondence source there, not an add-on) or "
        "Sapiens+A1SapiensRGB (Use A1 Pose never appends landmarks either).")
        .host_id(9015).keep_value_for_old_projects();
    list.add_bool("shelf_correction", "Shelf Correction (Sapiens-Only)", false,
        "Stabilizes the neck/shoulders against head rotation using an independent "
        "dense-depth measurement (Sapiens2 pointmap), spliced into the mesh after "
        "solving rather than fed into the solve -- feeding it into the solve visibly "
        "pinched the neck in every version that tried. Sapiens-Only tracking only.")
        .host_id(8000).keep_value_for_old_projects();
    // Sits next to the switch that governs the shelf correction instead of with the records above,
    // and so falls inside the Solve group. It has an interpolation function of its own because its
    // layout and size differ from those of VEZ Data.
    list.add_arbitrary("vez_shelf_data", "VEZ Shelf Data", 80).host_id(1007).interpolation(InterpolateShelfArb);
    // The sense is inverted: true skips a pass, so unticking the box is what adds the calibrated
    // head-box inference. With the default on, the crop relies on the person box, which the hint
    // accepts for landmarks but rules out for the dense A1 pass.
    list.add_bool("raw_box", "Skip Head-Box Pass (RAW_BOX)", true,
        "Sapiens-Only mode only. Crops the landmark pass straight off RTMDet's own "
        "person box instead of running a second, calibrated Sapiens2-pose call just to "
        "find where to crop -- one fewer Sapiens2 inference per frame. MEASURED: the "
        "two crops disagree by a median ~7px / p95 ~14px against a 350-600px head box, "
        "but rendered comparisons on real clips looked correct either way. Same "
        "single-subject restriction as Sapiens-Only mode itself -- no cross-frame "
        "identity beyond the person lock, so multi-person footage without a lock can "
        "still jump between people. Has no effect with Sapiens+A1SapiensRGB (Use A1 "
        "Pose): that mode always runs the calibrated head-box pass, since a "
        "whole-person box is too loose to crop A1's dense per-pixel pass against.")
        .host_id(8001).keep_value_for_old_projects();
    list.add_bool("sam2_masking", "SAM2 Masking", true,
        "When two SCRFD face boxes overlap a crop, isolate the subject with SAM2 so a "
        "sibling does not bleed into the solve. On by default. Turn off if the matte "
        "eats the subject (hair, hats, tight 2-shots) -- tracking then runs un-matted, "
        "same as before this feature existed.")
        .host_id(9076).keep_value_for_old_projects();
    // Index 1 makes Normal the default, so an untouched effect does not show the tracker's full
    // motion; index 0 is needed for that. Since the setting also feeds the next Analyze, changing
    // it can affect more than the live view.
    list.add_choice("facial_movement", "Facial Movement", {"Full", "Normal", "Less", "Barely", "None"}, 1,
        "How much the face is allowed to move. Full = whatever the tracker saw. None = "
        "rest face. Live on the viewer; also used on the next Analyze.")
        .host_id(9086).keep_value_for_old_projects();
    // Pulls toward the same rest face as Facial Movement but on a continuous scale, and with the
    // opposite starting point: 0 leaves the face alone here, while None is the far end there. Its
    // hint mentions just the live effect, not the next Analyze.
    list.add_float("expr_subdue", "Subdue Bad Expressions", 0, 100, 0, 0, 100, 1, 0,
        "Pull the face toward rest. Live -- no re-Analyze. 0 = off, 100 = rest face.")
        .host_id(9083).keep_value_for_old_projects();
    list.end_group("grp_solve").host_id(74).keep_value_for_old_projects();
}

}  // namespace params
}  // namespace kx2
