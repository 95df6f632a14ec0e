/*
 * Checks how an analysis run is configured from its parameters before any frame is solved. Each
 * set-up test feeds a small parameter table and a fake model environment to set_up_analysis, then
 * inspects the settings, the engine state, the networks asked for and the messages logged. The
 * fake loader succeeds unless a file is listed as missing, so each fallback or abort can be
 * provoked on its own. The remaining tests call the smaller helpers for mode flags, solver
 * configuration, camera, depth seed and footage colour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "effect/analysis/analysis_settings.h"
#include "inference/engine.h"

namespace kx2 {
namespace {

// Captures the map by value, so the lookup stays valid after the argument is gone. An id not in
// the table yields the caller's fallback, which is why run({}) exercises the defaults.
ParamLookup table(std::map<std::string, double> values) {
    return [values](const char* id, double fallback) {
        auto it = values.find(id);
        return it == values.end() ? fallback : it->second;
    };
}

// An engine whose network loads succeed except for the named files.
struct SetUpRun : ::testing::Test {
    Kx2Engine engine;
    std::mutex mu;
    // Starts true, meaning the main engine initialisation counts as done; tests that care about
    // that step set it to false first.
    std::atomic<bool> ready{true};
    // Read at each load attempt, so a test can change it between runs. The loaded, errors and
    // infos lists keep growing across runs unless the test clears them.
    std::set<std::string> missing;
    std::vector<std::string> loaded, errors, infos;
    ModelSetupEnv env;

    void SetUp() override {
        // Records successful loads only, so was_loaded is false both for a file never asked for
        // and for one that failed.
        engine.set_session_loader([this](hostweave::OnnxSession&, const std::string& path, bool) {
            if (missing.count(path)) return false;
            loaded.push_back(path);
            return true;
        });
        // The environment points at the fixture's own engine, mutex and flag, so whatever set-up
        // changes can be read back from those members.
        env.engine = &engine;
        env.engine_mu = &mu;
        env.engine_ready = &ready;
        env.pin_lm_ok = true;
        env.sapiens_lm_ok = true;
        // Returns the bare file name as the path, which lets missing and was_loaded match on plain
        // names.
        env.find_file = [](const char* name) { return std::string(name); };
        env.pose_model = [] { return std::string("pose_0.4b_fp32_768x576_ts.onnx"); };
        env.log_error = [this](const std::string& t) { errors.push_back(t); };
        env.log_info = [this](const std::string& t) { infos.push_back(t); };
    }
    bool was_loaded(const std::string& f) const { return std::count(loaded.begin(), loaded.end(), f) > 0; }
    bool run(std::map<std::string, double> params, AnalysisSettings& s, std::string* reason = nullptr) {
        return set_up_analysis(table(std::move(params)), env, s, reason);
    }
};

TEST(AnalysisModeFlags, FromCorrSourceAndCamera) {
    struct Case {
        double corr, camera;
        int source;
        bool landmark, ortho;
    };
    // The source is rounded to the nearest integer: 2.4 gives 2, 2.6 gives 3 and 0.49 gives 0. The
    // camera choice matters only for source 0; sources 1 to 4 come out orthographic even with
    // camera_model 0. Sources 1, 2 and 4 are landmark-led, 3 is not.
    for (const Case& c : {Case{0, 0, 0, false, false}, Case{0, 1, 0, false, true}, Case{1, 0, 1, true, true},
                          Case{2.4, 0, 2, true, true}, Case{2.6, 0, 3, false, true}, Case{4, 0, 4, true, true},
                          Case{0.49, 0.6, 0, false, true}}) {
        const SolveModeFlags f = solve_mode_flags(table({{"corr_source", c.corr}, {"camera_model", c.camera}}));
        EXPECT_EQ(f.corr_source, c.source) << c.corr;
        EXPECT_EQ(f.landmark_led, c.landmark) << c.corr;
        EXPECT_EQ(f.orthographic, c.ortho) << c.corr;
    }
}

TEST_F(SetUpRun, MissingRedaZadaduFallsBackToRtmdet) {
    missing = {"rfdetr-nano.onnx"};
    AnalysisSettings s;
    ASSERT_TRUE(run({{"detector_backend", 2}}, s));
    // The fallback is written back to the engine, so it holds the detector that really runs and
    // not the one requested.
    EXPECT_EQ(engine.detector_backend.load(), 0);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0],
              "Kadrix 2: Detector = RedaZadadu (RF-DETR) model failed to load (rfdetr-nano.onnx) -- running "
              "RTMDet+SCRFD instead.");
    EXPECT_NE(s.diagnostic_line.find("Detector=RTMDet+SCRFD"), std::string::npos) << s.diagnostic_line;
    // Pins the whole line, including the values printed for parameters the table leaves out.
    EXPECT_EQ(s.diagnostic_line,
              "Kadrix 2: Camera=Perspective Solver=RI2_B Detector=RTMDet+SCRFD  SIL_W=0.35  LM_FRAC=0.50  "
              "TEMPORAL=cauchy 0.30");
}

TEST_F(SetUpRun, MissingScrfdAbortsOnlyForScrfdOnly) {
    missing = {"scrfd_10g_bnkps.onnx"};
    AnalysisSettings s;
    std::string reason;
    // With backend 1 there is no other detector to fall back on, so the run stops. With backend 0
    // the same missing file costs only the overlap gate and one logged error.
    EXPECT_FALSE(run({{"detector_backend", 1}}, s, &reason));
    EXPECT_NE(reason.find("Aborting Analyze"), std::string::npos);
    EXPECT_EQ(engine.detector_backend.load(), 1);
    // Cleared so that the count of one below covers the second run alone.
    errors.clear();
    EXPECT_TRUE(run({{"detector_backend", 0}}, s));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("SAM2 overlap gate disabled"), std::string::npos);
}

TEST_F(SetUpRun, DedUzarazeruWithoutPinMapRunsLandmarkLed) {
    env.pin_lm_ok = false;
    AnalysisSettings s;
    ASSERT_TRUE(run({{"corr_source", 4}}, s));
    EXPECT_FALSE(s.hot_landmarks);
    EXPECT_TRUE(s.mode.landmark_led);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Kadrix 2: Tracking Source = DedUzarazeru (Heatmap) pin_vertex_map.npz not loaded -- running "
                         "Sapiens-Only instead.");
    // Once the run has fallen back, the heatmap network is not loaded either.
    EXPECT_FALSE(was_loaded("pin_h02_flipfix_518_ts.onnx"));
    EXPECT_NE(s.diagnostic_line.find("Camera=Sapiens-Only Solver=Articulated"), std::string::npos);

    errors.clear();
    env.pin_lm_ok = true;
    env.lip_seam_ready = true;
    ASSERT_TRUE(run({{"corr_source", 4}}, s));
    EXPECT_TRUE(s.hot_landmarks);
    EXPECT_TRUE(was_loaded("sapiens2_seg_0.4b_dml16.onnx"));
}

TEST_F(SetUpRun, V1LoadsNeitherSam2NorScrfdAndSkipsMainInit) {
    // With the flag false, a run that needed the main engine would have to initialise it. This one
    // does not, so the flag is still false afterwards and the RTMDet file was not requested.
    ready = false;
    AnalysisSettings s;
    ASSERT_TRUE(run({{"corr_source", 3}, {"sam2_masking", 0}, {"solver", 0}}, s));
    EXPECT_FALSE(was_loaded("scrfd_10g_bnkps.onnx"));
    EXPECT_FALSE(was_loaded("sam2.1_hiera_small_encoder_1024_ts.onnx"));
    EXPECT_FALSE(was_loaded("rtmdet_m.onnx"));
    EXPECT_FALSE(ready.load());
    EXPECT_FALSE(engine.sam2_gate_on.load());
    // Solver 0 was requested, but this tracking source overrides it with 1.
    EXPECT_EQ(s.solver, 1);
    EXPECT_NE(s.diagnostic_line.find("Solver=Articulated"), std::string::npos);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Kadrix 2: SAM2 Masking off -- tracking un-matted"), infos.end());
}

TEST_F(SetUpRun, AbortsWithoutTheDenseNetworkOrTheEngine) {
    AnalysisSettings s;
    std::string reason;
    missing = {"a1_sapiens2_segaug_full_518_ts.onnx"};
    EXPECT_FALSE(run({}, s, &reason));
    EXPECT_NE(reason.find("A1 Dense requires"), std::string::npos);
    EXPECT_TRUE(run({{"corr_source", 1}}, s));  // landmark-led runs need no A1

    // Initialisation is forced by the false flag and fails on its detector file. The flag must
    // stay false, or a later run would take the engine as ready.
    missing = {"rtmdet_m.onnx"};
    ready = false;
    EXPECT_FALSE(run({{"corr_source", 1}}, s, &reason));
    EXPECT_EQ(reason, "Failed to init VEZ engine");
    EXPECT_FALSE(ready.load());

    // Removes the earlier cause, so the abort that follows comes from the landmark map flag alone.
    missing.clear();
    env.sapiens_lm_ok = false;
    EXPECT_FALSE(run({{"corr_source", 1}}, s, &reason));
    EXPECT_NE(reason.find("sapiens308_to_vez.npz"), std::string::npos);
}

TEST_F(SetUpRun, SettingsAndTheirConditions) {
    AnalysisSettings s;
    // No corr_source is given, so this is a dense run, and it switches off all three options
    // although the table asks for them. The head choice of 2.9 becomes 2: it is truncated, unlike
    // the tracking source, which is rounded.
    ASSERT_TRUE(run({{"shelf_correction", 1}, {"raw_box", 1}, {"use_a1_identity", 1}, {"head_select", 2.9}}, s));
    EXPECT_FALSE(s.shelf_correction);  // dense: never
    EXPECT_FALSE(s.raw_box);
    EXPECT_FALSE(s.use_a1_identity);
    EXPECT_EQ(s.head_select, 2);
    EXPECT_EQ(s.footage, hostweave::SourceColorTransform::SceneLinear);  // absent means linear
    ASSERT_TRUE(run({{"corr_source", 2}, {"shelf_correction", 1}, {"raw_box", 1}, {"footage_color", 3}}, s));
    EXPECT_TRUE(s.shelf_correction);
    EXPECT_FALSE(s.raw_box);  // not with Sapiens+A1SapiensRGB
    EXPECT_EQ(s.footage, hostweave::SourceColorTransform::DisplayReferred);
    ASSERT_TRUE(run({{"corr_source", 1}, {"raw_box", 1}, {"footage_color", 1}}, s));
    EXPECT_TRUE(s.raw_box);
    EXPECT_EQ(s.footage, hostweave::SourceColorTransform::LogC3);
}

TEST(AnalysisSolverConfig, DropsAndOffFaceWeight) {
    const SolverConfig d = run_solver_config(table({}));
    EXPECT_TRUE(d.drop_occluders);
    EXPECT_FALSE(d.drop_hair);
    EXPECT_DOUBLE_EQ(d.off_face_factor, 0.1);
    EXPECT_EQ(d.iterations, 8);
    // The parameter is a percentage and the solver takes a fraction, so 25 becomes 0.25; the
    // default of 0.1 corresponds to 10.
    EXPECT_DOUBLE_EQ(run_solver_config(table({{"off_face_weight", 25}})).off_face_factor, 0.25);
}

TEST(AnalysisCamera, FromPlateAndAspect) {
    // The focal length is the longer plate side, 1920 here, and the principal point is the plate
    // centre.
    const CameraK k = run_camera(1920, 1080, 1.0);
    EXPECT_EQ(k.fx, 1920.0);
    EXPECT_EQ(k.fy, 1920.0);
    EXPECT_EQ(k.cx, 960.0);
    EXPECT_EQ(k.cy, 540.0);
    // A pixel aspect of 0 is raised to 1e-6 before dividing, so fx is huge, 200 / 1e-6, but
    // finite. The plate is taller than wide, so its height gives fy.
    const CameraK z = run_camera(100, 200, 0.0);
    EXPECT_EQ(z.fy, 200.0);
    EXPECT_DOUBLE_EQ(z.fx, 200.0 / 1e-6);
}

TEST_F(SetUpRun, DepthSeedOnlyForPerspectiveRi2b) {
    missing = {"da3base_depth_518.onnx"};
    AnalysisSettings s;
    // Set-up succeeds with the depth file missing because that network is loaded separately, by
    // the call below.
    ASSERT_TRUE(run({}, s));
    EXPECT_FALSE(load_depth_seed_network(s, env));
    EXPECT_NE(errors.back().find("DEPTH_SEED needs da3base_depth_518.onnx"), std::string::npos);
    // The file is still missing, yet the loader returns true: an orthographic run has no use for
    // the depth seed, so there is nothing to fail.
    ASSERT_TRUE(run({{"camera_model", 1}}, s));
    EXPECT_TRUE(load_depth_seed_network(s, env));
}

}  // namespace
}  // namespace kx2

// Scene-linear footage never reaches the effect as 8-bit codes; the run
// refuses the pair and names the setting, and lets every other pair pass.
TEST(AnalysisFootageColour, LinearOnEightBitCodesIsRefused) {
    using T = hostweave::SourceColorTransform;
    struct Case {
        T footage;
        int bits;
        bool refused;
    };
    // A depth of 0 passes even with linear footage, so only the exact pairing with 8 bits is
    // refused. An empty text means the run may go on.
    for (const Case& c : {Case{T::SceneLinear, 8, true}, Case{T::SceneLinear, 0, false},
                          Case{T::DisplayReferred, 8, false}, Case{T::LogC3, 8, false}}) {
        kx2::AnalysisSettings s;
        s.footage = c.footage;
        const std::string text = kx2::footage_colour_refusal(s, c.bits);
        EXPECT_EQ(!text.empty(), c.refused) << int(c.footage) << " " << c.bits;
        if (c.refused) {
            EXPECT_NE(text.find("Footage Color"), std::string::npos) << text;
            EXPECT_NE(text.find("Auto (Rec.709 / sRGB)"), std::string::npos) << text;
        }
    }
}
