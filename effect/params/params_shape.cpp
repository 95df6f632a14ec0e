// Reshape, Model Adjustments, Face Controls and Pin Adjustments, then the pin
// record. Every entry here is newer than the first release, so all keep their
// value for old projects.
#include "effect/params/param_sections.h"

namespace kx2 {
namespace params {

// Appends the controls that alter the look or shape of the tracked face, from a 2D image warp
// through mesh and expression offsets to viewer pins, and ends with the record that holds pin
// data. Entries are added in the order written, and each group opened here is also closed here, so
// the function leaves the list's nesting as it found it. Amounts start at zero and the switches
// that apply an effect start off, so a fresh effect shows the track unchanged. Host ids are
// distinct but follow neither list order nor grouping, so a new entry needs a number checked
// against all of them.
void describe_shape_controls(hostweave::ParamList& list) {
    list.begin_group("grp_reshape", "Reshape", true).host_id(9500).keep_value_for_old_projects();
    // This gates the whole Reshape group, and the amounts inside it are a second gate: with the
    // switch on and both Face Slimming and Double Chin Lift at 0, there is nothing to warp. That
    // state is still useful, because the guides can be shown in it.
    list.add_bool("reshape_enable", "Enable Reshape", false,
        "Warp the finished image using the tracked face. Nearby background moves with "
        "the cheeks and chin.")
        .host_id(9501).keep_value_for_old_projects();
    // The floor is 110 and not 100, so the fixed boundary cannot be pulled onto the face contour
    // itself and some background is left to absorb the warp. The slider stops at 200, and values
    // up to 250 must be typed.
    list.add_float("reshape_outer", "Background Reach", 110, 250, 130, 110, 200, 1, 1,
        "Distance the fixed outer boundary extends beyond the face contour. Background "
        "inside it follows the warp.")
        .host_id(9504).keep_value_for_old_projects();
    // The range is deliberately narrow, 100 to 120 with a slider end of 115, because this works
    // against slimming: every increase takes room from the cheeks. The default of 106 sits near
    // the low end.
    list.add_float("reshape_hold", "Feature Hold Size", 100, 120, 106, 100, 115, 1, 1,
        "Size of the hold curve around eyes, nose and mouth. A larger hold leaves less "
        "room for the cheeks to compress.")
        .host_id(9505).keep_value_for_old_projects();
    list.add_bool("reshape_visualize", "Show Reshape Guides", false,
        "Green: protected features. Red dots: cheek pins. Cyan: slimming. Magenta: chin "
        "lift. Yellow: background limit. Orange: source contour. White: achieved "
        "contour and movement arrows. Guides work at zero amounts with Reshape enabled.")
        .host_id(9512).keep_value_for_old_projects();
    // Selects among the guides that Show Reshape Guides turns on, and index 0 shows them all. The
    // colours are explained in that entry's hint, so a new view with its own colour has to be
    // described there.
    list.add_choice("reshape_guide_mode", "Guide View", {"All Guides", "Feature Hold", "Slimming Influence", "Chin Lift Influence", "Movement Arrows"}, 0)
        .host_id(9513).keep_value_for_old_projects();
    list.begin_group("grp_reshape_slim", "Slimming", true).host_id(9520).keep_value_for_old_projects();
    // The sign carries the direction, with 0 as the neutral middle. The remaining entries in this
    // subgroup shape or place this effect and add no movement of their own, so they have nothing
    // to act on while it is 0.
    list.add_float("reshape_slim", "Face Slimming", -100, 100, 0, -100, 100, 0.5, 1,
        "Positive slims the cheeks and negative widens them. Strength is 2.5 times the "
        "previous scale, with contour clearance and fold protection.")
        .host_id(9502).keep_value_for_old_projects();
    // A signed offset around mid-ear, whereas Chin Hold Width below is an unsigned percentage of
    // face width. Together they place the upper and lower ends of the held contour.
    list.add_float("reshape_ear_height", "Ear Hold Height", -25, 25, 0, -25, 25, 1, 1,
        "Slide upper cheek pins along the contour. Zero is mid-ear, positive moves up, "
        "negative moves down.")
        .host_id(9514).keep_value_for_old_projects();
    list.add_float("reshape_chin_width", "Chin Hold Width", 10, 80, 35, 10, 80, 1, 1,
        "Separation of lower contour pins as a percentage of face width. Smaller moves "
        "toward the chin tip, larger spreads along the contour.")
        .host_id(9515).keep_value_for_old_projects();
    // Starts at 70 and not at a neutral value, as do Jaw Emphasis at 60 and Far Cheek Falloff at
    // 100. The first time slimming is raised, its result is therefore already shaped by all three;
    // set them to 0 to see slimming without them.
    list.add_float("reshape_temple", "Temple Protection", 0, 100, 70, 0, 100, 1, 1, "Reduce slimming near the temples.")
        .host_id(9506).keep_value_for_old_projects();
    // The accepted maximum of 150 is higher than the slider end of 100, so the strongest emphasis
    // is reached by typing.
    list.add_float("reshape_jaw", "Jaw Emphasis", 0, 150, 60, 0, 100, 1, 1,
        "Add slimming along the lower cheek and jaw contour.")
        .host_id(9507).keep_value_for_old_projects();
    list.add_float("reshape_far", "Far Cheek Falloff", 0, 100, 100, 0, 100, 1, 1,
        "Reduce the far cheek's slimming as the head turns away.")
        .host_id(9508).keep_value_for_old_projects();
    list.end_group("grp_reshape_slim").host_id(9521).keep_value_for_old_projects();
    list.begin_group("grp_reshape_chin", "Chin Lift", true).host_id(9522).keep_value_for_old_projects();
    // The accepted range is -20 to 20, but the slider runs from 0 to 12. Dragging can therefore
    // only lift, and lowering the chin takes a typed negative value. As with slimming, the
    // placement controls that follow have no effect of their own while this is 0.
    list.add_float("reshape_chin", "Double Chin Lift", -20, 20, 0, 0, 12, 0.5, 1,
        "Lift the targeted chin contour segment. Center, width and reach isolate the "
        "pocket of skin. Negative lowers it.")
        .host_id(9503).keep_value_for_old_projects();
    // Measured in the image, not relative to the head: 0 is screen up even when the head is
    // tilted. The slider covers 45 degrees to either side and typed values reach 90, which is
    // fully sideways.
    list.add_float("reshape_chin_angle", "Chin Lift Direction", -90, 90, 0, -45, 45, 1, 1,
        "Degrees from screen up. Positive tilts toward screen right, negative toward "
        "screen left.")
        .host_id(9511).keep_value_for_old_projects();
    list.add_float("reshape_lift_center", "Lift Center", -100, 100, 0, -100, 100, 1, 1,
        "Slide the target along the lower face contour. Zero is the chin tip; negative "
        "moves toward screen left along the contour, positive toward screen right.")
        .host_id(9516).keep_value_for_old_projects();
    // Sets the length of the segment that Lift Center positions, and it is also the base for Edge
    // Softness below, so changing the width changes the absolute length of the fades as well.
    list.add_float("reshape_lift_width", "Lift Width", 5, 100, 50, 5, 100, 1, 1,
        "Width of the movable contour segment. Endpoints stay stationary; smaller "
        "isolates a tighter pocket beneath the chin.")
        .host_id(9517).keep_value_for_old_projects();
    list.add_float("reshape_lift_inside", "Inside Reach", 2, 100, 25, 2, 100, 1, 1,
        "Distance the lift spreads inside the face, as a percentage of face height.")
        .host_id(9518).keep_value_for_old_projects();
    // Relative to half the segment, not to all of it. With a segment of length 80, the half-width
    // is 40, and the default of 50 gives a fade of 20 at each end, leaving 40 in the middle at
    // full lift. At 100 each fade is 40 long and the two meet in the centre.
    list.add_float("reshape_lift_soft", "Edge Softness", 5, 100, 50, 5, 100, 1, 1,
        "Length of the soft fade at each endpoint as a percentage of the target "
        "half-width.")
        .host_id(9519).keep_value_for_old_projects();
    // The outward counterpart of Inside Reach, on the same face-height percentage but with a
    // separate default: 55 outside against 25 inside, so the lift spreads further into the neck
    // than into the face.
    list.add_float("reshape_chin_reach", "Outside Reach", 10, 100, 55, 20, 80, 1, 1,
        "Distance the lift spreads into neck/background, as a percentage of face "
        "height.")
        .host_id(9509).keep_value_for_old_projects();
    list.end_group("grp_reshape_chin").host_id(9523).keep_value_for_old_projects();
    // Closes the outer group after both of its subgroups have been closed. Its id, 9510, is lower
    // than those of the subgroups, which shows that ids cannot be used to work out the nesting.
    list.end_group("grp_reshape").host_id(9510).keep_value_for_old_projects();
    list.begin_group("grp_model_adjust", "Model Adjustments", true).host_id(7005).keep_value_for_old_projects();
    list.add_bool("zero_expressions", "Zero Expressions", false).host_id(7002).keep_value_for_old_projects();
    list.add_bool("zero_jaw", "Zero Jaw", false).host_id(7003).keep_value_for_old_projects();
    // Shares the id_001 coefficient with Fat / Skinny below, but is masked to the neck. The two
    // are therefore not independent: Fat / Skinny is unmasked, so the neck can receive both. The
    // slider covers -3 to 3, while typed values reach 10 either way.
    list.add_float("neck_shape", "Neck Shape", -10, 10, 0, -3, 3, 0.05, 2,
        "Reshapes the neck without moving anything from the chin up -- masked to "
        "exactly zero on the face and cranium. id_001, the cleanest neck-only mode "
        "measured.")
        .host_id(7006).keep_value_for_old_projects();
    list.add_float("neck_size", "Neck Size", -10, 10, 0, -3, 3, 0.05, 2,
        "A second neck-shape mode (id_000) -- the single biggest neck mover measured, "
        "but more coupled to overall head size than Neck Shape. Same exact-zero mask "
        "above the chin. Try alongside Neck Shape, not instead of it.")
        .host_id(7007).keep_value_for_old_projects();
    // The unit is millimetres here and in Chin Drop, whereas the neck sliders above are shape
    // coefficients. A value of 3 is near the slider end for those but a small change on this one,
    // so ranges must not be copied between the two kinds.
    list.add_float("jowl_coverage", "Jowl / Chin Coverage", -30, 30, 0, -20, 20, 0.5, 1,
        "Grows (positive) or shrinks (negative) the chin/jowl area, in millimetres, for "
        "beauty-work coverage when the tracked mesh doesn't fully envelope the real "
        "jaw. Eyes/nose/mouth are hard-protected and cannot move.")
        .host_id(7008).keep_value_for_old_projects();
    // Protects less than Jowl / Chin Coverage does: just the lips are named as fixed, and the
    // selection fades out toward them. Both controls act on the chin area, so their movements can
    // overlap there.
    list.add_float("chin_drop", "Chin Drop", -30, 30, 0, -20, 20, 0.5, 1,
        "Pulls the chin, under-jaw, and side-of-chin pad downward, in millimetres. Soft "
        "selection: full on the chin pad (including the mentalis / lateral jaw), fading "
        "to zero on the lip vermillion. Lips themselves are hard-protected and cannot "
        "move.")
        .host_id(9087).keep_value_for_old_projects();
    // This and the next two entries each drive one unmasked identity mode over the whole head, so
    // they also change the neck and the face. Where just the neck should change, the masked
    // sliders above are the ones to use.
    list.add_float("head_fat_skinny", "Fat / Skinny", -10, 10, 0, -3, 3, 0.05, 2,
        "Whole-head identity shape (id_001), unmasked -- unlike Neck Shape (the same "
        "coefficient, but clipped to the neck only), this also fattens or slims the "
        "face and cranium.")
        .host_id(9007).keep_value_for_old_projects();
    list.add_float("head_neck_length", "Long / Short Neck", -10, 10, 0, -3, 3, 0.05, 2,
        "Whole-head identity shape (id_002), unmasked.")
        .host_id(9008).keep_value_for_old_projects();
    list.add_float("head_wide_thin", "Wide / Thin Head", -10, 10, 0, -3, 3, 0.05, 2,
        "Whole-head identity shape (id_007), unmasked.")
        .host_id(9009).keep_value_for_old_projects();
    // Negative values open the mouth and positive ones close it, the reverse of what a
    // mouth-opening slider might suggest. It is added after the solved expression is taken, so
    // with Zero Expressions on it still has an effect and is seen by itself.
    list.add_float("vez_mouth1", "VEZ Mouth 1", -3, 3, 0, -3, 3, 0.01, 2,
        "The VEZ demo's Mouth 1 slider (expression mode 200, the leading lower-face "
        "mode): -3 opens the mouth wide, +3 closes and purses it. Added on top of the "
        "solved expression on every frame; with Zero Expressions on it shows the mode "
        "alone.")
        .host_id(9094).keep_value_for_old_projects();
    // The amount applies to each side, so the total width changes by twice the value: 10 widens
    // the neck by 20 mm, the maximum of 40 by 80 mm, and the minimum of -15 narrows it by 30 mm.
    // The range is lopsided, with more room to widen than to narrow.
    list.add_float("fc_neck_thick", "Neck Thickness", -15, 40, 0, -15, 40, 0.5, 1,
        "Widens the neck side to side: each side of the neck column moves out by this "
        "many millimetres, from under the jaw to the base of the neck. Front and back "
        "do not move; the face, ears, shoulders and chest do not move.")
        .host_id(9423).keep_value_for_old_projects();
    list.end_group("grp_model_adjust").host_id(7009).keep_value_for_old_projects();
    list.begin_group("grp_face_controls", "Face Controls", true).host_id(9400).keep_value_for_old_projects();
    // Dragging in the viewer stores its result as keys on the sliders below, so those sliders are
    // the saved form of the edit and not just an alternative to it. It excludes Edit Pins, since
    // both would claim the same mouse drags. The closing true after the hint is also passed by
    // Edit Pins, and by no other switch in this function.
    list.add_bool("fc_edit", "Grab Face in Viewer", false,
        "Drag a part of the face in the comp viewer to change it: jaw (drag down to "
        "open), mouth corners (pull out to smile), eyelids (up/down to open, sideways "
        "to glance), eyeballs (aim the gaze), skull (turn / nod the head), ears and "
        "cheeks (head shape). Each drag keys the sliders below at the current frame. "
        "Turns Edit Pins off.", true)
        .host_id(9401).keep_value_for_old_projects();
    list.add_bool("fc_overlay", "Show Mesh Overlay", true,
        "Not used: Grab Face shows the Display > Show Mesh wireframe.")
        .host_id(9601).keep_value_for_old_projects();
    // An offset, not a replacement. If the tracked value is 0.8 and the slider is at -0.3, the
    // result is 0.5. The limits of -3 and 3 bound the offset, not the sum, so a tracked value that
    // is already high can end up beyond 3.
    list.add_float("fc_jaw_open", "Jaw Open", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9402).keep_value_for_old_projects();
    list.add_float("fc_smile", "Smile", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9403).keep_value_for_old_projects();
    list.add_float("fc_eye_l", "Left Eye Open", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9404).keep_value_for_old_projects();
    list.add_float("fc_eye_r", "Right Eye Open", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9405).keep_value_for_old_projects();
    list.add_float("fc_tongue", "Tongue Out", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9406).keep_value_for_old_projects();
    // From here to Head Tilt the offsets are degrees and no longer expression units. The limits
    // differ by axis: 30 for gaze sideways, 25 for gaze up and down, 45 for turning or nodding the
    // head and 15 for tilting it.
    list.add_float("fc_gaze_yaw", "Gaze Left/Right", -30, 30, 0, -30, 30, 0.5, 2, "Degrees, added to the tracked rotation.")
        .host_id(9407).keep_value_for_old_projects();
    list.add_float("fc_gaze_pitch", "Gaze Up/Down", -25, 25, 0, -25, 25, 0.5, 2, "Degrees, added to the tracked rotation.")
        .host_id(9408).keep_value_for_old_projects();
    // The limit applies to what is added, so a head tracked at 20 degrees and turned by the full
    // 45 ends at 65 degrees.
    list.add_float("fc_head_yaw", "Head Turn", -45, 45, 0, -45, 45, 0.5, 2, "Degrees, added to the tracked rotation.")
        .host_id(9409).keep_value_for_old_projects();
    list.add_float("fc_head_pitch", "Head Nod", -45, 45, 0, -45, 45, 0.5, 2, "Degrees, added to the tracked rotation.")
        .host_id(9410).keep_value_for_old_projects();
    list.add_float("fc_head_roll", "Head Tilt", -15, 15, 0, -15, 15, 0.5, 2, "Degrees, added to the tracked rotation.")
        .host_id(9411).keep_value_for_old_projects();
    // The ten shape offsets share one range and have consecutive ids, 9412 to 9421. Unlike the
    // pose and expression sliders they change who the head is rather than what it does, so a key
    // at one frame alters the head shape there.
    list.add_float("fc_shape_1", "Head Shape 1", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9412).keep_value_for_old_projects();
    list.add_float("fc_shape_2", "Head Shape 2", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9413).keep_value_for_old_projects();
    list.add_float("fc_shape_3", "Head Shape 3", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9414).keep_value_for_old_projects();
    list.add_float("fc_shape_4", "Head Shape 4", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9415).keep_value_for_old_projects();
    list.add_float("fc_shape_5", "Head Shape 5", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9416).keep_value_for_old_projects();
    list.add_float("fc_shape_6", "Head Shape 6", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9417).keep_value_for_old_projects();
    list.add_float("fc_shape_7", "Head Shape 7", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9418).keep_value_for_old_projects();
    list.add_float("fc_shape_8", "Head Shape 8", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9419).keep_value_for_old_projects();
    list.add_float("fc_shape_9", "Head Shape 9", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9420).keep_value_for_old_projects();
    list.add_float("fc_shape_10", "Head Shape 10", -3, 3, 0, -3, 3, 0.05, 2,
        "Added to the tracked value. 0 = the track as solved.")
        .host_id(9421).keep_value_for_old_projects();
    list.end_group("grp_face_controls").host_id(9422).keep_value_for_old_projects();
    list.begin_group("grp_pin_adjust", "Pin Adjustments", true).host_id(9200).keep_value_for_old_projects();
    // Applying pins and editing them are separate switches. This one decides whether the pins
    // affect the result, while Edit Pins decides whether they can be seen and dragged, so a
    // finished setup can keep this on with editing off.
    list.add_bool("pin_enable", "Enable Pins", false,
        "Apply the pins: each frame every pin moves its point of the face to where it "
        "was placed, and the face between follows smoothly, relative to the other pins "
        "(like After Effects' Puppet pins). The solved track itself is not changed. "
        "Turn on Edit Pins to place and key pins.")
        .host_id(9201).keep_value_for_old_projects();
    // The plain drag and the Shift-drag differ in scope: the first keys one frame, the second
    // changes the head for the whole shot. Removal is also split, with a right-click taking away
    // an added pin and an Alt-click taking away just its key at the current frame.
    list.add_bool("pin_edit", "Edit Pins in Viewer", false,
        "Show the pins in the comp viewer. Ten anchor pins (eye and mouth corners, "
        "nose, nostrils, ear lobes, chin) are always there and hold the face. Click the "
        "face to add a pin (it holds that point); drag a pin to key where it holds the "
        "face at this frame - the mesh moves relative to the other pins, live. "
        "Shift-drag reshapes the head for the whole shot. Right-click (or "
        "Ctrl/Cmd-click) removes a pin you added; Alt-click deletes its key at this "
        "frame.", true)
        .host_id(9202).keep_value_for_old_projects();
    list.add_bool("pin_overlay", "Show Mesh Overlay", true,
        "Not used: Edit Pins shows the Display > Show Mesh wireframe.")
        .host_id(9600).keep_value_for_old_projects();
    list.add_float("pin_falloff_mm", "Falloff (mm)", 5, 200, 40, 5, 120, 1, 0,
        "Not used: pins re-fit the head model instead of bending the mesh.")
        .host_id(9203).keep_value_for_old_projects();
    // What it deletes depends on the selection. With a pin selected, one key goes; with none
    // selected, the key of every pin at this frame goes, which makes an empty selection the
    // broader case.
    list.add_button("pin_delete_key", "Delete Key at Current Frame",
        "Deletes the selected pin's key at the current frame (every pin's key at this "
        "frame if no pin is selected).")
        .host_id(9204).keep_value_for_old_projects();
    // Goes further than deleting keys at one frame, as it covers all frames and also removes the
    // added pins. The anchor pins survive because they are always present, and they lose just
    // their keys.
    list.add_button("pin_reset", "Reset Pins",
        "Removes every pin you added and every key; the anchor pins stay, back where "
        "the track puts them.")
        .host_id(9205).keep_value_for_old_projects();
    list.end_group("grp_pin_adjust").host_id(9206).keep_value_for_old_projects();
    // Added after the pin group has been closed, so the record is not listed among the pin
    // controls. Pins the user adds and the keys they receive need storage beyond the switches and
    // buttons above, none of which can hold them.
    list.add_arbitrary("pin_data", "Pin Data", 98696).host_id(9207).keep_value_for_old_projects();
}

}  // namespace params
}  // namespace kx2
