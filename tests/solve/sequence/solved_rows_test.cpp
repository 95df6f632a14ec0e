// Rows of the posed head found from the listed vertices' basis entries only,
// and the frame information built on them, against the whole mesh's posing,
// bit for bit, over the synthetic full-size head.
#include "solve/sequence/solved_frame_smoothing.h"
#include "solve/sequence/frame_information.h"
#include "model/rotation.h"
#include "tests/solve/solve_test_model.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using kx2::VezModel;

// Vertex lists: the mesh's last vertices (whose product rows end the whole
// product), its first, a random scatter with repeats, one vertex, runs
// across block bounds, vertices not on the model, and none.
std::vector<std::vector<int32_t>> vertex_lists(std::mt19937& rng) {
  std::uniform_int_distribution<int32_t> any(0, kx2::kVezVerts - 1);
  std::vector<std::vector<int32_t>> lists;
  lists.push_back({kx2::kVezVerts - 1, kx2::kVezVerts - 2, kx2::kVezVerts - 3, kx2::kVezVerts - 4, 5});
  lists.push_back({0, 1, 2});
  std::vector<int32_t> scatter;
  for (int i = 0; i < 3000; ++i) scatter.push_back(any(rng));
  lists.push_back(scatter);
  lists.push_back({any(rng)});
  std::vector<int32_t> runs;
  for (int32_t v = 8000; v < 8040; ++v) runs.push_back(v);
  for (int32_t v = kx2::kVezVerts - 30; v < kx2::kVezVerts; ++v) runs.push_back(v);
  lists.push_back(runs);
  lists.push_back({-1, 7, kx2::kVezVerts, 12000, 7});
  lists.push_back({});
  return lists;
}

TEST(PosedRows, EqualTheWholeMeshsRowsBitForBit) {
  const VezModel& m = kx2test::solve_model();
  ASSERT_EQ(m.template_verts.rows(), kx2::kVezVerts);
  std::mt19937 rng(7);
  struct Coeffs {
    double id_sigma, ex_sigma;
  };
  // Identity and expression both, either alone, and neither.
  const Coeffs cases[] = {{1.0, 0.5}, {0.0, 0.8}, {1.5, 0.0}, {0.0, 0.0}, {0.3, 2.0}};
  for (const Coeffs& c : cases) {
    const Eigen::VectorXd id = c.id_sigma * Eigen::Map<const Eigen::VectorXd>(
        kx2test::random_coeffs(kx2::kVezIdentity, 1.0, rng).data(), kx2::kVezIdentity);
    const Eigen::VectorXd ex = c.ex_sigma * Eigen::Map<const Eigen::VectorXd>(
        kx2test::random_coeffs(kx2::kVezExpression, 1.0, rng).data(), kx2::kVezExpression);
    const VezModel::MatX3d all = m.posed_vertices(id, ex);
    for (const std::vector<int32_t>& list : vertex_lists(rng)) {
      const Eigen::MatrixXd rows = kx2::posed_rows(m, id, ex, list);
      ASSERT_EQ(rows.rows(), Eigen::Index(list.size()));
      int differing = 0;
      for (size_t r = 0; r < list.size(); ++r) {
        const int32_t v = list[r];
        const bool on = v >= 0 && v < all.rows();
        for (int k = 0; k < 3; ++k) differing += rows(Eigen::Index(r), k) != (on ? all(v, k) : 0.0);
      }
      EXPECT_EQ(differing, 0) << c.id_sigma << " " << c.ex_sigma << " " << list.size();
    }
  }
}

// The frame information from the rows' own vertices is the one from the
// whole posed mesh, in both camera models, with and without turned joints.
TEST(PosedRows, FrameInformationEqualsTheWholeMeshs) {
  const VezModel& m = kx2test::solve_model();
  std::mt19937 rng(11);
  const std::vector<double> identity = kx2test::random_coeffs(kx2::kVezIdentity, 1.0, rng);
  const kx2::CameraK camera{1500, 1500, 960, 540};
  std::uniform_int_distribution<int32_t> any(0, kx2::kVezVerts - 1);
  for (int trial = 0; trial < 6; ++trial) {
    kx2::FrameResult f;
    const Eigen::Matrix3d R(Eigen::AngleAxisd(0.3 * trial - 0.7, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()));
    kx2::rotation_to_row_major(R, f.R);
    f.t = {0.02 * trial, -0.01, 0.9 + 0.1 * trial};
    f.expression = kx2test::random_coeffs(kx2::kVezExpression, 0.5, rng);
    if (trial % 3 == 2) f.joints = {0, 0, 0, 0.1, 0, 0.05, 0, 0, 0, 0, 0, 0};
    std::vector<int32_t> vertices;
    for (int i = 0; i < 2500; ++i) vertices.push_back(any(rng));
    Eigen::MatrixXd targets(Eigen::Index(vertices.size()), 2);
    std::vector<double> weights(vertices.size());
    for (Eigen::Index r = 0; r < targets.rows(); ++r) {
      targets(r, 0) = 900.0 + 3.0 * double(r % 50);
      targets(r, 1) = 500.0 + 2.0 * double(r % 70);
      weights[size_t(r)] = 0.5 + double(r % 3);
    }
    const VezModel::MatX3d all = kx2::solved_frame_vertices(m, identity, f);
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(Eigen::Index(vertices.size()), 3);
    for (size_t r = 0; r < vertices.size(); ++r) X.row(Eigen::Index(r)) = all.row(vertices[r]);
    const Eigen::Matrix3d Rf = kx2::rotation_from_row_major(f.R);
    for (bool weak : {true, false}) {
      const kx2::Matrix6d want =
          weak ? kx2::frame_information(X, &weights, f.t[2], Rf, 1e-9)
               : kx2::frame_information_persp(X, targets, &weights, camera, Rf, Eigen::Vector3d(f.t[0], f.t[1], f.t[2]));
      const kx2::Matrix6d got =
          kx2::solved_frame_information(m, identity, f, vertices, targets, &weights, weak, camera);
      EXPECT_TRUE((got.array() == want.array()).all()) << trial << (weak ? " weak" : " perspective");
    }
  }
}

}  // namespace
