// Pass 3 of the clip's own solve over the synthetic head: each frame's pose
// recovered under both cameras, serial and threaded, the start results,
// the configuration it builds, and a refused progress answer.
#include <gtest/gtest.h>

#include "../actions/log_capture.h"
#include "effect/analysis/pass3_stage.h"
#include "own_path_clip.h"
#include "inference/engine.h"
#include "solve/pipeline/clip_solve_steps.h"
#include "solve/pipeline/solve_model_data.h"

namespace kx2 {
namespace {

using namespace kx2test;

TEST(Pass3Pieces, FacialMovementStartKeyframeAndConfig) {
    const std::pair<int, double> factors[] = {{0, 0.0}, {1, 1.0}, {2, 5.0}, {3, 10.0}, {4, 25.0}, {7, 1.0}, {-1, 1.0}};
    for (const auto& c : factors) EXPECT_EQ(facial_movement_factor(c.first), c.second) << c.first;

    struct Start {
        std::vector<int> keys;
        int frame, want;
    };
    const Start starts[] = {
        {{0, 10, 20}, 10, 1},                        // its own keyframe
        {{0, 10, 20}, 14, 1}, {{0, 10, 20}, 15, 1},  // equal distance: the earlier in the list
        {{20, 10, 0}, 15, 0},                        // ... whatever its frame number
        {{0, 10, 20}, 16, 2}, {{5}, 100, 0},        {{}, 3, -1},
    };
    for (const Start& s : starts) EXPECT_EQ(start_keyframe(s.keys, s.frame), s.want) << s.frame;

    const SolverConfig c2 = per_frame_fit_config(2, 5.0), c1 = per_frame_fit_config(1, 0.0),
                       c0 = per_frame_fit_config(0, 1.0);
    EXPECT_EQ(c2.free_joints, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(c1.free_joints, (std::vector<int32_t>{1}));
    EXPECT_TRUE(c0.free_joints.empty());
    EXPECT_EQ(c2.expr_damping, 5.0);
    EXPECT_EQ(c1.expr_damping, 0.0);
    EXPECT_EQ(c2.ref_rotation_weight, 0.05);
    EXPECT_EQ(c1.ref_rotation_weight, 0.0);
    for (const SolverConfig* c : {&c2, &c1, &c0}) {
        EXPECT_EQ(c->joint_prior, 0.001);
        EXPECT_EQ(c->joint_damping, 0.01);
        EXPECT_EQ(c->iterations, 8);
        EXPECT_EQ(c->joint_steps, 3);
        EXPECT_EQ(c->pose_iterations, 6);
        EXPECT_TRUE(c->neck_pivot);
        EXPECT_EQ(c->corr_max_dist, 0.012);
        EXPECT_EQ(c->corr_max_count, 60000);
        EXPECT_FALSE(c->drop_occluders || c->drop_hair);
        EXPECT_EQ(c->off_face_factor, 0.1);
    }
}

void expect_poses(const OwnClip& clip, double rot_tol, double t_tol) {
    for (int f : clip.run->solved) {
        const FrameResult& r = clip.run->results[size_t(f)];
        EXPECT_LT((rotation_from_row_major(r.R) - clip.truth.R[size_t(f)]).norm(), rot_tol) << f;
        const Eigen::Vector3d t = clip.weak ? clip.truth.weak[size_t(f)] : clip.truth.t[size_t(f)];
        const double tol = clip.weak ? t_tol * t.z() : t_tol;
        EXPECT_NEAR(r.t[2], t.z(), tol) << f;
        if (!clip.weak) {
            EXPECT_NEAR(r.t[0], t.x(), t_tol) << f;
            EXPECT_NEAR(r.t[1], t.y(), t_tol) << f;
        }
    }
}

// RMS pixel distance of the solved mesh's rows from their targets.
double reprojection_rms(const OwnClip& clip, int f) {
    const FrameResult& r = clip.run->results[size_t(f)];
    const VezModel::MatX3d P = camera_verts(*clip.run->model, r, clip.run->identity, false);
    const Pass1Frame& p1 = clip.run->frames[size_t(f)];
    double se = 0.0;
    for (size_t i = 0; i < p1.vertex_ids.size(); ++i) {
        const Eigen::RowVector3d X = P.row(p1.vertex_ids[i]);
        const double u = kPlateK.fx * X.x() / X.z() + kPlateK.cx, v = kPlateK.fy * X.y() / X.z() + kPlateK.cy;
        se += (u - p1.targets[2 * i]) * (u - p1.targets[2 * i]) +
              (v - p1.targets[2 * i + 1]) * (v - p1.targets[2 * i + 1]);
    }
    return std::sqrt(se / std::max<size_t>(1, p1.vertex_ids.size()));
}

TEST(Pass3Stage, PerspectiveThreadedRecoversEveryPose) {
    OwnClip clip(5, false, 21, 0.5, 0.0, 2);
    clip.settings.solver = 1;
    known_identity(clip, {0, 2, 4});
    std::vector<double> seen;
    clip.record_progress(seen);
    LogCapture log;
    const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    expect_poses(clip, 0.01, 0.005);
    EXPECT_TRUE(log.has("Kadrix 2: Pass 3 - joints + sil on 5 frames, ")) << log.text();
    EXPECT_TRUE(log.has("Pass 3 - 1/5  tz=")) << log.text();
    EXPECT_TRUE(log.has("Pass 3 - 4/5  tz="));
    EXPECT_TRUE(log.has("Pass 3 - 5/5  tz="));
    EXPECT_FALSE(log.has("Pass 3 - 3/5  tz="));  // odd counts past the first are not logged
    EXPECT_TRUE(log.has("Kadrix 2: Pass 3 done in ")) << log.text();
    EXPECT_EQ(clip.run->pass3_config.free_joints, (std::vector<int32_t>{1}));
    for (int f : clip.run->solved) EXPECT_LT(reprojection_rms(clip, f), 0.05) << f;
    ASSERT_FALSE(seen.empty());
    for (double v : seen) EXPECT_TRUE(v >= 0.84 - 1e-12 && v <= 0.97 + 1e-12) << v;
}

// With all three joints free the pose rows are the rigid vertices and the
// root rotation is drawn towards the frame's own rigid pose, so the fit
// lands within a pixel or so rather than exactly.
TEST(Pass3Stage, PerspectiveWithAllJointsLandsTheMesh) {
    OwnClip clip(3, false, 22, 0.5, 0.0, 2);
    known_identity(clip, {0, 2});
    const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    EXPECT_EQ(clip.run->pass3_config.free_joints, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(clip.run->pass3_config.ref_rotation_weight, 0.05);
    expect_poses(clip, 0.03, 0.01);
    for (int f : clip.run->solved) EXPECT_LT(reprojection_rms(clip, f), 1.5) << f;
}

// A clip whose neck stays at rest while the head turns through 28 degrees:
// with all three neck joints free the keyed root rotation must carry the
// whole turn (not drift towards the keyframes' mean and leave the rest to
// the neck), and the posed head must land on its rows.
TEST(Pass3Stage, AllJointsLeaveARestingNeckAtRest) {
    OwnClip clip(5, false, 23, 0.5, 0.0, 2);
    known_identity(clip, {0, 2, 4});
    const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    for (int f : clip.run->solved) {
        const FrameResult& fr = clip.run->results[size_t(f)];
        const double root_deg =
            logmap(clip.truth.R[size_t(f)].transpose() * rotation_from_row_major(fr.R)).norm() * 180.0 / M_PI;
        EXPECT_LT(root_deg, 1.0) << f;
        double neck = 0.0;
        for (size_t i = 3; i < fr.joints.size() && i < 12; ++i) neck = std::max(neck, std::abs(fr.joints[i]));
        EXPECT_LT(neck * 180.0 / M_PI, 1.0) << f;
        EXPECT_LT(reprojection_rms(clip, f), 0.5) << f;
    }
}

// Pass 1's cached depth maps seed the fits (the depth network counts as
// loaded; nothing runs it), and head masks narrower than the head add
// silhouette rows whose refit must not spoil the pose. Depth maps waiting in
// the run's file-mapped spill give the very same results.
TEST(Pass3Stage, DepthSeedAndSilhouetteFromPass1Maps) {
    load_test_sil_list();
    std::vector<FrameResult> first;
    for (bool spilled : {false, true}) {
        OwnClip clip(3, false, 24, 0.3, 0.0, 2);
        known_identity(clip, {0, 2});
        for (int k = 0; k < 3; ++k) {
            std::vector<float> depth;
            Kx2EngineResult er = dense_frame(clip.truth, k, &depth);
            Pass1Frame& f = clip.run->frames[size_t(k)];
            std::vector<float> mask = er.predictions[0].mask;
            f.mask_width = f.mask_height = 518;
            // The mask misses the head's left third, so the projected head
            // spills out of it there.
            for (size_t p = 0; p < mask.size(); ++p)
                if (p % 518 < 170) mask[p] = 0.f;
            f.head_mask = mask;
            if (spilled) {
                ASSERT_TRUE(clip.run->depth_spill && clip.run->depth_spill->store(k, depth));
                f.depth_spilled = true;
                std::vector<float> back;
                ASSERT_TRUE(pass1_depth(*clip.run, k, back));
                EXPECT_EQ(back, depth);
            } else {
                f.depth = std::move(depth);
            }
        }
        // A crop without width is not tried for a seed.
        clip.run->frames[1].crop = {300.0, 100.0, 300.0, 618.0};
        Kx2Engine engine;
        engine.da3_loaded = true;
        clip.run->engine = &engine;
        LogCapture log;
        const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
        ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
        EXPECT_TRUE(log.has("Kadrix 2: DEPTH_SEED -- 2/2 frames seeded (DA3-BASE, cached from Pass 1), ")) << log.text();
        EXPECT_TRUE(log.has("sil first-frame pulls=")) << log.text();
        EXPECT_FALSE(log.has("sil first-frame pulls=0 ")) << log.text();
        expect_poses(clip, 0.03, 0.01);
        for (int f : clip.run->solved) EXPECT_LT(reprojection_rms(clip, f), 1.5) << f;
        if (!spilled) {
            first = clip.run->results;
            continue;
        }
        ASSERT_EQ(clip.run->results.size(), first.size());
        for (size_t f = 0; f < first.size(); ++f) {
            EXPECT_EQ(clip.run->results[f].R, first[f].R) << f;
            EXPECT_EQ(clip.run->results[f].t, first[f].t) << f;
            EXPECT_EQ(clip.run->results[f].expression, first[f].expression) << f;
        }
    }
}

TEST(Pass3Stage, WeakPerspectiveLandmarkLedChainsSerially) {
    OwnClip clip(4, true, 23, 0.5, 0.0, 2);
    clip.landmark_led(true);
    clip.settings.solver = 1;
    known_identity(clip, {0, 3});
    std::vector<double> seen;
    clip.record_progress(seen);
    LogCapture log;
    const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    expect_poses(clip, 0.01, 0.005);
    for (int f : clip.run->solved) EXPECT_NEAR(clip.run->results[size_t(f)].t[0], clip.truth.weak[size_t(f)].x(), 1.0);
    EXPECT_TRUE(log.has("Pass 3 - frame 1 (1/4)  rows=")) << log.text();
    EXPECT_TRUE(log.has("Pass 3 - frame 4 (4/4)  rows="));
    // Before each frame, in order, from the identity's end.
    ASSERT_EQ(seen.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(seen[size_t(i)], 0.95 + (0.99 - 0.95) * i / 4.0);
}

TEST(Pass3Stage, FramesWithoutRowsKeepTheirStartResult) {
    OwnClip clip(6, false, 25, 0.0, 0.0, 3);
    clip.settings.solver = 0;
    known_identity(clip, {0, 4});
    clip.run->frames[4] = Pass1Frame();  // a keyframe: its own result
    clip.run->frames[2] = Pass1Frame();  // two from either keyframe: the first listed
    clip.run->frames[3] = Pass1Frame();  // nearer the second
    LogCapture log;
    const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    EXPECT_TRUE(log.has("Kadrix 2: Pass 3 - expr/pose + sil on 6 frames, ")) << log.text();
    EXPECT_TRUE(clip.run->pass3_config.free_joints.empty());
    const auto& id = clip.run->identity_result.frames;
    EXPECT_EQ(clip.run->results[4].R, id[1].R);
    EXPECT_EQ(clip.run->results[4].t, id[1].t);
    EXPECT_EQ(clip.run->results[2].t, id[0].t);
    EXPECT_EQ(clip.run->results[3].t, id[1].t);
    for (int f : {0, 1, 5}) {
        EXPECT_LT((rotation_from_row_major(clip.run->results[size_t(f)].R) - clip.truth.R[size_t(f)]).norm(), 0.01)
            << f;
        EXPECT_NEAR(clip.run->results[size_t(f)].t[2], clip.truth.t[size_t(f)].z(), 0.005) << f;
    }
}

TEST(Pass3Stage, OneSolvedFrameTakesOneWorkerAndOneLine) {
    OwnClip clip(1, true, 28, 0.0, 0.0, 4);
    known_identity(clip, {0});
    LogCapture log;
    ASSERT_EQ(run_shelf_depth_pass3(*clip.run).status, OwnStageStatus::Done);
    EXPECT_TRUE(log.has("Kadrix 2: Pass 3 - joints + sil on 1 frames, 1 workers (JOINT_WARM=0, ")) << log.text();
    EXPECT_TRUE(log.has("Pass 3 - 1/1  tz="));
    expect_poses(clip, 0.01, 0.005);
}

TEST(Pass3Stage, ARefusedProgressAnswerEndsTheRun) {
    for (bool landmark_led : {false, true}) {
        OwnClip clip(3, !landmark_led ? false : true, 27, 0.0, 0.0, 4);
        clip.landmark_led(landmark_led);
        known_identity(clip, {0});
        clip.ctx.progress_hook = [](double) { return false; };
        LogCapture log;
        const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
        EXPECT_EQ(r.status, OwnStageStatus::Cancelled) << landmark_led;
        EXPECT_TRUE(r.message.empty());
        EXPECT_FALSE(log.has("Kadrix 2: Pass 3 done in "));
        EXPECT_TRUE(clip.ctx.records.empty());
    }
}

TEST(Pass3Stage, ShelfCorrectionWithoutThePointMapNetworkIsSkipped) {
    OwnClip clip(2, true, 29, 0.0, 0.0, 4);
    clip.landmark_led(true);
    clip.settings.shelf_correction = true;
    known_identity(clip, {0});
    LogCapture log;
    const OwnStageResult r = run_shelf_depth_pass3(*clip.run);
    EXPECT_EQ(r.status, OwnStageStatus::Done);
    EXPECT_TRUE(
        log.has("Kadrix 2: Shelf Correction requires sapiens2_pointmap_0.4b_ts.onnx (Sapiens2-pointmap), "
                "which failed to load -- see the log above for why. Skipping the pre-pass."))
        << log.text();
    EXPECT_FALSE(clip.run->shelf_ok);
}

}  // namespace
}  // namespace kx2
