/*
 * Measures distances along mesh edges, turns them into Gaussian weights and softens vertex masks
 * over the same kind of neighbour graph. GeodesicVisit runs a bounded shortest-path search from
 * one source after another and reports vertices to a callback; the dense distance table and the
 * sparse weights are both built on that callback. GaussianWeights takes the dense table, while
 * FeatherMask needs an Adjacency its caller has built. Distances are in thousandths of a position
 * unit, and radius and sigma must use that scale too.
 */
#include "zerirora/at_surface_graph.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <utility>

namespace at {

const float kInf = std::numeric_limits<float>::infinity();

void BuildAdjacency(Adjacency& adj, const int32_t* tris, int tri_count, int vert_count) {
    adj.verts = vert_count > 0 ? vert_count : 0;
    std::vector<std::vector<int32_t>> lists(static_cast<size_t>(adj.verts));
    auto add = [&](int32_t p, int32_t q) {
        std::vector<int32_t>& l = lists[static_cast<size_t>(p)];
        // An edge inside the mesh belongs to more than one triangle. Without this search its end
        // would be listed repeatedly and weigh too much in FeatherMask's averages.
        if (std::find(l.begin(), l.end(), q) == l.end()) l.push_back(q);
    };
    if (tris) {
        for (int t = 0; t < tri_count; ++t) {
            const int32_t* c = tris + 3 * static_cast<size_t>(t);
            const int32_t e[3][2] = {{c[0], c[1]}, {c[1], c[2]}, {c[2], c[0]}};
            for (const auto& edge : e) {
                const int32_t p = edge[0], q = edge[1];
                // Drops the edge, not the triangle, so an edge between two valid corners still
                // counts.
                if (p < 0 || p >= adj.verts || q < 0 || q >= adj.verts) continue;
                add(p, q);
                add(q, p);
            }
        }
    }
    // Vertex v's neighbours lie in nbr from row_start[v] up to row_start[v + 1]; the extra last
    // element holds the total.
    adj.row_start.assign(static_cast<size_t>(adj.verts) + 1, 0);
    for (int32_t v = 0; v < adj.verts; ++v)
        adj.row_start[v + 1] = adj.row_start[v] + static_cast<int32_t>(lists[v].size());
    adj.nbr.clear();
    adj.nbr.reserve(static_cast<size_t>(adj.row_start.back()));
    for (const auto& l : lists) adj.nbr.insert(adj.nbr.end(), l.begin(), l.end());
}

// The callback gets the position in sources, not the source's vertex index, then the vertex and
// its distance. Sources run in ascending position, and within one source a vertex is reported at
// most once, nearest first. BuildSparseWeights depends on both.
void GeodesicVisit(const float* pos, int vert_count, const int32_t* tris, int tri_count, const int32_t* sources,
                   int source_count, float radius, const GeodesicVisitor& visit) {
    if (vert_count <= 0 || source_count <= 0 || !visit || !pos || !sources) return;
    Adjacency adj;
    BuildAdjacency(adj, tris, tri_count, vert_count);
    std::vector<float> dist(static_cast<size_t>(vert_count), kInf);
    std::vector<int32_t> touched;
    touched.reserve(1024);
    using Entry = std::pair<float, int32_t>;
    for (int l = 0; l < source_count; ++l) {
        const int32_t s = sources[l];
        // A negative index turns into a large unsigned value, so one comparison rejects both ends.
        // Later sources keep their own position l.
        if (static_cast<uint32_t>(s) >= static_cast<uint32_t>(vert_count)) continue;
        // Only entries the previous source reached are reset, so a small radius doesn't cost a
        // full pass over the vertices per source.
        for (int32_t v : touched) dist[static_cast<size_t>(v)] = kInf;
        touched.clear();
        dist[static_cast<size_t>(s)] = 0.0f;
        touched.push_back(s);
        // Smallest distance first, then smallest vertex index.
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
        queue.push({0.0f, s});
        while (!queue.empty()) {
            const Entry top = queue.top();
            queue.pop();
            const float t = top.first;
            const int32_t v = top.second;
            // The queue can't lower an existing entry, so a shorter path is pushed as a new one
            // and the outdated entry is skipped here.
            if (t > radius || t > dist[static_cast<size_t>(v)]) continue;
            visit(l, v, t);
            const float* pv = pos + 3 * static_cast<size_t>(v);
            for (int32_t k = adj.row_start[v]; k < adj.row_start[v + 1]; ++k) {
                const int32_t n = adj.nbr[static_cast<size_t>(k)];
                const float* pn = pos + 3 * static_cast<size_t>(n);
                // Scaled by 1000 before the length is taken: vertices 0.003 apart are at distance
                // 3.
                const float dx = (pn[0] - pv[0]) * 1000.0f, dy = (pn[1] - pv[1]) * 1000.0f,
                            dz = (pn[2] - pv[2]) * 1000.0f;
                const float d = t + std::sqrt(dx * dx + dy * dy + dz * dz);
                float& dn = dist[static_cast<size_t>(n)];
                if (dn > d && d <= radius) {
                    // An infinite distance means this source reaches the vertex for the first
                    // time, so it enters touched once however often it improves.
                    if (!std::isfinite(dn)) touched.push_back(n);
                    dn = d;
                    queue.push({d, n});
                }
            }
        }
    }
}

void GeodesicFromSources(std::vector<float>& dist, const float* pos, int vert_count, const int32_t* tris,
                         int tri_count, const int32_t* sources, int source_count, float radius) {
    const size_t nv = vert_count > 0 ? static_cast<size_t>(vert_count) : 0;
    const size_t ns = source_count > 0 ? static_cast<size_t>(source_count) : 0;
    // One block of nv distances per source. Vertices beyond the radius or not connected keep
    // infinity, which GaussianWeights reads as weight 0.
    dist.assign(nv * ns, kInf);
    if (nv == 0 || ns == 0) return;
    GeodesicVisit(pos, vert_count, tris, tri_count, sources, source_count, radius,
                  [&](int l, int v, float d) { dist[static_cast<size_t>(l) * nv + static_cast<size_t>(v)] = d; });
}

void BuildSparseWeights(SparseWeights& w, const float* pos, int vert_count, const int32_t* tris, int tri_count,
                        const int32_t* sources, int source_count, float sigma) {
    w.rows = vert_count > 0 ? vert_count : 0;
    w.cols = source_count > 0 ? source_count : 0;
    w.row_start.assign(static_cast<size_t>(w.rows) + 1, 0);
    w.col.clear();
    w.val.clear();
    // Written as a negation so that a NaN sigma is rejected too. The rows are already sized,
    // leaving a valid matrix without entries.
    if (vert_count < 1 || source_count < 1 || !(sigma > 0.0f)) return;
    // At three sigma the weight is exp(-4.5), about 0.011, and anything farther is left out.
    const float radius = 3.0f * sigma;
    std::vector<int32_t> counts(static_cast<size_t>(vert_count), 0);
    // Counts first, fills later. The second visit must use the same arguments, since the slots are
    // laid out from these counts.
    GeodesicVisit(pos, vert_count, tris, tri_count, sources, source_count, radius,
                  [&](int, int v, float) { ++counts[static_cast<size_t>(v)]; });
    for (int v = 0; v < vert_count; ++v) w.row_start[v + 1] = w.row_start[v] + counts[static_cast<size_t>(v)];
    const size_t total = static_cast<size_t>(w.row_start.back());
    w.col.resize(total);
    w.val.resize(total);
    // The next free slot per row. As sources arrive in ascending order, the columns within a row
    // end up sorted.
    std::vector<int32_t> next(w.row_start.begin(), w.row_start.end() - 1);
    const float inv = 1.0f / (2.0f * sigma * sigma);
    GeodesicVisit(pos, vert_count, tris, tri_count, sources, source_count, radius, [&](int l, int v, float d) {
        const size_t slot = static_cast<size_t>(next[static_cast<size_t>(v)]++);
        w.col[slot] = l;
        // 1 at the source and exp(-0.5), about 0.607, at one sigma. Rows are not scaled to add up
        // to 1.
        w.val[slot] = std::exp(-d * d * inv);
    });
}

void GaussianWeights(std::vector<float>& w, const std::vector<float>& dist, int vert_count, int source_count,
                     float sigma) {
    const size_t nv = vert_count > 0 ? static_cast<size_t>(vert_count) : 0;
    const size_t ns = source_count > 0 ? static_cast<size_t>(source_count) : 0;
    w.assign(nv * ns, 0.0f);
    if (nv == 0 || ns == 0 || dist.size() < nv * ns) return;
    const float inv = 1.0f / (2.0f * sigma * sigma);
    for (size_t l = 0; l < ns; ++l)
        for (size_t v = 0; v < nv; ++v) {
            const float d = dist[l * nv + v];
            // The layout changes here: dist is grouped by source, w by vertex.
            if (std::isfinite(d)) w[v * ns + l] = std::exp(-d * d * inv);
        }
}

void FeatherMask(std::vector<float>& feather, const std::vector<uint8_t>& mask, const Adjacency& adj, int iterations,
                 bool inside) {
    const size_t n = adj.verts > 0 ? static_cast<size_t>(adj.verts) : 0;
    feather.assign(n, 0.0f);
    if (mask.size() < n || n == 0 || adj.row_start.size() != n + 1) return;
    if (iterations < 1) {
        for (size_t v = 0; v < n; ++v) feather[v] = mask[v] ? 1.0f : 0.0f;
        return;
    }
    std::vector<uint8_t> cur(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n)), nxt;
    // Moves the border by half the iterations, rounded down: 5 iterations give 2 erosion or
    // dilation steps and 5 averaging passes.
    for (int step = 0; step < iterations / 2; ++step) {
        // Reads cur and writes nxt, so a step moves the border by one ring whatever the vertex
        // order.
        nxt = cur;
        for (size_t v = 0; v < n; ++v) {
            const bool set = cur[v] != 0;
            if (set != inside) continue;  // erosion looks at set vertices, dilation at clear ones
            for (int32_t k = adj.row_start[v]; k < adj.row_start[v + 1]; ++k) {
                const bool other = cur[static_cast<size_t>(adj.nbr[static_cast<size_t>(k)])] != 0;
                if (other != set) {
                    nxt[v] = inside ? 0 : 1;
                    break;
                }
            }
        }
        cur.swap(nxt);
    }
    std::vector<float> a(n), b(n);
    for (size_t v = 0; v < n; ++v) a[v] = cur[v] ? 1.0f : 0.0f;
    for (int it = 0; it < iterations; ++it) {
        for (size_t v = 0; v < n; ++v) {
            const int32_t s = adj.row_start[v], e = adj.row_start[v + 1];
            // A vertex without neighbours keeps its value, as the mean below would divide by zero.
            if (e <= s) {
                b[v] = a[v];
                continue;
            }
            float sum = 0.0f;
            for (int32_t k = s; k < e; ++k) sum += a[static_cast<size_t>(adj.nbr[static_cast<size_t>(k)])];
            // Half its own value, half the neighbours' mean: a vertex at 1 with two of four
            // neighbours at 1 and two at 0 becomes 0.75.
            b[v] = 0.5f * a[v] + 0.5f * (sum / static_cast<float>(e - s));
        }
        a.swap(b);
    }
    for (size_t v = 0; v < n; ++v) {
        float x = a[v];
        x = std::isnan(x) ? 0.0f : std::min(1.0f, std::max(0.0f, x));
        // There are more averaging passes than erosion steps, so values can spread past the
        // original mask; inside mode cuts them off here.
        if (inside && mask[v] == 0) x = 0.0f;
        feather[v] = x;
    }
}

}  // namespace at
