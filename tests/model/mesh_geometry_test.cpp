// Mesh edge graph, weight fields and the shoulder-shelf helpers.
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <random>

#include "model/mesh_weights.h"
#include "model/shelf_geometry.h"

using namespace kx2;

namespace {

// A torus grid of R x C vertices, each quad split by the same diagonal, so
// that every vertex lies in exactly six triangles.
struct Grid {
    MeshPoints verts;
    Eigen::MatrixXi tris;
};

// The wrap exists only in the triangles: the positions lie on a nearly flat sheet, so edges that
// close the ring are long. In a 10 x 12 grid, column 11 to column 0 spans 0.11 in x.
Grid torus(int R, int C) {
    Grid g;
    g.verts.resize(R * C, 3);
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) g.verts.row(r * C + c) << c * 0.01, r * 0.01, 0.01 * std::sin(c + r);
    g.tris.resize(2 * R * C, 3);
    int f = 0;
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c) {
            // e lies across the quad from a, and the modulo wraps the last row and column. In a 5
            // x 5 grid the last quad has a = 24, b = 20, d = 4, e = 0.
            const int a = r * C + c, b = r * C + (c + 1) % C, d = ((r + 1) % R) * C + c,
                      e = ((r + 1) % R) * C + (c + 1) % C;
            g.tris.row(f++) << a, b, e;
            g.tris.row(f++) << a, e, d;
        }
    return g;
}

std::vector<uint8_t> one_hot(int n, int i) {
    std::vector<uint8_t> m(static_cast<size_t>(n), 0);
    m[static_cast<size_t>(i)] = 1;
    return m;
}

}  // namespace

TEST(MeshEdgeGraph, SixEdgesPerTriangleInOrder) {
    Eigen::MatrixXi t(2, 3);
    t << 0, 1, 2, 0, 1, 9;  // the second triangle reaches outside the mesh
    MeshEdgeGraph g = build_mesh_edge_graph(t, 4);
    // The triangle with index 9 is dropped whole. Were just its bad corner skipped, its edge 0-1
    // would add two more entries here.
    EXPECT_EQ(g.src, (std::vector<int32_t>{0, 1, 1, 2, 2, 0}));
    EXPECT_EQ(g.dst, (std::vector<int32_t>{1, 0, 2, 1, 0, 2}));
    // Vertex 3 has no edges yet reports degree 1, a value that can be divided by; the others each
    // start two edges.
    EXPECT_EQ(g.degree, (std::vector<double>{2, 2, 2, 1}));
}

TEST(MeshWeights, FeatherHopZeroAndOne) {
    Grid g = torus(10, 12);
    const int n = static_cast<int>(g.verts.rows());
    MeshEdgeGraph graph = build_mesh_edge_graph(g.tris, n);
    // Edges are not merged between triangles: each of the six triangles around a vertex gives it
    // two outgoing entries, so 6 * 2 = 12 for six distinct neighbours.
    for (double d : graph.degree) ASSERT_EQ(d, 12.0);
    const int seed = 5 * 12 + 6;
    for (int hops : {0, -3}) {
        std::vector<double> w = feathered(one_hot(n, seed), graph, hops);
        for (int i = 0; i < n; ++i) EXPECT_EQ(w[static_cast<size_t>(i)], i == seed ? 1.0 : 0.0);
    }
    std::vector<double> w = feathered(one_hot(n, seed), graph, 1);
    // One hop keeps half of a vertex's own value and adds half of the mean over its edges. The
    // seed's neighbours are all 0, which leaves 0.5 * 1 + 0.5 * 0.
    EXPECT_DOUBLE_EQ(w[seed], 0.5);
    int neighbours = 0;
    for (int i = 0; i < n; ++i) {
        if (i == seed) continue;
        // A neighbour meets the seed through 2 of its 12 entries, one per shared triangle, which
        // gives 0.5 * 2 / 12 = 1/12.
        if (w[static_cast<size_t>(i)] > 0) {
            ++neighbours;
            EXPECT_DOUBLE_EQ(w[static_cast<size_t>(i)], 1.0 / 12.0);
        }
    }
    EXPECT_EQ(neighbours, 6);
}

TEST(MeshWeights, IsolatedVertexHalvesInsideStaysZeroOutside) {
    Grid g = torus(6, 6);
    const int n = static_cast<int>(g.verts.rows()) + 2;  // two vertices no triangle uses
    MeshEdgeGraph graph = build_mesh_edge_graph(g.tris, n);
    EXPECT_EQ(graph.degree[static_cast<size_t>(n - 1)], 1.0);
    std::vector<uint8_t> mask(static_cast<size_t>(n), 0);
    mask[static_cast<size_t>(n - 2)] = 1;
    std::vector<double> w = feathered(mask, graph, 3);
    // With no neighbours to add anything, each hop halves the value: 1, 0.5, 0.25, 0.125.
    EXPECT_DOUBLE_EQ(w[static_cast<size_t>(n - 2)], 0.125);
    EXPECT_EQ(w[static_cast<size_t>(n - 1)], 0.0);
}

TEST(MeshWeights, GeodesicMatchesBruteForce) {
    Grid g = torus(7, 9);
    const int n = static_cast<int>(g.verts.rows());
    std::vector<uint8_t> seeds(static_cast<size_t>(n), 0);
    seeds[3] = seeds[40] = 1;
    std::vector<double> d = geodesic_distance(g.verts, g.tris, seeds);
    // Bellman-Ford over the triangle edges.
    std::vector<double> ref(static_cast<size_t>(n), std::numeric_limits<double>::infinity());
    ref[3] = ref[40] = 0.0;
    // A shortest path has at most n - 1 edges, so n rounds are enough for the values to settle in
    // whatever order the triangles come.
    for (int it = 0; it < n; ++it)
        for (int f = 0; f < g.tris.rows(); ++f)
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    // Both orders of a corner pair are tried, which covers both directions; a pair
                    // with x == y has length 0 and changes nothing.
                    const int x = g.tris(f, a), y = g.tris(f, b);
                    const double len = (g.verts.row(x) - g.verts.row(y)).norm();
                    ref[static_cast<size_t>(y)] = std::min(ref[static_cast<size_t>(y)], ref[static_cast<size_t>(x)] + len);
                }
    for (int i = 0; i < n; ++i) EXPECT_NEAR(d[static_cast<size_t>(i)], ref[static_cast<size_t>(i)], 1e-12);
}

TEST(MeshWeights, NoSeedsGiveInfiniteDistanceAndZeroWeights) {
    Grid g = torus(5, 5);
    const int n = static_cast<int>(g.verts.rows());
    MeshEdgeGraph graph = build_mesh_edge_graph(g.tris, n);
    std::vector<double> d = geodesic_distance(g.verts, g.tris, std::vector<uint8_t>(static_cast<size_t>(n), 0));
    for (double x : d) EXPECT_TRUE(std::isinf(x));
    std::vector<uint8_t> none(static_cast<size_t>(n), 0);
    // Comparing with 0.0 also fails on NaN, so this catches an infinity minus infinity or infinity
    // times zero in the falloff.
    for (double w : jowl_region_weight(d, none, graph, 0.12, 10)) EXPECT_EQ(w, 0.0);
    for (double w : chin_drop_region_weight(d, g.verts, 0.02, 0.03, 0.0, none, graph, 0.12, 4)) EXPECT_EQ(w, 0.0);
}

TEST(MeshWeights, RegionWeightsRespectProtection) {
    Grid g = torus(12, 12);
    const int n = static_cast<int>(g.verts.rows());
    MeshEdgeGraph graph = build_mesh_edge_graph(g.tris, n);
    std::vector<double> d = geodesic_distance(g.verts, g.tris, one_hot(n, 0));
    std::vector<uint8_t> protect = one_hot(n, 1);
    std::vector<double> jowl = jowl_region_weight(d, protect, graph, 0.12, 2);
    // A feathered mask drops below 1 at its own centre, so feathering alone could not give the
    // exact 0 expected here.
    EXPECT_EQ(jowl[1], 0.0);
    EXPECT_GT(jowl[0], 0.0);
    EXPECT_LT(jowl[0], 1.0);  // the protection's feather reaches the seed
    // Peak equal to bottom: the rise becomes a step, never a NaN.
    std::vector<double> chin = chin_drop_region_weight(d, g.verts, 0.0, 0.05, 0.0, protect, graph, 0.12, 0);
    // A ramp between two equal ends has zero width, so dividing by it would give 0 / 0 at that
    // height.
    for (double w : chin) EXPECT_TRUE(std::isfinite(w));
    EXPECT_EQ(chin[1], 0.0);
}

TEST(MeshWeights, NeckFeather) {
    Grid g = torus(10, 10);
    const int n = static_cast<int>(g.verts.rows());
    MeshEdgeGraph graph = build_mesh_edge_graph(g.tris, n);
    std::vector<uint8_t> none(static_cast<size_t>(n), 0);
    for (double w : neck_feather(g.verts, none, none, graph, 8)) EXPECT_EQ(w, 0.0);
    std::vector<uint8_t> shelf(static_cast<size_t>(n), 0);
    for (int i = 0; i < 30; ++i) shelf[static_cast<size_t>(i)] = 1;  // rows 0..2
    std::vector<uint8_t> face = one_hot(n, 0);
    std::vector<double> w = neck_feather(g.verts, shelf, face, graph, 2);
    EXPECT_EQ(w[0], 0.0);  // the face wins over the feather
    EXPECT_GT(w[1], 0.0);
    // Without a face mask the shoulder weight is the same feather.
    std::vector<double> s = shoulder_feather_weight(g.verts, shelf, graph, 2);
    EXPECT_GT(s[0], 0.0);
    // Starting at 1 leaves out the face vertex. That the rest agree, its neighbour 1 included,
    // shows the face mask clears its own vertices and is not feathered outwards, unlike the
    // protection above.
    for (int i = 1; i < n; ++i) EXPECT_DOUBLE_EQ(s[static_cast<size_t>(i)], w[static_cast<size_t>(i)]);
}

TEST(MeshWeights, SmoothstepAndUnitField) {
    EXPECT_EQ(smoothstep(-0.5), 0.0);
    EXPECT_EQ(smoothstep(0.5), 0.5);
    EXPECT_EQ(smoothstep(2.0), 1.0);
    Grid g = torus(6, 8);
    MeshEdgeGraph graph = build_mesh_edge_graph(g.tris, static_cast<int>(g.verts.rows()));
    MeshPoints f = MeshPoints::Random(g.verts.rows(), 3);
    MeshPoints s = smooth_vector_field(f, graph, 3);
    for (int i = 0; i < s.rows(); ++i) EXPECT_NEAR(s.row(i).norm(), 1.0, 1e-12);
    // Zero steps return the field unchanged, without the normalisation that goes with smoothing.
    EXPECT_TRUE(smooth_vector_field(f, graph, 0) == f);
}

// ---- Savitzky-Golay ----

TEST(SavGol, WindowRules) {
    using shelf_detail::savgol_1d;
    Eigen::VectorXd x = Eigen::VectorXd::Random(20);
    Eigen::VectorXd y = savgol_1d(x, 4, 0, SavGolEdge::Replicate);  // window 5, plain moving average
    // An even window is raised to the next odd one, 4 to 5. Samples 0, 1, 18 and 19 are left out
    // because their window reaches past the data.
    for (int i = 2; i < 18; ++i) EXPECT_NEAR(y(i), x.segment(i - 2, 5).mean(), 1e-12);
    Eigen::VectorXd x6 = Eigen::VectorXd::Random(6);
    Eigen::VectorXd y6 = savgol_1d(x6, 9, 0, SavGolEdge::Replicate);  // window 5 on 6 samples
    // A window of 9 does not fit 6 samples and shrinks to 5. Only samples 2 and 3 then have a full
    // window.
    EXPECT_NEAR(y6(2), x6.segment(0, 5).mean(), 1e-12);
    EXPECT_NEAR(y6(3), x6.segment(1, 5).mean(), 1e-12);
    Eigen::VectorXd x2 = Eigen::VectorXd::Random(2);
    EXPECT_TRUE(savgol_1d(x2, 9, 0, SavGolEdge::Replicate) == x2);
    // A cubic has four coefficients, more than a window of three can fix, so the input is
    // returned.
    EXPECT_TRUE(savgol_1d(x, 3, 3, SavGolEdge::Replicate) == x);
}

TEST(SavGol, KeepsPolynomialsOfItsOrder) {
    using shelf_detail::savgol_1d;
    Eigen::VectorXd x(15);
    for (int i = 0; i < 15; ++i) x(i) = 0.3 - 0.2 * i + 0.05 * i * i - 0.004 * i * i * i;
    Eigen::VectorXd y = savgol_1d(x, 7, 3, SavGolEdge::PolyFit);
    EXPECT_LT((y - x).cwiseAbs().maxCoeff(), 1e-9);
    Eigen::VectorXd r = savgol_1d(x, 7, 3, SavGolEdge::Replicate);
    // Repeated end samples break the cubic inside padded windows. A window of 7 reaches 3 to each
    // side, which leaves samples 3 to 11 unaffected.
    EXPECT_LT((r.segment(3, 9) - x.segment(3, 9)).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_TRUE(shelf_detail::polyfit_eval(x, -1, Eigen::VectorXd::Ones(3)).isZero(0));
}

TEST(ShelfSmoothing, FewValidFramesAndGaps) {
    std::vector<Eigen::Vector4d> boxes;
    for (int i = 0; i < 12; ++i) boxes.emplace_back(i + (i % 2) * 0.5, 2.0 * i, 10.0 + i, 20.0);
    std::vector<uint8_t> four = {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0};
    // Four valid frames are fewer than the window of 5, so no box changes.
    EXPECT_EQ(smooth_boxes(boxes, four, 5, 1), boxes);
    std::vector<uint8_t> gaps = {1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1};
    std::vector<Eigen::Vector4d> out = smooth_boxes(boxes, gaps, 5, 1);
    EXPECT_EQ(out[3], boxes[3]);
    EXPECT_EQ(out[8], boxes[8]);
    EXPECT_NE(out[5](0), boxes[5](0));   // the zig-zag is smoothed
    EXPECT_NEAR(out[5](3), 20.0, 1e-12);  // a constant stays
    std::vector<Eigen::Vector3d> rv(4, Eigen::Vector3d(0.1, 0, 0));
    EXPECT_EQ(smooth_rotvec_series(rv, {1, 1, 1, 1}, 5, 1, SavGolEdge::PolyFit), rv);
}

TEST(ShelfSmoothing, RotationSeriesIsUnwrappedAcrossPi) {
    // Angles about z run linearly from 2.6 to 3.8 rad; past pi the stored
    // vector flips to the short way round.
    std::vector<Eigen::Vector3d> rv;
    std::vector<double> angle;
    for (int i = 0; i < 13; ++i) {
        const double a = 2.6 + 0.1 * i;
        angle.push_back(a);
        // 3.1 rad, at i = 5, is the last angle stored directly. i = 6 becomes 3.2 - 6.283 =
        // -3.083, a jump of more than 6 that plain smoothing would blur.
        rv.push_back(a <= M_PI ? Eigen::Vector3d(0, 0, a) : Eigen::Vector3d(0, 0, a - 2 * M_PI));
    }
    std::vector<uint8_t> valid(13, 1);
    std::vector<Eigen::Vector3d> out = smooth_rotvec_series(rv, valid, 5, 3, SavGolEdge::PolyFit);
    // The smallest rotation (the last frame, stored as 3.8 - 2 pi) anchors
    // the path, so every frame continues it on the negative side.
    for (int i = 0; i < 13; ++i) {
        // Frame 0 ends at 2.6 - 6.283 = -3.683, so an output vector may be longer than pi. The
        // angles are linear, and a cubic fit leaves them unchanged up to rounding.
        EXPECT_NEAR(out[static_cast<size_t>(i)](2), angle[static_cast<size_t>(i)] - 2 * M_PI, 1e-9) << i;
        EXPECT_EQ(out[static_cast<size_t>(i)](0), 0.0);
    }
    EXPECT_NEAR(out[12](2), rv[12](2), 1e-12);
}

// ---- point map, similarity, partial rotation ----

TEST(ShelfPointMap, Sampling) {
    const int H = 6, W = 8;
    std::vector<float> pm(static_cast<size_t>(H * W * 3), 0.f);
    auto set = [&](int r, int c, float x, float y, float z) {
        float* p = &pm[static_cast<size_t>((r * W + c) * 3)];
        p[0] = x, p[1] = y, p[2] = z;
    };
    Eigen::Vector3d xyz;
    EXPECT_FALSE(sample_pointmap_xyz(pm.data(), H, W, 3, 3, 1, 1, xyz));  // every z is 0
    set(2, 2, 1, 10, 5);
    set(2, 3, 3, 20, 7);
    set(3, 2, 2, 40, 6);
    set(3, 3, 4, 30, 8);
    set(2, 4, 9, 9, std::numeric_limits<float>::quiet_NaN());
    set(3, 4, 9, 9, std::numeric_limits<float>::infinity());
    EXPECT_FALSE(sample_pointmap_xyz(pm.data(), H, W, 100, 100, 2, 1, xyz));
    // Only four pixels in the window have a finite, non-zero z, one short of the five required.
    EXPECT_FALSE(sample_pointmap_xyz(pm.data(), H, W, 2.5, 2.5, 1, 5, xyz));
    ASSERT_TRUE(sample_pointmap_xyz(pm.data(), H, W, 2.5, 2.5, 1, 4, xyz));  // centre rounds to (3, 3)
    // The window covers rows and columns 2 to 4, so the NaN and infinite pixels of column 4 are
    // inside it and must be dropped, as must the zero ones. From the four left, x = 1, 3, 2, 4
    // gives 2.5.
    EXPECT_EQ(xyz, Eigen::Vector3d(2.5, 25, 6.5));
    EXPECT_FALSE(sample_pointmap_xyz(pm.data(), H, W, std::nan(""), 2, 1, 1, xyz));
}

TEST(ShelfSimilarity, UmeyamaRoundTrip) {
    std::mt19937 rng(7);
    std::normal_distribution<double> nd;
    MeshPoints src(30, 3);
    for (int i = 0; i < 30; ++i) src.row(i) << nd(rng), nd(rng), nd(rng);
    const Eigen::Matrix3d R0 = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const double s0 = 1.7;
    const Eigen::Vector3d t0(0.3, -2, 5);
    // The pairs fit without error, so weighted and unweighted fits must find the same transform.
    MeshPoints dst = ((s0 * (R0 * src.transpose())).colwise() + t0).transpose();
    std::vector<double> w(30);
    for (int i = 0; i < 30; ++i) w[static_cast<size_t>(i)] = 0.5 + i;
    const std::vector<double>* weighted = &w;
    for (const std::vector<double>* weights : {static_cast<const std::vector<double>*>(nullptr), weighted}) {
        Eigen::Matrix3d R;
        double s;
        Eigen::Vector3d t;
        fit_similarity_3d(src, dst, weights, R, s, t);
        EXPECT_LT((R - R0).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_NEAR(s, s0, 1e-9);
        EXPECT_LT((t - t0).cwiseAbs().maxCoeff(), 1e-9);
    }
    // Coinciding points have no spread, which leaves rotation and scale undetermined. The fit
    // falls back to identity and 1, and the translation alone carries one mean onto the other.
    MeshPoints same = MeshPoints::Constant(5, 3, 2.0);
    Eigen::Matrix3d R;
    double s;
    Eigen::Vector3d t;
    fit_similarity_3d(same, dst.topRows(5), nullptr, R, s, t);
    EXPECT_TRUE(R.isIdentity(1e-12));
    EXPECT_EQ(s, 1.0);
    EXPECT_LT((t - (dst.topRows(5).colwise().mean().transpose() - Eigen::Vector3d::Constant(2.0))).norm(), 1e-12);
}

TEST(ShelfFeather, PartialRotationAboutPivot) {
    MeshPoints v = MeshPoints::Random(6, 3);
    const Eigen::Matrix3d A = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    const Eigen::Matrix3d B = A * Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()).toRotationMatrix();
    const Eigen::Vector3d pivot(0.1, 0.2, -0.3);
    MeshPoints same = apply_shoulder_feather(v, A, A, pivot, std::vector<double>(6, 1.0));
    EXPECT_LT((same - v).cwiseAbs().maxCoeff(), 1e-15);
    MeshPoints zero = apply_shoulder_feather(v, A, B, pivot, std::vector<double>(6, 0.0));
    EXPECT_LT((zero - v).cwiseAbs().maxCoeff(), 1e-15);
    std::vector<double> w = {1, 1, 0.5, 0.5, 0, 1};
    MeshPoints moved = apply_shoulder_feather(v, A, B, pivot, w);
    // A cancels out of its transpose times B, which leaves 0.4 rad about y. A weight of 0.5 has to
    // scale that angle to 0.2 rad; blending matrix entries would not give a rotation.
    const Eigen::Matrix3d rel = A.transpose() * B;
    const Eigen::Matrix3d half = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()).toRotationMatrix();
    for (int i = 0; i < 6; ++i) {
        const Eigen::Matrix3d Ri = w[static_cast<size_t>(i)] == 1 ? rel : (w[static_cast<size_t>(i)] == 0 ? Eigen::Matrix3d::Identity() : half);
        const Eigen::Vector3d want = pivot + Ri * (v.row(i).transpose() - pivot);
        EXPECT_LT((moved.row(i).transpose() - want).norm(), 1e-12) << i;
    }
}
