// Identity fits over several frames of the synthetic head: known answers,
// elimination against the dense system, worker-count independence and the
// iteration rules.
#include "solve/identity_fits.h"
#include "solve/solver_detail.h"

#include "solve_test_model.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>

namespace kx2 {
namespace {

using namespace kx2test;

// One head followed over several frames: a single identity shared by them all, while the other
// members are parallel vectors with one entry per frame. Within a frame, row i of weak_targets and
// of persp_targets belongs to verts[i], so a test that shortens the vertex list must shorten the
// target rows it uses by the same amount.
struct Clip {
  std::vector<double> identity;
  std::vector<std::vector<double>> expressions;
  std::vector<Eigen::Matrix3d> R;
  std::vector<std::vector<int32_t>> verts;
  std::vector<Eigen::MatrixXd> weak_targets, persp_targets;
  std::vector<CameraK> cams;
  std::vector<Eigen::Vector3d> t;
};

// Every random value comes from one generator in sequence, so the same frames, rows and seed give
// the same clip. Adding or moving a draw changes the data of everything drawn after it, and the
// tolerances below are then tested on another clip.
Clip make_clip(int frames, int rows, unsigned seed) {
  const VezModel& m = solve_model();
  std::mt19937 rng(seed);
  Clip c;
  c.identity = random_coeffs(kVezIdentity, 1.0, rng);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  for (int f = 0; f < frames; ++f) {
    c.expressions.push_back(random_coeffs(kVezExpression, 0.3, rng));
    // The rotation vector stays small: its components lie within 0.15, 0.3 and 0.09 radians.
    c.R.push_back(rodrigues(Eigen::Vector3d(u(rng) * 0.5, u(rng), u(rng) * 0.3)));
    c.verts.push_back(skin_vertices(rows, rng));
    const Eigen::MatrixXd X = posed_rows(m, c.identity, c.expressions.back(), Eigen::MatrixXd::Zero(4, 3), c.verts.back());
    // Weak perspective: the first two rows of R give each vertex's rotated x and y, and depth is
    // dropped. The factor 1600 is the scale the weak fit must report in t[2].
    Eigen::MatrixXd Q = 1600.0 * X * c.R.back().topRows<2>().transpose();
    // The image offset drifts from frame to frame, so no two frames share a translation: frame 3
    // is centred on 930, 485.
    Q.col(0).array() += 900 + 10 * f;
    Q.col(1).array() += 500 - 5 * f;
    add_noise(Q, 0.05, rng);
    c.weak_targets.push_back(Q);
    // The focal length also grows by 20 a frame (1540 in frame 2), so a fit that used one frame's
    // camera for the others would miss its targets.
    c.cams.push_back(CameraK{1500.0 + 20 * f, 1500.0 + 20 * f, 960, 540});
    c.t.push_back(Eigen::Vector3d(0.02 * f - 0.1, -0.1, 1.1 + 0.02 * f));
    Eigen::MatrixXd P, Xc;
    // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
    // function that returns a Clip.
    EXPECT_TRUE(project(c.cams.back(), c.R.back(), c.t.back(), X, P, Xc));
    add_noise(P, 0.05, rng);
    c.persp_targets.push_back(P);
  }
  return c;
}

TEST(WeakPerspIdentityFit, RecoversSharedIdentityOverTenFrames) {
  const VezModel& m = solve_model();
  const Clip c = make_clip(10, 500, 31);
  int calls = 0;
  const IdentityResult r = fit_joint_weak_persp(m, c.verts, c.weak_targets, nullptr, 8, 1e-4, 1e-4, nullptr,
                                                [&](int it, int n, double) {
                                                  // Requires iterations to be reported in order,
                                                  // counted from 1 with none skipped; the check after
                                                  // the fit confirms that the last was 8.
                                                  EXPECT_EQ(it, ++calls);
                                                  EXPECT_EQ(n, 8);
                                                  return true;
                                                });
  ASSERT_EQ(r.reason, nullptr);
  EXPECT_EQ(calls, 8);
  ASSERT_EQ(r.rms_history.size(), 8u);
  EXPECT_LT(r.rms_history.back(), 0.1);
  // The limit is relative, 3 percent of the true identity's own rms, so it does not depend on how
  // large the drawn coefficients are.
  EXPECT_LT(rms_diff(r.identity, c.identity), 0.03 * rms_of(c.identity));
  ASSERT_EQ(r.frames.size(), 10u);
  for (size_t f = 0; f < 10; ++f) {
    EXPECT_LT(rms_diff(r.frames[f].expression, c.expressions[f]), 0.05 * rms_of(c.expressions[f])) << f;
    EXPECT_LT((rotation_from_row_major(r.frames[f].R) - c.R[f]).norm(), 5e-3) << f;
    // In a weak-perspective result t[2] holds the scale, not a depth, hence the comparison with
    // 1600.
    EXPECT_NEAR(r.frames[f].t[2], 1600.0, 2.0) << f;
    EXPECT_EQ(r.frames[f].joints, std::vector<double>(12, 0.0));
  }
}

TEST(WeakPerspIdentityFit, EliminationMatchesDenseSolveAndThreadCount) {
  const VezModel& m = solve_model();
  const Clip c = make_clip(3, 300, 37);
  std::vector<std::vector<double>> w;
  for (const auto& v : c.verts) w.push_back(std::vector<double>(v.size(), 2.0));
  const IdentityResult elim = fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 3, 0.3, 0.3);
  // This switch outlasts the call, so it is turned off straight after the dense fit; left on, the
  // thread-count fits below would no longer test the elimination.
  solver_detail::set_weak_identity_dense_solve(true);
  const IdentityResult dense = fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 3, 0.3, 0.3);
  solver_detail::set_weak_identity_dense_solve(false);
  // The two solves round differently, so they are compared within a tolerance that is absolute for
  // small coefficients and relative for large ones. The thread-count checks below demand exact
  // equality instead.
  EXPECT_LT(max_abs_diff(elim.identity, dense.identity), 1e-8 * (1.0 + rms_of(dense.identity)));
  for (size_t f = 0; f < 3; ++f)
    EXPECT_LT(max_abs_diff(elim.frames[f].expression, dense.frames[f].expression), 1e-8);
  EXPECT_LT(max_abs_diff(elim.rms_history, dense.rms_history), 1e-9);

  set_identity_fit_threads(1);
  const IdentityResult one = fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 3, 0.3, 0.3);
  set_identity_fit_threads(3);
  const IdentityResult three = fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 3, 0.3, 0.3);
  // Bitwise equality: a sum whose order depended on the number of workers would already fail here
  // through rounding.
  EXPECT_EQ(one.identity, three.identity);
  EXPECT_EQ(one.rms_history, three.rms_history);
  // The elimination fit ran before this test set any thread count, so this ties the setting then
  // in force to the same values.
  EXPECT_EQ(one.identity, elim.identity);
  // Two workers (one frame each, the third after), seven (each frame's Gram
  // matrix shared out in panels) and eight (planes in three row blocks a
  // frame as well): the same values.
  for (int threads : {2, 7, 8}) {
    SCOPED_TRACE(threads);
    set_identity_fit_threads(threads);
    const IdentityResult r = fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 3, 0.3, 0.3);
    EXPECT_EQ(one.identity, r.identity);
    EXPECT_EQ(one.rms_history, r.rms_history);
    for (size_t f = 0; f < 3; ++f) {
      EXPECT_EQ(one.frames[f].expression, r.frames[f].expression);
      EXPECT_EQ(one.frames[f].R, r.frames[f].R);
      EXPECT_EQ(one.frames[f].t, r.frames[f].t);
    }
  }
  set_identity_fit_threads(0);
}

// Frames of different lengths on fewer workers than frames: each worker's
// scratch holds a frame's basis rows after a longer or shorter one's, and the
// fit gives the very values one worker gives.
TEST(WeakPerspIdentityFit, FramesOfDifferentLengthsOnFewerWorkers) {
  const VezModel& m = solve_model();
  Clip c = make_clip(5, 240, 43);
  std::vector<std::vector<double>> w;
  for (size_t f = 0; f < c.verts.size(); ++f) {
    const size_t keep = 240 - 40 * f;  // 240, 200, .., 80 rows
    c.verts[f].resize(keep);
    // Keeps the leading rows, which still pair with the vertices left in verts; a plain resize
    // would not preserve the values.
    c.weak_targets[f].conservativeResize(Eigen::Index(keep), 2);
    // Weights run from 1.0 in the first frame to 2.0 in the fifth, so values left over from
    // another frame cannot pass unnoticed as equal weights.
    w.push_back(std::vector<double>(keep, 1.0 + 0.25 * double(f)));
  }
  std::vector<IdentityResult> fits;
  // One worker's buffer holds each frame's planes and rows in turn; three
  // and two hold a longer frame's before a shorter one's; with five and
  // eight each frame has its own buffer (eight: planes and errors in row
  // blocks as well).
  for (int threads : {1, 2, 3, 5, 8}) {
    set_identity_fit_threads(threads);
    fits.push_back(fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 4, 0.3, 0.3));
  }
  set_identity_fit_threads(0);
  ASSERT_EQ(fits[0].reason, nullptr);
  // Shows that the one-worker reference really improves, so the equalities below do not merely
  // compare fits that never moved.
  EXPECT_LT(fits[0].rms_history.back(), fits[0].rms_history.front());
  for (size_t k = 1; k < fits.size(); ++k) {
    EXPECT_EQ(fits[k].identity, fits[0].identity) << k;
    EXPECT_EQ(fits[k].rms_history, fits[0].rms_history) << k;
    for (size_t f = 0; f < 5; ++f) {
      EXPECT_EQ(fits[k].frames[f].expression, fits[0].frames[f].expression) << k << " " << f;
      EXPECT_EQ(fits[k].frames[f].R, fits[0].frames[f].R) << k << " " << f;
      EXPECT_EQ(fits[k].frames[f].t, fits[0].frames[f].t) << k << " " << f;
    }
  }
}

TEST(WeakPerspIdentityFit, EdgeRules) {
  const VezModel& m = solve_model();
  const Clip c = make_clip(2, 200, 41);
  int calls = 0;
  const IdentityResult none = fit_joint_weak_persp(m, {}, {}, nullptr, 8, 0.3, 0.3, nullptr, [&](int, int, double) {
    ++calls;
    return true;
  });
  EXPECT_TRUE(none.identity.empty() && none.frames.empty() && none.rms_history.empty());
  EXPECT_EQ(calls, 0);

  // With no iterations the starting state comes back: zero coefficients, identity rotation and a
  // scale of 1 rather than 0.
  const IdentityResult zero = fit_joint_weak_persp(m, c.verts, c.weak_targets, nullptr, 0, 0.3, 0.3);
  EXPECT_EQ(zero.identity, std::vector<double>(253, 0.0));
  EXPECT_TRUE(zero.rms_history.empty());
  EXPECT_EQ(rotation_from_row_major(zero.frames[0].R), Eigen::Matrix3d::Identity());
  EXPECT_EQ(zero.frames[0].t, (std::array<double, 3>{0, 0, 1}));

  // Returning false stops the fit after the iteration just reported, and that iteration's work is
  // kept: one rms entry and an identity that has left zero.
  const IdentityResult cancel =
      fit_joint_weak_persp(m, c.verts, c.weak_targets, nullptr, 8, 0.3, 0.3, nullptr, [](int, int, double) { return false; });
  EXPECT_EQ(cancel.rms_history.size(), 1u);
  EXPECT_NE(cancel.identity, std::vector<double>(253, 0.0));

  // With a camera the centroid projects where the weak-perspective pose put it.
  const CameraK cam{1500, 1500, 960, 540};
  const IdentityResult persp = fit_joint_weak_persp(m, c.verts, c.weak_targets, nullptr, 2, 0.3, 0.3, &cam);
  EXPECT_GT(persp.frames[0].t[2], 0.0);

  // Too many frames are refused rather than allowed to exhaust memory.
  std::vector<std::vector<int32_t>> many(kMaxIdentityFrames + 1, c.verts[0]);
  std::vector<Eigen::MatrixXd> many_t(kMaxIdentityFrames + 1, c.weak_targets[0]);
  EXPECT_STREQ(fit_joint_weak_persp(m, many, many_t, nullptr, 1, 0.3, 0.3).reason, "too-many-frames");
  // A frame with all-zero weights is marked and does not poison the others.
  std::vector<std::vector<double>> w = {std::vector<double>(c.verts[0].size(), 0.0),
                                        std::vector<double>(c.verts[1].size(), 1.0)};
  // The reason is kept at two levels: the frame without usable rows carries its own, while the fit
  // as a whole still succeeds.
  const IdentityResult zw = fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 2, 0.3, 0.3);
  EXPECT_EQ(zw.reason, nullptr);
  EXPECT_STREQ(zw.frames[0].reason, "no-rows");
  EXPECT_EQ(zw.frames[1].reason, nullptr);
  for (double x : zw.identity) ASSERT_TRUE(std::isfinite(x));
  // Even with no ridge at all the empty frame cannot make the system singular.
  const IdentityResult zr = fit_joint_weak_persp(m, c.verts, c.weak_targets, &w, 2, 0.0, 0.0);
  EXPECT_EQ(zr.reason, nullptr);
  EXPECT_EQ(zr.frames[0].expression, std::vector<double>(383, 0.0));
  const IdentityResult pr = fit_joint_persp(m, c.verts, c.persp_targets, {c.cams[0], c.cams[1]}, &w, 2, 0.0, 0.0, 6);
  EXPECT_EQ(pr.reason, nullptr);
  EXPECT_STREQ(pr.frames[0].reason, "no-rows");
  for (double x : pr.identity) ASSERT_TRUE(std::isfinite(x));
}

TEST(PerspIdentityFit, RecoversSharedIdentityOverTenFrames) {
  const VezModel& m = solve_model();
  const Clip c = make_clip(10, 700, 43);
  std::vector<double> fractions;
  std::vector<int> iters;
  const IdentityResult r =
      fit_joint_persp(m, c.verts, c.persp_targets, c.cams, nullptr, 8, 1e-4, 1e-4, 6, [&](int it, int, double v) {
        // A negative iteration number marks progress made before the first iteration, with the
        // third argument then a fraction of the work; the two kinds of call are gathered
        // separately.
        if (it < 0) fractions.push_back(v);
        else iters.push_back(it);
        return true;
      });
  ASSERT_EQ(r.reason, nullptr);
  ASSERT_FALSE(r.rms_history.empty());
  // The rms may stay level but must not rise. The number of entries is left open here, unlike the
  // weak fit, which must report all eight.
  for (size_t i = 1; i < r.rms_history.size(); ++i) EXPECT_LE(r.rms_history[i], r.rms_history[i - 1]);
  EXPECT_LT(r.rms_history.back(), 0.1);
  EXPECT_LT(rms_diff(r.identity, c.identity), 0.03 * rms_of(c.identity));
  for (size_t f = 0; f < 10; ++f) {
    EXPECT_EQ(r.frames[f].reason, nullptr);
    EXPECT_LT(rms_diff(r.frames[f].expression, c.expressions[f]), 0.05 * rms_of(c.expressions[f])) << f;
    EXPECT_LT((rotation_from_row_major(r.frames[f].R) - c.R[f]).norm(), 5e-3) << f;
    EXPECT_LT((Eigen::Vector3d(r.frames[f].t[0], r.frames[f].t[1], r.frames[f].t[2]) - c.t[f]).norm(), 0.01) << f;
  }
  ASSERT_GE(fractions.size(), 3u);
  EXPECT_DOUBLE_EQ(fractions[0], 0.05);
  EXPECT_DOUBLE_EQ(fractions[1], 0.0625);
  EXPECT_DOUBLE_EQ(fractions[2], 0.1125);
  EXPECT_EQ(iters.front(), 1);
}

TEST(PerspIdentityFit, PathsAndThreadCountAgree) {
  const VezModel& m = solve_model();
  Clip c = make_clip(3, 300, 47);
  // Mix a frame on the single-precision path (>= 512 rows) with small ones.
  const Clip big = make_clip(1, 600, 53);
  // Frame 0 now comes from a head with another identity, so no single true identity exists and
  // only the fits are compared with each other. Its camera still matches, since frame 0 of every
  // clip has a focal length of 1500.
  c.verts[0] = big.verts[0];
  c.persp_targets[0] = big.persp_targets[0];
  set_identity_fit_threads(1);
  const IdentityResult one = fit_joint_persp(m, c.verts, c.persp_targets, c.cams, nullptr, 2, 0.3, 0.3, 6);
  set_identity_fit_threads(3);
  const IdentityResult three = fit_joint_persp(m, c.verts, c.persp_targets, c.cams, nullptr, 2, 0.3, 0.3, 6);
  set_identity_fit_threads(0);
  EXPECT_EQ(one.identity, three.identity);
  EXPECT_EQ(one.rms_history, three.rms_history);

  int calls = 0;
  // Even with no iterations the callback runs once, with iteration -1, a total of 0 and the
  // fraction 0.05, and the identity stays at zero.
  const IdentityResult zero = fit_joint_persp(m, c.verts, c.persp_targets, c.cams, nullptr, 0, 0.3, 0.3, 6,
                                              [&](int it, int n, double v) {
                                                ++calls;
                                                EXPECT_EQ(it, -1);
                                                EXPECT_EQ(n, 0);
                                                EXPECT_DOUBLE_EQ(v, 0.05);
                                                return true;
                                              });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(zero.rms_history.empty());
  EXPECT_EQ(zero.identity, std::vector<double>(253, 0.0));
  EXPECT_TRUE(fit_joint_persp(m, {}, {}, {}, nullptr, 8, 0.3, 0.3, 6).frames.empty());
}

}  // namespace
}  // namespace kx2
