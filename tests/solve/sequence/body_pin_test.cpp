// Body pin on the synthetic head: shoulder roll and yaw tracks from known
// shoulder lines, and the closed-form re-expression that must leave the head
// where the face solve put it in the image.
#include "solve/sequence/body_pin.h"
#include "solve/sequence/teeth_back.h"
#include "solve/kx2_sil_contain.h"
#include "tests/solve/sequence/npz_writer.h"
#include "tests/solve/solve_test_model.h"

#include <fstream>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using kx2::SolveFrame;
using kx2::VezModel;
using Mat3 = Eigen::Matrix3d;

constexpr double kPi = 3.14159265358979323846;
// Vertices per mesh row: vertex r * kCols + c lies in row r, so row 30 starts at index 7530.
constexpr int kCols = 251;
// Flips y and z, a half turn about x. Its determinant is +1, so it is a proper rotation, and it is
// its own inverse. It takes the y-up template into the image frame, where y points down.
const Mat3 kC = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

// The sine signs are the reverse of the usual y rotation: the z axis goes to (-sin d, 0, cos d).
// Angles about this axis add, Y(a) * Y(b) = Y(a + b), which lets the tests below reason in plain
// degree differences.
Mat3 Y(double d) {
  Mat3 m;
  m << std::cos(d), 0, -std::sin(d), 0, 1, 0, std::sin(d), 0, std::cos(d);
  return m;
}
Mat3 Rz(double t) {
  Mat3 m;
  m << std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1;
  return m;
}

// Neck and shoulder skin below the face mask, as the solve model derives it.
std::vector<uint8_t> shelf(const VezModel& m) {
  const int skin = m.group_index("skin_exterior"), hockey = m.group_index("hockey_mask");
  // If no vertex carried more than half weight in the mask group, this start value would stay and
  // all skin vertices would pass the height test.
  double ymin = 1e30;
  // The minimum has to be complete before the second loop compares against it, hence two passes
  // over the vertices.
  for (int v = 0; v < kx2::kVezVerts; ++v)
    if (m.group_weight(hockey, v) > 0.5f) ymin = std::min(ymin, m.template_verts(v, 1));
  std::vector<uint8_t> s(kx2::kVezVerts, 0);
  for (int v = 0; v < kx2::kVezVerts; ++v)
    s[static_cast<size_t>(v)] = m.group_weight(skin, v) > 0.5f && m.template_verts(v, 1) < ymin;
  return s;
}

SolveFrame frame(const Mat3& R, const std::vector<double>& joints = std::vector<double>(12, 0.0)) {
  SolveFrame f;
  f.solved = true;
  kx2::rotation_to_row_major(R, f.result.R);
  // head_image() reads t as pixel offset x, pixel offset y and pixels per model unit, so one model
  // unit spans 1500 px here.
  f.result.t = {640.0, 300.0, 1500.0};
  f.result.expression.assign(383, 0.0);
  f.result.joints = joints;
  return f;
}

// COCO key points with the shoulders at centre +- half the line; `line` is
// the vector from the left shoulder (5) to the right one (6).
std::vector<float> body(double cx, double cy, double lx, double ly) {
  // 17 points as x, y pairs: point 5 sits at indices 10 and 11, point 6 at 12 and 13. The other
  // points stay at the origin.
  std::vector<float> b(34, 0.f);
  b[10] = static_cast<float>(cx - lx / 2);
  b[11] = static_cast<float>(cy - ly / 2);
  b[12] = static_cast<float>(cx + lx / 2);
  b[13] = static_cast<float>(cy + ly / 2);
  return b;
}

// Image positions of the head skin (rows 30..49, carried by joint 1 alone).
Eigen::MatrixXd head_image(const VezModel& m, const kx2::FrameResult& f) {
  // Must equal the identity that pin() passes; otherwise the images before and after would come
  // from different head shapes.
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  const VezModel::MatX3d v = kx2::frame_model_vertices(m, f, id);
  const Mat3 R = kx2::rotation_from_row_major(f.R);
  Eigen::MatrixXd out(20 * kCols, 2);
  for (int i = 0; i < 20 * kCols; ++i) {
    const Eigen::Vector3d p = R * v.row(30 * kCols + i).transpose();
    // A scaled projection without a perspective divide. p.z() is dropped, so these comparisons
    // cannot notice a head that moved only in depth.
    out(i, 0) = f.t[2] * p.x() + f.t[0];
    out(i, 1) = f.t[2] * p.y() + f.t[1];
  }
  return out;
}

struct PinRun {
  std::vector<std::array<double, 9>> rot;
  std::vector<uint8_t> valid;
  std::vector<std::string> lines;
  bool result = false;
  bool said(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Rewrites `frames` in place, so callers take any reference image before calling. The shelf mask
// is computed on the first call and reused, which relies on solve_model() returning the same model
// each time.
PinRun pin(std::vector<SolveFrame>& frames, const std::vector<std::vector<float>>& pts, const std::vector<uint8_t>& obs,
        const kx2::BodyPinConfig& cfg) {
  const VezModel& m = kx2test::solve_model();
  static const std::vector<uint8_t> s = shelf(m);
  PinRun r;
  r.result = kx2::apply_body_pin(static_cast<int32_t>(frames.size()), frames, std::vector<double>(kx2::kVezIdentity, 0.0),
                                 m, s, pts, obs, cfg, r.rot, r.valid,
                                 [&](const std::string& l) { r.lines.push_back(l); });
  return r;
}

TEST(BodySmoothTrack, FillsGapsLinearlyAndHoldsTheEnds) {
  std::vector<double> v = {9, 1, 9, 9, 3, 9};
  kx2::body_smooth_track(v, {0, 1, 0, 0, 1, 0}, 6, 0.0);
  // Samples 1 and 4 are the valid ones, with values 1 and 3. The gap of three steps rises by 2/3
  // each, giving 5/3 and 7/3, and the ends repeat the nearest valid value. The 9s must leave no
  // trace, and sigma 0 means no smoothing on top.
  const std::vector<double> want = {1, 1, 5.0 / 3, 7.0 / 3, 3, 3};
  for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(v[i], want[i], 1e-12) << i;
  std::vector<double> none = {4, 4};
  kx2::body_smooth_track(none, {0, 0}, 2, 1.0);
  // With no valid sample the track becomes zero instead of keeping its unobserved input.
  EXPECT_EQ(none, (std::vector<double>{0, 0}));
  std::vector<double> g = {0, 0, 3, 0, 0};
  kx2::body_smooth_track(g, {1, 1, 1, 1, 1}, 5, 1.0);
  // Centre value of a normalised Gaussian with sigma 1: weights 1, exp(-0.5) and exp(-2) on both
  // sides sum to about 2.484, so the lone 3 shrinks to about 1.208.
  EXPECT_NEAR(g[2], 3.0 / (1 + 2 * std::exp(-0.5) + 2 * std::exp(-2.0)), 1e-12);
}

TEST(BodyPin, FoldKeepsTheHeadInPlaceAndRollFollowsTheShoulderLine) {
  const VezModel& m = kx2test::solve_model();
  const int n = 12;
  std::vector<SolveFrame> f;
  std::vector<std::vector<float>> pts;
  std::vector<uint8_t> obs;
  // Radians, about 6.9 degrees. The vector from point 5 to point 6 has the raw angle 0.12 - pi,
  // yet the expected pose carries only 0.12, so the half turn must not leak into the roll.
  const double roll = 0.12;
  for (int i = 0; i < n; ++i) {
    f.push_back(frame(kC * kx2::rodrigues(Eigen::Vector3d(0.05, 0.2, 0.0)),
                      {0, 0, 0, 0.1, -0.2, 0.05, 0, 0, 0, 0, 0, 0}));
    // A non-zero neck offset makes the fold absorb a translation as well as the rotation in joints
    // 3 to 5.
    f.back().result.neck_t = {0.001, -0.002, 0.0};
    // Subject facing the camera: the left shoulder is on the image right.
    pts.push_back(body(640, 700, -300 * std::cos(roll), -300 * std::sin(roll)));
    obs.push_back(1);
  }
  pts[5] = body(640, 700, -60, 0);  // too foreshortened for a roll of its own
  // Has to be taken before pin(), which overwrites the frames.
  const Eigen::MatrixXd before = head_image(m, f[3].result);
  kx2::BodyPinConfig cfg;
  const PinRun r = pin(f, pts, obs, cfg);
  // False although the rotation track is filled: the default config leaves the root pin off, and
  // the result tells whether frames were re-expressed on the body.
  EXPECT_FALSE(r.result);
  // Skinning runs in single precision: a thousandth of a pixel.
  EXPECT_LT((head_image(m, f[3].result) - before).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_EQ(f[3].result.joints[3], 0.0);
  EXPECT_EQ(f[3].result.neck_t[1], 0.0);
  ASSERT_EQ(r.rot.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // Frame 5 is valid too. It has no roll of its own, but its neighbours agree on 0.12, so the
    // filled value matches exactly.
    EXPECT_EQ(r.valid[static_cast<size_t>(i)], 1);
    // The image y axis points down, so the line's angle is the roll.
    EXPECT_LT((kx2::rotation_from_row_major(r.rot[static_cast<size_t>(i)]) - Rz(roll) * kC).norm(), 1e-6) << i;
  }
  // Frame 5 still votes: its line is short but runs right to left like the other eleven, hence -12
  // and not -11.
  EXPECT_TRUE(r.said("handedness vote -12 (R->L)"));
  EXPECT_TRUE(r.said("1/12 observed frames too foreshortened"));
  EXPECT_TRUE(r.said("render splice only"));
}

TEST(BodyPin, RootPinReexpressesFramesWithoutMovingTheHead) {
  const VezModel& m = kx2test::solve_model();
  const int n = 30;
  for (bool vez_only : {false, true}) {
    std::vector<SolveFrame> f;
    std::vector<std::vector<float>> pts;
    std::vector<uint8_t> obs;
    for (int i = 0; i < n; ++i) {
      // Yaw runs from 0.35 to 0.64 rad. With the small pitch the largest turn is about 37 degrees,
      // below the 40 at which the facing-away test expects the joint to be capped.
      f.push_back(frame(Y(0.35 + 0.01 * i) * kC * kx2::rodrigues(Eigen::Vector3d(0.1, 0, 0))));
      // The line keeps its length and direction while its centre drifts one pixel per frame, so
      // the body orientation must stay constant even though the shoulders travel.
      pts.push_back(body(600 + i, 720, -320, 0));
      obs.push_back(1);
    }
    std::vector<Eigen::MatrixXd> before;
    for (const SolveFrame& s : f) before.push_back(head_image(m, s.result));
    kx2::BodyPinConfig cfg;
    cfg.root_pin = true;
    cfg.vez_only = vez_only;
    cfg.shoulder_placed = true;  // ignored under VEZ-only: nothing would keep the head in place
    const PinRun r = pin(f, pts, obs, cfg);
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.said("body pin: 30 frames re-expressed"));
    for (int i = 0; i < n; ++i) {
      const Mat3 B = kx2::rotation_from_row_major(f[static_cast<size_t>(i)].result.R);
      // The shoulders never turn: the body stays face-on.
      EXPECT_LT((B - kC).norm(), 1e-6) << i;
      // R no longer holds the head's turn, so the joints and offsets must now reproduce it exactly
      // for the image to match.
      EXPECT_LT((head_image(m, f[static_cast<size_t>(i)].result) - before[static_cast<size_t>(i)]).cwiseAbs().maxCoeff(), 1e-3) << i;
      if (vez_only) {
        // The neck offset must be exactly zero in this mode, so R, t and the joints alone have to
        // keep the head in place.
        EXPECT_EQ(f[static_cast<size_t>(i)].result.neck_t, (std::array<double, 3>{0, 0, 0}));
      }
    }
    EXPECT_EQ(r.said("ON THE SHOULDERS (RTMPose midpoint, calibrated at frame 0)"), !vez_only);
  }
}

TEST(BodyPin, SelfCheckReportsTheHeadStayingPut) {
  const char* d = std::getenv("KX2_FIXTURE_DIR");
  const std::string path = std::string(d ? d : ".") + "/body_pin_sil.npy";
  std::vector<int32_t> sil;
  // Every third vertex of rows 35 to 47, inside the rows 30 to 49 that head_image() treats as head
  // skin.
  for (int v = 35 * kCols; v < 48 * kCols; v += 3) sil.push_back(v);
  {
    // The inner scope closes the stream, so the file is flushed before it is loaded below.
    std::ofstream out(path, std::ios::binary);
    out << kx2test::npy_bytes(kx2test::npy<int32_t>("sil", "<i4", sil));
  }
  std::string err;
  ASSERT_TRUE(kx2::load_sil_head_vertices(path, err)) << err;
  std::vector<SolveFrame> f;
  std::vector<std::vector<float>> pts;
  std::vector<uint8_t> obs;
  // The self-check samples frames 0 and 50, so the clip needs more than 50 frames.
  for (int i = 0; i < 60; ++i) {
    f.push_back(frame(Y(0.3) * kC));
    // The slope of 8 px over 320 gives the body a roll of about -1.4 degrees that the head lacks,
    // so re-expression has to handle roll and yaw together.
    pts.push_back(body(640, 720, -320, 8));
    obs.push_back(1);
  }
  kx2::BodyPinConfig cfg;
  cfg.root_pin = true;
  const PinRun r = pin(f, pts, obs, cfg);
  EXPECT_TRUE(r.said("[diag] body pin self-check f0: head-vertex delta p50 0.000"));
  EXPECT_TRUE(r.said("[diag] body pin self-check f50: "));
  EXPECT_TRUE(r.said("on frames [0,50]: 0.000"));
  std::remove(path.c_str());
}

TEST(BodyPin, FacingAwayIsClampedAndCappedAgainstTheHead) {
  std::vector<SolveFrame> f;
  std::vector<std::vector<float>> pts;
  std::vector<uint8_t> obs;
  const double h30 = 30.0 * kPi / 180.0;
  for (int i = 0; i < 45; ++i) {
    // 25 frames face the camera and 20 face away. The front-facing order keeps the majority, so
    // the reversed lines read as a turned body and not as swapped shoulder labels.
    const bool away = i >= 25;
    f.push_back(frame(Y(away ? h30 : 0.0) * kC));
    pts.push_back(body(640, 700, away ? 300 : -300, 0));
    obs.push_back(1);
  }
  kx2::BodyPinConfig cfg;
  cfg.root_pin = true;
  cfg.shoulder_placed = false;
  const PinRun r = pin(f, pts, obs, cfg);
  ASSERT_TRUE(r.result);
  // Facing away: yaw 180, 150 from the head, clamped to head + 70 = 100.
  const Mat3 B35 = kx2::rotation_from_row_major(r.rot[35]);
  // The returned track holds the clamped 100 degrees; the tighter 40 degree cap shows up in the
  // frame's own joint, checked at the end.
  EXPECT_LT((B35 - Y(100.0 * kPi / 180.0) * kC).norm(), 1e-9);
  EXPECT_TRUE(r.said("20 frames facing away"));
  EXPECT_TRUE(r.said("neck-twist clamp on 20"));
  EXPECT_TRUE(r.said("worst head-vs-body joint 70 -> 40 deg"));
  EXPECT_TRUE(r.said("from the head (old form)"));
  // The re-expressed frame's joint is the capped 40 degrees.
  const auto& j = f[35].result.joints;
  // Joint 1 is an axis-angle vector, so its length is the turn angle. The axis itself is not
  // checked here.
  EXPECT_NEAR(std::sqrt(j[3] * j[3] + j[4] * j[4] + j[5] * j[5]), 40.0 * kPi / 180.0, 1e-9);
}

TEST(BodyPin, WithoutShouldersOrPosesNothingIsPinned) {
  std::vector<SolveFrame> f = {frame(kC, {0, 0, 0, 0.2, 0, 0, 0, 0, 0, 0, 0, 0}), frame(kC)};
  // Neither frame counts: the first has usable points but is flagged unobserved, the second is
  // flagged observed but has 13 floats, one short of the y of point 6 at index 13.
  std::vector<std::vector<float>> pts = {body(0, 0, 100, 0), std::vector<float>(13, 1.f)};
  const PinRun r = pin(f, pts, {0, 1}, kx2::BodyPinConfig{});
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(r.said("shoulder track off - RTMPose never saw both shoulders"));
  // The validity track still gets one entry per frame, all zero, so callers can index it without
  // checking the result first.
  EXPECT_EQ(r.valid, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(f[0].result.joints[3], 0.0);  // folded all the same

  std::vector<SolveFrame> unsolved(3);
  std::vector<std::array<double, 9>> rot(1);
  const PinRun u = pin(unsolved, {}, {}, kx2::BodyPinConfig{});
  EXPECT_FALSE(u.result);
  EXPECT_TRUE(u.said("apply_body_pin: no solved frame - nothing to do"));
  // With no solved frame the pass leaves before sizing its outputs, unlike the case above.
  EXPECT_TRUE(u.rot.empty());
  // Broken key points never count as observed.
  std::vector<SolveFrame> g = {frame(kC), frame(kC)};
  // The NaN centre spoils both shoulder x values of frame 0, so only frame 1 is counted despite
  // both flags being set.
  std::vector<std::vector<float>> nanpts = {body(std::nan(""), 0, 100, 0), body(0, 0, 100, 0)};
  const PinRun b = pin(g, nanpts, {1, 1}, kx2::BodyPinConfig{});
  EXPECT_TRUE(b.said("body track: 1/2 frames observed"));
}

}  // namespace
