// Pose keyframes over the synthetic head: teeth push-back in the records and
// the six face-region points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "effect/records/analysis_records.h"
#include "effect/analysis/pose_keyframes.h"
#include "model/vez_model.h"
#include "tests/effect/analysis/synthetic_head.h"
#include "solve/sequence/teeth_back.h"
#include "src/memory_analysis_context.h"

namespace kx2 {
namespace {

const VezModel* head() { return synthetic_head(); }

std::vector<FrameResult> sequence() {
    std::vector<FrameResult> frames(3);
    for (int i = 0; i < 3; ++i) {
        FrameResult& f = frames[i];
        const double a = 0.1 * i, c = std::cos(a), s = std::sin(a);
        f.R = {c, 0, s, 0, 1, 0, -s, 0, c};
        f.t = {320.0 + 5 * i, 240.0, 900.0};
        f.expression.assign(383, 0.0);
        f.expression[0] = 0.5 * i;
        f.joints.assign(12, 0.0);
        f.joints[3] = 0.2;  // jaw-side joint open a little on every frame
    }
    return frames;
}

TEST(PoseKeyframesHead, FaceRegionWeightsFromTheModelGroups) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const FaceRegionWeights w = build_face_region_weights(*m);
    ASSERT_TRUE(w.valid);
    const size_t n = static_cast<size_t>(m->template_verts.rows());
    for (const auto* v : {&w.left_eye, &w.right_eye, &w.nose, &w.lips, &w.left_mouth, &w.right_mouth})
        EXPECT_EQ(v->size(), n);
    VezModel without;
    without.loaded = true;
    without.template_verts = m->template_verts;
    EXPECT_FALSE(build_face_region_weights(without).valid);
}

TEST(PoseKeyframesHead, RecordsCarryTeethAndPointsFollowTheMesh) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const std::vector<FrameResult> frames = sequence();
    const std::vector<double> identity(253, 0.0);
    hostweave::MemoryAnalysisContext ctx(640, 480, {});
    std::mutex mu;
    PoseKeyframeJob job;
    job.results = &frames;
    job.valid = {1, 1, 1};
    job.solved = {0, 1, 2};
    job.frame_count = 3;
    job.width = 640;
    job.height = 480;
    job.weak_perspective = true;
    job.identity = identity;
    job.model = m;
    job.model_mu = &mu;
    bool cancelled = false;
    write_pose_keyframes(ctx, job, cancelled);
    ASSERT_FALSE(cancelled);

    // The teeth push-back of the records is the sequence's own; the caller's
    // frames are not touched.
    std::vector<FrameResult> copy = frames;
    compute_teeth_back(*m, identity, copy, std::vector<bool>(3, true), 1);
    for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(frames[f].teeth_back_mm, 0.0);
        VezRecord rec;
        std::string err;
        ASSERT_TRUE(read_pose_record_checked(ctx, f, rec, &err)) << err;
        EXPECT_DOUBLE_EQ(rec.teeth_mm, copy[f].teeth_back_mm) << f;
    }

    // Each point is the weighted centroid of the posed mesh, scaled and offset.
    const FaceRegionWeights w = build_face_region_weights(*m);
    for (int f = 0; f < 3; ++f) {
        const std::vector<double> verts = vez_camera_verts_fr(*m, copy[f], identity, true);
        double W = 0, sx = 0, sy = 0;
        for (size_t i = 0; i < w.left_eye.size(); ++i) {
            if (w.left_eye[i] <= 0) continue;
            W += w.left_eye[i];
            sx += w.left_eye[i] * verts[3 * i];
            sy += w.left_eye[i] * verts[3 * i + 1];
        }
        ASSERT_GT(W, 0.0);
        const auto p = ctx.point_keys.at("left_eye_pos").at(f);
        EXPECT_NEAR(p.first, 100.0 * (900.0 * sx / W + frames[f].t[0]) / 640, 1e-9);
        EXPECT_NEAR(p.second, 100.0 * (900.0 * sy / W + 240.0) / 480, 1e-9);
        for (const char* id : {"right_eye_pos", "nose_pos", "lips_pos"}) EXPECT_EQ(ctx.point_keys.at(id).count(f), 1u) << id;
    }
}

TEST(PoseKeyframesHead, PerspectiveMeshIsTheRotatedMeshMoved) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    FrameResult f = sequence()[2];
    f.t = {0.01, -0.02, 0.6};
    const std::vector<double> identity(253, 0.0);
    const std::vector<double> rot = vez_camera_verts_fr(*m, f, identity, true);
    const std::vector<double> cam = vez_camera_verts_fr(*m, f, identity, false);
    ASSERT_EQ(rot.size(), cam.size());
    ASSERT_EQ(cam.size(), static_cast<size_t>(m->template_verts.rows()) * 3);
    for (size_t i = 0; i < cam.size(); i += 997) EXPECT_NEAR(cam[i], rot[i] + f.t[i % 3], 1e-12);
}

TEST(PoseKeyframesHead, EmptyVectorsAndShortIdentityAreSafe) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    std::vector<FrameResult> frames(2);
    for (FrameResult& f : frames) {
        f.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        f.t = {100, 100, 500};
    }
    frames[1].joints = {0.1, 0.2};  // fewer than one joint's worth past the first
    hostweave::MemoryAnalysisContext ctx(200, 200, {});
    PoseKeyframeJob job;
    job.results = &frames;
    job.valid = {1, 1};
    job.solved = {0, 1};
    job.frame_count = 2;
    job.width = job.height = 200;
    job.weak_perspective = true;
    job.identity = {0.1, 0.2};
    job.model = m;
    bool cancelled = false;
    write_pose_keyframes(ctx, job, cancelled);
    EXPECT_EQ(ctx.records.at("vez_data").size(), 2u);
    EXPECT_EQ(ctx.point_keys.at("nose_pos").size(), 2u);
    VezRecord rec;
    std::string err;
    ASSERT_TRUE(read_pose_record_checked(ctx, 1, rec, &err)) << err;
    EXPECT_EQ(rec.joints[1], 0.2);
    EXPECT_EQ(rec.joints[2], 0.0);
}

}  // namespace
}  // namespace kx2
