// Analyze pressed in kx2-ofxhost while four other threads keep rendering the
// clip, as an interactive host's viewer does during a long action: the run
// completes and leaves every key and record it leaves when nothing renders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;
constexpr int kFrames = 8;

// The parameter lines of a --show-keys dump (values and keys), without the
// instance's own random id.
std::string params_of(const std::string& dump) {
    std::istringstream in(dump);
    std::string line, out;
    bool skip = false;
    while (std::getline(in, line)) {
        if (line.rfind("  param ", 0) == 0) {
            skip = line.rfind("  param vez_instance_id ", 0) == 0;
            if (!skip) out += line + "\n";
        } else if (line.rfind("    @", 0) == 0 && !skip) {
            out += line + "\n";
        }
    }
    return out;
}

TEST(RendersDuringAnalyze, AnalyzeLeavesTheKeysItLeavesAlone) {
    const std::string models = temp_dir("during_analyze_models");
    ASSERT_TRUE(e2etest::link_clip_models(kFixtures, models, false).empty());
    setenv("KX2_ONNX_MODELS", models.c_str(), 1);
    // The first frames of the synthetic head clip.
    const std::string clip = temp_dir("during_analyze_clip");
    for (int f = 0; f < kFrames; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/frame_%04d.png", f);
        const std::string from = kFixtures + "/synthetic_clip/ortho" + name, to = clip + name;
        unlink(to.c_str());
        ASSERT_EQ(symlink(from.c_str(), to.c_str()), 0) << to;
    }
    // Dense Orthographic, and render stages that work once the keys exist.
    std::vector<std::string> args = {"params", kBundle, "--in", clip};
    for (const char* s : {"corr_source=0", "camera_model=1", "detector_backend=2", "footage_color=0",
                          "a1_use_sapiens_lm=0", "sam2_masking=0", "solver=0", "show_live_preview=0", "show_mesh=1",
                          "beauty_enable=1", "face_enable=1", "face_smoothing=8", "reshape_enable=1",
                          "reshape_slim=40", "stabilize_head=1", "pin_enable=1", "uvproj_mode=Rewrap"})
        args.insert(args.end(), {"--set", s});
    std::vector<std::string> during = args;
    during.insert(during.end(), {"--render-during-press", "4"});
    for (auto* a : {&args, &during}) a->insert(a->end(), {"--press", "analyze", "--show-keys"});
    const HostRun alone = run_host(args, temp_dir("during_analyze_home1"));
    const HostRun with = run_host(during, temp_dir("during_analyze_home2"));
    ASSERT_EQ(alone.rc, 0) << alone.out.substr(0, 4000);
    ASSERT_EQ(with.rc, 0) << with.out.substr(0, 4000);
    const std::string done = "Kadrix 2: Analyze complete - 8/8 frames";
    EXPECT_NE(alone.out.find(done), std::string::npos) << alone.out.substr(0, 4000);
    EXPECT_NE(with.out.find(done), std::string::npos) << with.out.substr(0, 4000);
    EXPECT_NE(with.out.find("on 4 thread(s) while 'analyze' ran"), std::string::npos) << with.out.substr(0, 4000);
    EXPECT_EQ(with.out.find("warning:"), std::string::npos) << with.out.substr(0, 4000);
    const std::string a = params_of(alone.out), b = params_of(with.out);
    ASSERT_GT(e2etest::key_count(alone.out, "yaw"), 0);
    EXPECT_TRUE(a == b) << a.substr(0, 2000) << "\n----\n" << b.substr(0, 2000);
}

}  // namespace
