// Use A1 Pose over the synthetic head: the turn gate, the weighted merge, the
// re-solve of gated frames from the dense rows, the skipped and cancelled runs.
#include <gtest/gtest.h>

#include <numeric>

#include <tinyexr.h>

#include "../actions/log_capture.h"
#include "effect/analysis/pass3_stage.h"
#include "effect/analysis/tracking_prepass.h"
#include "effect/analysis/use_a1_pose.h"
#include "own_path_clip.h"
#include "solve/pipeline/clip_solve_steps.h"

namespace kx2 {
namespace {

using namespace kx2test;

// A half turn about x, diag(1, -1, -1). It is the rotation of a head at turn zero:
// a1_turn_angle_deg() has to read 30 from kFlip times a 30 degree yaw, so the angle is taken
// relative to this flip and not to the identity.
const Eigen::Matrix3d kFlip = rodrigues(Eigen::Vector3d(M_PI, 0.0, 0.0));

// Builds a solved frame whose head is yawed by deg about y. Dividing by 57.29577951308232 turns
// degrees into radians, so 30 becomes about 0.5236. Joints stay empty unless given, which leaves
// the head rotation as the only source of the turn angle.
FrameResult turned(double deg, const std::vector<double>& joints = {}) {
    FrameResult r;
    rotation_to_row_major(kFlip * rodrigues(Eigen::Vector3d(0.0, deg / 57.29577951308232, 0.0)), r.R);
    r.t = {640.0, 360.0, 1500.0};
    r.joints = joints;
    return r;
}

TEST(UseA1PosePieces, TurnAngleAndGate) {
    EXPECT_NEAR(a1_turn_angle_deg(turned(30.0)), 30.0, 1e-9);
    // The sign is dropped, so left and right turns meet the same gate.
    EXPECT_NEAR(a1_turn_angle_deg(turned(-50.0)), 50.0, 1e-9);
    // The neck joint's turn adds to the head's.
    EXPECT_NEAR(a1_turn_angle_deg(turned(20.0, {0, 0, 0, 0, 10.0 / 57.29577951308232, 0})), 30.0, 1e-9);
    EXPECT_NEAR(a1_turn_angle_deg(turned(20.0, {0, 0, 0})), 20.0, 1e-9);  // fewer than two joints: ignored

    // The expected values lie on a linear ramp, (angle - 25) / 15 clamped to 0..1: 32.5 gives 7.5
    // / 15 = 0.5. Both ends are covered exactly, with 25 still closed and 40 already fully open.
    const std::pair<double, double> gates[] = {{40.0, 1.0}, {25.0, 0.0}, {32.5, 0.5},
                                               {24.9, 0.0}, {70.0, 1.0}, {0.0, 0.0}};
    for (const auto& g : gates) EXPECT_DOUBLE_EQ(a1_pose_gate(g.first), g.second) << g.first;
}

TEST(UseA1PosePieces, MergeWeighsTheDenseRowsAgainstTheLandmarks) {
    // Ten landmark rows of weight 1, so the landmark side totals 10. Each target pair is (r, -r),
    // two doubles for one vertex id.
    Pass1Frame base;
    for (int r = 0; r < 10; ++r) {
        base.vertex_ids.push_back(r);
        base.targets.insert(base.targets.end(), {double(r), double(-r)});
        base.weights.push_back(1.0);
    }
    // Dense rows on these vertices must be dropped. They sit at positions 1 and 4 of v, with
    // targets (3, 4) and (9, 10), and their weight of 99 would visibly upset the sums below if
    // either slipped through.
    const std::unordered_set<int32_t> landmarks = {100, 101};
    const std::vector<int32_t> v = {200, 100, 201, 202, 101, 203};
    const std::vector<double> t = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<double> w = {10, 99, 10, 10, 99, 10};

    struct Case {
        double gate, scale;
    };
    // The kept dense rows are scaled so that together they weigh half the landmark total times the
    // gate. Four rows of 10 make 40 and the goal at gate 1 is 0.5 * 10 = 5, so the scale is 5 / 40
    // = 0.125; at gate 0.5 it is 2.5 / 40 = 0.0625.
    for (const Case& c : {Case{1.0, 0.125}, Case{0.5, 0.0625}}) {
        Pass1Frame f = base;
        ASSERT_TRUE(merge_a1_rows(f, v, t, w, landmarks, c.gate));
        ASSERT_EQ(f.rows(), 14);
        EXPECT_EQ(std::vector<int32_t>(f.vertex_ids.begin() + 10, f.vertex_ids.end()),
                  (std::vector<int32_t>{200, 201, 202, 203}));
        // Two targets belong to each row, so the merged ones start at 20, behind the ten base
        // rows. Ids, targets and weights must be filtered in step or a target would land on the
        // wrong vertex.
        EXPECT_EQ(std::vector<double>(f.targets.begin() + 20, f.targets.end()),
                  (std::vector<double>{1, 2, 5, 6, 7, 8, 11, 12}));
        for (int r = 10; r < 14; ++r) EXPECT_DOUBLE_EQ(f.weights[size_t(r)], 10.0 * c.scale);
        EXPECT_DOUBLE_EQ(std::accumulate(f.weights.begin() + 10, f.weights.end(), 0.0), 5.0 * c.gate);
    }
    {
        Pass1Frame f = base;
        // The dense share is a fraction of the landmark total, so a total of zero leaves nothing
        // to scale against. The merge reports false and must not append rows.
        f.weights.assign(10, 0.0);  // no landmark weight
        EXPECT_FALSE(merge_a1_rows(f, v, t, w, landmarks, 1.0));
        EXPECT_EQ(f.rows(), 10);
    }
    {
        Pass1Frame f = base;  // every dense row on a landmark vertex
        EXPECT_FALSE(merge_a1_rows(f, {100, 101}, {1, 2, 3, 4}, {1, 1}, landmarks, 1.0));
        EXPECT_EQ(f.rows(), 10);
        // Reuses f, which the refused merge above left at its ten rows. A dense total of zero
        // would be the divisor of the scale, so this input is refused as well.
        EXPECT_FALSE(merge_a1_rows(f, {200}, {1, 2}, {0.0}, landmarks, 1.0));  // no dense weight
    }
}

// A landmark-led weak-perspective clip whose frames were solved at the given
// turns; the dense rows are the true projections of the visible skin.
struct A1Clip {
    OwnClip clip;
    // Frame indices in the order the row callback was called, which shows which frames passed the
    // gate.
    std::vector<int> asked;

    // Sets up a run as it stands after Pass 3, with results overwritten by the requested turns.
    // The row callback captures this, so an A1Clip has to stay where it was built and must not be
    // copied or moved.
    explicit A1Clip(const std::vector<double>& turns) : clip(int(turns.size()), true, 31, 0.3, 0.0, 6, true) {
        clip.landmark_led(true);
        clip.settings.mode.corr_source = 2;
        clip.settings.solver = 1;
        known_identity(clip, {0});
        OwnPathRun& r = *clip.run;
        r.pass3_config = per_frame_fit_config(1, 1.0);
        r.effective_solver = 1;
        // The stage reports progress between pass3_to and a1_pose_to, here 0.97 to 0.99.
        r.pass3_from = 0.95;
        r.pass3_to = 0.97;
        r.a1_pose_to = 0.99;
        // The gate reads its angles from these results, while clip.truth keeps the real poses.
        // Twelve zero joint values mean the neck adds nothing, so the angle equals the requested
        // turn.
        for (size_t f = 0; f < turns.size(); ++f) r.results[f] = turned(turns[f], std::vector<double>(12, 0.0));
        // Stands in for the network: it checks that the image is a full plate with three bytes per
        // pixel, notes the frame and appends rows to the three output vectors.
        r.a1_rows = [this](OwnPathRun&, int f, const std::vector<uint8_t>& bgr, int w, int h, std::vector<int32_t>& v,
                           std::vector<double>& t, std::vector<double>& wt) {
            EXPECT_EQ(w, kPlateW);
            EXPECT_EQ(h, kPlateH);
            EXPECT_EQ(bgr.size(), size_t(w) * h * 3);
            asked.push_back(f);
            const std::vector<int32_t> vis = visible_skin(clip.truth, f);
            // Takes every third visible vertex starting at the second, which is plenty of rows for
            // a solve without using the whole skin.
            for (size_t i = 1; i < vis.size(); i += 3) {
                const Eigen::Vector2d u = project_weak(clip.truth, f, clip.truth.X[size_t(f)].row(vis[i]).transpose());
                v.push_back(vis[i]);
                t.push_back(u.x());
                t.push_back(u.y());
                wt.push_back(2.0);
            }
            return true;
        };
    }
};

// Turns of 10, 32.5, 45 and 20 degrees give gates of 0, 0.5, 1 and 0, so only frames 1 and 2 may
// be fetched, merged and solved again. With four angles the logged median is 32.5, the upper of
// the two middle values.
TEST(UseA1Pose, GatedFramesAreMergedAndSolvedAgain) {
    A1Clip a({10.0, 32.5, 45.0, 20.0});
    OwnPathRun& r = *a.clip.run;
    const std::vector<FrameResult> before = r.results;
    std::vector<double> lm_weight;
    // Summed before the run because merging appends the dense rows to these same weight lists.
    for (const Pass1Frame& f : r.frames) lm_weight.push_back(std::accumulate(f.weights.begin(), f.weights.end(), 0.0));
    std::vector<double> seen;
    a.clip.record_progress(seen);
    LogCapture log;
    const OwnStageResult res = run_use_a1_pose(r);
    ASSERT_EQ(res.status, OwnStageStatus::Done);
    EXPECT_TRUE(
        log.has("Kadrix 2: Use A1 Pose - gating A1 onto 1/4 core frame(s) (turn>=40deg) + 1 ramp frame(s) "
                "(25-40deg)  angle deg: min=10.0 median=32.5 p90=45.0 max=45.0"))
        << log.text();
    EXPECT_EQ(a.asked, (std::vector<int>{1, 2}));
    EXPECT_TRUE(log.has("  a1pose f1: fetch=")) << log.text();
    EXPECT_TRUE(log.has("ms(ae) infer="));
    EXPECT_TRUE(log.has("rows=ok"));
    EXPECT_TRUE(log.has("  a1pose re-solve f2: rows="));
    EXPECT_TRUE(log.has("Kadrix 2: Use A1 Pose - 2 frame(s) merged + re-solved (dense fetch+merge ")) << log.text();
    // Ramp frame at half weight, core frame at full: half the landmark weight times the gate.
    const double gates[] = {0.5, 1.0};
    for (int f : {1, 2}) {
        const Pass1Frame& p1 = r.frames[size_t(f)];
        const double total = std::accumulate(p1.weights.begin(), p1.weights.end(), 0.0);
        // The weight added by the merge is the difference to the earlier sum. Frame 1 gains a
        // quarter of its landmark weight and frame 2 gains half.
        EXPECT_NEAR(total - lm_weight[size_t(f)], 0.5 * gates[f - 1] * lm_weight[size_t(f)], 1e-9) << f;
        // The stored rotations began as the made-up turns, so being close to the truth shows that
        // a new solve replaced them.
        EXPECT_LT((rotation_from_row_major(r.results[size_t(f)].R) - a.clip.truth.R[size_t(f)]).norm(), 0.02) << f;
        EXPECT_NEAR(r.results[size_t(f)].t[2], a.clip.truth.weak[size_t(f)].z(),
                    0.01 * a.clip.truth.weak[size_t(f)].z());
    }
    // Ungated frames keep the exact rotation and the same total row weight.
    for (int f : {0, 3}) {
        EXPECT_EQ(r.results[size_t(f)].R, before[size_t(f)].R) << f;
        EXPECT_DOUBLE_EQ(std::accumulate(r.frames[size_t(f)].weights.begin(), r.frames[size_t(f)].weights.end(), 0.0),
                         lm_weight[size_t(f)]);
    }
    ASSERT_GE(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0], 0.97);
    // The fetch phase owns the first half of the 0.02 span, and one of two gated frames is half of
    // that phase: 0.97 + 0.01 * 0.5 = 0.975.
    EXPECT_DOUBLE_EQ(seen[1], 0.97 + 0.5 * 0.02 * 0.5);
    for (double v : seen) EXPECT_TRUE(v >= 0.97 - 1e-12 && v <= 0.99 + 1e-12) << v;
}

TEST(UseA1Pose, NothingGatedOrOtherModesOrNoNetwork) {
    {
        // 25 degrees is the closed end of the ramp, so its gate is 0 and the frame is not fetched.
        // With nothing gated, the run must not complain about a network either.
        A1Clip a({10.0, 25.0, 20.0});
        LogCapture log;
        EXPECT_EQ(run_use_a1_pose(*a.clip.run).status, OwnStageStatus::Done);
        EXPECT_TRUE(log.has("gating A1 onto 0/3 core frame(s)")) << log.text();
        EXPECT_FALSE(log.has("a1pose"));
        EXPECT_FALSE(log.has("requires"));
        EXPECT_TRUE(a.asked.empty());
    }
    {
        A1Clip a({50.0});
        // The 50 degree turn would open the gate, so it is the correspondence source alone that
        // makes the stage return Done without logging its summary.
        a.clip.settings.mode.corr_source = 1;
        LogCapture log;
        EXPECT_EQ(run_use_a1_pose(*a.clip.run).status, OwnStageStatus::Done);
        EXPECT_FALSE(log.has("Use A1 Pose"));
        EXPECT_TRUE(a.asked.empty());
    }
    {
        A1Clip a({50.0, 10.0});
        a.clip.run->a1_rows = nullptr;  // and no engine to load the network into
        const FrameResult before = a.clip.run->results[0];
        LogCapture log;
        // A network that cannot be loaded is no failure of the run: the stage ends as Done and the
        // earlier pose stays.
        EXPECT_EQ(run_use_a1_pose(*a.clip.run).status, OwnStageStatus::Done);
        EXPECT_TRUE(
            log.has("Kadrix 2: Use A1 Pose requires a1_sapiens2_segaug_full_518_ts.onnx (A1 Sapiens2 arm), "
                    "which failed to load -- see the log above for why. Skipping the pose-gate merge; gated "
                    "frames keep their Pass 3 (landmarks-only) result."))
            << log.text();
        EXPECT_EQ(a.clip.run->results[0].R, before.R);
    }
    {
        A1Clip a({50.0, 45.0});
        // The callback succeeds, but its single row has weight 0, which merge_a1_rows() refuses.
        // Both frames therefore end without merged rows and there is nothing to solve again.
        a.clip.run->a1_rows = [](OwnPathRun&, int, const std::vector<uint8_t>&, int, int, std::vector<int32_t>& v,
                                 std::vector<double>& t, std::vector<double>& w) {
            v = {1};
            t = {1.0, 2.0};
            w = {0.0};
            return true;
        };
        LogCapture log;
        EXPECT_EQ(run_use_a1_pose(*a.clip.run).status, OwnStageStatus::Done);
        EXPECT_TRUE(
            log.has("Kadrix 2: Use A1 Pose - no gated frame's A1 rows survived region exclusion - keeping "
                    "Pass 3 result"));
    }
}

TEST(UseA1Pose, ARefusedAnswerCancelsEitherPhase) {
    struct Case {
        int allowed;
        const char* line;
    };
    // The number is how many progress reports are accepted before one is refused. With two gated
    // frames, the first two reports belong to the fetch phase and the third already comes from the
    // re-solve, so 0 and 1 stop the former and 2 stops the latter.
    for (const Case& c : {Case{0, "Kadrix 2: Use A1 Pose - cancelled during dense fetch/merge"},
                          Case{1, "Kadrix 2: Use A1 Pose - cancelled during dense fetch/merge"},
                          Case{2, "Kadrix 2: Use A1 Pose - cancelled during re-solve"}}) {
        A1Clip a({50.0, 45.0});
        int calls = 0;
        a.clip.ctx.progress_hook = [&](double) { return calls++ < c.allowed; };
        LogCapture log;
        const OwnStageResult r = run_use_a1_pose(*a.clip.run);
        EXPECT_EQ(r.status, OwnStageStatus::Cancelled) << c.allowed;
        // Cancelling is told apart by the status and the log line only; it carries no message for
        // the user and leaves no records.
        EXPECT_TRUE(r.message.empty());
        EXPECT_TRUE(log.has(c.line)) << c.allowed << log.text();
        EXPECT_FALSE(log.has("merged + re-solved"));
        EXPECT_TRUE(a.clip.ctx.records.empty());
    }
}

// A host that counts how often Use A1 Pose asks it for paths and frames.
struct CountingContext : hostweave::MemoryAnalysisContext {
    using MemoryAnalysisContext::MemoryAnalysisContext;
    // Both counters go up before the base class answers, so a request counts whatever it returns.
    int path_calls = 0, frame_calls = 0;
    std::string resolve_source_path(int i) override {
        ++path_calls;
        return MemoryAnalysisContext::resolve_source_path(i);
    }
    hostweave::SourceFrame get_source_frame(int i, hostweave::SourceColorTransform t) override {
        ++frame_calls;
        return MemoryAnalysisContext::get_source_frame(i, t);
    }
};

// A bare run of n frames all solved turned well past the gate; the dense rows
// are only watched, never merged.
struct FetchRun {
    CountingContext ctx;
    AnalysisSettings settings;
    OwnPathRun run;
    PrepassOutcome prepass;
    std::vector<std::string> labels;
    // Copies of the images handed to the row callback, in call order.
    std::vector<std::vector<uint8_t>> images;

    // The host pixels are all 200, so a zero in a fetched image can only come from masking. The
    // run points at members of this struct and its callback captures this, so the struct must not
    // be copied or moved.
    FetchRun(int n, int w, int h)
        : ctx(w, h, std::vector<std::vector<uint8_t>>(size_t(n), std::vector<uint8_t>(size_t(w) * h * 4, 200))) {
        settings.mode.corr_source = 2;
        settings.mode.landmark_led = true;
        settings.footage = hostweave::SourceColorTransform::DisplayReferred;
        run.ctx = &ctx;
        run.settings = &settings;
        run.frame_count = n;
        run.plate_width = w;
        run.plate_height = h;
        // Has to follow frame_count and come before the loop, which writes into results by index.
        run.size_arrays();
        for (int f = 0; f < n; ++f) {
            run.solved.push_back(f);
            run.results[size_t(f)] = turned(50.0);
        }
        run.a1_rows = [this](OwnPathRun&, int, const std::vector<uint8_t>& bgr, int, int, std::vector<int32_t>&,
                             std::vector<double>&, std::vector<double>&) {
            images.push_back(bgr);
            // Answering false leaves every frame without rows, so the stage finishes after the
            // fetch and no solver setup is needed here.
            return false;
        };
    }
};

// Writes a flat RGBA image of 0.5; the 0 after the channel count stores full floats instead of
// halves. TinyEXR allocates the error text, so it has to be released by its own function. The
// check is an EXPECT because a fatal gtest assertion cannot be used in a function that returns a
// value.
std::string write_test_exr(const std::string& name, int w, int h) {
    const std::string path = ::testing::TempDir() + "kx2_a1pose_" + name;
    const std::vector<float> px(size_t(w) * h * 4, 0.5f);
    const char* err = nullptr;
    const int rc = SaveEXR(px.data(), w, h, 4, 0, path.c_str(), &err);
    if (err) FreeEXRErrorMessage(err);
    EXPECT_EQ(rc, TINYEXR_SUCCESS) << path;
    return path;
}

// 40 gated EXR frames are decoded in windows starting at gated entries 0, 16
// and 32; a file that cannot be decoded falls back to the host's frame.
TEST(UseA1PoseFetch, ExrFramesComeInWindowsOfSixteen) {
    FetchRun fr(40, 4, 4);
    // Frame 20 falls inside the second window, so a failed decode in the middle of a window must
    // not disturb its neighbours.
    for (int f = 0; f < 40; ++f)
        fr.ctx.source_paths[f] = f == 20 ? ::testing::TempDir() + "kx2_a1pose_missing.exr"
                                         : write_test_exr("f" + std::to_string(f) + ".exr", 4, 4);
    LogCapture log;
    EXPECT_EQ(run_use_a1_pose(fr.run).status, OwnStageStatus::Done);
    ASSERT_EQ(fr.images.size(), 40u);
    // 4 * 4 pixels of three bytes make 48, for decoded files and for the host's frame alike.
    for (const auto& img : fr.images) EXPECT_EQ(img.size(), 48u);
    // One look at the first frame's path, 16 + 16 + 8 for the windows, one
    // more for the missing file's own decode.
    EXPECT_EQ(fr.ctx.path_calls, 1 + 40 + 1);
    // Only frame 20 goes to the host; its log line carries "ae" where decoded files carry "exr".
    EXPECT_EQ(fr.ctx.frame_calls, 1);
    EXPECT_TRUE(log.has("  a1pose f20: fetch=")) << log.text();
    EXPECT_TRUE(log.has("ms(ae) infer="));
    EXPECT_TRUE(log.has("  a1pose f39: fetch="));
    EXPECT_TRUE(log.has("ms(exr) infer="));
    EXPECT_TRUE(log.has("rows=FAILED"));
}

// Other tracks on a frame where the subject is tracked are blacked out of the
// fetched image; the subject's own track is left alone.
TEST(UseA1PoseFetch, BystandersAreBlackedOutWhereTheSubjectIsTracked) {
    FetchRun fr(2, 40, 20);
    fr.run.prepass = &fr.prepass;
    fr.prepass.track.track_ids = {4};
    fr.prepass.track.track_boxes.assign(2, {});
    for (auto& boxes : fr.prepass.track.track_boxes) {
        // Both frames hold the same two boxes, the other person at x 2..10 and the subject at x
        // 25..38, so they do not overlap and one pixel in each is enough to tell them apart.
        TrackPipelineResult::TrackBoxId other, self;
        other.box.x0 = 2;
        other.box.y0 = 2;
        other.box.x1 = 10;
        other.box.y1 = 18;
        other.id = 9;
        self.box.x0 = 25;
        self.box.y0 = 2;
        self.box.x1 = 38;
        self.box.y1 = 18;
        self.id = 4;
        boxes = {other, self};
    }
    // The subject boxes are filled in for both frames, which leaves this flag as the only
    // difference between them.
    fr.run.subject_tracked = {1, 0};
    fr.run.subject_boxes.assign(2, fr.prepass.track.track_boxes[0][1].box);
    EXPECT_EQ(run_use_a1_pose(fr.run).status, OwnStageStatus::Done);
    ASSERT_EQ(fr.images.size(), 2u);
    // Reads the first byte of a pixel in an image 40 pixels wide with three bytes per pixel.
    const auto px = [](const std::vector<uint8_t>& img, int x, int y) { return img[size_t(3 * (y * 40 + x))]; };
    EXPECT_EQ(px(fr.images[0], 6, 10), 0);   // the bystander, subject tracked
    EXPECT_NE(px(fr.images[0], 30, 10), 0);  // the subject
    EXPECT_NE(px(fr.images[1], 6, 10), 0);   // subject not tracked: untouched
}

}  // namespace
}  // namespace kx2
