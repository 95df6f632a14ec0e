// Row builders: dense correspondences against brute-force nearest neighbour,
// silhouette containment against a brute-force distance transform, packing,
// and the single-precision normal equations against double precision.
#include "solve/dense_correspondences.h"
#include "solve/kx2_sil_contain.h"
#include "solve/single_precision_normal_eq.h"
#include "solve/solver_detail.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>

namespace kx2 {
namespace {

// A synthetic dense prediction: canonical points on a unit-ish sphere patch,
// confidences that vary, everything foreground.
struct DenseMaps {
  int rows = 64, cols = 64;
  // Maps are stored plane by plane: canon holds all x, then all y, then all z, and seg holds eight
  // class planes. Value k of pixel p is at k * P + p.
  std::vector<float> canon, conf, fg, seg;
};

// Canonical x follows the column and y follows the row, both from -0.15 to just under 0.15. The
// grid step is 0.3 / 64, about 0.0047, so the jitter of at most 0.002 makes positions irregular
// without swapping neighbours. The confidences run from 0.1 to 1.1.
DenseMaps make_maps(unsigned seed) {
  DenseMaps m;
  const size_t P = size_t(m.rows) * m.cols;
  m.canon.resize(3 * P);
  m.conf.resize(P);
  m.fg.assign(P, 1.0f);
  m.seg.assign(8 * P, 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int r = 0; r < m.rows; ++r) {
    for (int c = 0; c < m.cols; ++c) {
      const size_t p = size_t(r) * m.cols + c;
      m.canon[p] = 0.3f * (c / float(m.cols) - 0.5f) + 0.002f * u(rng);
      m.canon[P + p] = 0.3f * (r / float(m.rows) - 0.5f) + 0.002f * u(rng);
      m.canon[2 * P + p] = 0.05f * u(rng);
      m.conf[p] = 0.1f + u(rng);
      m.seg[p] = 1.0f;  // class 0 wins by default
    }
  }
  return m;
}

Eigen::MatrixXd make_vertices(int n, unsigned seed) {
  std::mt19937 rng(seed);
  // The range reaches slightly past the map's 0.15, so some vertices have their nearest sample on
  // the border.
  std::uniform_real_distribution<double> u(-0.16, 0.16);
  std::uniform_real_distribution<double> z(0.0, 0.05);
  Eigen::MatrixXd V(n, 3);
  for (int i = 0; i < n; ++i) V.row(i) << u(rng), u(rng), z(rng);
  return V;
}

TEST(DenseCorrespondences, MatchesBruteForceNearestNeighbour) {
  const DenseMaps m = make_maps(1);
  const Eigen::MatrixXd V = make_vertices(3000, 2);
  // The crop is x0, y0, x1, y1 in plate pixels. It is 512 wide for a network input of 518, so one
  // map pixel covers 512 / 518 of a plate pixel.
  const double crop[4] = {100, 200, 612, 712};
  SolverConfig cfg;
  std::vector<uint8_t> gates;
  const std::vector<Correspondence> rows = build_correspondences(
      m.canon.data(), m.conf.data(), m.fg.data(), m.rows, m.cols, V, crop, 518, cfg, nullptr, nullptr, &gates);
  ASSERT_FALSE(rows.empty());
  // Brute force over the sampled pixels (gate code 5).
  const size_t P = size_t(m.rows) * m.cols;
  std::vector<size_t> sampled;
  size_t low = 0;
  for (size_t p = 0; p < P; ++p) {
    if (gates[p] == kGateSampled) sampled.push_back(p);
    if (gates[p] == kGateLowConfidence) ++low;
  }
  // About 40 percent of the pixels pass the confidence gate. The foreground is all ones and there
  // is no mask or class map, so each pixel is either sampled or low in confidence, and the two
  // counts add up to P.
  EXPECT_NEAR(double(sampled.size()) / P, 0.4, 0.02);
  EXPECT_EQ(sampled.size() + low, P);
  std::vector<double> dists;
  for (const Correspondence& c : rows) {
    // The search works in float, like the maps, so its rounding stays close to that of the
    // distances it is compared with.
    float best = std::numeric_limits<float>::infinity();
    for (size_t p : sampled) {
      const float d0 = float(V(c.vertex, 0)) - m.canon[p], d1 = float(V(c.vertex, 1)) - m.canon[P + p],
                  d2 = float(V(c.vertex, 2)) - m.canon[2 * P + p];
      best = std::min(best, d0 * d0 + d1 * d1 + d2 * d2);
    }
    // The chosen sample lies at the brute-force nearest distance.
    const size_t col = size_t(std::lround((c.x - crop[0]) / (512.0 / 518.0) - 0.5));
    const size_t row = size_t(std::lround((c.y - crop[1]) / (512.0 / 518.0) - 0.5));
    const size_t p = row * m.cols + col;
    // The index must be proven in range before it is used to read the maps below.
    ASSERT_LT(p, P);
    const float d0 = float(V(c.vertex, 0)) - m.canon[p], d1 = float(V(c.vertex, 1)) - m.canon[P + p],
                d2 = float(V(c.vertex, 2)) - m.canon[2 * P + p];
    // Distances are compared rather than pixel indices, so a tie between two samples may be
    // settled either way.
    EXPECT_NEAR(d0 * d0 + d1 * d1 + d2 * d2, best, 1e-9f);
    EXPECT_EQ(c.weight, double(m.conf[p]));
    dists.push_back(std::sqrt(best));
  }
  // Median distance limit keeps roughly half of the vertices.
  EXPECT_NEAR(double(rows.size()) / V.rows(), 0.5, 0.02);
}

// The crop is resampled with half-pixel centres: crop pixel (r, c) covers the
// plate from x0 + c * sx to x0 + (c + 1) * sx. A map whose every pixel reads
// the canonical point placed at its cell's centre must give each vertex the
// plate position of that centre, for crops scaled up and down.
TEST(DenseCorrespondences, TargetsAreCropPixelCentres) {
  for (const double side : {96.0, 40.0}) {
    const int n = 64;
    const double crop[4] = {100.0, 200.0, 100.0 + side, 200.0 + side};
    // The step is 1.5 plate pixels for side 96 and 0.625 for side 40, so the first centre is at x
    // = 100.75 or 100.3125.
    const double step = side / n;
    const size_t P = size_t(n) * n;
    std::vector<float> canon(3 * P), conf(P);
    auto centre = [&](int r, int c) {
      return Eigen::Vector2d(crop[0] + (c + 0.5) * step, crop[1] + (r + 0.5) * step);
    };
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        const size_t p = size_t(r) * n + c;
        const Eigen::Vector2d q = centre(r, c) / 1000.0;  // plate pixels read as millimetres
        canon[p] = float(q.x());
        canon[P + p] = float(q.y());
        canon[2 * P + p] = 0.0f;
        // The background confidences repeat from 1 to 7. The chosen cells are raised to 100
        // further down so that they clear the confidence gate.
        conf[p] = 1.0f + float(p % 7);
      }
    // Vertices on a few cells' readings, and as many off the map so that the
    // median distance limit keeps exactly the ones on it.
    std::vector<std::pair<int, int>> cells;
    // 7 shares no factor with 64, so the forty rows are all different and no cell is listed twice.
    for (int k = 0; k < 40; ++k) cells.push_back({(7 * k + 3) % n, (11 * k + 5) % n});
    // There are 81 vertices: forty exactly on readings, forty lifted by 0.05 and one far away. The
    // middle of the sorted distances is the 41st, which is one of the lifted ones, so only the
    // forty zeros lie below the median.
    Eigen::MatrixXd V(2 * Eigen::Index(cells.size()) + 1, 3);
    for (size_t k = 0; k < cells.size(); ++k) {
      const size_t p = size_t(cells[k].first) * n + cells[k].second;
      conf[p] = 100.0f;
      V.row(Eigen::Index(k)) << canon[p], canon[P + p], 0.0;
      V.row(Eigen::Index(cells.size() + k)) << canon[p], canon[P + p], 0.05;
    }
    V.row(V.rows() - 1) << 0.0, 0.0, 0.05;
    SolverConfig cfg;
    const std::vector<Correspondence> rows =
        build_correspondences(canon.data(), conf.data(), nullptr, n, n, V, crop, n, cfg);
    ASSERT_EQ(rows.size(), cells.size()) << side;
    for (const Correspondence& c : rows) {
      // A kept vertex must belong to the first forty, because only those have an entry in cells.
      ASSERT_LT(size_t(c.vertex), cells.size());
      const Eigen::Vector2d want = centre(cells[size_t(c.vertex)].first, cells[size_t(c.vertex)].second);
      EXPECT_NEAR(c.x, want.x(), 1e-3) << side << " vertex " << c.vertex;
      EXPECT_NEAR(c.y, want.y(), 1e-3) << side << " vertex " << c.vertex;
    }
  }
}

TEST(DenseCorrespondences, GatesAndLimitsTable) {
  const DenseMaps base = make_maps(3);
  const Eigen::MatrixXd V = make_vertices(1000, 4);
  const double crop[4] = {0, 0, 518, 518};
  const size_t P = size_t(base.rows) * base.cols;
  SolverConfig cfg;
  // Uniform confidence: everything equals the threshold and is dropped.
  {
    // The gate needs a confidence strictly above the threshold, and a constant map has none.
    std::vector<float> flat(P, 0.7f);
    EXPECT_TRUE(build_correspondences(base.canon.data(), flat.data(), nullptr, base.rows, base.cols, V, crop, 518,
                                      cfg)
                    .empty());
  }
  // All-zero subject mask: code 6 everywhere, nothing returned.
  {
    std::vector<uint8_t> mask(P, 0), gates;
    EXPECT_TRUE(build_correspondences(base.canon.data(), base.conf.data(), nullptr, base.rows, base.cols, V, crop,
                                      518, cfg, nullptr, nullptr, &gates, mask.data())
                    .empty());
    // The confidences vary here, yet every pixel reports the mask code. The mask therefore takes
    // precedence over low confidence, and the codes are filled in even though no row is returned.
    for (uint8_t g : gates) EXPECT_EQ(g, kGateOutsideSubject);
  }
  // Hair and occluder classes; ties go to the lower class.
  {
    DenseMaps m = base;
    for (size_t p = 0; p < P; ++p) {
      // The class of a pixel is the plane with the largest value. Plane 0 holds 1 everywhere, so 2
      // wins outright and 1 only ties.
      if (p % 4 == 1) m.seg[2 * P + p] = 2.0f;  // hair
      if (p % 4 == 2) m.seg[6 * P + p] = 2.0f;  // occluder
      if (p % 4 == 3) m.seg[2 * P + p] = 1.0f;  // tie with class 0: not hair
    }
    SolverConfig hair = cfg;
    hair.drop_hair = true;
    std::vector<uint8_t> gates;
    build_correspondences(m.canon.data(), m.conf.data(), nullptr, m.rows, m.cols, V, crop, 518, hair, nullptr,
                          m.seg.data(), &gates);
    for (size_t p = 0; p < P; ++p) {
      // A pixel reported as low in confidence says nothing about the class rule, so it is left
      // out.
      if (gates[p] == kGateLowConfidence) continue;
      // With only drop_hair set, the occluder pixels must still be sampled; the second run checks
      // the reverse.
      EXPECT_EQ(gates[p], p % 4 == 1 ? kGateHair : kGateSampled) << p;
    }
    SolverConfig occ = cfg;
    occ.drop_occluders = true;
    build_correspondences(m.canon.data(), m.conf.data(), nullptr, m.rows, m.cols, V, crop, 518, occ, nullptr,
                          m.seg.data(), &gates);
    for (size_t p = 0; p < P; ++p) {
      if (gates[p] == kGateLowConfidence) continue;
      EXPECT_EQ(gates[p], p % 4 == 2 ? kGateOccluder : kGateSampled) << p;
    }
  }
  // A nearly empty foreground map (<= 500 pixels) is ignored.
  {
    std::vector<float> fg(P, 0.0f);
    // 500 is the largest count that is still ignored. If the map were used, the other 3596 pixels
    // would be open to the not-foreground code.
    for (size_t p = 0; p < 500; ++p) fg[p] = 1.0f;
    std::vector<uint8_t> gates;
    build_correspondences(base.canon.data(), base.conf.data(), fg.data(), base.rows, base.cols, V, crop, 518, cfg,
                          nullptr, nullptr, &gates);
    for (uint8_t g : gates) EXPECT_NE(g, kGateNotForeground);
  }
  // Cap keeps the highest weights; bad subset indices produce nothing.
  {
    SolverConfig cap = cfg;
    cap.corr_max_count = 50;
    cap.corr_dist_percentile = 0.0;
    cap.corr_max_dist = 1.0;
    // Both runs share the same distance settings, so the cap is the only difference between them.
    SolverConfig nocap = cap;
    nocap.corr_max_count = 60000;
    const auto all = build_correspondences(base.canon.data(), base.conf.data(), nullptr, base.rows, base.cols, V,
                                           crop, 518, nocap);
    const auto kept = build_correspondences(base.canon.data(), base.conf.data(), nullptr, base.rows, base.cols, V,
                                            crop, 518, cap);
    ASSERT_EQ(kept.size(), 50u);
    double min_kept = 1e9;
    for (const auto& c : kept) min_kept = std::min(min_kept, c.weight);
    // This counts uncapped rows heavier than the lightest kept one. Among the fifty kept rows at
    // most 49 can be heavier, so dropping many heavy rows would push the count over the limit.
    size_t above = 0;
    for (const auto& c : all) above += c.weight > min_kept;
    EXPECT_LE(above, 50u);
    // The mesh has 1000 vertices, so -5 and 100000 are out of range and must be skipped without
    // reading V.
    const std::vector<int32_t> subset = {-5, 100000, 3};
    const auto sub = build_correspondences(base.canon.data(), base.conf.data(), nullptr, base.rows, base.cols, V,
                                           crop, 518, cap, &subset);
    for (const auto& c : sub) EXPECT_EQ(c.vertex, 3);
  }
  // Pixel geometry: (0,0) -> (x0, y0), no half-pixel offset.
  EXPECT_TRUE(build_correspondences(nullptr, base.conf.data(), nullptr, base.rows, base.cols, V, crop, 518, cfg)
                  .empty());
  // An input size of zero leaves no pixel scale to compute, so the result is empty, as it is for a
  // null canonical map.
  EXPECT_TRUE(build_correspondences(base.canon.data(), base.conf.data(), nullptr, base.rows, base.cols, V, crop, 0,
                                    cfg)
                  .empty());
}

// A head-sized sphere seen from the front: the map reads the front half's
// canonical points (confidences all different), and hair hides everything
// above a line. Hiding more of the head must not let hidden vertices through
// with targets on the visible skin nearest them: every kept vertex stays
// about as close to the point its target pixel reads as on the uncovered
// head, and none lies far inside the hidden part.
TEST(DenseCorrespondences, HiddenVerticesDoNotRaiseTheDistanceLimit) {
  const int n = 160;
  const size_t P = size_t(n) * n;
  const double R = 0.1;
  Eigen::MatrixXd V(4000, 3);
  for (Eigen::Index i = 0; i < V.rows(); ++i) {  // even spread over the sphere
    // Equal steps along an axis cut a sphere into bands of equal area, and the fixed turn per
    // point spreads the points around them. The axis is stored as y, so low indices are at the
    // top.
    const double z = 1.0 - 2.0 * (i + 0.5) / double(V.rows()), r = std::sqrt(1.0 - z * z);
    const double a = 2.399963 * double(i);
    V.row(i) << R * r * std::cos(a), R * z, R * r * std::sin(a);
  }
  const double crop[4] = {0.0, 0.0, 518.0, 518.0};  // pixel (r, c) -> (c + 0.5, r + 0.5)
  for (const double hair_from : {1.0, 0.05, 0.0, -0.03}) {
    std::vector<float> canon(3 * P, 0.0f), conf(P, 0.0f), fg(P, 0.0f);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) {
        const size_t p = size_t(r) * n + c;
        // Row 0 is the top, so y falls as r grows. Neighbouring pixels are 0.2 / 160 = 0.00125
        // apart.
        const double x = R * (2.0 * (c + 0.5) / n - 1.0), y = R * (1.0 - 2.0 * (r + 0.5) / n);
        const double z2 = R * R - x * x - y * y;
        canon[p] = float(x);
        canon[P + p] = float(y);
        // Outside the disc z2 is negative, and the clamp keeps the square root from giving NaN.
        // Those pixels are not foreground anyway.
        canon[2 * P + p] = float(std::sqrt(std::max(z2, 0.0)));
        // 7919 shares no factor with P = 25600, so the remainders run through every value once and
        // no two confidences tie.
        conf[p] = 1.0f + float((p * 7919) % P) / float(P);
        // The hair line is a fraction of the radius: 1.0 hides nothing, 0.0 hides the upper half
        // and -0.03 a little more.
        fg[p] = z2 > 0.0 && y < hair_from * R ? 1.0f : 0.0f;
      }
    const std::vector<Correspondence> rows =
        build_correspondences(canon.data(), conf.data(), fg.data(), n, n, V, crop, 518, SolverConfig());
    // Without enough rows the checks below would pass on next to nothing.
    ASSERT_GT(rows.size(), 200u) << hair_from;
    double worst = 0.0;
    int hidden = 0;
    for (const Correspondence& cr : rows) {
      // The crop and the input size are both 518, so the scale is 1 and taking off the half pixel
      // gives the map index.
      const size_t p = size_t(std::lround(cr.y - 0.5)) * n + size_t(std::lround(cr.x - 0.5));
      ASSERT_LT(p, P);
      const Eigen::Vector3d q(canon[p], canon[P + p], canon[2 * P + p]);
      worst = std::max(worst, (V.row(cr.vertex).transpose() - q).norm());
      // A vertex counts as hidden if it is more than 0.004 above the hair line or more than 0.004
      // behind the middle of the sphere. The margin allows for vertices that sit right at an edge.
      hidden += V(cr.vertex, 1) > hair_from * R + 0.004 || V(cr.vertex, 2) < -0.004;
    }
    // The limit is two pixel steps, so a vertex paired with skin well away from it would exceed
    // it.
    EXPECT_LT(worst, 0.0025) << "hair from " << hair_from;
    EXPECT_EQ(hidden, 0) << "hair from " << hair_from;
  }
}

TEST(DenseCorrespondences, PackDropsNonFiniteRows) {
  const double nan = std::nan("");
  const std::vector<Correspondence> rows = {
      {1, 10, 20, 0.5}, {2, nan, 20, 1}, {3, 1, 2, std::numeric_limits<double>::infinity()}, {4, 3, 4, -1}, {5, 5, 6, 2}};
  std::vector<int32_t> v;
  Eigen::MatrixXd t;
  std::vector<double> w;
  // Row 2 goes for its NaN target, row 3 for its infinite weight and row 4 for its negative
  // weight. The three outputs stay aligned, so index 1 now means vertex 5.
  pack_correspondences(rows, v, t, w);
  ASSERT_EQ(v, (std::vector<int32_t>{1, 5}));
  EXPECT_EQ(t(1, 0), 5.0);
  EXPECT_EQ(w[1], 2.0);
  // In-place filter: vertex range too.
  std::vector<int32_t> v2 = {0, 17821, -1, 7};
  Eigen::MatrixXd t2(4, 2);
  t2 << 1, 1, 2, 2, 3, 3, nan, 4;
  std::vector<double> w2 = {1, 1, 1, 1};
  // The vertex count is an exclusive limit, so 17821 is already out of range. -1 is below it and
  // vertex 7 has a NaN target, which leaves one row; the return value is the number kept.
  EXPECT_EQ(drop_unusable_rows(v2, t2, w2, 17821), 1);
  EXPECT_EQ(v2, (std::vector<int32_t>{0}));
}

// ---- silhouette rows ---------------------------------------------------------

std::vector<float> l_mask(int w, int h) {
  std::vector<float> m(size_t(w) * h, 0.0f);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      if ((c < 8 && r > 5) || (r > h - 8 && c < w - 3)) m[size_t(r) * w + c] = 1.0f;
  return m;
}

TEST(SilhouetteRows, EdtMatchesBruteForce) {
  const int w = 41, h = 37;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<std::vector<float>> masks = {l_mask(w, h)};
  std::vector<float> sparse(size_t(w) * h, 0.0f);
  for (float& v : sparse) v = u(rng) > 0.97f ? 1.0f : 0.0f;
  masks.push_back(sparse);
  std::vector<float> one(size_t(w) * h, 0.0f);
  // A lone pixel in row 20, column 3 must be the answer for the whole image. Its value of 0.75
  // shows that inside means above 0.5, not equal to 1.
  one[size_t(20) * w + 3] = 0.75f;
  masks.push_back(one);
  for (const auto& m : masks) {
    std::vector<int32_t> nx, ny;
    ASSERT_TRUE(nearest_inside_edt(m.data(), w, h, nx, ny));
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        long best = std::numeric_limits<long>::max();
        for (int rr = 0; rr < h; ++rr)
          for (int cc = 0; cc < w; ++cc)
            if (m[size_t(rr) * w + cc] > 0.5f) best = std::min(best, long(rr - r) * (rr - r) + long(cc - c) * (cc - c));
        const size_t p = size_t(r) * w + c;
        // The coordinates index the mask on the next line, so a negative one has to stop the test
        // first.
        ASSERT_GE(nx[p], 0);
        EXPECT_GT(m[size_t(ny[p]) * w + nx[p]], 0.5f);
        // Squared distances are whole numbers, so they can be compared exactly, and equally near
        // pixels are all accepted.
        EXPECT_EQ(long(ny[p] - r) * (ny[p] - r) + long(nx[p] - c) * (nx[p] - c), best) << r << "," << c;
      }
    }
  }
  // A map of exactly 0.5 has no inside pixel. The call then returns false and leaves nx as it was.
  std::vector<float> none(size_t(w) * h, 0.5f);
  std::vector<int32_t> nx = {42}, ny;
  EXPECT_FALSE(nearest_inside_edt(none.data(), w, h, nx, ny));
  EXPECT_EQ(nx, std::vector<int32_t>{42});
}

TEST(SilhouetteRows, AugmentAndContainRules) {
  const int w = 20, h = 10;
  std::vector<float> mask(size_t(w) * h, 0.0f);
  for (int r = 2; r < 8; ++r)
    for (int c = 5; c < 15; ++c) mask[size_t(r) * w + c] = 1.0f;
  mask[size_t(0) * w + 0] = 0.5f;  // exactly 0.5 counts as outside
  const double crop[4] = {100, 200, 140, 220};  // 2 plate px per mask px
  // Vertex positions in mask pixels for sil_augment.
  Eigen::MatrixXd proj(4, 2);
  proj << 10.5, 5.5,  // inside: no row
      -3.0, 4.0,      // left of the crop: clamped to column 0, still a row
      0.2, 0.2,       // on the 0.5 pixel: row
      25.0, 5.0;      // right of the image: row
  std::vector<int32_t> v;
  Eigen::MatrixXd t(0, 2);
  std::vector<double> wts;
  // sil_augment takes positions in mask pixels and clamps those outside the image to its border,
  // so three of the four vertices get a row.
  EXPECT_EQ(sil_augment(v, t, wts, mask.data(), w, h, proj, crop, 0.35), 3);
  EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3}));
  for (double x : wts) EXPECT_DOUBLE_EQ(x, 0.35);  // no earlier rows: mean 1
  // The nearest inside column for the clamped vertex is 5, and its centre is (5 + 0.5) * 2 = 11
  // plate pixels from the crop edge.
  EXPECT_DOUBLE_EQ(t(0, 0), 100 + 5.5 * 2.0);       // centre of the nearest inside column 5
  EXPECT_EQ(sil_row_weight(std::vector<double>{}, 0.35), 0.0);
  // The weight is the mean of the existing weights times the factor: 2 * 0.5 = 1. With no weights
  // at all the helper itself returns 0.
  EXPECT_DOUBLE_EQ(sil_row_weight(std::vector<double>{1, 3}, 0.5), 1.0);

  std::vector<int32_t> nx, ny;
  // sil_contain_rows looks up its targets in these two maps, so they must be built from the same
  // mask and size.
  ASSERT_TRUE(nearest_inside_edt(mask.data(), w, h, nx, ny));
  Eigen::MatrixXd plate(4, 2);
  // These positions are in plate pixels. The first maps to (121 - 100) / 2 = 10.5 and (211 - 200)
  // / 2 = 5.5, which is inside the mask.
  plate << 121, 211,  // inside
      94, 208,         // left of the crop: ignored here
      100.4, 200.4,    // pixel (0, 0): row
      139, 201;        // pixel (19, 0): row
  // One row is present beforehand to show that new rows are appended after it and that it keeps
  // its own target.
  std::vector<int32_t> v2 = {9};
  Eigen::MatrixXd t2(1, 2);
  t2 << 1, 2;
  std::vector<double> w2 = {2.0};
  // There are four vertices, so the entries -1 and 99 are skipped.
  const std::vector<int32_t> list = {0, 1, 2, 3, -1, 99};
  EXPECT_EQ(sil_contain_rows(v2, t2, w2, mask.data(), w, h, nx, ny, plate, crop, list, 0.7), 2);
  EXPECT_EQ(v2, (std::vector<int32_t>{9, 2, 3}));
  EXPECT_EQ(t2(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(t2(1, 0), 100 + 5.5 / 0.5);  // centre of mask pixel (5, 2)
  EXPECT_DOUBLE_EQ(t2(1, 1), 200 + 2.5 / 0.5);
  // Here the weight is taken as given, unlike sil_augment, which scales it by the mean of the
  // earlier rows.
  EXPECT_DOUBLE_EQ(w2[2], 0.7);
  std::vector<float> empty(size_t(w) * h, 0.0f);
  EXPECT_EQ(sil_augment(v, t, wts, empty.data(), w, h, proj, crop, 0.35), 0);

  // The pose is offset x, offset y, scale: 10 + 2 * 1 = 12 and 20 + 2 * 2 = 24. With the identity
  // rotation the depth of 3 has no effect.
  const double pose[3] = {10, 20, 2};
  Eigen::MatrixXd pts(1, 3);
  pts << 1, 2, 3;
  const Eigen::MatrixXd pw = project_weak_persp(pts, Eigen::Matrix3d::Identity(), pose);
  EXPECT_DOUBLE_EQ(pw(0, 0), 12);
  EXPECT_DOUBLE_EQ(pw(0, 1), 24);
}

void write_npy(const std::string& path, const std::string& descr, const std::vector<int64_t>& values, int elem,
               bool fortran = false) {
  // The shape is a one-element tuple, so the comma after the count is needed. The spaces added
  // next bring the preamble, header and newline to a multiple of 64 bytes.
  std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                       ", 'shape': (" + std::to_string(values.size()) + ",), }";
  while ((10 + header.size() + 1) % 64) header += ' ';
  header += '\n';
  std::ofstream f(path, std::ios::binary);
  // The length is given explicitly because the bytes end in a zero, where a plain string write
  // would stop.
  f.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = uint16_t(header.size());
  f.put(char(len & 0xff));
  f.put(char(len >> 8));
  f << header;
  // This writes the first elem bytes of each value, which are its low bytes on a little-endian
  // machine. The descr text only changes the header and never swaps the data.
  for (int64_t v : values) f.write(reinterpret_cast<const char*>(&v), elem);
}

TEST(SilhouetteRows, LoaderTable) {
  const std::string dir = ::testing::TempDir();
  const std::string good32 = dir + "/sil32.npy", good64 = dir + "/sil64.npy", big = dir + "/silbe.npy",
                    fort = dir + "/silf.npy", junk = dir + "/junk.npy";
  write_npy(good32, "<i4", {5, 6, 7}, 4);
  // The first value needs more than 32 bits. The loaded list holds 32-bit integers and keeps only
  // the low part, so it reads back as 9.
  write_npy(good64, "<i8", {(int64_t{1} << 32) + 9, 11}, 8);
  write_npy(big, ">i4", {1}, 4);
  write_npy(fort, "<i4", {1}, 4, true);
  std::ofstream(junk) << "not numpy";
  std::string err;
  ASSERT_TRUE(load_sil_head_vertices(good32, err)) << err;
  EXPECT_TRUE(sil_head_ready());
  EXPECT_EQ(sil_head_vertices(), (std::vector<int32_t>{5, 6, 7}));
  ASSERT_TRUE(load_sil_head_vertices(good64, err));
  EXPECT_EQ(sil_head_vertices(), (std::vector<int32_t>{9, 11}));
  EXPECT_FALSE(load_sil_head_vertices(big, err));
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(err.rfind("sil_head_vertices.npy must be int32/int64, header: ", 0), 0u);
  // A failed load clears the ready flag but not the list, so callers have to check the flag before
  // they use the vertices.
  EXPECT_FALSE(sil_head_ready());
  EXPECT_EQ(sil_head_vertices(), (std::vector<int32_t>{9, 11}));  // old list kept
  EXPECT_FALSE(load_sil_head_vertices(fort, err));
  EXPECT_EQ(err, "fortran-order npy not supported");
  EXPECT_FALSE(load_sil_head_vertices(junk, err));
  EXPECT_EQ(err, "not a .npy file: " + junk);
  EXPECT_FALSE(load_sil_head_vertices(dir + "/missing.npy", err));
  EXPECT_EQ(err, "cannot open " + dir + "/missing.npy");
}

// ---- single-precision normal equations --------------------------------------

TEST(SinglePrecisionNormalEq, AgreesWithDoubleAccumulation) {
  const int n = 700, K = 40;
  std::mt19937 rng(21);
  std::normal_distribution<double> g(0.0, 1.0);
  Eigen::MatrixXd B(3 * n, K), Xc(n, 3), proj(n, 2), targets(n, 2);
  // The basis has three consecutive rows per vertex, for x, y and z, and one column per
  // coefficient.
  for (int i = 0; i < 3 * n; ++i)
    for (int k = 0; k < K; ++k) B(i, k) = 1e-3 * g(rng);
  for (int i = 0; i < n; ++i) {
    // Depths stay near 2, well in front of the camera, so the division by depth on the next line
    // is harmless.
    Xc.row(i) << 0.1 * g(rng), 0.1 * g(rng), 2.0 + 0.05 * g(rng);
    // The constants must match the camera declared below, since the residuals are only meaningful
    // for that camera.
    proj.row(i) << 960 + 1500 * Xc(i, 0) / Xc(i, 2), 540 + 1500 * Xc(i, 1) / Xc(i, 2);
    // Residuals are about one pixel with mixed signs, so the gradient is a sum with much
    // cancellation.
    targets.row(i) = proj.row(i) + Eigen::RowVector2d(g(rng), g(rng));
  }
  const CameraK cam{1500, 1500, 960, 540};
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  std::vector<double> w(n);
  for (double& x : w) x = 0.5 + std::abs(g(rng));
  const Eigen::VectorXd wv = Eigen::Map<Eigen::VectorXd>(w.data(), n);
  BasisPlanes planes;
  planes.from_interleaved(B);
  // Hs starts with the wrong size and filled with sevens to show that expr_normal_eq resizes and
  // overwrites its outputs. Hd and gd must start at zero with the right size, because the double
  // form adds to them.
  Eigen::MatrixXd Hs = Eigen::MatrixXd::Constant(3, 3, 7.0), Hd = Eigen::MatrixXd::Zero(K, K);
  Eigen::VectorXd gs, gd = Eigen::VectorXd::Zero(K);
  expr_normal_eq(cam, R, Xc, proj, targets, planes, &w, Hs, gs);
  solver_detail::accumulate_expr_normal(cam, R, Xc, proj, targets, B, &wv, Hd, gd);
  // The errors are relative, since the size of the sums depends on the basis and the weights.
  EXPECT_LT((Hs - Hd).norm() / Hd.norm(), 1e-5);
  EXPECT_LT((gs - gd).norm() / gd.norm(), 1e-4);
  // Accumulation adds; the single-precision form overwrites.
  Eigen::MatrixXd Hd2 = Hd;
  Eigen::VectorXd gd2 = gd;
  solver_detail::accumulate_expr_normal(cam, R, Xc, proj, targets, B, &wv, Hd2, gd2);
  // A second pass over the same rows must double the matrix.
  EXPECT_LT((Hd2 - 2 * Hd).norm(), 1e-9 * Hd.norm());
  // Null weights equal all-ones weights.
  std::vector<double> ones(n, 1.0);
  Eigen::MatrixXd Ha, Hb;
  Eigen::VectorXd ga, gb;
  expr_normal_eq(cam, R, Xc, proj, targets, planes, nullptr, Ha, ga);
  expr_normal_eq(cam, R, Xc, proj, targets, planes, &ones, Hb, gb);
  // The comparison is exact, so passing no weights may not change even the last bit against a
  // weight of 1.
  EXPECT_EQ(Ha, Hb);
  EXPECT_EQ(ga, gb);
  // 129 rows: chunked equals row by row.
  Eigen::MatrixXd H129 = Eigen::MatrixXd::Zero(K, K), Hrow = H129;
  Eigen::VectorXd g129 = Eigen::VectorXd::Zero(K), grow = g129;
  solver_detail::accumulate_expr_normal(cam, R, Xc.topRows(129), proj.topRows(129), targets.topRows(129),
                                        B.topRows(3 * 129), nullptr, H129, g129);
  for (int i = 0; i < 129; ++i)
    solver_detail::accumulate_expr_normal(cam, R, Xc.middleRows(i, 1), proj.middleRows(i, 1),
                                          targets.middleRows(i, 1), B.middleRows(3 * i, 3), nullptr, Hrow, grow);
  EXPECT_LT((H129 - Hrow).norm(), 1e-9 * H129.norm());

  // Joint blocks: cross block consistent, bad row scales ignored.
  const JointNormalEq jw = joint_normal_eq(cam, R, Xc, proj, targets, planes, planes, Eigen::VectorXd::Ones(n + 1));
  // The scale vector has n + 1 entries for n points and is ignored, so the block must match the
  // unweighted Ha.
  EXPECT_LT((jw.identity_block - Ha).norm(), 1e-3 * Ha.norm());
  // The same planes serve as both bases, and only for that reason should the cross block be
  // symmetric.
  EXPECT_LT((jw.cross_block - jw.cross_block.transpose()).norm(), 1e-4 * Ha.norm());
  EXPECT_LT((jw.expression_block - jw.expression_block.transpose()).norm(), 1e-6 * Ha.norm());

  EXPECT_STREQ(persp_gemm_backend(), "fp32-cpu (perspgpu einsum)");
  // The backend choice is process-wide, so the test switches it back on at the end.
  set_fast_persp_gemm(false);
  EXPECT_STREQ(persp_gemm_backend(), "fp64-tiled");
  set_fast_persp_gemm(true);
}

}  // namespace
}  // namespace kx2
