/*
 * Finds frames whose pose jumps away from their neighbours and interpolates over them and over
 * short unsolved gaps, then holds or blends the expression where the pose was suspect or the head
 * is turned too far from the camera. Deviations from the neighbours' midpoint are compared with
 * limits scaled from the clip's own medians. Marked frames are widened by two on both sides, and
 * the solved frames left over serve as anchors. The pose pass runs before the expression pass,
 * because filling a gap can make a frame solved and so eligible for an expression. Anchors are
 * read from a copy of the input, so repaired values do not feed later repairs.
 */
#include "solve/sequence/repair_frames.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kx2 {
namespace {

constexpr double kDeg = 57.29577951308232;

// Takes its argument by value because nth_element reorders it. An even count gives the upper
// middle, so 1, 2, 3, 4 yields 3; an empty list gives 0, which leaves the jump limits at their
// floors.
double median_pick(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const size_t k = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Median per coefficient, so one odd expression hardly moves the result. The length comes from the
// first non-empty entry, and shorter expressions contribute to the coefficients they have.
std::vector<double> coefficient_median(const std::vector<const std::vector<double>*>& exprs) {
  size_t K = 0;
  for (const std::vector<double>* e : exprs)
    if (!e->empty()) {
      K = e->size();
      break;
    }
  std::vector<double> M(K, 0.0);
  std::vector<double> col;
  for (size_t k = 0; k < K; ++k) {
    col.clear();
    for (const std::vector<double>* e : exprs)
      if (e->size() > k) col.push_back((*e)[k]);
    M[k] = median_pick(col);
  }
  return M;
}

double smoothstep01(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

// Largest anchor below i and smallest above i (-1 when none).
void neighbours(const std::vector<int>& anchors, int i, int& prev, int& next) {
  // The binary search needs anchors in ascending order. Frame i itself is skipped: with anchors 2,
  // 5, 9 and i = 5 the result is 2 and 9.
  auto it = std::lower_bound(anchors.begin(), anchors.end(), i);
  next = -1;
  prev = -1;
  auto hi = it;
  if (hi != anchors.end() && *hi == i) ++hi;
  if (hi != anchors.end()) next = *hi;
  if (it != anchors.begin()) prev = *(it - 1);
}

}  // namespace

// Row-major matrix to unit quaternion in x, y, z, w order. The branches choose a divisor that
// stays well away from zero. A half turn about x has trace -1, takes the R00 branch with s = 4 and
// gives (1, 0, 0, 0).
std::array<double, 4> rotation_quat(const std::array<double, 9>& m) {
  const double R00 = m[0], R01 = m[1], R02 = m[2], R10 = m[3], R11 = m[4], R12 = m[5], R20 = m[6], R21 = m[7],
               R22 = m[8];
  std::array<double, 4> q{};
  const double tr = R00 + R11 + R22;
  if (tr > 0.0) {
    const double s = std::sqrt(tr + 1.0) * 2.0;
    q = {(R21 - R12) / s, (R02 - R20) / s, (R10 - R01) / s, 0.25 * s};
  } else if (R00 > R11 && R00 > R22) {
    const double s = std::sqrt(1.0 + R00 - R11 - R22) * 2.0;
    q = {0.25 * s, (R01 + R10) / s, (R02 + R20) / s, (R21 - R12) / s};
  } else if (R11 > R22) {
    const double s = std::sqrt(1.0 + R11 - R00 - R22) * 2.0;
    q = {(R01 + R10) / s, 0.25 * s, (R12 + R21) / s, (R02 - R20) / s};
  } else {
    const double s = std::sqrt(1.0 + R22 - R00 - R11) * 2.0;
    q = {(R02 + R20) / s, (R12 + R21) / s, 0.25 * s, (R10 - R01) / s};
  }
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (n > 0.0)
    for (double& v : q) v /= n;
  return q;
}

std::array<double, 4> quat_slerp(const std::array<double, 4>& a, const std::array<double, 4>& b, double u) {
  const double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  double w0, w1;
  // Nearly equal rotations make sin(om) vanish, so plain linear weights replace the division.
  if (std::abs(d) >= 0.9999999999999998) {
    w0 = 1.0 - u;
    w1 = u;
  } else {
    const double om = std::acos(std::abs(d)), so = std::sin(om);
    w0 = std::sin((1.0 - u) * om) / so;
    w1 = std::sin(u * om) / so;
  }
  // q and -q are the same rotation; flipping the second weight keeps the blend on the shorter arc.
  if (d < 0.0) w1 = -w1;
  return {w0 * a[0] + w1 * b[0], w0 * a[1] + w1 * b[1], w0 * a[2] + w1 * b[2], w0 * a[3] + w1 * b[3]};
}

std::array<double, 9> quat_rotation(const std::array<double, 4>& qi) {
  double n = std::sqrt(qi[0] * qi[0] + qi[1] * qi[1] + qi[2] * qi[2] + qi[3] * qi[3]);
  // A zero quaternion keeps its zeros and comes out as the identity matrix.
  if (!(n > 0.0)) n = 1.0;
  const double x = qi[0] / n, y = qi[1] / n, z = qi[2] / n, w = qi[3] / n;
  return {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
          2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
          2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
}

BadFrameReport repair_bad_frames(std::vector<SolveFrame>& frames, const BadFrameConfig& config,
                                 const SequenceLog& log) {
  const int n = static_cast<int>(frames.size());
  BadFrameReport rep;
  rep.pose_filled.assign(static_cast<size_t>(n), 0);
  rep.expr_held.assign(static_cast<size_t>(n), 0);
  std::vector<uint8_t> solved(static_cast<size_t>(n), 0);
  int nsolved = 0;
  for (int i = 0; i < n; ++i)
    if (frames[static_cast<size_t>(i)].solved) {
      solved[static_cast<size_t>(i)] = 1;
      ++nsolved;
    }
  // With fewer than two solved frames there is nothing to interpolate between, and the frames stay
  // as they are.
  if (nsolved < 2) return rep;
  const std::vector<SolveFrame> orig = frames;
  auto res = [&](int i) -> const FrameResult& { return orig[static_cast<size_t>(i)].result; };

  std::vector<double> facing(static_cast<size_t>(n), 0.0);
  // Zero degrees when R[8] is -1 and 90 when it is 0. The clamp guards acos against rounding.
  for (int i = 0; i < n; ++i)
    if (solved[static_cast<size_t>(i)]) facing[static_cast<size_t>(i)] = std::acos(std::clamp(-res(i).R[8], -1.0, 1.0)) * kDeg;

  std::vector<uint8_t> interior(static_cast<size_t>(n), 0);
  std::vector<double> drot(static_cast<size_t>(n), 0.0), dtr(static_cast<size_t>(n), 0.0), dex(static_cast<size_t>(n), 0.0);
  std::vector<double> vr, vt, ve;
  // A frame is judged against the midpoint of its neighbours, so steady motion gives a deviation
  // near zero. A lone offset of d in translation shows as d on its own frame and d/2 on the two
  // beside it. All three frames must be solved; the first and last frames are not judged.
  for (int i = 1; i + 1 < n; ++i) {
    if (!solved[static_cast<size_t>(i - 1)] || !solved[static_cast<size_t>(i)] || !solved[static_cast<size_t>(i + 1)]) continue;
    interior[static_cast<size_t>(i)] = 1;
    const std::array<double, 4> qm = quat_slerp(rotation_quat(res(i - 1).R), rotation_quat(res(i + 1).R), 0.5);
    const std::array<double, 4> qi = rotation_quat(res(i).R);
    // Relative rotation conj(qm) * qi.
    const double mx = -qm[0], my = -qm[1], mz = -qm[2], mw = qm[3];
    const double rw = mw * qi[3] - mx * qi[0] - my * qi[1] - mz * qi[2];
    const double rx = mw * qi[0] + mx * qi[3] + my * qi[2] - mz * qi[1];
    const double ry = mw * qi[1] - mx * qi[2] + my * qi[3] + mz * qi[0];
    const double rz = mw * qi[2] + mx * qi[1] - my * qi[0] + mz * qi[3];
    // atan2 stays accurate for tiny angles, and the absolute value makes q and -q give the same
    // angle.
    drot[static_cast<size_t>(i)] = 2.0 * std::atan2(std::sqrt(rx * rx + ry * ry + rz * rz), std::abs(rw)) * kDeg;
    double dd[3];
    for (int c = 0; c < 3; ++c) dd[c] = res(i).t[c] - 0.5 * (res(i - 1).t[c] + res(i + 1).t[c]);
    // Divided by |t[2]|, so the limit does not depend on the size of the head in the plate.
    dtr[static_cast<size_t>(i)] = std::hypot(dd[0], dd[1], dd[2]) / std::max(std::abs(res(i).t[2]), 1e-9);
    const size_t K = std::min({res(i - 1).expression.size(), res(i).expression.size(), res(i + 1).expression.size()});
    double s = 0.0;
    for (size_t k = 0; k < K; ++k) {
      const double v = res(i).expression[k] - 0.5 * (res(i - 1).expression[k] + res(i + 1).expression[k]);
      s += v * v;
    }
    dex[static_cast<size_t>(i)] = std::sqrt(s);
    // Broken values stay out of the medians; they are judged as jumps below.
    if (std::isfinite(drot[static_cast<size_t>(i)])) vr.push_back(drot[static_cast<size_t>(i)]);
    if (std::isfinite(dtr[static_cast<size_t>(i)])) vt.push_back(dtr[static_cast<size_t>(i)]);
    if (std::isfinite(dex[static_cast<size_t>(i)])) ve.push_back(dex[static_cast<size_t>(i)]);
  }
  // Limits follow the clip's usual deviation, with floors for very smooth clips. With a jump_mult
  // of 5, a median of 2 degrees allows 10, while a median of 0.5 would allow 2.5 and is raised to
  // 6.
  const double Tr = std::max(config.jump_mult * median_pick(vr), 6.0);
  const double Tt = std::max(config.jump_mult * median_pick(vt), 0.02);
  const double Te = std::max(config.jump_mult * median_pick(ve), 0.5);

  std::vector<uint8_t> bad(static_cast<size_t>(n), 0), face(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    // A deviation that is not a number (broken input) counts as a jump.
    const bool jump = interior[u] && (!(drot[u] <= Tr) || !(dtr[u] <= Tt) || !(dex[u] <= Te));
    if (jump) ++rep.jump_count;
    bad[u] = (!solved[u] || jump) ? 1 : 0;
    face[u] = (solved[u] && facing[u] > config.facing_deg) ? 1 : 0;
    if (face[u]) ++rep.facing_count;
  }
  std::vector<uint8_t> pose_set(static_cast<size_t>(n), 0), expr_set(static_cast<size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    // Widens by two frames, so a bad frame 10 marks 8 to 12. A turned head marks the expression
    // alone and its pose is kept; a marked pose marks the expression as well.
    for (int j = std::max(0, i - 2); j <= std::min(n - 1, i + 2); ++j) {
      if (bad[static_cast<size_t>(j)]) pose_set[static_cast<size_t>(i)] = 1;
      if (face[static_cast<size_t>(j)]) expr_set[static_cast<size_t>(i)] = 1;
    }
    if (pose_set[static_cast<size_t>(i)]) expr_set[static_cast<size_t>(i)] = 1;
  }
  // Filled in ascending order, as neighbours requires. Every expression anchor is also a pose
  // anchor, since expr_set contains pose_set.
  std::vector<int> pose_anchor, expr_anchor;
  for (int i = 0; i < n; ++i) {
    if (!solved[static_cast<size_t>(i)]) continue;
    if (!pose_set[static_cast<size_t>(i)]) pose_anchor.push_back(i);
    if (!expr_set[static_cast<size_t>(i)]) expr_anchor.push_back(i);
  }
  if (pose_anchor.size() < 2) {
    if (log) log("[badframes] fewer than 2 good frames - left as solved");
    return rep;
  }
  const long gap = config.max_gap;
  for (int i = 0; i < n; ++i) {
    if (!pose_set[static_cast<size_t>(i)]) continue;
    int prev, next;
    neighbours(pose_anchor, i, prev, next);
    SolveFrame& f = frames[static_cast<size_t>(i)];
    const bool was_solved = f.solved;
    // Counts the frames between the anchors, widened ones included: anchors 7 and 13 span five
    // frames, and frame 10 sits at u = 0.5.
    if (prev >= 0 && next >= 0 && static_cast<long>(next) - prev - 1 <= gap) {
      // An unsolved frame starts from the earlier anchor, so fields not interpolated below, such
      // as the expression, hold that anchor's values. A solved frame keeps its own.
      if (!was_solved) f.result = res(prev);
      const double u = static_cast<double>(i - prev) / (next - prev);
      const FrameResult &a = res(prev), &b = res(next);
      f.result.R = quat_rotation(quat_slerp(rotation_quat(a.R), rotation_quat(b.R), u));
      for (int c = 0; c < 3; ++c) {
        f.result.t[static_cast<size_t>(c)] = (1.0 - u) * a.t[static_cast<size_t>(c)] + u * b.t[static_cast<size_t>(c)];
        f.result.neck_t[static_cast<size_t>(c)] =
            (1.0 - u) * a.neck_t[static_cast<size_t>(c)] + u * b.neck_t[static_cast<size_t>(c)];
      }
      const size_t J = std::min(a.joints.size(), b.joints.size());
      if (f.result.joints.size() < J) f.result.joints.resize(J, 0.0);
      // Joint values are blended component by component, not by slerp; entries beyond the shorter
      // list keep what they had.
      for (size_t k = 0; k < J; ++k) f.result.joints[k] = (1.0 - u) * a.joints[k] + u * b.joints[k];
    } else if ((prev >= 0) != (next >= 0) && std::abs(static_cast<long>((prev >= 0 ? prev : next)) - i) <= gap) {
      const int anchor = prev >= 0 ? prev : next;
      std::vector<double> keep;
      if (was_solved) keep = f.result.expression;
      f.result = res(anchor);
      if (was_solved) f.result.expression = std::move(keep);
    } else {
      // Too far from an anchor: the pose stays as solved, and an unsolved frame stays unsolved.
      continue;
    }
    if (!was_solved) {
      ++rep.gaps_filled;
      f.solved = true;
    }
    rep.pose_filled[static_cast<size_t>(i)] = 1;
    ++rep.pose_filled_count;
  }

  auto hold = [&](int i) {
    rep.expr_held[static_cast<size_t>(i)] = 1;
    ++rep.expr_held_count;
  };
  auto crossfade = [&](std::vector<double>& e, const std::vector<double>& ep, const std::vector<double>& en, double x) {
    const double w = smoothstep01(x);
    const size_t K = std::min(ep.size(), en.size());
    if (e.size() < K) e.resize(K, 0.0);
    for (size_t k = 0; k < K; ++k) e[k] = (1.0 - w) * ep[k] + w * en[k];
  };
  // Without a single expression anchor, all solved frames get the same median expression,
  // including those filled above. The median is finished before the first one is overwritten.
  if (expr_anchor.empty()) {
    std::vector<const std::vector<double>*> all;
    for (const SolveFrame& f : frames)
      if (f.solved) all.push_back(&f.result.expression);
    const std::vector<double> M = coefficient_median(all);
    if (!M.empty())
      for (int i = 0; i < n; ++i)
        if (frames[static_cast<size_t>(i)].solved) {
          frames[static_cast<size_t>(i)].result.expression = M;
          hold(i);
        }
  } else {
    std::vector<const std::vector<double>*> anchors;
    for (int a : expr_anchor) anchors.push_back(&res(a).expression);
    const std::vector<double> M = coefficient_median(anchors);
    for (int i = 0; i < n; ++i) {
      // Frames the pose pass could not fill are passed over.
      if (!expr_set[static_cast<size_t>(i)] || !frames[static_cast<size_t>(i)].solved) continue;
      int prev, next;
      neighbours(expr_anchor, i, prev, next);
      std::vector<double>& e = frames[static_cast<size_t>(i)].result.expression;
      if (prev >= 0 && next >= 0 && next - prev <= 25) {
        // Holds the earlier expression for three quarters of the span and fades to the next one in
        // the last quarter. Between 0 and 20, frame 15 is still pure prev, while frame 18 gives x
        // = 0.6 and a weight of 0.648 for next.
        crossfade(e, res(prev).expression, res(next).expression,
                  4.0 * (static_cast<double>(i - prev) / (next - prev) - 0.75));
      } else if (M.empty()) {
        if (prev >= 0 && next >= 0)
          crossfade(e, res(prev).expression, res(next).expression,
                    4.0 * (static_cast<double>(i - prev) / (next - prev) - 0.75));
        else if (prev >= 0 || next >= 0)
          e = res(prev >= 0 ? prev : next).expression;
        else
          continue;
      } else {
        // Over a long span the expression eases from prev to the median in 12 frames, rests there,
        // and eases to next in the last 12. With anchors 0 and 40, frame 6 is half prev and half
        // median, and frame 20 is pure median. A missing side gets weight 1, which leaves the
        // median in its place.
        const double w_in = prev < 0 ? 1.0 : smoothstep01((i - prev) / 12.0);
        const double w_out = next < 0 ? 1.0 : smoothstep01((next - i) / 12.0);
        const int bi = prev >= 0 ? prev : next, oi = next >= 0 ? next : prev;
        if (bi < 0 || oi < 0) continue;  // anchors exist, so one side always does
        const std::vector<double>& base = res(bi).expression;
        const std::vector<double>& other = res(oi).expression;
        const size_t K1 = std::min(base.size(), M.size());
        std::vector<double> tmp(K1);
        for (size_t k = 0; k < K1; ++k) tmp[k] = (1.0 - w_in) * base[k] + w_in * M[k];
        const size_t K2 = std::min(other.size(), tmp.size());
        if (e.size() < K2) e.resize(K2, 0.0);
        for (size_t k = 0; k < K2; ++k) e[k] = (1.0 - w_out) * other[k] + w_out * tmp[k];
      }
      hold(i);
    }
  }
  if (log) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "[badframes] %d frames: pose interpolated on %d (%d solve jumps, %d unsolved gaps filled); "
                  "expression held on %d (%d frames facing > %.0f deg from camera keep their pose)",
                  n, rep.pose_filled_count, rep.jump_count, rep.gaps_filled, rep.expr_held_count, rep.facing_count,
                  config.facing_deg);
    log(line);
  }
  return rep;
}

}  // namespace kx2
