// Analyze's refusals end to end, through the real bundle in kx2-ofxhost on a
// small synthetic head clip with the stand-in networks: the shipped defaults
// on 8-bit frames name the setting to change, and a run whose fits do not
// hold up stores nothing, so the earlier solve stays as it was.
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

class AnalyzeGateE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = temp_dir("e2e_gate_models");
        const std::string failed = link_clip_models(kFixtures, models_, true);
        ASSERT_TRUE(failed.empty()) << failed;
        setenv("KX2_ONNX_MODELS", models_.c_str(), 1);
        clip_ = temp_dir("e2e_gate_clip");
        const std::string cmd = std::string(KX2_PYTHON) + " " + KX2_SOURCE_TREE +
                                "/tools/fixtures/make_synthetic_clip.py " + kFixtures + "/vez_head.npz " + clip_ +
                                " --frames 8 --size 320x240 > /dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static std::string models_, clip_;

    static std::string log_of(const std::string& home) {
        return read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
    }
};
std::string AnalyzeGateE2E::models_, AnalyzeGateE2E::clip_;

const char* const kPoseIds[] = {"pitch", "yaw", "roll", "scale", "head_pos", "vez_data", "kx2_raw_pose"};

// The lines a --show-keys dump prints for one parameter: its state and keys.
std::string param_block(const std::string& out, const std::string& id) {
    const size_t at = out.find("\n  param " + id + " ");
    if (at == std::string::npos) return std::string();
    const size_t end = out.find("\n  param ", at + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Pressing Analyze with nothing changed: the footage colour default is the
// scene-linear curve, which the clip's 8-bit frames cannot be; the run says
// which setting to change and keys nothing.
TEST_F(AnalyzeGateE2E, ShippedDefaultsOnEightBitFramesNameTheSetting) {
    const std::string home = temp_dir("e2e_gate_defaults");
    const HostRun r = run_host({"params", kBundle, "--in", clip_, "--press", "analyze", "--show-keys"}, home);
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 4000);
    EXPECT_NE(r.out.find("message OfxMessageError: Kadrix 2: Footage Color is \"Linear (32-bit EXR)\" but the clip "
                         "holds 8-bit values - set Footage Color to \"Auto (Rec.709 / sRGB)\""),
              std::string::npos)
        << r.out.substr(0, 4000);
    for (const char* id : kPoseIds) EXPECT_EQ(key_count(r.out, id), 0) << id;
}

// A good solve, then a run whose landmarks are read through the wrong colour
// curve: its fits fail the check, the run says so and stores nothing, and
// every stored parameter is what the good solve left.
TEST_F(AnalyzeGateE2E, FailedFitsLeaveTheEarlierSolve) {
    const std::vector<std::string> good = {"--set", "footage_color=0", "--set", "corr_source=1", "--press", "analyze"};
    const std::vector<std::string> bad = {"--set", "footage_color=1", "--set", "corr_source=4", "--press", "analyze"};

    const std::string home_good = temp_dir("e2e_gate_good");
    std::vector<std::string> args = {"params", kBundle, "--in", clip_};
    args.insert(args.end(), good.begin(), good.end());
    args.push_back("--show-keys");
    const HostRun first = run_host(args, home_good);
    ASSERT_EQ(first.rc, 0) << first.out.substr(0, 4000);
    ASSERT_NE(first.out.find("Kadrix 2: Analyze complete - 8/8 frames solved"), std::string::npos)
        << first.out.substr(0, 4000);
    // The live preview is opened for a landmark run that is not DedUzarazeru.
    EXPECT_NE(log_of(home_good).find("Kadrix 2: Live Preview - window opened"), std::string::npos);

    const std::string home_both = temp_dir("e2e_gate_both");
    args = {"params", kBundle, "--in", clip_};
    args.insert(args.end(), good.begin(), good.end());
    args.insert(args.end(), bad.begin(), bad.end());
    args.push_back("--show-keys");
    const HostRun both = run_host(args, home_both);
    ASSERT_EQ(both.rc, 0) << both.out.substr(0, 4000);
    const size_t refused = both.out.find("message OfxMessageError: Kadrix 2: Analyze failed - ");
    ASSERT_NE(refused, std::string::npos) << both.out.substr(0, 4000);
    EXPECT_NE(both.out.find("frames gave no usable fit", refused), std::string::npos);
    EXPECT_NE(both.out.find(" - nothing was changed", refused), std::string::npos);
    // DedUzarazeru runs never open the preview: one line, from the good run.
    const std::string log = log_of(home_both);
    const size_t opened = log.find("Kadrix 2: Live Preview - window opened");
    ASSERT_NE(opened, std::string::npos);
    EXPECT_EQ(log.find("Kadrix 2: Live Preview - window opened", opened + 1), std::string::npos);

    for (const char* id : kPoseIds) EXPECT_EQ(key_count(both.out, id), 8) << id;
    for (const char* id : {"pitch", "yaw", "roll", "scale", "head_pos", "vez_data", "kx2_raw_pose", "vez_identity",
                           "vez_track_k", "left_eye_pos", "right_eye_pos", "nose_pos", "lips_pos", "kx2_expr_trust"}) {
        const std::string before = param_block(first.out, id);
        EXPECT_FALSE(before.empty()) << id;
        EXPECT_EQ(param_block(both.out, id), before) << id;
    }
}

}  // namespace
