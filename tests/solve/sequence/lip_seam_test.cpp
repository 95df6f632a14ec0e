// Lip-seam rig loading and crop, and the lip-seam fit on the synthetic head
// against label maps drawn from known seams.
#include "solve/lip_seam_rig.h"
#include "solve/sequence/lip_seam_fit.h"
#include "tests/solve/sequence/npz_writer.h"
#include "tests/solve/solve_test_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

using kx2::FrameResult;
using kx2::LipSeamLabels;
using kx2::LipSeamStats;

constexpr int kCols = 251;

std::string fixture(const std::string& name) {
  const char* d = std::getenv("KX2_FIXTURE_DIR");
  return std::string(d ? d : "fixtures") + "/" + name;
}

// The front arc (+-30 degrees) of the synthetic head's grid rows.
std::vector<int32_t> arc(int row) {
  std::vector<int32_t> v;
  for (int c = 0; c < kCols; ++c)
    if (c <= 21 || c >= 230) v.push_back(row * kCols + c);
  return v;
}

// A rig on the synthetic head: the lower edge of grid row 38 is the upper
// lip's seam, row 37 the lower lip's (6 mm apart), the chin row 31 anchors,
// the full row 45 is the skull.
void install_test_rig() {
  kx2::LipSeamRig& r = kx2::lip_seam_rig();
  r = kx2::LipSeamRig{};
  r.upper = arc(38);
  r.lower = arc(37);
  r.anchors = arc(31);
  for (int row = 36; row <= 39; ++row)
    for (int32_t v : arc(row)) r.lips_all.push_back(v);
  for (int k = 0; k < 20; ++k) r.lf.push_back(k);
  for (int c = 0; c < kCols; ++c) r.skull.push_back(45 * kCols + c);
  r.lips_mask.assign(kx2::kVezVerts, 0);
  for (int32_t v : r.lips_all) r.lips_mask[static_cast<size_t>(v)] = 1;
  r.ready = 1;
}

// Face-on frame: 1 mm = 2 px; the lips land around (320, ~-250).
FrameResult front_frame() {
  FrameResult f;
  f.R = {1, 0, 0, 0, -1, 0, 0, 0, -1};
  f.t = {320.0, 740.0, 2000.0};
  f.expression.assign(383, 0.0);
  f.joints.assign(12, 0.0);
  return f;
}

// Label map with the upper lip above row `up` (exclusive) and the lower lip
// from row `down` in the given column range; origin chosen so the lips'
// crop x is about 100..260.
LipSeamLabels bands(int up, int down, int c0 = 0, int c1 = 400) {
  LipSeamLabels l;
  l.origin_x = 160;
  l.origin_y = 200;
  l.width = 320;
  l.height = 300;
  l.labels.assign(static_cast<size_t>(l.width) * l.height, 0);
  for (int c = std::max(c0, 0); c < std::min(c1, l.width); ++c)
    for (int r = 0; r < l.height; ++r) {
      uint8_t v = 0;
      if (r < up) v = 25;
      if (r >= down) v = 24;
      l.labels[static_cast<size_t>(r) * l.width + c] = v;
    }
  return l;
}

TEST(LipSeamRig, LoadsTheFixtureAndRefusesBrokenRigsWithoutChangingIt) {
  std::string err;
  ASSERT_TRUE(kx2::load_lip_seam_rig(fixture("lip_seam_rig.npz"), err)) << err;
  EXPECT_TRUE(kx2::lip_seam_ready());
  const kx2::LipSeamRig& r = kx2::lip_seam_rig();
  EXPECT_EQ(r.upper.size(), 40u);
  EXPECT_EQ(r.lf.size(), 40u);
  EXPECT_EQ(r.lips_mask[36 * kCols], 1);  // lips_all is stored as 8-byte integers
  EXPECT_EQ(r.lips_mask[36 * kCols + 1], 0);
  EXPECT_EQ(r.skull_template.rows(), 0);

  struct Case {
    std::string path, error_prefix;
  };
  const std::string junk = fixture("lip_seam_junk.npz");
  std::ofstream(junk) << std::string(200, 'x');
  const Case cases[] = {
      {"", "cannot open "},
      {fixture("vez_variants/lip_seam_rig_out_of_range.npz"), "lip_seam_rig.npz vertex out of range"},
      {fixture("vez_variants/lip_seam_rig_missing.npz"),
       "lip_seam_rig.npz missing upper/lower/anchors/lips_all/lf/skull - rerun "},
      {junk, "not a valid npz (zip) file: " + junk},
  };
  for (const Case& c : cases) {
    err.clear();
    EXPECT_FALSE(kx2::load_lip_seam_rig(c.path, err)) << c.path;
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << err;
    EXPECT_TRUE(kx2::lip_seam_ready());
    EXPECT_EQ(kx2::lip_seam_rig().upper.size(), 40u);
  }
  EXPECT_EQ(err, "not a valid npz (zip) file: " + junk);
  std::remove(junk.c_str());
}

TEST(LipSeamRig, CropNeedsMoreThanFiveLipPoints) {
  install_test_rig();
  const std::vector<int32_t> lips = arc(36);
  std::vector<int32_t> v(lips.begin(), lips.begin() + 5);
  v.push_back(-1);       // not counted
  v.push_back(17821);    // not counted
  v.push_back(0);        // not a lip vertex
  Eigen::MatrixXd p(8, 2);
  p << 100, 200, 110, 205, 120, 210, 130, 215, 140, 220, 0, 0, 900, 900, 500, 500;
  int32_t rect[4] = {-7, -7, -7, -7};
  EXPECT_FALSE(kx2::lip_seam_rect(v, p, 640, 480, 1.6, rect));
  EXPECT_EQ(rect[0], -7);
  v[5] = lips[5];
  p.row(5) << 150, 225;
  ASSERT_TRUE(kx2::lip_seam_rect(v, p, 640, 480, 1.6, rect));
  // Box 100..150 x 200..225, centre (125, 212.5), half 50 x 1.6 / 2 = 40.
  EXPECT_EQ(rect[0], 85);
  EXPECT_EQ(rect[1], 172);
  EXPECT_EQ(rect[2], 165);
  EXPECT_EQ(rect[3], 252);
  // Near the corner: clamped, and too narrow once clamped.
  Eigen::MatrixXd q = p;
  for (int j = 0; j < 6; ++j) q.row(j) << -40 + j, -40 + j;
  EXPECT_FALSE(kx2::lip_seam_rect(v, q, 640, 480, 1.6, rect));
  EXPECT_EQ(rect[0], 0);
  EXPECT_EQ(rect[1], 0);
  EXPECT_LT(rect[2], 8);
  std::vector<int32_t> none;
  EXPECT_FALSE(kx2::lip_seam_rect(none, Eigen::MatrixXd(0, 2), 640, 480, 1.6, rect));
}

TEST(LipSeamFit, BinTargetsFromTheLabelColumns) {
  const kx2::VezModel& m = kx2test::solve_model();
  install_test_rig();
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  struct Case {
    int up, down;
    double want_upper, want_lower;
  };
  // s = 2000 px per metre: half of the 0.6 mm overlap is 0.6 px.
  const Case cases[] = {{100, 112, 99.5, 111.5}, {100, 100, 100.1, 98.9}, {100, 101, 99.5, 100.5}};
  for (const Case& c : cases) {
    FrameResult f = front_frame();
    kx2::LipSeamConfig cfg;
    cfg.iterations = 0;
    const LipSeamStats st = kx2::fit_lip_seam_frame(m, id, f, bands(c.up, c.down), cfg);
    ASSERT_EQ(st.upper_target.size(), 9u);
    EXPECT_EQ(st.seam_bins, 9);
    for (size_t b = 0; b < 9; ++b) {
      EXPECT_NEAR(st.upper_target[b], c.want_upper, 1e-12) << c.down;
      EXPECT_NEAR(st.lower_target[b], c.want_lower, 1e-12) << c.down;
    }
    EXPECT_EQ(st.moves, 0);
    EXPECT_EQ(st.cost_after, st.cost_before);
    EXPECT_GT(st.cost_before, 0.0);
  }
}

// Crop x of the bin centres for the face-on frame at neutral expression.
std::vector<double> front_bins(const kx2::VezModel& m, int origin_x) {
  const FrameResult f = front_frame();
  double xmin = 1e30, xmax = -1e30;
  for (int32_t v : kx2::lip_seam_rig().lips_all) {
    const double x = f.t[2] * m.template_verts(v, 0) + f.t[0] - origin_x;
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
  }
  const double half = (xmax - xmin) * 0.35, lo = 0.5 * (xmin + xmax) - half;
  std::vector<double> bx(9);
  for (int i = 0; i < 9; ++i) bx[static_cast<size_t>(i)] = lo + 2 * half * (i + 0.5) / 9;
  return bx;
}

TEST(LipSeamFit, BinsNeedTwoColumnsAndThreeBinsNeedTargets) {
  const kx2::VezModel& m = kx2test::solve_model();
  install_test_rig();
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  const std::vector<double> bx = front_bins(m, 160);
  // Lips drawn only around the centres of bins 2 and 3 (5 columns each) and
  // in one column at the centre of bin 6.
  LipSeamLabels l = bands(100, 110, 0, 0);
  auto draw = [&](int c) {
    for (int r = 0; r < l.height; ++r) l.labels[static_cast<size_t>(r) * l.width + c] = r < 100 ? 25 : (r >= 110 ? 24 : 0);
  };
  for (int b : {2, 3})
    for (int dc = -2; dc <= 2; ++dc) draw(static_cast<int>(bx[static_cast<size_t>(b)]) + dc);
  draw(static_cast<int>(bx[6]));
  FrameResult f = front_frame();
  const FrameResult f0 = f;
  const LipSeamStats st = kx2::fit_lip_seam_frame(m, id, f, l, kx2::LipSeamConfig{});
  EXPECT_EQ(st.seam_bins, 2);
  ASSERT_EQ(st.upper_target.size(), 9u);
  for (size_t b = 0; b < 9; ++b) {
    const bool seen = b == 2 || b == 3;
    EXPECT_EQ(std::isfinite(st.upper_target[b]), seen) << b;
    if (seen) {
      EXPECT_EQ(st.upper_target[b], 99.5);
      EXPECT_EQ(st.lower_target[b], 109.5);
    }
  }
  EXPECT_EQ(st.cost_before, -1.0);
  EXPECT_TRUE(st.upper_residual.empty());
  EXPECT_EQ(f.expression, f0.expression);
}

TEST(LipSeamFit, TooFewSeamBinsLeaveTheFrameAlone) {
  const kx2::VezModel& m = kx2test::solve_model();
  install_test_rig();
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  const FrameResult f0 = front_frame();
  LipSeamLabels only24 = bands(0, 100);
  LipSeamLabels flipped = bands(0, 0);  // lower lip only above the upper lip
  for (int r = 0; r < 300; ++r)
    for (int c = 0; c < 320; ++c) flipped.labels[static_cast<size_t>(r) * 320 + c] = r < 100 ? 24 : (r < 150 ? 25 : 0);
  LipSeamLabels short_vec = bands(100, 110);
  short_vec.labels.resize(100);
  // Find the crop x of the bins to make a map that only two bins see.
  FrameResult probe = front_frame();
  kx2::LipSeamConfig cfg;
  cfg.iterations = 0;
  const LipSeamStats all = kx2::fit_lip_seam_frame(m, id, probe, bands(100, 110), cfg);
  ASSERT_EQ(all.seam_bins, 9);
  const LipSeamLabels cases[] = {only24, flipped, short_vec, LipSeamLabels{}};
  for (const LipSeamLabels& l : cases) {
    FrameResult f = front_frame();
    const LipSeamStats st = kx2::fit_lip_seam_frame(m, id, f, l, kx2::LipSeamConfig{});
    EXPECT_EQ(st.seam_bins, 0);
    EXPECT_EQ(st.cost_before, -1.0);
    EXPECT_EQ(st.moves, 0);
    EXPECT_EQ(f.expression, f0.expression);
  }
  kx2::LipSeamConfig none;
  none.bins = 0;
  FrameResult f = front_frame();
  EXPECT_EQ(kx2::fit_lip_seam_frame(m, id, f, bands(100, 110), none).seam_bins, 0);
  // A rig that is not ready fits nothing.
  kx2::lip_seam_rig().ready = 0;
  EXPECT_EQ(kx2::fit_lip_seam_frame(m, id, f, bands(100, 110), kx2::LipSeamConfig{}).cost_before, -1.0);
  install_test_rig();
}

TEST(LipSeamFit, RecoversAKnownSeam) {
  const kx2::VezModel& m = kx2test::solve_model();
  install_test_rig();
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  // The true mouth: a lower-face expression; the label map is drawn from the
  // model's own seam edges under it.
  std::mt19937 rng(7);
  std::normal_distribution<double> g(0.0, 0.25);
  FrameResult truth = front_frame();
  for (int k = 0; k < 20; ++k) truth.expression[static_cast<size_t>(k)] = g(rng);
  kx2::LipSeamConfig probe_cfg;
  probe_cfg.iterations = 0;
  FrameResult probe = front_frame();
  const LipSeamStats p = kx2::fit_lip_seam_frame(m, id, probe, bands(100, 110), probe_cfg);
  ASSERT_EQ(p.seam_bins, 9);
  // Bin centres: the bins split the same span in any label map.
  LipSeamLabels l = bands(0, 0);
  std::fill(l.labels.begin(), l.labels.end(), 0);
  const Eigen::VectorXd eid = Eigen::VectorXd::Zero(kx2::kVezIdentity);
  const kx2::VezModel::MatX3d tv = m.posed_vertices(eid, kx2test::as_eigen(truth.expression));
  // Bin x from the lips' extent under the truth, as the fit computes it.
  double xmin = 1e30, xmax = -1e30;
  for (int32_t v : kx2::lip_seam_rig().lips_all) {
    const double x = truth.t[2] * tv(v, 0) + truth.t[0] - l.origin_x;
    xmin = std::min(xmin, x);
    xmax = std::max(xmax, x);
  }
  const double half = (xmax - xmin) * 0.35, lo = 0.5 * (xmin + xmax) - half;
  std::vector<double> bx(9);
  for (int i = 0; i < 9; ++i) bx[static_cast<size_t>(i)] = lo + 2 * half * (i + 0.5) / 9;
  const auto edges = kx2::lip_seam_detail::model_edges(m, tv, truth.R.data(), truth.t.data(), l.origin_x, l.origin_y, bx);
  for (int c = 0; c < l.width; ++c) {
    size_t b = 0;
    for (size_t i = 1; i < 9; ++i)
      if (std::abs(c + 0.5 - bx[i]) < std::abs(c + 0.5 - bx[b])) b = i;
    ASSERT_GE(edges[b].upper_vertex, 0);
    ASSERT_GE(edges[b].lower_vertex, 0);
    // ya = last upper row + 0.5 and yb = first lower row - 0.5 land on the edges.
    const int up = static_cast<int>(std::lround(edges[b].upper_y + 0.5));
    const int down = static_cast<int>(std::lround(edges[b].lower_y + 0.5));
    for (int r = 0; r < l.height; ++r)
      l.labels[static_cast<size_t>(r) * l.width + c] = r < up ? 25 : (r >= down ? 24 : 0);
  }
  FrameResult f = front_frame();
  f.expression.resize(30);  // shorter than the model's: components beyond it are not written
  const LipSeamStats st = kx2::fit_lip_seam_frame(m, id, f, l, kx2::LipSeamConfig{});
  EXPECT_EQ(st.seam_bins, 9);
  EXPECT_GT(st.moves, 0);
  // The label columns give back the true seam to within the half-pixel
  // rounding of the drawing.
  for (size_t b = 0; b < 9; ++b) {
    EXPECT_LE(std::abs(st.upper_target[b] - edges[b].upper_y), 0.5 + 1e-9) << b;
    EXPECT_LE(std::abs(st.lower_target[b] - edges[b].lower_y), 0.5 + 1e-9) << b;
  }
  // Edge vertices switch as the lips move, so the short damped run gets
  // close rather than exact.
  EXPECT_LT(st.cost_after, 0.5 * st.cost_before) << st.cost_before;
  EXPECT_LT(std::sqrt(st.cost_after), 1.5);
  EXPECT_EQ(f.expression.size(), 30u);
  for (size_t k = 20; k < 30; ++k) EXPECT_EQ(f.expression[k], 0.0);
  EXPECT_NE(f.expression[0], 0.0);
  // The fitted frame's seam is as close as the fit reported.
  FrameResult again = f;
  kx2::LipSeamConfig cfg0;
  cfg0.iterations = 0;
  const LipSeamStats check = kx2::fit_lip_seam_frame(m, id, again, l, cfg0);
  EXPECT_NEAR(check.cost_before, st.cost_after, 1e-9);
}

TEST(LipSeamFit, ShortExpressionComponentsAreFittedButNotWritten) {
  const kx2::VezModel& m = kx2test::solve_model();
  install_test_rig();
  const std::vector<double> id(kx2::kVezIdentity, 0.0);
  FrameResult f = front_frame();
  f.expression.assign(5, 0.0);
  const LipSeamStats st = kx2::fit_lip_seam_frame(m, id, f, bands(95, 117), kx2::LipSeamConfig{});
  EXPECT_EQ(st.seam_bins, 9);
  EXPECT_EQ(f.expression.size(), 5u);
  // Joints set: the mesh is skinned, the fit still runs.
  FrameResult j = front_frame();
  j.joints[3] = 0.05;
  const LipSeamStats sj = kx2::fit_lip_seam_frame(m, id, j, bands(95, 117), kx2::LipSeamConfig{});
  EXPECT_EQ(sj.seam_bins, 9);
  EXPECT_GE(sj.cost_before, 0.0);
  EXPECT_EQ(j.R, front_frame().R);
  EXPECT_EQ(j.t, front_frame().t);
}

}  // namespace

namespace {

std::vector<kx2test::NpyMember> rig_members() {
  using kx2test::npy;
  return {npy<int32_t>("upper", "<i4", arc(38)), npy<int32_t>("lower", "<i4", arc(37)),
          npy<int32_t>("anchors", "<i4", arc(31)), npy<int64_t>("lips_all", "<i8", {9036, 9037, 9288, 9289, 9540, 9541}),
          npy<int32_t>("lf", "<i4", {0, 1, 2}), npy<int32_t>("skull", "<i4", arc(45))};
}

TEST(LipSeamRig, ElementTypesAndRangesOfHandWrittenArchives) {
  const std::string path = fixture("lip_seam_rig_case.npz");
  std::string err;
  ASSERT_TRUE(kx2test::write_npz(path, rig_members()));
  ASSERT_TRUE(kx2::load_lip_seam_rig(path, err)) << err;
  EXPECT_EQ(kx2::lip_seam_rig().lips_all, (std::vector<int32_t>{9036, 9037, 9288, 9289, 9540, 9541}));
  // A fit builds the skull template; a reload drops it.
  kx2::lip_seam_rig().skull_template.resize(3, 3);
  ASSERT_TRUE(kx2::load_lip_seam_rig(path, err));
  EXPECT_EQ(kx2::lip_seam_rig().skull_template.rows(), 0);

  struct Case {
    int member;
    kx2test::NpyMember replacement;
    std::string error;
  };
  const std::string missing = "lip_seam_rig.npz missing upper/lower/anchors/lips_all/lf/skull - rerun ";
  const Case cases[] = {
      {4, kx2test::npy<float>("lf", "<f4", {0.f, 1.f}), missing},
      {3, kx2test::npy<int64_t>("lips_all", "<i8", {5, -1}), "lip_seam_rig.npz vertex out of range"},
      {3, kx2test::npy<int32_t>("lips_all", "<i4", {5, 17821}), "lip_seam_rig.npz vertex out of range"},
      {5, kx2test::npy<int32_t>("skull_x", "<i4", {1}), missing},
      {0, kx2test::npy<int16_t>("upper", "<i2", {1, 2}), missing},
  };
  for (const Case& c : cases) {
    std::vector<kx2test::NpyMember> m = rig_members();
    m[static_cast<size_t>(c.member)] = c.replacement;
    ASSERT_TRUE(kx2test::write_npz(path, m));
    err.clear();
    EXPECT_FALSE(kx2::load_lip_seam_rig(path, err)) << c.replacement.name;
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    EXPECT_EQ(kx2::lip_seam_rig().lips_all.size(), 6u);  // the loaded rig is kept
  }
  // A member whose data is shorter than its shape is unreadable.
  std::vector<kx2test::NpyMember> m = rig_members();
  m[4].shape = {50};
  ASSERT_TRUE(kx2test::write_npz(path, m));
  EXPECT_FALSE(kx2::load_lip_seam_rig(path, err));
  EXPECT_EQ(err.rfind(missing, 0), 0u);
  std::remove(path.c_str());
}

TEST(LipSeamParity, RunsCasesAndRefusesMalformedArchives) {
  const kx2::VezModel& m = kx2test::solve_model();
  install_test_rig();
  using kx2test::npy;
  const std::string arch = fixture("lip_seam_parity_case.npz"), out = fixture("lip_seam_parity_case.txt");
  const LipSeamLabels l = bands(100, 110);
  std::vector<int32_t> seg(l.labels.begin(), l.labels.end());
  const FrameResult f = front_frame();
  std::vector<kx2test::NpyMember> members = {
      npy<int32_t>("n_cases", "<i4", {1}, {}),
      npy<double>("c0_identity", "<f8", std::vector<double>(kx2::kVezIdentity, 0.0)),
      npy<double>("c0_expr", "<f8", f.expression),
      npy<double>("c0_rot", "<f8", f.joints),
      npy<double>("c0_R", "<f8", std::vector<double>(f.R.begin(), f.R.end())),
      npy<double>("c0_t", "<f8", std::vector<double>(f.t.begin(), f.t.end())),
      npy<int32_t>("c0_off", "<i4", {l.origin_x, l.origin_y}),
      npy<int32_t>("c0_seg", "<i4", seg, {l.width, l.height}),
  };
  members[0].shape = {};
  ASSERT_TRUE(kx2test::write_npz(arch, members));
  std::string err;
  ASSERT_TRUE(kx2::lip_seam_parity(m, arch, out, err)) << err;
  std::ifstream in(out), bins(out + ".bins");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("0 9 ", 0), 0u) << line.substr(0, 40);
  int rows = 0;
  while (std::getline(bins, line)) ++rows;
  EXPECT_EQ(rows, 9);

  members[2] = npy<double>("c0_expr", "<f8", std::vector<double>(382, 0.0));
  ASSERT_TRUE(kx2test::write_npz(arch, members));
  EXPECT_FALSE(kx2::lip_seam_parity(m, arch, out, err));
  EXPECT_EQ(err, "parity npz: case 0 malformed");
  members.erase(members.begin());
  ASSERT_TRUE(kx2test::write_npz(arch, members));
  EXPECT_FALSE(kx2::lip_seam_parity(m, arch, out, err));
  EXPECT_EQ(err, "parity npz: no n_cases");
  EXPECT_FALSE(kx2::lip_seam_parity(m, arch, "/nonexistent-dir/x.txt", err));
  std::remove(arch.c_str());
  std::remove(out.c_str());
  std::remove((out + ".bins").c_str());
}

}  // namespace
