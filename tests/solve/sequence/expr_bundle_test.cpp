// Expression bundling against a dense solve of the same normal equations,
// recovery of known expressions, and the eligibility rules.
#include "solve/sequence/expr_bundle.h"
#include "tests/solve/solve_test_model.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using kx2::SolveFrame;
using kx2::SolveRows;
constexpr int K = 383;

const Eigen::Matrix3d kFront = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

// The three vectors share the frame index. Frames not listed as solved keep default entries, so
// gaps in the clip stay addressable.
struct Clip {
  std::vector<SolveFrame> frames;
  std::vector<SolveRows> rows;
  std::vector<std::vector<double>> truth;
};

// Frames facing the camera, joints zero, rows on 300 skin vertices aimed at
// each frame's true expression (plus noise), stored expression perturbed.
Clip make_clip(const std::vector<int>& solved, int n, double noise_px, bool weighted, uint32_t seed) {
  const kx2::VezModel& m = kx2test::solve_model();
  // One seeded generator feeds the vertex choice and all the noise, so adding or reordering a draw
  // changes the data that follows it.
  std::mt19937 rng(seed);
  Clip c;
  c.frames.resize(static_cast<size_t>(n));
  c.rows.resize(static_cast<size_t>(n));
  c.truth.resize(static_cast<size_t>(n));
  const std::vector<int32_t> verts = kx2test::skin_vertices(300, rng);
  std::normal_distribution<double> g(0.0, 1.0);
  const Eigen::VectorXd id = Eigen::VectorXd::Zero(kx2::kVezIdentity);
  for (int f : solved) {
    SolveFrame& s = c.frames[static_cast<size_t>(f)];
    s.solved = true;
    kx2::rotation_to_row_major(kFront, s.result.R);
    s.result.t = {640.0, 900.0, 2000.0};
    s.result.joints.assign(12, 0.0);
    std::vector<double> e(K);
    // Smooth over time: the phase advances 0.2 per frame, so a coefficient changes by at most
    // about 0.06 between neighbours.
    for (int k = 0; k < K; ++k) e[static_cast<size_t>(k)] = 0.3 * std::sin(0.2 * f + k) ;
    c.truth[static_cast<size_t>(f)] = e;
    s.result.expression = e;
    // Only the stored start is perturbed. The targets below are posed from the unperturbed `e`,
    // which leaves the solve something to recover.
    for (double& v : s.result.expression) v += 0.05 * g(rng);
    const kx2::VezModel::MatX3d P = m.posed_vertices(id, kx2test::as_eigen(e));
    SolveRows& r = c.rows[static_cast<size_t>(f)];
    r.vertices = verts;
    for (int32_t v : verts) {
      const Eigen::Vector3d q = kFront * P.row(v).transpose();
      // Targets come as x, y pairs, two per vertex, while weights hold one value per vertex. 300
      // vertices therefore give 600 equations for 383 unknowns.
      r.targets.push_back(2000.0 * q.x() + 640.0 + noise_px * g(rng));
      r.targets.push_back(2000.0 * q.y() + 900.0 + noise_px * g(rng));
      // At least 0.5, so the square roots taken by the dense reference are real and no row drops
      // out.
      if (weighted) r.weights.push_back(0.5 + std::abs(g(rng)));
    }
  }
  return c;
}

TEST(ExprBundle, MatchesADenseSolveOfTheSameSystem) {
  const kx2::VezModel& m = kx2test::solve_model();
  Clip c = make_clip({0, 1, 2, 4}, 5, 0.5, true, 3);
  // Bundling overwrites the stored expressions, and the reference system has to be linearised at
  // the old ones.
  const Clip before = c;
  const double lam_t = 20.0, lam_abs = 1.0;
  std::string line;
  const kx2::ExprBundleStats st =
      kx2::bundle_expression(5, c.frames, std::vector<double>(kx2::kVezIdentity, 0.0), m, c.rows, lam_t, lam_abs, 2,
                             [&](const std::string& s) { line = s; }, nullptr);
  EXPECT_EQ(st.eligible_frames, 4);
  EXPECT_EQ(st.chained_edges, 2);  // 0-1, 1-2; frame 4 follows a gap
  EXPECT_EQ(line.rfind("expression bundle (lam_t 20.00, lam_abs 1.00): 4 frames, 2 chained edges, ", 0), 0u) << line;

  // Reference: the whole least-squares problem as one dense system.
  const std::vector<int> F = {0, 1, 2, 4};
  const int M = 4;
  // Four frames of 383 unknowns give a 1532 x 1532 system. Block k belongs to frame F[k], so block
  // 3 is frame 4.
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(M * K, M * K);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(M * K);
  std::vector<double> d(M);
  std::vector<Eigen::VectorXd> e(M);
  const Eigen::VectorXd id = Eigen::VectorXd::Zero(kx2::kVezIdentity);
  for (int k = 0; k < M; ++k) {
    const SolveFrame& s = before.frames[static_cast<size_t>(F[static_cast<size_t>(k)])];
    const SolveRows& r = before.rows[static_cast<size_t>(F[static_cast<size_t>(k)])];
    e[static_cast<size_t>(k)] = kx2test::as_eigen(s.result.expression);
    const kx2::VezModel::MatX3d P = m.posed_vertices(id, e[static_cast<size_t>(k)]);
    const kx2::VezModel::BasisSlice B = m.basis_at(r.vertices);
    const int N = static_cast<int>(r.vertices.size());
    Eigen::MatrixXd J(2 * N, K);
    Eigen::VectorXd res(2 * N);
    for (int i = 0; i < N; ++i) {
      // The root goes into both the residual and the Jacobian, so each product in the normal
      // equations carries the weight exactly once.
      const double q = std::sqrt(r.weights[static_cast<size_t>(i)]);
      const Eigen::Vector3d p = kFront * P.row(r.vertices[static_cast<size_t>(i)]).transpose();
      res(2 * i) = q * (r.targets[static_cast<size_t>(2 * i)] - (2000.0 * p.x() + 640.0));
      res(2 * i + 1) = q * (r.targets[static_cast<size_t>(2 * i + 1)] - (2000.0 * p.y() + 900.0));
      // Derivative of the projection used for the residual: the first two rows of the rotation,
      // scaled by 2000, times the vertex's three basis rows. The basis slice follows the order of
      // r.vertices, so it is indexed by i and not by vertex number.
      J.middleRows(2 * i, 2) = q * 2000.0 * kFront.topRows<2>() * B.expr.middleRows(3 * i, 3);
    }
    const Eigen::MatrixXd H = J.transpose() * J;
    // Mean diagonal of H. Scaling both regularisers by it makes lam_t and lam_abs relative to the
    // strength of the rows, and the small addend keeps it positive for a frame whose rows
    // contribute nothing.
    d[static_cast<size_t>(k)] = H.trace() / K + 1e-12;
    A.block(k * K, k * K, K, K) += H + lam_abs * d[static_cast<size_t>(k)] * Eigen::MatrixXd::Identity(K, K);
    // The unknown is a step, but lam_abs pulls the whole expression e + x towards zero. The part
    // due to e moves to the right-hand side with a minus sign.
    b.segment(k * K, K) += J.transpose() * res - lam_abs * d[static_cast<size_t>(k)] * e[static_cast<size_t>(k)];
  }
  for (int k = 1; k < 3; ++k) {  // chained pairs (0,1), (1,2)
    // The edge takes its scale from the later frame of the pair. Using the earlier one or an
    // average would give a different system and break the match.
    const double w = lam_t * d[static_cast<size_t>(k)];
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(K, K);
    A.block(k * K, k * K, K, K) += w * I;
    A.block((k - 1) * K, (k - 1) * K, K, K) += w * I;
    // Expanding w * |(e_k + x_k) - (e_k-1 + x_k-1)|^2 gives +w on both diagonal blocks, -w on the
    // two off-diagonal ones, and the existing difference `de` with opposite signs on the right.
    A.block(k * K, (k - 1) * K, K, K) -= w * I;
    A.block((k - 1) * K, k * K, K, K) -= w * I;
    const Eigen::VectorXd de = e[static_cast<size_t>(k)] - e[static_cast<size_t>(k - 1)];
    b.segment(k * K, K) -= w * de;
    b.segment((k - 1) * K, K) += w * de;
  }
  const Eigen::VectorXd x = A.ldlt().solve(b);
  double worst = 0.0;
  for (int k = 0; k < M; ++k) {
    const std::vector<double>& got = c.frames[static_cast<size_t>(F[static_cast<size_t>(k)])].result.expression;
    ASSERT_EQ(got.size(), static_cast<size_t>(K));
    // x is the step from the old expression, so the bundled result is compared with e + x and not
    // with x alone.
    for (int j = 0; j < K; ++j)
      worst = std::max(worst, std::abs(got[static_cast<size_t>(j)] - (e[static_cast<size_t>(k)](j) + x(k * K + j))));
  }
  EXPECT_LT(worst, 1e-4);
  // The pull towards neutral costs row fit here: the true expressions are far from it.
  EXPECT_GT(st.row_residual_after, 0.0);
  EXPECT_GT(st.row_residual_before, 0.0);
  EXPECT_GT(st.mean_step, 0.0);
  EXPECT_EQ(st.second_diff_rms_before == 0.0, false);  // frames 0, 1, 2 form one triple
  // The unsolved frame in the gap must not be filled in or marked solved by the pass.
  EXPECT_FALSE(c.frames[3].solved);
}

TEST(ExprBundle, NearlyUnregularisedStepRecoversTheTrueExpressions) {
  const kx2::VezModel& m = kx2test::solve_model();
  // Without noise the true expressions fit the rows exactly, so with regularisers of 1e-9 almost
  // nothing pulls the solution away from them.
  Clip c = make_clip({0, 1, 2}, 3, 0.0, false, 5);
  c.rows[1].weights = {1.0, 2.0};  // wrong count: every row weighs 1
  kx2::bundle_expression(3, c.frames, std::vector<double>(kx2::kVezIdentity, 0.0), m, c.rows, 1e-9, 1e-9, 0, {},
                         nullptr);
  // The starts were off by noise of standard deviation 0.05 per coefficient, so a bound of 0.002
  // shows that the step really moved them to the truth.
  for (int f = 0; f < 3; ++f)
    EXPECT_LT(kx2test::max_abs_diff(c.frames[static_cast<size_t>(f)].result.expression, c.truth[static_cast<size_t>(f)]),
              2e-3)
        << f;
}

TEST(ExprBundle, EligibilityAndEarlyExits) {
  const kx2::VezModel& m = kx2test::solve_model();
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  {
    Clip c = make_clip({0, 1, 2}, 3, 0.5, false, 9);
    const Clip before = c;
    bool logged = false;
    const kx2::ExprBundleStats st =
        kx2::bundle_expression(3, c.frames, id, m, c.rows, 0.0, 1.0, 1, [&](const std::string&) { logged = true; }, nullptr);
    // lam_t = 0 switches the pass off: no frame is counted, no time is measured, nothing is logged
    // and the expressions stay untouched.
    EXPECT_EQ(st.eligible_frames, 0);
    EXPECT_EQ(st.elapsed_ms, 0.0);
    EXPECT_FALSE(logged);
    EXPECT_EQ(c.frames[1].result.expression, before.frames[1].result.expression);
    // Short joint vector: frame 1 is not eligible, so only two frames remain.
    c.frames[1].result.joints.resize(5);
    // Two usable frames are too few, and the count then reads 0 and not 2, so it reports what was
    // bundled, not what passed the per-frame checks.
    EXPECT_EQ(kx2::bundle_expression(3, c.frames, id, m, c.rows, 20.0, 1.0, 1, {}, nullptr).eligible_frames, 0);
    // Excluded frame 2 with an exclusion vector shorter than the clip.
    c.frames[1].result.joints.resize(12);
    // Non-zero excludes a frame. This vector covers all three frames; the one in the next block
    // stops after the first.
    const std::vector<uint8_t> ex = {0, 0, 1};
    EXPECT_EQ(kx2::bundle_expression(3, c.frames, id, m, c.rows, 20.0, 1.0, 1, {}, &ex).eligible_frames, 0);
  }
  {
    Clip c = make_clip({0, 1, 2, 3}, 4, 0.5, false, 11);
    // A short expression does not disqualify the frame, unlike a short joint vector; the pass
    // brings it back to full length, as checked below.
    c.frames[2].result.expression.resize(100);
    c.rows.resize(3);  // the last frame has no rows: held by its neighbour alone
    // Frames 1 to 3 lie past the end of this vector and count as not excluded, so all four are
    // bundled.
    const std::vector<uint8_t> ex = {0};
    const kx2::ExprBundleStats st = kx2::bundle_expression(4, c.frames, id, m, c.rows, 20.0, 1.0, 3, {}, &ex);
    EXPECT_EQ(st.eligible_frames, 4);
    EXPECT_EQ(st.chained_edges, 3);
    EXPECT_EQ(c.frames[2].result.expression.size(), static_cast<size_t>(K));
    for (const SolveFrame& f : c.frames)
      for (double v : f.result.expression) ASSERT_TRUE(std::isfinite(v));
  }
  {
    // Malformed rows never crash the pass.
    Clip c = make_clip({0, 1, 2}, 3, 0.5, false, 13);
    // Seven values for 300 vertices, neither the right count nor even whole pairs.
    c.rows[0].targets.resize(7);
    c.rows[1].vertices[3] = -5;
    c.rows[1].vertices[4] = 99999;
    c.rows[2].targets[0] = std::nan("");
    const kx2::ExprBundleStats st = kx2::bundle_expression(3, c.frames, id, m, c.rows, 20.0, 1.0, 2, {}, nullptr);
    // Bad rows do not cost a frame its eligibility: all three are still bundled.
    EXPECT_EQ(st.eligible_frames, 3);
  }
}

// Past its byte budget the bundle works in windows of eligible frames: every
// frame is still bundled, the chain is cut between windows, and a window run
// gives exactly what bundling that window alone gives.
TEST(ExprBundle, OverTheBudgetItBundlesInWindows) {
  const kx2::VezModel& m = kx2test::solve_model();
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  // Three 383 x 383 blocks of doubles per frame, about 3.5 MB, times three frames: 10,561,608
  // bytes in all.
  const uint64_t three = 3ull * K * K * sizeof(double) * 3;  // room for three frames
  EXPECT_EQ(kx2::expr_bundle_window(three), 3);
  // Three is also the floor: a zero budget still gives a window of three frames.
  EXPECT_EQ(kx2::expr_bundle_window(0), 3);
  Clip c = make_clip({0, 1, 2, 3, 4, 5, 6}, 7, 0.5, false, 21);
  // Copied before the windowed run, so both runs start from the same perturbed expressions.
  Clip ref = c;
  std::vector<std::string> lines;
  const kx2::ExprBundleStats st = kx2::bundle_expression(
      7, c.frames, id, m, c.rows, 20.0, 1.0, 2, [&](const std::string& s) { lines.push_back(s); }, nullptr, three);
  EXPECT_EQ(st.eligible_frames, 7);
  // Seven frames in threes would leave frame 6 alone, so it joins the second window: 2 + 3 edges,
  // one fewer than the 6 of an uncut chain.
  EXPECT_EQ(st.chained_edges, 5);  // 0-1, 1-2 | 3-4, 4-5, 5-6 (a last window of one would not bundle)
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("MB budget - bundling in windows of 3 frames"), std::string::npos) << lines[0];
  // The first mask leaves frames 0 to 2 and the second frames 3 to 6, the same split as above. The
  // second run starts after 0 to 2 have been changed, but they are excluded there and no edge
  // crosses the cut.
  for (const auto& window : {std::vector<uint8_t>{0, 0, 0, 1, 1, 1, 1}, std::vector<uint8_t>{1, 1, 1, 0, 0, 0, 0}})
    kx2::bundle_expression(7, ref.frames, id, m, ref.rows, 20.0, 1.0, 2, {}, &window);
  // The tolerance is close to rounding level because both runs should solve the same systems; any
  // coupling across the cut would show up here.
  for (int f = 0; f < 7; ++f)
    for (int k = 0; k < K; ++k)
      EXPECT_NEAR(c.frames[size_t(f)].result.expression[size_t(k)], ref.frames[size_t(f)].result.expression[size_t(k)],
                  1e-12)
          << f << " " << k;
}

}  // namespace
