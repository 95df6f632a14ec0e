// Per-frame row filters of the landmark-led solve: the light-landmark drop
// and the even subsampling of dense rows.
#include "solve/pipeline/sapiens_only_detail.h"

#include <gtest/gtest.h>

namespace kx2 {
namespace {

using sapiens_detail::drop_light_landmarks;
using sapiens_detail::subsample_dense_rows;

// Checks two in-place filters over parallel vertex, target and weight arrays: one drops rows whose
// weight falls below a percentile, the other thins rows evenly by vertex index. Built row i has
// vertex 100 + i, target (i, 2i) and weight w[i], so a surviving row shows where it came from and
// whether its parts still belong together.
LandmarkFrameRows rows_with_weights(const std::vector<double>& w) {
  LandmarkFrameRows f;
  f.targets.resize(Eigen::Index(w.size()), 2);
  for (size_t i = 0; i < w.size(); ++i) {
    f.vertices.push_back(int32_t(100 + i));
    f.targets.row(Eigen::Index(i)) << double(i), 2.0 * double(i);
    f.weights.push_back(w[i]);
  }
  return f;
}

// A row whose weight equals the threshold stays, so ten equal weights lose nothing; a percentile
// of 0 turns the filter off.
TEST(LandmarkRows, LightLandmarkDropTable) {
  struct Case {
    const char* name;
    std::vector<double> w;
    double pct;
    size_t want;
  };
  const Case cases[] = {
      {"half of ten distinct", {5, 1, 9, 3, 7, 2, 8, 4, 10, 6}, 50.0, 5},
      {"all equal stay", std::vector<double>(10, 1.0), 50.0, 10},
      {"capped at 99", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 100.0, 1},
      {"off", {1, 2, 3}, 0.0, 3},
  };
  for (const Case& c : cases) {
    LandmarkFrameRows f = rows_with_weights(c.w);
    drop_light_landmarks(f, c.pct);
    EXPECT_EQ(f.vertices.size(), c.want) << c.name;
    EXPECT_EQ(f.targets.rows(), Eigen::Index(c.want)) << c.name;
    EXPECT_EQ(f.weights.size(), c.want) << c.name;
  }
  // Order and row integrity are kept: the heaviest five of the first case.
  LandmarkFrameRows f = rows_with_weights(cases[0].w);
  // Weights above 5 sit at indices 2, 4, 6, 8 and 9; the first survivor is index 2, with y = 2 * 2
  // = 4.
  drop_light_landmarks(f, 50.0);
  EXPECT_EQ(f.vertices, (std::vector<int32_t>{102, 104, 106, 108, 109}));
  EXPECT_EQ(f.targets(0, 1), 4.0);
}

TEST(LandmarkRows, DenseRowSubsample) {
  std::vector<int32_t> v{50, 10, 40, 20, 30};
  Eigen::MatrixXd t(5, 2);
  t << 5, 0, 1, 0, 4, 0, 2, 0, 3, 0;
  std::vector<double> w{0.5, 0.1, 0.4, 0.2, 0.3};
  std::vector<int32_t> v1 = v;
  Eigen::MatrixXd t1 = t;
  std::vector<double> w1 = w;
  subsample_dense_rows(v1, t1, w1, 1);
  EXPECT_EQ(v1, std::vector<int32_t>{10});  // the smallest vertex index
  EXPECT_EQ(t1(0, 0), 1.0);
  // Sorted by vertex the rows are 10, 20, 30, 40, 50; three even picks take both ends and the
  // middle.
  subsample_dense_rows(v, t, w, 3);
  EXPECT_EQ(v, (std::vector<int32_t>{10, 30, 50}));
  EXPECT_EQ(w, (std::vector<double>{0.1, 0.3, 0.5}));
  std::vector<int32_t> v2{3, 1};
  Eigen::MatrixXd t2(2, 2);
  t2.setZero();
  std::vector<double> w2{1, 1};
  subsample_dense_rows(v2, t2, w2, 0);  // no limit
  EXPECT_EQ(v2.size(), 2u);
}

}  // namespace
}  // namespace kx2
