// Expression trust, lip coverage and expression subduing.
#include "model/vez_model.h"
#include "solve/sequence/expr_trust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kx2::ExprTrustInput;

std::vector<double> expr(double a, size_t len = 5) { return std::vector<double>(len, a); }

TEST(ExpressionTrust, FitErrorAndCoverageFactors) {
  struct Case { double rms, cov, want; };
  const Case cases[] = {
      {-1, -1, 1.0}, {8, -1, 0.5}, {0, -1, 1.0}, {16, -1, 0.2},
      {-1, 0, 0.35}, {-1, 0.1, 0.675}, {-1, 0.2, 1.0}, {-1, 0.9, 1.0}, {8, 0.1, 0.3375},
  };
  for (const Case& c : cases) {
    // One or two frames: no temporal term.
    const auto t = kx2::compute_expression_trust({expr(1.0), expr(3.0)}, {{c.rms, c.cov}, {c.rms, c.cov}});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_NEAR(t[0], c.want, 1e-6) << c.rms << " " << c.cov;
    EXPECT_NEAR(t[1], c.want, 1e-6);
  }
}

TEST(ExpressionTrust, TemporalTermUsesNearestFramesWithExpressions) {
  // Norms are all sqrt(5); the spike at frame 2 has a second difference of
  // 2 * 2 * sqrt(5) ... relative to the median norm.
  std::vector<std::vector<double>> e = {expr(1), expr(1), expr(3), expr(1), expr(1)};
  auto t = kx2::compute_expression_trust(e, {});
  const double m = std::sqrt(5.0);  // median of {sqrt5 x4, 3 sqrt5}: index 2 of sorted = sqrt5
  const double C2 = (4.0 * std::sqrt(5.0)) / m / 0.15;
  EXPECT_NEAR(t[2], 1.0 / (1.0 + C2 * C2), 1e-6);
  const double C1 = (2.0 * std::sqrt(5.0)) / m / 0.15;
  EXPECT_NEAR(t[1], 1.0 / (1.0 + C1 * C1), 1e-6);
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_EQ(t[4], 1.0f);

  // An empty frame keeps trust 1 and is skipped as a neighbour.
  e = {expr(1), {}, expr(1), expr(1)};
  t = kx2::compute_expression_trust(e, {});
  EXPECT_EQ(t[1], 1.0f);
  EXPECT_NEAR(t[2], 1.0, 1e-6);  // neighbours 0 and 3: zero second difference
  // Neighbours more than 4 frames apart: no temporal term.
  e = {expr(1), {}, {}, expr(9), {}, {}, expr(1)};
  t = kx2::compute_expression_trust(e, {});
  EXPECT_EQ(t[3], 1.0f);
}

TEST(ExpressionTrust, ZeroClipsAndMixedLengths) {
  auto t = kx2::compute_expression_trust({expr(0), expr(0), expr(0)}, {});
  for (float v : t) EXPECT_EQ(v, 1.0f);
  // Only positive norms enter the median: one bump between zeros has a
  // second difference of twice its own norm.
  t = kx2::compute_expression_trust({expr(0), expr(0.01), expr(0)}, {});
  const double C = 2.0 / 0.15;
  EXPECT_NEAR(t[1], 1.0 / (1.0 + C * C), 1e-6);
  // Shortest vector bounds the second difference: only the first 2 values.
  t = kx2::compute_expression_trust({{1, 1, 50}, {1, 1}, {1, 1, -50, 7}}, {});
  EXPECT_NEAR(t[1], 1.0, 1e-6);
  EXPECT_TRUE(kx2::compute_expression_trust({}, {}).empty());
  // Non-finite inputs never give NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  t = kx2::compute_expression_trust({expr(1), {nan, 1}, expr(1)}, {{nan, nan}});
  for (float v : t) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
}

kx2::VezModel lip_model() {
  kx2::VezModel m;
  m.group_names = {"nose", "upper_lip", "lower_lip_region"};
  m.group_weights.assign(3 * static_cast<size_t>(kx2::kVezVerts), 0.0f);
  for (int v = 0; v < 10; ++v) m.group_weights[static_cast<size_t>(kx2::kVezVerts) + v] = 0.9f;
  for (int v = 5; v < 20; ++v) m.group_weights[2 * static_cast<size_t>(kx2::kVezVerts) + v] = 0.5f;
  m.group_weights[2 * static_cast<size_t>(kx2::kVezVerts) + 30] = 0.49f;  // below the cut
  for (int v = 100; v < 200; ++v) m.group_weights[v] = 1.0f;  // nose only
  return m;
}

TEST(MouthCoverage, DistinctLipVerticesOverLipCount) {
  const kx2::VezModel m = lip_model();  // lip region: vertices 0..19
  const std::vector<int32_t> rows = {0, 0, 1, 19, 30, 150, -4, 17821, 99999};
  EXPECT_NEAR(kx2::mouth_correspondence_coverage(m, rows.data(), static_cast<int>(rows.size())), 3.0 / 20.0, 1e-12);
  EXPECT_EQ(kx2::mouth_correspondence_coverage(m, nullptr, 5), 0.0);
  EXPECT_EQ(kx2::mouth_correspondence_coverage(m, rows.data(), 0), 0.0);
  kx2::VezModel none;
  EXPECT_EQ(kx2::mouth_correspondence_coverage(none, rows.data(), 3), 0.0);
  // A group table shorter than its names is read only where it exists.
  kx2::VezModel broken = lip_model();
  broken.group_weights.resize(static_cast<size_t>(kx2::kVezVerts) + 5);
  EXPECT_EQ(kx2::mouth_correspondence_coverage(broken, rows.data(), 3), 0.0);
}

TEST(SubdueExpression, Table) {
  struct Case { float trust, strength; double factor; };
  const Case cases[] = {{1.0f, 1.0f, 1.0}, {0.0f, 0.0f, 1.0}, {0.0f, 1.0f, 0.0}, {0.5f, 1.0f, 0.5},
                        {0.5f, 0.5f, 0.75}, {-3.0f, 0.4f, 0.6}, {0.2f, 7.0f, 0.2}, {0.9995f, 1.0f, 1.0}};
  for (const Case& c : cases) {
    std::vector<double> v = {2.0, -4.0};
    kx2::subdue_expression(v.data(), 2, c.trust, c.strength);
    EXPECT_NEAR(v[0], 2.0 * c.factor, 1e-6);
    EXPECT_NEAR(v[1], -4.0 * c.factor, 1e-6);
  }
  kx2::subdue_expression(nullptr, 3, 0.0f, 1.0f);
}

}  // namespace
