/*
 * Spreads a few pin offsets over a triangle mesh and checks the resulting field of one
 * displacement row per vertex. The fixture builds a flat 41 x 41 grid plus one loose triangle and
 * hands both to set_mesh, which has to come before displacement can succeed. Tests then call
 * displacement for the finished field, or basis_for for the cached weights behind it. A false
 * return means nothing was applied and the output matrix is as it was. The later tests leave the
 * grid for a mesh without triangles and a head model read from disk.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "model/vez_model.h"
#include "pins/pin_deformer.h"

using namespace kx2::pins;
using MatX3d = Eigen::Matrix<double, Eigen::Dynamic, 3>;
using MatX3i = Eigen::Matrix<int32_t, Eigen::Dynamic, 3>;

namespace {

// A flat g x g grid with the given spacing (metres), two triangles a cell,
// plus `extra` loose triangles far to the side.
void grid(int g, double h, int extra, MatX3d& V, MatX3i& T) {
    // The loose corners sit after the g * g grid rows, so grid vertex (r, c) keeps the index r * g
    // + c for any value of extra.
    V.resize(g * g + 3 * extra, 3);
    for (int r = 0; r < g; ++r)
        for (int c = 0; c < g; ++c) V.row(r * g + c) << c * h, r * h, 0.0;
    T.resize(2 * (g - 1) * (g - 1) + extra, 3);
    int t = 0;
    for (int r = 0; r + 1 < g; ++r)
        for (int c = 0; c + 1 < g; ++c) {
            // Both triangles share the diagonal from a to a + g + 1 and wind the same way. With g
            // = 41 the first cell gives 0, 1, 42 and 0, 42, 41.
            const int a = r * g + c;
            T.row(t++) << a, a + 1, a + g + 1;
            T.row(t++) << a, a + g + 1, a + g;
        }
    for (int e = 0; e < extra; ++e) {
        // Loose triangles share no vertex index with the grid or each other, so each one is a
        // separate piece by connectivity.
        const int b = g * g + 3 * e;
        V.row(b) << -0.05 - e * 0.01, 0.0, 0.0;
        V.row(b + 1) << -0.05 - e * 0.01, 0.002, 0.0;
        V.row(b + 2) << -0.052 - e * 0.01, 0.0, 0.0;
        T.row(t++) << b, b + 1, b + 2;
    }
}

PinConstraint pin(int v, double x, double y, double z) {
    PinConstraint c;
    c.vertex = v;
    c.offset = {{x, y, z}};
    return c;
}

struct GridDeformer : ::testing::Test {
    static constexpr int g = 41;
    static constexpr double h = 0.002;
    Deformer d;
    MatX3d V;
    void SetUp() override {
        MatX3i T;
        grid(g, h, 1, V, T);
        d.set_mesh(V, T);
    }
    // For g = 41 this is 20 * 41 + 20 = 840, at (0.04, 0.04).
    int centre() const { return (g / 2) * g + g / 2; }
};

}  // namespace

TEST_F(GridDeformer, PiecesAndNearestMain) {
    EXPECT_EQ(d.vertex_count, g * g + 3);
    EXPECT_EQ(d.pieces.size(), 2u);
    EXPECT_EQ(d.main_piece, 0);
    // Vertices that already belong to the main piece are marked -1; only the others hold the index
    // of a main vertex.
    EXPECT_EQ(d.nearest_main[0], -1);
    EXPECT_EQ(d.nearest_main[g * g], 0);  // loose triangle's nearest grid vertex is the corner
}

TEST_F(GridDeformer, SinglePinRigidPatchThenDecayWithinRange) {
    MatX3d out;
    ASSERT_TRUE(d.displacement({pin(centre(), 0, 0, 0.004)}, DeformSettings(), out));
    ASSERT_EQ(out.rows(), g * g + 3);
    const Eigen::RowVector3d c = V.row(centre());
    // Starts above the 0.004 limit so that the first comparison passes.
    double prev_far = 1.0;
    for (int v = 0; v < g * g; ++v) {
        const double r = (V.row(v) - c).norm();
        const double z = out(v, 2);
        EXPECT_GE(z, -1e-12);
        EXPECT_LE(z, 0.004 + 1e-12);
        EXPECT_EQ(out(v, 0), 0.0);
        // Along grid lines the surface path equals the straight distance.
        if (r <= 0.006 - 1e-9 && (V(v, 0) == c(0) || V(v, 1) == c(1))) {
            // The margin of 1e-9 leaves out the vertices exactly three cells (6 mm) away, where
            // rounding could decide either way. Up to two cells away the full offset is required.
            EXPECT_NEAR(z, 0.004, 1e-12) << v;
        }
        // A row is visited with x rising, so prev_far is the value one vertex nearer the pin and
        // the motion may not grow on the way out. The first vertex tested is four cells (8 mm)
        // away.
        if (V(v, 1) == c(1) && V(v, 0) > c(0) + 0.007) {
            EXPECT_LE(z, prev_far + 1e-15);
            prev_far = z;
        }
    }
    EXPECT_LT(out(0, 2), 0.004);
}

TEST_F(GridDeformer, FirstOfDuplicateConstraintsWins) {
    MatX3d a, b;
    // If the second pin counted, its 10 mm in x would show up against the single-pin result.
    ASSERT_TRUE(d.displacement({pin(centre(), 0, 0, 0.004), pin(centre(), 0.01, 0, 0)}, DeformSettings(), a));
    ASSERT_TRUE(d.displacement({pin(centre(), 0, 0, 0.004)}, DeformSettings(), b));
    EXPECT_TRUE(a.isApprox(b));
}

TEST_F(GridDeformer, NothingToApplyLeavesOutUntouched) {
    // Neither the size nor the value fits the mesh, so a resize or a write would both show in the
    // comparison.
    MatX3d out = MatX3d::Constant(3, 3, 7.0);
    const MatX3d before = out;
    EXPECT_FALSE(d.displacement({}, DeformSettings(), out));
    EXPECT_FALSE(d.displacement({pin(centre(), 0, 0, 0)}, DeformSettings(), out));
    // The grid mesh has 1684 vertices, so 1 << 20 is far out of range. Out-of-range pins are
    // skipped, and with none left the call returns false.
    EXPECT_FALSE(d.displacement({pin(-1, 1, 0, 0), pin(1 << 20, 1, 0, 0)}, DeformSettings(), out));
    EXPECT_FALSE(d.displacement({pin(5, NAN, 0, 0)}, DeformSettings(), out));
    EXPECT_EQ(out, before);
    Deformer empty;
    EXPECT_FALSE(empty.displacement({pin(0, 1, 0, 0)}, DeformSettings(), out));
    EXPECT_EQ(out, before);
}

TEST_F(GridDeformer, PinOnSmallPieceActsFromNearestMainVertex) {
    const int loose = g * g + 1;
    MatX3d a, b;
    ASSERT_TRUE(d.displacement({pin(loose, 0.003, 0, 0)}, DeformSettings(), a));
    const int nm = d.nearest_main[static_cast<size_t>(loose)];
    ASSERT_GE(nm, 0);
    ASSERT_TRUE(d.displacement({pin(nm, 0.003, 0, 0)}, DeformSettings(), b));
    EXPECT_TRUE(a.topRows(g * g).isApprox(b.topRows(g * g)));
    // A loose vertex takes the row of its nearest main vertex, which is why only the grid rows
    // need comparing above.
    EXPECT_EQ(a.row(loose), a.row(d.nearest_main[static_cast<size_t>(loose)]));
}

TEST_F(GridDeformer, SharedSeedGivesLaterPinOnlyItsOwnRow) {
    const int loose = g * g;  // its nearest main vertex is vertex 0
    MatX3d a;
    ASSERT_TRUE(d.displacement({pin(0, 0.003, 0, 0), pin(loose, 0, 0.003, 0)}, DeformSettings(), a));
    // Both pins seed at vertex 0 and the first in the list owns it, so the second column of
    // weights is zero throughout.
    auto basis = d.basis_for({0, loose}, DeformSettings());
    EXPECT_EQ(basis->weights.col(1).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(a(1, 1), 0.0);
}

TEST_F(GridDeformer, DensePinsNeedNoSolve) {
    std::vector<PinConstraint> cs;
    DeformSettings s;
    // A radius of 0.2 m is longer than any path along the 0.08 m square, so every grid vertex lies
    // inside a rigid patch and takes one pin's offset whole, without blending.
    s.rigid_radius = 0.2;
    cs.push_back(pin(0, 0.001, 0, 0));
    cs.push_back(pin(g * g - 1, 0, 0.001, 0));
    MatX3d out;
    ASSERT_TRUE(d.displacement(cs, s, out));
    for (int v = 0; v < g * g; ++v) {
        const bool one = out(v, 0) == 0.001 && out(v, 1) == 0.0;
        const bool two = out(v, 1) == 0.001 && out(v, 0) == 0.0;
        EXPECT_TRUE(one || two) << v;
    }
}

TEST_F(GridDeformer, CacheKeepsEightBasesAndRebuildsEvicted) {
    DeformSettings s;
    auto first = d.basis_for({centre()}, s);
    EXPECT_EQ(d.basis_for({centre()}, s), first);
    // Eight more keys after the first make nine, one above the limit, which pushes out the entry
    // that was not used for longest.
    for (int i = 1; i <= 8; ++i) d.basis_for({centre() + i}, s);
    EXPECT_EQ(d.cached_bases(), 8u);
    auto again = d.basis_for({centre()}, s);
    // The evicted basis is still read through first below, so the returned handle has to keep it
    // alive after it leaves the cache.
    EXPECT_NE(again, first);
    EXPECT_TRUE(again->weights.isApprox(first->weights));
    DeformSettings other = s;
    // The settings are part of the cache key: the same seed with another mode must not return the
    // stored basis.
    other.mode = 0;
    EXPECT_NE(d.basis_for({centre()}, other), again);
}

TEST(PinDeformer, MeshWithoutTrianglesFollowsVertexZero) {
    MatX3d V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5;
    Deformer d;
    d.set_mesh(V, MatX3i(0, 3));
    // With no triangles each vertex is its own piece and the main piece is vertex 0 alone. The pin
    // on vertex 2 maps to that same vertex, which the first pin already owns, so (9, 9, 9) is
    // dropped and all rows follow (1, 2, 3).
    EXPECT_EQ(d.pieces.size(), 4u);
    EXPECT_EQ(d.main_piece, 0);
    MatX3d out;
    ASSERT_TRUE(d.displacement({pin(0, 1, 2, 3), pin(2, 9, 9, 9)}, DeformSettings(), out));
    for (int v = 0; v < 4; ++v) EXPECT_EQ(out.row(v), Eigen::RowVector3d(1, 2, 3)) << v;
}

TEST(PinDeformer, ProcessDeformerWaitsForTheModel) {
    EXPECT_EQ(kx2_pin_deformer(), nullptr);
}

TEST(PinDeformer, HeadPinsReachTargetsAndFarSideStaysStill) {
    const char* dir = std::getenv("KX2_FIXTURE_DIR");
    kx2::VezModel m;
    std::string err;
    ASSERT_TRUE(m.load(std::string(dir ? dir : "fixtures") + "/vez_head.npz", &err)) << err;
    // The copy below has a fixed three columns, so the count must be checked first.
    ASSERT_EQ(m.triangles.cols(), 3);
    Deformer d;
    const MatX3i tris = m.triangles;
    d.set_mesh(m.template_verts, tris);
    // Pin the frontmost vertex and push it 5 mm forward.
    Eigen::Index front = 0;
    m.template_verts.col(2).maxCoeff(&front);
    const int v = static_cast<int>(front);
    MatX3d out;
    ASSERT_TRUE(d.displacement({pin(v, 0, 0, 0.005)}, DeformSettings(), out));
    EXPECT_EQ(out.row(v), Eigen::RowVector3d(0, 0, 0.005));
    const Eigen::RowVector3d p = m.template_verts.row(v);
    double far_max = 0.0;
    int far_count = 0;
    for (int i = 0; i < m.template_verts.rows(); ++i) {
        // Straight distance from the pin, in metres. Vertices this far off may move by at most a
        // quarter of the push, 1.25 mm.
        if ((m.template_verts.row(i) - p).norm() < 0.15) continue;
        far_max = std::max(far_max, out.row(i).norm());
        ++far_count;
    }
    // Without this, a mesh with no far vertices would leave far_max at 0 and pass unnoticed.
    ASSERT_GT(far_count, 0);
    EXPECT_LT(far_max, 0.25 * 0.005);

    // With a still pin on the back of the head, the back stays exactly put.
    Eigen::Index back = 0;
    m.template_verts.col(2).minCoeff(&back);
    const int b = static_cast<int>(back);
    // A zero offset is nothing to apply when alone, but next to a moving pin it is a real
    // constraint that holds its surroundings still.
    ASSERT_TRUE(d.displacement({pin(v, 0, 0, 0.005), pin(b, 0, 0, 0)}, DeformSettings(), out));
    EXPECT_EQ(out.row(v), Eigen::RowVector3d(0, 0, 0.005));
    EXPECT_EQ(out.row(b), Eigen::RowVector3d(0, 0, 0));
    const Eigen::RowVector3d q = m.template_verts.row(b);
    for (int i = 0; i < m.template_verts.rows(); ++i) {
        // Limited to the main piece, because a vertex on another piece follows its nearest main
        // vertex rather than its own distance to the pin.
        if ((m.template_verts.row(i) - q).norm() < 0.002 && d.piece_of[static_cast<size_t>(i)] == d.main_piece) {
            EXPECT_EQ(out.row(i).norm(), 0.0) << i;
        }
        // Blending offsets of 5 mm and 0 must stay between the two, with no overshoot.
        EXPECT_LE(out(i, 2), 0.005 + 1e-12);
        EXPECT_GE(out(i, 2), -1e-12);
    }
}
