// Clip solve records start empty and unsolved.
#include "solve/pipeline/clip_solve_records.h"

#include <gtest/gtest.h>

namespace kx2 {
namespace {

TEST(ClipSolveRecords, DefaultsAreEmptyAndUnsolved) {
  const SolveFrame f;
  EXPECT_FALSE(f.solved);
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

}  // namespace
}  // namespace kx2
