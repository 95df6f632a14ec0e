// Frame snapshots and rotation interpolation, reject-and-fill, the reversal
// coast, the body conform and the de-jitter, on synthetic clips with known
// poses.
#include "model/rotation.h"
#include "solve/sequence/body_conform.h"
#include "solve/sequence/coast_reversals.h"
#include "solve/sequence/dejitter.h"
#include "solve/sequence/frame_snap.h"
#include "solve/sequence/frame_information.h"
#include "solve/sequence/reject_fill.h"
#include "solve/sequence/smooth_pose_bundle.h"
#include "tests/solve/solve_test_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using kx2::SolveFrame;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// The norm of the rotation logarithm is the turn angle in radians, so tolerances checked through
// this helper are angles: 0.01 is about 0.57 degrees.
double angle_between(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B) {
  return kx2::logmap(A.transpose() * B).norm();
}

Eigen::Matrix3d frame_rotation(const SolveFrame& f) { return kx2::rotation_from_row_major(f.result.R); }

// ---- snapshots and interpolation ----

TEST(SlerpMatrix, HalfwayTurnsAndEnds) {
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d q90 = kx2::rodrigues(Eigen::Vector3d(0, 0, kPi / 2));
  // A 270 degree turn is the same rotation as -90 degrees. Interpolation has to take the short
  // way, so halfway is -45 degrees and not 135.
  const Eigen::Matrix3d q270 = kx2::rodrigues(Eigen::Vector3d(0, 0, 3 * kPi / 2));
  EXPECT_LT(angle_between(kx2::fill::slerp_matrix(I, q90, 0.5), kx2::rodrigues(Eigen::Vector3d(0, 0, kPi / 4))), 1e-12);
  EXPECT_LT(angle_between(kx2::fill::slerp_matrix(I, q270, 0.5), kx2::rodrigues(Eigen::Vector3d(0, 0, -kPi / 4))), 1e-12);
  // The ends are compared exactly. A weight at or below 0, or at 1, has to hand back the input
  // matrix itself, since a trip through logarithm and exponential would leave rounding in the last
  // digits.
  EXPECT_EQ(kx2::fill::slerp_matrix(I, q90, 0.0), I);
  EXPECT_EQ(kx2::fill::slerp_matrix(I, q90, -1.0), I);
  EXPECT_EQ(kx2::fill::slerp_matrix(I, q90, 1.0), q90);
  const Eigen::Matrix3d A = kx2::rodrigues(Eigen::Vector3d(0.3, -0.2, 1.1));
  for (double s : {0.1, 0.5, 0.9}) EXPECT_LT((kx2::fill::slerp_matrix(A, A, s) - A).norm(), 1e-12);
}

// Each joint takes three values, so a holds four joints and b two. At weight 0.5, joint 0 goes
// from 0 to 0.4 about y and gives 0.2, and joint 1 goes from 0.2 to 0.6 about x and gives 0.4.
// Joints 2 and 3 have no partner in b and must come through from a bit for bit.
TEST(SlerpJrot, InterpolatesSharedJointsOnly) {
  std::vector<double> a(12, 0.0), b(6, 0.0);
  a[3] = 0.2;  // joint 1 about x
  b[3] = 0.6;
  b[1] = 0.4;  // joint 0 about y
  for (size_t i = 6; i < 12; ++i) a[i] = 0.1 * static_cast<double>(i);
  const std::vector<double> r = kx2::fill::slerp_jrot(a, b, 0.5);
  ASSERT_EQ(r.size(), 12u);
  EXPECT_NEAR(r[1], 0.2, 1e-12);
  EXPECT_NEAR(r[3], 0.4, 1e-12);
  for (size_t i = 6; i < 12; ++i) EXPECT_EQ(r[i], a[i]);
  // Nearly equal joints keep a's values exactly.
  std::vector<double> c = a;
  // Real interpolation would give 0.2 + 5e-9 here and fail the exact comparison, so a gap this
  // small has to take the path that returns a unchanged.
  c[3] += 1e-8;
  EXPECT_EQ(kx2::fill::slerp_jrot(a, c, 0.5), a);
}

TEST(Snapshots, TakeAndInstall) {
  SolveFrame f;
  f.solved = true;
  kx2::rotation_to_row_major(kx2::rodrigues(Eigen::Vector3d(0.1, 0.2, 0.3)), f.result.R);
  f.result.t = {10, 20, 3};
  f.result.expression = {1, 2};
  f.result.joints = {0, 0, 0, 0.1, 0, 0};
  f.result.teeth_back_mm = 1.5;
  const kx2::fill::Snap s = kx2::fill::take_snap(f);
  EXPECT_TRUE(s.solved);
  EXPECT_EQ(s.translation, Eigen::Vector3d(10, 20, 3));
  SolveFrame g;
  // Rotation, image offset, scale and expression are passed in and replace what the snapshot
  // holds. The solved flag and the teeth offset have no argument and come from the snapshot.
  kx2::fill::install_snap(g, s, Eigen::Matrix3d::Identity(), Eigen::Vector2d(5, 6), 7.0, {9}, {});
  EXPECT_TRUE(g.solved);
  EXPECT_EQ(g.result.t, (std::array<double, 3>{5, 6, 7}));
  EXPECT_EQ(g.result.expression, std::vector<double>{9});
  EXPECT_EQ(g.result.joints, f.result.joints);  // empty joints keep the snapshot's
  EXPECT_EQ(g.result.teeth_back_mm, 1.5);
  EXPECT_EQ(g.result.R[0], 1.0);
  // An unsolved frame gives a neutral pose: identity rotation, zero offset and scale 1 rather than
  // 0.
  const kx2::fill::Snap u = kx2::fill::take_snap(SolveFrame{});
  EXPECT_FALSE(u.solved);
  EXPECT_EQ(u.rotation, Eigen::Matrix3d::Identity());
  EXPECT_EQ(u.translation, Eigen::Vector3d(0, 0, 1));
  EXPECT_TRUE(u.expression.empty());
}

// ---- reject and fill over the synthetic head ----

struct Clip {
  // The vectors run parallel with one entry per frame, while identity holds one set of
  // coefficients for the whole clip. Tests damage frames and compare against truth, which must
  // stay as generated.
  std::vector<SolveFrame> truth, frames;
  std::vector<std::vector<int32_t>> rows;
  std::vector<Eigen::MatrixXd> targets;
  std::vector<std::vector<double>> weights;
  std::vector<std::array<double, 4>> boxes;
  std::vector<uint8_t> box_valid;
  std::vector<double> identity;
};

// A head turning steadily about a fixed axis, drifting and zooming linearly,
// with the neck joint turning steadily too; targets are the exact
// projections, so every frame fits with zero residual.
const Clip& base_clip() {
  // Posing the model 100 times is done once, on the first call. The shared clip is const, and
  // tests work on the copies from clip_of.
  static const Clip clip = [] {
    Clip c;
    const kx2::VezModel& m = kx2test::solve_model();
    // The fixed seed keeps the identity and the chosen vertices the same from run to run.
    std::mt19937 rng(31);
    c.identity = kx2test::random_coeffs(kx2::kVezIdentity, 0.3, rng);
    const std::vector<int32_t> verts = kx2test::skin_vertices(60, rng);
    const Eigen::Matrix3d R0 = kx2::rodrigues(Eigen::Vector3d(0.1, 0.3, -0.05));
    for (int k = 0; k < 100; ++k) {
      SolveFrame f;
      f.solved = true;
      // The turn relative to R0 grows in proportion to k about one axis, about 0.0041 rad per
      // frame. Interpolating between two frames therefore lands on the true rotation, which lets
      // the coast tests use a 1e-9 tolerance. A changing axis would break that.
      const Eigen::Matrix3d R = R0 * kx2::rodrigues(Eigen::Vector3d(0.0, 0.004 * k, 0.001 * k));
      kx2::rotation_to_row_major(R, f.result.R);
      // Offsets and scale are linear in k for the same reason: a straight blend between two keeps
      // reproduces the frames in between.
      f.result.t = {500.0 + 0.8 * k, 400.0 - 0.3 * k, 2000.0 + 2.0 * k};
      f.result.expression.assign(kx2::kVezExpression, 0.0);
      f.result.expression[0] = 0.002 * k;
      f.result.joints.assign(12, 0.0);
      f.result.joints[4] = 0.001 * k;
      // The frame number serves as a tag. After a fill, rms shows which frame the copied fields
      // came from.
      f.result.rms = {static_cast<double>(k)};
      Eigen::MatrixXd J = Eigen::MatrixXd::Zero(4, 3);
      // Row 1, column 1 is flat index 1 * 3 + 1 = 4, the same entry as joints[4]. The two layouts
      // must agree, or the targets would not match the stored pose.
      J(1, 1) = f.result.joints[4];
      const Eigen::MatrixXd P = kx2test::posed_rows(m, c.identity, f.result.expression, J, verts);
      Eigen::MatrixXd tg(P.rows(), 2);
      for (Eigen::Index i = 0; i < P.rows(); ++i) {
        const Eigen::Vector3d q = R * P.row(i).transpose();
        // Scaled orthographic projection: rotate, drop depth, multiply by t[2] and add t[0] and
        // t[1]. So t[2] is a scale in pixels per model unit and not a distance.
        tg.row(i) << f.result.t[2] * q.x() + f.result.t[0], f.result.t[2] * q.y() + f.result.t[1];
      }
      c.truth.push_back(f);
      c.rows.push_back(verts);
      c.targets.push_back(tg);
      c.weights.emplace_back(verts.size(), 1.0);
      c.boxes.push_back({tg.col(0).minCoeff(), tg.col(1).minCoeff(), tg.col(0).maxCoeff(), tg.col(1).maxCoeff()});
      c.box_valid.push_back(1);
    }
    c.frames = c.truth;
    return c;
  }();
  return clip;
}

// Returns an independent copy of the first n frames. Keep n at 100 or below: resizing beyond the
// base clip would append default frames without rows or targets. Every per-frame vector is cut
// together so that the indices stay aligned; identity is left whole.
Clip clip_of(int n) {
  Clip c = base_clip();
  c.truth.resize(n);
  c.frames.resize(n);
  c.rows.resize(n);
  c.targets.resize(n);
  c.weights.resize(n);
  c.boxes.resize(n);
  c.box_valid.resize(n);
  return c;
}

// A solve that went wrong: the head turned 60 degrees away from its targets.
void spoil(Clip& c, int k) {
  // 1.05 rad is about 60 degrees, applied on the right and so about the head's own y axis. The
  // targets stay where they were, which makes the residual of this frame large.
  kx2::rotation_to_row_major(frame_rotation(c.frames[k]) * kx2::rodrigues(Eigen::Vector3d(0, 1.05, 0)),
                             c.frames[k].result.R);
}

// Works on c.frames in place, so tests read the filled poses from the clip afterwards. Embeddings
// and status are empty unless a test supplies them, and log lines are discarded when lines is
// null.
kx2::RejectReport run_reject(Clip& c, std::vector<std::string>* lines = nullptr,
                             const std::vector<std::vector<float>>& emb = {}, const std::vector<float>& status = {}) {
  return kx2::reject_and_fill_poses(c.frames, c.rows, c.targets, c.weights, c.boxes, c.box_valid, emb, status,
                                    kx2test::solve_model(), c.identity,
                                    [&](const std::string& l) { if (lines) lines->push_back(l); });
}

// The tolerance is in radians for the rotation and 100 times larger for offsets and scale, whose
// values run into the hundreds and thousands. A tol of 1e-9 allows 1e-7 there.
void expect_pose_near(const SolveFrame& a, const SolveFrame& b, double tol) {
  EXPECT_LT(angle_between(frame_rotation(a), frame_rotation(b)), tol);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.result.t[i], b.result.t[i], tol * 100);
}

TEST(RejectAndFill, CleanClipKeepsEverything) {
  Clip c = clip_of(20);
  std::vector<std::string> lines;
  const kx2::RejectReport r = run_reject(c, &lines);
  EXPECT_EQ(r.summary, "keep=20 coast=0 hold=0 lost=0 drop=0");
  ASSERT_EQ(lines.size(), 1u);
  // With nothing rejected the line ends after the counts; the list of reasons appears only when
  // there are some.
  EXPECT_EQ(lines[0], "[reject] keep=20 coast=0 hold=0 lost=0 drop=0");
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(r.filled[k], 0);
    EXPECT_EQ(r.source[k], -1);
    // Exact equality: a kept frame is not to be rewritten, not even with a recomputed copy of its
    // own rotation.
    EXPECT_EQ(c.frames[k].result.R, c.truth[k].result.R);
  }
}

// Frames 10 to 13 are bad, so the fill runs between keeps 9 and 14. Because the true motion is
// linear, the blend has to reproduce the poses from before the damage.
TEST(RejectAndFill, ShortRunCoastsBackOntoTheTruth) {
  Clip c = clip_of(30);
  for (int k = 10; k < 14; ++k) spoil(c, k);
  const kx2::RejectReport r = run_reject(c);
  EXPECT_EQ(r.coast_count, 4);
  EXPECT_EQ(r.keep_count, 26);
  // Two spaces separate the five counts from the reasons, here resid=4 for the four frames that
  // miss their targets.
  EXPECT_NE(r.summary.find("  "), std::string::npos);
  EXPECT_NE(r.summary.find("resid=4"), std::string::npos) << r.summary;
  for (int k = 10; k < 14; ++k) {
    EXPECT_EQ(r.filled[k], 1);
    // A coast blends two keeps and has no single origin, so source stays -1. Later passes tell
    // coasts from holds by this.
    EXPECT_EQ(r.source[k], -1);
    expect_pose_near(c.frames[k], c.truth[k], 1e-9);
    const Eigen::Matrix3d R = frame_rotation(c.frames[k]);
    // Checks that the filled matrix is still a rotation. Blending matrix entries directly would
    // lose orthonormality.
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // Joints interpolate; expression and the rest come from the previous keep.
    EXPECT_NEAR(c.frames[k].result.joints[4], c.truth[k].result.joints[4], 1e-12);
    EXPECT_EQ(c.frames[k].result.expression, c.truth[9].result.expression);
    EXPECT_EQ(c.frames[k].result.rms, c.truth[9].result.rms);
  }
}

// Checks both sides of the limit: 48 bad frames are still bridged, 49 are not. In the long case
// the keeps are 19 and 69, and each lost frame copies the nearer one instead of blending.
TEST(RejectAndFill, RunLengthDecidesCoastOrLost) {
  for (int len : {48, 49}) {
    Clip c = clip_of(100);
    for (int k = 20; k < 20 + len; ++k) spoil(c, k);
    const kx2::RejectReport r = run_reject(c);
    if (len == 48) {
      EXPECT_EQ(r.coast_count, 48);
      expect_pose_near(c.frames[40], c.truth[40], 1e-9);
    } else {
      EXPECT_EQ(r.lost_count, 49);
      // Frame 44 is 25 from both keeps (19 and 69): the tie goes to the earlier.
      EXPECT_EQ(r.source[44], 19);
      // Frame 45 is 26 frames from keep 19 and 24 from keep 69, so it takes the later one.
      EXPECT_EQ(r.source[45], 69);
      EXPECT_EQ(c.frames[44].result.R, c.truth[19].result.R);
      EXPECT_EQ(c.frames[45].result.t, c.truth[69].result.t);
    }
  }
}

// A run touching either end of the clip has a keep on one side only, so there is nothing to blend.
// Frames 0 to 4 copy keep 5 and frames 25 to 29 copy keep 24, which makes 10 holds.
TEST(RejectAndFill, RunsAtTheEndsHoldTheirKeep) {
  Clip c = clip_of(30);
  for (int k = 0; k < 5; ++k) spoil(c, k);
  for (int k = 25; k < 30; ++k) spoil(c, k);
  const kx2::RejectReport r = run_reject(c);
  EXPECT_EQ(r.hold_count, 10);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(r.source[k], 5);
    EXPECT_EQ(c.frames[k].result.R, c.truth[5].result.R);
  }
  for (int k = 25; k < 30; ++k) EXPECT_EQ(r.source[k], 24);
}

// Frame 7 is good in itself but stands alone between two rejects. It is rejected with them, so one
// run from 6 to 8 is bridged between keeps 5 and 9 and three frames coast.
TEST(RejectAndFill, LoneKeepBetweenRejectsIsReacquired) {
  Clip c = clip_of(20);
  spoil(c, 6);
  spoil(c, 8);
  const kx2::RejectReport r = run_reject(c);
  EXPECT_NE(r.summary.find("reacquire=1"), std::string::npos) << r.summary;
  EXPECT_EQ(r.coast_count, 3);
  for (int k = 6; k <= 8; ++k) expect_pose_near(c.frames[k], c.truth[k], 1e-9);
}

TEST(RejectAndFill, UnsolvedFrameInsideACoastIsDropped) {
  Clip c = clip_of(20);
  for (int k = 8; k <= 10; ++k) spoil(c, k);
  // The unsolved frame does not split the run: 8 and 10 are still blended between keeps 7 and 11.
  // Frame 9 itself gets no pose, and its filled flag stays 0 so that later passes do not take it
  // for a coast.
  c.frames[9].solved = false;
  const kx2::RejectReport r = run_reject(c);
  EXPECT_EQ(r.coast_count, 2);
  EXPECT_EQ(r.drop_count, 1);
  EXPECT_FALSE(c.frames[9].solved);
  EXPECT_EQ(r.filled[9], 0);
  expect_pose_near(c.frames[10], c.truth[10], 1e-9);
  // The frame still has its rows, so this counter also covers frames that were not solved.
  EXPECT_NE(r.summary.find("no_rows=1"), std::string::npos);
}

TEST(RejectAndFill, NothingKeptLeavesFramesWithRows) {
  Clip c = clip_of(6);
  for (int k = 0; k < 6; ++k) {
    // Ten rows are too few for any frame to pass. Rows, weights and targets shrink together
    // because they are matched by index, and conservativeResize keeps the first ten targets where
    // a plain resize would not.
    c.rows[k].resize(10);
    c.weights[k].resize(10);
    c.targets[k].conservativeResize(10, 2);
  }
  c.rows[3].clear();
  const auto before = c.frames;
  const kx2::RejectReport r = run_reject(c);
  // With no keep to fill from, rejecting everything would lose the clip. The five frames that have
  // rows are kept with their poses untouched, and frame 3, which has none, is dropped.
  EXPECT_EQ(r.keep_count, 5);
  EXPECT_EQ(r.drop_count, 1);
  // Searching backwards from position 0 succeeds only if the text starts there, so this is a
  // prefix test. The reasons that follow still count the five short frames even though they end up
  // kept.
  EXPECT_EQ(r.summary.rfind("keep=5 coast=0 hold=0 lost=0 drop=1  ", 0), 0u) << r.summary;
  EXPECT_NE(r.summary.find("min_rows=5"), std::string::npos);
  EXPECT_EQ(c.frames[0].result.R, before[0].result.R);
  EXPECT_FALSE(c.frames[3].solved);
}

TEST(RejectAndFill, FaceOfSomebodyElse) {
  Clip c = clip_of(20);
  std::vector<std::vector<float>> emb(20, std::vector<float>{1.0f, 0.0f, 0.0f});
  std::vector<float> status(20, 1.0f);
  // This vector is orthogonal to the one in every other frame, so the cosine between them is 0,
  // while the neighbours agree perfectly.
  emb[12] = {0.0f, 1.0f, 0.0f};
  // The frame is weakly supported (too few rows), so the identity tests apply.
  c.rows[12].resize(25);
  c.weights[12].resize(25);
  c.targets[12].conservativeResize(25, 2);
  const kx2::RejectReport r = run_reject(c, nullptr, emb, status);
  EXPECT_NE(r.summary.find("id_crash=1"), std::string::npos) << r.summary;
  // One frame can count under several reasons, so the reason counts may add up to more than the
  // number of rejected frames. Here two reasons lead to a single coast.
  EXPECT_NE(r.summary.find("id_step=1"), std::string::npos) << r.summary;
  EXPECT_EQ(r.coast_count, 1);
}

TEST(RejectAndFill, BadInputNeverCrashes) {
  std::vector<SolveFrame> none;
  const kx2::RejectReport e = kx2::reject_and_fill_poses(none, {}, {}, {}, {}, {}, {}, {}, kx2test::solve_model(), {}, {});
  EXPECT_EQ(e.summary, "keep=0 coast=0 hold=0 lost=0 drop=0");
  // Frames without any per-frame inputs are all dropped.
  Clip c = clip_of(5);
  // The empty model also shows that a frame without rows is settled before any vertex data is
  // needed.
  const kx2::RejectReport d = kx2::reject_and_fill_poses(c.frames, {}, {}, {}, {}, {}, {}, {}, kx2::VezModel{}, {}, {});
  EXPECT_EQ(d.drop_count, 5);
  // A frame whose pose is not finite is treated as unsolved; rows pointing
  // off the mesh and short target tables are tolerated.
  Clip b = clip_of(12);
  b.frames[5].result.R[2] = kNaN;
  b.rows[7][3] = -5;
  b.rows[7][4] = 99999999;
  b.targets[8].conservativeResize(30, 2);
  b.frames[9].result.expression[7] = kNaN;  // blown up, and weakly supported
  b.rows[9].resize(20);
  const kx2::RejectReport r = run_reject(b);
  EXPECT_NE(r.summary.find("expr=1"), std::string::npos) << r.summary;
  EXPECT_EQ(r.coast_count, 1);
  EXPECT_FALSE(b.frames[5].solved);
  EXPECT_EQ(r.drop_count, 1);
  // Twelve frames less the coast at 9 and the drop at 5. Frames 7 and 8, with their bad row
  // indices and short target table, are therefore kept.
  EXPECT_EQ(r.keep_count, 10);
}

// ---- reversal coast ----

std::vector<SolveFrame> line_frames(int n, double vx) {
  std::vector<SolveFrame> f(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    f[k].solved = true;
    // All pose channels change by the same amount per frame, so the midpoint of two neighbours
    // equals the undisturbed frame between them.
    kx2::rotation_to_row_major(kx2::rodrigues(Eigen::Vector3d(0, 0.01 * k, 0)), f[k].result.R);
    f[k].result.t = {100.0 + vx * k, 200.0, 3.0 + 0.1 * k};
    // The value is the frame number and so shows which frame an expression was copied from.
    f[k].result.expression = {static_cast<double>(k)};
    f[k].result.joints = {0, 0, 0, 0.02 * k, 0, 0};
  }
  return f;
}

// Square boxes with the requested diagonal: for 500 the side is 500 / sqrt(2), about 353.6.
std::vector<std::array<double, 4>> boxes_with_diag(int n, double diag) {
  const double side = diag / std::sqrt(2.0);
  return std::vector<std::array<double, 4>>(static_cast<size_t>(n), {0.0, 0.0, side, side});
}

// A 1.5 px step out and back travels 3 px and ends where it began, so the detour is 3 px. That is
// 0.6 percent of a 500 px diagonal, which counts as a reversal, and 0.3 percent of a 1000 px one,
// which does not.
TEST(CoastReversals, OneFrameDetourAgainstTheBoxSize) {
  for (double diag : {500.0, 1000.0}) {
    std::vector<SolveFrame> f = line_frames(8, 0.0);
    f[4].result.t[1] += 1.5;
    std::vector<uint8_t> filled(8, 0);
    std::vector<std::string> lines;
    const int32_t n = kx2::coast_reversals_after_smooth(f, filled, boxes_with_diag(8, diag), std::vector<uint8_t>(8, 1),
                                                        [&](const std::string& l) { lines.push_back(l); });
    ASSERT_EQ(lines.size(), 1u);
    if (diag == 500.0) {
      EXPECT_EQ(n, 1);
      EXPECT_EQ(lines[0], "[reject] reversal after smooth  f4:3px");
      EXPECT_EQ(filled[4], 1);
      // The frame becomes the midpoint of frames 3 and 5: y is back at 200, the scale is (3.3 +
      // 3.5) / 2 = 3.4 and the joint is (0.06 + 0.10) / 2 = 0.08. The expression is not blended
      // but taken from frame 3.
      EXPECT_NEAR(f[4].result.t[1], 200.0, 1e-12);
      EXPECT_NEAR(f[4].result.t[2], 3.4, 1e-12);
      EXPECT_EQ(f[4].result.expression, std::vector<double>{3.0});
      EXPECT_NEAR(f[4].result.joints[3], 0.08, 1e-12);
      EXPECT_LT(angle_between(frame_rotation(f[4]), kx2::rodrigues(Eigen::Vector3d(0, 0.04, 0))), 1e-12);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(lines[0], "[reject] reversal after smooth  none");
    }
  }
}

TEST(CoastReversals, StraightLinesFilledNeighboursAndShortClips) {
  // At 37 px per frame the motion is large but straight, so path length and net distance are equal
  // and the detour is zero. Empty flags and boxes are accepted too.
  std::vector<SolveFrame> f = line_frames(10, 37.0);
  std::vector<uint8_t> filled;
  EXPECT_EQ(kx2::coast_reversals_after_smooth(f, filled, {}, {}, {}), 0);
  // Next to a filled frame nothing is tested.
  f = line_frames(10, 0.0);
  // Alone this would be a clear reversal with an 18 px detour. The flag on frame 5 rules the test
  // out, since a filled neighbour is not evidence about the real motion.
  f[4].result.t[0] += 9.0;
  filled.assign(10, 0);
  filled[5] = 1;
  EXPECT_EQ(kx2::coast_reversals_after_smooth(f, filled, {}, {}, {}), 0);
  // Two reversals in a row: the first replacement flags its frame.
  f = line_frames(10, 0.0);
  f[4].result.t[0] += 9.0;
  f[5].result.t[0] -= 9.0;
  filled.assign(10, 0);
  // Frames are handled in order and flags take effect at once. Replacing frame 4 sets filled[4],
  // which then shields frame 5 from the test although it is still 9 px off.
  EXPECT_EQ(kx2::coast_reversals_after_smooth(f, filled, {}, {}, {}), 1);
  EXPECT_EQ(filled[4], 1);
  EXPECT_EQ(filled[5], 0);
  std::vector<std::string> lines;
  std::vector<SolveFrame> two = line_frames(2, 0.0);
  // Two frames leave none with a neighbour on both sides, yet the summary line is still logged.
  EXPECT_EQ(kx2::coast_reversals_after_smooth(two, filled, {}, {}, [&](const std::string& l) { lines.push_back(l); }), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"[reject] reversal after smooth  none"});
  // A non-finite offset is never a reversal.
  f = line_frames(5, 0.0);
  f[2].result.t[0] = kNaN;
  filled.clear();
  EXPECT_EQ(kx2::coast_reversals_after_smooth(f, filled, {}, {}, {}), 0);
}

// ---- body conform ----

// Shoulders under a 100 x 100 head box at (100, 100)-(200, 200).
std::vector<float> body_at(float lx, float ly, float rx, float ry) {
  // 34 floats are 17 points stored as x, y pairs. Indices 10 to 13 are points 5 and 6, the two
  // shoulders; the other points stay at zero.
  std::vector<float> b(34, 0.0f);
  b[10] = lx;
  b[11] = ly;
  b[12] = rx;
  b[13] = ry;
  return b;
}

// One entry per frame in each vector. For a filled frame, source names the keep it copied, and -1
// marks a coast.
struct BodyCase {
  std::vector<SolveFrame> frames;
  std::vector<std::vector<float>> body;
  std::vector<uint8_t> ok, filled, box_valid;
  std::vector<int32_t> source;
  std::vector<std::array<double, 4>> boxes;
};

// The default case passes every test: the head's image offset does not move, the shoulders stay 60
// px below the box, and no frame is filled.
BodyCase body_case(int n) {
  BodyCase c;
  c.frames = line_frames(n, 0.0);
  for (int k = 0; k < n; ++k) c.body.push_back(body_at(120, 260, 180, 260));
  c.ok.assign(n, 1);
  c.filled.assign(n, 0);
  c.source.assign(n, -1);
  c.boxes.assign(n, {100, 100, 200, 200});
  c.box_valid.assign(n, 1);
  return c;
}

// Returns the number of frames dropped as jumps; the other outcomes appear only in the log line.
// The body points and ok flags in c are changed in place.
int32_t run_conform(BodyCase& c, std::string* line = nullptr) {
  return kx2::conform_body_to_pose_fill(c.frames, c.body, c.ok, c.filled, c.source, c.boxes, c.box_valid,
                                        [&](const std::string& l) { if (line) *line = l; });
}

TEST(BodyConform, WindowTests) {
  struct Case { std::vector<float> b; bool ok; };
  const Case cases[] = {
      {body_at(120, 150, 180, 150), false},  // both shoulders inside the head box
      {body_at(120, 150, 180, 210), true},   // one inside, one just below
      {body_at(150 - 170, 260, 180, 260), false},  // 1.7 box widths left of the centre
      {body_at(120, 380, 180, 380), true},   // exactly 1.8 heights below: border, inside
      {body_at(120, 381, 180, 381), false},
      {body_at(120, 95, 180, 95), false},    // above the box top
  };
  for (const Case& cs : cases) {
    // A single frame has no neighbours, so the jump test cannot interfere and the result comes
    // from the window tests alone.
    BodyCase c = body_case(1);
    c.body[0] = cs.b;
    run_conform(c);
    EXPECT_EQ(c.ok[0] != 0, cs.ok) << cs.b[10] << "," << cs.b[11];
    // Rejected points are only flagged through ok, so readers must check the flag and not the
    // coordinates.
    EXPECT_EQ(c.body[0], cs.b);  // values stay
  }
}

TEST(BodyConform, JumpsAndLogLine) {
  BodyCase c = body_case(6);
  c.body[3] = body_at(120 + 60, 260, 180 + 60, 260);  // 60 px out and back: detour 120 > 20
  std::string line;
  EXPECT_EQ(run_conform(c, &line), 1);
  EXPECT_EQ(c.ok[3], 0);
  EXPECT_EQ(line,
            "[reject] body: dropped 1 jumps, 0 in-head, 0 outside the torso window on keeps; 0 coasts cleared; "
            "0 holds copied their keep, 0 copied the nearest keep, 0 had nothing to copy");
  // Without boxes: the last frame has no q; single-sided limit 84 x sqrt(gap).
  BodyCase d = body_case(3);
  d.box_valid.assign(3, 0);
  // Frame 2 steps 85 px from frame 1. The gap is one frame, so the limit is 84 x sqrt(1) = 84 and
  // the step is a jump; the 83 px step in the next case stays below it.
  d.body[2] = body_at(120 + 85, 260, 180 + 85, 260);
  run_conform(d);
  EXPECT_EQ(d.ok[2], 0);
  BodyCase e = body_case(3);
  e.box_valid.assign(3, 0);
  e.body[2] = body_at(120 + 83, 260, 180 + 83, 260);
  run_conform(e);
  EXPECT_EQ(e.ok[2], 1);
  // Shoulders that move with the head are no jump.
  BodyCase g = body_case(3);
  g.box_valid.assign(3, 0);
  // Head and shoulders both shift by 200 px, so the shoulders have not moved relative to the head.
  // Measured in image coordinates alone, this would exceed the 84 px limit.
  g.frames[2].result.t[0] += 200.0;
  g.body[2] = body_at(120 + 200, 260, 180 + 200, 260);
  run_conform(g);
  EXPECT_EQ(g.ok[2], 1);
  // The first candidate has no p and is never a jump.
  BodyCase h = body_case(3);
  h.box_valid.assign(3, 0);
  h.body[0] = body_at(520, 260, 580, 260);
  run_conform(h);
  EXPECT_EQ(h.ok[0], 1);
}

// The three kinds of filled frame are treated differently: a coast loses its points because no
// single frame matches its blended pose, a hold copies the points of its keep, and a hold whose
// keep is unusable copies the usable frame nearest to that keep.
TEST(BodyConform, FilledFramesFollowTheirKeep) {
  BodyCase c = body_case(8);
  // Frame 2 coasts, 5 holds from keep 4, 6 holds from keep 1 whose own points
  // are dropped (inside the head box), 7 holds from a keep out of range.
  c.filled[2] = c.filled[5] = c.filled[6] = c.filled[7] = 1;
  c.source[5] = 4;
  c.source[6] = 1;
  c.source[7] = 99;
  c.body[1] = body_at(120, 150, 180, 150);
  // Slightly different values make a copy from frame 4 recognisable, while the 5 px shift is too
  // small to be dropped as a jump.
  c.body[4] = body_at(125, 262, 185, 262);
  std::string line;
  run_conform(c, &line);
  EXPECT_EQ(c.ok[2], 0);
  EXPECT_EQ(c.ok[5], 1);
  EXPECT_EQ(c.body[5], c.body[4]);
  EXPECT_EQ(c.ok[6], 1);
  EXPECT_EQ(c.body[6], c.body[0]);  // nearest usable to keep 1, lower index on a tie
  EXPECT_EQ(c.ok[7], 1);
  EXPECT_EQ(c.body[7], c.body[4]);  // nearest usable frame to 99 is 4
  EXPECT_NE(line.find("1 in-head"), std::string::npos) << line;
  EXPECT_NE(line.find("1 coasts cleared; 1 holds copied their keep, 2 copied the nearest keep"), std::string::npos)
      << line;
}

TEST(BodyConform, ShortInputsChangeNothing) {
  BodyCase c = body_case(4);
  // Flags for two frames out of four make the whole call a no-op. Otherwise frame 1, with its
  // shoulders inside the head box, would lose its ok flag.
  c.filled.resize(2);
  c.body[1] = body_at(120, 150, 180, 150);
  EXPECT_EQ(run_conform(c), 0);
  EXPECT_EQ(c.ok[1], 1);
  BodyCase e = body_case(0);
  EXPECT_EQ(run_conform(e), 0);
  // Short point vectors and NaN shoulders are not usable / not inside.
  BodyCase b = body_case(3);
  // Twelve floats end just before the second shoulder at indices 12 and 13, so that point must not
  // be read.
  b.body[1].resize(12);
  b.body[2][10] = std::numeric_limits<float>::quiet_NaN();
  run_conform(b);
  EXPECT_EQ(b.ok[2], 0);
}

// ---- de-jitter ----

std::vector<SolveFrame> smooth_track(int n) {
  std::vector<SolveFrame> f(static_cast<size_t>(n));
  const Eigen::Matrix3d R0 = kx2::rodrigues(Eigen::Vector3d(0.2, 0.1, -0.3));
  for (int k = 0; k < n; ++k) {
    f[k].solved = true;
    // The turn relative to frame 0 is linear in k, the offsets are quadratic and the logarithm of
    // the scale is quadratic too. A local quadratic fit can follow all of these exactly, so any
    // change the filter makes to this track is an error.
    kx2::rotation_to_row_major(kx2::rodrigues(Eigen::Vector3d(0.01, 0.03, 0.0) * k) * R0, f[k].result.R);
    f[k].result.t = {100.0 + 2.0 * k + 0.1 * k * k, 50.0 - 0.05 * k * k, 900.0 * std::exp(0.01 * k - 0.0004 * k * k)};
    f[k].result.joints = {0, 0, 0, 0.01 * k, 0.002 * k * k, 0, 0, 0, 0, 0, 0, 0};
    f[k].result.expression = {1.0, 2.0};
  }
  return f;
}

TEST(Dejitter, SmoothMotionIsKept) {
  std::vector<SolveFrame> f = smooth_track(20);
  const auto before = f;
  std::vector<std::string> lines;
  const int32_t n = kx2::dejitter_pose(f, kx2::DejitterConfig{}, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(n, 20);
  for (int k = 0; k < 20; ++k) {
    EXPECT_LT(angle_between(frame_rotation(f[k]), frame_rotation(before[k])), 1e-9);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(f[k].result.t[i], before[k].result.t[i], 1e-8);
    // The scale is around 900, so the check uses a ratio and the tolerance is relative.
    EXPECT_NEAR(f[k].result.t[2] / before[k].result.t[2], 1.0, 1e-10);
    for (size_t j = 0; j < 12; ++j) EXPECT_NEAR(f[k].result.joints[j], before[k].result.joints[j], 1e-10);
    EXPECT_EQ(f[k].result.expression, before[k].result.expression);
  }
  ASSERT_EQ(lines.size(), 1u);
  // Only the start of the line is compared. It also pins the default settings, which the log
  // prints.
  EXPECT_EQ(lines[0].rfind("[dejitter] 20 frames: robust local quadratic (+-4 frames, sigma 2.5, c 1.0 deg / 2.0 px); "
                           "joint rotation change mean 0.00 max 0.00 deg", 0),
            0u)
      << lines[0];
}

TEST(Dejitter, NoiseShrinksAndOutliersBarelyPull) {
  std::mt19937 rng(41);
  std::normal_distribution<double> g(0.0, 1.0);
  const std::vector<SolveFrame> truth = smooth_track(40);
  std::vector<SolveFrame> f = truth;
  for (auto& fr : f) {
    // The rotation noise is about 0.17 degrees per axis, with 0.5 px on the offsets: small against
    // the real motion but well above rounding.
    const Eigen::Matrix3d R = frame_rotation(fr) * kx2::rodrigues(Eigen::Vector3d(g(rng), g(rng), g(rng)) * 0.003);
    kx2::rotation_to_row_major(R, fr.result.R);
    fr.result.t[0] += 0.5 * g(rng);
    fr.result.t[1] += 0.5 * g(rng);
  }
  f[20].result.t[0] += 40.0;  // one wild frame
  double rot_before = 0, rot_after = 0, off_before = 0, off_after = 0;
  for (int k = 0; k < 40; ++k) {
    rot_before += angle_between(frame_rotation(f[k]), frame_rotation(truth[k]));
    // Frame 20 is left out of both sums. Its 40 px error would swamp the ordinary noise and make
    // the improvement look larger than it is.
    if (k != 20) off_before += std::abs(f[k].result.t[0] - truth[k].result.t[0]);
  }
  kx2::dejitter_pose(f, kx2::DejitterConfig{}, {});
  for (int k = 0; k < 40; ++k) {
    rot_after += angle_between(frame_rotation(f[k]), frame_rotation(truth[k]));
    if (k != 20) off_after += std::abs(f[k].result.t[0] - truth[k].result.t[0]);
    const Eigen::Matrix3d R = frame_rotation(f[k]);
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  }
  EXPECT_LT(rot_after, 0.8 * rot_before);
  EXPECT_LT(off_after, 0.9 * off_before);
  // An unweighted quadratic fit over nine frames gives a direct neighbour the weight 54/231, so
  // the 40 px outlier would pull frames 19 and 21 by about 9 px. Staying within 2 px shows that
  // the robust weights suppress it.
  EXPECT_NEAR(f[19].result.t[0], truth[19].result.t[0], 2.0);
  EXPECT_NEAR(f[21].result.t[0], truth[21].result.t[0], 2.0);
}

TEST(Dejitter, WindowsScalesJointsAndTooFewFrames) {
  std::vector<SolveFrame> three = smooth_track(3);
  std::vector<std::string> lines;
  // Three frames are too few to filter: the count is 0 and nothing is logged.
  EXPECT_EQ(kx2::dejitter_pose(three, kx2::DejitterConfig{}, [&](const std::string& l) { lines.push_back(l); }), 0);
  EXPECT_TRUE(lines.empty());

  // Mostly unsolved neighbourhood: centre 10 sees 10, 13 and 14 only.
  std::vector<SolveFrame> f = smooth_track(20);
  // The window of frame 10 runs from 6 to 14, and these gaps leave three solved frames in it. That
  // is too few for a fit, so the shifted offset must come back bit for bit.
  for (int k : {6, 7, 8, 9, 11, 12}) f[k].solved = false;
  f[10].result.t[0] += 5.0;
  const double kept = f[10].result.t[0];
  kx2::dejitter_pose(f, kx2::DejitterConfig{}, {});
  EXPECT_EQ(f[10].result.t[0], kept);

  // A non-positive scale in a window leaves that window's centres' scales.
  f = smooth_track(12);
  // A zero scale has no logarithm. Frame 5 lies within four frames of frame 3, so the scale of
  // frame 3 stays exactly as it was while its offset is still smoothed and moves closer to the
  // track.
  f[5].result.t[2] = 0.0;
  f[3].result.t[2] *= 1.05;
  const double s3 = f[3].result.t[2];
  f[3].result.t[0] += 3.0;
  kx2::dejitter_pose(f, kx2::DejitterConfig{}, {});
  EXPECT_EQ(f[3].result.t[2], s3);
  EXPECT_LT(std::abs(f[3].result.t[0] - smooth_track(12)[3].result.t[0]), 3.0);

  // A joint at zero everywhere stays exactly zero; NaN poses take no part.
  f = smooth_track(12);
  f[6].result.R[0] = kNaN;
  kx2::dejitter_pose(f, kx2::DejitterConfig{}, {});
  for (int k = 0; k < 12; ++k) {
    for (size_t j = 6; j < 12; ++j) EXPECT_EQ(f[k].result.joints[j], 0.0);
    // Frame 6 holds the NaN itself and is not expected to be repaired. The check is that it does
    // not spread into its neighbours through their windows.
    if (k == 6) continue;
    for (double v : f[k].result.R) EXPECT_TRUE(std::isfinite(v));
  }
  std::vector<SolveFrame> empty;
  EXPECT_EQ(kx2::dejitter_pose(empty, kx2::DejitterConfig{}, {}), 0);
}

TEST(Dejitter, NonFiniteJointsAndDegenerateSettings) {
  std::vector<SolveFrame> f = smooth_track(12);
  const auto truth = f;
  f[5].result.joints[3] = kNaN;
  kx2::dejitter_pose(f, kx2::DejitterConfig{}, {});
  for (int k = 0; k < 12; ++k)
    for (double v : f[k].result.joints) EXPECT_TRUE(std::isfinite(v)) << k;
  // Unlike a NaN rotation, a NaN joint value is replaced by the fit through the neighbouring
  // frames. The joint is linear in k, so the result is 0.01 * 5 = 0.05.
  EXPECT_NEAR(f[5].result.joints[3], truth[5].result.joints[3], 1e-9);
  // Zero, negative and NaN settings, and a first value of 1000 against a clip of 12 frames. No
  // particular result is expected, only finite poses.
  for (kx2::DejitterConfig cfg : {kx2::DejitterConfig{4, 0.0, 1.0, 2.0, 1.0}, kx2::DejitterConfig{-3, 2.5, 0.0, 0.0, 0.0},
                                  kx2::DejitterConfig{1000, kNaN, kNaN, 2.0, 1.0}}) {
    f = smooth_track(12);
    kx2::dejitter_pose(f, cfg, [](const std::string&) {});
    for (const auto& fr : f) {
      for (double v : fr.result.R) EXPECT_TRUE(std::isfinite(v));
      for (double v : fr.result.t) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

// The first column is 3 + 2x - x^2 with x from -2 to 4, so the value at 0 is 3. The samples are
// off centre on purpose: their plain mean is 3 + 2 * 1 - 5 = 0, so an average could not pass for
// the fit. The constant second column shows that columns are fitted independently.
TEST(Dejitter, QuadraticFitAtZero) {
  Eigen::VectorXd x(7);
  Eigen::MatrixXd Y(7, 2);
  for (int k = 0; k < 7; ++k) {
    x[k] = k - 2;
    Y.row(k) << 3 + 2 * x[k] - x[k] * x[k], -1.0;
  }
  const Eigen::VectorXd v = kx2::dejitter_detail::robust_quadratic_at0(x, Y, 2.5, 1.0);
  EXPECT_NEAR(v[0], 3.0, 1e-10);
  EXPECT_NEAR(v[1], -1.0, 1e-10);
}

// ---- the passes in the landmark-led pipeline's order ----

TEST(SequencePasses, RejectSmoothCoastDejitterConformOnANoisyClip) {
  // Order matters here. Rejection runs first so that wrong solves do not leak into the smoothing,
  // the reversal test looks at the smoothed poses, and the body pass comes last because it needs
  // the final poses and fill flags.
  Clip c = clip_of(60);
  std::mt19937 rng(51);
  std::normal_distribution<double> g(0.0, 1.0);
  // Every channel jitters, as in a real per-frame solve.
  for (int k = 0; k < 60; ++k) {
    const Eigen::Matrix3d R = frame_rotation(c.frames[k]) * kx2::rodrigues(Eigen::Vector3d(g(rng), g(rng), g(rng)) * 0.004);
    kx2::rotation_to_row_major(R, c.frames[k].result.R);
    c.frames[k].result.t[0] += 0.7 * g(rng);
    c.frames[k].result.t[1] += 0.7 * g(rng);
    // The noise multiplies the scale, which keeps it positive and makes it additive in the
    // logarithm.
    c.frames[k].result.t[2] *= std::exp(0.003 * g(rng));
  }
  for (int k = 30; k < 33; ++k) spoil(c, k);
  // Taken after the spoiling and before the fill, as the baseline for the error comparison at the
  // end.
  const auto noisy = c.frames;
  const kx2::RejectReport rep = run_reject(c);
  EXPECT_EQ(rep.coast_count, 3);

  // Pose smoothing on the filled clip, information from each frame's rows.
  std::vector<kx2::TemporalPose> poses(60);
  std::vector<kx2::Matrix6d> infos(60);
  const kx2::VezModel& m = kx2test::solve_model();
  for (int k = 0; k < 60; ++k) {
    poses[k].rotation = c.frames[k].result.R;
    poses[k].translation = c.frames[k].result.t;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(4, 3);
    J(1, 1) = c.frames[k].result.joints[4];
    const Eigen::MatrixXd P = kx2test::posed_rows(m, c.identity, c.frames[k].result.expression, J, c.rows[k]);
    // Information is computed from the filled poses, so a coasted frame uses its blended rotation
    // and scale and not the spoiled ones. The model is posed with the same expression and neck
    // joint the frame now holds.
    infos[k] = kx2::frame_information(P, &c.weights[k], poses[k].translation[2], frame_rotation(c.frames[k]), 1e-9);
  }
  kx2::bundle_smooth(poses, infos, {}, 10.0, nullptr, kx2::TemporalLinearSolver::Auto, {});
  // The smoother works on its own pose array, so the results must be copied back before the next
  // passes, which read the frames.
  for (int k = 0; k < 60; ++k) {
    c.frames[k].result.R = poses[k].rotation;
    c.frames[k].result.t = poses[k].translation;
  }
  // A copy, because the reversal pass adds the frames it replaces to the flags. The body pass then
  // sees the fills of both passes.
  std::vector<uint8_t> filled = rep.filled;
  kx2::coast_reversals_after_smooth(c.frames, filled, c.boxes, c.box_valid, {});
  kx2::dejitter_pose(c.frames, kx2::DejitterConfig{}, {});
  std::vector<std::vector<float>> body(60, body_at(480, 700, 560, 700));
  std::vector<uint8_t> body_ok(60, 1);
  // No boxes are passed, so the head box window does not apply and the points are judged by their
  // motion alone. Frames 30 to 32 are coasts with source -1 and lose their points.
  kx2::conform_body_to_pose_fill(c.frames, body, body_ok, filled, rep.source, {}, {}, {});
  for (int k = 30; k < 33; ++k) EXPECT_EQ(body_ok[k], 0);  // coasts lose their points

  double before = 0, after = 0;
  for (int k = 0; k < 60; ++k) {
    // The three spoiled frames are about 60 degrees off in the noisy clip. Including them would
    // let the fill alone satisfy the comparison and hide whether smoothing helped the ordinary
    // frames.
    if (k >= 30 && k < 33) continue;
    before += angle_between(frame_rotation(noisy[k]), frame_rotation(c.truth[k]));
    after += angle_between(frame_rotation(c.frames[k]), frame_rotation(c.truth[k]));
    const Eigen::Matrix3d R = frame_rotation(c.frames[k]);
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-9);
  }
  EXPECT_LT(after, 0.8 * before);
  for (int k = 30; k < 33; ++k) EXPECT_LT(angle_between(frame_rotation(c.frames[k]), frame_rotation(c.truth[k])), 0.01);
}

}  // namespace
