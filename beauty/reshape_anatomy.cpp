/*
 * Derives per-vertex weights, masks and distances for face reshaping from the head model's
 * template mesh. Named vertex groups become 0/1 masks, and shortest paths over the mesh edges turn
 * some of those masks into distances. The cheek weight starts from normals and cheek distance, is
 * smoothed over the mesh, then fades out near the facial features. The jaw distance comes last
 * because its seeds need the face-area border and the normals. The result is kept in one
 * process-wide instance that callers share.
 */
#include "beauty/reshape_anatomy.h"

#include "model/mesh_weights.h"
#include "model/vez_model.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

namespace kx2 {
namespace {

using Bytes = std::vector<uint8_t>;

// Smoothstep with its input clamped to 0..1, so an infinite distance lands cleanly on 0 or 1. For
// example 0.25 gives 0.0625 x 2.5 = 0.15625.
float smooth01(float t) {
    t = std::min(1.f, std::max(0.f, t));
    return t * t * (3.f - 2.f * t);
}

bool triangle_in_range(const Eigen::MatrixXi& tri, Eigen::Index r, Eigen::Index n) {
    for (int k = 0; k < 3; ++k)
        if (tri(r, k) < 0 || tri(r, k) >= n) return false;
    return true;
}

// 1 where a vertex weighs above 0 in any of the named groups; the first
// missing name of the list is the one reported.
Bytes groups(const VezModel& model, std::initializer_list<const char*> names, int n) {
    Bytes out(static_cast<size_t>(n), 0);
    for (const char* name : names) {
        const int g = model.group_index(name);
        if (g < 0) throw std::runtime_error(std::string("Reshape: missing anatomy group ") + name);
        // Rows of the group table are one weight per vertex of this model.
        const size_t base = static_cast<size_t>(g) * static_cast<size_t>(n);
        for (int v = 0; v < n; ++v) {
            const size_t i = base + static_cast<size_t>(v);
            // A table shorter than the group's row counts as weight 0 for the vertices it does not
            // reach.
            if (i < model.group_weights.size() && model.group_weights[i] > 0.f) out[static_cast<size_t>(v)] = 1;
        }
    }
    return out;
}

// Surface distance along the mesh edge graph. Each directed entry adds its
// length to the pair, so an edge shared by two triangles counts twice: that
// is the metric the anatomy's thresholds were tuned on.
class Geodesic {
public:
    Geodesic(const Eigen::MatrixXd& verts, const MeshEdgeGraph& graph) : adj_(static_cast<size_t>(verts.rows())) {
        const size_t n = adj_.size();
        for (size_t j = 0; j < graph.src.size() && j < graph.dst.size(); ++j) {
            const int a = graph.src[j], b = graph.dst[j];
            if (a < 0 || b < 0 || static_cast<size_t>(a) >= n || static_cast<size_t>(b) >= n) continue;
            // The length is stored only under the source vertex, so walking an edge both ways
            // takes an entry in each direction.
            adj_[static_cast<size_t>(a)].emplace_back(b, (verts.row(a) - verts.row(b)).norm());
        }
        for (auto& list : adj_) {
            // Sorting by neighbour puts repeated entries side by side, which the merge below
            // depends on since it compares only with the last one kept. Two entries of 0.01 to the
            // same neighbour become one of 0.02.
            std::sort(list.begin(), list.end(),
                      [](const std::pair<int, double>& x, const std::pair<int, double>& y) { return x.first < y.first; });
            std::vector<std::pair<int, double>> merged;
            for (const auto& e : list) {
                if (!merged.empty() && merged.back().first == e.first)
                    merged.back().second += e.second;
                else
                    merged.push_back(e);
            }
            list.swap(merged);
        }
    }

    // Dijkstra's search from all seeds at once, giving each vertex the distance to its nearest
    // seed. Vertices no path reaches stay at infinity, and so does the whole result when no seed
    // is set.
    std::vector<double> operator()(const Bytes& seeds) const {
        const size_t n = adj_.size();
        std::vector<double> dist(n, std::numeric_limits<double>::infinity());
        using Item = std::pair<double, int>;
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
        for (size_t i = 0; i < n && i < seeds.size(); ++i)
            if (seeds[i]) {
                dist[i] = 0.0;
                heap.emplace(0.0, static_cast<int>(i));
            }
        while (!heap.empty()) {
            const Item top = heap.top();
            heap.pop();
            const size_t v = static_cast<size_t>(top.second);
            // A vertex is pushed again each time its distance shrinks, and the older heap entries
            // remain. One that no longer matches the stored distance is outdated and skipped.
            if (top.first != dist[v]) continue;
            for (const auto& e : adj_[v]) {
                const double c = top.first + e.second;
                if (dist[static_cast<size_t>(e.first)] > c) {
                    dist[static_cast<size_t>(e.first)] = c;
                    heap.emplace(c, e.first);
                }
            }
        }
        return dist;
    }

private:
    // For each vertex, its neighbours in ascending order with the summed edge length, one entry a
    // neighbour.
    std::vector<std::vector<std::pair<int, double>>> adj_;
};

}  // namespace

Eigen::MatrixXd reshape_vertex_normals(const Eigen::MatrixXd& vertices, const Eigen::MatrixXi& triangles) {
    const Eigen::Index n = vertices.rows();
    Eigen::MatrixXf v = vertices.leftCols(std::min<Eigen::Index>(3, vertices.cols())).cast<float>();
    Eigen::MatrixXf acc = Eigen::MatrixXf::Zero(n, 3);
    if (v.cols() == 3 && triangles.cols() >= 3) {
        for (Eigen::Index t = 0; t < triangles.rows(); ++t) {
            if (!triangle_in_range(triangles, t, n)) continue;
            const int a = triangles(t, 0), b = triangles(t, 1), c = triangles(t, 2);
            const Eigen::Vector3f pa = v.row(a), pb = v.row(b), pc = v.row(c);
            // The cross product is left unnormalised: its length is twice the triangle's area, so
            // larger triangles pull the vertex normal harder.
            const Eigen::Vector3f f = (pb - pa).cross(pc - pa);
            acc.row(a) += f.transpose();
            acc.row(b) += f.transpose();
            acc.row(c) += f.transpose();
        }
    }
    // The floor avoids dividing by zero, so an empty sum stays zero. A sum shorter than 1e-8 comes
    // out below unit length.
    for (Eigen::Index i = 0; i < n; ++i) acc.row(i) /= std::max(1e-8f, acc.row(i).norm());
    return acc.cast<double>();
}

ReshapeAnatomy build_reshape_anatomy(const VezModel& model) {
    const Eigen::MatrixXd tmpl = model.template_verts;
    const int n = static_cast<int>(tmpl.rows());
    if (n <= 0 || tmpl.cols() != 3) throw std::runtime_error("Reshape: head model has no template shape");
    if (model.triangles.cols() < 3 || model.triangles.rows() == 0)
        throw std::runtime_error("Reshape: head model has no triangles");
    // The smoothing and border loops below index arrays directly by edge ends, so a bad corner
    // stops the build here instead of being skipped as in the normals.
    for (Eigen::Index t = 0; t < model.triangles.rows(); ++t)
        if (!triangle_in_range(model.triangles, t, n))
            throw std::runtime_error("Reshape: head model triangle outside the vertex range");
    // A NaN would break the ordering that the percentile sort needs and spread through the
    // distances and the smoothing.
    if (!tmpl.allFinite()) throw std::runtime_error("Reshape: head model template is not finite");

    Eigen::MatrixXd N = reshape_vertex_normals(tmpl, model.triangles);
    // Normalised again in double precision, which removes the float rounding and lengthens normals
    // that the 1e-8 floor left short.
    for (int i = 0; i < n; ++i) N.row(i) /= std::max(1e-12, N.row(i).norm());

    const Bytes cheeks = groups(model,
                                {"left_cheek_region", "right_cheek_region", "left_zygomatic_region",
                                 "right_zygomatic_region", "left_parotid_region", "right_parotid_region"},
                                n);
    ReshapeAnatomy a;
    a.feature_mask = groups(model,
                            {"eyes", "eye_sockets", "eye_interiors", "eye_exteriors", "scleras", "irises", "pupils",
                             "left_orbital_region", "right_orbital_region", "nose_region", "upper_lip", "lower_lip",
                             "upper_lip_region", "lower_lip_region", "mouth_sock", "tongue", "gums", "teeth",
                             "upper_teeth_and_gums", "lower_teeth_and_gums"},
                            n);
    a.eye_mask = groups(model, {"eyes", "eye_exteriors"}, n);
    a.nose_lip_mask = groups(model, {"nose_region", "upper_lip", "lower_lip"}, n);
    const Bytes skin = groups(model, {"skin_exterior"}, n);
    a.hockey_mask = groups(model, {"hockey_mask"}, n);
    a.ear_mask = groups(model, {"ears"}, n);
    const Bytes temples = groups(model, {"left_temple_region", "right_temple_region"}, n);

    const MeshEdgeGraph graph = build_mesh_edge_graph(model.triangles, n);
    const Geodesic geodesic(tmpl, graph);
    const std::vector<double> g_cheek = geodesic(cheeks);
    const std::vector<double> g_feature = geodesic(a.feature_mask);

    std::vector<float> c(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) {
        // Falls from 1 on the cheek groups to 0 at distance 0.06, with 0.5 at 0.03. Unreachable
        // vertices get 0.
        const float near_cheek = smooth01(static_cast<float>(1.0 - g_cheek[static_cast<size_t>(v)] / 0.06));
        // The sideways part of the normal favours the flanks of the cheeks over skin that faces
        // straight ahead.
        c[static_cast<size_t>(v)] = static_cast<float>(std::abs(N(v, 0))) * near_cheek;
    }
    std::vector<float> q(static_cast<size_t>(n));
    // Each pass gathers all neighbour sums into q before changing c, so the result does not depend
    // on vertex order. A value of 0.8 with a neighbour sum of 0.6 over a degree of 3 becomes 0.4 +
    // 0.1 = 0.5.
    for (int it = 0; it < 120; ++it) {
        std::fill(q.begin(), q.end(), 0.f);
        for (size_t j = 0; j < graph.src.size(); ++j) q[static_cast<size_t>(graph.src[j])] += c[static_cast<size_t>(graph.dst[j])];
        for (int v = 0; v < n; ++v) {
            const double count = static_cast<size_t>(v) < graph.degree.size() ? graph.degree[static_cast<size_t>(v)] : 1.0;
            c[static_cast<size_t>(v)] = 0.5f * c[static_cast<size_t>(v)] +
                                        static_cast<float>(0.5 * q[static_cast<size_t>(v)] / count);
        }
    }

    std::vector<float> ax(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v) ax[static_cast<size_t>(v)] = std::abs(static_cast<float>(tmpl(v, 0)));
    std::sort(ax.begin(), ax.end());
    const size_t t = static_cast<size_t>(n - 1);
    // The 95th percentile of |x|, interpolated between sorted entries. With 5 vertices the
    // position is 3.8, so the result lies 0.8 of the way from entry 3 to entry 4. A tenth of it
    // sets the half-width of the midline band, which a few far-out vertices therefore hardly
    // affect.
    const float pos = 0.95f * static_cast<float>(t);
    const size_t i0 = static_cast<size_t>(std::floor(pos));
    const float p95 = ax[i0] + (pos - static_cast<float>(i0)) * (ax[std::min(i0 + 1, t)] - ax[i0]);
    const float W = 0.1f * p95;

    Bytes border(static_cast<size_t>(n), 0);
    for (size_t j = 0; j < graph.src.size(); ++j) {
        const size_t s = static_cast<size_t>(graph.src[j]), d = static_cast<size_t>(graph.dst[j]);
        // Marks only the inner end of an edge that leaves the face area, so border vertices always
        // belong to the mask.
        if (a.hockey_mask[s] && !a.hockey_mask[d]) border[s] = 1;
    }

    a.slim_weight.assign(static_cast<size_t>(n), 0.f);
    a.chin_weight.assign(static_cast<size_t>(n), 0.f);
    a.template_x.resize(static_cast<size_t>(n));
    a.midline_mask.assign(static_cast<size_t>(n), 0);
    a.slim_direction = Eigen::MatrixXd::Zero(n, 3);
    Bytes jaw_seeds(static_cast<size_t>(n), 0);
    for (int v = 0; v < n; ++v) {
        const size_t k = static_cast<size_t>(v);
        if (skin[k] && !a.feature_mask[k]) {
            // Rises from 0 at the features to 1 at distance 0.024, so slimming does not stop
            // abruptly beside the eyes, nose or mouth.
            const float away = smooth01(static_cast<float>(g_feature[k] / 0.024));
            a.slim_weight[k] = std::min(1.f, std::max(0.f, c[k])) * away;
        }
        a.slim_direction.row(v) = -static_cast<double>(a.slim_weight[k]) * N.row(v);
        if (skin[k] && !a.hockey_mask[k])
            a.chin_weight[k] = static_cast<float>(std::min(1.0, std::max(0.0, -N(v, 1))));
        a.template_x[k] = static_cast<float>(tmpl(v, 0));
        if (a.hockey_mask[k] && std::abs(static_cast<float>(tmpl(v, 0))) < W) a.midline_mask[k] = 1;
        // Keeps the border's lower part as the jaw line, leaving out vertices at template y 0.25
        // or above and those whose normal has a y component of 0.15 or more.
        if (border[k] && N(v, 1) < 0.15 && tmpl(v, 1) < 0.25) jaw_seeds[k] = 1;
    }
    const std::vector<double> jaw = geodesic(jaw_seeds);
    const std::vector<double> temple = geodesic(temples);
    // Distances narrow from double to float here; infinity survives the conversion.
    a.jaw_distance.assign(jaw.begin(), jaw.end());
    a.temple_distance.assign(temple.begin(), temple.end());
    return a;
}

const ReshapeAnatomy& reshape_anatomy_once(const VezModel& model) {
    static std::once_flag flag;
    static ReshapeAnatomy anatomy;
    // std::call_once leaves the flag unset when the builder throws, so a
    // later render retries.
    std::call_once(flag, [&] { anatomy = build_reshape_anatomy(model); });
    return anatomy;
}

}  // namespace kx2
