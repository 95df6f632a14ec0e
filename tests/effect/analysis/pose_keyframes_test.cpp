/*
 * Checks how solved head poses become animation keys: angle extraction from a rotation matrix, the
 * per-frame key and record writer, and the projection of face region centroids. The rotation
 * helpers build row-major matrices from degrees, and frame() packs one with an offset into a
 * FrameResult. A test puts those results behind a PoseKeyframeJob, runs the writer on an in-memory
 * context, then reads the context's key and record maps. The job holds only a pointer to the
 * results vector, so that vector has to outlive the call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "effect/records/analysis_records.h"
#include "effect/analysis/pose_keyframes.h"
#include "src/memory_analysis_context.h"

namespace kx2 {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Row-major, so the sine sits at index 2 and its negative at index 6: 30 degrees gives about
// {0.866, 0, 0.5, 0, 1, 0, -0.5, 0, 0.866}. With this sign a positive turn carries +z towards +x.
std::array<double, 9> rot_y(double deg) {
    const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a);
    return {c, 0, s, 0, 1, 0, -s, 0, c};
}
std::array<double, 9> rot_x(double deg) {
    const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a);
    return {1, 0, 0, 0, c, -s, 0, s, c};
}
std::array<double, 9> rot_z(double deg) {
    const double a = deg * kPi / 180, c = std::cos(a), s = std::sin(a);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}
// Plain a * b in row-major order, so applied to a column vector b acts first. Sums accumulate with
// +=, which needs r to start zeroed.
std::array<double, 9> mul(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    std::array<double, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return r;
}

FrameResult frame(const std::array<double, 9>& R, std::array<double, 3> t) {
    FrameResult f;
    f.R = R;
    f.t = t;
    f.expression.assign(383, 0.0);
    f.joints.assign(12, 0.0);
    return f;
}

TEST(PoseKeyframes, AnglesRecoverKnownRotations) {
    struct Case {
        double pitch, yaw, roll;
    };
    for (const Case& c : {Case{0, 30, 0}, Case{20, 0, 0}, Case{0, 0, -15}, Case{12, -40, 25}, Case{-70, 100, 170}}) {
        // The order yaw * pitch * roll is the convention pose_angles has to invert; swapping
        // factors would break the cases that mix angles. Pitch stays inside 90 degrees either way,
        // where the split is unique, while yaw 100 and roll 170 need the right quadrant. Angles
        // come back in radians.
        const PoseAngles a = pose_angles(mul(mul(rot_y(c.yaw), rot_x(c.pitch)), rot_z(c.roll)));
        EXPECT_NEAR(a.pitch * 180 / kPi, c.pitch, 1e-9);
        EXPECT_NEAR(a.yaw * 180 / kPi, c.yaw, 1e-9);
        EXPECT_NEAR(a.roll * 180 / kPi, c.roll, 1e-9);
    }
}

TEST(PoseKeyframes, WeakPerspectiveKeysOnTwoHundredByHundredPlate) {
    hostweave::MemoryAnalysisContext ctx(200, 100, {});
    // In weak perspective t holds a pixel offset and a scale, not a camera-space position. Here
    // (100, 50) on a 200 by 100 plate is 50 percent on both axes, and the scale key is the 2
    // itself.
    std::vector<FrameResult> results{frame({1, 0, 0, 0, 1, 0, 0, 0, 1}, {100, 50, 2})};
    PoseKeyframeJob job;
    job.results = &results;
    job.solved = {0};
    job.frame_count = 1;
    job.width = 200;
    job.height = 100;
    job.weak_perspective = true;
    // Starts true so the check below shows that a completed run clears the flag instead of leaving
    // the caller's value.
    bool cancelled = true;
    const auto sel = write_pose_keyframes(ctx, job, cancelled);
    EXPECT_FALSE(cancelled);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(ctx.point_keys.at("head_pos").at(0), std::make_pair(50.0, 50.0));
    EXPECT_EQ(ctx.float_keys.at("pitch").at(0), 0.0);
    EXPECT_EQ(ctx.float_keys.at("yaw").at(0), 0.0);
    EXPECT_EQ(ctx.float_keys.at("roll").at(0), 0.0);
    EXPECT_EQ(ctx.float_keys.at("scale").at(0), 2.0);
    VezRecord rec;
    std::string err;
    ASSERT_TRUE(read_pose_record_checked(ctx, 0, rec, &err)) << err;
    EXPECT_EQ(rec.t[2], 2.0);
}

TEST(PoseKeyframes, PerspectiveHeadPositionAndAngles) {
    hostweave::MemoryAnalysisContext ctx(1920, 1080, {});
    std::vector<FrameResult> results{frame(rot_y(30), {0.1, -0.05, 2}), frame(rot_x(20), {0, 0, 3})};
    PoseKeyframeJob job;
    job.results = &results;
    // Listed out of order on purpose: results are looked up by frame number, not by position in
    // this list, so the 30 degree yaw must still land on frame 0 and the 20 degree pitch on frame
    // 1.
    job.solved = {1, 0};
    job.frame_count = 2;
    job.width = 1920;
    job.height = 1080;
    job.camera = CameraK{1000, 1000, 960, 540};
    bool cancelled = false;
    write_pose_keyframes(ctx, job, cancelled);
    const auto hp = ctx.point_keys.at("head_pos").at(0);
    // Projection through the camera gives u = 1000 * 0.1 / 2 + 960 = 1010 and v = 1000 * -0.05 / 2
    // + 540 = 515, then each is turned into a percentage of the plate size. Y is not flipped.
    EXPECT_NEAR(hp.first, 1010.0 / 1920 * 100, 1e-9);
    EXPECT_NEAR(hp.second, 515.0 / 1080 * 100, 1e-9);
    EXPECT_NEAR(ctx.float_keys.at("yaw").at(0), 30.0, 1e-9);
    EXPECT_NEAR(ctx.float_keys.at("pitch").at(0), 0.0, 1e-9);
    EXPECT_NEAR(ctx.float_keys.at("pitch").at(1), 20.0, 1e-9);
    EXPECT_NEAR(ctx.float_keys.at("roll").at(1), 0.0, 1e-9);
    // In perspective the scale key carries the depth t[2].
    EXPECT_EQ(ctx.float_keys.at("scale").at(1), 3.0);
}

TEST(PoseKeyframes, ValidityFlagsLeaveGaps) {
    hostweave::MemoryAnalysisContext ctx(100, 100, {});
    std::vector<FrameResult> results(4, frame(rot_z(10), {10, 20, 1}));
    PoseKeyframeJob job;
    job.results = &results;
    job.valid = {1, 0, 0, 1};
    // With use_valid set, the flags choose the frames and the solved list stays empty. Frames 1
    // and 2 have usable results here, so only their zero flags keep them out.
    job.use_valid = true;
    job.frame_count = 4;
    job.width = job.height = 100;
    job.weak_perspective = true;
    bool cancelled = false;
    const auto sel = write_pose_keyframes(ctx, job, cancelled);
    const std::vector<std::pair<int, int>> want{{0, 0}, {3, 3}};
    EXPECT_EQ(sel, want);
    EXPECT_EQ(ctx.float_keys.at("roll").size(), 2u);
    EXPECT_EQ(ctx.records.at("vez_data").count(1), 0u);
    EXPECT_EQ(ctx.records.at("vez_data").count(3), 1u);
}

TEST(PoseKeyframes, RefusedProgressStopsButReturnsAllPairs) {
    hostweave::MemoryAnalysisContext ctx(100, 100, {});
    std::vector<FrameResult> results(5, frame(rot_z(0), {10, 20, 1}));
    int calls = 0;
    std::vector<double> seen;
    ctx.progress_hook = [&](double p) {
        seen.push_back(p);
        // The third call answers false. Progress is asked before a frame is stored, so frames 0
        // and 1 are written and frame 2 is not.
        return ++calls < 3;
    };
    PoseKeyframeJob job;
    job.results = &results;
    job.solved = {0, 1, 2, 3, 4};
    job.frame_count = 5;
    job.width = job.height = 100;
    job.weak_perspective = true;
    job.progress_from = 0.5;
    job.progress_to = 1.0;
    bool cancelled = false;
    const auto sel = write_pose_keyframes(ctx, job, cancelled);
    EXPECT_TRUE(cancelled);
    // The returned pairs describe the whole selection, not what was written before the stop: five
    // pairs against two stored records.
    EXPECT_EQ(sel.size(), 5u);
    EXPECT_EQ(ctx.records.at("vez_data").size(), 2u);
    EXPECT_EQ(ctx.float_keys.at("scale").size(), 2u);
    ASSERT_EQ(seen.size(), 3u);
    // Progress runs from 0.5 to 1.0 over five frames, so the second call reports 0.5 + 0.5 * 1 / 5
    // = 0.6.
    EXPECT_DOUBLE_EQ(seen[1], 0.6);
}

TEST(PoseKeyframes, FramesWithoutAResultAreNotRead) {
    hostweave::MemoryAnalysisContext ctx(100, 100, {});
    std::vector<FrameResult> results(2, frame(rot_z(0), {10, 20, 1}));
    PoseKeyframeJob job;
    job.results = &results;
    // Frame 5 is inside frame_count but past the end of the two results, and -1 is no frame at
    // all. Both must be dropped before results is indexed, leaving frame 1.
    job.solved = {1, 5, -1};
    job.frame_count = 6;
    job.width = job.height = 100;
    bool cancelled = false;
    const auto sel = write_pose_keyframes(ctx, job, cancelled);
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0].first, 1);
}

// A perspective depth that is zero, behind the camera, tiny or not finite
// places no head: neither head position nor scale is keyed, the angles are.
TEST(PoseKeyframes, UnusableDepthGetsNoHeadPositionOrScale) {
    for (double z : {0.0, -1.0, 1e-10, std::nan(""), static_cast<double>(INFINITY)}) {
        hostweave::MemoryAnalysisContext ctx(100, 100, {});
        // Frame 1 has a good depth of 2, which shows that a bad depth costs only its own frame's
        // keys and does not end the run.
        std::vector<FrameResult> results{frame(rot_z(10), {0.1, 0.1, z}), frame(rot_z(0), {0.1, 0.1, 2.0})};
        PoseKeyframeJob job;
        job.results = &results;
        job.solved = {0, 1};
        job.frame_count = 2;
        job.width = job.height = 100;
        job.camera = CameraK{100, 100, 50, 50};
        bool cancelled = false;
        write_pose_keyframes(ctx, job, cancelled);
        // Indexing with [] makes an empty map if the id was never keyed, so the count is 0 where
        // at() would throw.
        EXPECT_EQ(ctx.point_keys["head_pos"].count(0), 0u) << z;
        EXPECT_EQ(ctx.float_keys["scale"].count(0), 0u) << z;
        EXPECT_NEAR(ctx.float_keys.at("roll").at(0), 10.0, 1e-9) << z;
        EXPECT_EQ(ctx.point_keys["head_pos"].count(1), 1u) << z;
        EXPECT_EQ(ctx.float_keys["scale"].at(1), 2.0) << z;
    }
}

TEST(PoseKeyframes, FaceRegionPointsProjectWeightedCentroids) {
    hostweave::MemoryAnalysisContext ctx(200, 100, {});
    FaceRegionWeights w;
    w.valid = true;
    // Three vertices; left eye averages 0 and 1, the nose has too little weight.
    w.left_eye = {1, 1, 0};
    // Weights are normalised by their sum, so a lone weight of 2 gives vertex 2 itself, (-1, 1,
    // 4), and not twice its position.
    w.right_eye = {0, 0, 2};
    w.nose = {1e-10f, 0, 0};
    w.lips = {0, -1, 1};  // a negative weight takes no part
    w.left_mouth = {0, 0, 0};
    w.right_mouth = {0, 0, 0};
    const std::vector<double> verts{0, 0, 2, 2, 2, 2, -1, 1, 4};
    const double t[3] = {100, 50, 10};
    write_face_region_point2ds(ctx, 3, 200, 100, verts, true, t, CameraK{}, w);
    // The centroid of vertices 0 and 1 is (1, 1, 2). Scale 10 and offset (100, 50) put it at pixel
    // (110, 60), which is 55 and 60 percent of the plate.
    EXPECT_EQ(ctx.point_keys.at("left_eye_pos").at(3), std::make_pair(55.0, 60.0));
    EXPECT_EQ(ctx.point_keys.at("right_eye_pos").at(3), std::make_pair(45.0, 60.0));
    EXPECT_EQ(ctx.point_keys.at("lips_pos").at(3), std::make_pair(45.0, 60.0));
    EXPECT_EQ(ctx.point_keys.count("nose_pos"), 0u);
    EXPECT_EQ(ctx.point_keys.count("left_mouth_pos"), 0u);

    hostweave::MemoryAnalysisContext persp(200, 100, {});
    // The same t is passed, but perspective vertices are projected as they are: adding t would
    // move the centroid far from the expected (75, 100).
    write_face_region_point2ds(persp, 0, 200, 100, verts, false, t, CameraK{100, 100, 100, 50}, w);
    // Left eye centroid (1, 1, 2): u = 100 * 1 / 2 + 100 = 150, v = 100.
    EXPECT_EQ(persp.point_keys.at("left_eye_pos").at(0), std::make_pair(75.0, 100.0));
}

}  // namespace
}  // namespace kx2
