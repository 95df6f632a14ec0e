/*
 * Checks the vertex graph of a triangle mesh and what is built on it: neighbour lists, distances
 * along edges, Gaussian weights and a feathered region mask. On the head mesh the results are
 * compared with slow but simple references, edge sets and repeated relaxation. On a small flat
 * strip the expected values can be worked out by hand. Positions are in metres while distances,
 * radius and sigma are in millimetres, so the two differ by a factor of 1000.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "zerirora/at_surface_graph.h"
#include "zerirora_head.h"

namespace {

// Distances by repeated edge relaxation (Bellman-Ford), in double precision.
std::vector<double> brute_force_distances(const zerirora_test::HeadMesh& H, int source, double radius) {
    // Vertices that no path within the radius reaches stay at infinity, and the caller uses that
    // to tell which ones must be absent from the weights.
    std::vector<double> d(H.verts, INFINITY);
    d[source] = 0;
    // Sweeps go on until one changes nothing. A path that runs against the triangle order may gain
    // only one edge per sweep, so a fixed small number of sweeps would not do.
    for (bool changed = true; changed;) {
        changed = false;
        for (int t = 0; t < H.tri_count; ++t)
            for (int e = 0; e < 3; ++e) {
                const int a = H.tris[3 * t + e], b = H.tris[3 * t + (e + 1) % 3];
                double len = 0;
                for (int k = 0; k < 3; ++k) {
                    const double x = (H.pos[3 * b + k] - H.pos[3 * a + k]) * 1000.0;
                    len += x * x;
                }
                len = std::sqrt(len);
                for (int dir = 0; dir < 2; ++dir) {
                    const int p = dir ? b : a, q = dir ? a : b;
                    // The 1e-9 margin keeps rounding noise from counting as progress. The radius
                    // is tested on the whole path length, so no path may leave the radius and come
                    // back.
                    if (d[p] + len < d[q] - 1e-9 && d[p] + len <= radius) {
                        d[q] = d[p] + len;
                        changed = true;
                    }
                }
            }
    }
    return d;
}

TEST(AtSurfaceGraph, HeadAdjacencyMatchesEdgeSets) {
    REQUIRE_HEAD_MESH();
    at::Adjacency adj;
    at::BuildAdjacency(adj, H.tris.data(), H.tri_count, H.verts);
    ASSERT_EQ(adj.verts, H.verts);
    ASSERT_EQ(adj.row_start.size(), static_cast<size_t>(H.verts) + 1);
    // An inner edge is met from two triangles, and the set keeps it once. Comparing sizes as well
    // as contents below then catches a neighbour that the adjacency lists twice.
    std::vector<std::set<int>> want(H.verts);
    for (int t = 0; t < H.tri_count; ++t)
        for (int e = 0; e < 3; ++e) {
            const int a = H.tris[3 * t + e], b = H.tris[3 * t + (e + 1) % 3];
            want[a].insert(b);
            want[b].insert(a);
        }
    for (int v = 0; v < H.verts; ++v) {
        const std::vector<int> got(adj.nbr.begin() + adj.row_start[v], adj.nbr.begin() + adj.row_start[v + 1]);
        ASSERT_EQ(std::set<int>(got.begin(), got.end()), want[v]) << v;
        ASSERT_EQ(got.size(), want[v].size()) << "duplicates at " << v;
    }
}

TEST(AtSurfaceGraph, HeadGeodesicsAndWeightsMatchBruteForce) {
    REQUIRE_HEAD_MESH();
    // The repeated source must get a column of its own, so columns 0 and 2 hold the same values
    // instead of being merged.
    const int32_t sources[] = {H.verts / 2 + 35, 1234, H.verts / 2 + 35};  // one listed twice
    const float sigma = 6.0f, radius = 3 * sigma;
    std::vector<float> dist;
    at::GeodesicFromSources(dist, H.pos.data(), H.verts, H.tris.data(), H.tri_count, sources, 3, radius);
    ASSERT_EQ(dist.size(), 3u * H.verts);
    at::SparseWeights w;
    at::BuildSparseWeights(w, H.pos.data(), H.verts, H.tris.data(), H.tri_count, sources, 3, sigma);
    ASSERT_EQ(w.rows, H.verts);
    ASSERT_EQ(w.cols, 3);
    int reached = 0;
    for (int l = 0; l < 3; ++l) {
        const std::vector<double> ref = brute_force_distances(H, sources[l], radius);
        for (int v = 0; v < H.verts; ++v) {
            // Distances are laid out source by source, with all vertices of source 0 first,
            // whereas the dense weights at the end are laid out vertex by vertex.
            const float got = dist[static_cast<size_t>(l) * H.verts + v];
            if (std::isinf(ref[v])) {
                ASSERT_TRUE(std::isinf(got)) << l << " " << v;
                continue;
            }
            ASSERT_NEAR(got, ref[v], 1e-3) << l << " " << v;
            ++reached;
            // The weight row of v holds this source's ordinal with its Gaussian.
            bool found = false;
            for (int j = w.row_start[v]; j < w.row_start[v + 1]; ++j)
                if (w.col[j] == l) {
                    EXPECT_NEAR(w.val[j], std::exp(-ref[v] * ref[v] / (2.0 * sigma * sigma)), 1e-5);
                    found = true;
                }
            ASSERT_TRUE(found);
        }
    }
    EXPECT_GT(reached, 30);
    // The matrix has exactly one entry per reached pair of source and vertex, so nothing beyond
    // three sigma is stored. At that limit the weight is exp(-4.5), about 0.011.
    EXPECT_EQ(w.row_start.back(), reached);
    for (int v = 0; v < H.verts; ++v)
        for (int j = w.row_start[v] + 1; j < w.row_start[v + 1]; ++j) ASSERT_LT(w.col[j - 1], w.col[j]);
    std::vector<float> dense;
    at::GaussianWeights(dense, dist, H.verts, 3, sigma);
    const int v = sources[1];
    // A source is at distance 0 from itself, and exp(0) is 1.
    EXPECT_FLOAT_EQ(dense[static_cast<size_t>(v) * 3 + 1], 1.0f);
}

// A strip of squares 1 mm wide: vertices 0..5 bottom, 6..11 top.
struct Strip {
    std::vector<float> pos;
    std::vector<int32_t> tris;
    Strip() {
        for (int row = 0; row < 2; ++row)
            for (int i = 0; i < 6; ++i) pos.insert(pos.end(), {0.001f * i, 0.001f * row, 0.0f});
        // Each square is cut along the diagonal from i to i + 7, so the graph has steps of 1 mm
        // and of about 1.414 mm. The other diagonal is not an edge.
        for (int i = 0; i < 5; ++i) tris.insert(tris.end(), {i, i + 1, i + 7, i, i + 7, i + 6});
    }
};

TEST(AtSurfaceGraph, WalkOrderRadiusAndBadSources) {
    const Strip s;
    std::vector<std::pair<int, float>> seen;
    // Only the middle entry is a vertex of the strip. The bad ones are skipped but keep their
    // place in the numbering, so the callback sees ordinal 1.
    const int32_t src[] = {-1, 0, 99};
    at::GeodesicVisit(s.pos.data(), 12, s.tris.data(), 10, src, 3, 2.05f,
                      [&](int l, int v, float d) { seen.push_back({v, d}); EXPECT_EQ(l, 1); });
    ASSERT_FALSE(seen.empty());
    for (size_t k = 1; k < seen.size(); ++k) EXPECT_LE(seen[k - 1].second, seen[k].second);
    std::set<int> verts;
    for (auto& p : seen) {
        EXPECT_LE(p.second, 2.05f);
        EXPECT_TRUE(verts.insert(p.first).second) << "visited twice";
    }
    // From vertex 0, vertices 1 and 6 are 1 mm away, 7 is 1.414 and 2 is 2. Vertex 8 needs one
    // straight and one diagonal step, 2.414, which is past 2.05.
    EXPECT_EQ(verts, (std::set<int>{0, 1, 2, 6, 7}));

    seen.clear();
    // A zero radius still reports the source itself, at distance 0.
    at::GeodesicVisit(s.pos.data(), 12, s.tris.data(), 10, src + 1, 1, 0.0f,
                      [&](int, int v, float d) { seen.push_back({v, d}); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, 0);

    at::SparseWeights w;
    // A sigma of zero gives empty rows, yet row_start keeps its 12 + 1 entries so that it can
    // still be indexed.
    at::BuildSparseWeights(w, s.pos.data(), 12, s.tris.data(), 10, src, 3, 0.0f);
    EXPECT_EQ(w.row_start, std::vector<int32_t>(13, 0));
    EXPECT_TRUE(w.col.empty());
}

TEST(AtSurfaceGraph, FeatherMask) {
    const Strip s;
    at::Adjacency adj;
    at::BuildAdjacency(adj, s.tris.data(), 10, 12);
    std::vector<uint8_t> mask(12, 0);
    for (int v : {0, 1, 2, 3, 6, 7, 8, 9}) mask[v] = 1;
    std::vector<float> f;
    at::FeatherMask(f, mask, adj, 0, true);
    for (int v = 0; v < 12; ++v) EXPECT_EQ(f[v], mask[v] ? 1.0f : 0.0f);

    // One iteration: no erosion, one smoothing pass.
    at::FeatherMask(f, mask, adj, 1, true);
    for (int v = 0; v < 12; ++v) {
        if (!mask[v]) {
            EXPECT_EQ(f[v], 0.0f);
            continue;
        }
        float sum = 0;
        for (int j = adj.row_start[v]; j < adj.row_start[v + 1]; ++j) sum += mask[adj.nbr[j]];
        // Half of the vertex's own value plus half of its neighbours' mean. Vertex 3 has
        // neighbours 2, 4, 9 and 10, of which 2 and 9 are in the mask, so it gets 0.5 + 0.5 * 2 /
        // 4 = 0.75.
        EXPECT_FLOAT_EQ(f[v], 0.5f + 0.5f * sum / (adj.row_start[v + 1] - adj.row_start[v]));
    }
    // Inside: the feather falls off inside the region and never leaks out.
    at::FeatherMask(f, mask, adj, 8, true);
    for (int v = 0; v < 12; ++v) {
        EXPECT_GE(f[v], 0.0f);
        EXPECT_LE(f[v], 1.0f);
        if (!mask[v]) {
            EXPECT_EQ(f[v], 0.0f);
        }
    }
    EXPECT_EQ(f, std::vector<float>(12, 0.0f));  // four erosions swallow a region four wide
    // Two iterations erode once, which takes away column 3 and leaves columns 0 to 2. Smoothing
    // then brings back part of column 3, while column 4 stays at zero because it is outside the
    // mask.
    at::FeatherMask(f, mask, adj, 2, true);
    EXPECT_LT(f[3], f[0]);
    EXPECT_GT(f[3], 0.0f);
    EXPECT_EQ(f[4], 0.0f);
    // Outside: the region grows.
    at::FeatherMask(f, mask, adj, 4, false);
    EXPECT_GT(f[4], 0.0f);
    // Too short a mask gives zeros.
    at::FeatherMask(f, std::vector<uint8_t>(5, 1), adj, 3, true);
    EXPECT_EQ(f, std::vector<float>(12, 0.0f));
}

}  // namespace
