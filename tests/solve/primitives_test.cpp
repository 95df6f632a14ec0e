// Records, rotation and projection primitives, rigid pose solves and the
// solver profile line.
#include "solve/projection.h"
#include "solve/rigid_pose.h"
#include "solve/solver_detail.h"
#include "model/rotation.h"
#include "solve/solver_profile.h"
#include "solve/solver_records.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

namespace kx2 {
namespace {

// Each test feeds the solver functions inputs whose answer is known in closed form, or builds
// image points from a chosen pose and asks for that pose back. The rotation and projection tests
// pin down the helpers that the pose tests then use to make their own targets, so a failure in the
// first group can also surface in the second. Random data comes from fixed seeds. The frame worker
// and profile tests change process-wide settings and counters, so they reset them around their
// checks.
const double kPi = 3.14159265358979323846;

TEST(SolverRecords, DefaultsAndValueSemantics) {
  std::vector<FrameResult> v(2);
  for (const FrameResult& r : v) {
    for (double x : r.R) EXPECT_EQ(x, 0.0);
    EXPECT_TRUE(r.expression.empty());
    EXPECT_TRUE(r.joints.empty());
    EXPECT_EQ(r.reason, nullptr);
    EXPECT_EQ(r.clamp_count, 0);
  }
  FrameResult a;
  // The reason is a plain character pointer, so a copied record points at the same text. The two
  // vectors are copied in full, which is why writing to b below leaves a at 0.5.
  a.reason = "behind-camera";
  a.expression.assign(383, 0.5);
  a.joints.assign(12, 0.25);
  FrameResult b = a;
  EXPECT_EQ(b.reason, a.reason);
  b.expression[0] = 9.0;
  EXPECT_EQ(a.expression[0], 0.5);
  EXPECT_EQ(b.joints, a.joints);

  const SolverConfig c;
  EXPECT_EQ(c.free_joints, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(c.iterations, 8);
  EXPECT_EQ(c.joint_steps, 3);
  EXPECT_EQ(c.pose_iterations, 6);
  EXPECT_EQ(c.corr_max_count, 60000);
  EXPECT_TRUE(c.neck_pivot);
  EXPECT_EQ(c.expr_prior, nullptr);
  const FrameEvaluation e;
  EXPECT_FALSE(e.valid);
  // Infinity compares greater than every finite error, so a default evaluation ranks behind one
  // that has a finite rms.
  EXPECT_TRUE(std::isinf(e.rms_px));
}

TEST(Rotation, RodriguesSmallAngleSwitchAndWorkedValue) {
  // The comparison is exact: at 5e-13 the result must be the identity itself, while at 2e-12 the
  // sine term in row 2, column 1 must already be present. The switch to the identity therefore
  // lies between these two angles.
  EXPECT_EQ(rodrigues(Eigen::Vector3d(5e-13, 0, 0)), Eigen::Matrix3d::Identity());
  const Eigen::Matrix3d R2 = rodrigues(Eigen::Vector3d(2e-12, 0, 0));
  EXPECT_NE(R2(2, 1), 0.0);
  Eigen::Matrix3d expect;
  // A quarter turn about z takes x to y and y to minus x, which gives these columns.
  expect << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_LT((rodrigues(Eigen::Vector3d(0, 0, kPi / 2)) - expect).norm(), 1e-12);
}

TEST(Rotation, LogmapRoundTripTable) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // The angles stay below pi because a rotation vector is only unique there; 3.14 is close to that
  // end and 2e-9 is close to zero.
  const double angles[] = {2e-9, 1e-6, 0.1, 1.0, 2.5, 3.0, 3.14};
  for (double th : angles) {
    Eigen::Vector3d axis(u(rng), u(rng), u(rng));
    axis.normalize();
    const Eigen::Vector3d w = th * axis;
    EXPECT_LT((logmap(rodrigues(w)) - w).norm(), 1e-6 * std::max(1.0, th)) << th;
  }
  // Just below the near-pi switch the general formula divides by a tiny sine.
  const Eigen::Vector3d wpi = (kPi - 2e-6) * Eigen::Vector3d(0, 0.6, 0.8);
  EXPECT_LT((logmap(rodrigues(wpi)) - wpi).norm(), 1e-3);
  const Eigen::Vector3d pi_x = logmap(rodrigues(Eigen::Vector3d(kPi, 0, 0)));
  // At exactly pi, turning about +x and about -x give the same matrix, so either sign is a right
  // answer and only the size is compared.
  EXPECT_NEAR(std::abs(pi_x.x()), kPi, 1e-6);
  EXPECT_NEAR(pi_x.y(), 0.0, 1e-6);
  EXPECT_EQ(logmap(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero());
  // The trace comes out slightly above 3, so the cosine (trace - 1) / 2 exceeds 1 and a bare acos
  // would return NaN. The result must be exactly zero instead.
  Eigen::Matrix3d over = Eigen::Matrix3d::Identity() * (1.0 + 1e-15);
  const Eigen::Vector3d z = logmap(over);
  EXPECT_TRUE(z.allFinite());
  EXPECT_EQ(z, Eigen::Vector3d::Zero());
}

TEST(Rotation, RightJacobianContinuousAndMatchesExponential) {
  EXPECT_EQ(so3_right_jacobian(Eigen::Vector3d::Zero()), Eigen::Matrix3d::Identity());
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, 3).normalized();
  // The two angles straddle 1e-8 and differ by 2e-12, so the Jacobians should be nearly equal. A
  // formula change at that angle that caused a visible jump would fail here.
  const Eigen::Matrix3d below = so3_right_jacobian(axis * (1e-8 - 1e-12));
  const Eigen::Matrix3d above = so3_right_jacobian(axis * (1e-8 + 1e-12));
  EXPECT_LT((below - above).norm(), 1e-8);
  // rodrigues(w + d) ~ rodrigues(w) rodrigues(Jr d)
  const Eigen::Vector3d w(0.3, -0.5, 0.8), d(1e-5, -2e-5, 3e-5);
  const Eigen::Matrix3d lhs = rodrigues(w + d);
  const Eigen::Matrix3d rhs = rodrigues(w) * rodrigues(so3_right_jacobian(w) * d);
  // What remains is second order in d, whose length is about 3.7e-5. A left Jacobian in place of
  // the right one would leave a first-order error near 1e-5, far above this limit.
  EXPECT_LT((lhs - rhs).norm(), 1e-9);
}

TEST(Projection, WorkedValuesAndDepthFailure) {
  const CameraK K{1000, 1200, 960, 540};
  // Depth is fx / scale = 1000 / 2 = 500. The offsets from the principal point are 100 pixels each
  // way, giving x = 100 * 500 / 1000 = 50 and y = 100 * 500 / 1200 = 41.67.
  const Eigen::Vector3d t = weak_persp_to_perspective_t(K, 2.0, 1060, 640);
  EXPECT_NEAR(t.x(), 50.0, 1e-9);
  EXPECT_NEAR(t.y(), 41.666666666666667, 1e-9);
  EXPECT_NEAR(t.z(), 500.0, 1e-9);
  EXPECT_TRUE(weak_persp_to_perspective_t(K, 0.0, 0, 0).allFinite());
  // A zero scale is held at 1e-9 before the division, so the depth is huge but finite.
  EXPECT_NEAR(weak_persp_to_perspective_t(K, 0.0, 0, 0).z(), 1000.0 / 1e-9, 1.0);

  Eigen::MatrixXd P(1, 3);
  P << 10, -20, 500;
  Eigen::MatrixXd uv, Xc;
  ASSERT_TRUE(project(K, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), P, uv, Xc));
  // u = 960 + 1000 * 10 / 500 = 980 and v = 540 - 1200 * 20 / 500 = 492.
  EXPECT_NEAR(uv(0, 0), 980.0, 1e-9);
  EXPECT_NEAR(uv(0, 1), 492.0, 1e-9);
  const Eigen::MatrixXd D = dproj_dXc(K, Xc);
  EXPECT_NEAR(D(0, 0), 2.0, 1e-12);
  // The depth column is -f * x / z^2: -1000 * 10 / 250000 = -0.04, and with y = -20 the second row
  // becomes +0.096.
  EXPECT_NEAR(D(0, 2), -0.04, 1e-12);
  EXPECT_NEAR(D(1, 1), 2.4, 1e-12);
  EXPECT_NEAR(D(1, 2), 0.096, 1e-12);

  // A point this near the camera plane makes the whole projection report failure, whereas an empty
  // point set succeeds with zero rows.
  P(0, 2) = 1e-9;
  EXPECT_FALSE(project(K, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), P, uv, Xc));
  Eigen::MatrixXd empty(0, 3);
  EXPECT_TRUE(project(K, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), empty, uv, Xc));
  EXPECT_EQ(uv.rows(), 0);
}

Eigen::MatrixXd random_points(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 0.1);
  Eigen::MatrixXd P(n, 3);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) P(i, c) = g(rng);
  return P;
}

TEST(RigidPose, WeakPerspFitRecoversExactPose) {
  const Eigen::MatrixXd P = random_points(50, 3);
  const Eigen::Matrix3d R = rodrigues(Eigen::Vector3d(0.2, -0.4, 0.1));
  // Points are stored as rows, so the first two rows of R are applied from the right as a
  // transpose.
  Eigen::MatrixXd Q = 2.0 * P * R.topRows<2>().transpose();
  Q.col(0).array() += 100;
  Q.col(1).array() += 50;
  const WeakPerspResult r = weak_persp_fit(P, Q, nullptr);
  EXPECT_NEAR(r.s, 2.0, 1e-3);
  EXPECT_LT((r.R - R).norm(), 1e-3);
  EXPECT_NEAR(r.t.x(), 100.0, 1e-3);
  EXPECT_NEAR(r.t.y(), 50.0, 1e-3);
  // A determinant of +1 rules out a mirrored solution, which would also be orthogonal.
  EXPECT_NEAR(r.R.determinant(), 1.0, 1e-8);

  // All targets equal: zero scale and zero rotation, nothing non-finite.
  Eigen::MatrixXd same = Eigen::MatrixXd::Constant(50, 2, 7.0);
  const WeakPerspResult z = weak_persp_fit(P, same, nullptr);
  EXPECT_NEAR(z.s, 0.0, 1e-12);
  EXPECT_LT(z.R.norm(), 1e-6);
  Eigen::Matrix3d Rp;
  Eigen::Vector3d tp;
  // The zero scale from the fit reaches the depth formula, where the floor gives 1000 / 1e-9.
  init_pose_weak_persp(CameraK{1000, 1000, 0, 0}, P, same, nullptr, Rp, tp);
  EXPECT_NEAR(tp.z(), 1000.0 / 1e-9, 1.0);

  // Fixed rotation: scale and offset only.
  const WeakPerspResult st = weak_persp_st_fixed_R(P, Q, R, nullptr);
  EXPECT_NEAR(st.s, 2.0, 1e-9);
  EXPECT_EQ(st.R, R);
}

struct PoseCase {
  const char* name;
  Eigen::Vector3d rot;
  Eigen::Vector3d t;
};

TEST(RigidPose, SolvePoseRecoversPinholePoseTable) {
  const CameraK K{1500, 1500, 960, 540};
  const Eigen::MatrixXd P = random_points(200, 11);
  const PoseCase cases[] = {
      {"frontal", {0, 0, 0}, {0.05, -0.02, 2.0}},
      {"turned", {0.1, 0.6, -0.05}, {-0.1, 0.05, 1.5}},
      {"tilted", {-0.3, 0.2, 0.25}, {0.2, 0.1, 3.0}},
  };
  for (const PoseCase& c : cases) {
    const Eigen::Matrix3d Rt = rodrigues(c.rot);
    Eigen::MatrixXd Q, Xc;
    ASSERT_TRUE(project(K, Rt, c.t, P, Q, Xc));
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
    // R and t hold no values until this call, and the iterations in solve_pose start from what it
    // writes.
    init_pose_weak_persp(K, P, Q, nullptr, R, t);
    solve_pose(K, P, Q, R, t, nullptr, 30, 1e-6, nullptr);
    EXPECT_LT((R - Rt).norm(), 1e-6) << c.name;
    EXPECT_LT((t - c.t).norm(), 1e-6) << c.name;
    // Exact start: the first step is zero and nothing moves.
    Eigen::Matrix3d R2 = Rt;
    Eigen::Vector3d t2 = c.t;
    solve_pose(K, P, Q, R2, t2, nullptr, 5, 1e-6, nullptr);
    EXPECT_LT((R2 - Rt).norm(), 1e-9) << c.name;
    // Zero iterations leave the pose alone.
    Eigen::Matrix3d R3 = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t3(0, 0, 5);
    solve_pose(K, P, Q, R3, t3, nullptr, 0, 1e-6, nullptr);
    EXPECT_EQ(R3, Eigen::Matrix3d::Identity());
    EXPECT_EQ(t3, Eigen::Vector3d(0, 0, 5));
    // Translation only never touches R.
    Eigen::Matrix3d R4 = Rt;
    Eigen::Vector3d t4 = c.t + Eigen::Vector3d(0.01, -0.01, 0.1);
    solve_t_fixed_R(K, P, Q, R4, t4, nullptr, 20, 1e-6, nullptr);
    EXPECT_EQ(R4, Rt);
    EXPECT_LT((t4 - c.t).norm(), 1e-6) << c.name;
  }
}

TEST(RigidPose, DepthPriorOnlyWhenActiveAndStepStaysInFront) {
  const CameraK K{1500, 1500, 960, 540};
  const Eigen::MatrixXd P = random_points(100, 5);
  const Eigen::Vector3d tt(0, 0, 2.0);
  Eigen::MatrixXd Q, Xc;
  ASSERT_TRUE(project(K, Eigen::Matrix3d::Identity(), tt, P, Q, Xc));
  // Each pair disables the prior through a different entry. The start depth of 2.2 is off from the
  // true 2.0, so the steps are not zero, and exact equality shows that such a prior does not alter
  // them.
  const double inactive[][2] = {{1e-10, 5.0}, {3.0, 0.0}};
  for (const auto& pr : inactive) {
    Eigen::Matrix3d Ra = Eigen::Matrix3d::Identity(), Rb = Ra;
    Eigen::Vector3d ta(0.01, 0, 2.2), tb = ta;
    solve_pose(K, P, Q, Ra, ta, nullptr, 3, 1e-6, pr);
    solve_pose(K, P, Q, Rb, tb, nullptr, 3, 1e-6, nullptr);
    EXPECT_EQ(ta, tb);
  }
  // A starting pose with the points just in front: every accepted step keeps
  // all of them deeper than 1e-6.
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t(0, 0, 0.5);
  solve_pose(K, P, Q, R, t, nullptr, 20, 1e-6, nullptr);
  EXPECT_GT(((P * R.transpose()).col(2).array() + t.z()).minCoeff(), 1e-6);
}

// Frames over workers: every frame once; with no more frames than workers,
// frame w on worker w (callers keep a worker's scratch for its frame); with
// more, only as many workers as finish them in the same number of rounds; a
// worker's exception reaches the caller.
TEST(FrameWorkers, EveryFrameOnceAndFrameWOnWorkerW) {
  struct Case {
    // With more frames than threads, rounds = ceil(frames / threads) and workers = ceil(frames /
    // rounds). For 25 frames on 8 threads that is 4 rounds and 7 workers; for 9 on 4 it is 3 and
    // 3.
    int32_t threads, frames, workers;
  };
  for (const Case c : {Case{1, 5, 1}, Case{3, 3, 3}, Case{4, 9, 3}, Case{6, 2, 2}, Case{8, 10, 5},
                       Case{8, 24, 8}, Case{8, 25, 7}, Case{8, 480, 8}}) {
    set_identity_fit_threads(c.threads);
    EXPECT_EQ(solver_detail::frame_worker_count(c.frames), c.workers) << c.threads << " " << c.frames;
    // The counters are atomic so that a frame run twice at once would still be counted twice. The
    // worker slots can be plain integers because each frame writes its own.
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.frames));
    std::vector<int32_t> worker(static_cast<size_t>(c.frames), -1);
    solver_detail::parallel_for_frames(c.frames, [&](int32_t f, int32_t w) {
      runs[static_cast<size_t>(f)].fetch_add(1);
      worker[static_cast<size_t>(f)] = w;
    });
    const int32_t workers = c.workers;
    for (int32_t f = 0; f < c.frames; ++f) {
      EXPECT_EQ(runs[static_cast<size_t>(f)].load(), 1) << c.threads << " " << f;
      EXPECT_GE(worker[static_cast<size_t>(f)], 0);
      EXPECT_LT(worker[static_cast<size_t>(f)], workers);
      if (c.frames <= c.threads) EXPECT_EQ(worker[static_cast<size_t>(f)], f) << c.threads;
    }
    EXPECT_THROW(solver_detail::parallel_for_frames(c.frames,
                                                    [&](int32_t f, int32_t) {
                                                      if (f == c.frames - 1) throw std::runtime_error("frame");
                                                    }),
                 std::runtime_error);
  }
  // The thread setting outlives the test, so the last case's 8 must not carry over.
  set_identity_fit_threads(0);
}

TEST(SolverProfile, ResetLineAndCounts) {
  // The counters are shared by the whole process, so earlier solves would otherwise show up in the
  // line. With zero calls the mean row count must print as 0 rather than divide by zero.
  solver_profile_reset();
  const std::string line = solver_profile_string(solver_profile_snapshot());
  EXPECT_NE(line.find("fit_expr_pose_joints 0 call(s), 0 iter(s), 0 ms thread-time (Eigen threads 1, mean rows 0, "
                      "gram split 0, gram 0.0 GFLOPS): bind-rows 0% (0 ms)"),
            std::string::npos)
      << line;
  solver_profile_add_call(100);
  solver_profile_add_call(100);
  const SolverProfile p = solver_profile_snapshot();
  EXPECT_EQ(p.calls, 2u);
  EXPECT_EQ(p.rows, 200);
  // 200 rows over 2 calls give the mean of 100.
  EXPECT_NE(solver_profile_string(p).find("mean rows 100,"), std::string::npos);
  solver_set_no_split(true);
  EXPECT_EQ(solver_profile_snapshot().gram_splits, 0);
  solver_profile_reset();
}

}  // namespace
}  // namespace kx2
