// Known answers for the per-frame fits of the Dense perspective clip solve:
// the Rigid, Articulated and RI2_B configurations of Pass 3, each on exact
// projections of the synthetic head with its neck at rest, placed as the
// accuracy table's clips place it (1280 px focal length, off the optical
// axis, turned 40 degrees). With rows that fit, every configuration must give
// back the keyed root, the posed head (root and neck joints), the projected
// origin and the depth; a bias the table measures therefore comes from the
// rows, not from the fits.
#include "model/rotation.h"
#include "solve/frame_fits.h"
#include "solve/pipeline/clip_solve_steps.h"
#include "solve/pipeline/dense_frame_rows.h"
#include "solve/pipeline/rigid_reference.h"
#include "solve/projection.h"

#include "pipeline_test_model.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace kx2 {
namespace {

using kx2test::pipeline_model;

constexpr double kDeg = 180.0 / 3.14159265358979323846;

double angle_deg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  const double c = std::clamp(((a.transpose() * b).trace() - 1.0) / 2.0, -1.0, 1.0);
  return std::acos(c) * kDeg;
}

struct Frame {
  CameraK K{1280, 1280, 640, 360};
  Eigen::Matrix3d R;
  Eigen::Vector3d t{-0.471, 0.250, 1.791};
  std::vector<double> identity = std::vector<double>(kVezIdentity, 0.0);
  std::vector<double> expression = std::vector<double>(kVezExpression, 0.0);
  std::vector<int32_t> verts;
  std::vector<double> weights;
  Eigen::MatrixXd Q;
};

// The head as the table's clip a_full_2 shows it in its first frame: 39
// degrees of yaw, a little pitch and roll, the image y axis down.
Frame table_frame(double expression_sigma) {
  const SolveModelData& md = pipeline_model();
  const VezModel& m = md.model;
  Frame f;
  const Eigen::Matrix3d flip = rodrigues(Eigen::Vector3d(3.14159265358979323846, 0.0, 0.0));
  f.R = flip * Eigen::AngleAxisd(4.7 / kDeg, Eigen::Vector3d::UnitX()).toRotationMatrix() *
        Eigen::AngleAxisd(39.4 / kDeg, Eigen::Vector3d::UnitY()).toRotationMatrix() *
        Eigen::AngleAxisd(-1.7 / kDeg, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  std::mt19937 rng(5);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int k = 0; k < 8; ++k) f.expression[size_t(k)] = expression_sigma * n(rng);
  // Every third dense vertex that faces the camera.
  const Eigen::VectorXd id = Eigen::VectorXd::Zero(kVezIdentity);
  const Eigen::MatrixXd X = m.posed_vertices(id, Eigen::Map<const Eigen::VectorXd>(f.expression.data(), kVezExpression));
  for (size_t i = 0; i < md.corr_vertices.size(); i += 6) {
    const int32_t v = md.corr_vertices[i];
    const Eigen::Vector3d c = f.R * X.row(v).transpose() + f.t;
    // Facing: the vertex lies nearer the camera than the head's centre line.
    const Eigen::Vector3d centre = f.R * Eigen::Vector3d(0.0, 0.17, 0.0) + f.t;
    if (c.z() < centre.z()) f.verts.push_back(v);
  }
  Eigen::MatrixXd P(Eigen::Index(f.verts.size()), 3);
  for (size_t r = 0; r < f.verts.size(); ++r) P.row(Eigen::Index(r)) = X.row(f.verts[r]);
  Eigen::MatrixXd Xc;
  EXPECT_TRUE(project(f.K, f.R, f.t, P, f.Q, Xc));
  f.weights.assign(f.verts.size(), 1.0);
  scale_off_face_rows(f.verts, f.weights, 0.1, md.cranium_mask, md.shelf_mask);
  return f;
}

struct Outcome {
  Eigen::Matrix3d root, posed;
  Eigen::Vector3d t;
};

Outcome outcome(const FrameResult& r) {
  Outcome o;
  o.root = rotation_from_row_major(r.R);
  o.posed = o.root * rodrigues(Eigen::Vector3d(r.joints[0], r.joints[1], r.joints[2])) *
            rodrigues(Eigen::Vector3d(r.joints[3], r.joints[4], r.joints[5]));
  o.t = Eigen::Vector3d(r.t[0], r.t[1], r.t[2]);
  return o;
}

// Pass 3's first fit of one frame in joint mode 0, 1 or 2, as the clip solve
// runs it, with the expression weight ew (1 is the shipped Facial Movement).
FrameResult pass3_fit(const Frame& f, int joint_mode, double ew) {
  const SolveModelData& md = pipeline_model();
  if (joint_mode == 0)
    return fit_expr_pose_persp(md.model, f.verts, f.Q, f.identity, f.K, &f.weights, 8, ew, 6, nullptr, nullptr,
                               nullptr, 0.0);
  const SolverConfig cfg = per_frame_fit_config(joint_mode, ew);
  Eigen::Matrix3d reference = Eigen::Matrix3d::Identity();
  std::vector<bool> tight;
  if (joint_mode == 2) {
    tight = rigid_row_mask(f.verts, md.rigid_mask);
    const Eigen::MatrixXd neutral =
        md.model.posed_vertices(Eigen::VectorXd::Zero(kVezIdentity), Eigen::VectorXd());
    EXPECT_TRUE(rigid_reference_rotation(neutral, f.verts, f.Q, f.weights, tight, f.K, nullptr, nullptr, reference));
  }
  return fit_expr_pose_joints_persp(md.model, f.verts, f.Q, f.identity, f.K, cfg, &f.weights, nullptr, nullptr,
                                    nullptr, nullptr, &reference, joint_mode == 2 ? &tight : nullptr);
}

// The expression of the table's clips moves every vertex of the synthetic
// head on its own (its expression basis is per-vertex noise); a clip frame
// carries up to about 2.5 of the first coefficient. Without expression every
// configuration is exact. With it and no expression pull towards zero the
// rigid fit stays exact; the joint fits do not (0.12 and 0.26 degrees of
// posed head: RI2_B's rigid solves see the expressionless shape of its rigid
// rows, and in both the neck joint takes up part of the expression), and
// the shipped expression weight costs every mode a few tenths of a degree
// on this head: measured 0.26 (Rigid), 0.38 (Articulated) and 0.47 (RI2_B)
// degrees of posed head at a spread of 1.2.
struct FrameCase {
  const char* name;
  int joint_mode;
  double expression_sigma;
  double expression_weight;
};

TEST(DensePerspectiveFrameFit, SolverModesGiveBackARestNeckHead) {
  const FrameCase cases[] = {{"Rigid", 0, 0.0, 1.0},
                             {"Articulated", 1, 0.0, 1.0},
                             {"RI2_B", 2, 0.0, 1.0},
                             {"Rigid with expression", 0, 1.2, 0.0}};
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame f = table_frame(c.expression_sigma);
    ASSERT_GT(f.verts.size(), 500u);
    const double u0 = f.K.fx * f.t.x() / f.t.z() + f.K.cx, v0 = f.K.fy * f.t.y() / f.t.z() + f.K.cy;
    const FrameResult r = pass3_fit(f, c.joint_mode, c.expression_weight);
    ASSERT_EQ(r.reason, nullptr);
    const Outcome o = outcome(r);
    EXPECT_LT(angle_deg(o.root, f.R), 0.01);
    EXPECT_LT(angle_deg(o.posed, f.R), 0.01);
    const double u = f.K.fx * o.t.x() / o.t.z() + f.K.cx, v = f.K.fy * o.t.y() / o.t.z() + f.K.cy;
    EXPECT_LT(std::hypot(u - u0, v - v0), 0.01);
    EXPECT_LT(std::fabs(o.t.z() / f.t.z() - 1.0), 1e-4);
  }
}

}  // namespace
}  // namespace kx2
