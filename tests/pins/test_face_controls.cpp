/*
 * Turns face-control values into changes of a pose, an identity vector and per-vertex offsets, and
 * checks the results. Each test starts from an array of zeros and sets the few controls it needs.
 * face::apply edits the pose and the identity in place, so tests keep a copy or start from zeros
 * to see what moved. The neck controls take a second path: face::apply_geometry adds offsets
 * weighted by the model's neck field. Tests that need a mesh share one loaded head.
 */
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "pins/face_controls.h"
#include "pins/view_frame.h"
#include "pins_b_model.h"
#include "model/rotation.h"

namespace face = kx2::face;
using kx2::pins::PoseState;

namespace {

face::Values zero() {
    // The empty braces set the values to zero, which the tests rely on for every control they do
    // not assign.
    face::Values v{};
    return v;
}

Eigen::Matrix3d rot_deg(double deg, const Eigen::Vector3d& axis) {
    // AngleAxisd wants radians and a unit axis; 10 degrees becomes about 0.1745.
    return Eigen::AngleAxisd(deg * M_PI / 180.0, axis).toRotationMatrix();
}

// Row 1 turns the head and rows 2 and 3 the eyes. The row is a rotation vector, so its norm is the
// angle in radians.
Eigen::Vector3d joint(const PoseState& s, int j) { return Eigen::Vector3d(s.joints(j, 0), s.joints(j, 1), s.joints(j, 2)); }

}  // namespace

TEST(FaceControls, TableRowsAndClampedLookup) {
    // An index outside the table is clamped to its nearest end: -1 reads row 0 and 1000 reads row
    // 21.
    EXPECT_STREQ(face::info(-1).key, "fc_jaw_open");
    EXPECT_STREQ(face::info(0).label, "Jaw Open");
    EXPECT_STREQ(face::info(21).key, "fc_neck_thick");
    EXPECT_STREQ(face::info(1000).label, "Neck Thickness");
    EXPECT_EQ(face::info(20).min, -15);
    EXPECT_EQ(face::info(20).max, 40);
    // The shape rows start at index 10, so number 7 sits at 10 + 6 = 16.
    EXPECT_STREQ(face::info(16).key, "fc_shape_7");
    EXPECT_EQ(face::info(5).max, 30);
    EXPECT_EQ(face::info(6).min, -25);
    EXPECT_EQ(face::info(9).max, 15);
}

TEST(FaceControls, AnyCountsNanAsNonZero) {
    face::Values v = zero();
    EXPECT_FALSE(face::any(v));
    // Negative zero compares equal to zero, so it does not count as a set control.
    v[13] = -0.0;
    EXPECT_FALSE(face::any(v));
    // NaN differs from zero in a comparison, so a broken value is still reported as set.
    v[13] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(face::any(v));
    v = zero();
    // There is no tolerance: even a value far below any visible effect counts.
    v[20] = 1e-300;
    EXPECT_TRUE(face::any(v));
}

TEST(FaceControls, AllZeroIsTheIdentity) {
    PoseState s;
    // Non-zero starting values show that zero controls leave the state alone instead of clearing
    // it.
    s.expr[5] = 0.3;
    s.joints(1, 1) = 0.2;
    const PoseState before = s;
    Eigen::VectorXd id = Eigen::VectorXd::LinSpaced(253, -1, 1);
    const Eigen::VectorXd id0 = id;
    face::apply(zero(), s, id);
    // Equality is exact, so the joints must come through without the rounding that a trip through
    // a rotation matrix could add.
    EXPECT_EQ(s.expr, before.expr);
    EXPECT_EQ(s.joints, before.joints);
    EXPECT_EQ(id, id0);
    Eigen::MatrixXd off = Eigen::MatrixXd::Constant(4, 3, 2.0);
    // With the neck controls at zero the function returns false and leaves the matrix as it is,
    // even though four rows do not match the mesh.
    EXPECT_FALSE(face::apply_geometry(pinsb::head(), zero(), off));
    EXPECT_EQ(off.rows(), 4);
    EXPECT_EQ(off(3, 2), 2.0);
}

TEST(FaceControls, ExpressionAndShapeControlsMoveTheirCoefficient) {
    struct Case {
        int control;
        bool identity;  // else expression
        int coeff;
        // Controls 0 and 1 have sign -1: a positive value lowers coefficients 200 and 201.
        // Identity coefficients are the control index minus 10, so control 14 moves coefficient 4.
        double sign;
    } cases[] = {{0, false, 200, -1}, {1, false, 201, -1}, {2, false, 0, 1},   {3, false, 100, 1},
                 {4, false, 351, 1},  {10, true, 0, 1},    {14, true, 4, 1},   {19, true, 9, 1}};
    for (const Case& c : cases) {
        PoseState s;
        Eigen::VectorXd id = Eigen::VectorXd::Zero(253);
        face::Values v = zero();
        v[c.control] = 1.0;
        face::apply(v, s, id);
        const double got = c.identity ? id[c.coeff] : s.expr[c.coeff];
        EXPECT_EQ(got, c.sign) << c.control;
        // The tested coefficient is already 1 or -1, so a squared norm of 1 means that the others
        // in that vector stayed at zero.
        EXPECT_DOUBLE_EQ(c.identity ? id.squaredNorm() : s.expr.squaredNorm(), 1.0) << c.control;
        EXPECT_EQ(joint(s, 1).norm(), 0.0);
    }
}

TEST(FaceControls, HeadTurnAndNodComposeXThenYAfterTheSolvedRotation) {
    PoseState s;
    // A solved rotation that is not zero is needed to show on which side the control turns are
    // multiplied.
    const Eigen::Vector3d w0(0.1, -0.2, 0.05);
    for (int c = 0; c < 3; ++c) s.joints(1, c) = w0(c);
    Eigen::VectorXd id = Eigen::VectorXd::Zero(253);
    face::Values v = zero();
    v[7] = 10;  // yaw
    v[8] = 10;  // pitch
    face::apply(v, s, id);
    const Eigen::Matrix3d got = kx2::rodrigues(joint(s, 1));
    const Eigen::Vector3d X = Eigen::Vector3d::UnitX(), Y = Eigen::Vector3d::UnitY();
    // Read from the right, a point is turned about Y, then about X, and last by the solved
    // rotation. Rotation vectors cannot simply be added here, so the check compares matrices.
    const Eigen::Matrix3d want = kx2::rodrigues(w0) * rot_deg(10, X) * rot_deg(10, Y);
    const Eigen::Matrix3d swapped = kx2::rodrigues(w0) * rot_deg(10, Y) * rot_deg(10, X);
    EXPECT_LT((got - want).norm(), 1e-12);
    // Two 10 degree turns in the other order differ by roughly 0.1745 squared times the root of 2,
    // about 0.04, well above this limit.
    EXPECT_GT((got - swapped).norm(), 1e-3);
    EXPECT_EQ(joint(s, 2).norm(), 0.0);
    EXPECT_EQ(joint(s, 3).norm(), 0.0);
}

TEST(FaceControls, GazeTurnsBothEyesAlikeAndNeverTheHead) {
    PoseState s;
    // Both eyes start from the same rotation, otherwise equal turns would not give equal results.
    s.joints(2, 0) = 0.05;
    s.joints(3, 0) = 0.05;
    Eigen::VectorXd id = Eigen::VectorXd::Zero(253);
    face::Values v = zero();
    v[5] = 12;
    v[6] = -7;
    face::apply(v, s, id);
    EXPECT_LT((joint(s, 2) - joint(s, 3)).norm(), 1e-15);
    // 12 degrees is about 0.21 radians, so the bound proves that the eyes really turned.
    EXPECT_GT(joint(s, 2).norm(), 0.1);
    EXPECT_EQ(joint(s, 1).norm(), 0.0);
    // Control 5 turns about Y and control 6 about X, in the same order as for the head.
    const Eigen::Matrix3d want = kx2::rodrigues(Eigen::Vector3d(0.05, 0, 0)) *
                                 rot_deg(-7, Eigen::Vector3d::UnitX()) * rot_deg(12, Eigen::Vector3d::UnitY());
    EXPECT_LT((kx2::rodrigues(joint(s, 2)) - want).norm(), 1e-12);
}

TEST(FaceControls, ShortExpressionOrIdentityTakesWhatFits) {
    PoseState s;
    // The last valid index is now 350, one short of coefficient 351, which control 4 uses.
    s.expr.resize(351);
    for (int i = 0; i < 351; ++i) s.expr[i] = 0.0;
    // Three entries have room for controls 10, 11 and 12; the values of 13 to 19 have nowhere to
    // go.
    Eigen::VectorXd id = Eigen::VectorXd::Zero(3);
    face::Values v = zero();
    v[0] = 1;
    v[7] = 5;
    for (int i = 10; i < 20; ++i) v[i] = i;
    face::apply(v, s, id);
    // Control 0 would set coefficient 200 to -1, and that index exists. It still stays zero, so a
    // short expression vector skips the whole expression group, while a short identity is filled
    // as far as it reaches.
    for (int i = 0; i < 351; ++i) ASSERT_EQ(s.expr[i], 0.0);
    // 5 degrees is about 0.087 radians.
    EXPECT_GT(joint(s, 1).norm(), 0.05);  // the joint group still applies
    EXPECT_EQ(id[0], 10);
    EXPECT_EQ(id[2], 12);
}

TEST(FaceControls, FewerThanFourJointRowsSkipsTheTurnsOnly) {
    PoseState s;
    // Rows 0 to 2 exist but row 3, the second eye, does not. The head turn is then skipped too,
    // although its own row 1 is present.
    s.joints = Eigen::MatrixXd::Constant(3, 3, 0.1);
    Eigen::VectorXd id = Eigen::VectorXd::Zero(253);
    face::Values v = zero();
    v[4] = 0.5;   // tongue
    v[7] = 20;    // head turn: needs the joint rows
    v[5] = -10;   // gaze
    v[11] = 0.3;  // shape 2
    face::apply(v, s, id);
    EXPECT_EQ(s.joints, Eigen::MatrixXd::Constant(3, 3, 0.1));
    EXPECT_EQ(s.expr[351], 0.5);
    EXPECT_EQ(id[1], 0.3);
}

TEST(FaceControls, JawOpenMovesVerticesByTheExpressionBasis) {
    const kx2::VezModel& m = pinsb::head();
    ASSERT_TRUE(m.loaded);
    PoseState s;
    // The pose keeps its default rotation and has no joint turn, so a shift in model space reaches
    // camera space unchanged and can be compared with the basis rows directly.
    s.t = Eigen::Vector3d(0.0, -0.2, 0.6);
    Eigen::VectorXd id = Eigen::VectorXd::Zero(253);
    // The last entry is 71 * 251 - 1, the final column of ring 70.
    const std::vector<int32_t> verts{0, 9000, 13000, 17820};
    const auto before = kx2::pins::camera_verts_at(m, id, s, false, verts, nullptr);
    face::Values v = zero();
    v[0] = 1.5;   // expression 200 down by 1.5
    v[12] = 0.5;  // identity 2 up by 0.5
    face::apply(v, s, id);
    const auto after = kx2::pins::camera_verts_at(m, id, s, false, verts, nullptr);
    for (size_t i = 0; i < verts.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            // A basis row stores x, y and z of one vertex side by side: y of vertex 9000 is column
            // 27001.
            const int col = 3 * verts[i] + c;
            const double want = -1.5 * m.expr_basis(200, col) + 0.5 * m.id_basis(2, col);
            EXPECT_NEAR(after(i, c) - before(i, c), want, 1e-12) << verts[i] << " " << c;
        }
}

TEST(FaceControls, NeckThicknessPushesTheSideOfTheNeckOutward) {
    const kx2::VezModel& m = pinsb::head();
    ASSERT_TRUE(m.loaded);
    const face::NeckField& f = face::neck_field(m);
    ASSERT_EQ(f.weight.size(), m.template_verts.rows());
    // The ring holding the strongest neck weight; on it, the vertex at the
    // side (column 63 of 251 is a quarter turn from the front, +x) and the
    // one straight in front of the axis (column 0, x = 0).
    Eigen::Index best = 0;
    f.weight.maxCoeff(&best);
    ASSERT_GT(f.weight(best), 0.5);
    // Vertices are numbered ring by ring with 251 columns, so the integer division drops the
    // column and leaves the ring.
    const int ring = static_cast<int>(best) / 251;
    const int side = ring * 251 + 63;
    const int front = ring * 251;
    ASSERT_GT(f.weight(side), 0.5);
    EXPECT_NEAR(f.direction(side, 0), 1.0, 1e-3);
    face::Values v = zero();
    v[20] = 10;
    // An empty matrix is accepted and comes back sized to the mesh.
    Eigen::MatrixXd off;
    ASSERT_TRUE(face::apply_geometry(m, v, off));
    ASSERT_EQ(off.rows(), kx2::kVezVerts);
    // 10 mm outward along x, scaled by the vertex's neck weight.
    EXPECT_NEAR(off(side, 0), 0.010 * f.weight(side), 1e-5);
    // The exact form includes the direction, whose x part is only close to 1 at this column.
    EXPECT_DOUBLE_EQ(off(side, 0), 0.010 * f.weight(side) * f.direction(side, 0));
    EXPECT_EQ(off(side, 1), 0.0);
    EXPECT_EQ(off(side, 2), 0.0);
    EXPECT_NEAR(off(front, 0), 0.0, 1e-12);
    // The push is horizontal along x for the whole mesh, not just for the vertex at the side.
    EXPECT_EQ(off.col(1).squaredNorm() + off.col(2).squaredNorm(), 0.0);
    // Hockey mask (the face) never moves.
    const int g = m.group_index("hockey_mask");
    // A step of 13 shares no factor with 251, so the samples move to other columns from ring to
    // ring instead of staying in a few.
    for (int i = 0; i < kx2::kVezVerts; i += 13) {
        if (m.group_weight(g, i) > 0.5) {
            ASSERT_EQ(off(i, 0), 0.0) << i;
        }
    }
    // Applied onto existing offsets, the push adds.
    Eigen::MatrixXd two = Eigen::MatrixXd::Constant(kx2::kVezVerts, 3, 1.0);
    ASSERT_TRUE(face::apply_geometry(m, v, two));
    EXPECT_NEAR(two(side, 0), 1.0 + off(side, 0), 1e-15);
}

TEST(FaceControls, ModelWithoutHockeyMaskHasNoNeck) {
    const kx2::VezModel& m = pinsb::head();
    ASSERT_TRUE(m.loaded);
    kx2::VezModel copy;
    copy.template_verts = m.template_verts;
    copy.triangles = m.triangles;
    copy.group_names = m.group_names;
    copy.group_weights = m.group_weights;
    // Renaming the group makes the lookup by name fail while the weight rows keep their order.
    for (auto& n : copy.group_names)
        if (n == "hockey_mask") n = "hockey_mask_gone";
    const face::NeckField& f = face::neck_field(copy);
    // Without the mask the field still has one weight per vertex, all zero, so code that indexes
    // it needs no special case.
    EXPECT_EQ(f.weight.size(), m.template_verts.rows());
    EXPECT_EQ(f.weight.maxCoeff(), 0.0);
    face::Values v = zero();
    v[20] = 25;
    Eigen::MatrixXd off;
    // The result is true because a neck control is set, even though the offsets it produces are
    // all zero.
    EXPECT_TRUE(face::apply_geometry(copy, v, off));
    EXPECT_EQ(off.squaredNorm(), 0.0);
    // The field of the real model comes back when asked for it again.
    EXPECT_GT(face::neck_field(m).weight.maxCoeff(), 0.9);
}
