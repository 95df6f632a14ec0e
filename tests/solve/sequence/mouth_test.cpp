// Teeth push-back and poke test on the synthetic head, with a mouth whose
// upper teeth form a flat plate at a known depth behind the lips.
#include "solve/sequence/mouth_sets.h"
#include "solve/sequence/teeth_back.h"
#include "tests/solve/solve_test_model.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace {

using kx2::VezModel;
constexpr int kCols = 251;
constexpr int kUpperBegin = 15621, kUpperEnd = 17049;

// The synthetic head with a "teeth" group over the upper teeth, which are
// laid out as a flat plate (rows 62..67 of the grid, 20 mm wide, 7.5 mm tall)
// facing the camera at model z = plate_z. The skin in front of it lies at
// about z = 0.0869 (radius of the head at that height).
std::unique_ptr<VezModel> make_plate_model(double plate_z) {
  auto m = std::make_unique<VezModel>(kx2test::solve_model());
  for (int v = kUpperBegin; v < kUpperEnd; ++v) {
    const int r = v / kCols, c = v % kCols;
    m->template_verts(v, 0) = (c - 125) * 0.00008;
    m->template_verts(v, 1) = 0.2375 + (r - 62) * 0.0015;
    m->template_verts(v, 2) = plate_z;
  }
  ++m->generation;
  return m;
}

// One copy per plate depth per executable: copies of the head are large.
const VezModel* plate_model(double plate_z) {
  static std::map<double, std::unique_ptr<VezModel>> cache;
  std::unique_ptr<VezModel>& m = cache[plate_z];
  if (!m) m = make_plate_model(plate_z);
  return m.get();
}

const Eigen::Matrix3d kFront = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

VezModel::MatX3d bind(const VezModel& m) { return m.template_verts; }

TEST(TeethSmooth, Table) {
  struct Case {
    std::vector<double> in, out;
  };
  const Case cases[] = {
      {{0, 0, 0, 3, 0, 0, 0}, {1.2, 1.8, 2.4, 3, 2.4, 1.8, 1.2}},
      {{2.5}, {2.5}},
      {{0, 4, 0}, {4, 4, 4}},
      {{}, {}},
      {{1, 1, 1, 1}, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = kx2::teeth_back_smooth(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.out[i], 1e-12) << i;
  }
}

TEST(TeethPoke, KnownPlateNeedsTheLadderStepThatClearsTheLips) {
  // Plate 10 mm in front of its rest place: 3 mm back still leaves the lower
  // plate rows in front of the skin; 4 mm clears it everywhere.
  struct Case {
    double plate_z;
    double need;
  };
  const Case cases[] = {{0.080, 0.0}, {0.090, 4.0}, {0.100, 8.0}};
  for (const Case& c : cases) {
    const auto m = plate_model(c.plate_z);
    const VezModel::MatX3d v = bind(*m);
    if (c.need > 0) {
      EXPECT_GT(kx2::teeth_back_poke(*m, v, kFront), kx2::kTeethPokeLimit) << c.plate_z;
    }
    EXPECT_EQ(kx2::teeth_back_need_mm(*m, v, kFront), c.need) << c.plate_z;
  }
}

TEST(TeethPoke, PushBackMovesOnlyTeethGumsAndTongueAlongTheHeadsBackAxis) {
  const auto m = plate_model(0.090);
  const VezModel::MatX3d v0 = bind(*m);
  for (double mm : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) {
    VezModel::MatX3d v = v0;
    kx2::apply_teeth_back(*m, v, mm);
    EXPECT_EQ((v - v0).cwiseAbs().maxCoeff(), 0.0) << mm;
  }
  // A turned head: the plate moves along the turned back axis.
  const Eigen::Matrix3d R = kx2::rodrigues(Eigen::Vector3d(0.1, 0.4, -0.2));
  const VezModel::MatX3d turned = v0 * R.transpose();
  VezModel::MatX3d v = turned;
  kx2::apply_teeth_back(*m, v, 5.0);
  const Eigen::RowVector3d want = (R * Eigen::Vector3d(0, 0, -0.005)).transpose();
  const auto sets = kx2::mouth_sets_for(*m);
  std::vector<uint8_t> moved(kx2::kVezVerts, 0);
  for (int32_t i : sets->moved) moved[static_cast<size_t>(i)] = 1;
  for (int i = 0; i < kx2::kVezVerts; i += 7) {
    const Eigen::RowVector3d d = v.row(i) - turned.row(i);
    if (moved[static_cast<size_t>(i)])
      EXPECT_LT((d - want).norm(), 1e-9) << i;
    else
      EXPECT_EQ(d.norm(), 0.0) << i;
  }
  // The mouth sock is interior but never moved.
  EXPECT_EQ(moved[12900], 0);
  EXPECT_EQ(sets->interior[12900], 1);
}

TEST(TeethPoke, HeadsUpperTeethAreItsTeethGroupOnTheUpperArch) {
  const VezModel& head = kx2test::solve_model();
  const auto all = kx2::mouth_sets_for(head);
  ASSERT_EQ(all->upper_teeth.size(), static_cast<size_t>(kUpperEnd - kUpperBegin));
  EXPECT_EQ(all->upper_teeth.front(), kUpperBegin);
  EXPECT_EQ(all->upper_teeth.back(), kUpperEnd - 1);
}

TEST(TeethPoke, HeadWithoutUpperTeethReferenceIsLeftInPlace) {
  // Without a "teeth" group the push-back direction is unknown, so nothing
  // moves and a poking frame reports the last step.
  // Kept for the process: the mouth sets are cached by model address.
  static VezModel m;
  m.template_verts = kx2test::solve_model().template_verts;
  m.triangles = kx2test::solve_model().triangles;
  m.group_names = kx2test::solve_model().group_names;
  m.group_weights = kx2test::solve_model().group_weights;
  for (std::string& name : m.group_names)
    if (name == "teeth") name = "teeth (renamed)";
  const auto sets = kx2::mouth_sets_for(m);
  EXPECT_TRUE(sets->upper_teeth.empty());
  EXPECT_FALSE(sets->moved.empty());
  VezModel::MatX3d v = bind(m);
  const VezModel::MatX3d v0 = v;
  kx2::apply_teeth_back(m, v, 6.0);
  EXPECT_EQ((v - v0).cwiseAbs().maxCoeff(), 0.0);
}

TEST(TeethPoke, ModelWithoutMouthGroupsNeverPokes) {
  VezModel m;
  m.template_verts = VezModel::MatX3d::Random(kx2::kVezVerts, 3) * 0.1;
  m.triangles.resize(3, 3);
  m.triangles << 0, 1, 2, 3, 4, 5, 6, 7, 8;
  const auto sets = kx2::mouth_sets_for(m);
  EXPECT_TRUE(sets->moved.empty());
  EXPECT_EQ(kx2::teeth_back_poke(m, m.template_verts, kFront), 0);
  EXPECT_EQ(kx2::teeth_back_need_mm(m, m.template_verts, kFront), 0.0);
  // Bad vertex values never crash the test.
  VezModel::MatX3d bad = m.template_verts;
  bad(0, 0) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(kx2::teeth_back_poke(m, bad, kFront), 0);
  EXPECT_EQ(kx2::teeth_back_poke(m, VezModel::MatX3d(0, 3), kFront), 0);
}

TEST(TeethPoke, RasterKeepsTheEarlierTriangleOnATieAndSkipsBadOnes) {
  kx2::MouthSets s;
  s.triangles.resize(4, 3);
  s.triangles << 0, 1, 2,  // big triangle at depth 5
      3, 4, 5,             // same place, same depth: loses the tie
      6, 7, 8,             // a corner at depth 0: not drawn
      9, 10, 11;           // degenerate: not drawn
  std::vector<double> x = {10, 60, 10, 10, 60, 10, 100, 150, 100, 200, 210, 220};
  std::vector<double> y = {10, 10, 60, 10, 10, 60, 100, 100, 150, 200, 200, 200};
  std::vector<double> z = {5, 5, 5, 5, 5, 5, 5, 0, 5, 5, 5, 5};
  std::vector<int32_t> ids;
  std::vector<double> depth;
  kx2::poke_raster(s, x, y, z, nullptr, ids, depth);
  const auto at = [&](int r, int c) { return static_cast<size_t>(r) * kx2::kPokeRaster + static_cast<size_t>(c); };
  EXPECT_EQ(ids[at(20, 20)], 0);
  EXPECT_NEAR(depth[at(20, 20)], 5.0, 1e-12);
  EXPECT_EQ(ids[at(110, 110)], -1);
  EXPECT_TRUE(std::isinf(depth[at(110, 110)]));
  EXPECT_EQ(ids[at(200, 210)], -1);
  // Masked out: the second triangle takes the cells.
  std::vector<uint8_t> mask = {1, 0, 0, 0};
  kx2::poke_raster(s, x, y, z, &mask, ids, depth);
  EXPECT_EQ(ids[at(20, 20)], 1);
}

TEST(TeethBack, ClipPassStoresTheSmoothedNeedOnSolvedFramesOnly) {
  const auto m = plate_model(0.090);
  const std::vector<double> identity(kx2::kVezIdentity, 0.0);
  std::vector<kx2::SolveFrame> frames(4);
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].solved = i != 2;
    kx2::rotation_to_row_major(kFront, frames[i].result.R);
    frames[i].result.t = {320.0, 240.0, 2000.0};
    frames[i].result.teeth_back_mm = 7.0;  // stale values are replaced
  }
  const double best = kx2::compute_teeth_back(*m, identity, frames, 3);
  EXPECT_EQ(best, 4.0);
  EXPECT_EQ(frames[0].result.teeth_back_mm, 4.0);
  EXPECT_EQ(frames[1].result.teeth_back_mm, 4.0);
  EXPECT_EQ(frames[2].result.teeth_back_mm, 0.0);
  EXPECT_EQ(frames[3].result.teeth_back_mm, 4.0);

  // Nothing selected: every frame ends at 0.
  std::vector<kx2::FrameResult> plain(2);
  plain[0].teeth_back_mm = 3.0;
  EXPECT_EQ(kx2::compute_teeth_back(*m, identity, plain, std::vector<bool>{}, 0), 0.0);
  EXPECT_EQ(plain[0].teeth_back_mm, 0.0);
}

TEST(TeethBack, OverriddenPosingWeightsAreNotUsedForTheTeeth) {
  auto m = make_plate_model(0.090);
  // A broken override (everything on the root) would fold the head; the
  // pass poses with the weights as loaded.
  m->skin_weights.setZero();
  m->skin_weights.row(0).setOnes();
  m->head_weights_overridden = true;
  const std::vector<double> identity(kx2::kVezIdentity, 0.0);
  std::vector<kx2::FrameResult> frames(1);
  kx2::rotation_to_row_major(kFront, frames[0].R);
  frames[0].joints = {0, 0, 0, 0.3, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<kx2::FrameResult> ref = frames;
  auto plain = plate_model(0.090);
  kx2::compute_teeth_back(*plain, identity, ref, std::vector<bool>{true}, 1);
  kx2::compute_teeth_back(*m, identity, frames, std::vector<bool>{true}, 1);
  EXPECT_EQ(frames[0].teeth_back_mm, ref[0].teeth_back_mm);
}

}  // namespace

namespace {

TEST(TeethBack, SelectedFramesAreSmoothedAsOneSequence) {
  const VezModel* m = plate_model(0.090);
  const std::vector<double> identity(kx2::kVezIdentity, 0.0);
  // Face-on frames need 4 mm; frames that show the back of the head need none.
  const Eigen::Matrix3d back = Eigen::Matrix3d::Identity();
  std::vector<kx2::FrameResult> frames(7);
  const std::vector<bool> selected = {true, false, true, true, false, true, true};
  for (size_t i = 0; i < frames.size(); ++i) {
    kx2::rotation_to_row_major(i == 0 || i == 1 ? kFront : back, frames[i].R);
    frames[i].teeth_back_mm = 9.0;
  }
  const double best = kx2::compute_teeth_back(*m, identity, frames, selected, 0);
  const std::vector<double> want = kx2::teeth_back_smooth({4.0, 0.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(best, 4.0);
  const size_t sel[] = {0, 2, 3, 5, 6};
  for (size_t j = 0; j < 5; ++j) EXPECT_NEAR(frames[sel[j]].teeth_back_mm, want[j], 1e-12) << j;
  EXPECT_EQ(frames[1].teeth_back_mm, 0.0);
  EXPECT_EQ(frames[4].teeth_back_mm, 0.0);
}

}  // namespace

namespace {

// Frames shared over the row workers get each frame's own need: the result
// of the whole clip equals, frame by frame, the clip worked through on one
// thread, and the smoothing of the needs of each frame taken alone.
TEST(TeethBack, FramesSharedOverWorkersKeepEachFramesOwnNeed) {
  const VezModel* m = plate_model(0.090);
  const std::vector<double> identity(kx2::kVezIdentity, 0.0);
  const Eigen::Matrix3d back = Eigen::Matrix3d::Identity();
  const auto yaw = [](double deg) {
    return Eigen::Matrix3d(kFront * Eigen::AngleAxisd(deg * M_PI / 180.0, Eigen::Vector3d::UnitY()));
  };
  const auto pitch = [](double deg) {
    return Eigen::Matrix3d(kFront * Eigen::AngleAxisd(deg * M_PI / 180.0, Eigen::Vector3d::UnitX()));
  };
  const std::vector<Eigen::Matrix3d> poses = {kFront,    back,       yaw(25.0),  pitch(-20.0), kFront,
                                              yaw(-60.0), pitch(30.0), back,      yaw(10.0),    kFront,
                                              pitch(-8.0), yaw(90.0),  kFront};
  std::vector<kx2::FrameResult> frames(poses.size());
  for (size_t i = 0; i < frames.size(); ++i) kx2::rotation_to_row_major(poses[i], frames[i].R);
  frames[5].joints = {0, 0, 0, 0.25, 0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<bool> selected(frames.size(), true);
  selected[7] = false;

  std::vector<kx2::FrameResult> serial = frames, shared = frames;
  const double best_serial = kx2::compute_teeth_back(*m, identity, serial, selected, 1);
  const double best_shared = kx2::compute_teeth_back(*m, identity, shared, selected, 0);
  EXPECT_EQ(best_shared, best_serial);

  std::vector<double> need;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!selected[i]) continue;
    std::vector<kx2::FrameResult> one = {frames[i]};
    kx2::compute_teeth_back(*m, identity, one, std::vector<bool>{true}, 1);
    need.push_back(one[0].teeth_back_mm);  // one frame: its smoothed need is its need
  }
  const std::vector<double> want = kx2::teeth_back_smooth(need);
  size_t j = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(shared[i].teeth_back_mm, serial[i].teeth_back_mm) << i;
    if (!selected[i]) {
      EXPECT_EQ(shared[i].teeth_back_mm, 0.0) << i;
      continue;
    }
    EXPECT_EQ(shared[i].teeth_back_mm, want[j]) << i;
    ++j;
  }
  // The clip mixes frames that need a push-back with frames that need none.
  EXPECT_GT(*std::max_element(need.begin(), need.end()), 0.0);
  EXPECT_EQ(*std::min_element(need.begin(), need.end()), 0.0);
}

}  // namespace

namespace {

// The two rasters drawn in one pass end exactly as each drawn on its own:
// the whole head and its outer surface, over a table of head poses.
TEST(PokeRaster, PairEqualsTwoSingleRasters) {
  const VezModel* m = plate_model(0.090);
  const std::shared_ptr<const kx2::MouthSets> sets = kx2::mouth_sets_for(*m);
  const Eigen::Matrix3d poses[] = {
      kFront, Eigen::Matrix3d::Identity(),
      Eigen::Matrix3d(kFront * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY())),
      Eigen::Matrix3d(kFront * Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitX())),
      Eigen::Matrix3d(kFront * Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, 1.0, 0.2).normalized()))};
  std::vector<uint8_t> some(static_cast<size_t>(sets->triangles.rows()), 0);
  for (size_t t = 0; t < some.size(); t += 3) some[t] = 1;
  const std::vector<uint8_t>* masks[][2] = {{nullptr, &sets->tri_interior}, {&some, nullptr}, {&some, &some}};
  for (const Eigen::Matrix3d& R : poses) {
    const VezModel::MatX3d Q = m->template_verts * R.transpose();
    const size_t n = static_cast<size_t>(Q.rows());
    std::vector<double> x(n), y(n), z(n);
    for (size_t i = 0; i < n; ++i) {
      const Eigen::Index r = static_cast<Eigen::Index>(i);
      z[i] = Q(r, 2) + 10.0;
      x[i] = 192.0 + 12000.0 * Q(r, 0) / z[i];
      y[i] = 192.0 + 12000.0 * Q(r, 1) / z[i];
    }
    for (const auto& mk : masks) {
      std::vector<int32_t> ia, ib, pa, pb;
      std::vector<double> da, db, qa, qb;
      kx2::poke_raster(*sets, x, y, z, mk[0], ia, da);
      kx2::poke_raster(*sets, x, y, z, mk[1], ib, db);
      kx2::poke_raster_pair(*sets, x, y, z, mk[0], pa, qa, mk[1], pb, qb);
      EXPECT_EQ(pa, ia);
      EXPECT_EQ(pb, ib);
      EXPECT_EQ(qa, da);
      EXPECT_EQ(qb, db);
      size_t drawn = 0;
      for (int32_t id : ia) drawn += id >= 0 ? 1 : 0;
      EXPECT_GT(drawn, 1000u);  // the head covers a good part of the raster
    }
  }
}

}  // namespace

namespace {

// The poke count drawn on the whole raster: the head projected as the poke
// test projects it, both rasters drawn over every cell, and every cell
// counted where teeth or gums are in front and the outer surface lies less
// than 12 mm behind them.
int32_t whole_raster_poke(const VezModel& model, const VezModel::MatX3d& vertices, const Eigen::Matrix3d& rotation) {
  const std::shared_ptr<const kx2::MouthSets> sets = kx2::mouth_sets_for(model);
  const VezModel::MatX3d Q = vertices * rotation.transpose();
  const size_t n = static_cast<size_t>(Q.rows());
  double xmin = 1e300, xmax = -1e300, cx = 0.0, cy = 0.0;
  int interior = 0;
  for (Eigen::Index i = 0; i < Q.rows(); ++i) {
    xmin = std::min(xmin, Q(i, 0));
    xmax = std::max(xmax, Q(i, 0));
    if (sets->interior[static_cast<size_t>(i)]) {
      cx += Q(i, 0);
      cy += Q(i, 1);
      ++interior;
    }
  }
  cx /= std::max(1, interior);
  cy /= std::max(1, interior);
  const double f = 3072.0000000000005 / (xmax - xmin);
  const double ox = 192.0 - f * cx / 10.0, oy = 192.0 - f * cy / 10.0;
  std::vector<double> x(n), y(n), z(n);
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Index r = static_cast<Eigen::Index>(i);
    z[i] = Q(r, 2) + 10.0;
    x[i] = ox + f * Q(r, 0) / z[i];
    y[i] = oy + f * Q(r, 1) / z[i];
  }
  std::vector<int32_t> ida, idb;
  std::vector<double> da, db;
  kx2::poke_raster_pair(*sets, x, y, z, nullptr, ida, da, &sets->tri_interior, idb, db);
  int32_t count = 0;
  for (size_t cell = 0; cell < ida.size(); ++cell) {
    const int32_t ta = ida[cell];
    if (ta < 0 || !sets->tri_interior[static_cast<size_t>(ta)] || idb[cell] < 0) continue;
    if (db[cell] - da[cell] < 0.012 && sets->tri_teeth[static_cast<size_t>(ta)]) ++count;
  }
  return count;
}

// The poke test draws only the cells teeth and gums may cover; its count is
// the whole raster's, over plate depths, head poses and push-back steps that
// leave from none to hundreds of cells poking.
TEST(TeethPoke, CountEqualsTheWholeRastersCount) {
  const Eigen::Matrix3d poses[] = {
      kFront, Eigen::Matrix3d::Identity(),
      Eigen::Matrix3d(kFront * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY())),
      Eigen::Matrix3d(kFront * Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitX())),
      Eigen::Matrix3d(kFront * Eigen::AngleAxisd(0.15, Eigen::Vector3d::UnitZ())),
      Eigen::Matrix3d(kFront * Eigen::AngleAxisd(1.2, Eigen::Vector3d(0.3, 1.0, 0.2).normalized()))};
  int32_t most = 0, none = 0;
  for (double plate_z : {0.080, 0.090, 0.100}) {
    const VezModel* m = plate_model(plate_z);
    for (const Eigen::Matrix3d& R : poses)
      for (double mm : {0.0, 2.0, 5.0}) {
        VezModel::MatX3d v = bind(*m);
        kx2::apply_teeth_back(*m, v, mm);
        const int32_t want = whole_raster_poke(*m, v, R);
        EXPECT_EQ(kx2::teeth_back_poke(*m, v, R), want) << plate_z << " " << mm;
        most = std::max(most, want);
        none += want == 0 ? 1 : 0;
      }
  }
  EXPECT_GT(most, 100);
  EXPECT_GT(none, 0);
}

}  // namespace
