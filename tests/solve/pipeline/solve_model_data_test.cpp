// Solve model bundle: vertex sets from the named groups, load failures, and
// posing solved frames back into vertices.
#include "solve/pipeline/solve_model_data.h"

#include "pipeline_test_model.h"
#include "model/rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kx2 {
namespace {

using kx2test::fixture_path;
using kx2test::pipeline_model;

// Checks which vertices the loaded bundle counts as skin, rigid, shelf and cranium, and how a
// solved frame is turned back into vertices. Vertex numbers in the skin grid are row * 251 +
// column, so expected sets can be written as rows and columns. The load tests use their own
// bundle, since they change it or make it fail, while the others read the shared one. The posing
// tests feed repeatable sample values to head_verts and camera_verts and compare them with direct
// model calls.
constexpr int kCols = 251;
int vid(int row, int col) { return row * kCols + col; }

size_t count_set(const std::vector<uint8_t>& m) { return static_cast<size_t>(std::count(m.begin(), m.end(), 1)); }

TEST(SolveModelData, VertexSetsFollowTheGroups) {
  const SolveModelData& d = pipeline_model();
  ASSERT_TRUE(d.loaded);
  // Skin rows 0..49 of the 71 x 251 grid; both eyes follow them.
  ASSERT_EQ(d.skin_vertices.size(), 50u * kCols);
  EXPECT_TRUE(std::is_sorted(d.skin_vertices.begin(), d.skin_vertices.end()));
  // The 12550 skin vertices are followed by 300 eye vertices, which makes 12849 the last number.
  ASSERT_EQ(d.corr_vertices.size(), 50u * kCols + 300u);
  EXPECT_EQ(d.corr_vertices.back(), 12849);
  ASSERT_EQ(d.rigid_mask.size(), 17821u);
  EXPECT_EQ(d.rigid_mask[vid(5, 0)], 1);
  EXPECT_EQ(d.rigid_mask[13236], 0);   // lower teeth
  EXPECT_EQ(d.rigid_mask[12600], 0);   // left eye
  EXPECT_EQ(d.rigid_mask[vid(36, 0)], 0);  // lower lip
  // Face mask rows 30..49 within +-70 degrees; its lowest row is 30.
  ASSERT_EQ(d.shelf_mask.size(), 17821u);
  ASSERT_EQ(d.cranium_mask.size(), 17821u);
  // The shelf is the 30 full rows 0..29, below the lowest face row, so row 29 is in and row 30 is
  // out at any column tested here.
  EXPECT_EQ(count_set(d.shelf_mask), 30u * kCols);
  EXPECT_EQ(d.shelf_mask[vid(29, 100)], 1);
  EXPECT_EQ(d.shelf_mask[vid(30, 125)], 0);
  EXPECT_EQ(d.cranium_mask[vid(30, 125)], 1);  // at the lowest face height, outside the face
  EXPECT_EQ(d.cranium_mask[vid(30, 0)], 0);    // at that height, inside the face: neither
  EXPECT_EQ(d.shelf_mask[vid(30, 0)], 0);
  for (int r = 30; r < 50; ++r) EXPECT_EQ(d.cranium_mask[vid(r, 0)], 0) << r;
  // A vertex may be in neither mask but not in both. ASSERT stops at the first clash instead of
  // reporting thousands.
  for (size_t v = 0; v < 17821; ++v) ASSERT_FALSE(d.shelf_mask[v] && d.cranium_mask[v]) << v;
  EXPECT_EQ(d.cranium_mask[vid(60, 0)], 0);  // not skin
}

TEST(SolveModelData, LoadFailures) {
  SolveModelData d;
  std::string error;
  const std::string missing = fixture_path("no_such_head.npz");
  EXPECT_FALSE(load_solve_model(missing, d, &error));
  EXPECT_EQ(error, "VezModel::load failed: " + missing);
  EXPECT_FALSE(d.loaded);
  EXPECT_TRUE(d.skin_vertices.empty());
  // The error pointer is optional, so a null one must not be written through.
  EXPECT_FALSE(load_solve_model(missing, d, nullptr));  // no error text wanted: still no crash
}

TEST(SolveModelData, WithoutFaceMaskTheShelfAndCraniumStayEmpty) {
  SolveModelData d;
  std::string error;
  ASSERT_TRUE(load_solve_model(fixture_path("vez_variants/no_hockey_mask.npz"), d, &error)) << error;
  // Without the group both masks keep their full length and hold zeros, so code that indexes them
  // by vertex still works.
  EXPECT_EQ(d.shelf_mask.size(), 17821u);
  EXPECT_EQ(d.cranium_mask.size(), 17821u);
  EXPECT_EQ(count_set(d.shelf_mask), 0u);
  EXPECT_EQ(count_set(d.cranium_mask), 0u);
  EXPECT_EQ(d.skin_vertices.size(), 50u * kCols);
}

TEST(SolveModelData, MissingSkinGroupAndDuplicateNames) {
  SolveModelData d;
  std::string error;
  ASSERT_TRUE(load_solve_model(fixture_path("vez_variants/lite.npz"), d, &error)) << error;
  const int g = d.model.group_index("skin_exterior");
  ASSERT_GE(g, 0);
  // A second group of the same name (all ones) is never looked at.
  d.model.group_names.push_back("skin_exterior");
  // Weights are stored as one block of 17821 per group in the order of the names, so a new name
  // needs a new block at the end.
  d.model.group_weights.resize(d.model.group_weights.size() + 17821, 1.0f);
  ASSERT_TRUE(build_solve_vertex_sets(d, &error));
  EXPECT_EQ(d.skin_vertices.size(), 50u * kCols);
  EXPECT_EQ(d.corr_vertices.size(), 50u * kCols + 300u);
  // Renaming the first leaves only the second: now every vertex is skin.
  d.model.group_names[static_cast<size_t>(g)] = "skin_exterior_old";
  ASSERT_TRUE(build_solve_vertex_sets(d, &error));
  EXPECT_EQ(d.skin_vertices.size(), 17821u);
  d.model.group_names.back() = "something_else";
  EXPECT_FALSE(build_solve_vertex_sets(d, &error));
  EXPECT_EQ(error, "vez_head.npz missing vertex group: skin_exterior");
  // The flag was set by the earlier load; a failed rebuild has to clear it, or the bundle would
  // still pass as usable.
  EXPECT_FALSE(d.loaded);
}

FrameResult sample_frame() {
  FrameResult f;
  rotation_to_row_major(rodrigues(Eigen::Vector3d(0.1, -0.3, 0.05)), f.R);
  f.t = {0.02, -0.01, 0.9};
  f.expression.assign(383, 0.0);
  // Every seventh value is set and the rest stay 0; the sine keeps the values repeatable and of
  // mixed sign.
  for (size_t i = 0; i < 383; i += 7) f.expression[i] = 0.3 * std::sin(double(i));
  return f;
}

std::vector<double> sample_identity() {
  std::vector<double> id(253, 0.0);
  for (size_t i = 0; i < 253; i += 5) id[i] = 0.5 * std::cos(double(i));
  return id;
}

Eigen::VectorXd vec(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), Eigen::Index(v.size()));
}

TEST(SolveModelData, HeadVertsPosesTheFrame) {
  const SolveModelData& d = pipeline_model();
  const VezModel& m = d.model;
  const std::vector<double> id = sample_identity();
  FrameResult f = sample_frame();
  // Twelve zeros are four joints at rest, and the result must equal posing without the joint
  // chain.
  f.joints.assign(12, 0.0);
  const VezModel::MatX3d bind = m.posed_vertices(vec(id), vec(f.expression));
  EXPECT_LT((head_verts(m, f, id) - bind).cwiseAbs().maxCoeff(), 1e-12);
  // Missing expression values count as 0.
  FrameResult shortf = f;
  shortf.expression.resize(40);
  std::vector<double> padded(f.expression.begin(), f.expression.begin() + 40);
  padded.resize(383, 0.0);
  EXPECT_LT((head_verts(m, shortf, id) - m.posed_vertices(vec(id), vec(padded))).cwiseAbs().maxCoeff(), 1e-12);
  // Joints go through the skinned chain; the neck offset rides on joint 1.
  f.joints = {0, 0, 0, 0.1, -0.2, 0.05, 0.15, 0, 0, 0, 0, 0};
  f.neck_t = {0.0, 0.004, -0.002};
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(4, 3);
  // Values are laid out joint by joint: index 4 goes to row 1, column 1, and holds -0.2.
  for (int i = 0; i < 12; ++i) J(i / 3, i % 3) = f.joints[size_t(i)];
  Eigen::MatrixXf off = Eigen::MatrixXf::Zero(4, 3);
  off(1, 1) = 0.004f;
  off(1, 2) = -0.002f;
  const VezModel::MatX3d want = m.forward(vec(id), vec(f.expression), J, Eigen::Vector3d::Zero(), &off);
  EXPECT_LT((head_verts(m, f, id) - want).cwiseAbs().maxCoeff(), 1e-12);
  // Makes sure the joints really move the head; otherwise the comparison above could pass with the
  // joints ignored.
  EXPECT_GT((want - bind).cwiseAbs().maxCoeff(), 1e-3);
}

TEST(SolveModelData, CameraVertsRotateAndTranslate) {
  const SolveModelData& d = pipeline_model();
  const std::vector<double> id = sample_identity();
  const FrameResult f = sample_frame();
  const VezModel::MatX3d H = head_verts(d.model, f, id);
  const VezModel::MatX3d C = camera_verts(d.model, f, id, false);
  const VezModel::MatX3d Cr = camera_verts(d.model, f, id, true);
  const Eigen::Matrix3d R = rotation_from_row_major(f.R);
  ASSERT_EQ(C.rows(), 17821);
  for (int v : {0, 5000, 12000}) {
    const Eigen::Vector3d want = R * H.row(v).transpose();
    // With the last argument true the vertices are rotated about the origin, and with false t is
    // added as well, as the next check shows.
    EXPECT_LT((Cr.row(v).transpose() - want).norm(), 1e-12);
    EXPECT_LT((C.row(v).transpose() - want - Eigen::Vector3d(0.02, -0.01, 0.9)).norm(), 1e-12);
  }
}

}  // namespace
}  // namespace kx2
