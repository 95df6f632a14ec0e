/*
 * Computes per-vertex fields on a triangle mesh: blend weights, unit directions and distances
 * along edges. A directed edge list is built from the triangles, and both the mask feathering and
 * the direction smoothing average neighbours over it pass by pass. Geodesic distance builds its
 * own weighted adjacency from the triangles, and the jowl and chin-drop weights take such
 * distances as a plain array. The neck, jowl and chin-drop weights end by forcing a mask of
 * vertices to exactly zero, because feathering spreads across mask borders. No state is kept
 * between calls.
 */
#include "model/mesh_weights.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

namespace kx2 {
namespace {

// A mask shorter than the mesh is allowed: vertices past its end count as non-members.
inline bool in_mask(const std::vector<uint8_t>& m, size_t i) { return i < m.size() && m[i] != 0; }

// Corners are tested before use because the callers index per-vertex arrays with them directly.
bool triangle_ok(const Eigen::MatrixXi& t, Eigen::Index r, int n) {
    for (int c = 0; c < 3; ++c)
        if (t(r, c) < 0 || t(r, c) >= n) return false;
    return true;
}

// The six directed edges of a triangle, in the graph's fixed order.
template <typename F>
void for_each_edge(int a, int b, int c, F f) {
    f(a, b);
    f(b, a);
    f(b, c);
    f(c, b);
    f(c, a);
    f(a, c);
}

}  // namespace

MeshEdgeGraph build_mesh_edge_graph(const Eigen::MatrixXi& triangles, int n) {
    MeshEdgeGraph g;
    n = std::max(n, 0);
    g.degree.assign(static_cast<size_t>(n), 0.0);
    if (triangles.cols() < 3) {
        std::fill(g.degree.begin(), g.degree.end(), 1.0);
        return g;
    }
    g.src.reserve(static_cast<size_t>(triangles.rows()) * 6);
    g.dst.reserve(static_cast<size_t>(triangles.rows()) * 6);
    for (Eigen::Index r = 0; r < triangles.rows(); ++r) {
        if (!triangle_ok(triangles, r, n)) continue;
        // An edge shared by two triangles is pushed twice in each direction, so that neighbour
        // weighs double in an average compared with one across a boundary edge.
        for_each_edge(triangles(r, 0), triangles(r, 1), triangles(r, 2), [&](int x, int y) {
            g.src.push_back(x);
            g.dst.push_back(y);
        });
    }
    for (int32_t s : g.src) g.degree[static_cast<size_t>(s)] += 1.0;
    // Degree is a divisor in the averaging passes, so a vertex without edges gets 1 instead of 0.
    for (double& d : g.degree)
        if (d == 0.0) d = 1.0;
    return g;
}

// Grows the mask by hops / 2 rings, then runs hops averaging passes. With hops = 5 the mask gains
// 2 rings and its soft edge can reach 5 rings further.
std::vector<double> feathered(const std::vector<uint8_t>& mask, const MeshEdgeGraph& graph, int hops) {
    const size_t n = graph.degree.size();
    std::vector<double> x(n, 0.0);
    if (hops < 1) {
        for (size_t i = 0; i < n; ++i) x[i] = in_mask(mask, i) ? 1.0 : 0.0;
        return x;
    }
    std::vector<uint8_t> set(n, 0);
    for (size_t i = 0; i < n; ++i) set[i] = in_mask(mask, i) ? 1 : 0;
    const size_t E = graph.src.size();
    std::vector<uint8_t> grown(n);
    for (int pass = 0; pass < hops / 2; ++pass) {
        // New members go to a second buffer so that one pass adds one ring; writing into set
        // directly would let growth run on along the edge order.
        std::fill(grown.begin(), grown.end(), 0);
        for (size_t j = 0; j < E; ++j)
            if (set[static_cast<size_t>(graph.dst[j])]) grown[static_cast<size_t>(graph.src[j])] = 1;
        for (size_t i = 0; i < n; ++i)
            if (grown[i]) set[i] = 1;
    }
    for (size_t i = 0; i < n; ++i) x[i] = set[i] ? 1.0 : 0.0;
    std::vector<double> acc(n);
    for (int pass = 0; pass < hops; ++pass) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (size_t j = 0; j < E; ++j) acc[static_cast<size_t>(graph.src[j])] += x[static_cast<size_t>(graph.dst[j])];
        // The sums in acc are complete before x changes, so a pass reads only values of the pass
        // before. A vertex at 0 with 6 outgoing edges, 2 of them to vertices at 1, becomes 0.5 * 2
        // / 6, about 0.167.
        for (size_t i = 0; i < n; ++i) x[i] = 0.5 * x[i] + 0.5 * acc[i] / graph.degree[i];
    }
    for (double& v : x) v = std::min(1.0, std::max(0.0, v));
    return x;
}

MeshPoints smooth_vector_field(const MeshPoints& field, const MeshEdgeGraph& graph, int passes) {
    MeshPoints F = field;
    // Without passes the field comes back as given, its rows not normalised.
    if (passes <= 0) return F;
    const Eigen::Index n = std::min<Eigen::Index>(F.rows(), static_cast<Eigen::Index>(graph.degree.size()));
    const size_t E = graph.src.size();
    MeshPoints acc(F.rows(), 3);
    for (int pass = 0; pass < passes; ++pass) {
        acc.setZero();
        for (size_t j = 0; j < E; ++j) {
            const Eigen::Index s = graph.src[j], d = graph.dst[j];
            if (s < F.rows() && d < F.rows()) acc.row(s) += F.row(d);
        }
        for (Eigen::Index i = 0; i < n; ++i) {
            F.row(i) = 0.5 * F.row(i) + 0.5 * acc.row(i) / graph.degree[static_cast<size_t>(i)];
            // Averaging shortens directions that disagree, so the row is scaled back to unit
            // length. The floor of 1e-9 avoids dividing by zero when a row cancels out.
            F.row(i) /= std::max(F.row(i).norm(), 1e-9);
        }
    }
    return F;
}

// Runs Dijkstra from all seeds at once, so a distance is the length of a path along triangle
// edges, not of a straight cut across faces. Vertices with no path to a seed stay at infinity, as
// do all of them when no seed is set.
std::vector<double> geodesic_distance(const MeshPoints& verts, const Eigen::MatrixXi& triangles,
                                      const std::vector<uint8_t>& seeds) {
    const int n = static_cast<int>(verts.rows());
    std::vector<std::vector<std::pair<int, double>>> adj(static_cast<size_t>(n));
    if (triangles.cols() >= 3) {
        for (Eigen::Index r = 0; r < triangles.rows(); ++r) {
            if (!triangle_ok(triangles, r, n)) continue;
            for_each_edge(triangles(r, 0), triangles(r, 1), triangles(r, 2), [&](int x, int y) {
                adj[static_cast<size_t>(x)].emplace_back(y, (verts.row(x) - verts.row(y)).norm());
            });
        }
    }
    std::vector<double> dist(static_cast<size_t>(n), std::numeric_limits<double>::infinity());
    using Item = std::pair<double, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
    for (int i = 0; i < n; ++i)
        if (in_mask(seeds, static_cast<size_t>(i))) {
            dist[static_cast<size_t>(i)] = 0.0;
            heap.emplace(0.0, i);
        }
    std::vector<uint8_t> settled(static_cast<size_t>(n), 0);
    while (!heap.empty()) {
        const Item top = heap.top();
        heap.pop();
        const int u = top.second;
        // An improved vertex is pushed again instead of being moved within the heap, so its older,
        // longer entries surface later and are dropped here.
        if (settled[static_cast<size_t>(u)]) continue;
        settled[static_cast<size_t>(u)] = 1;
        for (const auto& e : adj[static_cast<size_t>(u)]) {
            const double c = top.first + e.second;
            if (dist[static_cast<size_t>(e.first)] > c) {
                dist[static_cast<size_t>(e.first)] = c;
                heap.emplace(c, e.first);
            }
        }
    }
    return dist;
}

double shelf_height_threshold(const MeshPoints& verts, const std::vector<uint8_t>& shelf) {
    std::vector<double> h;
    for (Eigen::Index i = 0; i < verts.rows(); ++i)
        if (in_mask(shelf, static_cast<size_t>(i))) h.push_back(verts(i, 1));
    if (h.empty()) return 0.0;
    std::sort(h.begin(), h.end());
    // With 5 heights q is 2.4, so the result is 0.6 * h[2] + 0.4 * h[3]. When q is whole, lo
    // equals hi and that height is returned.
    const double q = 0.6 * static_cast<double>(h.size() - 1);
    const size_t lo = static_cast<size_t>(std::floor(q)), hi = static_cast<size_t>(std::ceil(q));
    const double f = q - static_cast<double>(lo);
    return (1.0 - f) * h[lo] + f * h[hi];
}

std::vector<double> neck_feather(const MeshPoints& verts, const std::vector<uint8_t>& shelf,
                                 const std::vector<uint8_t>& face, const MeshEdgeGraph& graph, int hops) {
    const double threshold = shelf_height_threshold(verts, shelf);
    std::vector<uint8_t> seed(static_cast<size_t>(verts.rows()), 0);
    // The comparison is strict: a shelf of one vertex has its own height as threshold and yields
    // no seed.
    for (Eigen::Index i = 0; i < verts.rows(); ++i)
        seed[static_cast<size_t>(i)] = in_mask(shelf, static_cast<size_t>(i)) && verts(i, 1) < threshold;
    std::vector<double> w = feathered(seed, graph, hops);
    // Face vertices are cleared after feathering, since the averaging can carry weight into them.
    for (size_t i = 0; i < w.size(); ++i)
        if (in_mask(face, i)) w[i] = 0.0;
    return w;
}

// Clamps to 0..1 and eases both ends: 0.25 gives 0.0625 * 2.5 = 0.156, and 0.5 stays 0.5.
double smoothstep(double x) {
    const double t = std::min(1.0, std::max(0.0, x));
    return t * t * (3.0 - 2.0 * t);
}

namespace {

void protect_region(std::vector<double>& w, const std::vector<uint8_t>& protect, const MeshEdgeGraph& graph,
                    int hops) {
    const std::vector<double> f = feathered(protect, graph, hops);
    for (size_t i = 0; i < w.size(); ++i) {
        if (i < f.size()) w[i] *= 1.0 - f[i];
        // Averaging can leave a protected border vertex with f below 1, so the product alone would
        // not bring it to zero.
        if (in_mask(protect, i)) w[i] = 0.0;
    }
}

}  // namespace

std::vector<double> jowl_region_weight(const std::vector<double>& dist, const std::vector<uint8_t>& protect,
                                       const MeshEdgeGraph& graph, double radius, int hops) {
    std::vector<double> w(dist.size());
    // The weight is 1 at a seed, 0.5 at half the radius and 0 from the radius outward; an infinite
    // distance also gives 0. The radius must be positive.
    for (size_t i = 0; i < dist.size(); ++i) w[i] = smoothstep(1.0 - dist[i] / radius);
    protect_region(w, protect, graph, hops);
    return w;
}

std::vector<double> chin_drop_region_weight(const std::vector<double>& dist, const MeshPoints& verts,
                                            double peak_y, double top_y, double bottom_y,
                                            const std::vector<uint8_t>& protect, const MeshEdgeGraph& graph,
                                            double radius, int hops) {
    std::vector<double> w(dist.size(), 0.0);
    // The floors turn a span of zero height into a steep step instead of a division by zero.
    const double rise_span = std::max(1e-6, peak_y - bottom_y);
    const double fall_span = std::max(1e-6, top_y - peak_y);
    for (size_t i = 0; i < dist.size(); ++i) {
        const double y = static_cast<Eigen::Index>(i) < verts.rows() ? verts(static_cast<Eigen::Index>(i), 1) : 0.0;
        const double rise = smoothstep((y - bottom_y) / rise_span);
        const double near = smoothstep(1.0 - dist[i] / radius);
        const double fall = smoothstep((top_y - y) / fall_span);
        // The product peaks at peak_y. With bottom 0, peak 2 and top 6, y = 1 gives rise 0.5 and
        // fall 1, while y = 4 gives rise 1 and fall 0.5.
        w[i] = rise * near * fall;
    }
    protect_region(w, protect, graph, hops);
    return w;
}

}  // namespace kx2
