/*
 * Takes a head pose to pixels and back again. The projector maps camera-space points to pixels,
 * camera_verts poses the model's vertices, and solve moves the pose, and if asked the identity
 * coefficients, until chosen vertices land on their pixel targets. Many solve tests project a
 * known pose through targets_for, so the right answer is known beforehand; pin_targets instead
 * derives targets from a drawn frame and a pin record. The tests share one head model, loaded on
 * first use, and work on a copy when they need to change it.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "model/vez_model.h"
#include "pins/pin_pose_solve.h"
#include "pins/pin_pose_state.h"
#include "pins/pin_set.h"
#include "pins/view_frame.h"
#include "model/rotation.h"

using namespace kx2::pins;
using kx2::VezModel;

namespace {

// The static is set up once, on the first call. A failed load is kept as null and not tried again:
// the error text is reported in the first test that asks, and later ones stop at their own null
// check.
const VezModel* head() {
    static std::unique_ptr<VezModel> m = [] {
        auto p = std::make_unique<VezModel>();
        const char* dir = std::getenv("KX2_FIXTURE_DIR");
        std::string err;
        if (!p->load(std::string(dir ? dir : "fixtures") + "/vez_head.npz", &err)) {
            ADD_FAILURE() << err;
            return std::unique_ptr<VezModel>();
        }
        return p;
    }();
    return m.get();
}

Eigen::VectorXd zero_identity() { return Eigen::VectorXd::Zero(kx2::kVezIdentity); }

// Puts the head 0.6 m along +z, in front of the camera, with no rotation. In perspective a point
// needs positive depth to project normally.
PoseState facing_camera() {
    PoseState s;
    s.t = Eigen::Vector3d(0.0, 0.0, 0.6);
    return s;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(PinProjector, MakeProjectorTable) {
    struct Case {
        int w, h;
        double aspect;
        double f, cx, cy, a;
    };
    // The expected focal length is the larger of width times aspect and height: 960 * 2 = 1920
    // beats 1080, and 200 beats 100. The centre is half the widened width, 960 * 2 / 2 = 960. An
    // aspect of zero, below zero or NaN counts as 1.
    const Case cases[] = {
        {1920, 1080, 1.0, 1920, 960, 540, 1.0},
        {960, 1080, 2.0, 1920, 960, 540, 2.0},
        {100, 200, 0.0, 200, 50, 100, 1.0},
        {100, 200, -3.0, 200, 50, 100, 1.0},
        {100, 200, kNaN, 200, 50, 100, 1.0},
    };
    for (const Case& c : cases) {
        const Projector p = make_projector(c.w, c.h, c.aspect, nullptr, false);
        EXPECT_EQ(p.fx, c.f);
        EXPECT_EQ(p.fy, c.f);
        EXPECT_EQ(p.cx, c.cx);
        EXPECT_EQ(p.cy, c.cy);
        EXPECT_EQ(p.aspect, c.a);
        // A point on the axis must land in the middle of the stored image. For the 960-wide case
        // the centre of 960 is divided by the aspect of 2, giving 480.
        const Eigen::Vector2d axis = p.project(Eigen::Vector3d(0, 0, 3), Eigen::Vector3d::Zero());
        EXPECT_DOUBLE_EQ(axis.x(), c.w / 2.0);
        EXPECT_DOUBLE_EQ(axis.y(), c.h / 2.0);
    }
    // When intrinsics are passed in, focal lengths and centre come from them and the image size no
    // longer decides.
    const kx2::CameraK K{1000, 1100, 300, 200};
    const Projector pk = make_projector(640, 480, 1.0, &K, true);
    EXPECT_TRUE(pk.ortho);
    EXPECT_EQ(pk.fx, 1000);
    EXPECT_EQ(pk.cy, 200);
}

TEST(PinProjector, ProjectionDerivativeAndClamp) {
    Projector p = make_projector(1920, 1080, 1.5, nullptr, false);
    const Eigen::Vector3d t(0, 0, 0.5), q(0.03, -0.02, 0.45);
    const auto J = p.jacobian(q, t);
    for (int c = 0; c < 3; ++c) {
        Eigen::Vector3d a = q, b = q;
        // Central difference: a step of 1e-6 to each side, hence the division by 2e-6. The
        // tolerance is 0.1 % of the entry plus 1e-6, because some entries of the derivative are
        // zero.
        a[c] += 1e-6;
        b[c] -= 1e-6;
        const Eigen::Vector2d num = (p.project(a, t) - p.project(b, t)) / 2e-6;
        EXPECT_NEAR(num.x(), J(0, c), 1e-3 * std::abs(J(0, c)) + 1e-6);
        EXPECT_NEAR(num.y(), J(1, c), 1e-3 * std::abs(J(1, c)) + 1e-6);
    }
    // Depth is the point's own z, as perspective points already include t. At or behind the camera
    // it is clamped to a small positive number: unclamped, z = -1 would give about 941 px, while
    // the clamp keeps u.x large, positive and finite.
    for (double z : {0.0, -1.0}) {
        const Eigen::Vector2d u = p.project(Eigen::Vector3d(0.01, 0.01, z), t);
        EXPECT_TRUE(u.allFinite());
        EXPECT_GT(u.x(), 1e5);
        EXPECT_TRUE(p.jacobian(Eigen::Vector3d(0.01, 0.01, z), t).allFinite());
    }
    // Weak perspective ignores intrinsics and aspect.
    Projector w = p;
    w.ortho = true;
    // Here t holds a pixel shift in x and y and a scale in z: 1000 * 0.1 + 100 = 200 and 1000 *
    // 0.2 + 50 = 250. The point's depth of 9 plays no part.
    const Eigen::Vector3d wt(100, 50, 1000);
    const Eigen::Vector2d u = w.project(Eigen::Vector3d(0.1, 0.2, 9), wt);
    EXPECT_DOUBLE_EQ(u.x(), 200);
    EXPECT_DOUBLE_EQ(u.y(), 250);
    Eigen::Matrix<double, 2, 3> expect;
    expect << 1000, 0, 0, 0, 1000, 0;
    EXPECT_EQ(w.jacobian(Eigen::Vector3d(5, 5, 5), wt), expect);
}

TEST(PinPose, DefaultStateAndCameraVertices) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const PoseState s;
    EXPECT_EQ(s.R, Eigen::Matrix3d::Identity());
    EXPECT_EQ(s.expr.size(), 383);
    EXPECT_EQ(s.joints.rows(), 4);
    EXPECT_EQ(s.joints.squaredNorm(), 0.0);
    const Eigen::VectorXd id = zero_identity();
    const auto v = camera_verts(*m, id, s, false, nullptr);
    EXPECT_TRUE(v.isApprox(m->posed_vertices(id, s.expr)));
    // Tiny articulation stays on the plain path.
    PoseState tiny = s;
    tiny.joints(1, 0) = 1e-13;
    tiny.neck_t = Eigen::Vector3d(1e-12, 0, 0);
    EXPECT_FALSE(pose_articulated(tiny));
    // The comparison is exact, so joint and neck values this small must be ignored outright and
    // not merely add little.
    EXPECT_EQ(camera_verts(*m, id, tiny, false, nullptr), v);
    PoseState neck = s;
    neck.neck_t = Eigen::Vector3d(0, 0.01, 0);
    EXPECT_TRUE(pose_articulated(neck));
    EXPECT_FALSE(camera_verts(*m, id, neck, false, nullptr).isApprox(v));
}

TEST(PinPose, NeckTranslationWithOnlyNegativeComponentsIsApplied) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const Eigen::VectorXd id = zero_identity();
    const PoseState s;
    const auto rest = camera_verts(*m, id, s, false, nullptr);
    const std::vector<int32_t> some = {0, 2000, 9000, 12000, 17000};
    // None of these vectors has a positive component. A check for articulation that compared
    // signed values with a threshold would miss them; it has to use magnitudes.
    for (const Eigen::Vector3d& t : {Eigen::Vector3d(-0.01, 0, 0), Eigen::Vector3d(0, -0.02, -0.005),
                                     Eigen::Vector3d(-0.003, -0.004, -0.002)}) {
        PoseState neg = s, pos = s;
        neg.neck_t = t;
        pos.neck_t = -t;
        const auto a = camera_verts(*m, id, neg, false, nullptr);
        const auto b = camera_verts(*m, id, pos, false, nullptr);
        EXPECT_FALSE(a.isApprox(rest)) << t.transpose();
        // The neck moves by the translation: opposite signs, opposite moves.
        EXPECT_LT(((a - rest) + (b - rest)).cwiseAbs().maxCoeff(), 1e-5) << t.transpose();
        // Row i of the result belongs to vertex some[i], in the order of the list and not by
        // vertex number.
        const auto rows = camera_verts_at(*m, id, neg, false, some, nullptr);
        for (size_t i = 0; i < some.size(); ++i)
            EXPECT_LT((rows.row(static_cast<Eigen::Index>(i)) - a.row(some[i])).norm(), 1e-5);
    }
}

TEST(PinPose, SelectedVerticesMatchTheWholeMesh) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    // Rotation, joints, neck shift, expression, identity and per-vertex offsets are all non-zero
    // together, so a term that the partial path left out would show. Vertex 100 is in the list
    // because it alone carries an offset, and 17820 is the last vertex.
    PoseState s = facing_camera();
    s.R = kx2::rodrigues(Eigen::Vector3d(0.1, -0.2, 0.05));
    s.joints(1, 1) = 0.2;
    s.joints(2, 0) = 0.1;
    s.neck_t = Eigen::Vector3d(0.0, 0.004, 0.0);
    s.expr[3] = 0.5;
    Eigen::VectorXd id = zero_identity();
    id[0] = 1.0;
    Eigen::MatrixXd off = Eigen::MatrixXd::Zero(kx2::kVezVerts, 3);
    off(100, 0) = 0.002;
    const std::vector<int32_t> idx = {0, 100, 5000, 17820};
    for (bool ortho : {false, true}) {
        const auto all = camera_verts(*m, id, s, ortho, &off);
        const auto some = camera_verts_at(*m, id, s, ortho, idx, &off);
        for (size_t i = 0; i < idx.size(); ++i)
            EXPECT_LT((all.row(idx[i]) - some.row(static_cast<Eigen::Index>(i))).norm(), 1e-6) << idx[i];
    }
}

TEST(PinPose, PivotFallsBackToEverySeventhVertex) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const Eigen::VectorXd id = zero_identity();
    const PoseState s;
    auto every7 = [&](const VezModel& model) {
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        int n = 0;
        // Samples 0, 7, 14 and so on up to 17815, which is 2546 vertices.
        for (int v = 0; v < kx2::kVezVerts; v += 7, ++n) sum += model.template_verts.row(v).transpose();
        EXPECT_EQ(n, 2546);
        return Eigen::Vector3d(sum / n);
    };
    const Eigen::Vector3d with = head_pivot_model(*m, id, s);
    // A copy, because the model from head() is shared with the other tests. Renaming the group
    // makes its lookup fail and so forces the fallback.
    VezModel renamed = *m;
    const int g = renamed.group_index("hockey_mask");
    ASSERT_GE(g, 0);
    renamed.group_names[static_cast<size_t>(g)] = "hockey_mask_old";
    const Eigen::Vector3d without = head_pivot_model(renamed, id, s);
    EXPECT_LT((without - every7(*m)).norm(), 1e-9);
    // The two pivots must differ, otherwise the named group would have had no influence and the
    // fallback check would prove little.
    EXPECT_GT((with - without).norm(), 1e-6);

    // A second model object replaces the cached scales; what a caller holds
    // is its own copy, never a view of the slot.
    static_assert(!std::is_reference<decltype(basis_scale(*m, true))>::value, "basis_scale returns a copy");
    const Eigen::VectorXd first = basis_scale(*m, true);
    // The scale is linear in the basis, so doubling the basis doubles it. Had the slot kept
    // serving the first model's values, second would equal first.
    renamed.id_basis *= 2.0;
    const Eigen::VectorXd second = basis_scale(renamed, true);
    EXPECT_TRUE(second.isApprox(2.0 * first));
    EXPECT_TRUE(basis_scale(*m, true).isApprox(first));
    EXPECT_EQ(basis_scale(*m, false).size(), 383);
}

TEST(PinPose, BasisScaleOfIsRmsOverVertices) {
    // Each vertex takes three rows (x, y, z) and each component one column, so entry (5, 1) is the
    // z of vertex 1 for component 1.
    Eigen::MatrixXd b = Eigen::MatrixXd::Zero(6, 2);  // two vertices
    b(0, 0) = 3;
    b(1, 0) = 4;  // vertex 0 moves 5 per unit of component 0
    b(5, 1) = 2;  // vertex 1 moves 2 per unit of component 1
    const Eigen::VectorXd s = basis_scale_of(b, 2, 2);
    // The sum of squares, 9 + 16 = 25, is divided by the two vertices and not by the six rows,
    // giving about 3.54.
    EXPECT_DOUBLE_EQ(s[0], std::sqrt(25.0 / 2));
    EXPECT_DOUBLE_EQ(s[1], std::sqrt(4.0 / 2));
}

namespace {

std::vector<int32_t> target_vertices() { return {500, 3000, 6000, 9000, 12000, 15000, 17000, 2100, 7777, 11111}; }

// Makes targets that the given state meets exactly, so a solve started from that state has nothing
// left to correct. The same p.ortho goes to the vertices as to the projection, because perspective
// expects t already added to the points while weak perspective adds it in project.
std::vector<Target> targets_for(const VezModel& m, const Eigen::VectorXd& id, const PoseState& s, const Projector& p,
                                const std::vector<int32_t>& verts) {
    const auto cam = camera_verts_at(m, id, s, p.ortho, verts, nullptr);
    std::vector<Target> out;
    for (size_t i = 0; i < verts.size(); ++i) {
        Target t;
        t.vertex = verts[i];
        t.px = p.project(cam.row(static_cast<Eigen::Index>(i)).transpose(), s.t);
        out.push_back(t);
    }
    return out;
}

// Small weights make leaving the start pose cheap, so the solve can reach the true pose instead of
// stopping short of it. Identity stays fixed so that a change of shape cannot take up part of the
// error.
SolveSettings pose_only() {
    SolveSettings s;
    s.rot_weight = s.shift_weight = s.depth_weight = 1e-4;
    s.solve_identity = false;
    s.iterations = 20;
    return s;
}

}  // namespace

TEST(PinSolve, RecoversAKnownPoseOffset) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const Projector proj = make_projector(1920, 1080, 1.0, nullptr, false);
    const Eigen::VectorXd id = zero_identity();
    const PoseState start = facing_camera();
    PoseState truth = start;
    // The rotation vector is about 0.0415 rad long, or 2.4 degrees, which is why the report must
    // show more than 1 degree.
    truth.R = kx2::rodrigues(Eigen::Vector3d(0.01, 0.035, -0.02)) * start.R;
    truth.t += Eigen::Vector3d(0.004, -0.003, 0.01);
    const auto targets = targets_for(*m, id, truth, proj, target_vertices());
    SolveReport rep;
    const PoseState got = solve(*m, id, start, proj, targets, pose_only(), nullptr, &rep, nullptr);
    EXPECT_LT(rep.rms_px, 0.05);
    EXPECT_GT(rep.iterations, 0);
    EXPECT_GT(rep.rotation_deg, 1.0);
    // The product is the turn left between the two rotations, and the length of its log is that
    // angle in radians.
    EXPECT_LT(kx2::logmap(got.R * truth.R.transpose()).norm(), 1e-4);
    const auto a = camera_verts(*m, id, got, false, nullptr);
    const auto b = camera_verts(*m, id, truth, false, nullptr);
    EXPECT_LT((a - b).rowwise().norm().maxCoeff(), 1e-4);  // 0.1 mm
    EXPECT_EQ(got.joints, start.joints);
}

TEST(PinSolve, IdentityFitMovesTheShapeThroughTheOutVector) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const Projector proj = make_projector(1920, 1080, 1.0, nullptr, false);
    const Eigen::VectorXd id = zero_identity();
    // Only the first identity coefficient differs between the shape behind the targets and the
    // shape the solve starts from; the pose is the same. What error there is has to be closed
    // mainly through shape.
    Eigen::VectorXd shaped = id;
    shaped[0] = 1.5;
    const PoseState start = facing_camera();
    const auto targets = targets_for(*m, shaped, start, proj, target_vertices());
    SolveSettings s;
    s.iterations = 10;
    s.identity_weight = 1e-3;
    Eigen::VectorXd out;
    SolveReport rep;
    // The input identity is not changed; the fitted one comes back through the last argument.
    solve(*m, id, start, proj, targets, s, nullptr, &rep, &out);
    ASSERT_EQ(out.size(), 253);
    EXPECT_GT(rep.identity_mm, 0.0);
    EXPECT_LT(rep.rms_px, 0.5);
    EXPECT_EQ(out[45], 0.0);  // beyond the 40 fitted coefficients

    // A count above the 253 coefficients is cut to 253, so the last one, index 252, is fitted too.
    s.identity_count = 300;
    solve(*m, id, start, proj, targets, s, nullptr, nullptr, &out);
    EXPECT_NE(out[252], 0.0);
    // A negative count acts as zero: the output is then the input identity, and the reported shape
    // change is 0.
    s.identity_count = -4;
    SolveReport none;
    solve(*m, id, start, proj, targets, s, nullptr, &none, &out);
    EXPECT_EQ(out, id);
    EXPECT_EQ(none.identity_mm, 0.0);
}

TEST(PinSolve, NothingToFit) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const Projector proj = make_projector(1920, 1080, 1.0, nullptr, false);
    const Eigen::VectorXd id = zero_identity();
    const PoseState start = facing_camera();
    SolveReport rep;
    // Set to a stale value on purpose, to show that the report is reset even when there is nothing
    // to fit.
    rep.rms_px = 5;
    Eigen::VectorXd out;
    // Three targets that must be skipped: an index below zero, one just past the last vertex
    // 17820, and a valid vertex with zero weight.
    std::vector<Target> bad(3);
    bad[0].vertex = -1;
    bad[1].vertex = 17821;
    bad[2].vertex = 10;
    bad[2].weight = 0.0;
    PoseState got = solve(*m, id, start, proj, bad, SolveSettings(), nullptr, &rep, &out);
    EXPECT_EQ(got.R, start.R);
    EXPECT_EQ(got.t, start.t);
    EXPECT_EQ(out, id);
    EXPECT_EQ(rep.rms_px, 0.0);
    EXPECT_EQ(rep.iterations, 0);

    // Already on target: no step, only the error is reported.
    const auto exact = targets_for(*m, id, start, proj, target_vertices());
    got = solve(*m, id, start, proj, exact, SolveSettings(), nullptr, &rep, &out);
    EXPECT_EQ(got.t, start.t);
    EXPECT_EQ(rep.iterations, 0);
    EXPECT_LT(rep.rms_px, 0.01);
    EXPECT_EQ(rep.max_px, 0.0);

    // No iterations allowed: the start pose comes back.
    auto off = exact;
    // Each target is off by 3 px in x alone, so the RMS error of the untouched start pose is
    // exactly 3.
    for (Target& t : off) t.px.x() += 3.0;
    SolveSettings zero = SolveSettings();
    zero.iterations = 0;
    got = solve(*m, id, start, proj, off, zero, nullptr, &rep, &out);
    EXPECT_LT((got.t - start.t).norm(), 1e-15);
    EXPECT_LT((got.R - start.R).norm(), 1e-15);
    EXPECT_EQ(rep.iterations, 0);
    EXPECT_NEAR(rep.rms_px, 3.0, 1e-9);
}

TEST(PinSolve, OnePinOnlyShiftsTwoPinsHoldTilt) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    const Projector proj = make_projector(1920, 1080, 1.0, nullptr, false);
    const Eigen::VectorXd id = zero_identity();
    const PoseState start = facing_camera();
    auto one = targets_for(*m, id, start, proj, {6000});
    // A pull of about 22 px at a depth near 0.6 m and a focal length of 1920 needs a shift of
    // roughly 7 mm. The translation is therefore not reported in metres, or it could not exceed 1.
    one[0].px += Eigen::Vector2d(20, -10);
    SolveSettings s;
    s.solve_identity = false;
    s.iterations = 10;
    SolveReport rep;
    PoseState got = solve(*m, id, start, proj, one, s, nullptr, &rep, nullptr);
    EXPECT_LT(rep.rotation_deg, 0.01);
    EXPECT_GT(rep.translation, 1.0);
    EXPECT_LT(rep.rms_px, 1.0);

    auto two = targets_for(*m, id, start, proj, {6000, 12000});
    // Opposite pulls of 10 px cannot be met by a shift alone, so they invite a rotation.
    two[0].px += Eigen::Vector2d(10, 0);
    two[1].px -= Eigen::Vector2d(10, 0);
    got = solve(*m, id, start, proj, two, s, nullptr, &rep, nullptr);
    // The turn from start to result as a rotation vector in degrees, about the camera's axes. Only
    // x and y must stay near zero; a roll about the viewing axis is allowed.
    const Eigen::Vector3d turn = kx2::logmap(got.R * start.R.transpose()) / (3.14159265358979 / 180.0);
    EXPECT_LT(std::abs(turn.x()) + std::abs(turn.y()), 0.01);
}

TEST(PinSolve, WeakPerspectiveKeepsThePivotOnScreen) {
    const VezModel* m = head();
    ASSERT_NE(m, nullptr);
    Projector proj = make_projector(1920, 1080, 1.0, nullptr, true);
    const Eigen::VectorXd id = zero_identity();
    PoseState start;
    // In weak perspective this means 960 and 540 px for the screen position and 3000 px per metre
    // for the scale.
    start.t = Eigen::Vector3d(960, 540, 3000);
    auto targets = targets_for(*m, id, start, proj, target_vertices());
    PoseState turned = start;
    turned.R = kx2::rodrigues(Eigen::Vector3d(0, 0, 0.03));
    // The pivot appears on screen at t.xy + t.z * (R * c).xy. Turning changes (R * c).xy, so the
    // shift below adds back the difference times the scale, and the pivot stays put. It can use c
    // directly because start.R is the identity.
    const Eigen::Vector3d c = head_pivot_model(*m, id, start);
    // Targets of a pure turn about the pivot, seen in weak perspective.
    turned.t.head<2>() = start.t.head<2>() + start.t.z() * (c.head<2>() - (turned.R * c).head<2>());
    targets = targets_for(*m, id, turned, proj, target_vertices());
    SolveSettings s = pose_only();
    SolveReport rep;
    const PoseState got = solve(*m, id, start, proj, targets, s, nullptr, &rep, nullptr);
    EXPECT_LT(rep.rms_px, 0.05);
    const Eigen::Vector2d before = proj.project(start.R * c, start.t);
    const Eigen::Vector2d after = proj.project(got.R * c, got.t);
    EXPECT_LT((before - after).norm(), 0.05);
}

TEST(PinTargets, FromADrawnFrame) {
    ViewFrame f;
    // The focal length becomes 200, the larger side, and the centre (100, 50).
    f.projector = make_projector(200, 100, 1.0, nullptr, false);
    f.pose.t = Eigen::Vector3d(0, 0, 1);
    f.pose.R = kx2::rodrigues(Eigen::Vector3d(0, 0, 1.5707963267948966));  // quarter turn about z
    f.cam = {0.f, 0.f, 1.f, 0.01f, 0.f, 1.f};                                // two vertices
    auto arb = std::make_unique<PinArb>();
    arb_clear(*arb);
    add_pin(*arb, 0, 1, -1);
    add_pin(*arb, 1, 1, -1);
    add_pin(*arb, 7, 1, -1);  // beyond the frame's vertices
    add_pin(*arb, 3, 1, -1);
    arb->pins[3].enabled = 0;
    // The quarter turn takes the offset (0.01, 0, 0) to (0, 0.01, 0). At depth 1 that moves the
    // target 2 px down, from 50 to 52.
    set_key(arb->pins[0], 0.0, {{0.01, 0.0, 0.0}}, kPinKeyTolerance);

    const Eigen::Vector2d p0 = pin_target(f, arb->pins[0], 0.0);
    // The offset turns with the head: +x in model space is +y on screen here.
    EXPECT_NEAR(p0.x(), 100.0, 1e-9);
    EXPECT_NEAR(p0.y(), 50.0 + 200.0 * 0.01, 1e-6);
    // A pin whose vertex the frame does not hold yields NaN, so callers must test the result
    // before using it.
    EXPECT_TRUE(std::isnan(pin_target(f, arb->pins[2], 0.0).x()));

    // With -1 no pin is being dragged and the pixel argument is ignored. Slot 2 drops out for its
    // missing vertex and slot 3 because it is disabled.
    auto t = pin_targets(f, *arb, 0.0, -1, Eigen::Vector2d(5, 5));
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].pin, 0);
    EXPECT_EQ(t[1].pin, 1);
    // The dragged pin takes the given pixel as it is, without looking up its vertex, so slot 2 now
    // gets a target.
    t = pin_targets(f, *arb, 0.0, 2, Eigen::Vector2d(5, 6));
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[2].pin, 2);
    EXPECT_EQ(t[2].px, Eigen::Vector2d(5, 6));
    // A count above the 32 slots makes the whole record invalid, and the result is empty instead
    // of a read past the array.
    arb->pin_count = 40;
    EXPECT_TRUE(pin_targets(f, *arb, 0.0, -1, Eigen::Vector2d(5, 5)).empty());
}
