// A clip that starts with a fast turn (3.5 degrees a frame from frame 0),
// solved by DedUzarazeru through the real bundle in kx2-ofxhost: the first
// frames follow the turn, none is held at a later frame's pose. A small
// 12-frame clip written by make_test_clip.py --fast-start. (The frames next
// to the clip's outlier jump are interpolated over it, so they are not held
// to the table's 1 degree here; those the fit check refuses have no keys.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;
using namespace e2etest;

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;

constexpr int kFrames = 12;
constexpr int kWidth = 640, kHeight = 360;
constexpr double kTurnDeg = 3.5;

TEST(AnalyzeFastStartE2E, FirstFramesFollowTheTurn) {
    const std::string models = temp_dir("e2e_fast_start_models");
    const std::string failed = link_table_models(kFixtures, models, false, false);
    ASSERT_TRUE(failed.empty()) << failed;
    setenv("KX2_ONNX_MODELS", models.c_str(), 1);
    const std::string clip = temp_dir("e2e_fast_start_clip");
    const std::string cmd = std::string(KX2_PYTHON) + " " + KX2_SOURCE_TREE + "/tools/fixtures/make_test_clip.py " +
                            kFixtures + "/vez_head.npz " + clip + " --fast-start --seed 3 --frames " +
                            std::to_string(kFrames) + " --size " + std::to_string(kWidth) + "x" +
                            std::to_string(kHeight) + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<TruthFrame> truth = read_truth(clip);
    ASSERT_EQ(truth.size(), size_t(kFrames));

    std::vector<std::string> args = {"params", kBundle, "--in", clip};
    for (const char* s : {"detector_backend=2", "footage_color=0", "sam2_masking=0", "show_live_preview=0",
                          "corr_source=4"}) {
        args.push_back("--set");
        args.push_back(s);
    }
    for (const char* a : {"--press", "analyze", "--show-keys"}) args.push_back(a);
    const HostRun r = run_host(args, temp_dir("e2e_fast_start_home"));
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 4000);
    // The repair interpolates the frames around the clip's outlier jump; the
    // fit check judges that stored pose against each frame's own rows, leaves
    // out the frames it misses and counts them in the closing line.
    const std::string done = "Kadrix 2: Analyze complete (shared DedUzarazeru pipeline) - ";
    const size_t at = r.out.find(done);
    ASSERT_NE(at, std::string::npos) << r.out.substr(0, 4000);
    int solved = 0, total = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at + done.size(), "%d/%d", &solved, &total), 2);
    EXPECT_EQ(total, kFrames);
    EXPECT_GT(2 * solved, kFrames);
    if (solved < kFrames)
        EXPECT_NE(r.out.find(std::to_string(kFrames - solved) + " failed the fit check", at), std::string::npos);

    // Each kept frame among the first nine turns by about 3.5 degrees a frame
    // from the kept frame before it; a frame held at a later frame's pose
    // would not turn at all.
    const std::map<int, std::vector<double>> yaw = keys_of(r.out, "yaw");
    ASSERT_TRUE(yaw.count(0));
    int prev = 0;
    for (int k = 1; k <= 8; ++k) {
        if (!yaw.count(k)) continue;
        const double step = std::remainder(yaw.at(k).front() - yaw.at(prev).front(), 360.0) / (k - prev);
        EXPECT_GT(std::fabs(step), 0.5 * kTurnDeg) << "frames " << prev << "-" << k;
        prev = k;
    }
    EXPECT_GE(prev, 6);
    // And stays near the truth: a two-frame hold is 7 degrees off.
    PoseCompare how;
    how.width = kWidth;
    how.height = kHeight;
    how.focal_px = kWidth;
    std::vector<int> missing;
    const std::vector<FrameErrors> rows = frame_errors(r.out, truth, how, &missing);
    EXPECT_LE(static_cast<int>(missing.size()), kFrames - solved);
    for (const FrameErrors& e : rows)
        if (e.frame <= 8) EXPECT_LT(e.rotation_deg, 2.0 * kTurnDeg) << "frame " << e.frame;
}

}  // namespace
