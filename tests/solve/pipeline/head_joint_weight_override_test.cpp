// Head-joint weight override: joint-1 weight over the core, ramp modes,
// weights of joints 2 and 3 untouched, idempotence and refusals.
#include "solve/pipeline/head_joint_weight_override.h"

#include "pipeline_test_model.h"
#include "solve/pipeline/solve_model_data.h"

#include <gtest/gtest.h>

namespace kx2 {
namespace {

using kx2test::fixture_path;

// Checks an in-place rewrite of the joint-0 and joint-1 skin weights against hand-worked columns,
// message text and refusals. One model is loaded on first use and shared by all the tests, so
// SetUp restores the loaded weights and clears the override flag before each. The tests pass a
// core, a hop count and an optional shelf mask, then read back the weights, the count of changed
// vertices and the message.
constexpr int kCols = 251;

struct OverrideFixture : ::testing::Test {
  static SolveModelData& data() {
    static SolveModelData d = [] {
      SolveModelData x;
      std::string error;
      EXPECT_TRUE(load_solve_model(fixture_path("vez_variants/lite.npz"), x, &error)) << error;
      return x;
    }();
    return d;
  }
  // The face (rows 30..49 within +-70 degrees) as the head core.
  static std::vector<int32_t> face_core() {
    std::vector<int32_t> core;
    const int g = data().model.group_index("hockey_mask");
    for (int v = 0; v < kVezVerts; ++v)
      if (data().model.group_weight(g, v) > 0.5f) core.push_back(v);
    return core;
  }
  // The load reports only a non-fatal failure, so the fatal check here keeps test bodies from
  // running on an unloaded model. Copying the whole matrix also restores its shape after a test
  // has replaced it.
  void SetUp() override {
    ASSERT_TRUE(data().loaded);
    data().model.skin_weights = data().model.skin_weights_loaded;
    data().model.head_weights_overridden = false;
  }
};

TEST_F(OverrideFixture, CoreTakesJointOneAndKeepsJointsTwoAndThree) {
  VezModel& m = data().model;
  const std::vector<int32_t> core = face_core();
  const int a = core[0], b = core[5], far = 3 * kCols;  // far: low on the neck
  // Joints 2 and 3 hold S = 0.2 + 0.1 = 0.3, so joint 1 must get 1 - 0.3 = 0.7 and joint 0
  // nothing.
  m.skin_weights.col(a) << 0.5f, 0.2f, 0.2f, 0.1f;
  // Here S = 0.7 + 0.6 = 1.3, so 1 - S is clamped: joints 0 and 1 both end at 0, and the column is
  // not rescaled to sum to 1.
  m.skin_weights.col(b) << 0.1f, 0.1f, 0.7f, 0.6f;
  std::string msg;
  const int32_t changed = apply_head_joint_weight_override(m, core, 8, &msg, &data().shelf_mask);
  EXPECT_GT(changed, 0);
  EXPECT_TRUE(m.head_weights_overridden);
  EXPECT_NEAR(m.skin_weights(1, a), 0.7f, 1e-6);
  EXPECT_NEAR(m.skin_weights(0, a), 0.0f, 1e-6);
  EXPECT_NEAR(m.skin_weights(2, a), 0.2f, 1e-6);
  EXPECT_NEAR(m.skin_weights(3, a), 0.1f, 1e-6);
  EXPECT_EQ(m.skin_weights(0, b), 0.0f);
  EXPECT_EQ(m.skin_weights(1, b), 0.0f);
  EXPECT_NEAR(m.skin_weights(2, b), 0.7f, 1e-6);
  // Far below the core the ramp has ended: everything on joint 0.
  const float S = m.skin_weights(2, far) + m.skin_weights(3, far);
  EXPECT_NEAR(m.skin_weights(0, far), std::max(1.f - S, 0.f), 1e-6);
  EXPECT_EQ(m.skin_weights(1, far), 0.0f);
  EXPECT_NE(msg.find("smoothstep neck ramp on template geodesic distance"), std::string::npos) << msg;
  EXPECT_NE(msg.find("/17821 vertices changed"), std::string::npos) << msg;
  // The loaded copy never changes.
  EXPECT_EQ(m.skin_weights_loaded.col(a), data().model.skin_weights_loaded.col(a));
  EXPECT_NE(m.skin_weights_loaded(1, a), 0.7f);
}

TEST_F(OverrideFixture, ApplyingTwiceEqualsOnce) {
  VezModel& m = data().model;
  const std::vector<int32_t> core = face_core();
  apply_head_joint_weight_override(m, core, 8, nullptr, &data().shelf_mask);
  const Eigen::MatrixXf once = m.skin_weights;
  // The split follows from joints 2 and 3, which the first call left alone, so a second call finds
  // nothing to change, bit for bit.
  EXPECT_EQ(apply_head_joint_weight_override(m, core, 8, nullptr, &data().shelf_mask), 0);
  EXPECT_EQ((m.skin_weights - once).cwiseAbs().maxCoeff(), 0.0f);
}

TEST_F(OverrideFixture, ShelfOfWrongLengthOrNoneUsesHops) {
  VezModel& m = data().model;
  const std::vector<int32_t> core = face_core();
  const std::vector<uint8_t> short_shelf(100, 1);
  for (const std::vector<uint8_t>* shelf : {static_cast<const std::vector<uint8_t>*>(nullptr), &short_shelf}) {
    // SetUp runs once per test, not per loop pass, so the second shelf needs its own reset.
    m.skin_weights = m.skin_weights_loaded;
    std::string msg;
    apply_head_joint_weight_override(m, core, 8, &msg, shelf);
    EXPECT_NE(msg.find("ramps over ~8 mesh hops"), std::string::npos) << msg;
    const float S = m.skin_weights(2, core[3]) + m.skin_weights(3, core[3]);
    // Only the sum is checked, so this holds however the ramp splits it between joints 0 and 1.
    EXPECT_NEAR(m.skin_weights(0, core[3]) + m.skin_weights(1, core[3]), std::max(1.f - S, 0.f), 1e-6);
  }
}

TEST_F(OverrideFixture, NoShelfCandidateFallsBackToAStep) {
  VezModel& m = data().model;
  std::vector<uint8_t> shelf(kVezVerts, 0);
  shelf[5] = 1;  // one shelf vertex: nothing lies below its own 60th percentile
  std::string msg;
  apply_head_joint_weight_override(m, face_core(), 8, &msg, &shelf);
  EXPECT_NE(msg.find("0 at 0.0010 model units below it (the trapezius' 30th pct, 0 vertices)"), std::string::npos)
      << msg;
}

TEST_F(OverrideFixture, EmptyCoreOrBadWeightsDoNothing) {
  VezModel& m = data().model;
  std::string msg;
  EXPECT_EQ(apply_head_joint_weight_override(m, {}, 8, &msg, nullptr), 0);
  EXPECT_EQ(msg, "head joint weight override: nothing to do (no weights / empty core)");
  EXPECT_FALSE(m.head_weights_overridden);
  EXPECT_EQ((m.skin_weights - m.skin_weights_loaded).cwiseAbs().maxCoeff(), 0.0f);
  // Out-of-range core entries are ignored, never read.
  EXPECT_GE(apply_head_joint_weight_override(m, {-4, 17821, 99999}, 8, &msg, nullptr), 0);
  // One row instead of four joints: the weights count as missing even though the core is valid.
  m.skin_weights = Eigen::MatrixXf::Zero(1, kVezVerts);
  EXPECT_EQ(apply_head_joint_weight_override(m, face_core(), 8, &msg, nullptr), 0);
  EXPECT_EQ(msg, "head joint weight override: nothing to do (no weights / empty core)");
}

}  // namespace
}  // namespace kx2
