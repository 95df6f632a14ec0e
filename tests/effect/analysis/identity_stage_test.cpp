// The identity stage of the clip's own solve: keyframe choice, the fit over
// the synthetic head, the identity record, and a refused progress answer.
#include <gtest/gtest.h>

#include <cstring>

#include "../actions/log_capture.h"
#include "effect/analysis/identity_stage.h"
#include "own_path_clip.h"
#include "solve/identity_fits.h"
#include "solve/pipeline/clip_solve_steps.h"

namespace kx2 {
namespace {

using namespace kx2test;

// Runs the identity stage on synthetic clips whose true pose and shape are known, after checking
// the helpers that pick and label keyframes. Each stage test adjusts the run or its settings,
// calls run_identity_stage once per clip, then reads the results back from the run, the log and
// the stored record. The stage lists the valid frames in solved and spreads the keyframes over
// that list, so a keyframe is a position in solved and not a frame number. When dense keyframes
// are asked for, the redensify_frame hook is called for keyframes and can replace their rows.
TEST(IdentityKeyframes, CapSpreadAndLabel) {
    struct Cap {
        int n;
        bool landmark_led, a1_identity;
        int want;
    };
    // The cap grows with the clip length between 3 and 10, with 90 frames giving 6. A landmark-led
    // clip takes 10 whatever its length, unless the dense identity pass is on, which brings back
    // the rule by length.
    for (const Cap& c :
         {Cap{30, false, false, 3}, Cap{1000, false, false, 10}, Cap{30, true, false, 10}, Cap{1000, true, false, 10},
          Cap{30, true, true, 3}, Cap{90, false, false, 6}, Cap{0, false, false, 3}})
        EXPECT_EQ(identity_keyframe_max(c.n, c.landmark_led, c.a1_identity), c.want) << c.n;

    struct Spread {
        int count, k;
        std::vector<int32_t> want;
    };
    // The positions are evenly spaced with both ends included: 100 frames and 10 keys give a step
    // of 99 / 9 = 11. With fewer frames than keys each position appears once, without repeats.
    const Spread spreads[] = {
        {100, 10, {0, 11, 22, 33, 44, 55, 66, 77, 88, 99}},
        {5, 10, {0, 1, 2, 3, 4}},
        {10, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {7, 3, {0, 3, 6}},
        {4, 3, {0, 2, 3}},  // 1.5 rounds away from zero
        {1, 3, {0}},
        {0, 3, {}},
    };
    for (const Spread& s : spreads) EXPECT_EQ(spread_positions(s.count, s.k), s.want) << s.count << " " << s.k;

    // Labels count frames from 1 and go through the solved list: positions 0 and 3 of {3, 5, 9,
    // 20} are frames 3 and 20, shown as 4 and 21.
    EXPECT_EQ(keyframe_label({0, 11, 22}, {0, 1, 2}), "1,12,23");
    EXPECT_EQ(keyframe_label({3, 5, 9, 20}, {0, 3}), "4,21");
}

// Length of the difference relative to the length of the true vector. The loop runs over want, so
// got must be at least as long; the caller checks its size first. The floor of 1e-12 avoids
// dividing by zero when the truth is all zeros.
double identity_error(const std::vector<double>& got, const std::vector<double>& want) {
    double s = 0.0, n = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        s += (got[i] - want[i]) * (got[i] - want[i]);
        n += want[i] * want[i];
    }
    return std::sqrt(s / std::max(n, 1e-12));
}

TEST(IdentityStage, PerspectiveFitRecoversTheIdentityAndWritesTheRecord) {
    OwnClip clip(6, false, 11, 0.6, 0.0, 1);
    clip.run->frame_valid[2] = 0;  // not in the valid list
    std::vector<double> seen;
    clip.record_progress(seen);
    LogCapture log;
    const OwnStageResult r = run_identity_stage(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    EXPECT_EQ(clip.run->solved, (std::vector<int>{0, 1, 3, 4, 5}));
    // Positions 0, 2 and 4 in solved are frames 0, 3 and 5, because frame 2 was dropped. The log
    // line below shows them counted from 1 as 1, 4 and 6.
    EXPECT_EQ(clip.run->keyframes, (std::vector<int>{0, 2, 4}));  // KF_MAX 3 over 5 valid frames
    EXPECT_TRUE(log.has("Kadrix 2: identity over 3/5 keyframes [1,4,6] (KF_MAX=3, ")) << log.text();
    EXPECT_TRUE(log.has("Pass 2 - Identity Solve 1/8  rms=")) << log.text();
    EXPECT_TRUE(log.has("  K=1500,1500")) << log.text();
    ASSERT_EQ(clip.run->identity.size(), 253u);
    EXPECT_LT(identity_error(clip.run->identity, clip.truth.identity), 0.15);
    ASSERT_EQ(clip.run->identity_result.frames.size(), 3u);
    const int kf_frames[] = {0, 3, 5};
    for (int i = 0; i < 3; ++i) {
        const FrameResult& fr = clip.run->identity_result.frames[size_t(i)];
        const int k = kf_frames[i];
        // The norm of the matrix difference is about 1.41 times the angle in radians for small
        // angles, so 0.02 allows roughly 0.8 degrees.
        EXPECT_LT((rotation_from_row_major(fr.R) - clip.truth.R[size_t(k)]).norm(), 0.02) << k;
        EXPECT_NEAR(fr.t[2], clip.truth.t[size_t(k)].z(), 0.02) << k;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.front(), 0.72);
    // The stage reports inside its own share of the whole progress bar. The small slack absorbs
    // rounding at both ends.
    for (double v : seen) EXPECT_TRUE(v >= 0.72 - 1e-12 && v <= 0.84 + 1e-12) << v;

    const std::vector<uint8_t>& rec = clip.ctx.records["vez_identity"][0];
    // Two 4-byte fields and then 253 doubles: 8 + 253 * 8 = 2032 bytes.
    ASSERT_EQ(rec.size(), 2032u);
    // pad starts at 1 so that the zero expected below must have come from the record.
    uint32_t tag = 0, pad = 1;
    std::memcpy(&tag, rec.data(), 4);
    std::memcpy(&pad, rec.data() + 4, 4);
    EXPECT_EQ(tag, 0x49444E54u);
    EXPECT_EQ(pad, 0u);
    for (size_t i = 0; i < 253; ++i) {
        double v = 0.0;
        std::memcpy(&v, rec.data() + 8 + 8 * i, 8);
        // Exact equality holds because the doubles are stored in full, with no narrowing to float.
        EXPECT_EQ(v, clip.run->identity[i]) << i;
    }
}

// The orthographic fits take the weak-perspective solve with the run camera
// and weight 30 (Dense), or no camera and weight 10 (landmark-led), 30 with
// the dense keyframe pass.
TEST(IdentityStage, OrthographicFitsTakeTheirCameraAndWeights) {
    struct Case {
        bool landmark_led, a1_identity, camera;
        double reg;
    };
    for (const Case& c :
         {Case{false, false, true, 30.0}, Case{true, false, false, 10.0}, Case{true, true, false, 30.0}}) {
        OwnClip clip(4, true, 13, 0.6, 0.0, 4, true);
        clip.landmark_led(c.landmark_led);
        clip.settings.use_a1_identity = c.a1_identity;
        LogCapture log;
        const OwnStageResult r = run_identity_stage(*clip.run);
        ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
        EXPECT_TRUE(log.has("Pass 2 - Identity (ortho) 1/8  rms=")) << log.text();
        const std::vector<int>& keys = clip.run->keyframes;
        // With four valid frames, the landmark-led cap of 10 takes all four, while the cap of 3
        // picks positions 0, 2 and 3.
        ASSERT_EQ(keys.size(), c.landmark_led && !c.a1_identity ? 4u : 3u);
        std::vector<std::vector<int32_t>> kv;
        std::vector<Eigen::MatrixXd> kt;
        std::vector<std::vector<double>> kw;
        for (int k : keys) {
            const Pass1Frame& f = clip.run->frames[size_t(clip.run->solved[size_t(k)])];
            kv.push_back(f.vertex_ids);
            // targets holds x and y in turn for each vertex. Eigen stores by column unless told
            // otherwise, so without RowMajor the map would mix the two coordinates.
            kt.push_back(Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 2, Eigen::RowMajor>>(
                f.targets.data(), Eigen::Index(f.vertex_ids.size()), 2));
            kw.push_back(f.weights);
        }
        // The same solve is run directly on the rows of the stage's own keyframes. A wrong weight
        // or camera inside the stage would then show up as a different identity.
        const IdentityResult want =
            fit_joint_weak_persp(*clip.run->model, kv, kt, &kw, 8, c.reg, c.reg, c.camera ? &kPlateK : nullptr);
        // The match is exact, so the rows must reach the solver in the same order as in the stage.
        EXPECT_EQ(clip.run->identity, want.identity) << c.landmark_led << c.a1_identity;
        for (size_t i = 0; i < keys.size(); ++i) {
            const int k = clip.run->solved[size_t(keys[i])];
            EXPECT_LT((rotation_from_row_major(clip.run->identity_result.frames[i].R) - clip.truth.R[size_t(k)]).norm(),
                      0.05)
                << k;
        }
        EXPECT_EQ(clip.ctx.records["vez_identity"].size(), 1u);
    }
}

TEST(IdentityStage, NoValidFrameFailsAndARefusedAnswerWritesNothing) {
    {
        OwnClip clip(3, false);
        clip.run->frame_valid.assign(3, 0);
        const OwnStageResult r = run_identity_stage(*clip.run);
        EXPECT_EQ(r.status, OwnStageStatus::Failed);
        EXPECT_EQ(r.message, "Kadrix 2: no valid frames for identity");
    }
    for (int refuse_at : {0, 1, 3}) {
        OwnClip clip(3, false);
        int calls = 0;
        // The hook accepts the first refuse_at calls and refuses from then on: 0 refuses the very
        // first, 3 lets three through. This covers a stop at the start as well as one after some
        // progress.
        clip.ctx.progress_hook = [&](double) { return calls++ < refuse_at; };
        const OwnStageResult r = run_identity_stage(*clip.run);
        EXPECT_EQ(r.status, OwnStageStatus::Cancelled) << refuse_at;
        EXPECT_TRUE(r.message.empty());
        EXPECT_TRUE(clip.ctx.records.find("vez_identity") == clip.ctx.records.end()) << refuse_at;
        // A cancelled stage also leaves the run's identity empty, so no half-finished result is
        // left for a later step.
        EXPECT_TRUE(clip.run->identity.empty());
    }
}

TEST(IdentityStage, UseA1IdentityReprocessesKeyframesOnTheirSourceFrames) {
    OwnClip clip(3, false, 7, 0.0, 0.0, 4, true);
    clip.landmark_led(true);
    clip.settings.use_a1_identity = true;
    std::vector<int> redone;
    clip.run->redensify_frame = [&](OwnPathRun& run, int f, const uint8_t* bgr, int w, int h, const PersonBox& box) {
        EXPECT_NE(bgr, nullptr);
        EXPECT_EQ(w, kPlateW);
        EXPECT_EQ(h, kPlateH);
        // No subject is locked in this run, so the hook receives a box with no extent.
        EXPECT_EQ(box.x1, 0.f);
        redone.push_back(f);
        // The dense chain answers with twice the rows Pass 1 found (every
        // second visible vertex against every fourth).
        Pass1Frame& fr = run.frames[size_t(f)];
        // Clearing the frame first matters because the rows are appended below. Leftover Pass 1
        // rows would otherwise be mixed with the dense ones. The arrays run in parallel, with two
        // targets and one weight per vertex.
        fr = Pass1Frame();
        const std::vector<int32_t> vis = visible_skin(clip.truth, f);
        for (size_t i = 0; i < vis.size(); i += 2) {
            const int32_t v = vis[i];
            const Eigen::Vector2d u = project_persp(clip.truth, f, clip.truth.X[size_t(f)].row(v).transpose());
            fr.vertex_ids.push_back(v);
            fr.targets.push_back(u.x());
            fr.targets.push_back(u.y());
            fr.weights.push_back(1.0);
        }
    };
    LogCapture log;
    const OwnStageResult r = run_identity_stage(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    // Three valid frames under a cap of 3 make every frame a keyframe, and each is re-run once, in
    // order.
    EXPECT_EQ(redone, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(log.has("Kadrix 2: Use A1 Identity - re-processing 3 keyframe(s) with the dense A1 chain"));
    EXPECT_TRUE(log.has("keyframe re-densify done in ")) << log.text();
    EXPECT_FALSE(log.has("kept Sapiens-Only"));
    // A landmark-led clip would have a cap of 10, so the 3 here shows that the dense setting
    // changed the rule.
    EXPECT_TRUE(log.has("(KF_MAX=3, ")) << log.text();
}

// With a locked subject, keyframes where it was not tracked keep their Pass 1
// rows; the others are re-run inside the subject's box.
TEST(IdentityStage, UseA1IdentityKeepsUntrackedKeyframesOfALockedSubject) {
    OwnClip clip(3, false, 7, 0.0, 0.0, 4, true);
    clip.landmark_led(true);
    clip.settings.use_a1_identity = true;
    Kadrix2Plugin::InstanceData inst;
    inst.head_locked = true;
    clip.run->inst = &inst;
    clip.run->subject_tracked = {1, 0, 1};
    // The left edge differs by frame, so a box taken from the wrong frame would fail the check in
    // the hook.
    for (int f = 0; f < 3; ++f) clip.run->subject_boxes[size_t(f)] = PersonBox{100.f + f, 50.f, 900.f, 700.f};
    std::vector<int> redone;
    // This hook only records the call and leaves the rows as they are, so the fit still has Pass 1
    // rows for all three keyframes.
    clip.run->redensify_frame = [&](OwnPathRun&, int f, const uint8_t*, int, int, const PersonBox& box) {
        EXPECT_EQ(box.x0, 100.f + f);
        EXPECT_EQ(box.x1, 900.f);
        redone.push_back(f);
    };
    LogCapture log;
    const OwnStageResult r = run_identity_stage(*clip.run);
    ASSERT_EQ(r.status, OwnStageStatus::Done) << r.message;
    // Frame 1 was not tracked, so it is passed over here but stays a keyframe, and the log line
    // says that some kept their earlier rows.
    EXPECT_EQ(redone, (std::vector<int>{0, 2}));
    EXPECT_TRUE(log.has(" ms (some keyframe(s) kept Sapiens-Only correspondences - no Pass 1 lock)")) << log.text();
}

}  // namespace
}  // namespace kx2
