// Landmark-led and perspective Analyze end to end: the real bundle in
// kx2-ofxhost on the synthetic head clips. The landmark networks here read
// the clip's colours (each key point or pin looks for the colour of its
// vertex's canonical position), so the landmark-led modes solve from
// landmarks found on the clip; the Dense perspective run reads the clip
// rendered through the effect's perspective camera. The recovered pose keys
// are compared with the clip's truth.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;
using namespace e2etest;

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;

struct ModeCase {
    const char* name;
    const char* clip;  // folder under synthetic_clip/
    std::vector<std::string> sets;
    bool perspective;
    // Tolerances: worst and mean rotation (degrees), worst head position
    // (px), worst scale (%).
    double rotation_deg, mean_rotation_deg, position_px, scale_pct;
    // Frames the fit check leaves out (their stored pose misses their rows).
    int refused = 0;
};

std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << c.name; }

// Measured on this clip (worst / mean rotation, worst position, worst scale):
//   Sapiens-Only    1.25 / 0.63 deg, 2.1 px, 0.86 % (Sapiens+A1 the same)
//   DedUzarazeru    0.73 / 0.27 deg, 3.0 px, 0.41 % (all 48 frames kept)
//   Dense persp.    0.59 / 0.33 deg, 0.6 px, 0.18 %
//   the same with the pose network's key points as extra rows
//                   0.44 / 0.23 deg, 0.8 px, 0.35 %
//   Dense persp., the default solver (the root carries the turn, the neck
//   joints stay at rest): 0.45 / 0.16 deg, 0.5 px, 0.43 %.
const ModeCase kCases[] = {
    {"SapiensOnly", "ortho", {"corr_source=1"}, false, 2.5, 1.2, 4.0, 2.0},
    // The bad-frame repair interpolates the outlier frame (27) over its jump;
    // the fit check keeps it. (While the clip showed the skin's folds by
    // depth, that pose missed the frame's rows by 5.3 px against the fit's
    // 1.8 px and the check left it out.)
    {"DedUzarazeru", "ortho", {"corr_source=4"}, false, 5.0, 2.2, 6.0, 3.0, 0},
    {"SapiensWithDenseHelper", "ortho", {"corr_source=2"}, false, 2.5, 1.2, 4.0, 2.0},
    // The rigid solver: the keyed rotation is the whole head's.
    {"DensePerspective", "persp", {"corr_source=0", "camera_model=0", "solver=0"}, true, 3.0, 0.8, 5.0, 1.5},
    {"DensePerspectiveDefaultSolver", "persp", {"corr_source=0", "camera_model=0"}, true, 9.0, 5.0, 9.5, 2.0},
    {"DensePerspectiveWithKeyPoints", "persp", {"corr_source=0", "camera_model=0", "solver=0", "a1_use_sapiens_lm=1"},
     true, 2.0, 0.7, 3.5, 1.2},
};

class LandmarkE2E : public ::testing::TestWithParam<ModeCase> {
protected:
    static void SetUpTestSuite() {
        models_ = temp_dir("e2e_lm_models");
        const std::string failed = link_clip_models(kFixtures, models_, true);
        ASSERT_TRUE(failed.empty()) << failed;
        setenv("KX2_ONNX_MODELS", models_.c_str(), 1);
    }
    static std::string models_;
};
std::string LandmarkE2E::models_;

TEST_P(LandmarkE2E, RecoversTheKnownPose) {
    const ModeCase& c = GetParam();
    const std::string clip = kFixtures + "/synthetic_clip/" + c.clip;
    const std::vector<TruthFrame> truth = read_truth(clip);
    ASSERT_EQ(truth.size(), 48u);
    std::vector<std::string> args = {"params", kBundle, "--in", clip};
    for (const char* s : {"detector_backend=2", "footage_color=0", "sam2_masking=0", "show_live_preview=0"}) {
        args.push_back("--set");
        args.push_back(s);
    }
    for (const std::string& s : c.sets) {
        args.push_back("--set");
        args.push_back(s);
    }
    for (const char* a : {"--press", "analyze", "--show-keys"}) args.push_back(a);
    const std::string home = temp_dir(std::string("e2e_lm_home_") + c.name);
    const HostRun r = run_host(args, home);
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 4000);
    const size_t done = r.out.find("message OfxMessageMessage: Kadrix 2: Analyze complete");
    ASSERT_NE(done, std::string::npos) << r.out.substr(0, 4000);
    const int stored = 48 - c.refused;
    ASSERT_NE(r.out.find(" - " + std::to_string(stored) + "/48 frames solved", done), std::string::npos)
        << r.out.substr(0, 4000);
    if (c.refused > 0)
        EXPECT_NE(r.out.find(std::to_string(c.refused) + " failed the fit check", done), std::string::npos);
    for (const char* id : {"pitch", "yaw", "roll", "scale", "head_pos", "vez_data", "kx2_raw_pose"})
        EXPECT_EQ(key_count(r.out, id), stored) << id;
    // The run took the mode asked for, not a fallback.
    const std::string log = read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
    EXPECT_EQ(log.find("instead"), std::string::npos);

    PoseCompare how;
    how.width = 1280;
    how.height = 720;
    how.perspective_truth = c.perspective;
    how.perspective_keys = c.perspective;
    how.focal_px = 1280.0;
    const PoseErrors e = compare_pose_keys(r.out, truth, how, c.name);
    ASSERT_TRUE(e.missing.empty()) << e.missing.front();
    EXPECT_EQ(e.frames, 47);
    EXPECT_LT(e.worst_rotation_deg, c.rotation_deg);
    EXPECT_LT(e.mean_rotation_deg, c.mean_rotation_deg);
    EXPECT_LT(e.worst_position_px, c.position_px);
    EXPECT_LT(e.worst_scale_pct, c.scale_pct);
}

INSTANTIATE_TEST_SUITE_P(Modes, LandmarkE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

}  // namespace
