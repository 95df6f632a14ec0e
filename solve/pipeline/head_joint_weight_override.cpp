// Head-joint weight override: full joint-1 weight on the head core, a ramp
// down the neck, joint 0 for the rest; joints 2 and 3 keep their weights.
#include "solve/pipeline/head_joint_weight_override.h"

#include "model/mesh_weights.h"
#include "model/vez_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kx2 {
namespace {

// 60th percentile of the shelf vertices' template heights, linear between
// order statistics; 0 with no shelf vertex.
double shelf_y60(const Eigen::MatrixXd& T, const std::vector<uint8_t>& shelf) {
  // The result is the height limit below which shelf vertices may set the ramp length. With 4
  // heights, pos is 3 * 0.6 = 1.8, so the value lies 0.8 of the way from ys[1] to ys[2].
  std::vector<double> ys;
  for (int v = 0; v < kVezVerts; ++v)
    if (shelf[static_cast<size_t>(v)]) ys.push_back(T(v, 1));
  if (ys.empty()) return 0.0;
  std::sort(ys.begin(), ys.end());
  const double pos = static_cast<double>(ys.size() - 1) * 0.6;
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const size_t hi = std::min(ys.size() - 1, static_cast<size_t>(std::ceil(pos)));
  return ys[lo] + (ys[hi] - ys[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

int32_t apply_head_joint_weight_override(VezModel& model, const std::vector<int32_t>& core, int32_t hops,
                                         std::string* message, const std::vector<uint8_t>* shelf) {
  Eigen::MatrixXf W = model.skin_weights;
  // Rows 0 and 1 are written for every vertex below, so at least two joints and one column per
  // vertex are needed. This exit leaves the model and its override flag untouched.
  if (W.rows() < 2 || W.cols() != kVezVerts || core.empty()) {
    if (message) *message = "head joint weight override: nothing to do (no weights / empty core)";
    return 0;
  }
  const size_t V = static_cast<size_t>(kVezVerts);
  std::vector<uint8_t> in_core(V, 0);
  // Out-of-range core ids are skipped and duplicates collapse into one mark.
  for (int32_t v : core)
    if (v >= 0 && v < kVezVerts) in_core[static_cast<size_t>(v)] = 1;
  const MeshEdgeGraph graph = build_mesh_edge_graph(model.triangles, kVezVerts);

  const bool geodesic = shelf && shelf->size() == V && model.template_verts.rows() >= kVezVerts;
  std::vector<double> h(V, 0.0);
  double R = 0.0;
  int32_t candidates = 0;
  if (geodesic) {
    // Zero identity and expression coefficients keep the ramp length independent of any particular
    // face's coefficients.
    const MeshPoints T = model.posed_vertices(Eigen::VectorXd::Zero(kVezIdentity), Eigen::VectorXd::Zero(kVezExpression));
    const std::vector<double> D = geodesic_distance(T, model.triangles, in_core);
    const double y60 = shelf_y60(T, *shelf);
    std::vector<double> dist;
    for (int v = 0; v < kVezVerts; ++v) {
      const size_t u = static_cast<size_t>(v);
      // The negated comparison also rejects a NaN height. Core vertices are excluded because their
      // weight is fixed at 1 and they must not shorten the ramp.
      if (!(*shelf)[u] || in_core[u] || !(T(v, 1) < y60)) continue;
      ++candidates;
      // Unreachable vertices still count as candidates but add no distance, so the reported count
      // can exceed the number of distances behind R.
      if (u < D.size() && std::isfinite(D[u]) && D[u] > 0.0) dist.push_back(D[u]);
    }
    std::sort(dist.begin(), dist.end());
    // Takes the lower order statistic without interpolation: 8 distances give floor(7 * 0.3) =
    // index 2.
    if (!dist.empty()) R = dist[static_cast<size_t>(std::floor(static_cast<double>(dist.size() - 1) * 0.3))];
    // R is a divisor below, so an empty or unusable distance list falls back to a small positive
    // length.
    if (!(R > 0.0)) R = 0.001;
    for (size_t v = 0; v < V; ++v) {
      if (in_core[v]) {
        h[v] = 1.0;
      } else if (v >= D.size() || !std::isfinite(D[v])) {
        h[v] = 0.0;
      } else {
        // The argument falls linearly from 1 at distance 0 to 0 at R and stays 0 beyond it; a
        // vertex at R / 4 passes 0.75 to smoothstep.
        h[v] = smoothstep(std::min(1.0, std::max(0.0, 1.0 - D[v] / R)));
      }
    }
  } else {
    h = feathered(in_core, graph, hops);
    // Guarantees one entry per vertex, since the weight loop indexes h for all of them.
    h.resize(V, 0.0);
  }

  int32_t changed = 0;
  float old_min = 1.f, new_min = 1.f;
  int32_t below = 0;
  const Eigen::Index J = W.rows();
  for (int v = 0; v < kVezVerts; ++v) {
    float S = 0.f;
    for (Eigen::Index j = 2; j < J; ++j) S += W(j, v);
    // C is the share the higher joints leave for joints 0 and 1. If they hold 0.2 and w is 0.75, C
    // is 0.8, joint 1 gets 0.6 and joint 0 gets 0.2, so the column still sums to 1. If they
    // already exceed 1, both get 0.
    const float C = std::max(1.f - S, 0.f);
    const float w = static_cast<float>(std::min(1.0, std::max(0.0, h[static_cast<size_t>(v)])));
    // Must be read before the row is overwritten, as the change count and the core minimum compare
    // against it.
    const float old1 = W(1, v);
    const float new1 = C * w;
    W(1, v) = new1;
    W(0, v) = C * (1.f - w);
    if (std::abs(new1 - old1) > 1e-4f) ++changed;
    if (in_core[static_cast<size_t>(v)]) {
      old_min = std::min(old_min, old1);
      new_min = std::min(new_min, new1);
      if (old1 < 0.99f) ++below;
    }
  }
  model.skin_weights = W;
  // Set even when no weight moved by more than the 1e-4 counting tolerance.
  model.head_weights_overridden = true;

  if (message) {
    char buf[512];
    if (geodesic) {
      std::snprintf(buf, sizeof buf,
                    "head joint weight override: %d/%d vertices changed; over the %zu-vertex head core, joint-1 weight "
                    "min %.3f -> %.3f (%d were < 0.99); smoothstep neck ramp on template geodesic distance: 1 at the "
                    "core, 0 at %.4f model units below it (the trapezius' 30th pct, %d vertices)",
                    changed, kVezVerts, core.size(), static_cast<double>(old_min), static_cast<double>(new_min), below,
                    R, candidates);
    } else {
      std::snprintf(buf, sizeof buf,
                    "head joint weight override: %d/%d vertices changed; over the %zu-vertex head core, joint-1 weight "
                    "min %.3f -> %.3f (%d were < 0.99); blend now starts below the core and ramps over ~%d mesh hops",
                    changed, kVezVerts, core.size(), static_cast<double>(old_min), static_cast<double>(new_min), below,
                    hops);
    }
    *message = buf;
  }
  return changed;
}

}  // namespace kx2
