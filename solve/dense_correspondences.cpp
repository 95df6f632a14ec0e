/*
 * Finds, for head vertices, the plate position where a per-pixel map of canonical coordinates
 * shows them. build_correspondences gates the pixels, puts the surviving canonical points in a k-d
 * tree, looks up the nearest one for each vertex, and then cuts the matches by distance and by
 * count. pack_correspondences splits such rows into parallel arrays, and drop_unusable_rows
 * compacts arrays of that shape in place. Nothing is kept between calls.
 */
#include "solve/dense_correspondences.h"

#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kx2 {

namespace {

// View of packed float x, y, z samples for the k-d tree.
struct PointCloud {
  // Borrowed, not owned: the tree reads through this pointer at every search, so the samples must
  // outlive it and must not be reallocated.
  const float* pts = nullptr;
  size_t count = 0;
  size_t kdtree_get_point_count() const { return count; }
  float kdtree_get_pt(size_t idx, size_t dim) const { return pts[3 * idx + dim]; }
  template <class BBox>
  bool kdtree_get_bbox(BBox&) const {
    // False makes nanoflann compute the bounding box from the points itself.
    return false;
  }
};

using SampleTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>, PointCloud, 3, uint32_t>;

// Linearly interpolated percentile by partial selection; 0 with no values.
float percentile(std::vector<float>& v, double pct) {
  const size_t n = v.size();
  if (n == 0) return 0.0f;
  double p = pct;
  if (!(p >= 0.0)) p = 0.0;  // also catches NaN
  if (p > 100.0) p = 100.0;
  // The position falls between two ranks. For {10, 20, 30, 40} at 50 percent it is 1.5, so k = 1,
  // lo = 20, hi = 30, f = 0.5 and the result is 25.
  const double pos = static_cast<double>(n - 1) * p / 100.0;
  size_t k = static_cast<size_t>(std::floor(pos));
  if (k >= n) k = n - 1;
  // Reorders the caller's vector. Afterwards nothing behind rank k is smaller than v[k], so the
  // next rank is simply the minimum of that tail and no full sort is needed.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  const float lo = v[k];
  float hi = lo;
  if (k + 1 < n) hi = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(k + 1), v.end());
  const float f = static_cast<float>(pos - static_cast<double>(k));
  return lo * (1.0f - f) + hi * f;
}

// The eight class scores of a pixel lie one whole plane apart. On a tie the lower class index
// wins, because only a strictly larger score replaces the best.
int argmax8(const float* seg, size_t plane, size_t p) {
  int best = 0;
  float bv = seg[p];
  for (int c = 1; c < 8; ++c) {
    const float v = seg[static_cast<size_t>(c) * plane + p];
    if (v > bv) {
      bv = v;
      best = c;
    }
  }
  return best;
}

// The nearest sample of one vertex: sample indexes px, py and pc, and dist is a plain, not
// squared, canonical distance.
struct Hit {
  int32_t vertex;
  uint32_t sample;
  float dist;
};

}  // namespace

std::vector<Correspondence> build_correspondences(const float* canonical, const float* confidence,
                                                  const float* foreground, int32_t rows, int32_t cols,
                                                  const Eigen::MatrixXd& canonical_vertices, const double* crop_rect,
                                                  int32_t crop_size, const SolverConfig& config,
                                                  const std::vector<int32_t>* vertex_subset,
                                                  const float* occlusion_seg, std::vector<uint8_t>* gate_codes,
                                                  const uint8_t* subject_mask) {
  std::vector<Correspondence> out;
  // Returning here leaves gate_codes as the caller passed it; it is reset only once the sizes are
  // known to be valid.
  if (!canonical || !confidence || !crop_rect || rows <= 0 || cols <= 0 || crop_size <= 0) return out;
  // Multiplied in 64 bits so that large dimensions cannot overflow before the limit is checked.
  const int64_t plane64 = static_cast<int64_t>(rows) * static_cast<int64_t>(cols);
  if (plane64 <= 0 || plane64 > (int64_t{1} << 31) - 1) return out;
  const size_t plane = static_cast<size_t>(plane64);
  if (gate_codes) gate_codes->assign(plane, kGateNotExamined);

  // Confidence threshold over the examined pixels.
  std::vector<float> conf_values;
  conf_values.reserve(plane);
  for (size_t p = 0; p < plane; ++p) {
    // Pixels outside the subject are left out, so the size of the background does not move the
    // percentile.
    if (subject_mask && subject_mask[p] == 0) continue;
    if (std::isfinite(confidence[p])) conf_values.push_back(confidence[p]);
  }
  const float conf_thr = percentile(conf_values, config.corr_conf_percentile);
  // Assigning an empty vector releases the storage before the sample arrays grow; clear() would
  // keep it.
  conf_values = std::vector<float>();

  bool fg_test = false;
  if (foreground) {
    size_t count = 0;
    for (size_t p = 0; p < plane; ++p) {
      if (subject_mask && subject_mask[p] == 0) continue;
      if (foreground[p] > 0.5f) ++count;
    }
    // With 500 foreground pixels or fewer the gate could never leave the more than 500 samples
    // required below, so the foreground map is ignored instead of emptying the result.
    fg_test = count > 500;
  }
  const bool examine_seg = occlusion_seg && (config.drop_occluders || config.drop_hair);

  const double x0 = crop_rect[0], y0 = crop_rect[1];
  // Plate pixels per crop pixel. A crop from 100 to 612 with crop_size 256 gives sx = 2, so column
  // 10 is centred at 100 + 10.5 * 2 = 121.
  const double sx = (crop_rect[2] - crop_rect[0]) / crop_size;
  const double sy = (crop_rect[3] - crop_rect[1]) / crop_size;
  std::vector<float> pts, px, py, pc;
  // Canonical distances between samples of neighbouring pixels in a row: the
  // map's own sampling step.
  std::vector<float> steps;
  for (int32_t r = 0; r < rows; ++r) {
    // Reset for each row, so the last pixel of one row is never paired with the first of the next.
    bool left_sampled = false;
    for (int32_t c = 0; c < cols; ++c) {
      const size_t p = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
      // The gates run in a fixed order and the first that fails gives the code, so a pixel outside
      // the subject is reported as that even when its confidence is low too. Confidence must
      // exceed the threshold; a value equal to it, or NaN, fails.
      uint8_t code = kGateSampled;
      if (subject_mask && subject_mask[p] == 0) {
        code = kGateOutsideSubject;
      } else if (!(confidence[p] > conf_thr)) {
        code = kGateLowConfidence;
      } else if (fg_test && !(foreground[p] > 0.5f)) {
        code = kGateNotForeground;
      } else if (examine_seg) {
        const int cls = argmax8(occlusion_seg, plane, p);
        if (config.drop_occluders && cls == 6) {
          code = kGateOccluder;
        } else if (config.drop_hair && cls == 2) {
          code = kGateHair;
        }
      }
      if (code == kGateSampled) {
        // The canonical map is stored as three planes, all X, then all Y, then all Z.
        const float X = canonical[p], Y = canonical[plane + p], Z = canonical[2 * plane + p];
        // A non-finite canonical point would poison the tree; such a pixel
        // counts as untrusted.
        if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(Z)) {
          code = kGateLowConfidence;
        } else {
          pts.push_back(X);
          pts.push_back(Y);
          pts.push_back(Z);
          // Crop pixel (r, c) covers the plate from x0 + c * sx to
          // x0 + (c + 1) * sx (the crop is resampled with half-pixel
          // centres); its reading belongs to the centre of that cell.
          px.push_back(static_cast<float>(x0 + (c + 0.5) * sx));
          py.push_back(static_cast<float>(y0 + (r + 0.5) * sy));
          pc.push_back(confidence[p]);
          const size_t k = pts.size();
          // When the left neighbour was sampled, its point is the one pushed just before this one,
          // so the last six floats are the pair to measure.
          if (left_sampled)
            steps.push_back(std::sqrt((pts[k - 3] - pts[k - 6]) * (pts[k - 3] - pts[k - 6]) +
                                      (pts[k - 2] - pts[k - 5]) * (pts[k - 2] - pts[k - 5]) +
                                      (pts[k - 1] - pts[k - 4]) * (pts[k - 1] - pts[k - 4])));
        }
      }
      // Set after the finiteness check, which can still turn a sampled pixel into a rejected one.
      left_sampled = code == kGateSampled;
      if (gate_codes) (*gate_codes)[p] = code;
    }
  }
  const size_t n_samples = pc.size();
  // Too few samples to trust a match; gate_codes is complete by now and still tells why pixels
  // were lost.
  if (n_samples <= 500) return out;

  // pts has reached its final size here; adding to it later would leave the cloud's pointer
  // dangling.
  PointCloud cloud{pts.data(), n_samples};
  SampleTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));

  const Eigen::Index V = canonical_vertices.rows();
  std::vector<int32_t> all;
  const std::vector<int32_t>* list = vertex_subset;
  // A null subset and an empty one both mean all vertices.
  if (!list || list->empty()) {
    all.resize(static_cast<size_t>(V));
    for (Eigen::Index v = 0; v < V; ++v) all[static_cast<size_t>(v)] = static_cast<int32_t>(v);
    list = &all;
  }
  std::vector<Hit> hits;
  hits.reserve(list->size());
  for (int32_t v : *list) {
    // Bad ids are skipped without notice, while an id listed twice produces two matches.
    if (v < 0 || v >= V || canonical_vertices.cols() < 3) continue;
    const float q[3] = {static_cast<float>(canonical_vertices(v, 0)), static_cast<float>(canonical_vertices(v, 1)),
                        static_cast<float>(canonical_vertices(v, 2))};
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
    uint32_t idx = 0;
    float d2 = 0.0f;
    nanoflann::KNNResultSet<float, uint32_t> rs(1);
    rs.init(&idx, &d2);
    tree.findNeighbors(rs, q, nanoflann::SearchParams());
    if (rs.size() < 1) continue;
    // The tree reports squared distances; the root makes them comparable with the configured
    // limit.
    hits.push_back(Hit{v, idx, std::sqrt(d2)});
  }

  // The distance limit is a percentile of the plausible matches only: those
  // closer than the fixed limit or two of the map's sampling steps,
  // whichever is farther. A vertex the map does not show (the back of the
  // head, or skin under hair or a hand) finds its nearest sample centimetres
  // away; counted in, such vertices would raise the percentile with every
  // vertex hidden, and once about half are hidden hundreds of them would
  // pass it with targets on the nearest visible skin.
  const float fixed = static_cast<float>(config.corr_max_dist);
  float limit = fixed;
  if (config.corr_dist_percentile > 0.0 && !hits.empty()) {
    // A coarse map raises the bar: with a fixed limit of 0.01 and a median step of 0.008, matches
    // closer than 0.016 count as plausible.
    const float plausible = std::max(fixed, steps.empty() ? 0.0f : 2.0f * percentile(steps, 50.0));
    std::vector<float> d;
    d.reserve(hits.size());
    for (const Hit& h : hits)
      if (h.dist < plausible) d.push_back(h.dist);
    // With no plausible match at all, the percentile is taken over every hit, so that a limit can
    // still be formed.
    if (d.empty())
      for (const Hit& h : hits) d.push_back(h.dist);
    limit = percentile(d, config.corr_dist_percentile);
    // Exact matches are always kept, even when they are the whole percentile.
    if (!(limit > 0.0f)) limit = std::numeric_limits<float>::min();
  }
  // A corr_max_count of zero or less makes the cap 0, which empties the result rather than lifting
  // the limit.
  const size_t cap = config.corr_max_count > 0 ? static_cast<size_t>(config.corr_max_count) : 0;
  out.reserve(std::min(cap, hits.size()));
  for (const Hit& h : hits) {
    // The comparison is strict, so a match exactly at the limit is dropped.
    if (!(h.dist < limit)) continue;
    out.push_back(Correspondence{h.vertex, px[h.sample], py[h.sample], pc[h.sample]});
  }
  if (out.size() > cap) {
    // Keeps the most confident matches. The partition gives up vertex order, so callers cannot
    // rely on it once the cap applies. The comparison needs weights free of NaN, which the
    // confidence gate ensures.
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cap), out.end(),
                     [](const Correspondence& a, const Correspondence& b) { return a.weight > b.weight; });
    out.resize(cap);
  }
  return out;
}

void pack_correspondences(const std::vector<Correspondence>& rows, std::vector<int32_t>& vertex_ids,
                          Eigen::MatrixXd& targets, std::vector<double>& weights) {
  size_t n = 0;
  for (const Correspondence& c : rows) {
    // This test must stay the same as the one in the copying loop: the arrays are sized by this
    // count, and a looser test there would write past their end. A weight of 0 is usable and
    // stays.
    if (std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.weight) && c.weight >= 0.0) ++n;
  }
  vertex_ids.resize(n);
  targets.resize(static_cast<Eigen::Index>(n), 2);
  weights.resize(n);
  size_t i = 0;
  for (const Correspondence& c : rows) {
    if (!(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.weight) && c.weight >= 0.0)) continue;
    vertex_ids[i] = c.vertex;
    targets(static_cast<Eigen::Index>(i), 0) = c.x;
    targets(static_cast<Eigen::Index>(i), 1) = c.y;
    weights[i] = c.weight;
    ++i;
  }
}

// Compacts the arrays in place and returns the number of rows left, keeping their order. The write
// index k never passes the read index i, so no unread row is overwritten: if row 1 of three is
// bad, row 2 moves to slot 1 and 2 is returned.
int32_t drop_unusable_rows(std::vector<int32_t>& vertex_ids, Eigen::MatrixXd& targets, std::vector<double>& weights,
                           int32_t vertex_count) {
  const size_t n = vertex_ids.size();
  // Empty weights mean unweighted rows; they are then neither tested nor filled.
  const bool have_w = !weights.empty();
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Index ii = static_cast<Eigen::Index>(i);
    // The row check also covers arrays of unequal length: an id without a target row is dropped
    // instead of being read out of range.
    bool ok = vertex_ids[i] >= 0 && vertex_ids[i] < vertex_count && ii < targets.rows() && targets.cols() >= 2 &&
              std::isfinite(targets(ii, 0)) && std::isfinite(targets(ii, 1));
    if (have_w) ok = ok && i < weights.size() && std::isfinite(weights[i]) && weights[i] >= 0.0;
    if (!ok) continue;
    if (k != i) {
      vertex_ids[k] = vertex_ids[i];
      targets(static_cast<Eigen::Index>(k), 0) = targets(ii, 0);
      targets(static_cast<Eigen::Index>(k), 1) = targets(ii, 1);
      if (have_w) weights[k] = weights[i];
    }
    ++k;
  }
  vertex_ids.resize(k);
  // conservativeResize keeps the rows just moved; a plain resize may discard them.
  targets.conservativeResize(static_cast<Eigen::Index>(k), 2);
  if (have_w) weights.resize(k);
  return static_cast<int32_t>(k);
}

}  // namespace kx2
