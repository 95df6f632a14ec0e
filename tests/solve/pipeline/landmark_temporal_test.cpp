// Head-box continuity, landmark jitter measure, pin jitter gate and
// landmark smoothing over frames with known targets.
#include "solve/pipeline/landmark_temporal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kx2 {
namespace {

// Frame with `count` landmark rows on vertices 0..count-1; vertex v at
// (100 + 10 v + dx(v), 50 + dy(v)).
LandmarkFrameRows frame(int count, double dx0 = 0.0, double weight = 1.0) {
  LandmarkFrameRows f;
  f.targets.resize(count, 2);
  for (int v = 0; v < count; ++v) {
    f.vertices.push_back(v);
    f.targets.row(v) << 100 + 10 * v + (v == 0 ? dx0 : 0.0), 50;
    f.weights.push_back(weight);
  }
  return f;
}

void add_a1(LandmarkFrameRows& m, int count) {
  const Eigen::Index n = m.targets.rows();
  m.targets.conservativeResize(n + count, 2);
  for (int i = 0; i < count; ++i) {
    m.vertices.push_back(500 + i);
    m.targets.row(n + i) << 1, 1;
    m.weights.push_back(0.5);
  }
}

TEST(LandmarkTemporal, HeadBoxJumpIsStrictlyMoreThanHalfAWidth) {
  const std::array<float, 4> a{100, 100, 200, 220};
  EXPECT_FALSE(head_box_jumped(a, {150, 100, 250, 220}));  // exactly half a width
  EXPECT_TRUE(head_box_jumped(a, {151, 100, 251, 220}));
  EXPECT_FALSE(head_box_jumped(a, a));
  EXPECT_TRUE(head_box_jumped({5, 5, 5, 5}, {7, 5, 7, 5}));  // width floor of 1
}

TEST(LandmarkTemporal, JitterMeasuresConsecutiveTriplesOnly) {
  std::vector<LandmarkFrameRows> rows(16);
  for (int f : {10, 11, 13, 14, 15}) rows[size_t(f)] = frame(8);
  rows[14].targets(0, 0) += 3.0;  // second difference -6 on vertex 0 of (13, 14, 15)
  rows[11].targets(1, 0) += 50.0;  // never part of a consecutive triple
  const double want = std::sqrt(36.0 / 8.0);
  EXPECT_NEAR(landmark_jitter_rms(rows, {10, 11, 13, 14, 15}), want, 1e-12);
  EXPECT_EQ(landmark_jitter_rms(rows, {10, 11}), 0.0);
}

TEST(LandmarkTemporal, PinJitterGateDropsShakyVerticesAndRescalesDenseRows) {
  std::vector<LandmarkFrameRows> lm(5), merged(5);
  std::vector<int32_t> F{0, 1, 2, 3, 4};
  for (int f = 0; f < 5; ++f) {
    lm[size_t(f)] = frame(8, f % 2 ? 5.0 : -5.0);  // vertex 0 shakes: second differences of 20 px
    merged[size_t(f)] = lm[size_t(f)];
    add_a1(merged[size_t(f)], 3);
  }
  std::vector<std::string> lines;
  const auto log = [&](const std::string& s) { lines.push_back(s); };
  const std::vector<int32_t> dropped = pin_jitter_gate(lm, merged, F, 2.0, log);
  EXPECT_EQ(dropped, std::vector<int32_t>{0});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[diag] pin jitter gate > 2 px dropped 1 landmark(s): v0");
  for (int f = 0; f < 5; ++f) {
    EXPECT_EQ(lm[size_t(f)].vertices.size(), 7u);
    ASSERT_EQ(merged[size_t(f)].vertices.size(), 10u);
    EXPECT_EQ(merged[size_t(f)].vertices[0], 1);
    EXPECT_EQ(merged[size_t(f)].vertices[7], 500);
    EXPECT_NEAR(merged[size_t(f)].weights[7], 0.5 * 7.0 / 8.0, 1e-12);
    EXPECT_EQ(merged[size_t(f)].targets.rows(), 10);
  }
}

TEST(LandmarkTemporal, PinJitterGateKeepsSixRowsPerFrame) {
  std::vector<LandmarkFrameRows> lm(3), merged(3);
  for (int f = 0; f < 3; ++f) {
    lm[size_t(f)] = frame(6, f == 1 ? 9.0 : 0.0);
    merged[size_t(f)] = lm[size_t(f)];
  }
  std::vector<std::string> lines;
  const auto dropped = pin_jitter_gate(lm, merged, {0, 1, 2}, 2.0, [&](const std::string& s) { lines.push_back(s); });
  EXPECT_TRUE(dropped.empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[diag] pin jitter gate skipped: would leave fewer than 6 landmark rows on a valid frame");
  EXPECT_EQ(lines[1], "[diag] pin jitter gate > 2 px dropped 0 landmark(s):");
  EXPECT_EQ(lm[1].vertices.size(), 6u);
}

TEST(LandmarkTemporal, SmoothingWindowSkipsFramesThatDidNotPass) {
  std::vector<LandmarkFrameRows> lm(16), merged(16);
  std::vector<uint8_t> passed(16, 0);
  const std::vector<int32_t> F{10, 11, 13, 14, 15};
  for (int f : F) {
    lm[size_t(f)] = frame(6, 0.0, 1.0 + f);
    lm[size_t(f)].targets(0, 0) = f;  // vertex 0's x is the frame number
    merged[size_t(f)] = lm[size_t(f)];
    add_a1(merged[size_t(f)], 2);
    passed[size_t(f)] = 1;
  }
  std::vector<LandmarkFrameRows> lm2 = lm, merged2 = merged;
  smooth_landmarks(lm, merged, passed, F, 1.0, false);
  // Frame 11 averages frames 10, 11, 13 and 14: R = 3 ends the window at 14,
  // and frame 12 did not pass.
  double S = 0, X = 0;
  for (int g : {10, 11, 13, 14}) {
    const double w = std::exp(-0.5 * (g - 11) * (g - 11));
    S += w;
    X += w * g;
  }
  EXPECT_NEAR(lm[11].targets(0, 0), X / S, 1e-12);
  EXPECT_NEAR(merged[11].targets(0, 0), X / S, 1e-12);
  EXPECT_EQ(merged[11].targets(6, 0), 1.0);  // dense rows keep their targets
  EXPECT_EQ(lm[11].weights[0], 12.0);        // weights untouched without the weight option
  // Smoothed weights rescale the dense rows to the new landmark total.
  smooth_landmarks(lm2, merged2, passed, F, 1.0, true);
  double W = 0;
  for (double w : lm2[11].weights) W += w;
  EXPECT_NEAR(merged2[11].weights[6], 0.5 * W / (6 * 12.0), 1e-12);
  // A tiny sigma leaves the targets practically where they were.
  std::vector<LandmarkFrameRows> lm3 = lm2;
  for (int f : F) lm3[size_t(f)].targets(0, 0) = f;
  std::vector<LandmarkFrameRows> merged3 = lm3;
  smooth_landmarks(lm3, merged3, passed, F, 0.1, false);
  EXPECT_NEAR(lm3[11].targets(0, 0), 11.0, 1e-12);
}

// A target moving at a steady 10 px a frame: the symmetric window of an
// inner frame returns it exactly, while the first and last frames average
// only the frames on one side (the window is cut at the clip, neither
// mirrored nor extended), so they lag by the one-sided Gaussian's mean
// offset, about half a frame of motion at sigma 1.
TEST(LandmarkTemporal, SmoothingCutsTheWindowAtTheClipEnds) {
  const int n = 10;
  std::vector<LandmarkFrameRows> lm(static_cast<size_t>(n)), merged;
  std::vector<uint8_t> passed(static_cast<size_t>(n), 1);
  std::vector<int32_t> F;
  for (int f = 0; f < n; ++f) {
    lm[size_t(f)] = frame(6);
    lm[size_t(f)].targets(0, 0) = 10.0 * f;
    F.push_back(f);
  }
  merged = lm;
  smooth_landmarks(lm, merged, passed, F, 1.0, true);
  double S = 0, X = 0;
  for (int g = 0; g <= 3; ++g) {
    const double w = std::exp(-0.5 * g * g);
    S += w;
    X += w * g;
  }
  const double lag = X / S;  // frames
  EXPECT_NEAR(lag, 0.5194, 1e-4);
  EXPECT_NEAR(lm[0].targets(0, 0), 10.0 * lag, 1e-9);
  EXPECT_NEAR(lm[size_t(n - 1)].targets(0, 0), 10.0 * (n - 1 - lag), 1e-9);
  for (int f = 3; f <= n - 4; ++f) EXPECT_NEAR(lm[size_t(f)].targets(0, 0), 10.0 * f, 1e-9) << f;
  // Frames 1 and n - 2 see two frames on one side and three on the other.
  EXPECT_GT(lm[1].targets(0, 0), 10.0);
  EXPECT_LT(lm[size_t(n - 2)].targets(0, 0), 10.0 * (n - 2));
  EXPECT_NEAR(merged[0].targets(0, 0), lm[0].targets(0, 0), 1e-12);
}

// A neighbour's row of the same vertex enters the average by its frame
// factor alone: a row of weight 0 (a pin the network marks hidden, placed far
// off) moves the visible row's target as much as a full-weight row would,
// and only the smoothed weight tells that it was hidden.
TEST(LandmarkTemporal, SmoothingAveragesPositionsWhateverTheNeighbourWeight) {
  std::vector<LandmarkFrameRows> lm(3), merged;
  std::vector<uint8_t> passed(3, 1);
  for (int f = 0; f < 3; ++f) lm[size_t(f)] = frame(6, f == 1 ? 0.0 : 100.0, f == 1 ? 1.0 : 0.0);
  merged = lm;
  smooth_landmarks(lm, merged, passed, {0, 1, 2}, 1.0, true);
  const double e = std::exp(-0.5);
  EXPECT_NEAR(lm[1].targets(0, 0), (100.0 + 2.0 * e * 200.0) / (1.0 + 2.0 * e), 1e-9);
  EXPECT_NEAR(lm[1].weights[0], 1.0 / (1.0 + 2.0 * e), 1e-12);
  EXPECT_NEAR(lm[0].weights[0], e / (1.0 + e + std::exp(-2.0)), 1e-12);
}

}  // namespace
}  // namespace kx2
