// Analyze end to end: the real bundle in kx2-ofxhost on the synthetic head
// clip, whose pixels paint the canonical position of the skin seen there,
// with stand-in networks that decode those colours. The recovered pose keys
// are checked against the clip's truth; cancels at a table of progress calls
// leave the layer unchanged and say so.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/effect/analysis/analyze_e2e_util.h"
#include "tests/src/ofx/host_run_util.h"

using namespace ofxtest;
using namespace e2etest;

namespace {

const std::string kBundle = KX2_KADRIX_BUNDLE;
const std::string kFixtures = KX2_FIXTURE_DIR;

std::vector<std::string> dense_ortho_args(const std::string& clip) {
    return {"params", kBundle, "--in", clip, "--set", "corr_source=0", "--set", "camera_model=1", "--set",
            "detector_backend=2", "--set", "footage_color=0", "--set", "a1_use_sapiens_lm=0", "--set",
            "sam2_masking=0", "--set", "solver=0", "--set", "show_live_preview=0"};
}

// The unsmoothed run's dump, shared with the smoothing comparison.
std::string g_unsmoothed_out;

const std::string& unsmoothed_run(const std::string& clip) {
    if (g_unsmoothed_out.empty()) {
        std::vector<std::string> args = dense_ortho_args(clip);
        for (const char* a : {"--press", "analyze", "--show-keys"}) args.push_back(a);
        g_unsmoothed_out = run_host(args, temp_dir("e2e_raw_home")).out;
    }
    return g_unsmoothed_out;
}

// RMS of the second differences of a key over the frames, skipping the
// outlier frame's neighbourhood.
double jitter(const std::map<int, std::vector<double>>& keys, int component, int outlier) {
    double sum = 0;
    int count = 0;
    for (const auto& kv : keys) {
        const int f = kv.first;
        if (!keys.count(f - 1) || !keys.count(f + 1) || std::abs(f - outlier) <= 1) continue;
        const double d = keys.at(f + 1)[size_t(component)] - 2 * kv.second[size_t(component)] +
                         keys.at(f - 1)[size_t(component)];
        sum += d * d;
        ++count;
    }
    return count ? std::sqrt(sum / count) : 0.0;
}

double span(const std::map<int, std::vector<double>>& keys, int component) {
    double lo = 1e300, hi = -1e300;
    for (const auto& kv : keys) {
        lo = std::min(lo, kv.second[size_t(component)]);
        hi = std::max(hi, kv.second[size_t(component)]);
    }
    return hi - lo;
}

// The plug-in's log of a run whose host home was `home`.
std::string plugin_log(const std::string& home) {
    return read_file(home + "/.local/share/Orwick/Hostweave/logs/Kadrix 2.log");
}

// Each line appears in the log after the one before it.
void expect_lines_in_order(const std::string& log, const std::vector<std::string>& lines, const std::string& tag) {
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t p = log.find(line, at);
        EXPECT_NE(p, std::string::npos) << tag << ": " << line;
        if (p != std::string::npos) at = p;
    }
}

// Checks that the host's progress display only moved forward within 0..1;
// returns how many updates it had.
int expect_progress_forward(const std::string& out, const std::string& tag) {
    double last = -1;
    int calls = 0;
    for (size_t p = out.find("progress "); p != std::string::npos; p = out.find("\nprogress ", p + 1)) {
        long call = 0;
        double f = 0;
        if (std::sscanf(out.c_str() + p + (out[p] == '\n' ? 1 : 0), "progress %ld: %lf", &call, &f) != 2) continue;
        EXPECT_GE(f, last - 1e-9) << tag << " call " << call;
        EXPECT_LE(f, 1.0 + 1e-9) << tag << " call " << call;
        last = f;
        ++calls;
    }
    return calls;
}

class AnalyzeE2E : public ::testing::Test {
protected:
    // A model folder with the stand-in networks, the colour-decoding dense
    // network, the synthetic head and its landmark mapping, found through
    // KX2_ONNX_MODELS.
    static void SetUpTestSuite() {
        models_ = temp_dir("e2e_models");
        // The landmark networks read the clip, so that the landmark-led runs
        // solve real landmarks and pass the fit check.
        const std::string failed = link_clip_models(kFixtures, models_, true);
        ASSERT_TRUE(failed.empty()) << failed;
        setenv("KX2_ONNX_MODELS", models_.c_str(), 1);
    }
    static std::string models_;
};
std::string AnalyzeE2E::models_;

TEST_F(AnalyzeE2E, DenseOrthographicRecoversTheKnownPose) {
    const std::string clip = kFixtures + "/synthetic_clip/ortho";
    const std::vector<TruthFrame> truth = read_truth(clip);
    ASSERT_EQ(truth.size(), 48u);
    std::vector<std::string> args = dense_ortho_args(clip);
    for (const char* a : {"--press", "analyze", "--show-keys", "--print-progress"}) args.push_back(a);
    const std::string home = temp_dir("e2e_home");
    const HostRun r = run_host(args, home);
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 4000);
    g_unsmoothed_out = r.out;
    ASSERT_NE(r.out.find("message OfxMessageMessage: Kadrix 2: Analyze complete - 48/48 frames"), std::string::npos)
        << r.out.substr(0, 4000);
    // Dense Orthographic solves the clip itself: every stage of its own path
    // left its line, in order, and no shared pipeline ran.
    const std::string log = plugin_log(home);
    expect_lines_in_order(log,
                          {"Kadrix 2: Pass 1 - detecting 48 frames (1280x720)", "Kadrix 2: Pass 1 done - 48/48 frames",
                           "identity solve done", "Kadrix 2: Pass 3 done",
                           "Kadrix 2: Pass 3 frames done, Cauchy temporal...", "Kadrix 2: expr trust -- ",
                           "Kadrix 2: temporal smoothing OFF (Smooth Pose and Smooth Expressions both 0)",
                           "Kadrix 2: writing keyframes", "Kadrix 2: Analyze complete"},
                          "dense orthographic");
    EXPECT_EQ(log.find("via shared run_solve_pipeline"), std::string::npos);

    // Progress went to the host's display, forward only, within 0..1.
    EXPECT_GT(expect_progress_forward(r.out, "dense orthographic"), 48);

    // Every per-frame record and key, one per frame; per-clip records at 0.
    for (const char* id : {"pitch", "yaw", "roll", "scale", "head_pos", "vez_data", "kx2_raw_pose", "kx2_expr_trust"})
        EXPECT_EQ(key_count(r.out, id), 48) << id;
    EXPECT_EQ(key_count(r.out, "vez_identity"), 1);
    EXPECT_EQ(key_count(r.out, "vez_track_k"), 1);

    PoseCompare how;
    how.width = 1280;
    how.height = 720;
    const PoseErrors e = compare_pose_keys(r.out, truth, how, "dense orthographic");
    ASSERT_TRUE(e.missing.empty()) << e.missing.front();
    const double worst_rot = e.worst_rotation_deg, worst_px = e.worst_position_px, worst_scale = e.worst_scale_pct;
    const double sum_rot = e.mean_rotation_deg * e.frames;
    const int counted = e.frames;
    // The clip's targets: within 1 degree, 1 px of head position and 1 % of
    // scale on every frame. Measured: rotation worst 0.54 degrees (mean
    // 0.28), head position worst 0.97 px, scale worst 0.70 % (about 0.2-0.7 %
    // large throughout, which moves the projected head origin by up to 1 px).
    EXPECT_LT(worst_rot, 1.0);
    EXPECT_LT(sum_rot / std::max(1, counted), 0.4);
    EXPECT_LT(worst_px, 1.0);
    EXPECT_LT(worst_scale, 1.0);
}

// The smoothed run (Smooth Pose and Smooth Expressions 2): its dump, its
// host home and its saved project, shared with the re-smoothing check.
struct SmoothedRun {
    HostRun r;
    std::string home, state;
};
SmoothedRun g_smoothed;

const SmoothedRun& smoothed_run(const std::string& clip) {
    if (g_smoothed.home.empty()) {
        g_smoothed.home = temp_dir("e2e_smooth_home");
        g_smoothed.state = g_smoothed.home + "/state.txt";
        std::vector<std::string> args = dense_ortho_args(clip);
        for (const char* a : {"--set", "smoothing=2", "--set", "smooth_expressions=2", "--press", "analyze",
                              "--show-keys", "--save-state"})
            args.push_back(a);
        args.push_back(g_smoothed.state);
        g_smoothed.r = run_host(args, g_smoothed.home);
    }
    return g_smoothed;
}

// Smooth Pose lowers the jitter of the keys and keeps the real turn.
TEST_F(AnalyzeE2E, SmoothingLowersJitterAndKeepsTheTurn) {
    const std::string clip = kFixtures + "/synthetic_clip/ortho";
    const std::string& unsmoothed = unsmoothed_run(clip);
    const SmoothedRun& smoothed = smoothed_run(clip);
    const HostRun& r = smoothed.r;
    const std::string& home = smoothed.home;
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 3000);
    ASSERT_NE(r.out.find("Kadrix 2: Analyze complete - 48/48 frames"), std::string::npos);
    const std::string log = plugin_log(home);
    EXPECT_NE(log.find("Kadrix 2: Cauchy pose lam=0.30 (weak-persp)\n"), std::string::npos);
    EXPECT_NE(log.find("Kadrix 2: Cauchy expression lam=0.30\n"), std::string::npos);
    int outlier = -1;
    for (const TruthFrame& t : read_truth(clip))
        if (t.outlier) outlier = t.frame;
    const auto raw_yaw = keys_of(unsmoothed, "yaw"), smooth_yaw = keys_of(r.out, "yaw");
    const auto raw_pos = keys_of(unsmoothed, "head_pos"), smooth_pos = keys_of(r.out, "head_pos");
    ASSERT_EQ(raw_yaw.size(), 48u);
    ASSERT_EQ(smooth_yaw.size(), 48u);
    // The yaw keys wrap near +-180 degrees on this clip; unwrap them.
    auto unwrap = [](std::map<int, std::vector<double>> k) {
        for (auto& kv : k)
            if (kv.second[0] < 0) kv.second[0] += 360.0;
        return k;
    };
    const auto ry = unwrap(raw_yaw), sy = unwrap(smooth_yaw);
    std::printf("jitter: yaw %.3f -> %.3f deg, head x %.4f -> %.4f %%; yaw span %.2f -> %.2f deg\n",
                jitter(ry, 0, outlier), jitter(sy, 0, outlier), jitter(raw_pos, 0, outlier),
                jitter(smooth_pos, 0, outlier), span(ry, 0), span(sy, 0));
    EXPECT_LT(jitter(sy, 0, outlier), jitter(ry, 0, outlier));
    EXPECT_LT(jitter(smooth_pos, 0, outlier), jitter(raw_pos, 0, outlier));
    EXPECT_NEAR(span(sy, 0), span(ry, 0), 0.1 * span(ry, 0));

    // Against the clip's truth. The clip's head itself jitters (0.15 degrees
    // of pitch and roll, 0.5 px a frame), which the smoothing takes out with
    // the solve's own jitter, so the error against the truth is printed here,
    // not bounded; the jump frame is left out of the comparison.
    PoseCompare how;
    how.width = 1280;
    how.height = 720;
    const std::vector<TruthFrame> truth = read_truth(clip);
    const PoseErrors raw_e = compare_pose_keys(unsmoothed, truth, how, "unsmoothed");
    const PoseErrors smooth_e = compare_pose_keys(r.out, truth, how, "smoothed");
    ASSERT_TRUE(smooth_e.missing.empty()) << smooth_e.missing.front();
    std::printf("mean rotation error %.3f -> %.3f deg, worst %.3f -> %.3f deg; worst position %.3f -> %.3f px\n",
                raw_e.mean_rotation_deg, smooth_e.mean_rotation_deg, raw_e.worst_rotation_deg,
                smooth_e.worst_rotation_deg, raw_e.worst_position_px, smooth_e.worst_position_px);
}

// Against the path the head follows without its jitter and jump (the jump
// frame left out): each smoothed dump's keys jitter less from frame to frame
// than the unsmoothed ones, and their mean rotation and position errors are
// not higher.
void expect_nearer_the_steady_path(const std::string& clip, const std::string& unsmoothed,
                                   const std::vector<std::pair<std::string, const std::string*>>& smoothed,
                                   const PoseCompare& how) {
    const std::vector<TruthFrame> steady = read_steady(clip);
    ASSERT_EQ(steady.size(), 48u) << "no steady path beside the clip's truth";
    int jump = -1;
    for (const TruthFrame& t : steady)
        if (t.outlier) jump = t.frame;
    const PoseErrors raw_e = compare_pose_keys(unsmoothed, steady, how, "unsmoothed against the steady path");
    const KeyJitter raw_j = key_jitter(unsmoothed, how, jump);
    ASSERT_TRUE(raw_e.missing.empty());
    for (const auto& [tag, out] : smoothed) {
        const PoseErrors e = compare_pose_keys(*out, steady, how, tag + " against the steady path");
        const KeyJitter j = key_jitter(*out, how, jump);
        ASSERT_TRUE(e.missing.empty()) << tag;
        std::printf("%s: steady path rotation %.3f -> %.3f deg (worst %.3f -> %.3f), position %.3f -> %.3f px "
                    "(worst %.3f -> %.3f); key jitter %.3f -> %.3f deg, %.3f -> %.3f px\n",
                    tag.c_str(), raw_e.mean_rotation_deg, e.mean_rotation_deg, raw_e.worst_rotation_deg,
                    e.worst_rotation_deg, raw_e.mean_position_px, e.mean_position_px, raw_e.worst_position_px,
                    e.worst_position_px, raw_j.rotation_deg, j.rotation_deg, raw_j.position_px, j.position_px);
        EXPECT_LT(j.rotation_deg, raw_j.rotation_deg) << tag;
        EXPECT_LT(j.position_px, raw_j.position_px) << tag;
        EXPECT_LE(e.mean_rotation_deg, raw_e.mean_rotation_deg) << tag;
        EXPECT_LE(e.mean_position_px, raw_e.mean_position_px) << tag;
    }
}

// A saved Analyze re-keyed at another Smooth Pose from its stored raw solve.
HostRun rekeyed(const std::string& clip, const std::string& state, int strength, const std::string& home_tag) {
    const std::vector<std::string> args = {"params", kBundle, "--in", clip, "--load-state", state,
                                           "--set", "smoothing=" + std::to_string(strength), "--show-keys"};
    return run_host(args, temp_dir(home_tag));
}

// Dense Orthographic at Smooth Pose 2 (the smoothed Analyze) and 1 (re-keyed).
// Measured: rotation 0.321 -> 0.296 (1) / 0.289 (2) degrees, position 0.763
// -> 0.648 / 0.616 px; key jitter 0.515 -> 0.272 / 0.197 degrees and 1.769 ->
// 0.808 / 0.536 px.
TEST_F(AnalyzeE2E, SmoothingNearsTheSteadyPath) {
    const std::string clip = kFixtures + "/synthetic_clip/ortho";
    const std::string& unsmoothed = unsmoothed_run(clip);
    const SmoothedRun& smoothed = smoothed_run(clip);
    ASSERT_EQ(smoothed.r.rc, 0) << smoothed.r.out.substr(0, 3000);
    const HostRun light = rekeyed(clip, smoothed.state, 1, "e2e_smooth1_home");
    ASSERT_EQ(light.rc, 0) << light.out.substr(0, 3000);
    PoseCompare how;
    how.width = 1280;
    how.height = 720;
    expect_nearer_the_steady_path(clip, unsmoothed,
                                  {{"Smooth Pose 1", &light.out}, {"Smooth Pose 2", &smoothed.r.out}}, how);
}

// Dense Perspective with its default solver on the same motion seen through
// the perspective camera, re-keyed at Smooth Pose 1 and 2. Measured:
// rotation 0.222 -> 0.186 / 0.174 degrees, position 0.745 -> 0.624 / 0.591
// px; key jitter 0.523 -> 0.282 / 0.198 degrees and 1.858 -> 0.830 / 0.537 px.
TEST_F(AnalyzeE2E, PerspectiveSmoothingNearsTheSteadyPath) {
    const std::string clip = kFixtures + "/synthetic_clip/persp";
    const std::string home = temp_dir("e2e_persp_smooth_home");
    const std::string state = home + "/state.txt";
    const std::vector<std::string> args = {
        "params", kBundle, "--in", clip, "--set", "corr_source=0", "--set", "camera_model=0", "--set",
        "detector_backend=2", "--set", "footage_color=0", "--set", "a1_use_sapiens_lm=0", "--set", "sam2_masking=0",
        "--set", "show_live_preview=0", "--press", "analyze", "--show-keys", "--save-state", state};
    const HostRun raw = run_host(args, home);
    ASSERT_EQ(raw.rc, 0) << raw.out.substr(0, 3000);
    ASSERT_NE(raw.out.find("Analyze complete"), std::string::npos) << raw.out.substr(0, 3000);
    const HostRun light = rekeyed(clip, state, 1, "e2e_persp_smooth1_home");
    const HostRun usual = rekeyed(clip, state, 2, "e2e_persp_smooth2_home");
    ASSERT_EQ(light.rc, 0) << light.out.substr(0, 3000);
    ASSERT_EQ(usual.rc, 0) << usual.out.substr(0, 3000);
    PoseCompare how;
    how.width = 1280;
    how.height = 720;
    how.perspective_truth = true;
    how.perspective_keys = perspective_track(raw.out);
    how.focal_px = 1280.0;
    expect_nearer_the_steady_path(clip, raw.out, {{"Smooth Pose 1", &light.out}, {"Smooth Pose 2", &usual.out}}, how);
}

// The raw poses an Analyze stores are its unsmoothed solve: setting Smooth
// Pose back to 0 after a smoothed run re-keys exactly the unsmoothed run.
// (The smoothed run's project, opened again: re-smoothing reads what the
// Analyze stored in the parameters, in the same session or a later one.)
TEST_F(AnalyzeE2E, ResmoothingToZeroGivesBackTheUnsmoothedSolve) {
    const std::string clip = kFixtures + "/synthetic_clip/ortho";
    const std::string& unsmoothed = unsmoothed_run(clip);
    const SmoothedRun& smoothed = smoothed_run(clip);
    ASSERT_EQ(smoothed.r.rc, 0) << smoothed.r.out.substr(0, 3000);
    const std::vector<std::string> args = {"params", kBundle, "--in", clip, "--load-state", smoothed.state,
                                           "--set", "smoothing=0", "--show-keys"};
    const std::string home = temp_dir("e2e_resmooth_home");
    const HostRun r = run_host(args, home);
    ASSERT_EQ(r.rc, 0) << r.out.substr(0, 3000);
    const std::string log = plugin_log(home);
    EXPECT_NE(log.find("Kadrix 2: re-smoothed 48 frame(s) pose_lam=0.00"), std::string::npos) << log.substr(0, 2000);
    for (const char* id : {"pitch", "yaw", "roll", "scale", "head_pos"}) {
        const auto raw = keys_of(unsmoothed, id), again = keys_of(r.out, id);
        ASSERT_EQ(raw.size(), 48u) << id;
        ASSERT_EQ(again.size(), 48u) << id;
        for (const auto& kv : raw)
            for (size_t c = 0; c < kv.second.size(); ++c)
                EXPECT_NEAR(again.at(kv.first)[c], kv.second[c], 1e-3) << id << " @" << kv.first;
    }
}

// Each mode takes its path: Dense Perspective with the locked subject goes
// through the shared dense solve; Sapiens-Only and Sapiens+A1SapiensRGB solve
// the clip themselves after the head-box sweep, the latter with Use A1 Pose.
// Progress only moves forward on every path.
TEST_F(AnalyzeE2E, EachModeTakesItsPath) {
    const std::string clip = kFixtures + "/synthetic_clip/short";
    struct Case {
        const char* set;
        const char* message;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"camera_model=0",
         "Kadrix 2: Analyze complete (shared Dense pipeline) - 6/6 frames",
         {"Kadrix 2: Dense Analyze via shared run_solve_pipeline"},
         {"Kadrix 2: Pass 1 done", "Cauchy temporal"}},
        {"corr_source=1",
         "Kadrix 2: Analyze complete - 6/6 frames",
         {"Kadrix 2: median head-box sweep - 6/6 resolved", "Kadrix 2: Pass 1 done - 6/6 frames",
          "Kadrix 2: Pass 3 done", "Kadrix 2: Pass 3 frames done, Cauchy temporal...", "Kadrix 2: Analyze complete"},
         {"via shared", "Use A1 Pose"}},
        {"corr_source=2",
         "Kadrix 2: Analyze complete - 6/6 frames",
         {"Kadrix 2: median head-box sweep - 6/6 resolved", "Kadrix 2: Pass 3 done", "Kadrix 2: Use A1 Pose - ",
          "Kadrix 2: Pass 3 frames done, Cauchy temporal...", "Kadrix 2: Analyze complete"},
         {"via shared"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = dense_ortho_args(clip);
        for (const char* a : {"--set", c.set, "--press", "analyze", "--print-progress"}) args.push_back(a);
        const std::string home = temp_dir(std::string("e2e_path_") + c.set);
        const HostRun r = run_host(args, home);
        ASSERT_EQ(r.rc, 0) << r.out.substr(0, 3000);
        EXPECT_NE(r.out.find(std::string("message OfxMessageMessage: ") + c.message), std::string::npos)
            << c.set << "\n" << r.out.substr(0, 3000);
        const std::string log = plugin_log(home);
        expect_lines_in_order(log, c.lines, c.set);
        for (const std::string& line : c.absent) EXPECT_EQ(log.find(line), std::string::npos) << c.set << ": " << line;
        expect_progress_forward(r.out, c.set);
    }
}

// Cancel at a table of progress calls and fractions, one in each stage of
// the run's own path: nothing is stored, the run says where it was
// cancelled, and the next press picks the subject anew (the lock was
// cleared). Progress on the short clip: pre-pass to 0.18, Pass 1 to 0.72,
// identity to 0.84, Pass 3 to 0.97, keyframe write to 1.
TEST_F(AnalyzeE2E, CancelLeavesTheLayerUnchangedAndSaysSo) {
    const std::string clip = kFixtures + "/synthetic_clip/short";
    struct Case {
        const char* option;
        const char* value;
        const char* said;
    };
    const Case cases[] = {
        {"--cancel-at-call", "1", "Kadrix 2: Analyze cancelled during SORT pre-pass - nothing was changed"},
        {"--cancel-at-call", "3", "Kadrix 2: Analyze cancelled during SORT pre-pass - nothing was changed"},
        {"--cancel-at-call", "9", "Kadrix 2: Analyze cancelled during Pass 1 - nothing was changed"},
        {"--cancel-at-call", "16", "Kadrix 2: Analyze cancelled during identity solve - nothing was changed"},
        {"--cancel-at", "0.85", "Kadrix 2: Analyze cancelled during Pass 3 - nothing was changed"},
        {"--cancel-at", "0.98", "Kadrix 2: Analyze cancelled during keyframe write - nothing was changed"},
    };
    for (const Case& c : cases) {
        const std::string tag = std::string(c.option) + " " + c.value;
        std::vector<std::string> args = dense_ortho_args(clip);
        for (const char* a : {c.option, c.value, "--press", "analyze", "--press", "analyze", "--show-keys"})
            args.push_back(a);
        const std::string home = temp_dir(std::string("e2e_cancel_") + c.value);
        const HostRun r = run_host(args, home);
        ASSERT_EQ(r.rc, 0) << r.out.substr(0, 3000);
        size_t cancels = 0;
        for (size_t p = r.out.find("cancelled during"); p != std::string::npos;
             p = r.out.find("cancelled during", p + 1))
            ++cancels;
        EXPECT_EQ(cancels, 2u) << tag << "\n" << r.out.substr(0, 3000);
        EXPECT_NE(r.out.find(std::string("message OfxMessageMessage: ") + c.said), std::string::npos)
            << tag << "\n" << r.out.substr(0, 3000);
        for (const char* id : {"pitch", "yaw", "head_pos", "vez_data", "kx2_raw_pose", "kx2_expr_trust", "vez_track_k",
                               "vez_identity"})
            EXPECT_EQ(key_count(r.out, id), 0) << tag << " " << id;
        const std::string log = plugin_log(home);
        size_t locks = 0;
        for (size_t p = log.find("1 person - auto-locked"); p != std::string::npos;
             p = log.find("1 person - auto-locked", p + 1))
            ++locks;
        EXPECT_EQ(locks, 2u) << tag;
    }
}

// A saved state without the instance's own random id (vez_instance_id), which
// every new instance draws afresh.
std::string state_without_instance_id(const std::string& state) {
    const size_t at = state.find("param vez_instance_id ");
    if (at == std::string::npos) return state;
    const size_t next = state.find("\nparam ", at);
    return state.substr(0, at) + (next == std::string::npos ? std::string() : state.substr(next + 1));
}

// How the host hands its frames over changes nothing Analyze stores: float
// images bottom row first with frames decoded ahead, and 8-bit images top row
// first (negative row bytes) decoded only when asked, give byte-identical
// saved parameters (but for the instance's random id).
TEST_F(AnalyzeE2E, StoredStateIsTheSameWhateverTheHostsImageLayout) {
    const std::string clip = kFixtures + "/synthetic_clip/short";
    struct Case {
        const char* tag;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"float_up_ahead", {"--depth", "32", "--rows", "up"}},
        {"byte_down_asked", {"--depth", "8", "--rows", "down", "--row-padding", "20", "--no-decode-ahead"}},
    };
    std::vector<std::string> states;
    for (const Case& c : cases) {
        const std::string home = temp_dir(std::string("e2e_layout_") + c.tag);
        const std::string state = home + "/state.txt";
        std::vector<std::string> args = dense_ortho_args(clip);
        args.insert(args.end(), c.options.begin(), c.options.end());
        for (const std::string& a : {std::string("--press"), std::string("analyze"), std::string("--save-state"), state})
            args.push_back(a);
        const HostRun r = run_host(args, home);
        ASSERT_EQ(r.rc, 0) << c.tag << "\n" << r.out.substr(0, 3000);
        ASSERT_NE(r.out.find("message OfxMessageMessage: Kadrix 2: Analyze complete - 6/6 frames"), std::string::npos)
            << c.tag << "\n" << r.out.substr(0, 3000);
        states.push_back(read_file(state));
        ASSERT_NE(states.back().find("param vez_instance_id "), std::string::npos) << c.tag;
        states.back() = state_without_instance_id(states.back());
        ASSERT_NE(states.back().find("param vez_data "), std::string::npos) << c.tag;
    }
    EXPECT_TRUE(states[0] == states[1]) << "the saved states differ";
}

}  // namespace
