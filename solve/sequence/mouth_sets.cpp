#include "solve/sequence/mouth_sets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace kx2 {
namespace {

// Sets are kept per model object and load generation; a few entries are
// enough for the shared model, the pipelines' copies and a test model.
struct SetsCache {
  std::mutex mu;
  struct Entry {
    const VezModel* model;
    uint64_t generation;
    std::shared_ptr<const MouthSets> sets;
  };
  std::vector<Entry> entries;
};

SetsCache& sets_cache() {
  static SetsCache* cache = new SetsCache();  // lives to process exit; readers may outlive statics
  return *cache;
}

constexpr size_t kMaxCachedModels = 4;

std::vector<uint8_t> group_mask(const VezModel& model, const char* name) {
  std::vector<uint8_t> m(static_cast<size_t>(kVezVerts), 0);
  const int g = model.group_index(name);
  if (g < 0) return m;
  for (int v = 0; v < kVezVerts; ++v) m[static_cast<size_t>(v)] = model.group_weight(g, v) > 0.5f ? 1 : 0;
  return m;
}

std::shared_ptr<const MouthSets> build_sets(const VezModel& model) {
  auto s = std::make_shared<MouthSets>();
  s->model = &model;
  const std::vector<uint8_t> U = group_mask(model, "upper_teeth_and_gums");
  const std::vector<uint8_t> L = group_mask(model, "lower_teeth_and_gums");
  const std::vector<uint8_t> T = group_mask(model, "tongue");
  const std::vector<uint8_t> M = group_mask(model, "mouth_sock");
  const std::vector<uint8_t> Th = group_mask(model, "teeth");
  s->interior.assign(static_cast<size_t>(kVezVerts), 0);
  for (int v = 0; v < kVezVerts; ++v) {
    const size_t i = static_cast<size_t>(v);
    s->interior[i] = (U[i] || L[i] || T[i] || M[i]) ? 1 : 0;
    if (U[i] || L[i] || T[i]) s->moved.push_back(v);
    if (Th[i] && U[i]) s->upper_teeth.push_back(v);
  }
  // Only triangles whose corners are all on the mesh are kept; the loader
  // refuses others, but a hand-built model must not index out of range.
  const Eigen::MatrixXi& tri = model.triangles;
  Eigen::Index kept = 0;
  s->triangles.resize(tri.cols() == 3 ? tri.rows() : 0, 3);
  for (Eigen::Index t = 0; t < s->triangles.rows(); ++t) {
    bool ok = true;
    for (int k = 0; k < 3; ++k) ok = ok && tri(t, k) >= 0 && tri(t, k) < kVezVerts;
    if (ok) s->triangles.row(kept++) = tri.row(t);
  }
  s->triangles.conservativeResize(kept, 3);
  s->tri_interior.assign(static_cast<size_t>(kept), 0);
  s->tri_teeth.assign(static_cast<size_t>(kept), 0);
  for (Eigen::Index t = 0; t < kept; ++t) {
    bool all_in = true, all_teeth = true;
    for (int k = 0; k < 3; ++k) {
      const size_t v = static_cast<size_t>(s->triangles(t, k));
      all_in = all_in && s->interior[v];
      all_teeth = all_teeth && (U[v] || L[v]);
    }
    s->tri_interior[static_cast<size_t>(t)] = all_in ? 1 : 0;
    s->tri_teeth[static_cast<size_t>(t)] = all_teeth ? 1 : 0;
  }
  s->upper_teeth_template.resize(static_cast<Eigen::Index>(s->upper_teeth.size()), 3);
  for (size_t i = 0; i < s->upper_teeth.size(); ++i) {
    const int32_t v = s->upper_teeth[i];
    for (int c = 0; c < 3; ++c) {
      const double p = v < model.template_verts.rows() ? model.template_verts(v, c) : 0.0;
      s->upper_teeth_template(static_cast<Eigen::Index>(i), c) = static_cast<double>(static_cast<float>(p));
    }
  }
  return s;
}

}  // namespace

std::shared_ptr<const MouthSets> mouth_sets_for(const VezModel& model) {
  SetsCache& c = sets_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  for (const SetsCache::Entry& e : c.entries)
    if (e.model == &model && e.generation == model.generation) return e.sets;
  // Another load generation of the same object replaces its old entry.
  c.entries.erase(std::remove_if(c.entries.begin(), c.entries.end(),
                                 [&](const SetsCache::Entry& e) { return e.model == &model; }),
                  c.entries.end());
  if (c.entries.size() >= kMaxCachedModels) c.entries.erase(c.entries.begin());
  c.entries.push_back({&model, model.generation, build_sets(model)});
  return c.entries.back().sets;
}

namespace {

// The cells a triangle may cover: rows r0..r1 and columns c0..c1 of the
// raster, and its doubled signed area d. False for a triangle that is never
// drawn (a corner off the list or not in front of the camera, a box that is
// not finite, or no area).
struct TriangleCells {
  int r0, r1, c0, c1;
  double d;
};

bool triangle_cells(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                    size_t nv, size_t a, size_t b, size_t c, TriangleCells& out) {
  constexpr int N = kPokeRaster;
  if (a >= nv || b >= nv || c >= nv) return false;
  // Not-a-number depths fail this test too.
  if (!(z[a] > 1e-6) || !(z[b] > 1e-6) || !(z[c] > 1e-6)) return false;
  const double xa = x[a], ya = y[a], xb = x[b], yb = y[b], xc = x[c], yc = y[c];
  const double fr0 = std::floor(std::min({ya, yb, yc})), fr1 = std::ceil(std::max({ya, yb, yc}));
  const double fc0 = std::floor(std::min({xa, xb, xc})), fc1 = std::ceil(std::max({xa, xb, xc}));
  if (!std::isfinite(fr0) || !std::isfinite(fr1) || !std::isfinite(fc0) || !std::isfinite(fc1)) return false;
  out.r0 = static_cast<int>(std::clamp(fr0, 0.0, double(N - 1)));
  out.r1 = static_cast<int>(std::clamp(fr1, 0.0, double(N - 1)));
  out.c0 = static_cast<int>(std::clamp(fc0, 0.0, double(N - 1)));
  out.c1 = static_cast<int>(std::clamp(fc1, 0.0, double(N - 1)));
  if (out.r1 < out.r0 || out.c1 < out.c0) return false;
  // A triangle wholly outside the raster clamps onto its border row or
  // column; the coverage test of the drawing then rejects every cell.
  out.d = (xb - xa) * (yc - ya) - (yb - ya) * (xc - xa);
  return !(std::abs(out.d) < 1e-9);
}

// A rectangle of raster cells, rows r0..r1 and columns c0..c1.
struct CellWindow {
  int r0 = 0, r1 = kPokeRaster - 1, c0 = 0, c1 = kPokeRaster - 1;
  size_t width() const { return static_cast<size_t>(c1 - c0 + 1); }
  size_t cells() const { return static_cast<size_t>(r1 - r0 + 1) * width(); }
};

// Draws the triangles into one depth buffer, or into two at once: each
// triangle's cells are found once, and each buffer takes the triangles its
// own mask leaves in (a non-zero byte leaves one out). A buffer's ids and
// depths are those of drawing it on its own: the same triangles in the same
// order with the same arithmetic. The buffers hold the cells of the window
// only, row after row; each of those cells ends as in a drawing of the whole
// raster, since a cell's value depends on the triangles covering it alone.
[[gnu::noinline]] void raster_into(const MouthSets& sets, const std::vector<double>& x, const std::vector<double>& y,
                 const std::vector<double>& z, const CellWindow& win, const std::vector<uint8_t>* mask_a,
                 std::vector<int32_t>& ids_a, std::vector<double>& depth_a, const std::vector<uint8_t>* mask_b,
                 std::vector<int32_t>* ids_b, std::vector<double>* depth_b) {
  const bool two = ids_b != nullptr && depth_b != nullptr;
  const size_t cells = win.cells(), stride = win.width();
  ids_a.assign(cells, -1);
  depth_a.assign(cells, 1e30);
  if (two) {
    ids_b->assign(cells, -1);
    depth_b->assign(cells, 1e30);
  }
  int32_t* const ia = ids_a.data();
  double* const da = depth_a.data();
  int32_t* const ib = two ? ids_b->data() : nullptr;
  double* const db = two ? depth_b->data() : nullptr;
  auto left_out = [](const std::vector<uint8_t>* mask, Eigen::Index t) {
    return mask && static_cast<size_t>(t) < mask->size() && (*mask)[static_cast<size_t>(t)];
  };
  const Eigen::Index T = sets.triangles.rows();
  const size_t nv = std::min(x.size(), std::min(y.size(), z.size()));
  for (Eigen::Index t = 0; t < T; ++t) {
    const bool in_a = !left_out(mask_a, t);
    const bool in_b = two && !left_out(mask_b, t);
    if (!in_a && !in_b) continue;
    const size_t a = static_cast<size_t>(sets.triangles(t, 0));
    const size_t b = static_cast<size_t>(sets.triangles(t, 1));
    const size_t c = static_cast<size_t>(sets.triangles(t, 2));
    TriangleCells tc;
    if (!triangle_cells(x, y, z, nv, a, b, c, tc)) continue;
    const int r0 = std::max(tc.r0, win.r0), r1 = std::min(tc.r1, win.r1);
    const int c0 = std::max(tc.c0, win.c0), c1 = std::min(tc.c1, win.c1);
    if (r1 < r0 || c1 < c0) continue;
    const double xa = x[a], ya = y[a], xb = x[b], yb = y[b], xc = x[c], yc = y[c];
    const double d = tc.d;
    for (int r = r0; r <= r1; ++r) {
      const double py = r + 0.5;
      for (int col = c0; col <= c1; ++col) {
        const double px = col + 0.5;
        const double wa = ((xb - px) * (yc - py) - (xc - px) * (yb - py)) / d;
        const double wb = ((xc - px) * (ya - py) - (xa - px) * (yc - py)) / d;
        const double wc = 1.0 - wa - wb;
        if (wa < 0.0 || wb < 0.0 || wc < 0.0) continue;
        const double dep = 1.0 / (wa / z[a] + wb / z[b] + wc / z[c]);
        const size_t cell = static_cast<size_t>(r - win.r0) * stride + static_cast<size_t>(col - win.c0);
        if (in_a && dep < da[cell]) {
          da[cell] = dep;
          ia[cell] = static_cast<int32_t>(t);
        }
        if (in_b && dep < db[cell]) {
          db[cell] = dep;
          ib[cell] = static_cast<int32_t>(t);
        }
      }
    }
  }
  for (size_t i = 0; i < cells; ++i) {
    if (ia[i] < 0) da[i] = std::numeric_limits<double>::infinity();
    if (two && ib[i] < 0) db[i] = std::numeric_limits<double>::infinity();
  }
}

// The smallest window holding every cell a teeth or gums triangle may
// cover; false when no such triangle is drawn.
bool teeth_window(const MouthSets& sets, const std::vector<double>& x, const std::vector<double>& y,
                  const std::vector<double>& z, CellWindow& win) {
  const size_t nv = std::min(x.size(), std::min(y.size(), z.size()));
  bool any = false;
  const Eigen::Index T = std::min<Eigen::Index>(sets.triangles.rows(), Eigen::Index(sets.tri_teeth.size()));
  for (Eigen::Index t = 0; t < T; ++t) {
    if (!sets.tri_teeth[static_cast<size_t>(t)]) continue;
    TriangleCells tc;
    if (!triangle_cells(x, y, z, nv, static_cast<size_t>(sets.triangles(t, 0)),
                        static_cast<size_t>(sets.triangles(t, 1)), static_cast<size_t>(sets.triangles(t, 2)), tc))
      continue;
    if (!any) {
      win.r0 = tc.r0, win.r1 = tc.r1, win.c0 = tc.c0, win.c1 = tc.c1;
      any = true;
      continue;
    }
    win.r0 = std::min(win.r0, tc.r0), win.r1 = std::max(win.r1, tc.r1);
    win.c0 = std::min(win.c0, tc.c0), win.c1 = std::max(win.c1, tc.c1);
  }
  return any;
}

}  // namespace

void poke_raster(const MouthSets& sets, const std::vector<double>& x, const std::vector<double>& y,
                 const std::vector<double>& z, const std::vector<uint8_t>* mask, std::vector<int32_t>& ids,
                 std::vector<double>& depth) {
  raster_into(sets, x, y, z, CellWindow(), mask, ids, depth, nullptr, nullptr, nullptr);
}

void poke_raster_pair(const MouthSets& sets, const std::vector<double>& x, const std::vector<double>& y,
                      const std::vector<double>& z, const std::vector<uint8_t>* mask_a, std::vector<int32_t>& ids_a,
                      std::vector<double>& depth_a, const std::vector<uint8_t>* mask_b, std::vector<int32_t>& ids_b,
                      std::vector<double>& depth_b) {
  raster_into(sets, x, y, z, CellWindow(), mask_a, ids_a, depth_a, mask_b, &ids_b, &depth_b);
}

int32_t teeth_back_poke(const VezModel& model, const VezModel::MatX3d& vertices, const Eigen::Matrix3d& rotation) {
  const std::shared_ptr<const MouthSets> sets = mouth_sets_for(model);
  const Eigen::Index V = vertices.rows();
  if (V == 0) return 0;
  const VezModel::MatX3d Q = vertices * rotation.transpose();
  const size_t n = static_cast<size_t>(V);
  double xmin = 1e300, xmax = -1e300, cx = 0.0, cy = 0.0;
  int interior = 0;
  for (Eigen::Index i = 0; i < V; ++i) {
    xmin = std::min(xmin, Q(i, 0));
    xmax = std::max(xmax, Q(i, 0));
    if (static_cast<size_t>(i) < sets->interior.size() && sets->interior[static_cast<size_t>(i)]) {
      cx += Q(i, 0);
      cy += Q(i, 1);
      ++interior;
    }
  }
  cx /= std::max(1, interior);
  cy /= std::max(1, interior);
  const double X = xmax - xmin;
  if (!(X > 0.0) || !std::isfinite(X)) return 0;  // a flat or broken head has no view
  const double f = 3072.0000000000005 / X;
  const double ox = 192.0 - f * cx / 10.0, oy = 192.0 - f * cy / 10.0;
  // Every frame of a clip (and every step of its push-back ladder) is drawn
  // into the same buffers of its thread: no fresh memory per drawing.
  thread_local std::vector<double> x, y, z, da, db;
  thread_local std::vector<int32_t> ida, idb;
  x.resize(n);
  y.resize(n);
  z.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Index r = static_cast<Eigen::Index>(i);
    z[i] = Q(r, 2) + 10.0;
    x[i] = ox + f * Q(r, 0) / z[i];
    y[i] = oy + f * Q(r, 1) / z[i];
  }
  // Only a cell whose front surface is teeth or gums can poke, so only the
  // cells those triangles may cover are drawn: the whole head and its outer
  // surface alone, in one pass.
  CellWindow win;
  if (!teeth_window(*sets, x, y, z, win)) return 0;
  raster_into(*sets, x, y, z, win, nullptr, ida, da, &sets->tri_interior, &idb, &db);
  int32_t count = 0;
  for (size_t cell = 0; cell < ida.size(); ++cell) {
    const int32_t ta = ida[cell];
    if (ta < 0 || !sets->tri_interior[static_cast<size_t>(ta)]) continue;
    if (idb[cell] < 0) continue;
    if (!(db[cell] - da[cell] < 0.012)) continue;
    if (!sets->tri_teeth[static_cast<size_t>(ta)]) continue;
    ++count;
  }
  return count;
}

}  // namespace kx2
