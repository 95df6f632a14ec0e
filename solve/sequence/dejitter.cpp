/*
 * Smooths the pose of each solved frame by fitting a quadratic over time to its neighbours and
 * taking the curve's value at the frame itself. Rotation, offset, scale and each moving joint are
 * fitted separately by the same routine, which lowers the weight of outliers. All fits read a copy
 * of the input poses, so a frame already rewritten does not influence the next one.
 */
#include "solve/sequence/dejitter.h"

#include "model/rotation.h"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kx2 {

namespace dejitter_detail {

// Returns the constant term of the fit, which is the curve's value at x = 0, with one entry per
// column of Y. Three weighted solves run, and the weights are updated after the first two.
Eigen::VectorXd robust_quadratic_at0(const Eigen::VectorXd& x, const Eigen::MatrixXd& Y, double sigma, double c) {
  const Eigen::Index n = x.size();
  Eigen::MatrixXd A(n, 3);
  Eigen::VectorXd g(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    A(k, 0) = 1.0;
    A(k, 1) = x[k];
    A(k, 2) = x[k] * x[k];
    const double z = x[k] / sigma;
    g[k] = std::exp(-0.5 * z * z);
  }
  Eigen::VectorXd w = g;
  Eigen::MatrixXd beta = Eigen::MatrixXd::Zero(3, Y.cols());
  for (int pass = 0; pass < 3; ++pass) {
    const Eigen::MatrixXd AtW = A.transpose() * w.asDiagonal();
    const Eigen::Matrix3d N = AtW * A;
    beta = Eigen::LDLT<Eigen::Matrix3d>(N).solve(AtW * Y);
    if (pass == 2) break;
    const Eigen::MatrixXd R = Y - A * beta;
    for (Eigen::Index k = 0; k < n; ++k) {
      // The residual is taken over the whole row, so an outlier in one column weakens the others
      // with it. A residual equal to c halves the weight; three times c leaves a tenth.
      const double r = R.row(k).norm() / c;
      w[k] = g[k] / (1.0 + r * r);
    }
  }
  return beta.row(0).transpose();
}

}  // namespace dejitter_detail

namespace {

constexpr double kDeg = 180.0 / 3.14159265358979323846;
// A quadratic has three coefficients, so three samples would be met exactly and nothing would be
// smoothed.
constexpr int kMinWindow = 4;

// Covers rotation and translation only. Joint values are checked one joint at a time later, so a
// bad joint does not exclude the whole frame.
bool finite_pose(const FrameResult& r) {
  for (double v : r.R)
    if (!std::isfinite(v)) return false;
  for (double v : r.t)
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

int32_t dejitter_pose(std::vector<SolveFrame>& frames, const DejitterConfig& config, const SequenceLog& log) {
  using dejitter_detail::robust_quadratic_at0;
  // Frames whose pose is not finite take no part: they would spread NaN
  // over every window they enter.
  std::vector<size_t> solved;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].solved && finite_pose(frames[i].result)) solved.push_back(i);
  if (solved.size() < static_cast<size_t>(kMinWindow)) return 0;
  // These values are divisors in the fit, so zero or negative settings are replaced by a tiny
  // positive number.
  const double sigma = config.sigma > 0.0 ? config.sigma : 1e-9;
  const double c_deg = config.c_deg > 0.0 ? config.c_deg : 1e-9;
  const double c_px = config.c_px > 0.0 ? config.c_px : 1e-9;
  const double c_ls = config.c_log_scale > 0.0 ? config.c_log_scale : 1e-9;
  const long half = std::max<long>(0, config.half_window);

  std::vector<FrameResult> orig(solved.size());
  for (size_t k = 0; k < solved.size(); ++k) orig[k] = frames[solved[k]].result;

  // Joints that move in any solved frame.
  size_t max_joint_vals = 0;
  for (const FrameResult& r : orig) max_joint_vals = std::max(max_joint_vals, r.joints.size());
  // Joints that are zero in all these frames are skipped, and a trailing incomplete triple is
  // ignored.
  const size_t J = max_joint_vals / 3;
  std::vector<uint8_t> active(J, 0);
  for (const FrameResult& r : orig)
    for (size_t p = 0; p < J; ++p)
      for (size_t c = 0; c < 3; ++c) {
        const size_t at = 3 * p + c;
        if (at < r.joints.size() && (r.joints[at] != 0.0 || std::isnan(r.joints[at]))) active[p] = 1;
      }

  int32_t refit = 0;
  double jmax = 0.0, jsum = 0.0;
  long jcount = 0;
  for (size_t ci = 0; ci < solved.size(); ++ci) {
    const long cf = static_cast<long>(solved[ci]);
    std::vector<size_t> win;
    // The distance is counted in frame numbers, not in solved frames, so gaps thin the window out.
    // With a half window of 3 around frame 10 and 7, 9, 10 and 15 solved, three remain and frame
    // 10 stays as it was.
    for (size_t k = 0; k < solved.size(); ++k)
      if (std::labs(static_cast<long>(solved[k]) - cf) <= half) win.push_back(k);
    if (win.size() < static_cast<size_t>(kMinWindow)) continue;
    const Eigen::Index n = static_cast<Eigen::Index>(win.size());
    Eigen::VectorXd x(n);
    for (Eigen::Index k = 0; k < n; ++k) x[k] = static_cast<double>(static_cast<long>(solved[win[k]]) - cf);
    const FrameResult& oc = orig[ci];
    FrameResult& out = frames[solved[ci]].result;

    const Eigen::Matrix3d Rc = rotation_from_row_major(oc.R);
    Eigen::MatrixXd Y(n, 3);
    // Rotations are fitted as rotation vectors relative to the centre frame, whose own row is
    // zero, which keeps the values small for nearby poses. The fitted vector is the correction
    // multiplied onto Rc from the left. Degrees make the residuals comparable with c_deg.
    for (Eigen::Index k = 0; k < n; ++k)
      Y.row(k) = (logmap(rotation_from_row_major(orig[win[k]].R) * Rc.transpose()) * kDeg).transpose();
    // A fit that is not finite (a degenerate window or configuration) leaves
    // that part of the centre as it was.
    const Eigen::Vector3d w = robust_quadratic_at0(x, Y, sigma, c_deg) / kDeg;
    if (w.allFinite() && w.norm() > 1e-12) rotation_to_row_major(rodrigues(w) * Rc, out.R);

    Eigen::MatrixXd T(n, 2);
    for (Eigen::Index k = 0; k < n; ++k) T.row(k) << orig[win[k]].t[0], orig[win[k]].t[1];
    const Eigen::VectorXd o = robust_quadratic_at0(x, T, sigma, c_px);
    if (o.allFinite()) {
      out.t[0] = o[0];
      out.t[1] = o[1];
    }

    const double sc = oc.t[2];
    bool scales_ok = sc > 0.0;
    // The logarithm needs positive scales, so one bad value in the window leaves this frame's
    // scale unchanged.
    for (size_t k : win) scales_ok = scales_ok && orig[k].t[2] > 0.0;
    if (scales_ok) {
      Eigen::MatrixXd S(n, 1);
      // Fits scale as a ratio to the centre, in units close to percent: 1% larger gives about
      // 0.995. The exponential on the way back keeps the result positive.
      for (Eigen::Index k = 0; k < n; ++k) S(k, 0) = 100.0 * std::log(orig[win[k]].t[2] / sc);
      const double v = robust_quadratic_at0(x, S, sigma, c_ls)[0];
      if (std::isfinite(v)) out.t[2] = sc * std::exp(v / 100.0);
    }

    for (size_t p = 0; p < J; ++p) {
      if (!active[p] || oc.joints.size() < 3 * p + 3) continue;
      // Frames whose joint values are not finite sit this joint out.
      Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(n, 3);
      Eigen::VectorXd xq(n);
      Eigen::Index rows = 0;
      for (Eigen::Index k = 0; k < n; ++k) {
        // A frame too short to hold this joint enters as zero rotation instead of being left out.
        const std::vector<double>& jv = orig[win[k]].joints;
        Eigen::Vector3d v = Eigen::Vector3d::Zero();
        if (jv.size() >= 3 * p + 3)
          for (int c = 0; c < 3; ++c) v[c] = jv[3 * p + static_cast<size_t>(c)] * kDeg;
        if (!v.allFinite()) continue;
        Q.row(rows) = v.transpose();
        xq[rows] = x[k];
        ++rows;
      }
      if (rows < kMinWindow) continue;
      const Eigen::Vector3d fit =
          robust_quadratic_at0(xq.head(rows), Q.topRows(rows), sigma, c_deg);
      if (!fit.allFinite()) continue;
      double change2 = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double nv = fit[c] / kDeg;
        // Measured against the input value and used only for the log line.
        const double d = (nv - oc.joints[3 * p + static_cast<size_t>(c)]) * kDeg;
        change2 += d * d;
        out.joints[3 * p + static_cast<size_t>(c)] = nv;
      }
      const double change = std::sqrt(change2);
      if (std::isfinite(change)) {
        jmax = std::max(jmax, change);
        jsum += change;
        ++jcount;
      }
    }
    ++refit;
  }
  if (log) {
    char buf[240];
    std::snprintf(buf, sizeof buf,
                  "[dejitter] %d frames: robust local quadratic (+-%d frames, sigma %.1f, c %.1f deg / %.1f px); "
                  "joint rotation change mean %.2f max %.2f deg",
                  refit, config.half_window, config.sigma, config.c_deg, config.c_px,
                  jcount > 0 ? jsum / static_cast<double>(jcount) : 0.0, jmax);
    log(buf);
  }
  // Counts frames with a large enough window, including those where a fit was not finite and the
  // old values stayed.
  return refit;
}

}  // namespace kx2
