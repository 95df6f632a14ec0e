// Temporal normal equations, frame information, pose bundle smoothing and
// joint / expression smoothing on synthetic tracks with known truth.
#include "model/rotation.h"
#include "solve/sequence/frame_information.h"
#include "solve/sequence/smooth_joints_expr.h"
#include "solve/sequence/smooth_pose_bundle.h"
#include "solve/sequence/temporal_system.h"
#include "solve/rigid_pose.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using kx2::Matrix6d;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Matrix6d random_spd(std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::Matrix<double, 6, 6> M;
  for (int i = 0; i < 36; ++i) M.data()[i] = g(rng);
  return M * M.transpose() + Matrix6d::Identity();
}

TEST(SecondDifference, Table) {
  struct Case { double t0, t1, t2, c0, c1, c2; };
  const Case cases[] = {
      {0, 1, 2, 1, -2, 1},
      {0, 1, 3, 2.0 / 3.0, -1.0, 1.0 / 3.0},
      {0, 0, 1, 1, -2, 1},
      {0, kNaN, 2, 1, -2, 1},
      {5, 4, 6, 1, -2, 1},
  };
  for (const Case& c : cases) {
    const auto w = kx2::temporal_second_difference_coefficients(c.t0, c.t1, c.t2);
    EXPECT_NEAR(w[0], c.c0, 1e-15);
    EXPECT_NEAR(w[1], c.c1, 1e-15);
    EXPECT_NEAR(w[2], c.c2, 1e-15);
  }
}

struct System {
  int n = 0;
  std::vector<Matrix6d> infos;
  Eigen::MatrixXd A, B;
  Eigen::VectorXd w;
};

System random_system(int n, std::mt19937& rng) {
  System s;
  s.n = n;
  std::normal_distribution<double> g(0.0, 1.0);
  for (int k = 0; k < n; ++k) s.infos.push_back(random_spd(rng));
  s.A = Eigen::MatrixXd(n, 6);
  s.B = Eigen::MatrixXd(n - 2, 6);
  s.w = Eigen::VectorXd(n - 2);
  for (Eigen::Index i = 0; i < s.A.size(); ++i) s.A.data()[i] = g(rng);
  for (Eigen::Index i = 0; i < s.B.size(); ++i) s.B.data()[i] = g(rng);
  for (int i = 0; i < n - 2; ++i) s.w[i] = 0.2 + 0.8 * std::abs(g(rng)) / 3.0;
  return s;
}

TEST(TemporalSystem, NoPriorReturnsEachFrameToItsOwnPose) {
  std::mt19937 rng(1);
  System s = random_system(7, rng);
  for (int variant = 0; variant < 4; ++variant) {
    // Zero weights, or zero strength: the prior contributes nothing.
    const bool zero_w = variant % 2 == 0;
    const Eigen::VectorXd w = zero_w ? Eigen::VectorXd::Zero(5) : s.w;
    const double lambda = zero_w ? 3.0 : 0.0;
    const auto x = variant < 2 ? kx2::solve_temporal_system_dense(7, 6, 5, 42, s.infos, s.A, s.B, w, lambda, nullptr)
                               : kx2::solve_temporal_system_sparse(7, 6, 5, 42, s.infos, s.A, s.B, w, lambda, nullptr);
    ASSERT_EQ(x.size(), 42u);
    for (int k = 0; k < 7; ++k)
      for (int j = 0; j < 6; ++j) EXPECT_NEAR(x[6 * k + j], -s.A(k, j), 1e-9);
  }
}

TEST(TemporalSystem, DenseAndSparseAgree) {
  std::mt19937 rng(2);
  System s = random_system(30, rng);
  std::vector<double> times(30);
  for (int i = 0; i < 30; ++i) times[i] = i + 0.3 * std::sin(i);
  for (const std::vector<double>* t : {static_cast<const std::vector<double>*>(nullptr),
                                       static_cast<const std::vector<double>*>(&times)}) {
    const auto xd = kx2::solve_temporal_system_dense(30, 6, 28, 180, s.infos, s.A, s.B, s.w, 5.0, t);
    const auto xs = kx2::solve_temporal_system_sparse(30, 6, 28, 180, s.infos, s.A, s.B, s.w, 5.0, t);
    ASSERT_EQ(xd.size(), 180u);
    ASSERT_EQ(xs.size(), 180u);
    for (size_t i = 0; i < xd.size(); ++i) EXPECT_NEAR(xd[i], xs[i], 1e-9);
  }
}

TEST(TemporalSystem, SingularAndMisshapenInputsNeverCrash) {
  std::mt19937 rng(3);
  System s = random_system(6, rng);
  std::vector<Matrix6d> zero(6, Matrix6d::Zero());
  const auto xd = kx2::solve_temporal_system_dense(6, 6, 4, 36, zero, s.A, s.B, s.w, 1.0, nullptr);
  EXPECT_EQ(xd.size(), 36u);
  const auto xs = kx2::solve_temporal_system_sparse(6, 6, 4, 36, zero, s.A, s.B, s.w, 1.0, nullptr);
  EXPECT_TRUE(xs.empty() || xs.size() == 36u);
  // Sizes that disagree with the inputs are refused.
  EXPECT_TRUE(kx2::solve_temporal_system_dense(9, 6, 7, 54, s.infos, s.A, s.B, s.w, 1.0, nullptr).empty());
  EXPECT_TRUE(kx2::solve_temporal_system_sparse(6, 6, 4, 35, s.infos, s.A, s.B, s.w, 1.0, nullptr).empty());
  std::vector<double> short_times(3, 0.0);
  EXPECT_TRUE(kx2::solve_temporal_system_dense(6, 6, 4, 36, s.infos, s.A, s.B, s.w, 1.0, &short_times).empty());
}

// ---- frame information ----

Eigen::MatrixXd random_points(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  Eigen::MatrixXd P(n, 3);
  for (Eigen::Index i = 0; i < P.size(); ++i) P.data()[i] = u(rng);
  return P;
}

TEST(FrameInformation, EmptyPointSetsGiveTheRidge) {
  const Eigen::MatrixXd none(0, 3);
  EXPECT_TRUE(kx2::frame_information(none, nullptr, 900.0, Eigen::Matrix3d::Identity(), 1e-9)
                  .isApprox(Matrix6d::Identity() * 1e-9));
  EXPECT_TRUE(kx2::frame_information_persp(none, Eigen::MatrixXd(0, 2), nullptr, {1000, 1000, 500, 400},
                                           Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 2))
                  .isApprox(Matrix6d::Identity() * 1e-9));
}

TEST(FrameInformation, WeakMatchesNumericJacobian) {
  std::mt19937 rng(4);
  const Eigen::MatrixXd P = random_points(12, rng);
  const Eigen::Matrix3d R = kx2::rodrigues(Eigen::Vector3d(0.2, -0.4, 0.1));
  const double s = 1800.0;
  std::vector<double> w(12);
  for (int i = 0; i < 12; ++i) w[i] = 0.5 + 0.1 * i;
  const Matrix6d info = kx2::frame_information(P, &w, s, R, 0.0);
  // Projection of point i as a function of (rotation increment, tx, ty, log s).
  auto project = [&](const Eigen::Matrix<double, 6, 1>& p, int i) {
    const Eigen::Vector3d q = R * kx2::rodrigues(p.head<3>()) * P.row(i).transpose();
    return Eigen::Vector2d(s * std::exp(p[5]) * q.x() + p[3], s * std::exp(p[5]) * q.y() + p[4]);
  };
  Matrix6d ref = Matrix6d::Zero();
  for (int i = 0; i < 12; ++i) {
    Eigen::Matrix<double, 2, 6> J;
    for (int j = 0; j < 6; ++j) {
      Eigen::Matrix<double, 6, 1> dp = Eigen::Matrix<double, 6, 1>::Zero();
      dp[j] = 1e-6;
      J.col(j) = (project(dp, i) - project(-dp, i)) / 2e-6;
    }
    ref += w[i] * J.transpose() * J;
  }
  EXPECT_LT((info - ref).norm(), 1e-5 * ref.norm());
  EXPECT_TRUE(info.isApprox(info.transpose()));
}

TEST(FrameInformation, PerspectiveMatchesTheSmoothersStep) {
  // The smoother moves a perspective pose by R <- R * rodrigues(d0..2),
  // tx += d3, ty += d4 and inverse depth 1/tz <- exp(d5) / tz; the
  // information must be J^T J of the projection under exactly that step.
  std::mt19937 rng(6);
  const Eigen::MatrixXd P = random_points(15, rng);
  const kx2::CameraK K{1400, 1300, 960, 540};
  for (const Eigen::Vector3d& rv : {Eigen::Vector3d(0.2, -0.4, 0.1), Eigen::Vector3d(-0.5, 0.9, 0.3)}) {
    const Eigen::Matrix3d R = kx2::rodrigues(rv);
    const Eigen::Vector3d t(0.03, -0.02, 0.85);
    const Matrix6d info = kx2::frame_information_persp(P, Eigen::MatrixXd(), nullptr, K, R, t);
    auto project = [&](const Eigen::Matrix<double, 6, 1>& p, int i) {
      const Eigen::Vector3d c = R * kx2::rodrigues(p.head<3>()) * P.row(i).transpose() +
                                Eigen::Vector3d(t.x() + p[3], t.y() + p[4], t.z() * std::exp(-p[5]));
      return Eigen::Vector2d(K.fx * c.x() / c.z() + K.cx, K.fy * c.y() / c.z() + K.cy);
    };
    Matrix6d ref = Matrix6d::Identity() * 1e-9;
    for (int i = 0; i < P.rows(); ++i) {
      Eigen::Matrix<double, 2, 6> J;
      for (int j = 0; j < 6; ++j) {
        Eigen::Matrix<double, 6, 1> dp = Eigen::Matrix<double, 6, 1>::Zero();
        dp[j] = 1e-6;
        J.col(j) = (project(dp, i) - project(-dp, i)) / 2e-6;
      }
      ref += J.transpose() * J;
    }
    EXPECT_LT((info - ref).norm(), 1e-6 * ref.norm()) << "info\n" << info << "\nnumeric\n" << ref;
  }
}

TEST(FrameInformation, WeightRules) {
  std::mt19937 rng(5);
  const Eigen::MatrixXd P = random_points(3, rng);
  const Eigen::Matrix3d R = kx2::rodrigues(Eigen::Vector3d(0.1, 0.3, 0.0));
  const std::vector<double> ones(3, 1.0), twos(3, 2.0), short_w(2, 5.0);
  const Matrix6d w1 = kx2::frame_information(P, &ones, 1000.0, R, 0.0);
  EXPECT_TRUE(kx2::frame_information(P, &twos, 1000.0, R, 0.0).isApprox(2.0 * w1));
  EXPECT_TRUE(kx2::frame_information(P, &short_w, 1000.0, R, 0.0).isApprox(w1));
  EXPECT_TRUE(kx2::frame_information(P, nullptr, 1000.0, R, 0.0).isApprox(w1));

  const kx2::CameraK K{1200, 1200, 640, 360};
  const Eigen::Vector3d t(0.01, -0.02, 0.8);
  const Matrix6d p1 = kx2::frame_information_persp(P, Eigen::MatrixXd(), &ones, K, R, t);
  const Matrix6d p2 = kx2::frame_information_persp(P, Eigen::MatrixXd(), &twos, K, R, t);
  EXPECT_LT((p1 - p2).norm(), 1e-9 * p1.norm());
  EXPECT_TRUE(p1.isApprox(p1.transpose()));
  EXPECT_GT(Eigen::SelfAdjointEigenSolver<Matrix6d>(p1).eigenvalues().minCoeff(), 0.0);
}

TEST(FrameInformation, OnePointPinsOnlyTwoDirections) {
  Eigen::MatrixXd P(1, 3);
  P << 0.05, 0.02, 0.03;
  const Matrix6d info = kx2::frame_information(P, nullptr, 1000.0, Eigen::Matrix3d::Identity(), 1e-9);
  const auto ev = Eigen::SelfAdjointEigenSolver<Matrix6d>(info).eigenvalues();
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(ev[i], 1e-9, 1e-6);
  EXPECT_GT(ev[4], 0.5);
}

// ---- pose bundle smoothing ----

struct Track {
  std::vector<kx2::TemporalPose> truth, noisy;
  std::vector<Matrix6d> infos;
};

// A head turning at a steady rate while drifting and zooming steadily (no
// acceleration), observed with jitter; information from 40 points per frame.
Track make_track(int n, bool persp, unsigned seed, double rot_noise_deg = 0.6, double px_noise = 1.5,
                 double scale_noise = 0.004) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  Track tr;
  const Eigen::MatrixXd P = random_points(40, rng);
  const Eigen::Matrix3d R0 = kx2::rodrigues(Eigen::Vector3d(0.2, -0.4, 0.1));
  for (int k = 0; k < n; ++k) {
    const double t = k / static_cast<double>(n);
    kx2::TemporalPose p;
    const Eigen::Matrix3d R = R0 * kx2::rodrigues(Eigen::Vector3d(0.1, 0.8, -0.05) * t);
    kx2::rotation_to_row_major(R, p.rotation);
    if (persp) {
      p.translation = {0.02 * t, -0.01 + 0.02 * t, 0.9 * std::exp(0.1 * t)};
    } else {
      p.translation = {600 + 80 * t, 300 + 40 * t, 1500 * std::exp(0.1 * t)};
    }
    tr.truth.push_back(p);
    kx2::TemporalPose q = p;
    const Eigen::Vector3d dn(g(rng), g(rng), g(rng));
    kx2::rotation_to_row_major(R * kx2::rodrigues(dn * rot_noise_deg * M_PI / 180.0), q.rotation);
    if (persp) {
      q.translation[0] += 0.0015 * g(rng);
      q.translation[1] += 0.0015 * g(rng);
      q.translation[2] *= std::exp(0.005 * g(rng));
    } else {
      q.translation[0] += px_noise * g(rng);
      q.translation[1] += px_noise * g(rng);
      q.translation[2] *= std::exp(scale_noise * g(rng));
    }
    tr.noisy.push_back(q);
    const Eigen::Matrix3d Rq = kx2::rotation_from_row_major(q.rotation);
    if (persp) {
      tr.infos.push_back(kx2::frame_information_persp(P, Eigen::MatrixXd(), nullptr, {1400, 1400, 960, 540}, Rq,
                                                      Eigen::Vector3d(q.translation[0], q.translation[1], q.translation[2])));
    } else {
      tr.infos.push_back(kx2::frame_information(P, nullptr, q.translation[2], Rq, 1e-9));
    }
  }
  return tr;
}

struct Errors {
  double rot_deg = 0, off = 0, log_scale = 0;
};

Errors track_errors(const std::vector<kx2::TemporalPose>& a, const std::vector<kx2::TemporalPose>& b) {
  Errors e;
  for (size_t k = 0; k < a.size(); ++k) {
    const Eigen::Matrix3d Ra = kx2::rotation_from_row_major(a[k].rotation);
    const Eigen::Matrix3d Rb = kx2::rotation_from_row_major(b[k].rotation);
    e.rot_deg += kx2::logmap(Ra.transpose() * Rb).squaredNorm() * std::pow(180 / M_PI, 2);
    e.off += std::pow(a[k].translation[0] - b[k].translation[0], 2) + std::pow(a[k].translation[1] - b[k].translation[1], 2);
    e.log_scale += std::pow(std::log(a[k].translation[2] / b[k].translation[2]), 2);
  }
  const double n = static_cast<double>(a.size());
  e.rot_deg = std::sqrt(e.rot_deg / n);
  e.off = std::sqrt(e.off / n);
  e.log_scale = std::sqrt(e.log_scale / n);
  return e;
}

void expect_orthonormal(const std::vector<kx2::TemporalPose>& poses) {
  for (const auto& p : poses) {
    const Eigen::Matrix3d R = kx2::rotation_from_row_major(p.rotation);
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-9);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-9);
  }
}

TEST(BundleSmooth, NoisyTrackMovesTowardsTruth) {
  for (auto solver : {kx2::TemporalLinearSolver::Dense, kx2::TemporalLinearSolver::Sparse}) {
    Track tr = make_track(120, false, 7);
    const Errors before = track_errors(tr.noisy, tr.truth);
    std::vector<kx2::TemporalPose> poses = tr.noisy;
    kx2::bundle_smooth(poses, tr.infos, {}, 20.0, nullptr, solver, {});
    const Errors after = track_errors(poses, tr.truth);
    EXPECT_LT(after.rot_deg, 0.8 * before.rot_deg);
    EXPECT_LT(after.off, 0.8 * before.off);
    EXPECT_LT(after.log_scale, 0.8 * before.log_scale);
    expect_orthonormal(poses);
  }
}

TEST(BundleSmooth, ChannelWithoutJitterDoesNotDominate) {
  // The same turning, drifting head with its scale jittered and with its
  // scale held exactly: the clean channel must not take over the
  // normalisation, so the rotation comes out as well as with the jitter
  // (about 0.35 degrees from 1 degree) and no channel gets worse.
  for (unsigned seed : {7u, 11u, 12u}) {
    double rot_after[2] = {0, 0};
    for (int clean = 0; clean < 2; ++clean) {
      Track tr = make_track(120, false, seed, 0.6, 1.5, clean ? 0.0 : 0.004);
      std::vector<kx2::TemporalPose> poses = tr.noisy;
      kx2::bundle_smooth(poses, tr.infos, {}, 20.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
      const Errors before = track_errors(tr.noisy, tr.truth), after = track_errors(poses, tr.truth);
      rot_after[clean] = after.rot_deg;
      EXPECT_LT(after.rot_deg, 0.45) << seed << " clean " << clean;
      EXPECT_LT(after.rot_deg, 0.45 * before.rot_deg) << seed << " clean " << clean;
      // Each channel keeps the information its frames give it, so the
      // offsets come out at about 0.38 of their error, not flattened.
      EXPECT_LT(after.off, 0.45 * before.off) << seed << " clean " << clean;
      EXPECT_LT(after.log_scale, std::max(0.7 * before.log_scale, 0.0015)) << seed << " clean " << clean;
      expect_orthonormal(poses);
    }
    EXPECT_LT(rot_after[1], 1.1 * rot_after[0]) << seed;
  }
}

// A head-sized front surface turning, nodding, drifting and growing as a real
// clip does, each frame's pose fitted to its projected points with pixel
// noise: the pose noise then follows the frames' information (yaw trades
// against the horizontal offset, pitch against the vertical one), as in a
// solved clip. truth and fitted poses, and information at the fitted pose.
Track fitted_track(int n, bool persp, unsigned seed, double px_noise) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd P(300, 3);
  for (Eigen::Index i = 0; i < P.rows(); ++i) {
    Eigen::Vector3d d(u(rng), u(rng), std::abs(u(rng)) + 0.2);
    d.normalize();
    P.row(i) = Eigen::RowVector3d(0.075 * d.x(), 0.1 * d.y(), 0.09 * d.z());
  }
  const kx2::CameraK K{1280, 1280, 640, 360};
  Track tr;
  for (int k = 0; k < n; ++k) {
    const double a = k / static_cast<double>(n - 1);
    const Eigen::Matrix3d R = kx2::rodrigues(Eigen::Vector3d(M_PI, 0, 0)) *
                              kx2::rodrigues(Eigen::Vector3d(0.1 * std::sin(2 * M_PI * a), -0.35 + 0.7 * a,
                                                             0.07 * std::sin(M_PI * a)));
    kx2::TemporalPose p;
    kx2::rotation_to_row_major(R, p.rotation);
    const double s = 1100.0 * (1.0 + 0.08 * a);
    const double tx = 320 + 80 * a, ty = 560 - 20 * a;
    if (persp) {
      const double z = K.fx / s;
      p.translation = {(tx - K.cx) * z / K.fx, (ty - K.cy) * z / K.fy, z};
    } else {
      p.translation = {tx, ty, s};
    }
    tr.truth.push_back(p);
    const Eigen::Vector3d t(p.translation[0], p.translation[1], p.translation[2]);
    Eigen::MatrixXd Q(P.rows(), 2);
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
      const Eigen::Vector3d X = R * P.row(i).transpose();
      if (persp) {
        const Eigen::Vector3d C = X + t;
        Q.row(i) << K.fx * C.x() / C.z() + K.cx, K.fy * C.y() / C.z() + K.cy;
      } else {
        Q.row(i) << s * X.x() + tx, s * X.y() + ty;
      }
      Q(i, 0) += px_noise * g(rng);
      Q(i, 1) += px_noise * g(rng);
    }
    kx2::TemporalPose q = p;
    if (persp) {
      Eigen::Matrix3d Rf = R;
      Eigen::Vector3d tf = t;
      kx2::solve_pose(K, P, Q, Rf, tf, nullptr, 20, 1e-9, nullptr);
      kx2::rotation_to_row_major(Rf, q.rotation);
      q.translation = {tf.x(), tf.y(), tf.z()};
      tr.infos.push_back(kx2::frame_information_persp(P, Q, nullptr, K, Rf, tf));
    } else {
      const kx2::WeakPerspResult f = kx2::weak_persp_fit(P, Q, nullptr);
      const Eigen::Matrix3d Rf = kx2::rodrigues(kx2::logmap(f.R));  // orthonormal to rounding
      kx2::rotation_to_row_major(Rf, q.rotation);
      q.translation = {f.t.x(), f.t.y(), f.s};
      tr.infos.push_back(kx2::frame_information(P, nullptr, f.s, Rf, 1e-9));
    }
    tr.noisy.push_back(q);
  }
  return tr;
}

// RMS second difference of the rotation (degrees).
double rotation_jitter(const std::vector<kx2::TemporalPose>& poses) {
  double sum = 0;
  for (size_t k = 1; k + 1 < poses.size(); ++k) {
    const Eigen::Matrix3d R0 = kx2::rotation_from_row_major(poses[k - 1].rotation);
    const Eigen::Matrix3d R1 = kx2::rotation_from_row_major(poses[k].rotation);
    const Eigen::Matrix3d R2 = kx2::rotation_from_row_major(poses[k + 1].rotation);
    const Eigen::Vector3d a = kx2::logmap(R1.transpose() * R2) - kx2::logmap(R0.transpose() * R1);
    sum += a.squaredNorm();
  }
  return std::sqrt(sum / std::max<size_t>(1, poses.size() - 2)) * 180 / M_PI;
}

TEST(BundleSmooth, FittedTrackGetsCloserToTruthAtEveryStrength) {
  // Strengths of Smooth Pose 1 to 3; clips of 32 and 48 frames.
  for (bool persp : {false, true}) {
    for (int n : {32, 48}) {
      for (unsigned seed : {3u, 4u}) {
        const Track tr = fitted_track(n, persp, seed, 1.0);
        const Errors before = track_errors(tr.noisy, tr.truth);
        for (double lambda : {0.15, 0.3, 0.45}) {
          std::vector<kx2::TemporalPose> poses = tr.noisy;
          if (persp)
            kx2::bundle_smooth_persp(poses, tr.infos, {}, lambda, nullptr, kx2::TemporalLinearSolver::Auto, {});
          else
            kx2::bundle_smooth(poses, tr.infos, {}, lambda, nullptr, kx2::TemporalLinearSolver::Auto, {});
          const Errors after = track_errors(poses, tr.truth);
          const std::string tag = std::string(persp ? "persp" : "weak") + " n " + std::to_string(n) + " seed " +
                                  std::to_string(seed) + " lambda " + std::to_string(lambda);
          EXPECT_LE(after.rot_deg, before.rot_deg) << tag << " from " << before.rot_deg;
          EXPECT_LE(after.off, before.off) << tag << " from " << before.off;
          EXPECT_LT(rotation_jitter(poses), rotation_jitter(tr.noisy)) << tag;
          expect_orthonormal(poses);
        }
      }
    }
  }
}

// A clip as the synthetic head clips move: a steady turn, nod, roll, drift
// and growth (the steady path), the head itself jittering about it (0.15
// degrees of pitch and roll, 0.5 px a frame) and jumping on one frame (2 % of
// the frame's width and 8 degrees of roll), each frame's pose fitted to its
// projected points with pixel noise.
struct JumpTrack {
  Track tr;                                  // truth: with the jitter and jump
  std::vector<kx2::TemporalPose> steady;     // without them
  int jump = 0;
};

// brisk: the randomised table clips' motion instead, a yaw wave of 50
// degrees each way and a drift wave of 38 px over the clip, whose
// accelerations are as large as the jitter's.
JumpTrack jump_track(int n, bool persp, unsigned seed, int jump, double px_noise, bool brisk = false) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd P(400, 3);
  for (Eigen::Index i = 0; i < P.rows(); ++i) {
    Eigen::Vector3d d(u(rng), u(rng), std::abs(u(rng)) + 0.2);
    d.normalize();
    P.row(i) = Eigen::RowVector3d(0.075 * d.x(), 0.1 * d.y(), 0.09 * d.z());
  }
  const double w = 1280, h = 720;
  const kx2::CameraK K{w, w, w / 2, h / 2};
  const double deg = M_PI / 180.0;
  auto pose_of = [&](double pitch, double yaw, double roll, double tx, double ty, double s) {
    // R = flip * Ry(yaw) Rx(pitch) Rz(roll), as the clips' generators.
    const Eigen::Matrix3d R = kx2::rodrigues(Eigen::Vector3d(M_PI, 0, 0)) *
                              kx2::rodrigues(Eigen::Vector3d(0, yaw, 0)) *
                              kx2::rodrigues(Eigen::Vector3d(pitch, 0, 0)) *
                              kx2::rodrigues(Eigen::Vector3d(0, 0, roll));
    kx2::TemporalPose p;
    kx2::rotation_to_row_major(R, p.rotation);
    if (persp) {
      const double z = K.fx / s;
      p.translation = {(tx - K.cx) * z / K.fx, (ty - K.cy) * z / K.fy, z};
    } else {
      p.translation = {tx, ty, s};
    }
    return p;
  };
  JumpTrack jt;
  jt.jump = jump;
  for (int k = 0; k < n; ++k) {
    const double a = k / static_cast<double>(n - 1);
    const double yaw = (brisk ? 50.0 * std::sin(2 * M_PI * a) : -20.0 + 40.0 * a) * deg;
    double pitch = 6.0 * std::sin(2 * M_PI * a) * deg, roll = 4.0 * std::sin(M_PI * a) * deg;
    const double s = (0.78 * h / 0.72) * (1.0 + 0.08 * a);
    double tx = 0.25 * w + 0.06 * w * a, ty = 0.78 * h - 0.03 * h * a;
    if (brisk) {
      tx = 0.4 * w + 38.0 * std::sin(3 * M_PI * a);
      ty = 0.6 * h + 19.0 * std::cos(2 * M_PI * a);
    }
    jt.steady.push_back(pose_of(pitch, yaw, roll, tx, ty, s));
    pitch += 0.15 * deg * g(rng);
    roll += 0.15 * deg * g(rng);
    tx += 0.5 * g(rng);
    ty += 0.5 * g(rng);
    if (k == jump) {
      tx += 0.02 * w;
      roll += 8.0 * deg;
    }
    const kx2::TemporalPose p = pose_of(pitch, yaw, roll, tx, ty, s);
    jt.tr.truth.push_back(p);
    const Eigen::Matrix3d R = kx2::rotation_from_row_major(p.rotation);
    const Eigen::Vector3d t(p.translation[0], p.translation[1], p.translation[2]);
    Eigen::MatrixXd Q(P.rows(), 2);
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
      const Eigen::Vector3d X = R * P.row(i).transpose();
      if (persp) {
        const Eigen::Vector3d C = X + t;
        Q.row(i) << K.fx * C.x() / C.z() + K.cx, K.fy * C.y() / C.z() + K.cy;
      } else {
        Q.row(i) << s * X.x() + tx, s * X.y() + ty;
      }
      Q(i, 0) += px_noise * g(rng);
      Q(i, 1) += px_noise * g(rng);
    }
    kx2::TemporalPose q = p;
    if (persp) {
      Eigen::Matrix3d Rf = R;
      Eigen::Vector3d tf = t;
      kx2::solve_pose(K, P, Q, Rf, tf, nullptr, 20, 1e-9, nullptr);
      kx2::rotation_to_row_major(Rf, q.rotation);
      q.translation = {tf.x(), tf.y(), tf.z()};
      jt.tr.infos.push_back(kx2::frame_information_persp(P, Q, nullptr, K, Rf, tf));
    } else {
      const kx2::WeakPerspResult f = kx2::weak_persp_fit(P, Q, nullptr);
      const Eigen::Matrix3d Rf = kx2::rodrigues(kx2::logmap(f.R));
      kx2::rotation_to_row_major(Rf, q.rotation);
      q.translation = {f.t.x(), f.t.y(), f.s};
      jt.tr.infos.push_back(kx2::frame_information(P, nullptr, f.s, Rf, 1e-9));
    }
    jt.tr.noisy.push_back(q);
  }
  return jt;
}

// Projected head origin (px) of a pose: the offsets, or the camera
// translation through the clips' camera.
Eigen::Vector2d head_px(const kx2::TemporalPose& p, bool persp) {
  if (!persp) return Eigen::Vector2d(p.translation[0], p.translation[1]);
  return Eigen::Vector2d(1280 * p.translation[0] / p.translation[2] + 640,
                         1280 * p.translation[1] / p.translation[2] + 360);
}

double rotation_deg(const kx2::TemporalPose& a, const kx2::TemporalPose& b) {
  return kx2::logmap(kx2::rotation_from_row_major(a.rotation).transpose() * kx2::rotation_from_row_major(b.rotation))
             .norm() * 180 / M_PI;
}

struct PathErrors {
  double mean_rot_deg = 0, worst_rot_deg = 0, mean_px = 0, worst_px = 0;
};

// Against a path, the frame `skip` left out.
PathErrors path_errors(const std::vector<kx2::TemporalPose>& a, const std::vector<kx2::TemporalPose>& path, bool persp,
                       int skip) {
  PathErrors e;
  int count = 0;
  for (size_t k = 0; k < a.size(); ++k) {
    if (static_cast<int>(k) == skip) continue;
    const double r = rotation_deg(a[k], path[k]), px = (head_px(a[k], persp) - head_px(path[k], persp)).norm();
    e.mean_rot_deg += r;
    e.mean_px += px;
    e.worst_rot_deg = std::max(e.worst_rot_deg, r);
    e.worst_px = std::max(e.worst_px, px);
    ++count;
  }
  e.mean_rot_deg /= count;
  e.mean_px /= count;
  return e;
}

// RMS second difference of the rotation (degrees), the second differences
// that touch frame `skip` left out.
double rotation_jitter_without(const std::vector<kx2::TemporalPose>& poses, int skip) {
  double sum = 0;
  int count = 0;
  for (size_t k = 1; k + 1 < poses.size(); ++k) {
    if (std::abs(static_cast<int>(k) - skip) <= 1) continue;
    const Eigen::Matrix3d R0 = kx2::rotation_from_row_major(poses[k - 1].rotation);
    const Eigen::Matrix3d R1 = kx2::rotation_from_row_major(poses[k].rotation);
    const Eigen::Matrix3d R2 = kx2::rotation_from_row_major(poses[k + 1].rotation);
    sum += (kx2::logmap(R1.transpose() * R2) - kx2::logmap(R0.transpose() * R1)).squaredNorm();
    ++count;
  }
  return std::sqrt(sum / std::max(1, count)) * 180 / M_PI;
}

// The track's fitted poses smoothed as the Analyze temporal stage does.
std::vector<kx2::TemporalPose> smoothed(const Track& tr, bool persp, double lambda) {
  std::vector<kx2::TemporalPose> poses = tr.noisy;
  if (persp)
    kx2::bundle_smooth_persp(poses, tr.infos, {}, lambda, nullptr, kx2::TemporalLinearSolver::Auto, {});
  else
    kx2::bundle_smooth(poses, tr.infos, {}, lambda, nullptr, kx2::TemporalLinearSolver::Auto, {});
  return poses;
}

TEST(BundleSmooth, JitteringHeadWithAJumpNearsItsSteadyPath) {
  // The slow clip the Analyze end-to-end test uses (48 frames, a 40 degree
  // turn): at the strengths of Smooth Pose 1 and 2 the smoothed poses lie
  // nearer the steady path than the solve (the jump frame left out), and
  // jitter less. Measured (weak / perspective, seeds 1-3): mean rotation
  // 0.28-0.37 -> 0.15-0.23 degrees, mean position 0.59-0.67 -> 0.36-0.49 px.
  // The jump still pulls its neighbours towards it: frames 26 and 28 lie
  // 0.14-0.66 degrees off the steady path unsmoothed and 0.25-0.74 at
  // strength 2 (printed, not bounded).
  for (bool persp : {false, true}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      const JumpTrack jt = jump_track(48, persp, seed, 27, 1.0);
      const PathErrors raw = path_errors(jt.tr.noisy, jt.steady, persp, jt.jump);
      for (double lambda : {0.15, 0.3}) {
        const std::vector<kx2::TemporalPose> poses = smoothed(jt.tr, persp, lambda);
        const PathErrors after = path_errors(poses, jt.steady, persp, jt.jump);
        const std::string tag = std::string(persp ? "persp" : "weak") + " seed " + std::to_string(seed) +
                                " lambda " + std::to_string(lambda);
        std::printf("%s: steady path rotation %.3f -> %.3f deg (worst %.3f -> %.3f), position %.3f -> %.3f px "
                    "(worst %.3f -> %.3f); jump neighbours %.3f, %.3f -> %.3f, %.3f deg\n",
                    tag.c_str(), raw.mean_rot_deg, after.mean_rot_deg, raw.worst_rot_deg, after.worst_rot_deg,
                    raw.mean_px, after.mean_px, raw.worst_px, after.worst_px,
                    rotation_deg(jt.tr.noisy[jt.jump - 1], jt.steady[jt.jump - 1]),
                    rotation_deg(jt.tr.noisy[jt.jump + 1], jt.steady[jt.jump + 1]),
                    rotation_deg(poses[jt.jump - 1], jt.steady[jt.jump - 1]),
                    rotation_deg(poses[jt.jump + 1], jt.steady[jt.jump + 1]));
        EXPECT_LT(after.mean_rot_deg, raw.mean_rot_deg) << tag;
        EXPECT_LT(after.mean_px, raw.mean_px) << tag;
        EXPECT_LT(rotation_jitter_without(poses, jt.jump), rotation_jitter_without(jt.tr.noisy, jt.jump)) << tag;
        expect_orthonormal(poses);
      }
    }
  }
}

TEST(BundleSmooth, BriskClipIsNotPulledOffItsSteadyPath) {
  // As above on 24 frames of the table clips' brisk motion (the jump on
  // frame 16): at Smooth Pose 1 and 2 the rotation comes no further from the
  // steady path and jitters less. Before each channel's information was set
  // by its own pose noise, the accelerations' spread (mostly the motion's
  // here) and the drift of the offsets set it, and the rotation was pulled
  // off the path: weak seed 1 0.56 -> 1.59 degrees, perspective seed 2
  // 0.27 -> 2.30 at strength 1. The head position comes no further from the
  // path either; while the prior could move the offsets together with the
  // rotation along the trade each frame's points leave loose, it moved off
  // it on perspective seed 3 (0.555 -> 0.660 / 0.684 px) and seed 2 at
  // strength 2 (0.632 -> 0.650 px).
  for (bool persp : {false, true}) {
    for (unsigned seed : {1u, 2u, 3u}) {
      const JumpTrack jt = jump_track(24, persp, seed, 16, 1.0, true);
      const PathErrors raw = path_errors(jt.tr.noisy, jt.steady, persp, jt.jump);
      for (double lambda : {0.15, 0.3}) {
        const std::vector<kx2::TemporalPose> poses = smoothed(jt.tr, persp, lambda);
        const PathErrors after = path_errors(poses, jt.steady, persp, jt.jump);
        const std::string tag = std::string(persp ? "persp" : "weak") + " brisk seed " + std::to_string(seed) +
                                " lambda " + std::to_string(lambda);
        std::printf("%s: steady path rotation %.3f -> %.3f deg, position %.3f -> %.3f px; jitter %.3f -> %.3f deg\n",
                    tag.c_str(), raw.mean_rot_deg, after.mean_rot_deg, raw.mean_px, after.mean_px,
                    rotation_jitter_without(jt.tr.noisy, jt.jump), rotation_jitter_without(poses, jt.jump));
        EXPECT_LE(after.mean_rot_deg, raw.mean_rot_deg) << tag;
        EXPECT_LE(after.mean_px, raw.mean_px) << tag;
        EXPECT_LT(rotation_jitter_without(poses, jt.jump), rotation_jitter_without(jt.tr.noisy, jt.jump)) << tag;
        expect_orthonormal(poses);
      }
    }
  }
}

// Dense Orthographic solves of 24-frame synthetic head clips with the
// table's brisk motion: each frame's solved rotation (row-major), offsets
// and scale, its 6x6 information (row-major), and the head's steady path
// there (rotation, head position in px) without its jitter and jump.
struct SolvedFrame {
  std::array<double, 9> R;
  std::array<double, 3> t;
  std::array<double, 36> info;
  std::array<double, 9> steady_R;
  std::array<double, 2> steady_px;
};
// A 60-degree yaw wave and a 38 px drift, the head jumping on frame 16.
const SolvedFrame kBriskOrthoSolve[] = {
#include "tests/solve/sequence/brisk_ortho_solve.inc"
};
// Two turns of about 50 degrees a frame into a near-profile stretch (frames
// 13-15) and two back out of it, the head jumping on frame 18.
const SolvedFrame kProfileOrthoSolve[] = {
#include "tests/solve/sequence/profile_ortho_solve.inc"
};

// RMS second difference of the head position (px), the second differences
// that touch frame `skip` left out.
double position_jitter_without(const std::vector<kx2::TemporalPose>& poses, bool persp, int skip) {
  double sum = 0;
  int count = 0;
  for (size_t k = 1; k + 1 < poses.size(); ++k) {
    if (std::abs(static_cast<int>(k) - skip) <= 1) continue;
    sum += (head_px(poses[k + 1], persp) - 2 * head_px(poses[k], persp) + head_px(poses[k - 1], persp)).squaredNorm();
    ++count;
  }
  return std::sqrt(sum / std::max(1, count));
}

TEST(BundleSmooth, OrthographicSolvesOfBriskClipsNearTheirSteadyPaths) {
  // At Smooth Pose 1 and 2 the smoothed poses come no further from the
  // steady path (the jump frame left out) and jitter less.
  // - brisk: each frame's points pin yaw and the horizontal offset loosely
  //   as a pair, but the solve's errors do not lie along that trade; when
  //   the prior could move the two together it bent the yaw wave and the
  //   drift off their path (rotation 0.338 -> 0.347 / 0.471 degrees,
  //   position 0.506 -> 0.595 / 1.074 px).
  // - profile: the near-profile frames carry a tenth of the others'
  //   information on the rotation about the nose; taken as all but
  //   unobserved there, they were moved along it to round the turns
  //   (rotation 0.243 -> 0.252 / 0.265 degrees, frames 13-15 from 0.09-0.38
  //   to 0.60-0.89).
  struct Case {
    const char* name;
    const SolvedFrame* frames;
    size_t count;
    int jump;
  };
  const Case cases[] = {
      {"brisk", kBriskOrthoSolve, std::size(kBriskOrthoSolve), 16},
      {"profile", kProfileOrthoSolve, std::size(kProfileOrthoSolve), 18},
  };
  for (const Case& c : cases) {
    Track tr;
    std::vector<kx2::TemporalPose> steady;
    for (size_t k = 0; k < c.count; ++k) {
      const SolvedFrame& f = c.frames[k];
      kx2::TemporalPose p;
      p.rotation = f.R;
      p.translation = f.t;
      tr.noisy.push_back(p);
      Matrix6d I;
      for (int i = 0; i < 36; ++i) I(i / 6, i % 6) = f.info[static_cast<size_t>(i)];
      tr.infos.push_back(I);
      kx2::TemporalPose q;
      q.rotation = f.steady_R;
      q.translation = {f.steady_px[0], f.steady_px[1], f.t[2]};
      steady.push_back(q);
    }
    ASSERT_EQ(tr.noisy.size(), 24u) << c.name;
    const PathErrors raw = path_errors(tr.noisy, steady, false, c.jump);
    const double raw_rot_jitter = rotation_jitter_without(tr.noisy, c.jump);
    const double raw_px_jitter = position_jitter_without(tr.noisy, false, c.jump);
    for (double lambda : {0.15, 0.3}) {
      const std::vector<kx2::TemporalPose> poses = smoothed(tr, false, lambda);
      const PathErrors after = path_errors(poses, steady, false, c.jump);
      const double rot_jitter = rotation_jitter_without(poses, c.jump);
      const double px_jitter = position_jitter_without(poses, false, c.jump);
      const std::string tag = std::string(c.name) + " lambda " + std::to_string(lambda);
      std::printf("%s: steady path rotation %.3f -> %.3f deg, position %.3f -> %.3f px; jitter %.3f -> %.3f deg, "
                  "%.3f -> %.3f px\n",
                  tag.c_str(), raw.mean_rot_deg, after.mean_rot_deg, raw.mean_px, after.mean_px, raw_rot_jitter,
                  rot_jitter, raw_px_jitter, px_jitter);
      EXPECT_LE(after.mean_rot_deg, raw.mean_rot_deg) << tag;
      EXPECT_LE(after.mean_px, raw.mean_px) << tag;
      EXPECT_LT(rot_jitter, raw_rot_jitter) << tag;
      EXPECT_LT(px_jitter, raw_px_jitter) << tag;
    }
  }
}

TEST(BundleSmooth, LongClipAskedDenseStillSmooths) {
  // Far too long to hold densely: the sparse solve stands in.
  Track tr = make_track(2001, false, 16);
  std::vector<kx2::TemporalPose> poses = tr.noisy;
  kx2::bundle_smooth(poses, tr.infos, {}, 20.0, nullptr, kx2::TemporalLinearSolver::Dense, {});
  EXPECT_LT(track_errors(poses, tr.truth).off, 0.8 * track_errors(tr.noisy, tr.truth).off);
}

TEST(BundleSmooth, PerspectiveTrackMovesTowardsTruth) {
  Track tr = make_track(90, true, 8);
  const Errors before = track_errors(tr.noisy, tr.truth);
  std::vector<kx2::TemporalPose> poses = tr.noisy;
  kx2::bundle_smooth_persp(poses, tr.infos, {}, 20.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  const Errors after = track_errors(poses, tr.truth);
  EXPECT_LT(after.rot_deg, before.rot_deg);
  EXPECT_LT(after.off, before.off);
  expect_orthonormal(poses);
}

TEST(BundleSmooth, NothingChangesWithoutStrengthOrFrames) {
  Track tr = make_track(10, false, 9);
  std::vector<kx2::TemporalPose> poses = tr.noisy;
  kx2::bundle_smooth(poses, tr.infos, {}, 0.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  kx2::bundle_smooth(poses, tr.infos, {}, kNaN, nullptr, kx2::TemporalLinearSolver::Auto, {});
  for (size_t k = 0; k < poses.size(); ++k) {
    EXPECT_EQ(poses[k].rotation, tr.noisy[k].rotation);
    EXPECT_EQ(poses[k].translation, tr.noisy[k].translation);
  }
  std::vector<kx2::TemporalPose> two(tr.noisy.begin(), tr.noisy.begin() + 2);
  kx2::bundle_smooth(two, tr.infos, {}, 5.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  EXPECT_EQ(two[0].rotation, tr.noisy[0].rotation);
  EXPECT_EQ(two[1].translation, tr.noisy[1].translation);
  std::vector<kx2::TemporalPose> empty;
  kx2::bundle_smooth(empty, {}, {}, 5.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  kx2::bundle_smooth_persp(empty, {}, {}, 5.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  // Fewer information matrices than frames: refused.
  std::vector<Matrix6d> few(tr.infos.begin(), tr.infos.begin() + 3);
  kx2::bundle_smooth(poses, few, {}, 5.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  EXPECT_EQ(poses[5].translation, tr.noisy[5].translation);
}

TEST(BundleSmooth, ConstantAndConstantVelocityTracksAreKept) {
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<kx2::TemporalPose> poses;
    std::vector<Matrix6d> infos;
    std::mt19937 rng(10);
    const Eigen::MatrixXd P = random_points(30, rng);
    for (int k = 0; k < 20; ++k) {
      kx2::TemporalPose p;
      const double v = kind == 0 ? 0.0 : k;
      const Eigen::Matrix3d R =
          kx2::rodrigues(Eigen::Vector3d(0.1, 0.2, 0.05)) * kx2::rodrigues(v * Eigen::Vector3d(0.01, 0.02, 0));
      kx2::rotation_to_row_major(R, p.rotation);
      p.translation = {100 + 3 * v, 200 - 2 * v, 1000 * std::exp(0.01 * v)};
      poses.push_back(p);
      infos.push_back(kx2::frame_information(P, nullptr, p.translation[2], R, 1e-9));
    }
    const auto before = poses;
    kx2::bundle_smooth(poses, infos, {}, 50.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
    const Errors e = track_errors(poses, before);
    EXPECT_LT(e.rot_deg, 1e-6);
    EXPECT_LT(e.off, 1e-6);
    EXPECT_LT(e.log_scale, 1e-9);
  }
}

TEST(BundleSmooth, MaskedMajorityIsFilledFromTheRest) {
  Track tr = make_track(30, false, 11, 0.0, 0.0);
  std::vector<kx2::TemporalPose> poses = tr.truth;
  // Frames 10..19 are wrong and masked; most frames masked makes the others
  // immovable and the masked ones follow the acceleration prior.
  std::vector<uint8_t> mask(30, 1);
  for (int k = 0; k < 30; ++k)
    if (k % 2 == 1 || (k >= 10 && k < 20)) mask[k] = 0;
  for (int k = 10; k < 20; ++k) poses[k].translation[0] += 25.0;
  kx2::bundle_smooth(poses, tr.infos, mask, 5.0, nullptr, kx2::TemporalLinearSolver::Dense, {});
  for (int k = 0; k < 30; k += 2) {
    if (k >= 10 && k < 20) continue;
    EXPECT_NEAR(poses[k].translation[0], tr.truth[k].translation[0], 1e-3) << k;
  }
  for (int k = 10; k < 20; ++k) EXPECT_NEAR(poses[k].translation[0], tr.truth[k].translation[0], 2.0) << k;
}

TEST(BundleSmooth, MaskShorterThanClipAndBadTimeStamps) {
  Track tr = make_track(40, false, 12);
  std::vector<kx2::TemporalPose> a = tr.noisy, b = tr.noisy, c = tr.noisy;
  kx2::bundle_smooth(a, tr.infos, {}, 10.0, nullptr, kx2::TemporalLinearSolver::Dense, {});
  // Stamps with one equal pair are ignored as a whole.
  std::vector<double> times(40);
  for (int k = 0; k < 40; ++k) times[k] = k;
  times[7] = times[6];
  kx2::bundle_smooth(b, tr.infos, {}, 10.0, &times, kx2::TemporalLinearSolver::Dense, {});
  for (int k = 0; k < 40; ++k) EXPECT_EQ(a[k].translation, b[k].translation);
  // A mask of all-ones shorter than the clip changes nothing either.
  std::vector<uint8_t> mask(10, 1);
  kx2::bundle_smooth(c, tr.infos, mask, 10.0, nullptr, kx2::TemporalLinearSolver::Dense, {});
  for (int k = 0; k < 40; ++k) EXPECT_EQ(a[k].translation, c[k].translation);
}

TEST(BundleSmooth, UnevenTimeStampsKeepSteadyMotion) {
  // Steady motion in time sampled at uneven instants: no acceleration with
  // the stamps, so nothing moves; taken as equally spaced it would.
  std::mt19937 rng(15);
  const Eigen::MatrixXd P = random_points(30, rng);
  std::vector<double> times;
  std::vector<kx2::TemporalPose> poses;
  std::vector<Matrix6d> infos;
  double t = 0.0;
  for (int k = 0; k < 25; ++k) {
    t += (k % 3 == 0) ? 2.0 : 1.0;
    times.push_back(t);
    kx2::TemporalPose p;
    const Eigen::Matrix3d R = kx2::rodrigues(Eigen::Vector3d(0.1, 0.2, 0.0)) * kx2::rodrigues(Eigen::Vector3d(0, 0.03, 0.01) * t);
    kx2::rotation_to_row_major(R, p.rotation);
    p.translation = {50 + 4 * t, 80 - 3 * t, 1200 * std::exp(0.01 * t)};
    poses.push_back(p);
    infos.push_back(kx2::frame_information(P, nullptr, p.translation[2], R, 1e-9));
  }
  std::vector<kx2::TemporalPose> with = poses, without = poses;
  kx2::bundle_smooth(with, infos, {}, 10.0, &times, kx2::TemporalLinearSolver::Sparse, {});
  kx2::bundle_smooth(without, infos, {}, 10.0, nullptr, kx2::TemporalLinearSolver::Sparse, {});
  const Errors e = track_errors(with, poses);
  EXPECT_LT(e.rot_deg, 1e-6);
  EXPECT_LT(e.off, 1e-6);
  EXPECT_GT(track_errors(without, poses).off, 1e-3);
}

TEST(BundleSmooth, AllMaskedNeverCrashes) {
  for (int n : {400, 401}) {
    Track tr = make_track(n, false, 13);
    std::vector<kx2::TemporalPose> poses = tr.noisy;
    std::vector<std::string> lines;
    kx2::bundle_smooth(poses, tr.infos, std::vector<uint8_t>(n, 0), 5.0, nullptr, kx2::TemporalLinearSolver::Auto,
                       [&](const std::string& l) { lines.push_back(l); });
    for (const std::string& l : lines) {
      EXPECT_EQ(l.find(n == 400 ? "the dense solve" : "the sparse solve"), 23u) << l;
      EXPECT_NE(l.find("(" + std::to_string(n) + " frames)"), std::string::npos);
    }
    for (const auto& p : poses) {
      for (double v : p.rotation) EXPECT_TRUE(std::isfinite(v));
      for (double v : p.translation) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(BundleSmooth, PerspectiveZeroDepthAndNaNFrames) {
  Track tr = make_track(20, true, 14);
  std::vector<kx2::TemporalPose> poses = tr.noisy;
  poses[0].translation[2] = 0.0;
  poses[9].rotation[4] = kNaN;
  poses[12].translation[0] = kNaN;
  kx2::bundle_smooth_persp(poses, tr.infos, {}, 5.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  for (const auto& p : poses) {
    for (double v : p.rotation) EXPECT_TRUE(std::isfinite(v));
    for (double v : p.translation) EXPECT_TRUE(std::isfinite(v));
    EXPECT_GT(p.translation[2], 0.0);
  }
  expect_orthonormal(poses);
  EXPECT_NEAR(poses[12].translation[0], tr.truth[12].translation[0], 0.01);
}

TEST(AccelGeodesic, ConstantTurnHasNoAcceleration) {
  std::vector<Eigen::Matrix3d> R;
  std::vector<double> s;
  Eigen::MatrixXd T(6, 2);
  for (int k = 0; k < 6; ++k) {
    R.push_back(kx2::rodrigues(Eigen::Vector3d(0.0, 0.1 * k, 0.0)));
    s.push_back(2.0 * std::exp(0.1 * k));
    T.row(k) << k * k, 2.0 * k;
  }
  const Eigen::MatrixXd a = kx2::accel_geodesic(R, s, T, nullptr);
  ASSERT_EQ(a.rows(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_LT(a.row(i).head<3>().norm(), 1e-12);
    EXPECT_NEAR(a(i, 3), 2.0, 1e-12);
    EXPECT_NEAR(a(i, 4), 0.0, 1e-12);
    EXPECT_NEAR(a(i, 5), 0.0, 1e-12);
  }
}

// ---- joint rotations and expressions ----

TEST(RobustAccelSmooth, LinesAreKeptAndOutliersIgnored) {
  Eigen::MatrixXd Y(12, 2);
  for (int t = 0; t < 12; ++t) Y.row(t) << 3.0, 0.5 * t - 1.0;
  EXPECT_LT((kx2::robust_accel_smooth(Y, 10.0) - Y).norm(), 1e-9);
  Eigen::MatrixXd Z = Y;
  Z(6, 1) += 20.0;
  const Eigen::MatrixXd S = kx2::robust_accel_smooth(Z, 10.0);
  EXPECT_NEAR(S(6, 1), Y(6, 1), 0.5);
  Eigen::MatrixXd small(4, 1);
  small << 1, 5, 2, 8;
  EXPECT_EQ(kx2::robust_accel_smooth(small, 10.0), small);
  // A missing (NaN) value is filled from the curve.
  Z = Y;
  Z(4, 1) = kNaN;
  EXPECT_NEAR(kx2::robust_accel_smooth(Z, 10.0)(4, 1), Y(4, 1), 1e-6);
}

// The smoother written out the long way: dense second-difference matrix,
// dense Cholesky, six reweighted passes per column.
Eigen::MatrixXd dense_reference_smooth(const Eigen::MatrixXd& Y, double lambda) {
  const Eigen::Index T = Y.rows();
  Eigen::MatrixXd D = Eigen::MatrixXd::Zero(T - 2, T);
  for (Eigen::Index i = 0; i + 2 < T; ++i) D.row(i).segment(i, 3) << 1, -2, 1;
  const Eigen::MatrixXd M = D.transpose() * D;
  Eigen::MatrixXd out = Y;
  for (Eigen::Index c = 0; c < Y.cols(); ++c) {
    const Eigen::VectorXd y = Y.col(c);
    std::vector<double> v(y.data(), y.data() + T);
    std::nth_element(v.begin(), v.begin() + T / 2, v.end());
    const double med = v[T / 2];
    for (Eigen::Index t = 0; t < T; ++t) v[t] = std::abs(y[t] - med);
    std::nth_element(v.begin(), v.begin() + T / 2, v.end());
    const double sigma = 1.4826 * v[T / 2] + 1e-9;
    Eigen::VectorXd x = y;
    for (int pass = 0; pass < 6; ++pass) {
      const Eigen::ArrayXd r = (x - y).array() / sigma;
      const Eigen::VectorXd w = (1.0 / (1.0 + r * r)).matrix();
      Eigen::MatrixXd A = lambda * M;
      A.diagonal() += w;
      x = A.llt().solve(w.cwiseProduct(y));
    }
    out.col(c) = x;
  }
  return out;
}

TEST(RobustAccelSmooth, MatchesTheDenseReference) {
  std::mt19937 rng(23);
  std::normal_distribution<double> g(0.0, 1.0);
  for (Eigen::Index T : {5, 6, 41}) {
    Eigen::MatrixXd Y(T, 3);
    for (Eigen::Index i = 0; i < Y.size(); ++i) Y.data()[i] = g(rng);
    Y(T / 2, 1) += 15.0;
    for (double lambda : {0.5, 20.0}) {
      const Eigen::MatrixXd ref = dense_reference_smooth(Y, lambda);
      EXPECT_LT((kx2::robust_accel_smooth(Y, lambda) - ref).norm(), 1e-9 * (1.0 + ref.norm())) << T << " " << lambda;
    }
  }
  // A strength that leaves the system indefinite still returns finite values.
  Eigen::MatrixXd Y = Eigen::MatrixXd::Random(10, 1);
  EXPECT_TRUE(kx2::robust_accel_smooth(Y, -0.01).allFinite());
}

std::vector<Eigen::MatrixXd> joint_track(int n, std::mt19937& rng, double noise) {
  std::normal_distribution<double> g(0.0, noise);
  std::vector<Eigen::MatrixXd> j;
  for (int t = 0; t < n; ++t) {
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(4, 3);
    m.row(0) << 0.3, 0.3, 0.3;
    m.row(1) << 0.02 * t + g(rng), 0.1 + g(rng), -0.05 + g(rng);
    j.push_back(m);
  }
  return j;
}

TEST(JointSmoothing, MinimumFramesAndStrength) {
  std::mt19937 rng(20);
  for (int n : {4, 5}) {
    auto j = joint_track(n, rng, 0.05);
    const auto before = j;
    kx2::smooth_joint_rotations(j, 0.0, {1});
    for (int t = 0; t < n; ++t) EXPECT_EQ(j[t], before[t]);
    kx2::smooth_joint_rotations(j, 10.0, {1});
    bool changed = false;
    for (int t = 0; t < n; ++t) changed = changed || !(j[t] == before[t]);
    EXPECT_EQ(changed, n == 5);
    // Only the listed joint row changes.
    for (int t = 0; t < n; ++t) EXPECT_EQ(j[t].row(0), before[t].row(0));
  }
}

TEST(JointSmoothing, NoisyJointApproachesTruthAndGapsStayEmpty) {
  std::mt19937 rng(21);
  auto clean = joint_track(40, rng, 0.0);
  auto j = joint_track(40, rng, 0.02);
  j[7].resize(0, 0);
  j[8].resize(0, 0);
  double before = 0, after = 0;
  for (int t = 0; t < 40; ++t)
    if (j[t].size()) before += (j[t].row(1) - clean[t].row(1)).squaredNorm();
  kx2::smooth_joint_rotations(j, 20.0, {1, 7, -1});
  for (int t = 0; t < 40; ++t)
    if (j[t].size()) after += (j[t].row(1) - clean[t].row(1)).squaredNorm();
  EXPECT_LT(after, 0.5 * before);
  EXPECT_EQ(j[7].size(), 0);
  EXPECT_EQ(j[8].size(), 0);
}

TEST(JointSmoothing, TurnThroughPiIsUnwrapped) {
  // A rotation about x turning steadily through pi: the stored vectors jump
  // from about +pi to about -pi on the way.
  std::vector<Eigen::MatrixXd> j;
  for (int t = 0; t < 20; ++t) {
    const double ang = 2.6 + 0.08 * t;
    const Eigen::Vector3d v = kx2::logmap(kx2::rodrigues(Eigen::Vector3d(ang, 0, 0)));
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(4, 3);
    m.row(1) = v.transpose();
    j.push_back(m);
  }
  kx2::smooth_joint_rotations(j, 5.0, {1});
  for (int t = 0; t < 20; ++t) {
    const Eigen::Matrix3d R = kx2::rodrigues(j[t].row(1).transpose());
    const Eigen::Matrix3d truth = kx2::rodrigues(Eigen::Vector3d(2.6 + 0.08 * t, 0, 0));
    EXPECT_LT(kx2::logmap(R.transpose() * truth).norm(), 1e-4) << t;
  }
}

TEST(ExpressionSmoothing, RulesAndNoiseReduction) {
  std::mt19937 rng(22);
  std::normal_distribution<double> g(0.0, 0.1);
  std::vector<std::vector<double>> clean, noisy;
  for (int t = 0; t < 30; ++t) {
    std::vector<double> e(8);
    for (int k = 0; k < 8; ++k) e[k] = std::sin(0.1 * t + k);
    clean.push_back(e);
    for (double& v : e) v += g(rng);
    noisy.push_back(e);
  }
  // Five frames, four with values: unchanged.
  std::vector<std::vector<double>> five(noisy.begin(), noisy.begin() + 5);
  five[2].clear();
  auto five_before = five;
  kx2::smooth_expression_coeffs(five, 10.0);
  EXPECT_EQ(five, five_before);
  auto e = noisy;
  kx2::smooth_expression_coeffs(e, 0.0);
  EXPECT_EQ(e, noisy);
  e[3].clear();
  e[10].resize(5);  // a short vector comes back at the clip's length
  kx2::smooth_expression_coeffs(e, 10.0);
  EXPECT_TRUE(e[3].empty());
  EXPECT_EQ(e[10].size(), 8u);
  double before = 0, after = 0;
  for (int t = 0; t < 30; ++t) {
    if (t == 3 || t == 10) continue;
    for (int k = 0; k < 8; ++k) {
      before += std::pow(noisy[t][k] - clean[t][k], 2);
      after += std::pow(e[t][k] - clean[t][k], 2);
    }
  }
  EXPECT_LT(after, 0.6 * before);
}

}  // namespace
