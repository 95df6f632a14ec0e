#include "solve/sequence/smooth_pose_bundle.h"

#include "model/rotation.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kx2 {
namespace {

constexpr double kCauchyC = 2.3849;
constexpr double kCauchyC2 = 5.68774801;  // kCauchyC squared
constexpr int kMaxIterations = 8;
constexpr int32_t kDenseMaxFrames = 400;
constexpr int32_t kDenseHardLimit = 2000;
// Smallest landmark noise a channel may imply, as a fraction of the median
// channel's (see floor_noise_scales).
constexpr double kImpliedNoiseFloor = 0.25;

bool times_usable(const std::vector<double>* times, size_t n) {
  if (!times || times->size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite((*times)[i])) return false;
    if (i > 0 && !((*times)[i] > (*times)[i - 1])) return false;
  }
  return true;
}

double stamp(const std::vector<double>* times, int i) { return times ? (*times)[i] : static_cast<double>(i); }

double safe_log(double v) { return std::log(std::max(v, 1e-12)); }

// Element at index size/2 after a partial sort (upper median for even sizes).
double upper_median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

bool frame_finite(const Eigen::Matrix3d& R, double s, const Eigen::MatrixXd& T, int k) {
  return R.allFinite() && std::isfinite(s) && std::isfinite(T(k, 0)) && std::isfinite(T(k, 1));
}

// Rows of the data residual: rotation log, offsets, log-scale.
Eigen::MatrixXd data_residuals(const std::vector<Eigen::Matrix3d>& R, const std::vector<double>& s,
                               const Eigen::MatrixXd& T, const std::vector<Eigen::Matrix3d>& R0,
                               const std::vector<double>& s0, const Eigen::MatrixXd& T0) {
  const int n = static_cast<int>(R.size());
  Eigen::MatrixXd r(n, 6);
  for (int k = 0; k < n; ++k) {
    r.row(k).head<3>() = logmap(R0[k].transpose() * R[k]).transpose();
    r(k, 3) = T(k, 0) - T0(k, 0);
    r(k, 4) = T(k, 1) - T0(k, 1);
    r(k, 5) = safe_log(s[k]) - safe_log(s0[k]);
  }
  return r;
}

// Acceleration cost: Cauchy, or plain squares on triples that touch a frame
// without information (see the weights in bundle_smooth_core).
double cauchy_cost_rows(const Eigen::MatrixXd& acc_scaled, const std::vector<uint8_t>& plain) {
  double e = 0.0;
  for (Eigen::Index i = 0; i < acc_scaled.rows(); ++i) {
    const double q = acc_scaled.row(i).norm() / kCauchyC;
    e += plain[size_t(i)] ? q * q : std::log1p(q * q);
  }
  return e;
}

// A channel whose input barely jitters (a scale held fixed by the solve, an
// offset locked by the user) would otherwise get a robust scale near zero: its
// information, divided by that scale squared, then swamps the median trace and
// every other channel is smoothed as if it carried no information, while its
// own step is divided by almost nothing. Each channel's scale is expressed as
// the landmark noise it implies (scale times the square root of its typical
// information) and raised so that no channel implies less than a fraction of
// the median over the six channels.
void floor_noise_scales(Eigen::Matrix<double, 6, 1>& sigma, const std::vector<Matrix6d>& infos,
                        const std::vector<uint8_t>& mask, const std::vector<uint8_t>& usable) {
  const size_t n = usable.size();
  Eigen::Matrix<double, 6, 1> typical = Eigen::Matrix<double, 6, 1>::Zero();
  for (int j = 0; j < 6; ++j) {
    std::vector<double> d;
    d.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      if ((k < mask.size() && mask[k] == 0) || !usable[k] || !infos[k].allFinite()) continue;
      d.push_back(infos[k](j, j));
    }
    typical[j] = upper_median(std::move(d));
  }
  std::vector<double> implied(6);
  for (int j = 0; j < 6; ++j) {
    if (!(typical[j] > 0.0)) return;  // no information to compare channels by
    implied[static_cast<size_t>(j)] = sigma[j] * std::sqrt(typical[j]);
  }
  const double floor = kImpliedNoiseFloor * upper_median(implied);
  if (!(floor > 0.0) || !std::isfinite(floor)) return;
  for (int j = 0; j < 6; ++j) sigma[j] = std::max(sigma[j], floor / std::sqrt(typical[j]));
}

// Each pose channel keeps only its own information, without the cross terms
// that tie it to the others. In weak perspective a frame's points pin yaw
// and the horizontal offset (pitch and the vertical offset) mostly as a
// trade against each other, so with the cross terms the prior could move
// both together along that trade almost for free. The solved poses' errors
// do not lie along it, though, and on a brisk yaw wave with a drifting head
// the prior bent yaw and offset off their path together to straighten the
// drift. Alone, each channel is held by what its frame's points say about
// it with the other channels fixed.
Matrix6d own_channel_information(const Matrix6d& I) {
  Matrix6d D = Matrix6d::Zero();
  D.diagonal() = I.diagonal();
  return D;
}

// Least share of a channel's median information a frame that has
// information keeps (see floor_frame_information).
constexpr double kFrameInformationFloor = 0.25;

// A frame that carries only a small share of the clip's typical information
// on one channel (a near-profile frame has a tenth of the others' on the
// rotation about the nose) would be taken as all but unobserved there and
// moved along that axis to straighten the turn into and out of it, though
// its fit is as good as its neighbours'. Each channel of a frame that has
// information keeps at least a fraction of that channel's median over the
// clip: such a frame still follows its neighbours more than the rest, but
// is not filled in as if it were missing. Frames without information (masked
// or not finite) stay at zero.
void floor_frame_information(std::vector<Matrix6d>& info) {
  for (int j = 0; j < 6; ++j) {
    std::vector<double> d(info.size());
    for (size_t k = 0; k < info.size(); ++k) d[k] = info[k](j, j);
    const double floor = kFrameInformationFloor * upper_median(std::move(d));
    if (!(floor > 0.0) || !std::isfinite(floor)) continue;
    for (auto& I : info)
      if (!I.isZero(0.0)) I(j, j) = std::max(I(j, j), floor);
  }
}

// 1.4826 times the median absolute deviation from the median.
double robust_scale(std::vector<double> v) {
  const double med = upper_median(v);
  for (double& x : v) x = std::abs(x - med);
  return 1.4826 * upper_median(std::move(v));
}

// Independent pose noise of spread e in each frame gives accelerations
// (1, -2, 1) of spread sqrt(6) e and second differences of consecutive
// accelerations (1, -4, 6, -4, 1) of spread sqrt(70) e.
constexpr double kAccelPerNoise2 = 6.0;
constexpr double kBendPerNoise2 = 70.0;

// Sets each channel's level of information from its own pose noise. The
// noise scales (sigma) come from the spread of the accelerations, and on a
// clip that turns or drifts briskly that spread is mostly the motion's:
// measured against it, and against the most informative channel, a well
// pinned pose direction carries a hundredth of the prior's weight and is
// pulled off its solve towards a straighter path. The pose noise itself
// shows in the second differences of the accelerations, which leave out
// motion that varies over several frames; it is never taken as larger than
// the accelerations' own spread allows. Each channel is then scaled so that
// its median frame's information is what the accelerations' spread would
// give if it were all noise, times the share of that spread the noise does
// not explain: a channel of pure jitter is smoothed as strongly as the most
// informative channel was, a briskly moving one less. A frame with less
// information than the median still follows its neighbours more. With more
// than half of the frames masked the median is zero and the floor keeps the
// unmasked frames on their poses.
void weigh_by_pose_noise(std::vector<Matrix6d>& info, const Eigen::MatrixXd& accel,
                         const Eigen::Matrix<double, 6, 1>& sigma) {
  const Eigen::Index m = accel.rows();
  Eigen::Matrix<double, 6, 1> c;
  for (int j = 0; j < 6; ++j) {
    double noise2 = 1.0 / kAccelPerNoise2;  // in units of sigma squared
    if (m >= 5) {
      std::vector<double> bend(static_cast<size_t>(m - 2));
      for (Eigen::Index i = 0; i + 2 < m; ++i)
        bend[size_t(i)] = (accel(i, j) - 2.0 * accel(i + 1, j) + accel(i + 2, j)) / sigma[j];
      const double e = robust_scale(std::move(bend));
      if (e > 0.0 && std::isfinite(e)) noise2 = std::min(noise2, e * e / kBendPerNoise2);
    }
    std::vector<double> d(info.size());
    for (size_t k = 0; k < info.size(); ++k) d[k] = info[k](j, j);
    const double level = std::max(upper_median(std::move(d)), 1e-30);
    c[j] = std::sqrt(1.0 / (kAccelPerNoise2 * noise2 * level));
  }
  for (auto& I : info) I = c.asDiagonal() * I * c.asDiagonal();
}

}  // namespace

Eigen::MatrixXd accel_geodesic(const std::vector<Eigen::Matrix3d>& R, const std::vector<double>& s,
                               const Eigen::MatrixXd& T, const std::vector<double>* times) {
  const int n = static_cast<int>(R.size());
  if (n < 3 || static_cast<int>(s.size()) < n || T.rows() < n || T.cols() < 2 ||
      (times && static_cast<int>(times->size()) < n))
    return Eigen::MatrixXd(0, 6);
  std::vector<Eigen::Vector3d> omega(static_cast<size_t>(n - 1));
  for (int j = 0; j + 1 < n; ++j) omega[j] = logmap(R[j].transpose() * R[j + 1]);
  Eigen::MatrixXd a(n - 2, 6);
  for (int i = 0; i + 2 < n; ++i) {
    const double t0 = stamp(times, i), t1 = stamp(times, i + 1), t2 = stamp(times, i + 2);
    const double h0 = std::max(t1 - t0, 1e-12);
    const double h1 = std::max(t2 - t1, 1e-12);
    a.row(i).head<3>() = (2.0 / (h0 + h1) * (omega[i + 1] / h1 - omega[i] / h0)).transpose();
    const auto c = temporal_second_difference_coefficients(t0, t1, t2);
    for (int j = 0; j < 2; ++j) a(i, 3 + j) = c[0] * T(i, j) + c[1] * T(i + 1, j) + c[2] * T(i + 2, j);
    a(i, 5) = c[0] * safe_log(s[i]) + c[1] * safe_log(s[i + 1]) + c[2] * safe_log(s[i + 2]);
  }
  return a;
}

void bundle_smooth_core(std::vector<Eigen::Matrix3d>& R, std::vector<double>& s, Eigen::MatrixXd& T,
                        const std::vector<Matrix6d>& infos, const std::vector<uint8_t>& mask,
                        double lambda, const std::vector<double>* times, TemporalLinearSolver solver,
                        const SequenceLog& log) {
  const int n = static_cast<int>(R.size());
  if (!(lambda > 0.0) || !std::isfinite(lambda) || n < 3) return;
  if (static_cast<int>(s.size()) != n || T.rows() != n || T.cols() != 2 ||
      static_cast<int>(infos.size()) < n)
    return;

  // A frame with a pose or information that is not finite cannot anchor the
  // clip: it is masked and starts from its nearest finite neighbour so that
  // it cannot poison the frames around it.
  std::vector<uint8_t> usable(static_cast<size_t>(n), 1);
  int first_finite = -1;
  for (int k = 0; k < n; ++k) {
    usable[k] = frame_finite(R[k], s[k], T, k) ? 1 : 0;
    if (usable[k] && first_finite < 0) first_finite = k;
  }
  if (first_finite < 0) return;
  for (int k = 0; k < n; ++k) {
    if (usable[k]) continue;
    const int src = k < first_finite ? first_finite : k - 1;
    R[k] = R[src];
    s[k] = s[src];
    T.row(k) = T.row(src);
  }

  // The dense system grows with the square of the clip (2000 frames already
  // hold 1.2 GB), so long clips take the sparse solve whatever was asked;
  // both give the same step to rounding.
  const bool sparse = solver == TemporalLinearSolver::Sparse ||
                      (solver == TemporalLinearSolver::Auto && n > kDenseMaxFrames) || n > kDenseHardLimit;
  const std::vector<double>* ts = times_usable(times, static_cast<size_t>(n)) ? times : nullptr;

  const std::vector<Eigen::Matrix3d> R0 = R;
  const std::vector<double> s0 = s;
  const Eigen::MatrixXd T0 = T;

  // Robust per-channel scales of the input accelerations.
  const Eigen::MatrixXd a_in = accel_geodesic(R, s, T, ts);
  const int m = n - 2;
  Eigen::Matrix<double, 6, 1> sigma;
  for (int j = 0; j < 6; ++j) {
    std::vector<double> col(static_cast<size_t>(m));
    for (int i = 0; i < m; ++i) col[i] = a_in(i, j);
    const double sg = robust_scale(std::move(col));
    sigma[j] = std::isfinite(sg) ? std::max(sg, 1e-12) : 1e-12;
  }

  floor_noise_scales(sigma, infos, mask, usable);

  // Solve units measure each channel in its own noise scale: a residual or
  // acceleration of one sigma is 1 whatever the channel's units (radians,
  // pixels, log-scale), so the Cauchy threshold and lambda mean the same on
  // every channel, and the information (per unit squared) is multiplied by
  // sigma squared to match. Measuring in multiples of sigma instead would
  // leave the offsets (pixels) with a ten-billionth of the rotations'
  // information after the normalisation below, and the offsets are then
  // flattened to straight lines.
  std::vector<Matrix6d> info(static_cast<size_t>(n));
  std::vector<double> mu(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const bool masked = (static_cast<size_t>(k) < mask.size() && mask[k] == 0) || !usable[k] ||
                        !infos[k].allFinite();
    info[k] = masked ? Matrix6d::Zero()
                     : own_channel_information(Matrix6d(sigma.asDiagonal() * infos[k] * sigma.asDiagonal()));
    // The frame's most informative channel sets its level: a channel that
    // hardly jitters carries next to no information in these units and
    // must not dilute the others' (which a mean over the channels would).
    mu[k] = info[k].diagonal().maxCoeff();
  }
  const double med_mu = std::max(upper_median(mu), 1e-30);
  for (auto& I : info) I /= med_mu;
  weigh_by_pose_noise(info, a_in, sigma);
  floor_frame_information(info);

  auto scaled = [&](Eigen::MatrixXd M) {
    for (Eigen::Index i = 0; i < M.rows(); ++i) M.row(i).array() /= sigma.transpose().array();
    return M;
  };

  // A frame without information is not evidence of motion: the triples that
  // touch it are smoothed in full instead of being let through as a turn,
  // so such frames are filled in from their neighbours.
  std::vector<uint8_t> plain(static_cast<size_t>(m), 0);
  for (int i = 0; i < m; ++i)
    for (int k = i; k < i + 3; ++k) plain[size_t(i)] |= info[size_t(k)].isZero(0.0) ? 1 : 0;

  const std::string solver_word = sparse ? "sparse" : "dense";
  double prev_cost = -1.0;
  for (int iter = 0; iter < kMaxIterations; ++iter) {
    const Eigen::MatrixXd a = scaled(accel_geodesic(R, s, T, ts));
    const Eigen::MatrixXd r = scaled(data_residuals(R, s, T, R0, s0, T0));
    Eigen::VectorXd w(m);
    for (int i = 0; i < m; ++i) {
      const double q = a.row(i).norm() / kCauchyC;
      w[i] = plain[size_t(i)] ? 1.0 : 1.0 / (1.0 + q * q);
    }
    const std::vector<double> x =
        sparse ? solve_temporal_system_sparse(n, 6, m, 6 * n, info, r, a, w, lambda, ts)
               : solve_temporal_system_dense(n, 6, m, 6 * n, info, r, a, w, lambda, ts);
    bool ok = static_cast<int>(x.size()) == 6 * n;
    for (size_t i = 0; ok && i < x.size(); ++i) ok = std::isfinite(x[i]);
    if (ok) {
      // A step that would leave a pose non-finite is refused the same way as
      // a failed solve.
      for (int k = 0; ok && k < n; ++k)
        for (int j = 0; ok && j < 6; ++j) ok = std::isfinite(x[6 * k + j] * sigma[j]);
    }
    if (!ok) {
      if (log) {
        log("kx2::bundle_smooth: the " + solver_word + " solve produced a non-finite result at iteration " +
            std::to_string(iter) + " (" + std::to_string(n) + " frames) - stopping with the best result so far.");
      }
      break;
    }
    std::vector<Eigen::Matrix3d> Rn = R;
    std::vector<double> sn = s;
    Eigen::MatrixXd Tn = T;
    bool finite_step = true;
    for (int k = 0; k < n; ++k) {
      Eigen::Matrix<double, 6, 1> d;
      for (int j = 0; j < 6; ++j) d[j] = x[6 * k + j] * sigma[j];
      Rn[k] = R[k] * rodrigues(d.head<3>());
      Tn(k, 0) += d[3];
      Tn(k, 1) += d[4];
      sn[k] *= std::exp(d[5]);
      finite_step = finite_step && frame_finite(Rn[k], sn[k], Tn, k);
    }
    if (!finite_step) {
      if (log) {
        log("kx2::bundle_smooth: the " + solver_word + " solve produced a non-finite result at iteration " +
            std::to_string(iter) + " (" + std::to_string(n) + " frames) - stopping with the best result so far.");
      }
      break;
    }
    R.swap(Rn);
    s.swap(sn);
    T.swap(Tn);

    const Eigen::MatrixXd a2 = scaled(accel_geodesic(R, s, T, ts));
    const Eigen::MatrixXd r2 = scaled(data_residuals(R, s, T, R0, s0, T0));
    double e = 0.0;
    for (int k = 0; k < n; ++k) {
      const Eigen::Matrix<double, 6, 1> rk = r2.row(k).transpose();
      e += rk.dot(info[k] * rk);
    }
    e += lambda * kCauchyC2 * cauchy_cost_rows(a2, plain);
    if (prev_cost > 0.0 && std::abs(prev_cost - e) <= 1e-9 * std::max(1.0, prev_cost)) break;
    prev_cost = e;
  }
}

namespace {

void split_poses(const std::vector<TemporalPose>& poses, std::vector<Eigen::Matrix3d>& R, Eigen::MatrixXd& T) {
  const int n = static_cast<int>(poses.size());
  R.resize(static_cast<size_t>(n));
  T.resize(n, 2);
  for (int k = 0; k < n; ++k) {
    R[k] = rotation_from_row_major(poses[k].rotation);
    T(k, 0) = poses[k].translation[0];
    T(k, 1) = poses[k].translation[1];
  }
}

void join_rotation_offsets(std::vector<TemporalPose>& poses, const std::vector<Eigen::Matrix3d>& R,
                           const Eigen::MatrixXd& T) {
  for (size_t k = 0; k < poses.size(); ++k) {
    rotation_to_row_major(R[k], poses[k].rotation);
    poses[k].translation[0] = T(static_cast<Eigen::Index>(k), 0);
    poses[k].translation[1] = T(static_cast<Eigen::Index>(k), 1);
  }
}

}  // namespace

void bundle_smooth(std::vector<TemporalPose>& poses, const std::vector<Matrix6d>& infos,
                   const std::vector<uint8_t>& mask, double lambda, const std::vector<double>* times,
                   TemporalLinearSolver solver, const SequenceLog& log) {
  if (!(lambda > 0.0) || poses.size() < 3 || infos.size() < poses.size()) return;
  std::vector<Eigen::Matrix3d> R;
  Eigen::MatrixXd T;
  split_poses(poses, R, T);
  std::vector<double> s(poses.size());
  for (size_t k = 0; k < poses.size(); ++k) s[k] = poses[k].translation[2];
  bundle_smooth_core(R, s, T, infos, mask, lambda, times, solver, log);
  join_rotation_offsets(poses, R, T);
  for (size_t k = 0; k < poses.size(); ++k) poses[k].translation[2] = s[k];
}

void bundle_smooth_persp(std::vector<TemporalPose>& poses, const std::vector<Matrix6d>& infos,
                         const std::vector<uint8_t>& mask, double lambda,
                         const std::vector<double>* times, TemporalLinearSolver solver,
                         const SequenceLog& log) {
  if (!(lambda > 0.0) || poses.size() < 3 || infos.size() < poses.size()) return;
  std::vector<Eigen::Matrix3d> R;
  Eigen::MatrixXd T;
  split_poses(poses, R, T);
  std::vector<double> s(poses.size());
  for (size_t k = 0; k < poses.size(); ++k) {
    const double tz = poses[k].translation[2];
    if (std::isfinite(tz) && tz > 1e-6) {
      s[k] = 1.0 / tz;
    } else {
      s[k] = k > 0 ? s[k - 1] : 1.0;
    }
  }
  bundle_smooth_core(R, s, T, infos, mask, lambda, times, solver, log);
  join_rotation_offsets(poses, R, T);
  for (size_t k = 0; k < poses.size(); ++k) poses[k].translation[2] = 1.0 / std::max(s[k], 1e-12);
}

}  // namespace kx2
