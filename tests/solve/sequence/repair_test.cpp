// Repair of bad frames on small clips with known answers.
#include "solve/sequence/repair_frames.h"
#include "model/rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using kx2::SolveFrame;

// A half turn about x. Its determinant is +1, so it is a proper rotation and can be multiplied
// with rodrigues() turns.
const Eigen::Matrix3d kFront = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

SolveFrame still(double e0 = 0.0) {
  SolveFrame f;
  f.solved = true;
  kx2::rotation_to_row_major(kFront, f.result.R);
  f.result.t = {320.0, 240.0, 1000.0};
  f.result.expression = {e0, 0.5, -0.25};
  f.result.joints.assign(12, 0.0);
  return f;
}

// The pose is constant, so a clip has no jumps until a test adds one. The first expression value
// alternates 0, 0.01, 0, 0.01, which makes a value held from another frame visible.
std::vector<SolveFrame> still_clip(int n) {
  std::vector<SolveFrame> f(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) f[static_cast<size_t>(i)] = still(0.01 * (i % 2));
  return f;
}

Eigen::Matrix3d R_of(const SolveFrame& f) { return kx2::rotation_from_row_major(f.result.R); }

TEST(RepairFrames, SingleRotationSpikeIsInterpolatedOverFiveFrames) {
  std::vector<SolveFrame> f = still_clip(30);
  const int j = 15;
  // An 8 degree turn on one frame. Left in place it would differ from kFront by a norm of about
  // 0.2, far above the 1e-12 allowed below.
  kx2::rotation_to_row_major(kFront * kx2::rodrigues(Eigen::Vector3d(0, 8.0 / 57.29577951308232, 0)), f[j].result.R);
  std::string line;
  const kx2::BadFrameReport r = kx2::repair_bad_frames(f, {}, [&](const std::string& s) { line = s; });
  EXPECT_EQ(r.jump_count, 1);
  EXPECT_EQ(r.pose_filled_count, 5);
  EXPECT_EQ(r.expr_held_count, 5);
  for (int i = 0; i < 30; ++i) {
    // The spike spoils two frames on each side as well, so 13 to 17 are replaced.
    const bool in = i >= j - 2 && i <= j + 2;
    EXPECT_EQ(r.pose_filled[static_cast<size_t>(i)], in ? 1 : 0) << i;
    EXPECT_EQ(r.expr_held[static_cast<size_t>(i)], in ? 1 : 0) << i;
    EXPECT_LT((R_of(f[static_cast<size_t>(i)]) - kFront).norm(), 1e-12) << i;
  }
  // Anchors 12 and 18 (6 apart): x = 4 (u - 0.75) is 0 up to frame 16.5.
  EXPECT_EQ(f[j].result.expression, f[12].result.expression);
  EXPECT_EQ(line,
            "[badframes] 30 frames: pose interpolated on 5 (1 solve jumps, 0 unsolved gaps filled); expression held on "
            "5 (0 frames facing > 90 deg from camera keep their pose)");
}

TEST(RepairFrames, UnsolvedRunsUpToTheGapLimitAreFilled) {
  // The two runs straddle the limit. Two solved frames on each side of a run are dropped too, so
  // 68 leaves 72 frames to fill between anchors 17 and 90, while 69 leaves 73, which is too many.
  for (int run : {68, 69}) {
    std::vector<SolveFrame> f = still_clip(20 + run + 20);
    for (int i = 20; i < 20 + run; ++i) f[static_cast<size_t>(i)].solved = false;
    f[22].result.t[0] = 999.0;  // unsolved values are not read
    // Frame 18 is solved but lies within two frames of the gap: its 330 must become 320 when the
    // gap is filled and stay 330 when it is not.
    f[18].result.t = {330.0, 240.0, 1000.0};
    const std::vector<SolveFrame> before = f;
    const kx2::BadFrameReport r = kx2::repair_bad_frames(f, {}, {});
    if (run == 68) {
      // This counts unsolved frames, not runs; the pose count adds solved frames 18, 19, 88 and
      // 89.
      EXPECT_EQ(r.gaps_filled, 68);
      EXPECT_EQ(r.pose_filled_count, 72);
      for (int i = 20; i < 20 + run; ++i) EXPECT_TRUE(f[static_cast<size_t>(i)].solved) << i;
      // Linear between anchors 17 and 90 in translation.
      EXPECT_NEAR(f[20].result.t[0], 320.0, 1e-9);
      EXPECT_NEAR(f[18].result.t[0], 320.0, 1e-9);
    } else {
      EXPECT_EQ(r.gaps_filled, 0);
      // When the gap is too long, the solved frames beside it keep their poses too.
      EXPECT_EQ(r.pose_filled_count, 0);
      for (int i = 20; i < 20 + run; ++i) EXPECT_FALSE(f[static_cast<size_t>(i)].solved) << i;
      EXPECT_EQ(f[18].result.t, before[18].result.t);
      EXPECT_EQ(f[19].result.R, before[19].result.R);
    }
  }
}

TEST(RepairFrames, UnsolvedStartCopiesTheFirstAnchorWithinTheGapLimit) {
  std::vector<SolveFrame> f = still_clip(120);
  for (int i = 0; i < 80; ++i) f[static_cast<size_t>(i)].solved = false;
  // These values differ from those of still(), so finding them in earlier frames proves they were
  // copied from the anchor.
  for (int i = 80; i < 120; ++i) {
    f[static_cast<size_t>(i)].result.t = {300.0, 200.0, 900.0};
    f[static_cast<size_t>(i)].result.expression = {1.0, 2.0, 3.0};
  }
  const kx2::BadFrameReport r = kx2::repair_bad_frames(f, {}, {});
  // The first pose anchor is frame 82; frames 10..81 lie within 72 of it.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(f[static_cast<size_t>(i)].solved) << i;
  for (int i = 10; i < 82; ++i) {
    EXPECT_TRUE(f[static_cast<size_t>(i)].solved) << i;
    EXPECT_EQ(f[static_cast<size_t>(i)].result.t[0], 300.0) << i;
    EXPECT_EQ(f[static_cast<size_t>(i)].result.expression, (std::vector<double>{1.0, 2.0, 3.0})) << i;
    EXPECT_EQ(r.expr_held[static_cast<size_t>(i)], 1) << i;
  }
  // Frames 10 to 79 were unsolved; the other two filled poses are the solved frames 80 and 81 next
  // to the gap.
  EXPECT_EQ(r.gaps_filled, 70);
  EXPECT_EQ(r.pose_filled_count, 72);
}

TEST(RepairFrames, TurnedAwayFramesKeepPoseButHoldExpression) {
  std::vector<SolveFrame> f = still_clip(40);
  // 120 degrees of yaw is past the 90 degree facing limit.
  const Eigen::Matrix3d away = kFront * kx2::rodrigues(Eigen::Vector3d(0, 120.0 / 57.29577951308232, 0));
  for (int i = 20; i < 40; ++i) {
    kx2::rotation_to_row_major(away, f[static_cast<size_t>(i)].result.R);
    f[static_cast<size_t>(i)].result.expression = {2.0, 2.0, 2.0};
  }
  const std::vector<SolveFrame> before = f;
  const kx2::BadFrameReport r = kx2::repair_bad_frames(f, {}, {});
  EXPECT_EQ(r.facing_count, 20);
  // The jump between 19 and 20 spoils two more frames on each side, 17 to 22, so 23 is the first
  // whose pose must be untouched.
  for (int i = 23; i < 40; ++i) {
    EXPECT_EQ(f[static_cast<size_t>(i)].result.R, before[static_cast<size_t>(i)].result.R) << i;
    EXPECT_EQ(r.pose_filled[static_cast<size_t>(i)], 0) << i;
    EXPECT_EQ(r.expr_held[static_cast<size_t>(i)], 1) << i;
  }
  // The turn itself (frames 19, 20) is a jump. Long past the last good frame (16) the expression is the good frames' median.
  EXPECT_EQ(f[35].result.expression, (std::vector<double>{0.0, 0.5, -0.25}));
  for (int i = 0; i < 17; ++i) EXPECT_EQ(r.expr_held[static_cast<size_t>(i)], 0) << i;
}

TEST(RepairFrames, NoExpressionAnchorGivesEveryFrameTheMedian) {
  std::vector<SolveFrame> f = still_clip(10);
  // 2 radians is about 115 degrees, so all ten frames face away and none can serve as an
  // expression anchor. The shared rotation means there is no jump.
  const Eigen::Matrix3d away = kFront * kx2::rodrigues(Eigen::Vector3d(0, 2.0, 0));
  for (int i = 0; i < 10; ++i) {
    kx2::rotation_to_row_major(away, f[static_cast<size_t>(i)].result.R);
    f[static_cast<size_t>(i)].result.expression = {double(i), 1.0};
  }
  const kx2::BadFrameReport r = kx2::repair_bad_frames(f, {}, {});
  EXPECT_EQ(r.expr_held_count, 10);
  // The first values are 0 to 9. For an even count the upper of the two middle values is expected,
  // 5 and not 4.5.
  for (const SolveFrame& s : f) EXPECT_EQ(s.result.expression, (std::vector<double>{5.0, 1.0}));
}

TEST(RepairFrames, TooFewFramesChangeNothing) {
  std::vector<SolveFrame> one = still_clip(1), none;
  // The report still has one entry per frame when there is nothing to repair.
  EXPECT_EQ(kx2::repair_bad_frames(one, {}, {}).pose_filled.size(), 1u);
  EXPECT_EQ(kx2::repair_bad_frames(none, {}, {}).jump_count, 0);
  // Two solved frames both next to an unsolved one: no good frame is left.
  std::vector<SolveFrame> f = still_clip(3);
  // Frames 0 and 2 both lie within two frames of this one, so neither remains as an anchor.
  f[1].solved = false;
  std::string line;
  const std::vector<SolveFrame> before = f;
  const kx2::BadFrameReport r = kx2::repair_bad_frames(f, {}, [&](const std::string& s) { line = s; });
  EXPECT_EQ(line, "[badframes] fewer than 2 good frames - left as solved");
  EXPECT_EQ(r.pose_filled_count, 0);
  EXPECT_FALSE(f[1].solved);
  // Broken values never crash the pass.
  std::vector<SolveFrame> g = still_clip(12);
  // A NaN rotation and an empty expression sit on neighbouring frames; the test asks only that the
  // call returns.
  g[5].result.R[0] = std::nan("");
  g[6].result.expression.clear();
  kx2::repair_bad_frames(g, {}, {});
}

}  // namespace
