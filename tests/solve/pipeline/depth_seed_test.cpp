// Depth seeding: the rotation of a posed synthetic head from its own depth
// map, the translation from the targets' spread, and the refusals.
#include "solve/pipeline/depth_seed.h"

#include "pipeline_test_model.h"
#include "model/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kx2 {
namespace {

using kx2test::pipeline_model;

constexpr int kN = 518;
const CameraK kCropK{700.0, 700.0, 259.0, 259.0};

struct DepthScene {
  std::vector<int32_t> verts;
  Eigen::MatrixXd targets;
  std::vector<float> depth;
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
};

// Skin vertices of the identity-shaped head seen from the camera, with a
// z-buffered depth map of exactly those points.
DepthScene make_scene(const std::vector<double>& id) {
  const VezModel& m = pipeline_model().model;
  DepthScene s;
  s.R = rodrigues(Eigen::Vector3d(0.1, 0.4, -0.05));
  s.t = Eigen::Vector3d(0.01, -0.17, 0.8);
  Eigen::VectorXd idv = Eigen::Map<const Eigen::VectorXd>(id.data(), Eigen::Index(id.size()));
  const VezModel::MatX3d X = m.posed_vertices(idv, Eigen::VectorXd::Zero(kVezExpression));
  s.depth.assign(size_t(kN) * kN, 0.0f);
  std::vector<int32_t> owner(size_t(kN) * kN, -1);
  for (int v = 0; v < 50 * 251; v += 3) {
    const Eigen::Vector3d C = s.R * X.row(v).transpose() + s.t;
    const double u = kCropK.fx * C.x() / C.z() + kCropK.cx, w = kCropK.fy * C.y() / C.z() + kCropK.cy;
    if (u < 0 || w < 0 || u >= kN || w >= kN) continue;
    const size_t p = size_t(int(w)) * kN + size_t(int(u));
    if (owner[p] < 0 || C.z() < s.depth[p]) {
      owner[p] = v;
      s.depth[p] = float(C.z());
    }
  }
  for (size_t p = 0; p < owner.size(); ++p) {
    if (owner[p] < 0) continue;
    const Eigen::Vector3d C = s.R * X.row(owner[p]).transpose() + s.t;
    s.verts.push_back(owner[p]);
    s.targets.conservativeResize(Eigen::Index(s.verts.size()), 2);
    s.targets.row(Eigen::Index(s.verts.size() - 1))
        << kCropK.fx * C.x() / C.z() + kCropK.cx, kCropK.fy * C.y() / C.z() + kCropK.cy;
  }
  return s;
}

TEST(DepthSeed, RecoversTheRotationOfADepthMappedHead) {
  std::vector<double> id(253, 0.0);
  id[3] = 0.8;
  const DepthScene s = make_scene(id);
  ASSERT_GT(s.verts.size(), 1000u);
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  ASSERT_TRUE(seed_from_depth(pipeline_model().model, id, s.verts, s.targets, {}, kCropK, s.depth, kN, kN, R, t));
  EXPECT_LT((R - s.R).norm(), 0.02);
  // The size rule (3-D box diagonal over the 2-D spread) gives the depth
  // only roughly; the direction of the head from the camera is the targets'.
  EXPECT_GT(t.z(), 0.5 * s.t.z());
  EXPECT_LT(t.z(), 2.5 * s.t.z());
  EXPECT_NEAR(t.x() / t.z() * kCropK.fx + kCropK.cx, s.targets.col(0).mean(), 1e-9);
}

struct FlatCase {
  const char* name;
  int rows_with_depth;
  int rows_without;
  bool zero_weights;
  bool expect;
};

TEST(DepthSeed, RowCountAndWeightGates) {
  const FlatCase cases[] = {
      {"199 with depth", 199, 5, false, false},
      {"200 with depth", 200, 5, false, true},
      {"zero weights", 300, 0, true, false},
  };
  const VezModel& m = pipeline_model().model;
  for (const FlatCase& c : cases) {
    std::vector<float> depth(size_t(kN) * kN, 1.0f);
    for (int x = 0; x < kN; ++x) depth[size_t(x)] = 1e-6f;  // top row: no depth (exactly the limit)
    const int n = c.rows_with_depth + c.rows_without;
    std::vector<int32_t> verts(static_cast<size_t>(n));
    Eigen::MatrixXd tg(n, 2);
    for (int i = 0; i < n; ++i) {
      verts[size_t(i)] = i * 37;
      tg.row(i) << 10 + (i * 7) % 400, i < c.rows_with_depth ? 50 + (i * 3) % 400 : 0.5;
    }
    std::vector<double> w(static_cast<size_t>(n), c.zero_weights ? 0.0 : 1.0);
    Eigen::Matrix3d R = Eigen::Matrix3d::Constant(7.0);
    Eigen::Vector3d t = Eigen::Vector3d::Constant(7.0);
    EXPECT_EQ(seed_from_depth(m, {}, verts, tg, w, kCropK, depth, kN, kN, R, t), c.expect) << c.name;
    if (!c.expect) {
      EXPECT_EQ(R(0, 0), 7.0) << c.name;  // untouched on refusal
    }
  }
}

TEST(DepthSeed, SizeRuleShortWeightsAndBorderReads) {
  const VezModel& m = pipeline_model().model;
  std::vector<float> depth(size_t(kN) * kN, 0.0f);
  for (int y = 0; y < kN; ++y) depth[size_t(y) * kN + kN - 1] = 2.0f;  // only the right border has depth
  const int n = 250;
  std::vector<int32_t> verts(static_cast<size_t>(n));
  Eigen::MatrixXd tg(n, 2);
  for (int i = 0; i < n; ++i) {
    verts[size_t(i)] = 100 + i * 40;
    tg.row(i) << 900.0, 100.0;  // outside the crop: read at the border, back-projected unclamped
  }
  Eigen::Matrix3d R, R2;
  Eigen::Vector3d t, t2;
  ASSERT_TRUE(seed_from_depth(m, {}, verts, tg, {}, kCropK, depth, kN, kN, R, t));
  // One-pixel spread: e = 1, z = fx x model diagonal.
  const VezModel::MatX3d M = m.posed_vertices_at(verts, Eigen::VectorXd::Zero(253), Eigen::VectorXd::Zero(383));
  const double diag = (M.colwise().maxCoeff() - M.colwise().minCoeff()).norm();
  EXPECT_NEAR(t.z(), kCropK.fx * diag, 1e-9);
  EXPECT_NEAR(t.x(), t.z() * (900.0 - kCropK.cx) / kCropK.fx, 1e-9);
  // A weight vector of the wrong length means equal weights.
  ASSERT_TRUE(seed_from_depth(m, {}, verts, tg, std::vector<double>(3, 5.0), kCropK, depth, kN, kN, R2, t2));
  EXPECT_LT((R - R2).norm(), 1e-12);
}

TEST(DepthSeed, BadInputIsRefused) {
  const VezModel& m = pipeline_model().model;
  std::vector<float> depth(size_t(kN) * kN, 1.0f);
  std::vector<int32_t> verts(300, 10);
  Eigen::MatrixXd tg = Eigen::MatrixXd::Constant(300, 2, 100.0);
  for (int i = 0; i < 300; ++i) tg(i, 0) += i;
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  EXPECT_FALSE(seed_from_depth(m, {}, verts, tg, {}, kCropK, depth, 0, kN, R, t));
  EXPECT_FALSE(seed_from_depth(m, {}, verts, tg, {}, kCropK, std::vector<float>(10, 1.f), kN, kN, R, t));
  EXPECT_FALSE(seed_from_depth(m, {}, {}, Eigen::MatrixXd(0, 2), {}, kCropK, depth, kN, kN, R, t));
  Eigen::MatrixXd bad = tg;
  bad(7, 1) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(seed_from_depth(m, {}, verts, bad, {}, kCropK, depth, kN, kN, R, t));
  std::vector<int32_t> off = verts;
  off[3] = 17821;
  EXPECT_FALSE(seed_from_depth(m, {}, off, tg, {}, kCropK, depth, kN, kN, R, t));
}

}  // namespace
}  // namespace kx2
