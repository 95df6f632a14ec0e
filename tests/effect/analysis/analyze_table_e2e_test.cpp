// The Analyze accuracy table: every Analyze mode through the real bundle in
// kx2-ofxhost on the randomised head clips (make_test_clip.py), each cell a
// head (a: the standard head, b: another rest shape), a coverage (full, or
// partial: hair over the crown, a bar over the face, a near-profile stretch)
// and a seed. A cell passes when at least 95 % of its frames (the outlier
// frame left out) are within 1 degree of rotation (the keyed rotation and the
// posed head with its neck joints), 1 px of projected head position and 1 %
// of scale. Cells known to fall short today are listed with their measured
// figures and the reason; they are printed, not failed, and a listed cell
// that passes fails the test so that the list is kept true.
//
// One test per mode and cell set: Ci/... runs the CI cells, Full/... the
// whole table (built with KX2_ANALYZE_TABLE_FULL). Cell names are
// <head>_<coverage>_<seed>; the clips lie in synthetic_clip/table/<cell>_<camera>.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;
using namespace e2etest;

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;

constexpr double kRotationDeg = 1.0;
constexpr double kPositionPx = 1.0;
constexpr double kScalePct = 1.0;
constexpr double kShareWithin = 0.95;

struct Mode {
    const char* name;
    std::vector<std::string> sets;  // empty: the shipped defaults
    const char* camera;             // the clips it reads: "ortho" or "persp"
};

const std::vector<std::string> kDemoSets = {"detector_backend=2", "footage_color=0", "sam2_masking=0",
                                            "show_live_preview=0"};

std::vector<std::string> with_demo(std::vector<std::string> sets) {
    sets.insert(sets.begin(), kDemoSets.begin(), kDemoSets.end());
    return sets;
}

const Mode kModes[] = {
    {"DenseOrthographic", with_demo({"corr_source=0", "camera_model=1", "a1_use_sapiens_lm=0", "solver=0"}), "ortho"},
    {"DensePerspectiveRigid", with_demo({"corr_source=0", "camera_model=0", "a1_use_sapiens_lm=0", "solver=0"}),
     "persp"},
    {"DensePerspectiveArticulated", with_demo({"corr_source=0", "camera_model=0", "a1_use_sapiens_lm=0", "solver=1"}),
     "persp"},
    {"DensePerspectiveRI2B", with_demo({"corr_source=0", "camera_model=0", "a1_use_sapiens_lm=0", "solver=2"}),
     "persp"},
    {"SapiensOnly", with_demo({"corr_source=1"}), "ortho"},
    {"SapiensWithA1", with_demo({"corr_source=2"}), "ortho"},
    {"DedUzarazeru", with_demo({"corr_source=4"}), "ortho"},
    {"ShippedDefaults", {}, "persp"},
};

// A cell that does not meet the thresholds today: its measured figures and
// why.
struct KnownShort {
    const char* mode;
    const char* cell;
    const char* measured;
    const char* reason;
};

// Figures: frames within / compared; rotation, posed head, position and
// scale as worst / 95th percentile / mean. Measured at 24 frames, 1280x720,
// on the clips that show the expression's skin folds as one surface; a
// reason that speaks of crumpled skin or gives figures "on the folded clip"
// was found on the earlier clips, whose colours drifted outward at folds.
const KnownShort kKnownShort[] = {
    {"DensePerspectiveArticulated", "a_full_2",
     "21/23; rotation 0.90/0.79/0.33 deg, posed head 0.86/0.84/0.55 deg; position 1.21/1.06/0.42 px; scale "
     "0.81/0.76/0.43 %",
     "the clip's expression (see DensePerspectiveRigid a_full_2); the neck joint bends the head (60 % of the "
     "rows are skinned partly or wholly to the root) to take what the rows cannot carry, and with no pull on the "
     "root in this mode root and neck part: the root 0.8 degrees off in pitch, the neck 1.7 degrees the other "
     "way; the pivot step moves the origin, hence position and depth. Without expression: 0.16 deg, posed head "
     "0.36 deg, 0.20 px, 0.13 %"},
    {"DensePerspectiveRI2B", "a_full_2",
     "21/23; rotation 0.50/0.43/0.22 deg, posed head 1.11/1.03/0.51 deg; position 0.64/0.47/0.25 px; scale "
     "0.51/0.50/0.28 %",
     "the clip's expression (see DensePerspectiveRigid a_full_2): the root follows the frame's rigid rows and "
     "stays within, while the neck joint takes what the rows ask beyond it, about 1 degree of pitch on every "
     "frame, so the posed head carries the turn the crumpled skin asks for. Without expression: 0.12 deg, posed "
     "head 0.26 deg, 0.26 px, 0.09 %"},
    // Sapiens-Only and Sapiens + A1: the stand-in key points lie on their
    // vertices' true projections with no common offset (0.01, -0.08 px on the
    // synthetic clip) and about 2 px RMS apart from it: the clip's expression
    // moves each vertex by 1-2 mm on its own, which the colour-reading network
    // does not follow. Until they were moved onto the decode's pixel grid they
    // sat (-0.38, -0.44) px off. With the key points on their truth, the
    // keyed head position lies 0.6-1.7 px below the truth on average in every
    // Sapiens-Only cell (listed per cell as "mean offset"; a_full_1 was
    // (-0.29, 0.61) px with the earlier key points, b_full_1 (-0.21, 0.35),
    // a_full_2 (-0.43, 1.22)), and each cell lost frames. The lean is the
    // stand-in's, not the fit's: its key points lie spread outward about
    // their centre against their true projections (a_full_1: 0.58 % in x on
    // average, 1.4 % facing the camera and none at 55 degrees of yaw, where
    // fewer key points graze the silhouette; 0.28 % in y), the fit reads
    // that as a nearer head (scale 0.1-1.4 % high), and the head's origin,
    // off the key points' centre, moves down in the image with the scale
    // (about 0.8 px per % at 780 px per metre: some 10 cm); the free neck
    // takes a pitch of 0.5-1.8 degrees from the spread and adds to the lean.
    // On a_full_1's frames the stand-in rows give a mean offset of (0.20,
    // 1.04) px with the neck free and carried, (-0.14, 0.33) px and scale
    // +0.41 % with it held; the same rows (vertices and weights) with exact
    // targets give (0.12, 0.16) px and scale -0.04 % with the neck free. The figures with the neck
    // held and the neck's share were measured with the earlier key points;
    // those with exact key points do not depend on the stand-in.
    // The spread came from the clip, not the network: the expression folds
    // the skin where it turns from the camera, and the clip showed each fold
    // by depth, so the inner layer (nearer the camera there) covered the
    // outer one and every colour drifted outward (0.21 px on average over the
    // clip landmark test's frames, 0.3-0.6 px at 30-75 degrees from the view
    // direction). Since the clip shows a fold as one surface the key points
    // lie -0.01 px outward on average (RMS 2.03 px), and the CI cells
    // gained frames (a_full_1 7 -> 19/23 within, scale 1.38 -> 0.53 %).
    // Figures marked "folded clip" were measured before.
    // The stand-in's codes were then each vertex's colour rounded to the
    // byte, up to about a crop pixel off the vertex; with the exact codes
    // the key points lie 1.98 px RMS off their truth on the clip landmark
    // test's frames (2.03 before; 0.61 on the same clip without the
    // expression, 0.76 before). The landmark-led cells' figures are measured
    // with the exact codes (Sapiens + A1 a_full_3 and a_partial_1 then
    // passed); the figures in the reasons (neck held, exact key points)
    // with the rounded ones, DedUzarazeru's s0 / s0r0 / s0r0x with the exact
    // codes.
    {"SapiensOnly", "a_full_1",
     "20/23; rotation 1.38/1.22/0.57 deg, posed head 0.47/0.47/0.27 deg; position 1.26/1.20/0.56 px; "
     "scale 0.52/0.48/0.19 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.88 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 22/23 within, 0.82 deg, 1.06 px, 0.92 "
     "%; exact key points give 16/23 within, 1.42 deg, 1.40 px, 0.15 % with the neck free and 23/23 "
     "within, 0.53 deg, 0.40 px, 0.22 % with it held; mean offset of the keyed head position (0.20, 1.04) "
     "px (see the note above; those figures on the folded clip)"},
    {"SapiensOnly", "a_full_2",
     "15/23; rotation 2.33/1.60/0.79 deg, posed head 0.60/0.58/0.36 deg; position 2.01/1.11/0.69 px; "
     "scale 0.81/0.73/0.43 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 2.91 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 15/23 within, 1.16 deg, 1.50 px, 1.46 "
     "%; exact key points give 19/23 within, 0.96 deg, 1.24 px, 0.36 % with the neck free and 23/23 "
     "within, 0.65 deg, 0.74 px, 0.17 % with it held; mean offset of the keyed head position (-0.06, 1.67) "
     "px (see the note above)"},
    {"SapiensOnly", "a_full_3",
     "14/23; rotation 1.36/1.11/0.70 deg, posed head 0.57/0.48/0.27 deg; position 1.31/1.14/0.66 px; "
     "scale 0.46/0.36/0.17 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.39 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 19/23 within, 1.26 deg, 1.16 px, 0.78 "
     "%; exact key points give 13/23 within, 1.43 deg, 1.02 px, 0.14 % with the neck free and 23/23 "
     "within, 0.53 deg, 0.38 px, 0.29 % with it held; mean offset of the keyed head position (-0.08, 1.43) "
     "px (see the note above)"},
    {"SapiensOnly", "a_partial_1",
     "16/23; rotation 2.94/2.93/1.02 deg, posed head 1.85/1.83/0.65 deg; position 2.32/2.17/0.83 px; "
     "scale 1.00/0.99/0.31 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.64 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 12/23 within, 2.99 deg, 2.22 px, 0.98 "
     "%; exact key points give 13/23 within, 1.95 deg, 2.12 px, 0.31 % with the neck free and 20/23 "
     "within, 1.88 deg, 1.25 px, 0.95 % with it held; mean offset of the keyed head position (0.24, 0.78) "
     "px (see the note above); the posed head misses by up to 2.24 deg on the near-profile stretch, where "
     "60-85 key points remain"},
    {"SapiensOnly", "a_partial_2",
     "10/23; rotation 2.71/2.47/1.14 deg, posed head 1.30/1.26/0.57 deg; position 2.04/1.47/0.76 px; "
     "scale 0.61/0.55/0.25 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 2.99 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 10/23 within, 2.82 deg, 1.89 px, 1.02 "
     "%; exact key points give 9/23 within, 2.11 deg, 2.76 px, 0.74 % with the neck free and 19/23 within, "
     "1.37 deg, 1.36 px, 0.88 % with it held; mean offset of the keyed head position (-0.17, 1.55) px (see "
     "the note above); the posed head misses by up to 1.86 deg on the near-profile stretch, where 60-85 "
     "key points remain"},
    {"SapiensOnly", "a_partial_3",
     "11/23; rotation 2.83/2.07/1.07 deg, posed head 1.70/1.38/0.67 deg; position 2.86/1.48/0.83 px; "
     "scale 0.54/0.38/0.18 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.40 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 13/23 within, 2.20 deg, 2.12 px, 0.59 "
     "%; exact key points give 7/23 within, 1.84 deg, 1.88 px, 0.51 % with the neck free and 21/23 within, "
     "1.26 deg, 0.85 px, 0.37 % with it held; mean offset of the keyed head position (-0.16, 1.19) px (see "
     "the note above); the posed head misses by up to 1.48 deg on the near-profile stretch, where 60-85 "
     "key points remain"},
    {"SapiensOnly", "b_full_1",
     "19/23; rotation 0.95/0.84/0.50 deg, posed head 0.52/0.41/0.27 deg; position 1.33/1.29/0.62 px; "
     "scale 0.38/0.36/0.19 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.96 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 21/23 within, 0.78 deg, 1.28 px, 0.72 "
     "%; exact key points give 14/23 within, 1.31 deg, 1.44 px, 0.13 % with the neck free and 23/23 "
     "within, 0.36 deg, 0.35 px, 0.16 % with it held; mean offset of the keyed head position (0.15, 0.90) "
     "px (see the note above)"},
    {"SapiensOnly", "b_full_2",
     "17/23; rotation 1.04/0.95/0.63 deg, posed head 0.51/0.41/0.26 deg; position 1.24/1.19/0.62 px; "
     "scale 0.62/0.55/0.28 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 2.30 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 21/23 within, 1.12 deg, 1.04 px, 0.90 "
     "%; exact key points give 17/23 within, 1.08 deg, 1.43 px, 0.32 % with the neck free and 23/23 "
     "within, 0.53 deg, 0.78 px, 0.15 % with it held; mean offset of the keyed head position (-0.14, 1.32) "
     "px (see the note above)"},
    {"SapiensOnly", "b_full_3",
     "17/23; rotation 1.53/1.06/0.74 deg, posed head 0.81/0.77/0.34 deg; position 1.24/1.20/0.69 px; "
     "scale 0.26/0.26/0.11 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.49 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 23/23 within, 0.89 deg, 0.88 px, 0.64 "
     "%; exact key points give 17/23 within, 1.20 deg, 1.06 px, 0.12 % with the neck free and 23/23 "
     "within, 0.42 deg, 0.32 px, 0.22 % with it held; mean offset of the keyed head position (0.14, 1.38) "
     "px (see the note above)"},
    {"SapiensOnly", "b_partial_1",
     "14/23; rotation 2.86/2.07/0.96 deg, posed head 1.91/0.80/0.53 deg; position 2.44/1.31/0.84 px; "
     "scale 0.88/0.54/0.25 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.76 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 15/23 within, 2.80 deg, 1.96 px, 1.06 "
     "%; exact key points give 14/23 within, 1.63 deg, 1.94 px, 0.22 % with the neck free and 23/23 "
     "within, 0.96 deg, 0.97 px, 0.46 % with it held; mean offset of the keyed head position (0.10, 0.59) "
     "px (see the note above); the posed head misses by up to 2.54 deg on the near-profile stretch, where "
     "60-85 key points remain"},
    {"SapiensOnly", "b_partial_2",
     "12/23; rotation 1.61/1.45/0.90 deg, posed head 0.78/0.76/0.42 deg; position 2.05/1.16/0.75 px; "
     "scale 0.44/0.28/0.13 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 2.35 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 15/23 within, 1.26 deg, 1.57 px, 0.67 "
     "%; exact key points give 10/23 within, 1.77 deg, 3.02 px, 0.45 % with the neck free and 20/23 "
     "within, 1.09 deg, 1.06 px, 0.61 % with it held; mean offset of the keyed head position (0.12, 1.34) "
     "px (see the note above; those figures on the folded clip)"},
    {"SapiensOnly", "b_partial_3",
     "10/23; rotation 2.42/2.02/1.13 deg, posed head 1.72/1.40/0.64 deg; position 2.24/1.84/1.05 px; "
     "scale 0.37/0.32/0.16 %",
     "the neck joint of the landmark-led Articulated fit is free (joint prior 0.001, damping 0.01, joints "
     "carried from frame to frame) and face key points cannot tell a turn of the neck from one of the "
     "root, so the neck takes up to 1.43 deg of the turn from the keyed rotation and the keyed head "
     "position moves with it; the same rows with the neck held give 15/23 within, 1.72 deg, 1.43 px, 0.40 "
     "%; exact key points give 15/23 within, 1.97 deg, 2.20 px, 0.64 % with the neck free and 21/23 "
     "within, 1.34 deg, 1.12 px, 0.23 % with it held; mean offset of the keyed head position (-0.12, 0.98) "
     "px (see the note above); the posed head misses by up to 1.60 deg on the near-profile stretch, where "
     "60-85 key points remain"},
    {"SapiensWithA1", "a_full_1",
     "20/23; rotation 1.22/1.16/0.46 deg, posed head 0.40/0.35/0.21 deg; position 1.26/1.20/0.49 px; "
     "scale 0.52/0.48/0.16 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 1.88 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 22/23 within, 0.79 deg, 1.06 px, 0.92 % "
     "(neck figures with the earlier stand-in)"},
    {"SapiensWithA1", "a_partial_2",
     "20/23; rotation 1.14/1.09/0.52 deg, posed head 0.78/0.60/0.39 deg; position 1.04/0.82/0.44 px; "
     "scale 0.55/0.54/0.25 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 2.10 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 16/23 within, 1.22 deg, 1.32 px, 0.78 % "
     "(neck figures with the earlier stand-in)"},
    {"SapiensWithA1", "a_partial_3",
     "20/23; rotation 1.34/1.07/0.57 deg, posed head 0.81/0.74/0.41 deg; position 1.63/1.32/0.53 px; "
     "scale 0.35/0.27/0.15 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 1.20 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 20/23 within, 1.75 deg, 1.16 px, 0.59 % "
     "(neck figures with the earlier stand-in)"},
    {"SapiensWithA1", "b_full_1",
     "19/23; rotation 0.95/0.84/0.46 deg, posed head 0.41/0.41/0.22 deg; position 1.33/1.29/0.54 px; "
     "scale 0.38/0.36/0.16 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 1.96 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 22/23 within, 0.78 deg, 1.28 px, 0.62 % "
     "(neck figures with the earlier stand-in)"},
    {"SapiensWithA1", "b_full_2",
     "21/23; rotation 1.04/0.80/0.50 deg, posed head 0.67/0.47/0.29 deg; position 1.03/0.74/0.45 px; "
     "scale 0.53/0.41/0.24 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 1.76 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 23/23 within, 0.71 deg, 0.72 px, 0.69 % "
     "(neck figures with the earlier stand-in)"},
    {"SapiensWithA1", "b_full_3",
     "20/23; rotation 1.16/1.00/0.53 deg, posed head 0.50/0.44/0.27 deg; position 1.24/1.16/0.56 px; "
     "scale 0.20/0.19/0.11 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 1.49 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 23/23 within, 0.84 deg, 0.88 px, 0.64 % "
     "(neck figures with the earlier stand-in)"},
    {"SapiensWithA1", "b_partial_1",
     "20/23; rotation 1.40/1.04/0.59 deg, posed head 0.87/0.80/0.37 deg; position 1.31/1.11/0.60 px; "
     "scale 0.40/0.38/0.13 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 1.76 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 23/23 within, 0.62 deg, 0.93 px, 0.27 % "
     "(neck figures with the earlier stand-in)"},
    {"SapiensWithA1", "b_partial_3",
     "17/23; rotation 1.31/1.17/0.59 deg, posed head 0.80/0.79/0.38 deg; position 1.71/1.35/0.69 px; "
     "scale 0.30/0.27/0.11 %",
     "as Sapiens-Only: Use A1 Pose re-solves only the frames turned 25 degrees or more, with the neck "
     "still free (up to 1.25 deg of the turn here), and the frames nearer the front keep their "
     "Sapiens-Only fit; the same rows with the neck held give 21/23 within, 1.51 deg, 1.19 px, 0.40 % "
     "(neck figures with the earlier stand-in)"},
    // DedUzarazeru: every frame's own fit on its unsmoothed pins is within
    // the thresholds on 22 or 23 of the 23 frames of every cell (the solved
    // poses against the clip's truth before the sequence passes); the misses
    // come from the run's passes over the clip, each doing what its settings
    // ask (checked step by step; per-frame figures of the pose after each
    // pass):
    // - the landmark smoothing (Gaussian, sigma 1 frame, three frames each
    //   side, the window cut at the clip's ends, neighbour positions averaged
    //   whatever their row weight): the first and last frames see one side
    //   only and lag by half a frame of motion (up to 2.1 px and 1.5 degrees
    //   on frame 0, 3.5 px on frame 23); pins on a fast turn (6-10 degrees a
    //   frame) move on curved paths whose average lies inside them, read as
    //   a narrower, turned face (a_full_3 frames 6-8 up to 5.9 degrees and
    //   2.2 %); the three frames each side of the outlier jump are pulled
    //   towards it; on the partial clips the profile stretch and its one-frame
    //   turns (39-58 degrees, the truth's own) are blended with their
    //   neighbours (up to 49 degrees and 30 % scale);
    // - the bad-frame repair finds the outlier as a solve jump and, as set,
    //   interpolates it and the two frames on each side of it between the
    //   frames three away; where the turn or the drift curves over those six
    //   frames the chord misses (a_full_2 frames 8-12 up to 3.3 degrees,
    //   a_full_3 10-14 up to 7.6 degrees, a_full_1 14-18 up to 8.9 px); on
    //   the partial clips it takes the one-frame turns for jumps too (5-9
    //   jumps) and interpolates 11-13 frames across the profile stretch, up
    //   to 105 degrees off;
    // - the reject pass keeps every frame of the full clips and coasts one
    //   or two frames of each partial clip but the _2 ones on their pose
    //   step; on a_partial_3 and b_partial_3 these are the 50-degree
    //   one-frame turns into and out of profile (frames 13 and 16), left 24
    //   and 3 degrees off;
    // - the de-jitter (robust quadratic over four frames each side) rounds
    //   the one-frame turns (up to 24 degrees on the frames beside them),
    //   carries the repaired chord and the ends' lag one to four frames
    //   further, and takes out the clip's own 0.5 px, 0.15 degree jitter (up
    //   to 1.4 px on a frame);
    // - the fit check, judging the pose each frame keeps against its own
    //   rows, takes the keys off the frames that the passes moved far from
    //   them (a repaired frame: residual 0.5 -> 5-15 px).
    // Each reason gives frames within with the landmark smoothing off (s0),
    // with it and the repair off (s0r0), and with the expression shrink and
    // prior off and damping 1 as well (s0r0x), measured with the exact codes.
    {"DedUzarazeru", "a_full_1",
     "11/23; rotation 1.68/1.68/0.63 deg, posed head 1.94/1.94/0.76 deg; position 3.68/3.68/1.03 px; "
     "scale 0.95/0.95/0.37 %; frames without keys",
     "the smoothing pulls frames 13-18 towards the outlier jump (16; up to 4.6 degrees, 5.5 px) and lags "
     "on 19-21 and 23 where the drift turns (1.5 degrees, 3.5 px); the repair interpolates 14-18 between "
     "13 and 19 (up to 8.9 px); the de-jitter carries both to 11-12 and 22; 6 frames fail the fit check "
     "(13-18); s0 17/23 (3.24 px, the repaired frames), s0r0 22/23 (0.40 deg, 1.11 px), s0r0x 22/23 (0.44 "
     "deg, 1.16 px)"},
    {"DedUzarazeru", "a_full_2",
     "8/23; rotation 3.12/2.77/1.02 deg, posed head 3.17/2.72/1.12 deg; position 3.40/2.07/0.99 px; "
     "scale 0.87/0.68/0.25 %",
     "the smoothing's one-sided window at the ends (frame 0 1.5 degrees, 2.1 px; frame 23 1.7 degrees, 3.5 "
     "px), the turnaround of the yaw (frames 2-5, up to 1.7 degrees) and the pull towards the outlier (10; "
     "frames 8-11 up to 2.1 degrees); the repair interpolates 8-12 between 7 and 13 while the turn slows "
     "from 6 to 3 degrees a frame (up to 3.3 degrees); the de-jitter spreads both to 3, 13, 16 and 19; s0 "
     "17/23 (2.98 deg), s0r0 21/23 (0.77 deg, 1.25 px), s0r0x 22/23 (0.70 deg, 1.06 px)"},
    {"DedUzarazeru", "a_full_3",
     "3/23; rotation 4.59/4.09/1.64 deg, posed head 5.55/5.22/1.99 deg; position 5.44/5.19/1.80 px; "
     "scale 1.89/1.81/0.57 %; frames without keys",
     "the smoothing on the fast turn (6-10 degrees a frame over frames 5-10: up to 5.9 degrees and 2.2 % "
     "on 6-8) and at the ends (0 and 20-23, up to 2.5 px); the repair interpolates 10-14 around the outlier "
     "(12) across the turn's end (up to 7.6 degrees, 8.3 px); the de-jitter carries it to 1-3, 15 and "
     "17-18; 3 frames fail the fit check (11-13); s0 16/23 (7.62 deg), s0r0 20/23 (0.85 deg, 1.36 px), "
     "s0r0x 20/23 (0.78 deg, 1.46 px)"},
    {"DedUzarazeru", "a_partial_1",
     "5/23; rotation 2.62/2.62/1.19 deg, posed head 3.11/3.11/1.40 deg; position 5.97/5.97/1.88 px; "
     "scale 1.03/1.03/0.40 %; frames without keys",
     "the smoothing blends the profile stretch (9-11) and the one-frame turns around it (7-8, 11-13) with "
     "their neighbours (6-23 off, up to 27 degrees and 13 %); the repair interpolates 8-12 across the "
     "stretch (up to 63 degrees); 12 frames fail the fit check (7-18); s0 7/23, s0r0 16/23 and s0r0x 18/23 "
     "(the de-jitter rounds the turns: frames 7, 11 and 13 up to 12.1 degrees)"},
    {"DedUzarazeru", "a_partial_2",
     "0/23; no pose keys",
     "the run is refused: 14 of 24 frames fail the fit check (large residual) after the smoothing blended "
     "the profile stretch (8-10) and the turns into and out of it (7, 11-12) into their neighbours (up to 25 "
     "degrees, 10 %) and the repair interpolated 4-12 across it (up to 67 degrees); s0 8/23, s0r0 17/23 and "
     "s0r0x 18/23 (the de-jitter rounds the turns: frames 6, 10 and 12 up to 15.2 degrees)"},
    {"DedUzarazeru", "a_partial_3",
     "0/23; no pose keys",
     "the run is refused: 15 of 24 frames fail the fit check (large residual) after the smoothing blended "
     "the 47-58 degree one-frame turns into and out of the profile stretch (13-15) with their neighbours "
     "(up to 49 degrees, 30 %) and the repair interpolated 8-17 across them (up to 105 degrees); s0 7/23, "
     "s0r0 13/23 and s0r0x 13/23 (the reject pass coasts frames 13 and 16 on their pose step, 24 and 3 "
     "degrees off, and the de-jitter rounds 11, 14, 15 and 17, up to 24 degrees)"},
    {"DedUzarazeru", "b_full_1",
     "9/23; rotation 2.18/2.18/0.76 deg, posed head 2.40/2.40/0.89 deg; position 5.85/5.85/1.31 px; "
     "scale 1.05/1.05/0.39 %; frames without keys",
     "as a_full_1 on head B (outlier 16): the smoothing pulls 13-17 (up to 6.2 degrees), the repair "
     "interpolates 14-18 (up to 9.4 px), 5 frames fail the fit check (13-17); s0 17/23 (5.08 px), s0r0 "
     "23/23 (0.36 deg, 0.95 px), s0r0x 23/23 (0.51 deg, 0.96 px)"},
    {"DedUzarazeru", "b_partial_2",
     "1/23; rotation 4.88/4.88/1.83 deg, posed head 5.23/5.23/2.14 deg; position 4.45/4.45/2.03 px; "
     "scale 4.83/4.83/1.04 %; frames without keys",
     "as a_partial_2 on head B: the smoothing blends the profile stretch (8-10) and its turns into their "
     "neighbours (up to 27 degrees, 11 %), the repair interpolates 4-12 (up to 67 degrees); 12 frames fail "
     "the fit check (6-15 and 21-22); s0 8/23, s0r0 18/23 (0.82 deg, 1.22 px among the frames with keys), "
     "s0r0x 19/23 (the de-jitter rounds the turns: frames 6, 10 and 12 up to 15.2 degrees)"},
    {"DedUzarazeru", "b_full_2",
     "13/23; rotation 3.03/2.72/0.94 deg, posed head 3.08/2.64/1.00 deg; position 3.22/2.09/1.00 px; "
     "scale 0.87/0.68/0.20 %",
     "as a_full_2 on head B (outlier 10): the smoothing's ends and the yaw's turnaround (0-4, 23; up to 1.7 "
     "degrees, 3.3 px), the repair of 8-12 (up to 3.2 degrees); s0 15/23 (2.98 deg), s0r0 20/23 (0.75 "
     "deg, 1.45 px), s0r0x 22/23 (0.67 deg, 1.27 px)"},
    {"DedUzarazeru", "b_full_3",
     "4/23; rotation 2.30/1.86/0.95 deg, posed head 2.80/2.51/1.18 deg; position 4.09/3.83/1.51 px; "
     "scale 1.23/1.11/0.38 %",
     "as a_full_3 on head B (outlier 12): the smoothing on the fast turn (6-11, up to 3.0 degrees) and "
     "around the outlier (10-13, up to 4.3 px); the smoothed outlier is no longer a jump, so the repair "
     "leaves it; the de-jitter spreads it to 1, 2, 4, 15, 17 and 18; s0 16/23 (7.65 deg: the repair of 10-14), "
     "s0r0 20/23 (0.69 deg, 1.28 px), s0r0x 20/23 (0.73 deg, 1.34 px)"},
    {"DedUzarazeru", "b_partial_1",
     "4/23; rotation 1.86/1.86/1.11 deg, posed head 2.08/2.08/1.32 deg; position 4.25/4.25/1.66 px; "
     "scale 1.06/1.06/0.59 %; frames without keys",
     "as a_partial_1 on head B: the smoothing across the profile stretch (5-23 off, up to 31 degrees and "
     "16 %), the repair of 8-12 (up to 68 degrees); 12 frames fail the fit check (7-18); s0 8/23, s0r0 "
     "16/23 and s0r0x 14/23 (the de-jitter rounds the turns: frames 7, 11 and 13 up to 11.7 degrees)"},
    {"DedUzarazeru", "b_partial_3",
     "0/23; no pose keys",
     "the run is refused: 14 of 24 frames fail the fit check (large residual); as a_partial_3 on head B; s0 "
     "7/23, s0r0 14/23 and s0r0x 13/23 (the reject pass coasts frames 13 and 16, the 50-degree turns into "
     "and out of profile, to 24 and 3 degrees off, and the de-jitter rounds 11, 14, 15 and 17, up to 24 "
     "degrees)"},
    {"ShippedDefaults", "a_full_1",
     "0/23; no pose keys",
     "Footage Color defaults to Linear (32-bit EXR) and the clip's frames are 8-bit, so the run refuses "
     "and names the setting; with the colour set right the defaults still miss (3.3 degrees worst on the "
     "demo clip)"},
    {"ShippedDefaults", "a_full_2",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "a_full_3",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "a_partial_1",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "a_partial_2",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "a_partial_3",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "b_full_1",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "b_partial_2",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "b_full_2",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "b_full_3",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "b_partial_1",
     "0/23; no pose keys",
     "as a_full_1"},
    {"ShippedDefaults", "b_partial_3",
     "0/23; no pose keys",
     "as a_full_1"},
};

const KnownShort* known_short(const std::string& mode, const std::string& cell) {
    for (const KnownShort& k : kKnownShort)
        if (mode == k.mode && cell == k.cell) return &k;
    return nullptr;
}

std::vector<std::string> split_cells(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream ss(list);
    std::string c;
    while (std::getline(ss, c, ','))
        if (!c.empty()) out.push_back(c);
    return out;
}

struct Figures {
    double worst = 0, p95 = 0, mean = 0;
};

Figures figures(std::vector<double> v) {
    Figures f;
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.worst = v.back();
    f.p95 = v[static_cast<size_t>(std::ceil(kShareWithin * static_cast<double>(v.size()))) - 1];
    double sum = 0;
    for (double x : v) sum += x;
    f.mean = sum / static_cast<double>(v.size());
    return f;
}

struct CellResult {
    bool ran = false;
    bool pass = false;
    int frames = 0, within = 0;
    std::string summary;
};

bool frame_within(const FrameErrors& r) {
    return r.rotation_deg < kRotationDeg && r.posed_rotation_deg < kRotationDeg && r.position_px < kPositionPx &&
           r.scale_pct < kScalePct;
}

CellResult run_cell(const Mode& mode, const std::string& cell) {
    CellResult res;
    const bool head_b = cell.rfind("b_", 0) == 0;
    const std::string clip = kFixtures + "/synthetic_clip/table/" + cell + "_" + mode.camera;
    const std::vector<TruthFrame> truth = read_truth(clip);
    EXPECT_FALSE(truth.empty()) << clip;
    if (truth.empty()) return res;
    const std::string models = temp_dir(std::string("table_models_") + mode.name + "_" + cell);
    const std::string failed = link_table_models(kFixtures, models, head_b, mode.sets.empty());
    EXPECT_TRUE(failed.empty()) << failed;
    setenv("KX2_ONNX_MODELS", models.c_str(), 1);
    std::vector<std::string> args = {"params", kBundle, "--in", clip};
    for (const std::string& s : mode.sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    for (const char* a : {"--press", "analyze", "--show-keys"}) args.push_back(a);
    const HostRun r = run_host(args, temp_dir(std::string("table_home_") + mode.name + "_" + cell));
    EXPECT_EQ(r.rc, 0) << mode.name << " " << cell << "\n" << r.out.substr(0, 3000);
    res.ran = true;
    const size_t msg = r.out.find("message ");
    const std::string said = msg == std::string::npos ? "(no message)" : r.out.substr(msg, r.out.find('\n', msg) - msg);

    PoseCompare how;
    how.width = 1280;
    how.height = 720;
    how.perspective_truth = std::string(mode.camera) == "persp";
    how.perspective_keys = perspective_track(r.out);
    how.focal_px = 1280.0;
    std::vector<int> missing;
    const std::vector<FrameErrors> rows = frame_errors(r.out, truth, how, &missing);
    int compared = 0;
    for (const TruthFrame& t : truth) compared += t.outlier ? 0 : 1;
    std::vector<double> rot, posed, pos, scl;
    for (const FrameErrors& e : rows) {
        rot.push_back(e.rotation_deg);
        posed.push_back(e.posed_rotation_deg);
        pos.push_back(e.position_px);
        scl.push_back(e.scale_pct);
        res.within += frame_within(e) ? 1 : 0;
    }
    res.frames = compared;
    // Frames without keys count as outside.
    res.pass = res.within >= static_cast<int>(std::ceil(kShareWithin * compared));
    const Figures fr = figures(rot), fp = figures(posed), fx = figures(pos), fs = figures(scl);
    char line[512];
    std::snprintf(line, sizeof line,
                  "%d/%d within; rotation %.2f/%.2f/%.2f deg, posed head %.2f/%.2f/%.2f deg, position "
                  "%.2f/%.2f/%.2f px, scale %.2f/%.2f/%.2f %% (worst/p95/mean)%s",
                  res.within, compared, fr.worst, fr.p95, fr.mean, fp.worst, fp.p95, fp.mean, fx.worst, fx.p95, fx.mean,
                  fs.worst, fs.p95, fs.mean, missing.empty() ? "" : ", frames without keys");
    res.summary = line;
    std::printf("TABLE %-28s %-12s %s %s | %s\n", mode.name, cell.c_str(), res.pass ? "PASS" : "SHORT", line,
                said.c_str());
    const KnownShort* ks = known_short(mode.name, cell);
    if (!res.pass || ks) {
        for (const FrameErrors& e : rows)
            std::printf("  %s %s frame %2d: rotation %.2f deg, posed head %.2f deg, position %.2f px, scale %.2f %%%s\n",
                        mode.name, cell.c_str(), e.frame, e.rotation_deg, e.posed_rotation_deg, e.position_px,
                        e.scale_pct, frame_within(e) ? "" : "  <-");
        for (int f : missing) std::printf("  %s %s frame %2d: no pose keys\n", mode.name, cell.c_str(), f);
    }
    std::fflush(stdout);
    return res;
}

struct TableCase {
    const Mode* mode;
    const char* cells;  // comma-separated
};

std::ostream& operator<<(std::ostream& os, const TableCase& c) { return os << c.mode->name; }

class AnalyzeTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(AnalyzeTable, Cells) {
    const TableCase& c = GetParam();
    // KX2_TABLE_CELLS (comma-separated) runs other cells of the table, whose
    // clips must have been written (make_test_clip.py, as test_clips.cmake
    // writes them).
    const char* chosen = std::getenv("KX2_TABLE_CELLS");
    const std::vector<std::string> cells = split_cells(chosen && *chosen ? chosen : c.cells);
    ASSERT_FALSE(cells.empty());
    for (const std::string& cell : cells) {
        const CellResult res = run_cell(*c.mode, cell);
        if (!res.ran) continue;
        const KnownShort* ks = known_short(c.mode->name, cell);
        if (ks && res.pass) {
            ADD_FAILURE() << "KNOWN-SHORT CELL NOW PASSES: " << c.mode->name << " " << cell << " (" << res.summary
                          << "); take it off the known-short list";
        } else if (ks) {
            std::printf("KNOWN SHORT %s %s: measured when listed: %s; reason: %s\n", c.mode->name, cell.c_str(),
                        ks->measured, ks->reason);
        } else if (!res.pass) {
            ADD_FAILURE() << c.mode->name << " " << cell << ": " << res.summary;
        }
    }
    std::fflush(stdout);
}

std::vector<TableCase> cases(const char* cells) {
    std::vector<TableCase> out;
    for (const Mode& m : kModes) out.push_back({&m, cells});
    return out;
}

std::string case_name(const ::testing::TestParamInfo<TableCase>& i) { return i.param.mode->name; }

INSTANTIATE_TEST_SUITE_P(Ci, AnalyzeTable, ::testing::ValuesIn(cases(KX2_TABLE_CI_CELLS)), case_name);
#ifdef KX2_TABLE_FULL_CELLS
INSTANTIATE_TEST_SUITE_P(Full, AnalyzeTable, ::testing::ValuesIn(cases(KX2_TABLE_FULL_CELLS)), case_name);
#endif

// ---- Smooth Pose on the table's clips ----
//
// The clips' heads jitter about a steady path (0.15 degrees of pitch and
// roll, 0.5 px a frame) and jump once, and the truth holds that jitter, so
// smoothing is measured against the steady path (steady.txt), the jump frame
// left out. A cell passes when, at Smooth Pose 1 and 2, the keys jitter less
// from frame to frame (rotation and head position) and their mean rotation
// and position errors against the steady path are not higher than the
// unsmoothed solve's. The unsmoothed Analyze is saved and each strength
// re-keyed from its stored raw solve, as changing Smooth Pose after an
// Analyze does. Cells known
// to fall short are listed with their figures and the reason, printed and
// not failed; a listed cell that passes fails the test.

const std::vector<KnownShort> kSmoothShort = {};

const KnownShort* smooth_short(const std::string& mode, const std::string& cell) {
    for (const KnownShort& k : kSmoothShort)
        if (mode == k.mode && cell == k.cell) return &k;
    return nullptr;
}

struct SmoothFigures {
    PoseErrors truth, steady;
    KeyJitter jitter;
};

SmoothFigures smooth_figures(const std::string& out, const std::vector<TruthFrame>& truth,
                             const std::vector<TruthFrame>& steady, const PoseCompare& how, int jump,
                             const std::string& tag) {
    SmoothFigures f;
    f.truth = compare_pose_keys(out, truth, how, tag + " truth");
    f.steady = compare_pose_keys(out, steady, how, tag + " steady");
    f.jitter = key_jitter(out, how, jump);
    return f;
}

void print_smooth_figures(const std::string& tag, const SmoothFigures& f) {
    std::printf("SMOOTH %-40s truth rot %.3f/%.3f deg pos %.3f/%.3f px | steady rot %.3f/%.3f deg pos %.3f/%.3f px "
                "(mean/worst) | jitter rot %.3f deg pos %.3f px\n",
                tag.c_str(), f.truth.mean_rotation_deg, f.truth.worst_rotation_deg, f.truth.mean_position_px,
                f.truth.worst_position_px, f.steady.mean_rotation_deg, f.steady.worst_rotation_deg,
                f.steady.mean_position_px, f.steady.worst_position_px, f.jitter.rotation_deg, f.jitter.position_px);
    std::fflush(stdout);
}

class AnalyzeTableSmoothing : public ::testing::TestWithParam<TableCase> {};

TEST_P(AnalyzeTableSmoothing, SteadierAndNoFurtherFromTheSteadyPath) {
    const TableCase& c = GetParam();
    const char* chosen = std::getenv("KX2_TABLE_CELLS");
    const std::vector<std::string> cells = split_cells(chosen && *chosen ? chosen : c.cells);
    ASSERT_FALSE(cells.empty());
    for (const std::string& cell : cells) {
        const bool head_b = cell.rfind("b_", 0) == 0;
        const std::string clip = kFixtures + "/synthetic_clip/table/" + cell + "_" + c.mode->camera;
        const std::vector<TruthFrame> truth = read_truth(clip), steady = read_steady(clip);
        ASSERT_FALSE(truth.empty()) << clip;
        ASSERT_EQ(steady.size(), truth.size()) << clip << ": no steady path beside the truth";
        int jump = -1;
        for (const TruthFrame& t : truth)
            if (t.outlier) jump = t.frame;
        const std::string tag = std::string(c.mode->name) + "_" + cell;
        const std::string models = temp_dir("table_smooth_models_" + tag);
        const std::string failed = link_table_models(kFixtures, models, head_b, c.mode->sets.empty());
        ASSERT_TRUE(failed.empty()) << failed;
        setenv("KX2_ONNX_MODELS", models.c_str(), 1);
        const std::string state = temp_dir("table_smooth_state_" + tag) + "/state.txt";
        std::vector<std::string> args = {"params", kBundle, "--in", clip};
        for (const std::string& set : c.mode->sets) {
            args.push_back("--set");
            args.push_back(set);
        }
        for (const char* a : {"--press", "analyze", "--show-keys", "--save-state"}) args.push_back(a);
        args.push_back(state);
        const HostRun raw = run_host(args, temp_dir("table_smooth_home_" + tag));
        ASSERT_EQ(raw.rc, 0) << tag << "\n" << raw.out.substr(0, 3000);

        PoseCompare how;
        how.width = 1280;
        how.height = 720;
        how.perspective_truth = std::string(c.mode->camera) == "persp";
        how.perspective_keys = perspective_track(raw.out);
        how.focal_px = 1280.0;
        const SmoothFigures before = smooth_figures(raw.out, truth, steady, how, jump, tag + " raw");
        ASSERT_TRUE(before.truth.missing.empty())
            << tag << ": frame " << before.truth.missing.front() << " has no keys";
        print_smooth_figures(tag + " Smooth Pose 0", before);
        bool pass = true;
        for (int strength : {1, 2}) {
            const std::vector<std::string> again = {"params", kBundle, "--in", clip, "--load-state", state, "--set",
                                                    "smoothing=" + std::to_string(strength), "--show-keys"};
            const HostRun r = run_host(again, temp_dir("table_smooth_home_" + tag + "_" + std::to_string(strength)));
            ASSERT_EQ(r.rc, 0) << tag << "\n" << r.out.substr(0, 3000);
            const std::string stag = tag + " Smooth Pose " + std::to_string(strength);
            const SmoothFigures after = smooth_figures(r.out, truth, steady, how, jump, stag);
            print_smooth_figures(stag, after);
            ASSERT_TRUE(after.truth.missing.empty()) << stag;
            pass = pass && after.jitter.rotation_deg < before.jitter.rotation_deg &&
                   after.jitter.position_px < before.jitter.position_px &&
                   after.steady.mean_rotation_deg <= before.steady.mean_rotation_deg &&
                   after.steady.mean_position_px <= before.steady.mean_position_px;
        }
        const KnownShort* ks = smooth_short(c.mode->name, cell);
        if (ks && pass) {
            ADD_FAILURE() << "KNOWN-SHORT SMOOTHING CELL NOW PASSES: " << tag << "; take it off the list";
        } else if (ks) {
            std::printf("KNOWN SHORT smoothing %s: measured when listed: %s; reason: %s\n", tag.c_str(), ks->measured,
                        ks->reason);
        } else if (!pass) {
            ADD_FAILURE() << tag << ": smoothing raised the error against the steady path or did not lower the "
                                    "jitter (figures above)";
        }
        std::fflush(stdout);
    }
}

const Mode* mode_named(const char* name) {
    for (const Mode& m : kModes)
        if (std::string(m.name) == name) return &m;
    return nullptr;
}

std::vector<TableCase> smoothing_cases(const char* cells) {
    // Dense Orthographic and Dense Perspective with its default solver.
    return {{mode_named("DenseOrthographic"), cells}, {mode_named("DensePerspectiveRI2B"), cells}};
}

INSTANTIATE_TEST_SUITE_P(Ci, AnalyzeTableSmoothing, ::testing::ValuesIn(smoothing_cases(KX2_TABLE_CI_CELLS)),
                         case_name);

}  // namespace
