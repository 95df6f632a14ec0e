// The temporal stage over the synthetic head: raw poses and expression trust
// stored from the unsmoothed solve, failed fits left out, the smoothing
// lines for each combination of strengths, and the expression smoothing the
// re-smoothing action shares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "effect/analysis/own_path_run.h"
#include "effect/analysis/pass1_rows.h"
#include "effect/analysis/temporal_stage.h"
#include "effect/records/analysis_records.h"
#include "model/rotation.h"
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "solve/rigid_pose.h"
#include "tests/effect/analysis/synthetic_head.h"
#include "solve/sequence/solved_frame_smoothing.h"
#include "src/memory_analysis_context.h"
#include "tests/effect/actions/log_capture.h"

namespace kx2 {
namespace {

const VezModel* head() { return synthetic_head(); }

// A weak-perspective clip: a slow turn and drift, with a sawtooth jitter of
// `jitter` pixels on the x offset, and rows that are the head's own
// projections under the clean pose.
struct Clip {
    hostweave::MemoryAnalysisContext ctx{1280, 720, {}};
    AnalysisSettings settings;
    std::map<std::string, double> params;
    OwnPathRun run;
    // The clean poses, before jitter is added to run.results; entries exist for unsolved frames
    // too.
    std::vector<FrameResult> truth;

    Clip(int n, const std::vector<int>& solved, double jitter, bool landmark) {
        settings.mode.corr_source = landmark ? 1 : 0;
        settings.mode.landmark_led = landmark;
        settings.mode.orthographic = true;
        settings.solver = landmark ? 1 : 0;
        // The run points at this object's ctx and settings, and its param lookup captures this, so
        // a Clip has to stay where it was built: a copy or move would leave the run tied to the
        // old object.
        run.ctx = &ctx;
        run.settings = &settings;
        // Reads params at call time, so tests can fill the map after construction. An id that is
        // not in the map yields the caller's fallback.
        run.param = [this](const char* id, double fallback) {
            const auto it = params.find(id);
            return it == params.end() ? fallback : it->second;
        };
        run.model = head();
        run.frame_count = n;
        run.plate_width = 1280;
        run.plate_height = 720;
        // Comes after frame_count is set and before the loops below, which index frames, results
        // and frame_valid by frame number.
        run.size_arrays();
        run.identity.assign(253, 0.0);
        run.solved = solved;
        const VezModel& m = *head();
        for (int f = 0; f < n; ++f) {
            FrameResult r;
            const double a = 0.02 * f, c = std::cos(a), s = std::sin(a);
            r.R = {c, 0, s, 0, 1, 0, -s, 0, c};
            // Weak-perspective offset in pixels and scale: x drifts 3 pixels a frame, y and scale
            // hold still.
            r.t = {600.0 + 3.0 * f, 360.0, 1500.0};
            r.expression.assign(383, 0.0);
            r.expression[0] = 0.1 * std::sin(0.3 * f);
            r.joints.assign(12, 0.0);
            // Alternates between 0.03 on even frames and 0.07 on odd ones, giving head joint
            // smoothing something to take out.
            r.joints[3] = 0.05 + ((f % 2) ? 0.02 : -0.02);
            r.rms = {0.5};
            truth.push_back(r);
        }
        // Unsolved frames get no rows, no valid flag and no pose, so they keep whatever
        // size_arrays left.
        for (int f : solved) {
            const FrameResult& r = truth[size_t(f)];
            const auto V = solved_frame_vertices(m, run.identity, r);
            Pass1Frame& pf = run.frames[size_t(f)];
            // Takes about 300 rows spread over the mesh. The lower bound of 1 matters for a mesh
            // under 300 vertices, where the division gives 0 and the loop would not advance.
            for (Eigen::Index v = 0; v < V.rows(); v += std::max<Eigen::Index>(1, V.rows() / 300)) {
                const Eigen::Vector3d p = V.row(v).transpose();
                pf.vertex_ids.push_back(int32_t(v));
                // Each vertex id adds two targets, x then y, so targets is twice as long as
                // vertex_ids and weights.
                pf.targets.push_back(r.t[2] * (r.R[0] * p.x() + r.R[1] * p.y() + r.R[2] * p.z()) + r.t[0]);
                pf.targets.push_back(r.t[2] * (r.R[3] * p.x() + r.R[4] * p.y() + r.R[5] * p.z()) + r.t[1]);
                pf.weights.push_back(1.0);
            }
            run.frame_valid[size_t(f)] = 1;
            run.results[size_t(f)] = r;
            // Only the stored pose is shifted, after the rows were made from the clean one. With
            // jitter 1.5, frame 0 sits at 598.5 and frame 1 at 604.5 while their targets still fit
            // 600 and 603.
            run.results[size_t(f)].t[0] += (f % 2 ? jitter : -jitter);
        }
    }
    int records(const std::string& id) const {
        const auto it = ctx.records.find(id);
        return it == ctx.records.end() ? 0 : int(it->second.size());
    }
};

std::vector<int> range(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

// Root mean square of the second difference of x along the solved list. On consecutive frames a
// steady drift cancels, while a sawtooth of 1 pixel gives differences of 4 in size, so the result
// is 4. Fewer than three solved frames give 0.
double x_jitter(const OwnPathRun& run) {
    double sum = 0;
    int count = 0;
    for (size_t k = 2; k < run.solved.size(); ++k) {
        const double d = run.results[size_t(run.solved[k])].t[0] - 2 * run.results[size_t(run.solved[k - 1])].t[0] +
                         run.results[size_t(run.solved[k - 2])].t[0];
        sum += d * d;
        ++count;
    }
    return count ? std::sqrt(sum / count) : 0.0;
}

TEST(TemporalStage, StrengthsAreWholeStepsOfFifteenHundredths) {
    std::map<std::string, double> p = {{"smoothing", 2.9}, {"smooth_expressions", -1.0}};
    const ParamLookup look = [&p](const char* id, double fb) { return p.count(id) ? p[id] : fb; };
    TemporalStrengths s = temporal_strengths(look);
    // 2.9 is cut down to 2 steps, not rounded to 3, so the strength is 2 * 0.15 = 0.30. A negative
    // setting keeps its sign, as the -0.15 below shows.
    EXPECT_NEAR(s.pose, 0.30, 1e-12);
    EXPECT_NEAR(s.expression, -0.15, 1e-12);
    // Not-a-number counts as no smoothing, and the expression setting, now absent, falls back to
    // zero as well.
    p = {{"smoothing", NAN}};
    s = temporal_strengths(look);
    EXPECT_EQ(s.pose, 0.0);
    EXPECT_EQ(s.expression, 0.0);
    EXPECT_EQ(temporal_strengths(ParamLookup()).pose, 0.0);
}

// The lines each combination of strengths and solved count leaves.
TEST(TemporalStage, SmoothingLinesForEachCombination) {
    struct Case {
        double smoothing, expressions;
        int solved;
        bool landmark;
        std::vector<std::string> present, absent;
    };
    // The thresholds show in the solved counts: with two frames a pose strength of 1 prints no
    // pose line, yet OFF stays away because the setting is not zero. With four, the expression
    // line is printed and then followed by the notice that five are needed.
    const std::vector<Case> cases = {
        {2, 0, 10, false, {"Kadrix 2: Cauchy pose lam=0.30 (weak-persp)\n"}, {"Cauchy expression", "OFF", ">=5"}},
        {0, 3, 4, false,
         {"Kadrix 2: Cauchy expression lam=0.45\n", "Kadrix 2: expression smoothing needs >=5 frames"},
         {"Cauchy pose", "OFF"}},
        {1, 0, 2, false, {}, {"Cauchy pose", "Cauchy expression", "OFF", ">=5"}},
        {0, 0, 6, false,
         {"Kadrix 2: temporal smoothing OFF (Smooth Pose and Smooth Expressions both 0) -- raw per-frame solve"},
         {"Cauchy pose", "Cauchy expression"}},
        {1, 1, 6, true, {"Kadrix 2: Cauchy pose lam=0.15 (weak-persp) + head joint", "Cauchy expression lam=0.15"},
         {"OFF", ">=5"}},
    };
    for (const Case& c : cases) {
        Clip clip(c.solved, range(c.solved), 0.0, c.landmark);
        clip.params = {{"smoothing", c.smoothing}, {"smooth_expressions", c.expressions}};
        kx2test::LogCapture log;
        const OwnStageResult r = run_temporal_stage(clip.run);
        EXPECT_EQ(r.status, OwnStageStatus::Done);
        const std::string text = log.text();
        EXPECT_NE(text.find("Kadrix 2: Pass 3 frames done, Cauchy temporal..."), std::string::npos);
        EXPECT_NE(text.find("  temporal info 1/" + std::to_string(c.solved)), std::string::npos);
        for (const std::string& s : c.present) EXPECT_NE(text.find(s), std::string::npos) << s << "\n" << text;
        for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
    }
}

// Ten frames with six solved: six raw poses holding the unsmoothed solve,
// ten trust records, the count over the six.
TEST(TemporalStage, RawPosesAndTrustComeFromTheUnsmoothedSolve) {
    Clip clip(10, {0, 1, 2, 4, 6, 9}, 1.5, false);
    clip.params = {{"smoothing", 3}, {"smooth_expressions", 2}};
    // The stage rewrites run.results in place, so the unsmoothed solve has to be copied first to
    // compare the raw records with it.
    const std::vector<FrameResult> before = clip.run.results;
    kx2test::LogCapture log;
    ASSERT_EQ(run_temporal_stage(clip.run).status, OwnStageStatus::Done);
    EXPECT_EQ(clip.records("kx2_raw_pose"), 6);
    EXPECT_EQ(clip.records("kx2_expr_trust"), 10);
    int low = 0;
    for (int f = 0; f < 10; ++f) {
        ExprTrustRecord tr;
        ASSERT_TRUE(read_expr_trust_record(clip.ctx, f, tr, nullptr)) << f;
        // Counts over all ten frames but is compared with a figure out of six. That works because
        // unsolved frames are stored with trust 1 and so never fall below 0.5.
        low += tr.trust < 0.5f ? 1 : 0;
    }
    EXPECT_NE(log.text().find("Kadrix 2: expr trust -- " + std::to_string(low) + "/6 frames below 0.5"),
              std::string::npos)
        << log.text();
    bool moved = false;
    for (int f : clip.run.solved) {
        RawPoseRecord raw;
        ASSERT_TRUE(read_raw_pose_record(clip.ctx, f, raw, nullptr)) << f;
        EXPECT_TRUE(raw.weak_perspective);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(raw.t[size_t(i)], before[size_t(f)].t[size_t(i)]) << f;
        ASSERT_EQ(raw.expression.size(), 383u);
        EXPECT_EQ(raw.expression[0], before[size_t(f)].expression[0]);
        // The information is symmetric with a positive scale direction.
        EXPECT_GT(raw.information[35], 0.0);
        EXPECT_NEAR(raw.information[1 * 6 + 4], raw.information[4 * 6 + 1], 1e-6 * std::fabs(raw.information[7]));
        moved = moved || std::fabs(clip.run.results[size_t(f)].t[0] - before[size_t(f)].t[0]) > 1e-6;
        EXPECT_EQ(clip.run.results[size_t(f)].expression.size(), 383u);
    }
    // Without a frame that smoothing moved, the raw records would match the solve even if they had
    // been taken afterwards.
    EXPECT_TRUE(moved);
    ExprTrustRecord tr;
    // Frame 3 was not solved: it gets full trust, and an error term of -1 in place of a measured
    // one. Frame 4 was solved and carries the rms of 0.5 that Clip gave it.
    ASSERT_TRUE(read_expr_trust_record(clip.ctx, 3, tr, nullptr));
    EXPECT_EQ(tr.trust, 1.0f);
    EXPECT_EQ(tr.error_term, -1.0f);
    ASSERT_TRUE(read_expr_trust_record(clip.ctx, 4, tr, nullptr));
    EXPECT_FLOAT_EQ(tr.error_term, 0.5f);
    EXPECT_GE(tr.coverage_term, 0.0f);
}

// Frame information and the fit check's re-scoring run over the row workers
// in groups of 25 frames: on a clip of three groups with gaps in the solved
// list, each frame's stored information and re-scored error are those of
// that frame computed on its own, bit for bit.
TEST(TemporalStage, FramesSharedOverWorkersGiveEachFramesOwnFigures) {
    std::vector<int> solved;
    // Leaves out 3, 10, 17 and so on up to 59, nine frames in all. The remaining 55 make groups of
    // 25, 25 and 5, whose first positions are the 1, 26 and 51 looked for in the log.
    for (int f = 0; f < 64; ++f)
        if (f % 7 != 3) solved.push_back(f);
    Clip clip(64, solved, 1.5, false);
    clip.params = {{"smoothing", 3}, {"smooth_expressions", 2}};
    const std::vector<FrameResult> before = clip.run.results;
    kx2test::LogCapture log;
    ASSERT_EQ(run_temporal_stage(clip.run).status, OwnStageStatus::Done);
    const int count = static_cast<int>(solved.size());
    for (int first : {1, 26, 51})
        EXPECT_NE(log.text().find("  temporal info " + std::to_string(first) + "/" + std::to_string(count)),
                  std::string::npos)
            << first;
    int info_differs = 0, score_differs = 0, rescored = 0;
    for (int f : solved) {
        const FrameRows rows = frame_rows(clip.run.frames[size_t(f)]);
        // Uses the pose from before the stage, since the stored information belongs to the
        // unsmoothed solve.
        const Matrix6d info = solved_frame_information(*head(), clip.run.identity, before[size_t(f)], rows.vertices,
                                                       rows.targets, &rows.weights, true, clip.run.camera);
        RawPoseRecord raw;
        ASSERT_TRUE(read_raw_pose_record(clip.ctx, f, raw, nullptr)) << f;
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) info_differs += raw.information[size_t(6 * i + j)] != info(i, j);
        // A copy, so re-scoring here does not alter the stage's own result that it is then
        // compared with.
        FrameResult stored = clip.run.results[size_t(f)];
        if (rescore_replaced_pose(*head(), clip.run.identity, before[size_t(f)], stored, rows.vertices, rows.targets,
                                  &rows.weights, true, clip.run.camera))
            ++rescored;
        // Written as a negated equality so that a not-a-number score counts as a difference.
        score_differs += !(stored.weighted_rms_px == clip.run.results[size_t(f)].weighted_rms_px);
    }
    EXPECT_EQ(info_differs, 0);
    EXPECT_EQ(score_differs, 0);
    // Guards the comparison above against passing with no frame re-scored at all.
    EXPECT_GT(rescored, 0);
    EXPECT_NE(log.text().find(std::to_string(rescored) + " smoothed frame(s) re-scored"), std::string::npos)
        << log.text();
}

// Smooth Pose takes out the jitter and keeps the drift.
TEST(TemporalStage, PoseSmoothingLowersJitterAndKeepsTheMotion) {
    Clip clip(24, range(24), 1.0, false);
    clip.params = {{"smoothing", 2}};
    const double raw = x_jitter(clip.run);
    ASSERT_EQ(run_temporal_stage(clip.run).status, OwnStageStatus::Done);
    const double smooth = x_jitter(clip.run);
    // The raw jitter is 4 pixels, from the 1 pixel sawtooth, so the smoothed figure must stay
    // below 2.
    EXPECT_LT(smooth, 0.5 * raw);
    const double drift = clip.run.results[23].t[0] - clip.run.results[0].t[0];
    // Clean motion over 23 steps is 69 pixels, and the result may miss it by 6.9. Smoothing that
    // flattened the clip would pass the jitter check but fail here.
    EXPECT_NEAR(drift, 3.0 * 23, 0.1 * 3.0 * 23);
}

// A perspective clip turning and nodding, each frame's pose fitted to its
// rows with a pixel of noise, as Pass 3 leaves it: Smooth Pose lowers the
// jitter and brings the rotations nearer the truth, not away from it.
TEST(TemporalStage, PerspectivePoseSmoothingMovesTowardsTheTruth) {
    for (int n : {32, 48}) {
        Clip clip(n, range(n), 0.0, false);
        clip.settings.mode.orthographic = false;
        clip.run.camera = {1280.0, 1280.0, 640.0, 360.0};
        clip.params = {{"smoothing", 2}};
        const VezModel& m = *head();
        // Seeded afresh for each clip length, so the noise is the same on every run and the
        // thresholds below are repeatable.
        std::mt19937 rng(5);
        std::normal_distribution<double> g(0.0, 1.0);
        std::vector<Eigen::Matrix3d> truth_R;
        double before = 0.0, jitter_before = 0.0;
        for (int f = 0; f < n; ++f) {
            const double a = f / double(n - 1);
            // The x component stays near pi, a half turn that brings the face round to the camera.
            // Yaw sweeps from -0.35 to 0.35 radians over the clip, with a small nod and roll on
            // top.
            const Eigen::Matrix3d R =
                rodrigues(Eigen::Vector3d(M_PI + 0.1 * std::sin(2 * M_PI * a), -0.35 + 0.7 * a, 0.07 * std::sin(M_PI * a)));
            const Eigen::Vector3d t(-0.25 + 0.05 * a, 0.1 - 0.02 * a, 1.2 * (1.0 - 0.07 * a));
            truth_R.push_back(R);
            FrameResult& r = clip.run.results[size_t(f)];
            // Clip left a joint wobble and an expression in the result. They have to be cleared
            // before the vertices are computed, or the head would change shape from frame to
            // frame.
            r.joints.assign(12, 0.0);
            r.expression.assign(383, 0.0);
            const auto V = solved_frame_vertices(m, clip.run.identity, r);
            Pass1Frame& pf = clip.run.frames[size_t(f)];
            // The constructor filled these with weak-perspective rows, which do not belong to this
            // camera.
            pf.vertex_ids.clear();
            pf.targets.clear();
            pf.weights.clear();
            std::vector<int32_t> ids;
            for (Eigen::Index v = 0; v < V.rows(); v += std::max<Eigen::Index>(1, V.rows() / 400)) {
                const Eigen::Vector3d C = R * V.row(v).transpose() + t;
                if ((R * V.row(v).transpose()).z() > 0.02) continue;  // the side facing the camera
                ids.push_back(int32_t(v));
                pf.vertex_ids.push_back(int32_t(v));
                pf.targets.push_back(1280.0 * C.x() / C.z() + 640.0 + g(rng));
                pf.targets.push_back(1280.0 * C.y() / C.z() + 360.0 + g(rng));
                pf.weights.push_back(1.0);
            }
            Eigen::MatrixXd P(Eigen::Index(ids.size()), 3), Q(Eigen::Index(ids.size()), 2);
            for (size_t i = 0; i < ids.size(); ++i) {
                P.row(Eigen::Index(i)) = V.row(ids[i]);
                Q(Eigen::Index(i), 0) = pf.targets[2 * i];
                Q(Eigen::Index(i), 1) = pf.targets[2 * i + 1];
            }
            // Starting the fit at the true pose means that what separates the result from the
            // truth comes from the row noise, not from a poor start.
            Eigen::Matrix3d Rf = R;
            Eigen::Vector3d tf = t;
            solve_pose(clip.run.camera, P, Q, Rf, tf, nullptr, 20, 1e-9, nullptr);
            rotation_to_row_major(Rf, r.R);
            r.t = {tf.x(), tf.y(), tf.z()};
        }
        // Mean angle in degrees between each true rotation and the current one. Results are read
        // through a reference, so the same call measures the raw poses before the stage and the
        // smoothed ones after it.
        auto rotation_error = [&] {
            double e = 0.0;
            for (int f = 0; f < n; ++f)
                e += logmap(truth_R[size_t(f)].transpose() * rotation_from_row_major(clip.run.results[size_t(f)].R))
                         .norm();
            return e / n * 180.0 / M_PI;
        };
        // Mean change between successive frame-to-frame rotations over the n - 2 inner frames. A
        // turn at constant speed gives 0; the true motion here speeds up and slows down a little,
        // so even a perfect result keeps some.
        auto rotation_jitter = [&] {
            double e = 0.0;
            for (int f = 1; f + 1 < n; ++f) {
                const Eigen::Matrix3d R0 = rotation_from_row_major(clip.run.results[size_t(f - 1)].R);
                const Eigen::Matrix3d R1 = rotation_from_row_major(clip.run.results[size_t(f)].R);
                const Eigen::Matrix3d R2 = rotation_from_row_major(clip.run.results[size_t(f + 1)].R);
                e += (logmap(R1.transpose() * R2) - logmap(R0.transpose() * R1)).norm();
            }
            return e / (n - 2);
        };
        before = rotation_error();
        jitter_before = rotation_jitter();
        ASSERT_EQ(run_temporal_stage(clip.run).status, OwnStageStatus::Done);
        EXPECT_LT(rotation_error(), before) << n;
        EXPECT_LT(rotation_jitter(), 0.7 * jitter_before) << n;
    }
}

// A failed fit is neither stored nor smoothed nor left valid.
TEST(TemporalStage, FailedFitsAreLeftOut) {
    Clip clip(8, range(8), 0.0, false);
    clip.params = {{"smoothing", 2}};
    // Three separate signs of failure: a reason on a pose whose numbers are fine, a not-a-number
    // offset, and an all-zero matrix beside a good offset. Each frame shows only one, so each
    // check has to work alone.
    clip.run.results[3].reason = "behind-camera";
    clip.run.results[5].t[0] = NAN;
    clip.run.results[6].R.fill(0.0);  // a frame no fit touched
    kx2test::LogCapture log;
    ASSERT_EQ(run_temporal_stage(clip.run).status, OwnStageStatus::Done);
    // The stage shortens run.solved itself, so whatever reads the list afterwards no longer meets
    // the failed frames.
    EXPECT_EQ(clip.run.solved, (std::vector<int>{0, 1, 2, 4, 7}));
    EXPECT_EQ(clip.run.frame_valid[3], 0);
    EXPECT_EQ(clip.run.frame_valid[5], 0);
    EXPECT_EQ(clip.run.frame_valid[6], 0);
    EXPECT_EQ(clip.records("kx2_raw_pose"), 5);
    RawPoseRecord raw;
    EXPECT_FALSE(read_raw_pose_record(clip.ctx, 3, raw, nullptr));
    // Frames 4 and 7 become neighbours of each other once 5 and 6 are dropped; a single bad value
    // let into the smoothing could spread to them.
    for (int f : clip.run.solved)
        for (double v : clip.run.results[size_t(f)].t) EXPECT_TRUE(std::isfinite(v)) << f;
    EXPECT_NE(log.text().find("Kadrix 2: 3 frame(s) left unsolved - their fit failed"), std::string::npos);
}

TEST(TemporalStage, NoSolvedFramesWritesNothing) {
    Clip clip(5, {}, 0.0, false);
    clip.params = {{"smoothing", 2}, {"smooth_expressions", 2}};
    kx2test::LogCapture log;
    ASSERT_EQ(run_temporal_stage(clip.run).status, OwnStageStatus::Done);
    // OFF is reported although both strengths are set, because nothing was solved. No trust
    // records are written either, unlike a partly solved clip, where unsolved frames get one.
    EXPECT_NE(log.text().find("Kadrix 2: temporal smoothing OFF (no valid frames)"), std::string::npos);
    EXPECT_EQ(log.text().find("Cauchy pose"), std::string::npos);
    EXPECT_EQ(clip.records("kx2_raw_pose"), 0);
    EXPECT_EQ(clip.records("kx2_expr_trust"), 0);
}

// The head joint is smoothed only for landmark-led runs; a frame with fewer
// than three joint values takes no part.
TEST(TemporalStage, HeadJointSmoothedOnLandmarkLedRuns) {
    for (const bool landmark : {false, true}) {
        Clip clip(12, range(12), 0.0, landmark);
        clip.params = {{"smoothing", 3}};
        // Two values only, so joint 3 does not exist on this frame. The sum below skips it for the
        // same reason, and the last check shows it comes through unchanged.
        clip.run.results[6].joints = {0.3, 0.3};
        const std::vector<FrameResult> before = clip.run.results;
        ASSERT_EQ(run_temporal_stage(clip.run).status, OwnStageStatus::Done);
        double change = 0;
        for (int f = 0; f < 12; ++f)
            if (f != 6) change += std::fabs(clip.run.results[size_t(f)].joints[3] - before[size_t(f)].joints[3]);
        // Tests both directions at once: the joints must move on a landmark-led run and must stay
        // put on the other.
        EXPECT_EQ(change > 1e-4, landmark);
        EXPECT_EQ(clip.run.results[6].joints, (std::vector<double>{0.3, 0.3}));
    }
}

TEST(TemporalStage, ExpressionSmoothingNeedsFiveFramesAndLeaves383Values) {
    std::vector<FrameResult> frames(7);
    // Values alternate between -1 and 1, and frame 2 is seven values too long to show when the
    // length is trimmed.
    for (size_t f = 0; f < frames.size(); ++f) frames[f].expression.assign(f == 2 ? 390 : 383, (f % 2) ? 1.0 : -1.0);
    std::vector<FrameResult> four = frames;
    apply_expression_smoothing(four, {0, 1, 2, 3}, 0.45);
    // Below five frames the call leaves everything as it was, even the length of 390.
    EXPECT_EQ(four[2].expression.size(), 390u);
    EXPECT_EQ(four[1].expression[0], 1.0);
    // 99 and -1 name no frame and are passed over, which still leaves seven, enough to smooth.
    apply_expression_smoothing(frames, {0, 1, 2, 3, 4, 5, 6, 99, -1}, 0.45);
    for (const FrameResult& f : frames) EXPECT_EQ(f.expression.size(), 383u);
    // Frame 3 started at 1 between neighbours at -1, so smoothing has to pull it below 1.
    EXPECT_LT(std::fabs(frames[3].expression[0]), 1.0);
    std::vector<FrameResult> off = frames;
    apply_expression_smoothing(off, {0, 1, 2, 3, 4, 5, 6}, 0.0);
    // A strength of zero returns the values bit for bit, not merely close.
    EXPECT_EQ(off[3].expression, frames[3].expression);
}

}  // namespace
}  // namespace kx2
