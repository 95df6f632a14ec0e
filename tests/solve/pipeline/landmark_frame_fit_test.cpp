// Known answers for the landmark-led per-frame fit: the weak-perspective
// Articulated fit Pass 3 runs on face key points (neck free, joint prior
// 0.001, damping 0.01, the joints carried from frame to frame), on exact
// projections of the synthetic head's key-point vertices posed as the
// accuracy table's orthographic clips pose it. With rows that fit, the fit
// must give back the root, the posed head, the head position and the scale;
// a lean the table measures therefore comes from the rows, not from the fit.
#include "inference/sapiens_lm.h"
#include "model/rotation.h"
#include "solve/frame_fits.h"
#include "solve/pipeline/clip_solve_steps.h"

#include "pipeline_test_model.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kx2 {
namespace {

using kx2test::fixture_path;
using kx2test::pipeline_model;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = 180.0 / kPi;

double angle_deg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const double c = std::clamp(((a.transpose() * b).trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * kDeg;
}

struct Frame {
  Eigen::Matrix3d R;
  Eigen::Vector3d weak{320.0, 550.0, 780.0};  // tx, ty (px), pixels per metre
  std::vector<int32_t> verts;
  std::vector<double> weights;
  Eigen::MatrixXd Q;
};

// The key-point vertices that face the camera, projected exactly; the image
// y axis points down.
Frame key_point_frame(double pitch_deg, double yaw_deg) {
  const VezModel& m = pipeline_model().model;
  Frame f;
  const Eigen::Matrix3d flip = rodrigues(Eigen::Vector3d(kPi, 0.0, 0.0));
  f.R = flip * Eigen::AngleAxisd(yaw_deg / kDeg, Eigen::Vector3d::UnitY()).toRotationMatrix() *
        Eigen::AngleAxisd(pitch_deg / kDeg, Eigen::Vector3d::UnitX()).toRotationMatrix() *
        Eigen::AngleAxisd(2.0 / kDeg, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::MatrixXd X = m.posed_vertices(Eigen::VectorXd::Zero(kVezIdentity), Eigen::VectorXd());
  const Eigen::Vector3d centre = f.R * Eigen::Vector3d(0.0, 0.17, 0.0);
  for (int32_t v : sapiens_lm_all_vertices(false))
    if ((f.R * X.row(v).transpose()).z() < centre.z()) f.verts.push_back(v);
  f.Q.resize(Eigen::Index(f.verts.size()), 2);
  for (size_t r = 0; r < f.verts.size(); ++r) {
    const Eigen::Vector3d c = f.R * X.row(f.verts[r]).transpose();
    f.Q.row(Eigen::Index(r)) << f.weak.z() * c.x() + f.weak.x(), f.weak.z() * c.y() + f.weak.y();
  }
  f.weights.assign(f.verts.size(), 1.0);
  return f;
}

// A turn from 50 degrees one way to 50 the other with a nod, fitted frame by
// frame as Pass 3 fits it, each frame starting from the joints of the one
// before: every frame gives back the head, and the neck does not drift.
TEST(LandmarkFrameFit, ExactKeyPointsGiveBackTheHeadAcrossATurn) {
  std::string err;
  ASSERT_TRUE(load_sapiens_lm_mapping(fixture_path("clip_landmarks/sapiens308_to_vez.npz"), pipeline_model().model,
                                      err))
      << err;
  const SolverConfig cfg = per_frame_fit_config(1, 1.0);
  const std::vector<double> identity(kVezIdentity, 0.0);
  Eigen::MatrixXd J;
  const int n = 12;
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    const double a = double(k) / (n - 1);
    const Frame f = key_point_frame(8.0 * std::sin(5.0 * a), -50.0 + 100.0 * a);
    ASSERT_GT(f.verts.size(), 150u);
    const FrameResult r = fit_expr_pose_joints(pipeline_model().model, f.verts, f.Q, identity, cfg, &f.weights,
                                               k > 0 ? &J : nullptr);
    ASSERT_EQ(r.reason, nullptr);
    ASSERT_EQ(r.joints.size(), 12u);
    J.resize(4, 3);
    for (int j = 0; j < 4; ++j)
      for (int c = 0; c < 3; ++c) J(j, c) = r.joints[size_t(3 * j + c)];
    const Eigen::Matrix3d root = rotation_from_row_major(r.R);
    const Eigen::Matrix3d posed = root * rodrigues(Eigen::Vector3d(J.row(0).transpose())) *
                                  rodrigues(Eigen::Vector3d(J.row(1).transpose()));
    EXPECT_LT(angle_deg(root, f.R), 0.1);
    EXPECT_LT(angle_deg(posed, f.R), 0.1);
    EXPECT_LT(J.row(1).norm() * kDeg, 0.1);
    EXPECT_LT(std::hypot(r.t[0] - f.weak.x(), r.t[1] - f.weak.y()), 0.1);
    EXPECT_LT(std::fabs(r.t[2] / f.weak.z() - 1.0), 5e-4);
  }
}

}  // namespace
}  // namespace kx2
