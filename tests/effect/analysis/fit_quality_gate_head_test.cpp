// The fit check over real frame fits of the synthetic head: the residual it
// judges is the one the fit minimised (weighted, over the rows it kept), so a
// fit stuck at a wrong pose is refused while a right fit to a partly hidden
// head, with outlier rows the fit weighted down, is kept.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <vector>

#include "effect/analysis/fit_quality_gate.h"
#include "model/rotation.h"
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "tests/effect/analysis/synthetic_head.h"

namespace kx2 {
namespace {

constexpr double kPi = 3.141592653589793;

Eigen::Matrix3d yaw_pitch(double yaw_deg, double pitch_deg) {
    const Eigen::Matrix3d flip = rodrigues(Eigen::Vector3d(kPi, 0.0, 0.0));  // model y up, image y down
    return flip * rodrigues(Eigen::Vector3d(pitch_deg * kPi / 180.0, 0.0, 0.0)) *
           rodrigues(Eigen::Vector3d(0.0, yaw_deg * kPi / 180.0, 0.0));
}

// Rows of the head seen at yaw_deg, weak perspective, scale 1500 about
// (640, 360). Partly hidden: the crown (top quarter) and a vertical band over
// one cheek are left out, and every tenth row is an outlier a head's third
// off with weight 0.02 (as the row weighting leaves a row it distrusts).
struct Rows {
    std::vector<int32_t> vertices;
    Eigen::MatrixXd targets;
    std::vector<double> weights;
};

constexpr double kScale = 1500.0;

Rows head_rows(const VezModel& m, double yaw_deg, bool partly_hidden) {
    const Eigen::Matrix3d R = yaw_pitch(yaw_deg, 8.0);
    const auto& V = m.template_verts;
    const double top = V.col(1).maxCoeff(), bottom = V.col(1).minCoeff();
    const double height = top - bottom;
    const double x0 = V.col(0).minCoeff(), x1 = V.col(0).maxCoeff();
    Rows r;
    std::vector<Eigen::Vector2d> pts;
    for (Eigen::Index v = 0; v < V.rows(); v += 7) {
        const Eigen::Vector3d X = V.row(v).transpose();
        if (partly_hidden) {
            if (X.y() > top - 0.25 * height) continue;
            const double a = (X.x() - x0) / (x1 - x0);
            if (a > 0.6 && a < 0.75) continue;
        }
        const Eigen::Vector3d c = R * X;
        Eigen::Vector2d p(kScale * c.x() + 640.0, kScale * c.y() + 360.0);
        double w = 1.0;
        if (partly_hidden && r.vertices.size() % 10 == 9) {
            p += Eigen::Vector2d(0.33 * kScale * height, 0.0);
            w = 0.02;
        }
        r.vertices.push_back(static_cast<int32_t>(v));
        pts.push_back(p);
        r.weights.push_back(w);
    }
    r.targets.resize(static_cast<Eigen::Index>(pts.size()), 2);
    for (size_t i = 0; i < pts.size(); ++i) r.targets.row(static_cast<Eigen::Index>(i)) = pts[i].transpose();
    return r;
}

FitQualityFrame weak_frame(const VezModel& m) {
    FitQualityFrame q;
    q.weak_perspective = true;
    q.head_height = model_head_height(&m);
    return q;
}

double share_of_head(const FrameResult& r, const VezModel& m) {
    return r.weighted_rms_px / (r.t[2] * model_head_height(&m));
}

TEST(FitQualityGateHead, RightFitOnAPartlyHiddenHeadIsKept) {
    const VezModel* m = synthetic_head();
    ASSERT_NE(m, nullptr);
    const Rows rows = head_rows(*m, 35.0, true);
    ASSERT_GT(rows.vertices.size(), 100u);
    SolverConfig cfg;
    const std::vector<double> identity(kVezIdentity, 0.0);
    const FrameResult r = fit_expr_pose_joints(*m, rows.vertices, rows.targets, identity, cfg, &rows.weights);
    ASSERT_EQ(r.reason, nullptr);
    // The fit found the pose ...
    const Eigen::Matrix3d R = rotation_from_row_major(r.R);
    const Eigen::Matrix3d truth = yaw_pitch(35.0, 8.0);
    EXPECT_LT(logmap(truth.transpose() * R).norm() * 180.0 / kPi, 1.0);
    // ... its weighted residual is small while the unweighted RMS, which
    // counts the outlier rows in full, is not.
    ASSERT_GE(r.weighted_rms_px, 0.0);
    EXPECT_LT(share_of_head(r, *m), 0.03);
    ASSERT_FALSE(r.rms.empty());
    EXPECT_GT(r.rms.back(), 5.0 * r.weighted_rms_px);
    EXPECT_EQ(fit_quality_fault(r, weak_frame(*m)), FitFault::None);
}

TEST(FitQualityGateHead, FitStuckAtAWrongPoseIsRefused) {
    const VezModel* m = synthetic_head();
    ASSERT_NE(m, nullptr);
    // A near-profile head (75 degrees) the fit holds at 30 degrees, as a fit
    // that lost the turn converges: scale, offset and expression take up
    // what they can, the residual stays.
    const Rows rows = head_rows(*m, 75.0, false);
    SolverConfig cfg;
    cfg.free_joints.clear();
    const std::vector<double> identity(kVezIdentity, 0.0);
    const Eigen::Matrix3d held = yaw_pitch(30.0, 8.0);
    const FrameResult wrong =
        fit_expr_pose_joints(*m, rows.vertices, rows.targets, identity, cfg, &rows.weights, nullptr, nullptr, nullptr,
                             nullptr, &held);
    ASSERT_EQ(wrong.reason, nullptr);
    ASSERT_GE(wrong.weighted_rms_px, 0.0);
    EXPECT_EQ(fit_quality_fault(wrong, weak_frame(*m)), FitFault::LargeResidual) << share_of_head(wrong, *m);
    // The same rows fitted freely are kept.
    const FrameResult right = fit_expr_pose_joints(*m, rows.vertices, rows.targets, identity, cfg, &rows.weights);
    EXPECT_EQ(fit_quality_fault(right, weak_frame(*m)), FitFault::None) << share_of_head(right, *m);

    // Frames through the gate: the wrong one is left out and counted.
    std::vector<uint8_t> keep = {1, 1}, asked = {1, 1};
    const FitGateReport rep = gate_fits({right, wrong}, keep, asked, weak_frame(*m));
    EXPECT_EQ(keep, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(rep.failed, 1);
    EXPECT_EQ(rep.by_fault[static_cast<int>(FitFault::LargeResidual)], 1);
    EXPECT_NE(fit_gate_note(rep).find("1 large residual"), std::string::npos);
}

// A pass that replaces a frame's pose (repair, coasting, smoothing) leaves the
// fit's residual behind; the frame is scored again with the pose it keeps.
TEST(FitQualityGateHead, ReplacedPoseIsJudgedAgainstItsOwnRows) {
    const VezModel* m = synthetic_head();
    ASSERT_NE(m, nullptr);
    const Rows rows = head_rows(*m, 35.0, true);
    SolverConfig cfg;
    const std::vector<double> identity(kVezIdentity, 0.0);
    const FrameResult fit = fit_expr_pose_joints(*m, rows.vertices, rows.targets, identity, cfg, &rows.weights);
    ASSERT_EQ(fit.reason, nullptr);
    // The fit's own pose scores as the fit reported: the same measure.
    const FrameEvaluation own =
        evaluate_stored_pose(*m, rows.vertices, rows.targets, &rows.weights, identity, fit, true, CameraK());
    ASSERT_TRUE(own.valid);
    EXPECT_NEAR(own.weighted_rms_px, fit.weighted_rms_px, 1e-6 * (1.0 + fit.weighted_rms_px));

    struct Case {
        const char* name;
        double extra_yaw_deg;  // turn added to the stored pose; 0 leaves it as fitted
        bool rows;             // the frame has rows of its own
        bool rescored;
        FitFault fault;
    };
    const Case cases[] = {
        {"pose as fitted", 0.0, true, false, FitFault::None},
        {"interpolated 15 degrees off", 15.0, true, true, FitFault::LargeResidual},
        {"smoothed by a fraction of a degree", 0.2, true, true, FitFault::None},
        {"filled without rows", 15.0, false, false, FitFault::None},
    };
    for (const Case& c : cases) {
        FrameResult stored = fit;
        if (c.extra_yaw_deg != 0.0) {
            const Eigen::Matrix3d R =
                rotation_from_row_major(fit.R) * rodrigues(Eigen::Vector3d(0.0, c.extra_yaw_deg * kPi / 180.0, 0.0));
            rotation_to_row_major(R, stored.R);
        }
        // Before the re-scoring the stale residual passes whatever the pose.
        EXPECT_EQ(fit_quality_fault(stored, weak_frame(*m)), FitFault::None) << c.name;
        const std::vector<int32_t> none;
        const bool did = c.rows ? rescore_replaced_pose(*m, identity, fit, stored, rows.vertices, rows.targets,
                                                        &rows.weights, true, CameraK())
                                : rescore_replaced_pose(*m, identity, fit, stored, none, Eigen::MatrixXd(0, 2),
                                                        nullptr, true, CameraK());
        EXPECT_EQ(did, c.rescored) << c.name;
        if (!c.rescored) EXPECT_EQ(stored.weighted_rms_px, fit.weighted_rms_px) << c.name;
        EXPECT_EQ(fit_quality_fault(stored, weak_frame(*m)), c.fault) << c.name << " " << share_of_head(stored, *m);
    }
}

}  // namespace
}  // namespace kx2
