/*
 * Turns the shoulder key points into a rotation track for the body and, with the root pin on,
 * rewrites solved frames as that body rotation times a neck joint that restores the head pose. The
 * neck joint is first folded into the head rotation, so later steps can read result.R as the full
 * head orientation. Shoulder lines are then filtered against the head, given a common direction by
 * vote, and turned into smoothed roll, midpoint and yaw tracks that share the obs flags. The order
 * matters: the sign of a line means "facing away" only after the vote, and the calibration needs
 * the finished rotations and the translations from before the rewrite.
 */
#include "solve/sequence/body_pin.h"

#include "solve/kx2_sil_contain.h"
#include "model/rotation.h"
#include "solve/sequence/repair_frames.h"
#include "solve/sequence/teeth_back.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kx2 {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = 180.0 / kPi;

using Mat3 = Eigen::Matrix3d;
using Vec3 = Eigen::Vector3d;
using Vec2 = Eigen::Vector2d;

Mat3 Rz(double t) {
  Mat3 m;
  m << std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1;
  return m;
}

// Turns the x axis to (cos d, 0, sin d), so it adds d to an angle measured as atan2(z, x). The yaw
// code measures its angles that way; the opposite sign here would turn the body the wrong way.
Mat3 Yrot(double d) {
  Mat3 m;
  m << std::cos(d), 0, -std::sin(d), 0, 1, 0, std::sin(d), 0, std::cos(d);
  return m;
}

// The early return matters for infinity, which would never leave the loops because subtracting a
// turn does not change it.
double wrap_pi(double a) {
  if (!std::isfinite(a)) return a;
  while (a > kPi) a -= 2 * kPi;
  while (a < -kPi) a += 2 * kPi;
  return a;
}

// Wraps modulo half a turn, for lines without a direction: a line at 100 degrees is the same line
// as one at -80.
double wrap_half_pi(double a) {
  if (!std::isfinite(a)) return a;
  while (a > kPi / 2) a -= kPi;
  while (a < -kPi / 2) a += kPi;
  return a;
}

double sgn(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

Mat3 mat(const std::array<double, 9>& a) { return rotation_from_row_major(a); }

std::array<double, 9> arr(const Mat3& m) {
  std::array<double, 9> a{};
  rotation_to_row_major(m, a);
  return a;
}

// The neck is joint 1, three values at indices 3 to 5, so six values must exist before neck_rotvec
// may read them.
bool has_neck(const SolveFrame& f) { return f.solved && f.result.joints.size() >= 6; }

Vec3 neck_rotvec(const FrameResult& r) { return Vec3(r.joints[3], r.joints[4], r.joints[5]); }

// 95th-percentile shoulder length over the flagged frames (0 without any).
double p95(const std::vector<double>& lengths) {
  // Picks an existing length by rank without interpolating: of 11 lengths it takes index
  // floor(9.5) = 9, the second longest, so one stray long line does not set the reference. With
  // two lengths it returns the shorter.
  if (lengths.empty()) return 0.0;
  std::vector<double> v = lengths;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::floor(0.95 * static_cast<double>(v.size() - 1)))];
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  // Text beyond 1023 characters is cut off, so a longer message loses its end but cannot overrun
  // the buffer.
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

double rms_step(const std::vector<double>& v) {
  if (v.size() < 2) return 0.0;
  double s = 0.0;
  for (size_t i = 1; i < v.size(); ++i) s += (v[i] - v[i - 1]) * (v[i] - v[i - 1]);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

// Image positions of the frame's head with its full posing (teeth pushed back).
Eigen::MatrixXd project_head(const VezModel& model, const FrameResult& f, const std::vector<double>& identity) {
  VezModel::MatX3d v = frame_model_vertices(model, f, identity);
  apply_teeth_back(model, v, f.teeth_back_mm);
  // Vertices are rows, hence the transposed rotation on the right. The projection then gets the
  // identity because the head rotation is already applied.
  const Eigen::MatrixXd cam = v * mat(f.R).transpose();
  return project_weak_persp(cam, Mat3::Identity(), f.t.data());
}

}  // namespace

// Works in two passes: valid entries become a normalised Gaussian mean of the valid entries around
// them, then gaps are filled from those smoothed values. The result goes to a separate buffer so
// that the first pass reads raw input throughout. With no valid entry the track is all zeros, and
// values leaves with n entries whatever its size was before.
void body_smooth_track(std::vector<double>& values, const std::vector<uint8_t>& valid, int n, double sigma) {
  std::vector<double> out(static_cast<size_t>(std::max(n, 0)), 0.0);
  auto ok = [&](int i) { return static_cast<size_t>(i) < valid.size() && valid[static_cast<size_t>(i)]; };
  auto val = [&](int i) { return static_cast<size_t>(i) < values.size() ? values[static_cast<size_t>(i)] : 0.0; };
  for (int i = 0; i < n; ++i) {
    if (!ok(i)) continue;
    double r = val(i);
    if (sigma > 0) {
      // The window reaches three sigma to each side; the 1e6 bound keeps the conversion to int in
      // range for a huge sigma.
      const int rad = static_cast<int>(std::min(std::ceil(3.0 * sigma), 1e6));
      double sw = 0.0, sv = 0.0;
      for (int j = std::max(0, i - rad); j <= std::min(n - 1, i + rad); ++j) {
        if (!ok(j)) continue;
        const double w = std::exp(-0.5 * ((j - i) / sigma) * ((j - i) / sigma));
        sw += w;
        sv += w * val(j);
      }
      if (sw != 0.0) r = sv / sw;
    }
    out[static_cast<size_t>(i)] = r;
  }
  int prev = -1;
  for (int i = 0; i < n; ++i) {
    if (ok(i)) {
      prev = i;
      continue;
    }
    int next = i + 1;
    while (next < n && !ok(next)) ++next;
    if (next >= n) next = -1;
    // A gap between two valid frames is linear: with 2 at frame 4 and 5 at frame 7, frame 5 has u
    // = 1/3 and gets 3. Gaps at either end hold the nearest valid value.
    if (prev >= 0 && next >= 0) {
      const double u = static_cast<double>(i - prev) / (next - prev);
      out[static_cast<size_t>(i)] = (1 - u) * out[static_cast<size_t>(prev)] + u * out[static_cast<size_t>(next)];
    } else if (prev >= 0) {
      out[static_cast<size_t>(i)] = out[static_cast<size_t>(prev)];
    } else if (next >= 0) {
      out[static_cast<size_t>(i)] = out[static_cast<size_t>(next)];
    }
  }
  values = std::move(out);
}

// The return value says only whether frames were re-expressed. It is false when a body track was
// built without the root pin, so a caller must look at body_valid to know whether rotations exist.
// The neck fold of step 1 changes the solved frames on the false paths too.
bool apply_body_pin(int32_t n_in, std::vector<SolveFrame>& frames, const std::vector<double>& identity,
                    const VezModel& model, const std::vector<uint8_t>& shelf_mask,
                    const std::vector<std::vector<float>>& body_points, const std::vector<uint8_t>& body_observed,
                    const BodyPinConfig& cfg, std::vector<std::array<double, 9>>& body_rotations,
                    std::vector<uint8_t>& body_valid, const SequenceLog& log) {
  auto say = [&](const std::string& s) {
    if (log) log(s);
  };
  // The per-frame vectors are read only where they exist.
  const int n = std::max(0, std::min<int>(n_in, static_cast<int>(frames.size())));
  // Flips y and z, which is a half turn about x and so still a proper rotation. It is the body's
  // orientation at zero roll and zero added yaw.
  const Mat3 C = Vec3(1.0, -1.0, -1.0).asDiagonal();
  const Eigen::VectorXf idf = Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size())).cast<float>();
  // The pivot of the neck joint for this identity, in bind pose. It stays at the origin when the
  // model has fewer than two joints.
  Vec3 p = Vec3::Zero();
  if (model.template_joints.rows() >= 2) {
    const Eigen::MatrixXf jb = model.joint_positions_bind(idf);
    if (jb.rows() >= 2 && jb.cols() >= 3) p = jb.row(1).transpose().cast<double>();
  }

  // 1. The neck joint folds into the head rotation; the image stays put.
  bool any = false;
  for (int i = 0; i < n; ++i) {
    SolveFrame& f = frames[static_cast<size_t>(i)];
    if (!has_neck(f)) continue;
    any = true;
    FrameResult& r = f.result;
    const Mat3 R = mat(r.R), Rj = rodrigues(neck_rotvec(r));
    // The joint maps a head point x to Rj * x + d, so the camera sees R * Rj * x + R * d. The
    // first part becomes the new rotation. The x and y of the second, times the scale, go into the
    // offset; its depth is dropped because weak perspective does not show it.
    const Vec3 d = Vec3(r.neck_t[0], r.neck_t[1], r.neck_t[2]) + p - Rj * p;
    const Vec3 Rd = R * d;
    r.t[0] += r.t[2] * Rd.x();
    r.t[1] += r.t[2] * Rd.y();
    r.R = arr(R * Rj);
    r.joints[3] = r.joints[4] = r.joints[5] = 0.0;
    r.neck_t = {0.0, 0.0, 0.0};
  }
  if (!any) {
    say("apply_body_pin: no solved frame - nothing to do");
    return false;
  }
  // Set before the shoulder checks, so that a run without shoulders leaves identity rotations
  // marked invalid rather than old contents.
  body_rotations.assign(static_cast<size_t>(n), arr(Mat3::Identity()));
  body_valid.assign(static_cast<size_t>(n), 0);

  // 4. Model shoulder axis and centre from the shelf.
  Vec3 a(1.0, 0.0, 0.0), c = Vec3::Zero();
  {
    // The axis runs between the means of the lowest and highest quarter of the masked vertices,
    // sorted by x; the centre lies halfway between those means. With 40 vertices each end averages
    // 10. Fewer than 8, or ends that coincide, keep the x axis and the origin.
    const VezModel::MatX3d V = model.posed_vertices(
        Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size())),
        Eigen::VectorXd::Zero(kVezExpression));
    std::vector<std::pair<double, int>> xs;
    for (size_t j = 0; j < shelf_mask.size() && static_cast<Eigen::Index>(j) < V.rows(); ++j)
      if (shelf_mask[j]) xs.push_back({V(static_cast<Eigen::Index>(j), 0), static_cast<int>(j)});
    std::sort(xs.begin(), xs.end());
    if (xs.size() >= 8) {
      const size_t q = xs.size() / 4;
      Vec3 L = Vec3::Zero(), H = Vec3::Zero();
      for (size_t k = 0; k < q; ++k) {
        L += V.row(xs[k].second).transpose();
        H += V.row(xs[xs.size() - 1 - k].second).transpose();
      }
      if ((H - L).norm() > 1e-9 && (H - L).allFinite()) {
        a = (H - L).normalized();
        c = (H + L) / (2.0 * static_cast<double>(q));
      }
    }
  }

  // Observed: a flag, a full key-point vector and finite shoulders.
  std::vector<uint8_t> obs(static_cast<size_t>(n), 0);
  std::vector<Vec2> sv(static_cast<size_t>(n), Vec2::Zero()), mid(static_cast<size_t>(n), Vec2::Zero());
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    // Index 13 is the last one read, hence the minimum of 14 floats. Frames that fail here keep
    // zero vectors, which the later loops skip through obs.
    if (u >= body_observed.size() || !body_observed[u] || u >= body_points.size() || body_points[u].size() < 14) continue;
    const std::vector<float>& b = body_points[u];
    const Vec2 p5(b[10], b[11]), p6(b[12], b[13]);
    if (!p5.allFinite() || !p6.allFinite()) continue;
    obs[u] = 1;
    sv[u] = p6 - p5;
    mid[u] = 0.5 * (p5 + p6);
  }
  auto lengths = [&] {
    std::vector<double> l;
    for (int i = 0; i < n; ++i)
      if (obs[static_cast<size_t>(i)]) l.push_back(sv[static_cast<size_t>(i)].norm());
    return l;
  };
  // Model shoulder axis as the head would carry it, in camera space. It relies on the neck having
  // been folded into R and is meaningful for solved frames only.
  auto head_axis = [&](int i) { return Vec3(mat(frames[static_cast<size_t>(i)].result.R) * a); };

  // 5. Shoulder lines that disagree with the head.
  const double W0 = p95(lengths());
  if (W0 > 1.0) {
    int rejected = 0;
    for (int i = 0; i < n; ++i) {
      const size_t u = static_cast<size_t>(i);
      if (!obs[u] || !has_neck(frames[u])) continue;
      const Vec3 h3 = head_axis(i);
      Vec2 h(h3.x(), h3.y()), s = sv[u];
      const double hl = h.norm(), sl = s.norm();
      bool reject = false;
      // hl is the part of the unit axis that lies in the image plane. Below 0.45 the head is
      // turned far to the side, so a line longer than 65% of the reference does not fit it.
      // Between 0.45 and 0.55 neither test applies.
      if (hl < 0.45 && sl > 0.65 * W0) {
        reject = true;
      } else if (hl > 0.55 && sl > 0.35 * W0) {
        // Both directions are brought to x >= 0 because left and right are not settled yet. A line
        // at 170 degrees becomes -10; against a head axis at 5 degrees it differs by 15 and is
        // kept. The limit is 35 degrees.
        if (s.x() < 0) s = -s;
        if (h.x() < 0) h = -h;
        const double d = wrap_half_pi(std::atan2(s.y(), s.x()) - std::atan2(h.y(), h.x()));
        reject = std::abs(d) > 0.6108652381980153;
      }
      if (reject) {
        obs[u] = 0;
        ++rejected;
      }
    }
    if (rejected)
      say(fmt("run_sapiens_only_pipeline: %d shoulder lines disagreed with the head (arm or partner) - interpolated",
              rejected));
  }

  // 6. Handedness vote.
  int vote = 0;
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (!obs[u] || !frames[u].solved) continue;
    const Vec3 h = head_axis(i);
    // Each solved frame with a surviving line has one vote, whatever the line's length: +1 when it
    // runs along the head's axis, -1 when it runs against it.
    vote += static_cast<int>(sgn(h.x() * sv[u].x() + h.y() * sv[u].y()));
  }
  say(fmt("run_sapiens_only_pipeline: shoulder track ON - model axis (%.3f,%.3f,%.3f), handedness vote %+d (%s)", a.x(),
          a.y(), a.z(), vote, vote < 0 ? "R->L" : "L->R"));
  // All lines flip together, never single frames. A line that still points to negative x
  // afterwards is read below as a body facing away, so per-frame flips would destroy that signal.
  // A tie keeps the order.
  if (vote < 0)
    for (Vec2& s : sv) s = -s;

  // 7. Roll track.
  const Vec3 m = C * a;
  // The rest angle of the model axis in the image is the zero of the roll. When the axis has too
  // little x for a stable angle, the first usable line supplies the zero instead.
  bool have_angle0 = std::abs(m.x()) >= 0.3;
  double angle0 = have_angle0 ? std::atan2(sgn(m.x()) * m.y(), std::abs(m.x())) : 0.0;
  // Measured again because the rejected lines no longer count.
  const double W0b = p95(lengths());
  std::vector<double> roll(static_cast<size_t>(n), 0.0);
  std::vector<uint8_t> has_roll(static_cast<size_t>(n), 0);
  int observed = 0, short_lines = 0;
  bool first = true;
  double prev_roll = 0.0;
  for (int i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    if (!obs[u]) continue;
    ++observed;
    const Vec2 s = sv[u];
    // A strongly foreshortened line gives an unreliable direction. With a reference of 200 px,
    // lines under 60 px get no roll, though they still count as observed for the midpoint and yaw.
    if (s.norm() < 0.3 * W0b) {
      ++short_lines;
      continue;
    }
    const double sx = s.x() >= 0 ? 1.0 : -1.0;
    // Folds the direction into the right half plane: (-100, 20) gives about -11 degrees. Straight
    // down and straight up are the same line, so -90 is written as 90.
    double ang = std::atan2(sx * s.y(), std::abs(s.x()));
    if (ang <= -kPi / 2) ang = kPi / 2;
    if (!have_angle0) {
      angle0 = ang;
      have_angle0 = true;
    }
    double r = ang - angle0;
    // Picks the half-turn equivalent closest to the previous roll. After 85 degrees, a reading of
    // -88 becomes 92, so the track does not jump when the line passes vertical.
    if (!first) r = prev_roll + wrap_half_pi(r - prev_roll);
    first = false;
    prev_roll = r;
    roll[u] = r;
    has_roll[u] = 1;
  }
  if (short_lines)
    say(fmt("run_sapiens_only_pipeline: shoulder line W0 %.0f px; %d/%d observed frames too foreshortened for a roll "
            "(< 0.3 W0) - interpolated",
            W0b, short_lines, observed));
  if (observed == 0) {
    say("run_sapiens_only_pipeline: shoulder track off - RTMPose never saw both shoulders");
    return false;
  }
  if (first)
    for (int i = 0; i < n; ++i)
      if (obs[static_cast<size_t>(i)]) has_roll[static_cast<size_t>(i)] = 1;
  body_smooth_track(roll, has_roll, n, cfg.smooth_sigma);

  // 8. Shoulder midpoints.
  std::vector<double> mx(static_cast<size_t>(n)), my(static_cast<size_t>(n));
  // Unobserved frames carry a zero midpoint here; the mask keeps it out of the averages and the
  // gap fill replaces it.
  for (int i = 0; i < n; ++i) {
    mx[static_cast<size_t>(i)] = mid[static_cast<size_t>(i)].x();
    my[static_cast<size_t>(i)] = mid[static_cast<size_t>(i)].y();
  }
  body_smooth_track(mx, obs, n, cfg.smooth_sigma);
  body_smooth_track(my, obs, n, cfg.smooth_sigma);

  // 9. Roll-only body rotation.
  std::vector<Mat3> B(static_cast<size_t>(n));
  // Every frame gets a rotation, unsolved ones included, since the smoothed roll has no gaps. The
  // root pin may replace these with versions that include yaw.
  for (int i = 0; i < n; ++i) {
    B[static_cast<size_t>(i)] = Rz(roll[static_cast<size_t>(i)]) * C;
    body_rotations[static_cast<size_t>(i)] = arr(B[static_cast<size_t>(i)]);
    body_valid[static_cast<size_t>(i)] = 1;
  }
  say(fmt("run_sapiens_only_pipeline: body track: %d/%d frames observed, all %d filled; pinned to the first identity "
          "keyframe's R, roll-only; frame-to-frame roll change RMS %.3f deg; %s",
          observed, n, n, rms_step(roll) * kDeg,
          cfg.root_pin ? "ROOT PIN - finished frames re-expressed as body R x head joint (closed form)"
                       : "render splice only - the face solve's own R is untouched"));
  if (!cfg.root_pin) return false;

  // ---- root pin: yaw, clamp, shoulder placement, closed-form re-expression ----
  std::vector<int32_t> sil;
  // These vertices serve only the self-check; when they are not ready, the check is skipped and
  // the pin still runs.
  if (sil_head_ready()) sil = sil_head_vertices();

  std::vector<double> yaw(static_cast<size_t>(n), 0.0);
  std::vector<uint8_t> has_yaw(static_cast<size_t>(n), 0);
  int away = 0, from_head = 0, from_cont = 0, clamps = 0, disagreed = 0;
  if (W0b > 0) {
    bool have_prev = false;
    double prev = 0.0;
    for (int i = 0; i < n; ++i) {
      const size_t u = static_cast<size_t>(i);
      if (!obs[u] || !frames[u].solved) continue;
      // The sign records swapped shoulders, the length how far the line is foreshortened. Their
      // ratio to the reference gives the turn through acos.
      const double L = sv[u].x() < 0 ? -sv[u].norm() : sv[u].norm();
      const double r = L / W0b;
      const bool faces_away = std::clamp(r, -1.0, 1.0) < 0;
      const double alen = std::min(std::abs(r), 1.0);
      // The arc cosine is very steep near full length, so small length noise would look like a
      // turn. The smooth step damps it: at 0.98 of the reference, acos gives 11.5 degrees but only
      // about 0.6 remain. From 0.85 downwards the full angle is used.
      const double uu = std::clamp((1.0 - alen) / 0.15, 0.0, 1.0);
      double mag = std::acos(alen) * (uu * uu * (3.0 - 2.0 * uu));
      if (faces_away) mag = kPi - mag;
      const Vec3 h = head_axis(i);
      double y;
      // The length alone cannot tell a left turn from a right one. The depth of the head's axis
      // decides when it is clear, otherwise the choice nearer to the previous yaw. With no
      // previous yaw, even a weak head depth decides.
      if (std::abs(h.z()) > 0.3) {
        y = h.z() > 0 ? mag : -mag;
        ++from_head;
      } else if (have_prev) {
        y = std::abs(wrap_pi(mag - prev)) <= std::abs(wrap_pi(-mag - prev)) ? mag : -mag;
        ++from_cont;
      } else {
        y = h.z() >= 0 ? mag : -mag;
      }
      const double head_yaw = std::atan2(h.z(), h.x());
      // The body stays within 70 degrees of the head: with the head at 10 and a reading of 100,
      // the yaw becomes 80. d keeps the difference from before the clamp, which the next test
      // relies on.
      const double d = wrap_pi(y - head_yaw);
      const double lim = 1.2217304763960306;
      if (d > lim) {
        y = head_yaw + lim;
        ++clamps;
      } else if (d < -lim) {
        y = head_yaw - lim;
        ++clamps;
      }
      if (faces_away) ++away;
      // A short line more than 25 degrees off the head is left for interpolation and does not
      // become the new previous yaw. The clamp above therefore shapes the track only for lines of
      // at least 0.85 of the reference.
      if (alen < 0.85 && std::abs(d) > 0.4363323129985824) {
        ++disagreed;
        continue;
      }
      // Yaw is unwrapped by full turns, unlike roll, because front and back are distinct here.
      if (have_prev) y = prev + wrap_pi(y - prev);
      yaw[u] = y;
      has_yaw[u] = 1;
      prev = y;
      have_prev = true;
    }
  }
  if (std::any_of(has_yaw.begin(), has_yaw.end(), [](uint8_t v) { return v != 0; })) {
    // Three times the width used for roll, so brief yaw changes are flattened more. Afterwards
    // frames without a reading have a value too.
    body_smooth_track(yaw, has_yaw, n, 3.0 * cfg.smooth_sigma);
    const Vec3 ca = C * a;
    const double yaw0 = std::atan2(ca.z(), ca.x());
    double dmin = 1e300, dmax = -1e300;
    for (int i = 0; i < n; ++i) {
      const size_t u = static_cast<size_t>(i);
      const double d = yaw[u] - yaw0;
      dmin = std::min(dmin, d);
      dmax = std::max(dmax, d);
      // yaw is absolute, so the model axis's own angle is subtracted first; turning by the rest
      // lands the axis at yaw. Yaw is applied before roll, which keeps the roll a rotation in the
      // image plane.
      B[u] = Rz(roll[u]) * Yrot(d) * C;
      body_rotations[u] = arr(B[u]);
    }
    say(fmt("run_sapiens_only_pipeline: body yaw: W0 %.0f px; yaw %+.0f..%+.0f deg (absolute, model axis at %+.0f deg "
            "under the reference R); %d frames facing away (L/R swapped); sign from the head on %d frames, from "
            "continuity on %d; neck-twist clamp on %d; %d short lines disagreed with the head and were interpolated; "
            "frame-to-frame yaw change RMS %.2f deg",
            W0b, (yaw0 + dmin) * kDeg, (yaw0 + dmax) * kDeg, yaw0 * kDeg, away, from_head, from_cont, clamps, disagreed,
            rms_step(yaw) * kDeg));
  }

  // 4. Shoulder calibration.
  int k = -1;
  Vec3 o = Vec3::Zero();
  if (cfg.shoulder_placed) {
    double best = -1.0;
    // Looks for the longest shoulder line, first among bodies within about 72 degrees of the
    // front, where B(2,2) is -cos of the added yaw. Only if none qualifies does the second pass
    // accept any orientation. On equal lengths the earlier frame stays.
    for (int pass = 0; pass < 2 && k < 0; ++pass)
      for (int i = 0; i < n; ++i) {
        const size_t u = static_cast<size_t>(i);
        if (!obs[u] || !has_neck(frames[u])) continue;
        if (pass == 0 && !(B[u](2, 2) < -0.3)) continue;
        if (sv[u].norm() > best) {
          best = sv[u].norm();
          k = i;
        }
      }
    if (k >= 0) {
      const FrameResult& r = frames[static_cast<size_t>(k)].result;
      const double s = r.t[2];
      if (s > 1e-9) {
        const Mat3 Rk = mat(r.R), Bk = B[static_cast<size_t>(k)];
        // Predicts where the shelf centre would appear if the body took rotation Bk while the neck
        // pivot stayed put. The gap to the smoothed midpoint, divided by the scale and turned into
        // body axes, becomes the offset o. Unless the neck cap moves the body, both placements
        // then agree at frame k.
        const Vec3 pr = s * ((Rk - Bk) * p) + s * (Bk * c);
        const Vec2 pred(r.t[0] + pr.x(), r.t[1] + pr.y());
        const Vec2 D = (Vec2(mx[static_cast<size_t>(k)], my[static_cast<size_t>(k)]) - pred) / s;
        o = Bk.transpose() * Vec3(D.x(), D.y(), 0.0);
      }
    }
  }
  // With the neck translation held at zero nothing could bring the head back
  // after a shoulder placement, so a VEZ-only pin keeps the head-derived offset.
  const bool placement = cfg.shoulder_placed && k >= 0 && !cfg.vez_only;

  // 5. Re-expression.
  const double cap = kPi * cfg.neck_cap_deg / 180.0;
  int count = 0, ignored = 0, capped = 0;
  double sum_move = 0.0, max_move = 0.0, max_neck = 0.0, worst_before = 0.0, worst_after = 0.0, worst_check = 0.0;
  std::string checked;
  for (int i = 0; i < n; ++i) {
    SolveFrame& f = frames[static_cast<size_t>(i)];
    if (!has_neck(f)) continue;
    FrameResult& r = f.result;
    const Mat3 R = mat(r.R);
    const Mat3 H = R * rodrigues(neck_rotvec(r));
    Mat3 Bi = B[static_cast<size_t>(i)];
    const double s = r.t[2];
    if (cfg.neck_cap_deg > 0) {
      const double th = logmap(Bi.transpose() * H).norm();
      if (th > cap && th > 1e-8) {
        // Turns the body towards the head just far enough: at 60 degrees with a cap of 40 the
        // fraction is 1/3, which moves it 20 and leaves 40. Only the local copy moves;
        // body_rotations keeps the track as built.
        Bi = mat(quat_rotation(quat_slerp(rotation_quat(arr(Bi)), rotation_quat(arr(H)), (th - cap) / th)));
        ++capped;
        worst_before = std::max(worst_before, th * kDeg);
        worst_after = std::max(worst_after, logmap(Bi.transpose() * H).norm() * kDeg);
      }
    }
    // The rotation from body to head, so that Bi times this joint gives H again.
    const Vec3 v = logmap(Bi.transpose() * H);
    // Moves the offset so that the neck pivot p projects to the same pixel under Bi as it did
    // under R.
    const Vec3 tbp = s * ((R - Bi) * p);
    const Vec2 tb(r.t[0] + tbp.x(), r.t[1] + tbp.y());
    Vec2 tbody = tb;
    if (placement) {
      const Vec3 q = s * (Bi * (c + o));
      const Vec2 ts(mx[static_cast<size_t>(i)] - q.x(), my[static_cast<size_t>(i)] - q.y());
      // The two placements may differ by 0.025 model units; at a scale of 2000 that is 50 px.
      // Beyond it the head-derived offset stays, since the neck translation would have to bridge
      // the gap.
      if ((ts - tb).norm() > 0.025 * s) {
        ++ignored;
      } else {
        tbody = ts;
      }
    }
    Vec3 nt = Vec3::Zero();
    // Solved from the condition that the head projects as before despite the new rotation and
    // offset. When the offset is tb, only a shift along camera depth remains, which the projection
    // does not show. That is why zero also reproduces the image for a VEZ-only pin.
    if (s > 1e-9 && !cfg.vez_only)
      nt = Bi.transpose() * (R * p + Vec3((r.t[0] - tbody.x()) / s, (r.t[1] - tbody.y()) / s, 0.0)) - p;
    const bool check = !sil.empty() && (count == 0 || count == 50 || count == 100);
    Eigen::MatrixXd before;
    // Must be taken before the pose is overwritten below. The check covers the 1st, 51st and 101st
    // re-expressed frame, not those frame numbers.
    if (check) before = project_head(model, r, identity);
    r.R = arr(Bi);
    r.joints[3] = v.x();
    r.joints[4] = v.y();
    r.joints[5] = v.z();
    r.t[0] = tbody.x();
    r.t[1] = tbody.y();
    r.neck_t = {nt.x(), nt.y(), nt.z()};
    ++count;
    const double mv = (tbody - tb).norm();
    sum_move += mv;
    max_move = std::max(max_move, mv);
    max_neck = std::max(max_neck, nt.norm() * s);
    if (check) {
      const Eigen::MatrixXd after = project_head(model, r, identity);
      std::vector<double> deltas;
      double ylo = 1e300, yhi = -1e300, worst_y = 0.0, worst = -1.0;
      for (int32_t vi : sil) {
        if (vi < 0 || vi >= before.rows()) continue;
        const double d = (after.row(vi) - before.row(vi)).norm();
        deltas.push_back(d);
        ylo = std::min(ylo, before(vi, 1));
        yhi = std::max(yhi, before(vi, 1));
        if (d > worst) {
          worst = d;
          worst_y = before(vi, 1);
        }
      }
      if (!deltas.empty()) {
        std::sort(deltas.begin(), deltas.end());
        const size_t M = deltas.size();
        const int above = static_cast<int>(std::count_if(deltas.begin(), deltas.end(), [](double d) { return d > 2.0; }));
        // Image y grows downwards, so the smallest y is the top of the head and 0% means there.
        const double pct = yhi > ylo ? 100.0 * (worst_y - ylo) / (yhi - ylo) : 0.0;
        say(fmt("[diag] body pin self-check f%d: head-vertex delta p50 %.3f p90 %.3f max %.2f px; %d/%zu > 2 px; worst "
                "at y=%.0f (head spans y %.0f..%.0f, so %.0f%% down from the top)",
                i, deltas[static_cast<size_t>(std::floor(0.5 * (M - 1)))],
                deltas[static_cast<size_t>(std::floor(0.9 * (M - 1)))], deltas.back(), above, M, worst_y, ylo, yhi, pct));
        worst_check = std::max(worst_check, deltas.back());
      }
      if (!checked.empty()) checked += ",";
      checked += std::to_string(i);
    }
  }
  say(fmt("run_sapiens_only_pipeline: body pin: %d frames re-expressed as body R x head joint (closed form, no "
          "re-solve); head-vertex reprojection delta between the two parameterisations on frames [%s]: %.4f px max "
          "(should be ~0)",
          count, checked.c_str(), worst_check));
  const std::string where = placement ? "ON THE SHOULDERS (RTMPose midpoint, calibrated at frame " + std::to_string(k) + ")"
                                      : std::string("from the head (old form)");
  say(fmt("run_sapiens_only_pipeline: body placement: %s; body t moved off the head-derived placement by mean %.1f / "
          "max %.1f px (shoulder placement ignored on %d frames, it would have stretched the neck); neck translation "
          "(joint 1) up to %.1f px",
          where.c_str(), count ? sum_move / count : 0.0, max_move, ignored, max_neck));
  if (cfg.neck_cap_deg > 0)
    say(fmt("run_sapiens_only_pipeline: neck joint cap %.0f deg: body followed the head on %d frame(s) so the joint "
            "stayed inside the limit; worst head-vs-body joint %.0f -> %.0f deg",
            cfg.neck_cap_deg, capped, worst_before, worst_after));
  return true;
}

}  // namespace kx2
