// Shoulder-shelf prepass over a stand-in point map: known rotations come
// back, too few usable frames or a cancel give no result.
#include "solve/pipeline/shelf_prepass.h"

#include "pipeline_test_model.h"
#include "model/rotation.h"

#include <gtest/gtest.h>

namespace kx2 {
namespace {

using kx2test::pipeline_model;

constexpr int kW = 320, kH = 240;
// Vertex numbers are row * 251 + column, here 1315, 1445 and 502. Three points that do not lie on
// one line are needed to fix a rotation.
const std::vector<int32_t> kAnchors{5 * 251 + 60, 5 * 251 + 190, 2 * 251 + 0};

struct ShelfScene {
  std::vector<ShelfFrameCapture> captures;
  std::vector<Eigen::Matrix3d> truth;
  std::vector<std::vector<float>> maps;
};

// Each frame's point map holds the camera position of every anchor in a
// 7 x 7 square around the anchor's pixel, nothing elsewhere.
ShelfScene make_scene(int n, const std::vector<int>& incomplete) {
  const VezModel& m = pipeline_model().model;
  const VezModel::MatX3d A = m.posed_vertices_at(kAnchors, Eigen::VectorXd::Zero(253), Eigen::VectorXd::Zero(383));
  ShelfScene s;
  for (int k = 0; k < n; ++k) {
    // The rotation is the same in all frames, so smoothing over time cannot move the answer away
    // from the truth.
    const Eigen::Matrix3d R = rodrigues(Eigen::Vector3d(0.05, 0.2, 0.1));
    s.truth.push_back(R);
    ShelfFrameCapture c;
    c.captured = true;
    c.complete = std::find(incomplete.begin(), incomplete.end(), k) == incomplete.end();
    c.head_box = {100, 50, 140, 100};
    std::vector<float> map(size_t(kW) * kH * 3, 0.0f);
    for (int a = 0; a < 3; ++a) {
      // The scale of 1.3 and the shift must drop out of the fit, because the test compares the
      // pure rotation.
      const Eigen::Vector3d P = 1.3 * R * A.row(a).transpose() + Eigen::Vector3d(0.1, 0.2, 2.0);
      // The centres are (40, 60), (150, 100) and (260, 140), so the squares stay inside the 320 x
      // 240 map and do not overlap.
      const int px = 40 + 110 * a, py = 60 + 40 * a;
      c.anchor_px[size_t(a)] = {double(px), double(py)};
      for (int y = py - 3; y <= py + 3; ++y)
        for (int x = px - 3; x <= px + 3; ++x)
          for (int d = 0; d < 3; ++d) map[(size_t(y) * kW + size_t(x)) * 3 + size_t(d)] = float(P(d));
    }
    s.captures.push_back(c);
    s.maps.push_back(map);
  }
  return s;
}

ShelfClipResult run(const ShelfScene& s, const ShelfCancel& cancel = ShelfCancel()) {
  const ShelfFetch fetch = [](int, std::vector<uint8_t>& px, int& w, int& h) {
    w = kW;
    h = kH;
    px.assign(size_t(kW) * kH * 3, 128);
    return true;
  };
  int frame = 0;
  // An empty cancel counts as carry on; calling an empty std::function would throw.
  const ShelfCancel track = [&](int k, int n) {
    frame = k;
    return cancel ? cancel(k, n) : true;
  };
  const ShelfPointMap pm = [&](const uint8_t*, int, int, std::vector<float>& pts) {
    pts = s.maps[size_t(frame)];
    return true;
  };
  return shelf_run_clip_prepass_with(pm, kAnchors, pipeline_model().model, {}, s.captures, fetch, 9, 31, 0.12, 4,
                                     track);
}

TEST(ShelfPrepass, RecoversTheShoulderRotation) {
  const ShelfScene s = make_scene(8, {5});
  const ShelfClipResult r = run(s);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.rotations.size(), 8u);
  // An incomplete frame keeps its place in the lists with valid 0 and an identity rotation, so
  // indices still match the clip.
  EXPECT_EQ(r.valid[5], 0);
  EXPECT_TRUE(r.rotations[5].isIdentity());
  for (int k : {0, 3, 7}) {
    EXPECT_EQ(r.valid[size_t(k)], 1);
    EXPECT_LT((r.rotations[size_t(k)] - s.truth[size_t(k)]).norm(), 1e-6) << k;
  }
}

// Of eight frames, three incomplete ones leave 5 usable and four leave 4.
TEST(ShelfPrepass, FiveMarkedFramesAreEnoughFourAreNot) {
  EXPECT_TRUE(run(make_scene(8, {0, 1, 2})).ok);
  const ShelfClipResult four = run(make_scene(8, {0, 1, 2, 3}));
  EXPECT_FALSE(four.ok);
  EXPECT_TRUE(four.rotations.empty());
}

TEST(ShelfPrepass, CancelOnTheLastFrameGivesNothing) {
  const ShelfScene s = make_scene(8, {});
  // False at k = 7 alone: the work on the seven frames before it is thrown away.
  const ShelfClipResult r = run(s, [](int k, int n) { return k < n - 1; });
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.rotations.empty());
  EXPECT_TRUE(r.valid.empty());
}

TEST(ShelfPrepass, NoAnchorsOrNoFramesGiveNothing) {
  const ShelfFetch fetch;
  // Two anchors are one short of what a rotation needs.
  EXPECT_FALSE(shelf_run_clip_prepass_with(ShelfPointMap(), {1, 2}, pipeline_model().model, {},
                                           make_scene(6, {}).captures, fetch, 9, 31, 0.12, 4, ShelfCancel())
                   .ok);
  EXPECT_FALSE(shelf_run_clip_prepass_with(ShelfPointMap(), kAnchors, pipeline_model().model, {}, {}, fetch, 9, 31,
                                           0.12, 4, ShelfCancel())
                   .ok);
  // No frame source: every frame is skipped, nothing crashes.
  EXPECT_FALSE(shelf_run_clip_prepass_with(ShelfPointMap(), kAnchors, pipeline_model().model, {},
                                           make_scene(6, {}).captures, fetch, 9, 31, 0.12, 4, ShelfCancel())
                   .ok);
}

}  // namespace
}  // namespace kx2
