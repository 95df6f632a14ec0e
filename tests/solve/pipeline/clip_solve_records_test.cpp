// Clip solve records start empty and unsolved.
#include "solve/pipeline/clip_solve_records.h"

#include <gtest/gtest.h>

#include <limits>

namespace kx2 {
namespace {

TEST(ClipSolveRecords, DefaultsAreEmptyAndUnsolved) {
  // A const object without an initialiser compiles only while its members have defaults, so a new
  // scalar member lacking one stops the build here.
  const SolveFrame f;
  EXPECT_FALSE(f.solved);
  // An all-zero matrix is not a rotation, so an untouched frame cannot pass for one fitted at the
  // identity pose.
  for (double x : f.result.R) EXPECT_EQ(x, 0.0);
  EXPECT_TRUE(f.result.expression.empty());
  EXPECT_TRUE(f.result.joints.empty());
  const SolvePipelineResult r;
  EXPECT_FALSE(r.ran);
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_TRUE(r.identity_fit.identity.empty());
  EXPECT_EQ(r.gate_dropped_rows, 0u);
  EXPECT_EQ(r.pass3_workers, 0);
  EXPECT_TRUE(r.solve_rows.empty() && r.body_data.empty() && r.body_pin_rotations.empty());
}

// A failed fit never counts as solved, whatever else it holds.
TEST(ClipSolveRecords, OnlyFitsWithoutReasonAndWithFinitePoseAreUsable) {
  // r0 goes into R[0] and t2 into t[2]; the other pose values stay finite, so each case tests one
  // cause.
  struct Case {
    const char* reason;
    double r0;
    double t2;
    bool usable;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A null or empty reason means success; other text refuses the fit, even an unknown word such as
  // "anything".
  const Case cases[] = {
      {nullptr, 1.0, 2.0, true},         {"", 1.0, 2.0, true},          {"behind-camera", 1.0, 2.0, false},
      {"no-rows", 1.0, 2.0, false},      {"non-finite", 1.0, 2.0, false}, {"anything", 1.0, 2.0, false},
      {nullptr, nan, 2.0, false},        {nullptr, 1.0, inf, false},
  };
  for (const Case& c : cases) {
    FrameResult r;
    r.R = {c.r0, 0, 0, 0, 1, 0, 0, 0, 1};
    r.t = {0.0, 0.0, c.t2};
    r.reason = c.reason;
    EXPECT_EQ(frame_fit_usable(r), c.usable) << (c.reason ? c.reason : "null") << " " << c.r0 << " " << c.t2;
  }
}

}  // namespace
}  // namespace kx2
