// Known-answer tests of the frame fits on the synthetic full-size head,
// joint Jacobians against finite differences, and frame scoring.
#include "solve/frame_fits.h"
#include "solve/rigid_pose.h"
#include "solve/single_precision_normal_eq.h"
#include "solve/solver_detail.h"
#include "solve/solver_profile.h"

#include "solve_test_model.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include <cmath>

namespace kx2 {
namespace {

using namespace kx2test;

// The posed ground truth a test tries to recover. Row i of X is the posed point of verts[i], so
// the two must keep the same order and length. Joint rows 0 and 3 stay zero in scenes from
// make_scene; R has no value until make_scene assigns it.
struct Scene {
  std::vector<double> identity, expression;
  Eigen::MatrixXd joints = Eigen::MatrixXd::Zero(4, 3);
  Eigen::Matrix3d R;
  std::vector<int32_t> verts;
  Eigen::MatrixXd X;  // posed model points of verts
};

// Draws identity, expression and vertices from one generator in that order, so a seed fixes the
// whole scene. The joints are constants and take no draws: turning with_joints on changes the pose
// but not the coefficients or the chosen vertices.
Scene make_scene(int rows, unsigned seed, double expr_sigma, bool with_joints) {
  const VezModel& m = solve_model();
  std::mt19937 rng(seed);
  Scene s;
  s.identity = random_coeffs(kVezIdentity, 1.0, rng);
  s.expression = random_coeffs(kVezExpression, expr_sigma, rng);
  if (with_joints) {
    s.joints.row(1) << 0.08, -0.12, 0.05;
    s.joints.row(2) << 0.1, 0.0, 0.0;
  }
  s.R = rodrigues(Eigen::Vector3d(0.1, 0.35, -0.05));
  // A tenth of the rows is reserved for the teeth: 1300 rows give 1170 skin vertices and 130
  // teeth. The stride of 37 shares no factor with the range length 2373, so the teeth do not
  // repeat; k = 64 gives 15604 and k = 65 wraps round to 13268.
  s.verts = skin_vertices(rows - rows / 10, rng);
  // Lower-teeth vertices carry the jaw joint.
  for (int k = 0; k < rows / 10; ++k) s.verts.push_back(13236 + (k * 37) % (15609 - 13236));
  s.X = posed_rows(m, s.identity, s.expression, s.joints, s.verts);
  return s;
}

// Projects without perspective: points are stored as rows, so R x becomes X * R^T, and keeping two
// rows of R drops the depth. Row i is therefore scale * (R x_i).xy + t, plus noise from a
// generator of its own, which leaves the scene's draws untouched.
Eigen::MatrixXd weak_targets(const Scene& s, double scale, Eigen::Vector2d t, double noise, unsigned seed) {
  Eigen::MatrixXd Q = scale * s.X * s.R.topRows<2>().transpose();
  Q.rowwise() += t.transpose();
  std::mt19937 rng(seed);
  add_noise(Q, noise, rng);
  return Q;
}

TEST(WeakPerspFrameFit, RecoversPoseExpressionAndJoints) {
  const VezModel& m = solve_model();
  const Scene s = make_scene(1300, 1, 0.5, true);
  const Eigen::MatrixXd Q = weak_targets(s, 1800.0, {960, 540}, 0.05, 2);
  SolverConfig cfg;
  cfg.neck_pivot = false;
  cfg.expr_damping = 1e-3;
  cfg.joint_prior = 0.0;
  // The closed-form pose and the joint steps alternate, so the joint-1
  // rotation (nearly a head rotation) converges linearly: give it room.
  cfg.iterations = 40;
  // The profile counters are shared by all fits in the process. Without this reset, the single
  // call and 40 iterations checked at the end would include fits run by earlier tests.
  solver_profile_reset();
  const FrameResult r = fit_expr_pose_joints(m, s.verts, Q, s.identity, cfg);
  // A null reason marks a solved fit. ASSERT stops the test here, because back() on the empty rms
  // of a failed fit would be undefined.
  ASSERT_EQ(r.reason, nullptr);
  ASSERT_EQ(r.rms.size(), 40u);
  EXPECT_LT(r.rms.back(), 0.1);
  EXPECT_LT((rotation_from_row_major(r.R) - s.R).norm(), 2e-3);
  // In the weak-perspective fit t[2] carries the scale, not a depth; t[0] and t[1] are the image
  // shift.
  EXPECT_NEAR(r.t[2], 1800.0, 2.0);
  EXPECT_NEAR(r.t[0], 960.0, 1.0);
  EXPECT_LT(rms_diff(r.expression, s.expression), 0.05 * rms_of(s.expression));
  // Result joints are a flat row-major list of 4 x 3 values, so joint 2, axis 1 is element 7. Only
  // joints 1 and 2 were turned in the scene.
  for (int j = 1; j < 3; ++j)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.joints[size_t(3 * j + c)], s.joints(j, c), 5e-3) << j << c;
  const SolverProfile p = solver_profile_snapshot();
  EXPECT_EQ(p.calls, 1u);
  EXPECT_EQ(p.iters, 40u);
  EXPECT_EQ(p.rows, 1300);
}

// The single-precision Gram of the stacked planes holds the nine blocks the
// double-precision products give, to float rounding.
TEST(WeakPerspFrameFit, StackedGramMatchesTheBlockProducts) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0.0, 1.0);
  const Eigen::Index n = 700, K = 37;
  Eigen::MatrixXd W[3];
  for (Eigen::MatrixXd& w : W) w = Eigen::MatrixXd::NullaryExpr(n, K, [&] { return g(rng); });
  Eigen::MatrixXd G[3][3];
  // The double-precision blocks are the reference: G[a][b] is compared with block (a, b) of the
  // stacked result, which starts at row a * 37 and column b * 37.
  solver_detail::expression_gram_blocks(W, G);
  // Column i of the stack: row i of W_0, W_1 and W_2 in turn.
  Eigen::MatrixXf S(3 * K, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) S.col(i).segment(a * K, K) = W[a].row(i).transpose().cast<float>();
  Eigen::MatrixXf stacked(3 * K, 3 * K);
  solver_detail::stacked_gram(S.data(), 3 * K, n, stacked.data());
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      // Widen to double before subtracting, so that the difference adds no float rounding of its
      // own. The bound grows with n because an entry sums n products: for 700 rows it is 1.4e-3,
      // against diagonal entries of about 700.
      const Eigen::MatrixXd d = stacked.block(a * K, b * K, K, K).cast<double>() - G[a][b];
      EXPECT_LT(d.cwiseAbs().maxCoeff(), 2e-6 * double(n)) << a << "," << b;
    }
  // Exact equality, with no tolerance: the two triangles must hold the same values, which two
  // separately rounded sums would not guarantee.
  EXPECT_TRUE(stacked == Eigen::MatrixXf(stacked.transpose()));
}

// The Gram matrix put together from panels on separate threads is the one
// the single rank update gives, to the bit, for the identity fit's stack
// (3 x (253 + 383) rows) and the frame fit's (3 x 383), whatever the cut.
TEST(WeakPerspFrameFit, GramPanelsGiveTheWholeGramExactly) {
  std::mt19937 rng(12);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (const Eigen::Index rows : {Eigen::Index(1908), Eigen::Index(1149)}) {
    const Eigen::Index n = 300;
    const Eigen::MatrixXf S = Eigen::MatrixXf::NullaryExpr(rows, n, [&] { return g(rng); });
    Eigen::MatrixXf whole(rows, rows);
    solver_detail::stacked_gram(S.data(), rows, n, whole.data());
    for (const int parts : {1, 2, 3, 7}) {
      // The cuts are column boundaries, one more than the panels they delimit. Fewer panels than
      // asked for are allowed, but the first cut must be 0 and the last must be rows, or columns
      // would be left out.
      const std::vector<Eigen::Index> cuts = solver_detail::gram_panels(rows, parts);
      ASSERT_GE(cuts.size(), 2u);
      EXPECT_EQ(cuts.front(), 0);
      EXPECT_EQ(cuts.back(), rows);
      EXPECT_LE(cuts.size(), size_t(parts) + 1);
      // Start from NaN so that a cell no panel writes cannot pass for a result: it stays NaN and
      // fails the byte comparison.
      Eigen::MatrixXf panels = Eigen::MatrixXf::Constant(rows, rows, std::nanf(""));
      std::vector<std::thread> threads;
      for (size_t p = 0; p + 1 < cuts.size(); ++p) {
        // EXPECT, not ASSERT: a fatal failure would return from the test while earlier threads are
        // still joinable, and destroying those ends the process.
        EXPECT_LT(cuts[p], cuts[p + 1]);
        // p is captured by value because the loop advances it while the thread runs. The matrices
        // and cuts are captured by reference and outlive the threads, which are joined below. The
        // threads write to one matrix without a lock, so their panels must not overlap.
        threads.emplace_back([&, p] {
          solver_detail::stacked_gram_panel(S.data(), rows, n, cuts[p], cuts[p + 1], panels.data());
        });
      }
      // Join before comparing: until then the panels may be half written.
      for (std::thread& t : threads) t.join();
      EXPECT_EQ(0, std::memcmp(panels.data(), whole.data(), sizeof(float) * size_t(rows * rows)))
          << rows << " rows, " << parts << " parts";
    }
  }
}

// Work shares over several Gram matrices at once (the identity fit's
// keyframes, fewer than the workers): every matrix is covered once, in
// order, on 24-column cuts; no task takes much more than its share; and the
// matrices put together from the tasks on their own threads are the whole
// rank updates to the bit. Cases: more workers than matrices with equal and
// unequal depths, an empty matrix among them, one matrix, more matrices than
// workers.
TEST(WeakPerspFrameFit, GramTasksShareSeveralMatricesEvenlyAndExactly) {
  const Eigen::Index rows = 1908;
  struct Case {
    std::vector<Eigen::Index> depths;
    int parts;
  };
  const std::vector<Case> cases = {
      {{300, 300, 300}, 8}, {{400, 120, 280}, 8}, {{300, 0, 250}, 8}, {{300}, 5}, {{90, 200, 150, 60, 300}, 3},
  };
  std::mt19937 rng(21);
  std::normal_distribution<float> g(0.0f, 1.0f);
  // The fraction of a triangular Gram matrix's area that lies left of column c. Column heights
  // shrink towards the right, so the early columns cost more: at c = 954, half the width, u is 0.5
  // and the share is already 0.75.
  auto share = [&](Eigen::Index c) {
    const double u = 1.0 - static_cast<double>(c) / static_cast<double>(rows);
    return 1.0 - u * u;
  };
  for (const Case& c : cases) {
    std::vector<double> work;
    // With the row count fixed, the cost of a rank update grows with its depth, so the depth
    // serves as the work. An empty matrix weighs nothing but still has to be covered.
    for (Eigen::Index d : c.depths) work.push_back(static_cast<double>(d));
    const auto tasks = solver_detail::gram_tasks(rows, work, c.parts);
    ASSERT_FALSE(tasks.empty());
    EXPECT_LE(tasks.size(), size_t(c.parts));
    // Coverage, order and cuts.
    std::vector<Eigen::Index> reached(c.depths.size(), 0);
    double total = 0.0, largest = 0.0, most = 0.0;
    for (double w : work) {
      total += w;
      largest = std::max(largest, w);
    }
    for (const auto& task : tasks) {
      ASSERT_FALSE(task.empty());
      double task_work = 0.0;
      for (const solver_detail::GramPanel& p : task) {
        ASSERT_GE(p.matrix, 0);
        ASSERT_LT(size_t(p.matrix), c.depths.size());
        // A panel must start exactly where the previous panel of the same matrix ended, also
        // across tasks. This one check rules out both gaps and overlaps.
        EXPECT_EQ(p.c0, reached[size_t(p.matrix)]) << "matrix " << p.matrix;
        EXPECT_LT(p.c0, p.c1);
        // The last cut is exempt from the 24-column grid because 1908 is not a multiple of 24: the
        // grid's last line is at 1896, leaving 12 columns.
        EXPECT_TRUE(p.c1 == rows || p.c1 % 24 == 0) << p.c1;
        reached[size_t(p.matrix)] = p.c1;
        task_work += work[size_t(p.matrix)] * (share(p.c1) - share(p.c0));
      }
      // Only the heaviest task matters, since it sets the finishing time. For three depths of 300
      // and 8 parts, the even share is 112.5; share(12) is about 0.01254, so the allowance for
      // rounded cuts is about 7.5 and the limit about 120.
      most = std::max(most, task_work);
    }
    for (size_t m = 0; m < reached.size(); ++m) EXPECT_EQ(reached[m], rows) << "matrix " << m;
    // Each cut is within 12 columns of its exact place; the first columns
    // hold the most work.
    EXPECT_LE(most, total / c.parts + 2.0 * largest * share(12) + 1e-9);

    std::vector<Eigen::MatrixXf> S, whole, built;
    for (Eigen::Index d : c.depths) {
      S.push_back(Eigen::MatrixXf::NullaryExpr(rows, d, [&] { return g(rng); }));
      // Added even for depth 0, to keep whole, S and built on the same index. That entry stays
      // uninitialised, so the comparison below must skip it.
      whole.emplace_back(rows, rows);
      if (d > 0) solver_detail::stacked_gram(S.back().data(), rows, d, whole.back().data());
      built.push_back(Eigen::MatrixXf::Constant(rows, rows, std::nanf("")));
    }
    std::vector<std::thread> threads;
    // One thread per task, and a task may hold panels of several matrices; two threads may also
    // write to different columns of the same matrix. Empty matrices are skipped because there are
    // no columns to multiply.
    for (const auto& task : tasks)
      threads.emplace_back([&, task] {
        for (const solver_detail::GramPanel& p : task)
          if (c.depths[size_t(p.matrix)] > 0)
            solver_detail::stacked_gram_panel(S[size_t(p.matrix)].data(), rows, c.depths[size_t(p.matrix)], p.c0,
                                              p.c1, built[size_t(p.matrix)].data());
      });
    for (std::thread& t : threads) t.join();
    for (size_t m = 0; m < c.depths.size(); ++m)
      if (c.depths[m] > 0)
        EXPECT_EQ(0, std::memcmp(built[m].data(), whole[m].data(), sizeof(float) * size_t(rows * rows)))
            << "matrix " << m << " of " << c.depths.size();
  }
}

TEST(WeakPerspFrameFit, NeckPivotFitsAndEdgeRules) {
  const VezModel& m = solve_model();
  const Scene s = make_scene(400, 3, 0.3, true);
  const Eigen::MatrixXd Q = weak_targets(s, 1500.0, {800, 400}, 0.02, 4);
  SolverConfig cfg;
  cfg.expr_damping = 1e-3;
  cfg.iterations = 10;
  const FrameResult pivot = fit_expr_pose_joints(m, s.verts, Q, s.identity, cfg);
  ASSERT_EQ(pivot.reason, nullptr);
  // A looser bound than in the recovery test: this run has 10 iterations instead of 40, and checks
  // that the fit with the pivot works rather than how exactly it recovers the scene.
  EXPECT_LT(pivot.rms.back(), 0.5);

  // Zero iterations: identity rotation, t = (0, 0, 1), start values.
  SolverConfig none = cfg;
  none.iterations = 0;
  const FrameResult z = fit_expr_pose_joints(m, s.verts, Q, s.identity, none);
  EXPECT_EQ(rotation_from_row_major(z.R), Eigen::Matrix3d::Identity());
  EXPECT_EQ(z.t, (std::array<double, 3>{0, 0, 1}));
  EXPECT_TRUE(z.rms.empty());
  // Outputs have their full length even if no iteration ran: 383 coefficients and 4 joints x 3
  // values. Callers can index them without checking the iteration count.
  EXPECT_EQ(z.expression.size(), 383u);
  EXPECT_EQ(z.joints.size(), 12u);

  // A fixed rotation comes back exactly, even with the pivot on.
  SolverConfig few = cfg;
  few.iterations = 3;
  const FrameResult fixed = fit_expr_pose_joints(m, s.verts, Q, s.identity, few, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, &s.R);
  // Exact comparison is right here, since a given rotation must be handed through and not refitted
  // or orthonormalised again, which would change its last bits.
  EXPECT_EQ(rotation_from_row_major(fixed.R), s.R);

  // Active components only.
  SolverConfig act = few;
  act.active_expr = {0, 5};
  act.joint_steps = 0;
  const FrameResult a = fit_expr_pose_joints(m, s.verts, Q, s.identity, act);
  // Inactive coefficients must be exactly zero, not merely small: they are left out of the solve
  // rather than damped towards zero.
  for (size_t k = 0; k < a.expression.size(); ++k) {
    if (k == 0 || k == 5) {
      EXPECT_NE(a.expression[k], 0.0);
    } else {
      EXPECT_EQ(a.expression[k], 0.0);
    }
  }
  for (double j : a.joints) EXPECT_EQ(j, 0.0);

  // Equal weights match absent weights; scaling the weights changes nothing.
  const std::vector<double> w1(s.verts.size(), 1.0), w3(s.verts.size(), 3.0);
  const FrameResult r0 = fit_expr_pose_joints(m, s.verts, Q, s.identity, few);
  const FrameResult r1 = fit_expr_pose_joints(m, s.verts, Q, s.identity, few, &w1);
  const FrameResult r3 = fit_expr_pose_joints(m, s.verts, Q, s.identity, few, &w3);
  // The damping is not zero, so this also shows that weights count relative to one another: a
  // plain factor of 3 on the data term would leave the damping a third of its influence and shift
  // the solution.
  EXPECT_LT(max_abs_diff(r0.expression, r1.expression), 1e-6);
  EXPECT_LT(max_abs_diff(r1.expression, r3.expression), 1e-6);
  EXPECT_NEAR(r1.rms.back(), r3.rms.back(), 1e-6);
}

TEST(WeakPerspFrameFit, UnusableRowsAreDroppedOrReported) {
  const VezModel& m = solve_model();
  const Scene s = make_scene(300, 5, 0.3, false);
  const Eigen::MatrixXd Q = weak_targets(s, 1500.0, {800, 400}, 0.0, 6);
  SolverConfig cfg;
  cfg.iterations = 3;
  // Appending rows with a non-finite target, a bad vertex and a NaN weight
  // gives the same fit as leaving them out.
  std::vector<int32_t> v = s.verts;
  Eigen::MatrixXd Qx(Q.rows() + 3, 2);
  Qx.topRows(Q.rows()) = Q;
  // The comma initialiser fills row by row: (NaN, 1), (5, 5) and (7, 7). Each added row has just
  // one defect, so each rejection rule is tested alone: row 1 has a bad target, row 2 a vertex
  // index past the end, row 3 a NaN weight.
  Qx.bottomRows(3) << std::nan(""), 1.0, 5.0, 5.0, 7.0, 7.0;
  v.push_back(10);
  v.push_back(kVezVerts + 4);
  v.push_back(20);
  std::vector<double> w(s.verts.size(), 1.0);
  std::vector<double> wx = w;
  wx.push_back(1.0);
  wx.push_back(1.0);
  wx.push_back(std::nan(""));
  const FrameResult a = fit_expr_pose_joints(m, s.verts, Q, s.identity, cfg, &w);
  const FrameResult b = fit_expr_pose_joints(m, v, Qx, s.identity, cfg, &wx);
  // Equal to the bit, so the unusable rows must be gone before any sum or weight normalisation; a
  // row merely scaled to zero would still turn the sums to NaN.
  EXPECT_EQ(a.expression, b.expression);
  EXPECT_EQ(a.R, b.R);
  // All-zero weights and empty sets are reported, never fitted.
  const std::vector<double> zeros(s.verts.size(), 0.0);
  EXPECT_STREQ(fit_expr_pose_joints(m, s.verts, Q, s.identity, cfg, &zeros).reason, "no-rows");
  EXPECT_STREQ(fit_expr_pose_joints(m, {}, Eigen::MatrixXd(0, 2), s.identity, cfg).reason, "no-rows");
  // 252 coefficients is one short of the 253 the model needs; the fit must report the length and
  // not pad it.
  EXPECT_STREQ(fit_expr_pose_joints(m, s.verts, Q, std::vector<double>(252, 0.0), cfg).reason, "bad-identity");
}

// A Scene seen through a perspective camera. Here t is a translation in model units whose last
// part, 1.2, puts the head in front of the camera; it is not the shift and scale of the
// weak-perspective tests. Q is filled by make_persp.
struct PerspScene {
  Scene s;
  CameraK K{1500, 1500, 960, 540};
  Eigen::Vector3d t{0.02, -0.1, 1.2};
  Eigen::MatrixXd Q;
};

PerspScene make_persp(int rows, unsigned seed, bool joints, double noise) {
  PerspScene p;
  p.s = make_scene(rows, seed, 0.4, joints);
  Eigen::MatrixXd Xc;
  // Projection fills p.Q and reports whether it succeeded. EXPECT is used because googletest's
  // fatal assertions need a function that returns void.
  EXPECT_TRUE(project(p.K, p.s.R, p.t, p.s.X, p.Q, Xc));
  // Noise comes from a second generator, so changing its level leaves the scene as it was.
  std::mt19937 rng(seed + 100);
  add_noise(p.Q, noise, rng);
  return p;
}

TEST(PerspFrameFit, ExpressionFitRecoversPoseAndExpression) {
  const VezModel& m = solve_model();
  const PerspScene p = make_persp(1300, 7, false, 0.05);
  const FrameResult r = fit_expr_pose_persp(m, p.s.verts, p.Q, p.s.identity, p.K, nullptr, 12, 1e-3, 6);
  ASSERT_EQ(r.reason, nullptr);
  EXPECT_LT(r.rms.back(), 0.1);
  EXPECT_LT((rotation_from_row_major(r.R) - p.s.R).norm(), 5e-3);
  EXPECT_LT((Eigen::Vector3d(r.t[0], r.t[1], r.t[2]) - p.t).norm(), 0.01);
  EXPECT_LT(rms_diff(r.expression, p.s.expression), 0.05 * rms_of(p.s.expression));
  // This fit solves only pose and expression and returns zero joints. The scene is therefore built
  // without joint rotations, which the other parameters would otherwise have to absorb.
  for (double j : r.joints) EXPECT_EQ(j, 0.0);
}

TEST(PerspFrameFit, JointFitRecoversJointsAndRowPosingMatchesFullMesh) {
  const VezModel& m = solve_model();
  const PerspScene p = make_persp(1300, 9, true, 0.05);
  SolverConfig cfg;
  cfg.neck_pivot = false;
  cfg.expr_damping = 1e-3;
  cfg.joint_prior = 0.0;
  cfg.iterations = 20;
  const FrameResult r = fit_expr_pose_joints_persp(m, p.s.verts, p.Q, p.s.identity, p.K, cfg);
  ASSERT_EQ(r.reason, nullptr);
  EXPECT_LT(r.rms.back(), 0.1);
  EXPECT_LT((rotation_from_row_major(r.R) - p.s.R).norm(), 5e-3);
  EXPECT_LT(rms_diff(r.expression, p.s.expression), 0.05 * rms_of(p.s.expression));
  for (int j = 1; j < 3; ++j)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(r.joints[size_t(3 * j + c)], p.s.joints(j, c), 5e-3) << j << c;

  // Posing only the rows in use gives the same fit as posing the whole mesh.
  SolverConfig few = cfg;
  few.iterations = 3;
  few.neck_pivot = true;
  const FrameResult rows = fit_expr_pose_joints_persp(m, p.s.verts, p.Q, p.s.identity, p.K, few);
  // A process-wide switch, so it is turned off again straight after the one fit that needs it;
  // otherwise the following tests would pose the full mesh too.
  solver_detail::set_persp_full_mesh_posing(true);
  const FrameResult full = fit_expr_pose_joints_persp(m, p.s.verts, p.Q, p.s.identity, p.K, few);
  solver_detail::set_persp_full_mesh_posing(false);
  // Small tolerances instead of equality, because the two ways of posing may round differently.
  EXPECT_LT(max_abs_diff(rows.expression, full.expression), 1e-6);
  EXPECT_LT(max_abs_diff(rows.joints, full.joints), 1e-7);
  EXPECT_LT(max_abs_diff(rows.rms, full.rms), 1e-6);
}

// Every fit reports the residual it minimised: weighted, so that rows it
// was told to distrust (weight 0) add nothing, while its unweighted RMS
// counts them in full; the figure is the scoring's weighted RMS of the fit.
TEST(PerspFrameFit, FitsReportTheWeightedResidual) {
  const VezModel& m = solve_model();
  PerspScene p = make_persp(600, 23, true, 0.05);
  std::vector<double> w(600, 1.0);
  // Every sixth row, 100 of 600, is moved by 80 pixels and given weight 0. The unweighted RMS is
  // then about sqrt(6400 / 6) = 32.7 if averaged over rows, or 23.1 over single coordinates; both
  // exceed the limit of 20 below.
  for (int i = 0; i < 600; i += 6) {
    p.Q(i, 0) += 80.0;  // an outlier the row weighting dropped
    w[size_t(i)] = 0.0;
  }
  SolverConfig cfg;
  cfg.neck_pivot = false;
  cfg.iterations = 6;
  const FrameResult fits[] = {
      fit_expr_pose_persp(m, p.s.verts, p.Q, p.s.identity, p.K, &w, 8, 1e-3, 6),
      fit_expr_pose_joints_persp(m, p.s.verts, p.Q, p.s.identity, p.K, cfg, &w),
  };
  for (const FrameResult& r : fits) {
    ASSERT_EQ(r.reason, nullptr);
    const FrameEvaluation e = evaluate_frame_result(m, p.s.verts, p.Q, p.s.identity, p.K, r, &w);
    // The score is recomputed from the returned pose, expression and joints, so this also catches
    // a fit that reports the residual of an earlier state than the one it returns.
    EXPECT_NEAR(r.weighted_rms_px, e.weighted_rms_px, 1e-6 + 1e-6 * e.weighted_rms_px);
    // A ratio and not a noise-level bound: the first fit cannot turn the joints this scene uses,
    // so part of its residual remains even on the trusted rows.
    EXPECT_LT(r.weighted_rms_px, 0.25 * r.rms.back());
    EXPECT_GT(r.rms.back(), 20.0);
  }
  // The weak-perspective fit: the same rows seen through a weak camera.
  const Eigen::MatrixXd Q = weak_targets(p.s, 1800.0, {960, 540}, 0.05, 29);
  Eigen::MatrixXd Qo = Q;
  for (int i = 0; i < 600; i += 6) Qo(i, 0) += 80.0;
  const FrameResult r = fit_expr_pose_joints(m, p.s.verts, Qo, p.s.identity, cfg, &w);
  ASSERT_EQ(r.reason, nullptr);
  // Only the ratio is checked here, since the scoring function takes a perspective camera and this
  // fit has none.
  EXPECT_LT(r.weighted_rms_px, 0.25 * r.rms.back());
  EXPECT_GT(r.rms.back(), 20.0);
  // Without weights the two agree.
  const FrameResult plain = fit_expr_pose_joints(m, p.s.verts, Q, p.s.identity, cfg);
  EXPECT_NEAR(plain.weighted_rms_px, plain.rms.back(), 1e-9);
}

TEST(PerspFrameFit, SingleAndDoublePrecisionPathsAgree) {
  const VezModel& m = solve_model();
  const PerspScene p = make_persp(600, 11, false, 0.05);
  const FrameResult fast = fit_expr_pose_persp(m, p.s.verts, p.Q, p.s.identity, p.K, nullptr, 4, 0.1, 6);
  // Process-wide as well: the first fit relies on the switch being on, and it is put back before
  // the comparison so that later tests run the single-precision path.
  set_fast_persp_gemm(false);
  const FrameResult slow = fit_expr_pose_persp(m, p.s.verts, p.Q, p.s.identity, p.K, nullptr, 4, 0.1, 6);
  set_fast_persp_gemm(true);
  EXPECT_LT(rms_diff(fast.expression, slow.expression), 1e-4 * rms_of(slow.expression));
}

TEST(PerspFrameFit, BehindCameraAndNormCap) {
  const VezModel& m = solve_model();
  const PerspScene p = make_persp(300, 13, false, 0.0);
  // A starting pose that puts the head behind the camera.
  const Eigen::Matrix3d R0 = Eigen::Matrix3d::Identity();
  // With the identity rotation, camera depth is simply model z minus 5, which is negative for the
  // whole head.
  const Eigen::Vector3d t0(0, 0, -5);
  SolverConfig cfg;
  const FrameResult j = fit_expr_pose_joints_persp(m, p.s.verts, p.Q, p.s.identity, p.K, cfg, nullptr, nullptr,
                                                   nullptr, &R0, &t0);
  EXPECT_STREQ(j.reason, "behind-camera");
  // No iteration completed, so there is no residual to report. Callers must check reason before
  // they read rms.back().
  EXPECT_TRUE(j.rms.empty());
  const FrameResult e = fit_expr_pose_persp(m, p.s.verts, p.Q, p.s.identity, p.K, nullptr, 8, 1.0, 6, &R0, &t0);
  EXPECT_STREQ(e.reason, "behind-camera");  // never passed on as solved
  EXPECT_TRUE(e.rms.empty());
  // Scoring rejects such a result.
  const FrameEvaluation ev = evaluate_frame_result(m, p.s.verts, p.Q, p.s.identity, p.K, j);
  EXPECT_FALSE(ev.valid);
  EXPECT_FALSE(ev.in_front);
  EXPECT_TRUE(std::isinf(ev.rms_px));

  const FrameResult capped = fit_expr_pose_persp(m, p.s.verts, p.Q, p.s.identity, p.K, nullptr, 3, 1e-3, 6, nullptr,
                                                 nullptr, nullptr, 0.5);
  // The true expression has a norm of roughly 0.4 * sqrt(383) = 7.8, far above the cap of 0.5. So
  // the cap acts in all three iterations, and the result ends on the limit itself.
  EXPECT_EQ(capped.clamp_count, 3);
  EXPECT_NEAR(as_eigen(capped.expression).norm(), 0.5, 1e-9);
}

TEST(JointJacobian, MatchesFiniteDifferences) {
  const VezModel& m = solve_model();
  std::mt19937 rng(17);
  const std::vector<double> id = random_coeffs(kVezIdentity, 1.0, rng);
  const std::vector<double> ex = random_coeffs(kVezExpression, 0.3, rng);
  std::vector<int32_t> rows = skin_vertices(200, rng);
  rows.push_back(13300);  // a jaw vertex (joint 2)
  rows.push_back(12600);  // an eye vertex (joint 3)
  Eigen::MatrixXd J(4, 3);
  J << 0.05, -0.1, 0.02, 0.2, 0.3, -0.1, 0.15, 0.05, 0.0, -0.1, 0.1, 0.2;
  const std::vector<int32_t> free = {0, 1, 2, 3};
  // The Jacobian has three rows per vertex and three columns per free joint, in the order of the
  // free list.
  const Eigen::MatrixXd A = joint_pose_jacobian(m, id, ex, J, free, nullptr, &rows);
  ASSERT_EQ(A.rows(), 3 * static_cast<Eigen::Index>(rows.size()));
  ASSERT_EQ(A.cols(), 12);
  // The error of a central difference falls with h squared, about 1e-6 here, while rounding in the
  // posed points is multiplied by 1 / (2h) = 500. A much smaller step would make the reference
  // worse, not better.
  const double h = 1e-3;
  for (int f = 0; f < 4; ++f) {
    for (int c = 0; c < 3; ++c) {
      Eigen::MatrixXd Jp = J, Jm = J;
      Jp(free[size_t(f)], c) += h;
      Jm(free[size_t(f)], c) -= h;
      const Eigen::MatrixXd Xp = posed_rows(m, id, ex, Jp, rows), Xm = posed_rows(m, id, ex, Jm, rows);
      for (size_t i = 0; i < rows.size(); ++i) {
        const Eigen::Vector3d fd = (Xp.row(Eigen::Index(i)) - Xm.row(Eigen::Index(i))).transpose() / (2 * h);
        // The column is found by position in the free list, not by joint number. Vertex 2, free
        // joint 1, axis 2 is rows 6 to 8 of column 5.
        const Eigen::Vector3d an = A.block(3 * Eigen::Index(i), 3 * f + c, 3, 1);
        ASSERT_LT((fd - an).norm(), 2e-4) << "joint " << f << " axis " << c << " row " << i;
      }
    }
  }
  // Zero joints: joint-1 columns are -[V - c1]x for a vertex skinned fully to
  // joint 1, zero for one skinned only to joint 0; joint 2 acts only where it
  // has weight.
  const Eigen::MatrixXd Z = joint_pose_jacobian(m, id, ex, Eigen::MatrixXd::Zero(4, 3), {1, 2, 3}, nullptr, &rows);
  const Eigen::MatrixXf jb = m.joint_positions_bind(as_eigen(id).cast<float>());
  const Eigen::MatrixXd V = m.posed_vertices_at(rows, as_eigen(id), as_eigen(ex));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Eigen::Index ii = Eigen::Index(i);
    // The exact comparisons with 1 and 0 below pick out vertices that follow one joint completely
    // or not at all; blended vertices have no such simple form and are covered by the finite
    // differences.
    const float w0 = m.skin_weights(0, rows[i]), w1 = m.skin_weights(1, rows[i]), w2 = m.skin_weights(2, rows[i]);
    if (w0 == 1.0f) {
      EXPECT_EQ(Z.block(3 * ii, 0, 3, 3).norm(), 0.0);
    }
    if (w1 == 1.0f) {
      const Eigen::Vector3d L = V.row(ii).transpose() - jb.row(1).transpose().cast<double>();
      // A small rotation w moves the point by w x L = -[L]x w, so adding skew(L) to the block must
      // cancel it. Columns 0 to 2 belong to joint 1 here, because the free list starts at 1.
      EXPECT_LT((Z.block(3 * ii, 0, 3, 3) + skew(L)).norm(), 1e-6);
    }
    if (w2 == 0.0f) {
      EXPECT_EQ(Z.block(3 * ii, 3, 3, 3).norm(), 0.0);
    }
  }
  EXPECT_EQ(joint_pose_jacobian(m, id, ex, J, {}, nullptr, &rows).cols(), 0);
}

TEST(ExpressionNormalEquations, MatchFiniteDifferencesOfTheProjection) {
  const VezModel& m = solve_model();
  std::mt19937 rng(23);
  const std::vector<double> id = random_coeffs(kVezIdentity, 1.0, rng);
  const std::vector<double> ex = random_coeffs(kVezExpression, 0.3, rng);
  // With one vertex, the projection's Jacobian D has just two rows, so H = D^T D and g can be
  // checked entry by entry: H(k, k) is the squared length of column k.
  const std::vector<int32_t> one = {4321};
  const CameraK K{1500, 1400, 960, 540};
  const Eigen::Matrix3d R = rodrigues(Eigen::Vector3d(0.2, -0.3, 0.1));
  const Eigen::Vector3d t(0.05, -0.1, 1.2);
  const VezModel::BasisSlice slice = m.basis_at(one);
  // Projects the vertex for a given expression with pose and identity held fixed, so that
  // differences of its results are columns of the Jacobian.
  auto proj_at = [&](const Eigen::VectorXd& e) {
    const Eigen::MatrixXd P = m.posed_vertices_from_basis(one, slice, as_eigen(id), e);
    Eigen::MatrixXd uv, Xc;
    EXPECT_TRUE(project(K, R, t, P, uv, Xc));
    return Eigen::Vector2d(uv(0, 0), uv(0, 1));
  };
  const Eigen::VectorXd e0 = as_eigen(ex);
  const Eigen::MatrixXd P0 = m.posed_vertices_from_basis(one, slice, as_eigen(id), e0);
  Eigen::MatrixXd uv, Xc;
  ASSERT_TRUE(project(K, R, t, P0, uv, Xc));
  Eigen::MatrixXd target(1, 2);
  // The target is placed at a known offset, which makes the residual exactly (3, -2) whatever the
  // projection is.
  target << uv(0, 0) + 3.0, uv(0, 1) - 2.0;
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(kVezExpression, kVezExpression);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(kVezExpression);
  solver_detail::accumulate_expr_normal(K, R, Xc, uv, target, slice.expr, nullptr, H, g);
  const double h = 1e-4;
  // Includes the first and last coefficients, 0 and 382, to catch an offset at either end of the
  // basis.
  for (int k : {0, 17, 200, 382}) {
    Eigen::VectorXd ep = e0, em = e0;
    ep(k) += h;
    em(k) -= h;
    const Eigen::Vector2d d = (proj_at(ep) - proj_at(em)) / (2 * h);
    EXPECT_NEAR(H(k, k), d.squaredNorm(), 1e-6 * (1.0 + d.squaredNorm())) << k;
    // This fixes the sign: g is D^T (target - projection), so solving H d = g gives a step towards
    // the target. Reversing the residual would make the fit walk away from it.
    EXPECT_NEAR(g(k), d.dot(Eigen::Vector2d(3.0, -2.0)), 1e-6 * (1.0 + d.norm())) << k;
  }
}

TEST(FrameEvaluation, ScoringAndAcceptanceTable) {
  const VezModel& m = solve_model();
  const PerspScene p = make_persp(200, 19, false, 0.0);
  FrameResult good;
  rotation_to_row_major(p.s.R, good.R);
  good.t = {p.t(0), p.t(1), p.t(2)};
  good.expression = p.s.expression;
  good.joints.assign(12, 0.0);
  const FrameEvaluation e = evaluate_frame_result(m, p.s.verts, p.Q, p.s.identity, p.K, good);
  EXPECT_TRUE(e.valid && e.in_front);
  EXPECT_EQ(e.rows, 200);
  EXPECT_LT(e.rms_px, 1e-4);

  // Coefficient lists need not have the model's length: 380 instead of 383 expression values and
  // 15 instead of 12 joint values are still scored.
  FrameResult short_expr = good;
  short_expr.expression.resize(380);
  EXPECT_TRUE(evaluate_frame_result(m, p.s.verts, p.Q, p.s.identity, p.K, short_expr).valid);
  FrameResult long_joints = good;
  long_joints.joints.assign(15, 0.0);
  EXPECT_TRUE(evaluate_frame_result(m, p.s.verts, p.Q, p.s.identity, p.K, long_joints).valid);

  const FrameResult blank;  // zero rotation and translation: depth 0
  const FrameEvaluation b = evaluate_frame_result(m, p.s.verts, p.Q, p.s.identity, p.K, blank);
  EXPECT_FALSE(b.in_front);
  EXPECT_FALSE(b.valid);
  // The pose itself is still good, so only the reason can make this result invalid. The row count
  // is filled in all the same.
  FrameResult reasoned = good;
  reasoned.reason = "behind-camera";
  const FrameEvaluationPair pr = evaluate_frame_result_pair(m, p.s.verts, p.Q, nullptr, p.s.verts, p.Q, nullptr,
                                                            p.s.identity, p.K, reasoned);
  EXPECT_FALSE(pr.base.valid || pr.base.in_front || pr.objective.valid);
  EXPECT_EQ(pr.base.rows, 200);
  EXPECT_FALSE(
      evaluate_frame_result(m, p.s.verts, p.Q, std::vector<double>(252, 0.0), p.K, good).valid);
  const std::vector<double> zeros(200, 0.0);
  const FrameEvaluation zw = evaluate_frame_result(m, p.s.verts, p.Q, p.s.identity, p.K, good, &zeros);
  // With a weight sum of zero the weighted mean is undefined; the score falls back to the
  // unweighted RMS instead of dividing by zero.
  EXPECT_EQ(zw.weighted_rms_px, zw.rms_px);

  auto ev = [](double w) {
    FrameEvaluation x;
    x.valid = x.in_front = true;
    x.rows = 10;
    x.rms_px = x.weighted_rms_px = w;
    return x;
  };
  // Both the base and the objective error must stay within the old value times its factor, limits
  // included. A factor below 1 acts as 1: with 0.5, an unchanged error of 1.0 is accepted and 1.01
  // is refused.
  struct Case {
    double old_b, new_b, old_o, new_o, fb, fo;
    bool accept;
  } cases[] = {
      {1.0, 1.05, 2.0, 2.1, 1.05, 1.05, true},       {1.0, 1.0500001, 2.0, 2.0, 1.05, 1.05, false},
      {1.0, 1.0, 2.0, 2.1000001, 1.05, 1.05, false}, {1.0, 1.0, 2.0, 2.0, 0.5, 0.5, true},
      {1.0, 1.01, 2.0, 2.0, 0.5, 0.5, false},        {1.0, 0.9, 2.0, 1.5, 1.0, 1.0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_frame_refinement(ev(c.old_b), ev(c.new_b), ev(c.old_o), ev(c.new_o), {c.fb, c.fo}), c.accept)
        << c.new_b << " " << c.new_o;
  }
  // Only the old objective score is unusable and the new errors are half the old ones, yet the
  // refinement is refused: an improvement cannot be judged against a score that does not count.
  FrameEvaluation unusable = ev(1.0);
  unusable.in_front = false;
  EXPECT_FALSE(accept_frame_refinement(ev(1.0), ev(0.5), unusable, ev(0.5), {1.05, 1.05}));
}

}  // namespace
}  // namespace kx2
