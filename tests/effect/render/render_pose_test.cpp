/*
 * Checks the posing maths beneath the render: turning a record into bind-pose and camera-space
 * vertices, applying the position, angle and scale sliders, and building shape offsets. Expected
 * values are computed independently from the model's own posed_vertices and forward, or from
 * geometric rules such as a point staying on its viewing ray. Most tests make a record with
 * record_with, override it with apply_pose_override and look at the new rotation and translation.
 * The shape test replaces global bases and puts them back, because other tests in the process
 * share them.
 */
#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "effect/render/plate_projection.h"
#include "effect/params/record_interpolation.h"
#include "effect/render/render_pose.h"
#include "effect/records/vez_records.h"
#include "model/vez_globals.h"
#include "render_test_head.h"

namespace {

using kx2::PoseOverride;
using kx2::VezModel;
using kx2::VezRecord;
using RowMat3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// All identity coefficients at zero, so the head's shape comes from expression, joints and offsets
// alone.
const std::vector<double> kNoIdentity(kx2::kVezIdentity, 0.0);

// Makes a record with a given pose and a random expression that the seed makes repeatable.
VezRecord record_with(const Eigen::Matrix3d& R, const Eigen::Vector3d& t, unsigned seed) {
    VezRecord rec;
    // The record stores its rotation row by row while Eigen's default is column by column; without
    // the row-major map the transpose, which is the inverse turn, would be stored.
    Eigen::Map<RowMat3>(rec.R.data()) = R;
    rec.t = {t.x(), t.y(), t.z()};
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, 0.5);
    for (double& e : rec.expression) e = nd(rng);
    return rec;
}

// Angles are in radians. The product applies roll to a point first, then pitch, then yaw, so the
// order of the factors matters.
Eigen::Matrix3d turn(double pitch, double yaw, double roll) {
    return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX()) *
            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()))
        .toRotationMatrix();
}

TEST(RenderPose, CameraVerticesReproduceThePosedHead) {
    KX2_REQUIRE_HEAD(m);
    const Eigen::Matrix3d R = turn(0.1, -0.3, 0.05);
    const Eigen::Vector3d t(0.02, -0.01, 0.9);
    VezRecord rec = record_with(R, t, 7);
    const Eigen::VectorXd e = Eigen::Map<const Eigen::VectorXd>(rec.expression.data(), kx2::kVezExpression);
    const Eigen::VectorXd id = Eigen::VectorXd::Zero(kx2::kVezIdentity);

    // Without joints: the bind-pose sum, rotated and moved.
    const VezModel::MatX3d posed = m->posed_vertices(id, e);
    const VezModel::MatX3d cam = kx2::vez_camera_verts(*m, rec, kNoIdentity, false, nullptr, nullptr);
    ASSERT_EQ(cam.rows(), kx2::kVezVerts);
    // Vertices are rows, so rotating each point by R is written as multiplying by R transposed on
    // the right.
    const VezModel::MatX3d want = (posed * R.transpose()).rowwise() + t.transpose();
    EXPECT_LT((cam - want).cwiseAbs().maxCoeff(), 1e-9);

    // Rotation only leaves t out.
    const VezModel::MatX3d rot = kx2::vez_camera_verts(*m, rec, kNoIdentity, true, nullptr, nullptr);
    EXPECT_LT((rot - posed * R.transpose()).cwiseAbs().maxCoeff(), 1e-9);

    // With a joint: skinning through forward.
    rec.joints[3] = 0.2;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(4, 3);
    J(1, 0) = 0.2;
    const VezModel::MatX3d skinned = m->forward(id, e, J, Eigen::Vector3d::Zero());
    const VezModel::MatX3d cam2 = kx2::vez_camera_verts(*m, rec, kNoIdentity, false, nullptr, nullptr);
    EXPECT_LT((cam2 - ((skinned * R.transpose()).rowwise() + t.transpose())).cwiseAbs().maxCoeff(), 1e-9);

    // A shape offset is added before the rotation.
    VezModel::MatX3d offs = VezModel::MatX3d::Zero(kx2::kVezVerts, 3);
    // Only vertex 5 is shifted, along model y. Subtracting cam2 leaves the offset alone, and it
    // must come out turned by R, which an offset added after the rotation would not.
    offs(5, 1) = 0.01;
    const VezModel::MatX3d cam3 = kx2::vez_camera_verts(*m, rec, kNoIdentity, false, &offs, nullptr);
    const Eigen::Vector3d d = (cam3.row(5) - cam2.row(5)).transpose();
    EXPECT_LT((d - R * Eigen::Vector3d(0, 0.01, 0)).norm(), 1e-12);
}

TEST(RenderPose, ShortRecordReadsWithoutNeckTeethOrOneJaw) {
    KX2_REQUIRE_HEAD(m);
    VezRecord full = record_with(turn(0, 0.2, 0), Eigen::Vector3d(0, 0, 1), 3);
    std::vector<uint8_t> bytes = kx2::encode_vez_record(full);
    // What a stored record ending before the neck slot carries.
    bytes.resize(kx2::kVezArbMinBytes);
    VezRecord shortrec;
    ASSERT_TRUE(kx2::decode_vez_record(bytes, shortrec));
    // These fields are set only after encoding, so the shortened bytes cannot contain them and the
    // full record differs in them alone.
    full.neck_t = {0.01, 0.0, 0.0};
    full.teeth_mm = 3.0;
    full.onejaw = 1.0;
    full.jaw_rad = 0.3;
    const VezModel::MatX3d a = kx2::vez_bind_verts(*m, shortrec, kNoIdentity);
    const VezModel::MatX3d plain =
        m->posed_vertices(Eigen::VectorXd::Zero(kx2::kVezIdentity),
                          Eigen::Map<const Eigen::VectorXd>(shortrec.expression.data(), kx2::kVezExpression));
    // A match with the plain posed head shows that the fields lost by shortening act as zero.
    EXPECT_LT((a - plain).cwiseAbs().maxCoeff(), 1e-12);
    const VezModel::MatX3d b = kx2::vez_bind_verts(*m, full, kNoIdentity);
    EXPECT_GT((a - b).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(RenderPose, NeckTranslationMovesTheNeckJoint) {
    KX2_REQUIRE_HEAD(m);
    VezRecord rec = record_with(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1), 4);
    rec.neck_t = {0.0, 0.01, 0.0};
    // The neck translation enters as row 1 of the joint offsets, which are floats. As a float,
    // 0.01 is off by about 2e-10, more than the tolerance below, so the expected side has to round
    // the same way.
    Eigen::MatrixXf O = Eigen::MatrixXf::Zero(4, 3);
    O(1, 1) = 0.01f;
    const VezModel::MatX3d want =
        m->forward(Eigen::VectorXd::Zero(kx2::kVezIdentity),
                   Eigen::Map<const Eigen::VectorXd>(rec.expression.data(), kx2::kVezExpression),
                   Eigen::MatrixXd::Zero(4, 3), Eigen::Vector3d::Zero(), &O);
    EXPECT_LT((kx2::vez_bind_verts(*m, rec, kNoIdentity) - want).cwiseAbs().maxCoeff(), 1e-12);
}

// Where Analyze keys head_pos for a record.
void keyed_position(const VezRecord& rec, bool ortho, int W, int H, double& U, double& V) {
    if (ortho) {
        // An orthographic translation is already in plate pixels and only becomes a percentage:
        // 900 of 1920 is 46.875.
        U = 100.0 * rec.t[0] / W;
        V = 100.0 * rec.t[1] / H;
        return;
    }
    const kx2::CameraK K = kx2::default_track_camera(W, H, 1.0f);
    // The perspective case projects first, so the depth rec.t[2] must not be zero.
    U = 100.0 * (K.fx * rec.t[0] / rec.t[2] + K.cx) / W;
    V = 100.0 * (K.fy * rec.t[1] / rec.t[2] + K.cy) / H;
}

TEST(RenderPose, NewWayWithAnalyzeKeysGivesTheRecordBack) {
    KX2_REQUIRE_HEAD(m);
    for (bool ortho : {false, true}) {
        SCOPED_TRACE(ortho ? "ortho" : "perspective");
        const Eigen::Vector3d t = ortho ? Eigen::Vector3d(900, 500, 2400) : Eigen::Vector3d(0.03, -0.02, 1.1);
        const VezRecord rec0 = record_with(turn(0.15, -0.4, 0.1), t, 11);
        PoseOverride o;
        kx2::pose_override_angles(rec0.R.data(), o.pitch_deg, o.yaw_deg, o.roll_deg);
        // The scale slider imposes the depth, so keying the record's own value asks for no change.
        o.scale_override = rec0.t[2];
        keyed_position(rec0, ortho, 1920, 1080, o.head_pos_x, o.head_pos_y);
        VezRecord rec = rec0;
        kx2::apply_pose_override(*m, rec, o, kNoIdentity, ortho, nullptr, 1920, 1080, 1.0);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(rec.R[i], rec0.R[i], 1e-12);
        // The tolerance grows with the value: about 2.4e-6 for an orthographic scale of 2400, but
        // never tighter than 1e-9 for the small perspective numbers.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(rec.t[i], rec0.t[i], 1e-9 * std::max(1.0, std::fabs(t[i])));
        EXPECT_EQ(rec.expression, rec0.expression);
    }
}

TEST(RenderPose, OldWayAtRestKeepsTheTranslation) {
    KX2_REQUIRE_HEAD(m);
    for (bool ortho : {false, true}) {
        const Eigen::Vector3d t = ortho ? Eigen::Vector3d(700, 300, 2000) : Eigen::Vector3d(0.05, 0.02, 0.8);
        VezRecord rec = record_with(turn(0.2, 0.3, 0.1), t, 5);
        PoseOverride o;
        o.new_way = 0;
        // With no gain the keyed position has no pull, so head_pos can stay at its default.
        o.pos_gain = 0.0;
        o.scale_override = t.z();
        kx2::apply_pose_override(*m, rec, o, kNoIdentity, ortho, nullptr, 1920, 1080, 1.0);
        // The Old Way takes its rotation from the sliders, which rest at zero here, so the
        // record's own turn is replaced by identity and only the translation survives.
        EXPECT_LT((Eigen::Map<const RowMat3>(rec.R.data()) - RowMat3::Identity()).cwiseAbs().maxCoeff(), 1e-15);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(rec.t[i], t[i], 1e-9 * std::max(1.0, std::fabs(t[i])));
    }
}

TEST(RenderPose, UnusableScaleKeepsTheDepth) {
    KX2_REQUIRE_HEAD(m);
    // Zero, NaN, infinity and a value too small to divide by must each be ignored, leaving the
    // record's 0.75 exactly.
    for (double s : {0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e-10}) {
        VezRecord rec = record_with(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.01, 0.02, 0.75), 2);
        PoseOverride o;
        o.new_way = 0;
        o.scale_override = s;
        kx2::apply_pose_override(*m, rec, o, kNoIdentity, false, nullptr, 1280, 720, 1.0);
        EXPECT_EQ(rec.t[2], 0.75);
    }
}

// Camera-space centroid of the hockey mask.
Eigen::Vector3d hockey_camera_centre(const VezModel& m, const VezRecord& rec) {
    const VezModel::MatX3d cam = kx2::vez_camera_verts(m, rec, kNoIdentity, false, nullptr, nullptr);
    // If the group does not exist, each vertex counts with weight 1 and the result is the plain
    // mean. The total weight must be positive for the division at the end.
    const int g = m.group_index("hockey_mask");
    Eigen::Vector3d s = Eigen::Vector3d::Zero();
    double ws = 0;
    for (int v = 0; v < cam.rows(); ++v) {
        const double w = g >= 0 ? m.group_weight(g, v) : 1.0;
        if (w > 0) s += w * cam.row(v).transpose(), ws += w;
    }
    return s / ws;
}

TEST(RenderPose, NewWayScaleSlidesTheFaceAlongItsViewingRay) {
    KX2_REQUIRE_HEAD(m);
    const VezRecord rec0 = record_with(turn(0.05, 0.2, 0.0), Eigen::Vector3d(0.04, -0.03, 1.0), 9);
    PoseOverride o;
    kx2::pose_override_angles(rec0.R.data(), o.pitch_deg, o.yaw_deg, o.roll_deg);
    keyed_position(rec0, false, 1920, 1080, o.head_pos_x, o.head_pos_y);
    // Depth goes from 1.0 to 1.6 while angles and position stay keyed to the record, so only the
    // scale acts.
    o.scale_override = 1.6;
    VezRecord rec = rec0;
    kx2::apply_pose_override(*m, rec, o, kNoIdentity, false, nullptr, 1920, 1080, 1.0);
    const Eigen::Vector3d P0 = hockey_camera_centre(*m, rec0), P1 = hockey_camera_centre(*m, rec);
    // Equal x / z and y / z before and after mean that the face keeps its place on screen while
    // its distance changes.
    EXPECT_NEAR(P1.x() / P1.z(), P0.x() / P0.z(), 1e-9);
    EXPECT_NEAR(P1.y() / P1.z(), P0.y() / P0.z(), 1e-9);
    // New depth: the imposed scale plus the centre's rotated depth offset.
    const Eigen::Vector3d c0 = Eigen::Map<const RowMat3>(rec0.R.data()).transpose() * (P0 - Eigen::Vector3d(rec0.t[0], rec0.t[1], rec0.t[2]));
    EXPECT_NEAR(P1.z(), 1.6 + (Eigen::Map<const RowMat3>(rec.R.data()) * c0).z(), 1e-9);
}

TEST(RenderPose, WithoutHockeyMaskThePivotIsTheMeanOfAllVertices) {
    KX2_REQUIRE_HEAD(full);
    // Works on a copy, because renaming a group in the shared head would change it for the other
    // tests.
    VezModel m = *full;
    const int g = m.group_index("hockey_mask");
    ASSERT_GE(g, 0);
    m.group_names[static_cast<size_t>(g)] = "renamed";
    const VezRecord rec0 = record_with(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.0, 0.0, 1.2), 1);
    PoseOverride o;
    // Only the yaw changes. A turn about some pivot leaves just that pivot in place, so an unmoved
    // vertex mean shows that the mean was the pivot.
    o.yaw_deg = 25;
    keyed_position(rec0, false, 1920, 1080, o.head_pos_x, o.head_pos_y);
    VezRecord rec = rec0;
    kx2::apply_pose_override(m, rec, o, kNoIdentity, false, nullptr, 1920, 1080, 1.0);
    auto mean_cam = [&](const VezRecord& r) {
        // Building the Vector3d here evaluates the mean while the temporary vertex matrix still
        // exists; returning the bare Eigen expression would refer to freed memory.
        return Eigen::Vector3d(kx2::vez_camera_verts(m, r, kNoIdentity, false, nullptr, nullptr).colwise().mean().transpose());
    };
    EXPECT_LT((mean_cam(rec) - mean_cam(rec0)).norm(), 1e-9);
}

TEST(RenderPose, PositionStepMovesByTheGainShare) {
    KX2_REQUIRE_HEAD(m);
    // Orthographic, New Way, identity rotation kept: 10 % of the plate width at gain 0.5.
    VezRecord rec = record_with(Eigen::Matrix3d::Identity(), Eigen::Vector3d(960, 540, 2000), 6);
    PoseOverride o;
    o.scale_override = 2000;
    o.head_pos_x = 60;
    o.head_pos_y = 50;
    o.pos_gain = 0.5;
    kx2::apply_pose_override(*m, rec, o, kNoIdentity, true, nullptr, 1920, 1080, 1.0);
    // The head sits at 50 percent and is keyed to 60, a step of 192 pixels. Half the gain moves it
    // 96, from 960 to 1056.
    EXPECT_NEAR(rec.t[0], 960 + 0.5 * 0.1 * 1920, 1e-9);
    EXPECT_NEAR(rec.t[1], 540, 1e-9);
    // Old Way, perspective, full gain: the head lands on the keyed pixel.
    VezRecord p = record_with(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 2.0), 6);
    // The override is reused and still carries the scale of 2000 from above. The checks divide by
    // the resulting p.t[2], so they hold at whatever depth comes out: 25 percent of 1920 is 480
    // and 75 percent of 1080 is 810.
    o.new_way = 0;
    o.pos_gain = 1.0;
    o.head_pos_x = 25;
    o.head_pos_y = 75;
    const kx2::CameraK K{1500, 1500, 960, 540};
    kx2::apply_pose_override(*m, p, o, kNoIdentity, false, &K, 1920, 1080, 1.0);
    EXPECT_NEAR(K.fx * p.t[0] / p.t[2] + K.cx, 480, 1e-9);
    EXPECT_NEAR(K.fy * p.t[1] / p.t[2] + K.cy, 810, 1e-9);
}

TEST(RenderPose, ShapeAdjustNeedsReadyBasesAndSomeValue) {
    const double zeros[7] = {0, 0, 0, 0, 0, 0, 0};
    // The third and fourth values enter as thousandths, so 500 acts as 0.5 and -1000 as -1. The
    // zero in sixth place must silence the basis filled with 1000 below.
    const double some[7] = {1, 2, 500, -1000, 0.5, 0, 3};
    VezModel::MatX3d out = VezModel::MatX3d::Constant(2, 3, 7.0);
    // A deliberately wrong size: a refused call has to leave it at 2 rows, while a successful one
    // resizes it to the whole head.
    const bool was_ready = kx2::g_model_adjust_ready;
    kx2::g_model_adjust_ready = false;
    EXPECT_FALSE(kx2::build_shape_adjust(some, out));
    EXPECT_EQ(out.rows(), 2);

    const size_t N = kx2::kVezVerts;
    // make_tuple copies the vectors, so the globals can be overwritten below and restored from
    // here.
    auto saved = std::make_tuple(kx2::g_neck_basis_001, kx2::g_neck_basis_000, kx2::g_jowl_weight, kx2::g_jowl_push_dir,
                                 kx2::g_chin_drop_weight, kx2::g_chin_drop_dir, kx2::g_headshape_basis_001,
                                 kx2::g_headshape_basis_002, kx2::g_headshape_basis_007);
    // The bases get widely different constants, so a swapped or missing term shifts the sum by an
    // amount that cannot pass unnoticed.
    kx2::g_neck_basis_001.assign(3 * N, 1.0);
    kx2::g_neck_basis_000.assign(3 * N, 10.0);
    kx2::g_jowl_weight.assign(N, 0.5);
    kx2::g_jowl_push_dir.assign(3 * N, 2.0);
    kx2::g_chin_drop_weight.assign(N, 1.0);
    kx2::g_chin_drop_dir.assign(3 * N, 0.0);
    // The chin direction points along negative y. Multiplied by the value of -1 it adds +1 to y
    // and nothing to x, giving 73.25 against 72.25.
    for (size_t i = 0; i < N; ++i) kx2::g_chin_drop_dir[3 * i + 1] = -1.0;
    kx2::g_headshape_basis_001.assign(3 * N, 100.0);
    kx2::g_headshape_basis_002.assign(3 * N, 1000.0);
    kx2::g_headshape_basis_007.assign(3 * N, 0.25);
    kx2::g_model_adjust_ready = true;
    EXPECT_FALSE(kx2::build_shape_adjust(zeros, out));
    EXPECT_EQ(out.rows(), 2);
    ASSERT_TRUE(kx2::build_shape_adjust(some, out));
    ASSERT_EQ(out.rows(), kx2::kVezVerts);
    // 1*1 + 2*10 + 0.5*0.5*2 + 0.5*100 + 3*0.25 on x; y adds the chin drop of +1.
    EXPECT_NEAR(out(100, 0), 1 + 20 + 0.5 + 50 + 0.75, 1e-12);
    EXPECT_NEAR(out(100, 1), 1 + 20 + 0.5 + 1.0 + 50 + 0.75, 1e-12);
    std::tie(kx2::g_neck_basis_001, kx2::g_neck_basis_000, kx2::g_jowl_weight, kx2::g_jowl_push_dir,
             kx2::g_chin_drop_weight, kx2::g_chin_drop_dir, kx2::g_headshape_basis_001, kx2::g_headshape_basis_002,
             kx2::g_headshape_basis_007) = saved;
    kx2::g_model_adjust_ready = was_ready;
}

TEST(RenderPose, ShelfSpliceNeedsThreeAnchors) {
    KX2_REQUIRE_HEAD(m);
    kx2::ShelfSplice splice;
    // A recognisable pivot, so the check below can tell that a refused build did not touch the
    // splice.
    splice.pivot = Eigen::Vector3d(1, 2, 3);
    // The landmark mapping is not loaded here: no anchors.
    EXPECT_FALSE(kx2::build_shelf_splice_static(*m, kNoIdentity, splice));
    EXPECT_EQ(splice.pivot, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(splice.weights.empty());
}

TEST(RenderPose, PoseStateCopiesTheRecord) {
    VezRecord rec = record_with(turn(0.1, 0.2, 0.3), Eigen::Vector3d(1, 2, 3), 12);
    for (int i = 0; i < 12; ++i) rec.joints[static_cast<size_t>(i)] = 0.01 * (i + 1);
    rec.neck_t = {0.1, 0.2, 0.3};
    const kx2::pins::PoseState s = kx2::kx2_pose_from_arb(rec);
    EXPECT_EQ(s.R, turn(0.1, 0.2, 0.3));
    EXPECT_EQ(s.t, Eigen::Vector3d(1, 2, 3));
    ASSERT_EQ(s.expr.size(), kx2::kVezExpression);
    EXPECT_EQ(s.expr[382], rec.expression[382]);
    // Row 2, column 1 of the joint table is flat entry 2 * 3 + 1 = 7, which the loop filled with
    // 0.01 * 8.
    EXPECT_EQ(s.joints(2, 1), 0.01 * 8);
    EXPECT_EQ(s.neck_t, Eigen::Vector3d(0.1, 0.2, 0.3));
}

TEST(RenderPose, DamagedInputsNeverCrash) {
    KX2_REQUIRE_HEAD(m);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    VezRecord rec;
    rec.R.fill(nan);
    rec.t = {nan, 1e308, -1e308};
    rec.expression.assign(383, nan);
    rec.joints.fill(1e300);
    rec.onejaw = 1.0;
    rec.jaw_rad = nan;
    rec.teeth_mm = nan;
    PoseOverride o;
    o.scale_override = nan;
    o.head_pos_x = nan;
    // Besides the damaged record, this passes an identity of 3 values instead of 253, a zero width
    // and a negative height.
    kx2::apply_pose_override(*m, rec, o, std::vector<double>(3, 1.0), false, nullptr, 0, -5, 0.0);
    const VezModel::MatX3d cam = kx2::vez_camera_verts(*m, rec, std::vector<double>(253, nan), false, nullptr, nullptr);
    // Only the row count is checked, because numbers computed from NaN have no expected value.
    EXPECT_EQ(cam.rows(), kx2::kVezVerts);
    // A wrong expression length reads as a neutral face.
    VezRecord odd;
    odd.expression.resize(5, 1.0);
    EXPECT_EQ(kx2::vez_bind_verts(*m, odd, kNoIdentity).rows(), kx2::kVezVerts);
    // Nothing is posed from an unloaded model.
    VezModel empty;
    // An unloaded model gives zero rows, so a caller can recognise the case from the size of the
    // result.
    EXPECT_EQ(kx2::vez_camera_verts(empty, odd, kNoIdentity, false, nullptr, nullptr).rows(), 0);
}

}  // namespace
