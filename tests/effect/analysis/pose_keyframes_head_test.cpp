// Pose keyframes over the synthetic head: teeth push-back in the records and
// the six face-region points.
#include <gtest/gtest.h>

#include <algorithm>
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

// A clip longer than two of the writer's mesh blocks, every frame posed
// differently, so that a point written from another frame's mesh shows.
std::vector<FrameResult> long_sequence(int n) {
    std::vector<FrameResult> frames(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        FrameResult& f = frames[static_cast<size_t>(i)];
        const double a = 0.02 * i - 0.4, c = std::cos(a), s = std::sin(a);
        f.R = {c, 0, s, 0, 1, 0, -s, 0, c};
        f.t = {300.0 + 3 * i, 250.0 - i, 880.0 + 2 * i};
        f.expression.assign(383, 0.0);
        f.expression[i % 383] = 0.3;
        f.expression[(7 * i) % 383] += 0.2;
        f.joints.assign(12, 0.0);
        f.joints[3] = 0.01 * (i % 9);
    }
    return frames;
}

// The same clip facing the camera (the mouth towards it).
std::vector<FrameResult> facing_sequence(int n) {
    std::vector<FrameResult> frames = long_sequence(n);
    for (FrameResult& f : frames)
        for (int c = 0; c < 3; ++c) {
            f.R[size_t(3 + c)] = -f.R[size_t(3 + c)];
            f.R[size_t(6 + c)] = -f.R[size_t(6 + c)];
        }
    return frames;
}

// The head with its upper teeth laid out as a flat plate 3 mm in front of the
// lips, so that facing frames need a push-back.
const VezModel* poking_head() {
    static std::unique_ptr<VezModel> m = [] {
        auto p = std::make_unique<VezModel>(*head());
        constexpr int kCols = 251, kUpperBegin = 15621, kUpperEnd = 17049;
        for (int v = kUpperBegin; v < kUpperEnd; ++v) {
            const int r = v / kCols, c = v % kCols;
            p->template_verts(v, 0) = (c - 125) * 0.00008;
            p->template_verts(v, 1) = 0.2375 + (r - 62) * 0.0015;
            p->template_verts(v, 2) = 0.090;
        }
        ++p->generation;
        return p;
    }();
    return m.get();
}

// The poking head whose posing weights are marked overridden: the teeth are
// posed on a private copy, so every frame's points come from its own mesh.
const VezModel* poking_head_overridden() {
    static std::unique_ptr<VezModel> m = [] {
        auto p = std::make_unique<VezModel>(*poking_head());
        p->head_weights_overridden = true;
        ++p->generation;
        return p;
    }();
    return m.get();
}

struct BlockCase {
    const char* name;
    bool use_valid;
    bool weak_perspective;
    int cancel_at;  // frame whose progress call refuses, -1 for none
    const VezModel* (*model)();
    bool facing;
};

// The points the writer keys match, bit for bit, those of each frame's own
// mesh written one frame after another (the teeth push-back applied first),
// across block bounds, with gaps in the frame list, in both camera models,
// with and without a push-back, from the rows the teeth pass kept and from
// meshes posed anew, and stop at a refused progress call in the middle of a
// block.
TEST(PoseKeyframesHead, PointsPosedInBlocksMatchFrameByFrame) {
    ASSERT_NE(head(), nullptr);
    const int block = pose_keyframe_mesh_block();
    ASSERT_GE(block, 1);
    const int n = 2 * block + 3;
    std::vector<double> identity(253, 0.0);
    identity[0] = 0.5;
    identity[9] = -0.3;
    const CameraK cam{1500, 1500, 320, 240};
    const BlockCase cases[] = {{"valid flags, weak", true, true, -1, head, false},
                               {"solved list, perspective", false, false, -1, head, false},
                               {"refused in the second block", true, true, block + block / 2 + 1, head, false},
                               {"pushed back, weak", true, true, -1, poking_head, true},
                               {"pushed back, solved list, perspective", false, false, -1, poking_head, true},
                               {"pushed back, overridden weights", true, false, -1, poking_head_overridden, true}};
    for (const BlockCase& bc : cases) {
        SCOPED_TRACE(bc.name);
        const VezModel* m = bc.model();
        const std::vector<FrameResult> frames = bc.facing ? facing_sequence(n) : long_sequence(n);
        const FaceRegionWeights w = build_face_region_weights(*m);
        ASSERT_TRUE(w.valid);
        PoseKeyframeJob job;
        job.results = &frames;
        job.use_valid = bc.use_valid;
        job.valid.assign(static_cast<size_t>(n), 1);
        job.valid[1] = job.valid[static_cast<size_t>(block)] = 0;  // gaps shift frames against list positions
        for (int f = 0; f < n; ++f)
            if (f % 5 != 2) job.solved.push_back(f);
        job.frame_count = n;
        job.width = 640;
        job.height = 480;
        job.weak_perspective = bc.weak_perspective;
        job.camera = cam;
        job.identity = identity;
        job.model = m;
        hostweave::MemoryAnalysisContext ctx(640, 480, {});
        int calls = 0;
        if (bc.cancel_at >= 0) ctx.progress_hook = [&](double) { return calls++ < bc.cancel_at; };
        bool cancelled = false;
        const std::vector<std::pair<int, int>> sel = write_pose_keyframes(ctx, job, cancelled);
        EXPECT_EQ(cancelled, bc.cancel_at >= 0);

        std::vector<FrameResult> copy = frames;
        std::vector<bool> mask(frames.size());
        for (size_t i = 0; i < mask.size(); ++i) mask[i] = job.valid[i] != 0;
        compute_teeth_back(*m, identity, copy, mask, 0);
        double most = 0.0;
        for (const FrameResult& fr : copy) most = std::max(most, fr.teeth_back_mm);
        if (bc.facing) EXPECT_GT(most, 0.0);
        hostweave::MemoryAnalysisContext ref(640, 480, {});
        const size_t written = bc.cancel_at >= 0 ? static_cast<size_t>(bc.cancel_at) : sel.size();
        ASSERT_LE(written, sel.size());
        for (size_t k = 0; k < written; ++k) {
            const FrameResult& fr = copy[static_cast<size_t>(sel[k].second)];
            write_face_region_point2ds(ref, sel[k].first, 640, 480,
                                       vez_camera_verts_fr(*m, fr, identity, bc.weak_perspective), bc.weak_perspective,
                                       fr.t.data(), cam, w);
        }
        ASSERT_EQ(ref.point_keys.size(), 6u);
        for (const auto& region : ref.point_keys) {
            const auto got = ctx.point_keys.find(region.first);
            ASSERT_NE(got, ctx.point_keys.end()) << region.first;
            EXPECT_EQ(got->second.size(), region.second.size()) << region.first;
            int differing = 0;
            for (const auto& key : region.second) {
                const auto g = got->second.find(key.first);
                differing += g == got->second.end() || g->second != key.second;
            }
            EXPECT_EQ(differing, 0) << region.first;
        }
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
