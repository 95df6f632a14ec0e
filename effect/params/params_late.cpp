// The end of Beauty, the groups kept only for their numbers, track clean-up
// and the raw-pose record; then, after the grain clipboard has taken its
// template, the entries added last (script-driven loading, expression and
// body settings).
#include "effect/params/param_sections.h"

namespace kx2 {
namespace params {

// Begins by closing a group that an earlier section opened, so it has to run after the zone
// blocks, which belong inside Beauty. The grain template is taken as soon as this function
// returns.
void describe_closing_groups(hostweave::ParamList& list) {
    list.end_group("grp_beauty").host_id(998);
    // update_param_ui hides this group and the Zerirora Status one in both builds, so they hold
    // their place in the list without showing.
    list.begin_group("grp_occl", "Occlusion", true).host_id(2000).keep_value_for_old_projects();
    list.end_group("grp_occl").host_id(2003).keep_value_for_old_projects();
    list.begin_group("grp_zerirora_status", "Zerirora Status", true).host_id(4000).keep_value_for_old_projects();
    list.end_group("grp_zerirora_status").host_id(4003).keep_value_for_old_projects();
    // Hidden in After Effects, where update_param_ui names the group and each control in it; the
    // other build shows them.
    list.begin_group("grp_cleanup", "Track Cleanup", true).host_id(9000).keep_value_for_old_projects();
    list.add_button("wipe_current", "Delete Track Keys At Playhead",
        "Deletes the tracked keyframes (position, rotation, scale, mesh) at the "
        "playhead frame. The track then interpolates through from the neighboring "
        "frames.")
        .host_id(9001);
    // Both ends default to 0. As the tooltips describe the range, inclusive and counted from the
    // clip start, that means frame 0 alone, while 10 to 12 covers three frames.
    list.add_int("cleanup_in", "Range Start", 0, 999999, 0, 0, 100,
        "First frame of the bad section, counted from the clip start (frame 0 = first "
        "frame).")
        .host_id(9002).keep_value_for_old_projects();
    list.add_int("cleanup_out", "Range End", 0, 999999, 0, 0, 100,
        "Last frame of the bad section (inclusive).")
        .host_id(9003).keep_value_for_old_projects();
    list.add_button("wipe_range", "Delete Track Keys In Range",
        "Deletes all tracked keyframes from Range Start to Range End and interpolates "
        "the track across the gap - the same result as deleting bad keys on the AE "
        "timeline.")
        .host_id(9004);
    list.end_group("grp_cleanup").host_id(9005).keep_value_for_old_projects();
    // An arbitrary record gets no row in the default table, so param_default returns 0 for this
    // id.
    list.add_arbitrary("kx2_raw_pose", "KX2 Raw Pose", 3552).host_id(9014).keep_value_for_old_projects();
    list.begin_group("grp_mesh_draw", "Mesh Draw", true).host_id(9034).keep_value_for_old_projects();
    list.end_group("grp_mesh_draw").host_id(9039).keep_value_for_old_projects();
}

// Entries added here come after the grain template is captured, so the clipboard cannot carry
// them, even under an id that grain_clip_id_wanted would accept. A grain setting meant for Copy
// and Paste has to be described in an earlier section.
void describe_late_entries(hostweave::ParamList& list) {
    list.add_bool("script_load_track", "Script Load Track", false,
        "The Kadrix 2 track-loading host script sets this after writing "
        "$.global.kx2TrackPath. Loads that sidecar (or a sibling .kxtrack next to the "
        "plate) without the file picker. Leave off unless a script is driving.", true)
        .host_id(9075).keep_value_for_old_projects();
    // The group, its slider and the trust record after it are hidden by separate ids in both
    // builds. The slider still has a default, 1, in the table.
    list.begin_group("grp_expr_solve", "Expressions").host_id(9081).keep_value_for_old_projects();
    list.add_float("reg_expr", "KX2 Expr Reg", 0, 30, 1, 0, 15, 0.1, 1, "Hidden. Use Facial Movement.")
        .host_id(9082).keep_value_for_old_projects();
    list.end_group("grp_expr_solve").host_id(9084).keep_value_for_old_projects();
    list.add_arbitrary("kx2_expr_trust", "KX2 Expr Trust", 20).host_id(9085).keep_value_for_old_projects();
    // The default is a zero-based index: 1 selects New Way, so swapping the labels would change
    // what a stored 1 means.
    list.add_choice("pose_rebuild", "Pose Rebuild", {"Old Way", "New Way"}, 1,
        "Old Way = Aug 30 track rebuild (ZYX Euler, no pivot). New Way = Y-up Euler + "
        "face-center pivot. Does not rewrite the track.")
        .host_id(9088).keep_value_for_old_projects();
    list.add_arbitrary("kx2_body_kp", "KX2 Body Keypoints", 208).host_id(9092).keep_value_for_old_projects();
    // As a boolean, its default is kept as 1.0 in the table.
    list.add_bool("body_pin", "Body Pin (DedUzarazeru)", true,
        "DedUzarazeru only. Track the shoulders with RTMPose and pin the neck and bust "
        "to them: the head keeps its own solve, the body gets its own yaw/roll and sits "
        "on the shoulders. Off = the bust follows the head (pre-2026-09-07 behaviour). "
        "Re-run Analyze after changing.")
        .host_id(9093).keep_value_for_old_projects();
    // Index 0, VEZ-only, is the default and also what round_choice gives for a value that is not
    // finite.
    list.add_choice("neck_mode", "Neck Mode", {"VEZ-only", "Shoulder-placed", "Off"}, 0,
        "VEZ-only (default): standard VEZ neck joints, best head tracking. "
        "Shoulder-placed: body sits on the RTMPose shoulders (tracks the shoulder line, "
        "softer head). Off: head only, no neck rig. Re-run Analyze after changing.")
        .host_id(9102).keep_value_for_old_projects();
}

}  // namespace params
}  // namespace kx2
