/*
 * Exercises the two writers that turn solved poses into host records: write_back_keyframes() for a
 * finished keyframe run and write_shared_solve_result() for a pipeline result. Both work against
 * an in-memory host whose records map the tests read back, partly through the record decoders.
 * Each fixture prepares an input that writes successfully, and a test then changes just the part
 * it is about. The plugin instance is the shared state to watch: a write may hand it the frame
 * cache, remember the locked subject and clear the lock and pick. Refusing a progress report
 * cancels a write midway, which shows what has been stored by then.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "effect/records/analysis_records.h"
#include "effect/analysis/keyframe_writeback.h"
#include "effect/analysis/shared_solve_writer.h"
#include "src/memory_analysis_context.h"
#include "zerirora/analyze_frame_cache.h"

namespace kx2 {
namespace {

// The x translation tells frames apart when records are read back. The second rms value, 1.25, is
// the one that reappears as the trust record's error term.
FrameResult posed(double tx) {
    FrameResult f;
    f.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    f.t = {tx, 20, 1.5};
    f.expression.assign(383, 0.0);
    f.expression[0] = 0.2;
    f.joints.assign(12, 0.0);
    f.rms = {3.0, 1.25};
    return f;
}

// One opaque 4 x 4 frame at index 0, which covers a run whose plate is also 4 x 4.
std::shared_ptr<AnalyzeFrameCache> cache_with_one_frame() {
    auto cache = std::make_shared<AnalyzeFrameCache>(1, 1ull << 24);
    std::vector<uint8_t> argb(4 * 4 * 4, 255);
    cache->StoreArgb(0, 4, 4, hostweave::SourceColorTransform::DisplayReferred, argb.data(), argb.size(), true);
    return cache;
}

// Every field that a released lock should reset starts away from its cleared value, so a reset
// that was skipped shows up. The x1 of 10 lets a test recognise the subject once it is copied to
// last_subject.
Kadrix2Plugin::InstanceData locked_instance() {
    Kadrix2Plugin::InstanceData inst;
    inst.head_locked = true;
    inst.locked_subject.x1 = 10;
    inst.pick_pending = true;
    inst.pick_hover = 2;
    inst.pick_candidates.resize(3);
    return inst;
}

struct Writeback : ::testing::Test {
    hostweave::MemoryAnalysisContext ctx{4, 4, {}};
    std::vector<FrameResult> results{posed(10), posed(11), posed(12)};
    KeyframeWritebackInput in;
    void SetUp() override {
        // Only a pointer is stored, so a test that edits results changes the input as well.
        in.results = &results;
        in.valid = {1, 1, 1};
        in.solved = {0, 1, 2};
        in.frame_count = 3;
        in.width = in.height = 100;
        in.orthographic = true;
        in.shelf_correction = true;
        in.shelf_ok = true;
        // A quarter turn about z. Its second entry is 1 where the identity has 0, so reading it
        // back proves that this matrix was stored.
        in.shelf_rotations.assign(2, {0, 1, 0, -1, 0, 0, 0, 0, 1});
        in.shelf_valid = {1, 0};  // frame 2 lies past the shelf list
    }
};

TEST_F(Writeback, ShelfRecordsOnlyWhereThePrepassHasThem) {
    EXPECT_EQ(write_back_keyframes(ctx, in), WritebackOutcome::Complete);
    // Three poses yield one shelf record: frame 0 is valid, frame 1 is flagged invalid and frame 2
    // has no entry. The pose records are unaffected and cover all three.
    ASSERT_EQ(ctx.records.at("vez_shelf_data").size(), 1u);
    std::array<double, 9> R;
    std::string err;
    ASSERT_TRUE(read_shelf_record(ctx, 0, R, &err)) << err;
    EXPECT_EQ(R[1], 1.0);
    EXPECT_EQ(ctx.records.at("vez_data").size(), 3u);

    hostweave::MemoryAnalysisContext skipped{4, 4, {}};
    // shelf_ok overrides the per-frame flags, which still mark frame 0 as valid. A fresh context
    // keeps the first write's records out of the check.
    in.shelf_ok = false;  // too few anchor frames
    write_back_keyframes(skipped, in);
    EXPECT_EQ(skipped.records.count("vez_shelf_data"), 0u);
}

TEST_F(Writeback, HandsOverCacheAndRetiresLock) {
    auto inst = locked_instance();
    in.instance = &inst;
    in.frame_cache = cache_with_one_frame();
    in.width = in.height = 4;  // the cached plate, fully covered
    int prepared = 0;
    in.prepare_zerirora = [&] { ++prepared; };
    ::setenv("KX2_ZERIRORA_PACKAGE_DIR", "", 1);  // set but empty still counts
    EXPECT_EQ(write_back_keyframes(ctx, in), WritebackOutcome::Complete);
    ::unsetenv("KX2_ZERIRORA_PACKAGE_DIR");
    // The instance shares the very same cache object, read atomically because the pointer is a
    // shared one.
    EXPECT_EQ(std::atomic_load(&inst.frame_cache), in.frame_cache);
    EXPECT_NE(inst.frame_cache_source_hash, 0u);
    EXPECT_EQ(prepared, 1);
    // The subject is remembered before the lock goes, so the next run can still find it.
    EXPECT_TRUE(inst.has_last_subject);
    EXPECT_EQ(inst.last_subject.x1, 10);
    EXPECT_FALSE(inst.head_locked);
    EXPECT_FALSE(inst.pick_pending);
    EXPECT_TRUE(inst.pick_candidates.empty());
    EXPECT_EQ(inst.pick_hover, -1);
}

// A cache without frames is not handed over, and the source hash of the earlier run stays. The
// package directory is set here, so the missing preparation is down to the empty cache.
TEST_F(Writeback, EmptyCacheStillRetiresLockButPreparesNothing) {
    auto inst = locked_instance();
    inst.frame_cache_source_hash = 77;  // from an earlier run
    in.instance = &inst;
    in.frame_cache = std::make_shared<AnalyzeFrameCache>(3, 1ull << 24);
    int prepared = 0;
    in.prepare_zerirora = [&] { ++prepared; };
    ::setenv("KX2_ZERIRORA_PACKAGE_DIR", "/tmp", 1);
    write_back_keyframes(ctx, in);
    ::unsetenv("KX2_ZERIRORA_PACKAGE_DIR");
    EXPECT_EQ(std::atomic_load(&inst.frame_cache), nullptr);
    EXPECT_EQ(inst.frame_cache_source_hash, 77u);
    EXPECT_EQ(prepared, 0);
    EXPECT_FALSE(inst.head_locked);
}

TEST_F(Writeback, CancelledWriteKeepsTheInstanceAsItWas) {
    auto inst = locked_instance();
    in.instance = &inst;
    in.frame_cache = cache_with_one_frame();
    int calls = 0;
    // Accepts the first report and refuses the second. The one pose record written by then is
    // kept, while cache, hash and lock are left alone.
    ctx.progress_hook = [&](double) { return ++calls < 2; };
    EXPECT_EQ(write_back_keyframes(ctx, in), WritebackOutcome::Cancelled);
    EXPECT_EQ(ctx.records.at("vez_data").size(), 1u);
    EXPECT_EQ(ctx.records.count("vez_shelf_data"), 0u);
    EXPECT_EQ(std::atomic_load(&inst.frame_cache), nullptr);
    EXPECT_EQ(inst.frame_cache_source_hash, 0u);
    EXPECT_TRUE(inst.head_locked);
}

// Frame 1 is left unsolved as a gap. Solved frames carry 10 + i as x translation, so frame 2 reads
// back as 12. The identity length is a parameter because an empty identity has to be refused.
SolvePipelineResult pipeline_result(size_t identity_size) {
    SolvePipelineResult r;
    r.ran = true;
    r.identity_fit.identity.assign(identity_size, 0.25);
    r.frames.resize(4);
    for (int i : {0, 2, 3}) {
        r.frames[i].solved = true;
        r.frames[i].result = posed(10 + i);
    }
    return r;
}

struct SharedWriter : ::testing::Test {
    hostweave::MemoryAnalysisContext ctx{4, 4, {}};
    SharedSolveWriter w;
    void SetUp() override {
        w.ctx = &ctx;
        w.frame_count = 4;
        w.width = w.height = 100;
        w.camera = CameraK{1000, 1000, 50, 50};
    }
};

TEST_F(SharedWriter, OrthographicDenseRun) {
    w.orthographic = true;
    auto inst = locked_instance();
    w.instance = &inst;
    ASSERT_EQ(write_shared_solve_result(w, pipeline_result(300), false), SharedWriteOutcome::Written);

    TrackCameraKind kind;
    CameraK K;
    std::string err;
    ASSERT_TRUE(decode_track_camera_record(ctx.records.at("vez_track_k").at(0), kind, K, &err));
    EXPECT_EQ(kind, TrackCameraKind::Ortho);
    std::vector<double> id;
    ASSERT_TRUE(decode_identity_record(ctx.records.at("vez_identity").at(0), id, &err));
    // The identity here has 300 values, more than the 253 of the other tests, and index 252 must
    // still read back.
    EXPECT_EQ(id[252], 0.25);

    EXPECT_EQ(ctx.records.count("kx2_body_kp"), 0u);  // neck mode off: no body track
    EXPECT_EQ(ctx.records.at("vez_data").size(), 3u);
    ASSERT_EQ(ctx.records.at("kx2_raw_pose").size(), 3u);
    RawPoseRecord raw;
    ASSERT_TRUE(read_raw_pose_record(ctx, 2, raw, &err)) << err;
    EXPECT_TRUE(raw.weak_perspective);
    EXPECT_EQ(raw.t[0], 12.0);
    // posed() sets no information values, yet the record starts with 1 and 0.
    EXPECT_EQ(raw.information[0], 1.0);
    EXPECT_EQ(raw.information[1], 0.0);
    EXPECT_EQ(raw.expression[0], 0.2);

    // Trust records exist for all four frames, unlike the pose records. The gap at frame 1 holds
    // -1 in both terms, which no real error could be, and frame 2 holds its rms of 1.25.
    ASSERT_EQ(ctx.records.at("kx2_expr_trust").size(), 4u);
    ExprTrustRecord t1, t2;
    ASSERT_TRUE(read_expr_trust_record(ctx, 1, t1, &err));
    EXPECT_EQ(t1.error_term, -1.0f);
    EXPECT_EQ(t1.coverage_term, -1.0f);
    ASSERT_TRUE(read_expr_trust_record(ctx, 2, t2, &err));
    EXPECT_EQ(t2.error_term, 1.25f);

    // The dense path leaves the lock to the run's exit.
    EXPECT_TRUE(inst.head_locked);
    EXPECT_TRUE(inst.has_last_subject);
    EXPECT_EQ(inst.pick_hover, 2);
}

TEST_F(SharedWriter, LandmarkRunWritesBodyKeypointsAndClearsLock) {
    auto inst = locked_instance();
    w.instance = &inst;
    w.body_track = true;
    w.neck_mode = NeckMode::ShoulderPlaced;
    // Each frame has 17 points as x, y pairs, hence 34 floats. The driver's 5.0 differs from the
    // pipeline's 8.0 to show which one is written.
    w.body_points.assign(4, std::vector<float>(34, 5.0f));
    w.body_scores.assign(4, std::vector<float>(17, 0.1f));
    int weights_on = 0;
    w.pin_weights_on = [&] { ++weights_on; };
    auto r = pipeline_result(253);
    r.body_data.assign(4, std::vector<float>(34, 8.0f));
    // Frame 1 counts as not observed. Shoulder scores at 5 and 6 follow this flag instead of the
    // driver's 0.1, becoming 1 or 0, while other scores such as index 4 pass through.
    r.body_valid = {1, 0, 1, 1};
    ASSERT_EQ(write_shared_solve_result(w, r, true), SharedWriteOutcome::Written);
    EXPECT_EQ(weights_on, 1);
    ASSERT_EQ(ctx.records.at("kx2_body_kp").size(), 4u);
    BodyKeypointsRecord b0, b1;
    std::string err;
    ASSERT_TRUE(read_body_keypoints_record(ctx, 0, b0, &err)) << err;
    EXPECT_EQ(b0.points[0], 8.0f);    // the pipeline's positions replace the driver's
    EXPECT_EQ(b0.scores[5], 1.0f);    // observed, low shoulder score raised
    EXPECT_EQ(b0.scores[4], 0.1f);
    ASSERT_TRUE(read_body_keypoints_record(ctx, 1, b1, &err));
    EXPECT_EQ(b1.scores[6], 0.0f);    // not observed
    // Frame 1 is a gap on the landmark path: no pose record there.
    EXPECT_EQ(ctx.records.at("vez_data").count(1), 0u);
    EXPECT_FALSE(inst.head_locked);
    EXPECT_TRUE(inst.has_last_subject);
    EXPECT_EQ(inst.pick_hover, -1);
}

TEST_F(SharedWriter, CancelAndRefusal) {
    int calls = 0;
    // The second report is refused, after the identity was stored but before raw poses and trust
    // records.
    ctx.progress_hook = [&](double) { return ++calls < 2; };
    EXPECT_EQ(write_shared_solve_result(w, pipeline_result(253), false), SharedWriteOutcome::Cancelled);
    EXPECT_EQ(ctx.records.count("vez_identity"), 1u);
    EXPECT_EQ(ctx.records.count("kx2_raw_pose"), 0u);
    EXPECT_EQ(ctx.records.count("kx2_expr_trust"), 0u);

    // A new context has no progress hook, so neither result below can come from a cancel.
    hostweave::MemoryAnalysisContext other{4, 4, {}};
    w.ctx = &other;
    SolvePipelineResult not_ran = pipeline_result(253);
    // Identity and frames are complete here, so the ran flag alone causes the refusal. The next
    // call is the reverse, a pipeline that ran but has no identity. Both are turned down before
    // anything is written.
    not_ran.ran = false;
    EXPECT_EQ(write_shared_solve_result(w, not_ran, false), SharedWriteOutcome::Refused);
    EXPECT_EQ(write_shared_solve_result(w, pipeline_result(0), false), SharedWriteOutcome::Refused);
    EXPECT_TRUE(other.records.empty());
}

}  // namespace
}  // namespace kx2
