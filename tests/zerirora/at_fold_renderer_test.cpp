/*
 * Checks the path from a finished fold to per-vertex offsets, first through a renderer alone and
 * then through the shared list of renderers. FoldedGrid folds known tracks on a grid mesh and
 * exports a cache; a renderer is built from that cache and the same mesh, after which Offset fills
 * two floats per vertex for a frame. The list tests also serialize the cache and look renderers up
 * by mesh, parameters and state. That list is process-wide, so it is cleared before its size is
 * checked. Frame numbering, the small solver and the global fit are tested without a fold.
 */
#include "zerirora/at_fold_renderer.h"
#include "zerirora/at_renderer_cache.h"
#include "zerirora/fold_frame_index.h"
#include "zerirora/zerirora_globals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zerirora_grid_mesh.h"

namespace {

// A fold of known tracks on the grid mesh, exported to its cache.
struct FoldedGrid {
    GridMesh mesh;
    at::Fold fold;
    at::FoldReport rep;
    at::FoldCache cache;
    std::vector<float> P;
    std::vector<uint8_t> region;

    // The stages run in a fixed order: Build places the tracks, ComputeResiduals needs the mesh
    // positions in P, Finalize fills in the report, and ExportCache takes that report. The region
    // leaves a border of zeros: columns and rows 2 to 14 are set, 13 x 13 = 169 vertices.
    FoldedGrid(const at::Tracks& t, const at::FoldParams& p) {
        region.assign(static_cast<size_t>(mesh.verts()), 0);
        for (int j = 2; j < 15; ++j)
            for (int i = 2; i < 15; ++i) region[static_cast<size_t>(j * mesh.n + i)] = 1;
        std::string err;
        // EXPECT is used because a fatal ASSERT returns from the function, which GoogleTest does
        // not allow in a constructor.
        EXPECT_TRUE(fold.Build(t, mesh.rest.data(), mesh.verts(), mesh.tris.data(), mesh.tri_count(),
                               mesh.tri_uv.data(), mesh.uvs.data(), static_cast<int>(mesh.uvs.size() / 2), region, p,
                               &err))
            << err;
        P = mesh.frames(t.frames);
        fold.ComputeResiduals(P.data(), p, rep);
        fold.Finalize(P.data(), p, 5, 0, rep);
        fold.ExportCache(cache, region, rep);
        // Set after the export, so that a test can tell whether the start time travels through the
        // bytes into the renderer.
        cache.t0 = 2.0;
    }
};

TEST(FoldRendererFrameIndex, Table) {
    at::FoldRenderer r;
    r.t0 = 10;
    const double inf = std::numeric_limits<double>::infinity();
    // The index is (t - t0) / dt rounded to nearest, halves away from zero: 12.5 gives 2.5 and so
    // 3, 7.5 gives -2.5 and so -3. A time or step that is not finite, a step of zero or less, or a
    // result outside int gives -1. That is also a genuine index for one frame before the start, so
    // -1 alone does not prove an error.
    struct Case {
        double t, dt;
        int expect;
    } cases[] = {
        {10, 1, 0}, {12.4, 1, 2}, {12.6, 1, 3}, {11, 0.5, 2}, {12.5, 1, 3}, {7.5, 1, -3},
        {NAN, 1, -1}, {inf, 1, -1}, {1, 0, -1}, {1, -1, -1}, {1, NAN, -1}, {1, inf, -1},
        {1e300, 1, -1}, {10 + 2147483647.0, 1, 2147483647}, {10 - 2147483648.0, 1, -2147483647 - 1},
        {10 + 2147483648.0, 1, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(r.frame_index(c.t, c.dt), c.expect) << c.t << " / " << c.dt;
    r.first_frame_time = 0;  // the older name addresses the same field
    EXPECT_EQ(r.t0, 0.0);
}

TEST(FoldRendererMath, SolveSmall) {
    // The leading zero forces a row exchange, since elimination cannot divide by the first pivot
    // as it stands. Both arrays are scratch for the solver, and the solution replaces b.
    double A[9] = {0, 2, 1, 1, 1, 1, 2, 1, 0};
    double b[3] = {7, 6, 4};  // x = (1, 2, 3)
    ASSERT_TRUE(at::solve_small(A, b, 3));
    EXPECT_NEAR(b[0], 1, 1e-12);
    EXPECT_NEAR(b[1], 2, 1e-12);
    EXPECT_NEAR(b[2], 3, 1e-12);
    // The second row is twice the first, so the system is singular and must be reported instead of
    // divided through. A system of size zero succeeds without its pointers being needed.
    double S[4] = {1, 2, 2, 4}, s[2] = {1, 2};
    EXPECT_FALSE(at::solve_small(S, s, 2));
    EXPECT_TRUE(at::solve_small(nullptr, nullptr, 0));
}

// Residuals are generated as a translation plus a 2 x 2 matrix applied to the offset from the
// centroid, so a fit must use the same centre to recover tx and ty. About another origin the
// matrix would leak into the translation.
TEST(FoldRendererMath, FitGlobalRecoversKnownMotions) {
    std::vector<float> P, R;
    const double a = 0.02, b = -0.01, c = 0.015, d = -0.03, tx = 0.7, ty = -0.4;
    for (int j = 0; j < 10; ++j) {
        const float x = static_cast<float>(j * 3 % 7) * 5.0f, y = static_cast<float>(j * 5 % 9) * 4.0f;
        P.insert(P.end(), {x, y});
    }
    double cx = 0, cy = 0;
    for (int j = 0; j < 10; ++j) {
        cx += P[2 * j] / 10.0;
        cy += P[2 * j + 1] / 10.0;
    }
    auto residuals = [&](double A, double B, double C, double D) {
        R.clear();
        for (int j = 0; j < 10; ++j) {
            const double dx = P[2 * j] - cx, dy = P[2 * j + 1] - cy;
            R.push_back(static_cast<float>(tx + A * dx + B * dy));
            R.push_back(static_cast<float>(ty + C * dx + D * dy));
        }
    };
    residuals(a, b, c, d);
    at::GlobalFit g = at::FitGlobal(P.data(), R.data(), nullptr, 10, at::kGlobalAffine);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.count, 10);
    EXPECT_NEAR(g.a, a, 1e-5);
    EXPECT_NEAR(g.b, b, 1e-5);
    EXPECT_NEAR(g.c, c, 1e-5);
    EXPECT_NEAR(g.d, d, 1e-5);
    EXPECT_NEAR(g.tx, tx, 1e-5);
    EXPECT_NEAR(g.ty, ty, 1e-5);

    residuals(0.02, -0.01, 0.01, 0.02);  // similarity [a -b; b a] with a = 0.02, b = 0.01
    g = at::FitGlobal(P.data(), R.data(), nullptr, 10, at::kGlobalSimilarity);
    ASSERT_TRUE(g.ok);
    EXPECT_NEAR(g.a, 0.02, 1e-5);
    EXPECT_NEAR(g.b, -0.01, 1e-5);
    EXPECT_NEAR(g.c, 0.01, 1e-5);
    EXPECT_NEAR(g.d, 0.02, 1e-5);

    g = at::FitGlobal(P.data(), R.data(), nullptr, 10, at::kGlobalTranslation);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.a, 0.0f);
    EXPECT_NEAR(g.tx, tx, 1e-5);  // the linear part averages out about the centroid

    // Two selected points are too few even for a translation, and the count then comes back as 0,
    // not 2.
    std::vector<uint8_t> use(10, 0);
    use[0] = use[1] = 1;
    g = at::FitGlobal(P.data(), R.data(), use.data(), 10, at::kGlobalTranslation);
    EXPECT_FALSE(g.ok);
    EXPECT_EQ(g.count, 0);
    EXPECT_FALSE(at::FitGlobal(P.data(), R.data(), nullptr, 10, at::kGlobalNone).ok);
    // One NaN component removes the whole point, leaving 10 - 1 = 9.
    R[0] = NAN;
    g = at::FitGlobal(P.data(), R.data(), nullptr, 10, at::kGlobalAffine);
    EXPECT_EQ(g.count, 9);
}

TEST(FoldRenderer, ReproducesTheFoldOffsets) {
    at::FoldParams p;
    p.strength = 0.5f;
    FoldedGrid g(lattice_tracks(4, 7, 8.0f, 8.0f, 0.3f, -0.2f), p);
    at::FoldRenderer r;
    ASSERT_TRUE(r.Build(g.cache, g.mesh.rest.data(), g.mesh.verts(), g.mesh.tris.data(), g.mesh.tri_count(), p));
    EXPECT_EQ(r.atlas_side, 65);
    std::vector<float> want(2 * static_cast<size_t>(g.mesh.verts())), got(want.size());
    for (int f = 0; f < 4; ++f) {
        // ScatterFrame gives offsets before strength and gain, whereas Offset includes both, hence
        // the factor 0.5 * gain in the comparison.
        g.fold.ScatterFrame(f, p, want.data());
        r.Offset(f, p, got.data());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i] * 0.5f * g.rep.gain, 1e-5f) << f << " " << i;
    }
    // The clip has frames 0 to 3, so frame 4 lies past its end. The fill of 9 shows that Offset
    // writes zeros and does not merely leave the buffer alone.
    std::vector<float> z(want.size(), 9.0f);
    r.Offset(4, p, z.data());
    for (float x : z) EXPECT_EQ(x, 0.0f);

    // A gain of zero is no build error: the renderer is made as usual and yields zero offsets.
    at::FoldCache refused = g.cache;
    refused.gain = 0.0f;
    ASSERT_TRUE(r.Build(refused, g.mesh.rest.data(), g.mesh.verts(), g.mesh.tris.data(), g.mesh.tri_count(), p));
    r.Offset(3, p, z.data());
    for (float x : z) EXPECT_EQ(x, 0.0f);

    at::FoldCache three = g.cache;
    // Residuals are stored frame by frame as x, y pairs. With 49 tracks the first index touched is
    // 2 * (3 * 49 + 3) = 300, so tracks 0 to 2 alone stay finite at frame 3, too few for any
    // offset.
    for (int j = 3; j < three.tracks; ++j) three.residual[2 * (3 * static_cast<size_t>(three.tracks) + j)] = NAN;
    ASSERT_TRUE(r.Build(three, g.mesh.rest.data(), g.mesh.verts(), g.mesh.tris.data(), g.mesh.tri_count(), p));
    r.Offset(3, p, z.data());
    for (float x : z) EXPECT_EQ(x, 0.0f);
}

TEST(FoldRenderer, BuildRejectsMismatchedCaches) {
    at::FoldParams p;
    FoldedGrid g(lattice_tracks(2, 3, 16.0f, 16.0f, 0.1f, 0.0f), p);
    at::FoldRenderer r;
    GridMesh other(9, 65);
    EXPECT_FALSE(r.Build(g.cache, other.rest.data(), other.verts(), other.tris.data(), other.tri_count(), p));
    EXPECT_FALSE(r.built);
    at::FoldCache bad = g.cache;
    // Valid vertex numbers end at verts() - 1, so this anchor is just one past the end.
    bad.anchor[0] = g.mesh.verts();
    EXPECT_FALSE(r.Build(bad, g.mesh.rest.data(), g.mesh.verts(), g.mesh.tris.data(), g.mesh.tri_count(), p));
    bad = g.cache;
    bad.valid = false;
    EXPECT_FALSE(r.Build(bad, g.mesh.rest.data(), g.mesh.verts(), g.mesh.tris.data(), g.mesh.tri_count(), p));
    bad = g.cache;
    // Birth positions are optional: without them the build succeeds but reports an atlas side of
    // 0.
    bad.birth.clear();
    ASSERT_TRUE(r.Build(bad, g.mesh.rest.data(), g.mesh.verts(), g.mesh.tris.data(), g.mesh.tri_count(), p));
    EXPECT_EQ(r.atlas_side, 0);
}

// With identical slides the global translation explains the whole residual and nothing is left to
// scatter. The offset is therefore feather * translation * strength * gain, without the damping of
// the local part. At frame 2 tx is 2 * 0.4 = 0.8; with feather and gain both 1 the x offset would
// be 0.8 * 0.75 = 0.6.
TEST(FoldRenderer, GlobalTranslationTakesTheWholeResidual) {
    at::FoldParams p;
    p.global_model = at::kGlobalTranslation;
    p.strength = 0.75f;
    p.smooth_iters = 2;
    p.mad_k = 0;
    p.use_neighbours = false;
    // 16 tracks inside the region, all sliding alike.
    FoldedGrid g(lattice_tracks(3, 4, 20.0f, 8.0f, 0.4f, 0.1f), p);
    at::FoldRenderer r;
    ASSERT_TRUE(r.Build(g.cache, g.mesh.rest.data(), g.mesh.verts(), g.mesh.tris.data(), g.mesh.tri_count(), p));
    // Skips two frames of two floats per vertex to reach the positions of frame 2.
    const float* cur = g.P.data() + 2 * 2 * static_cast<size_t>(g.mesh.verts());
    std::vector<float> out(2 * static_cast<size_t>(g.mesh.verts()));
    at::GlobalFit fit;
    r.Offset(2, p, out.data(), cur, &fit);
    ASSERT_TRUE(fit.ok);
    EXPECT_EQ(fit.count, 16);
    EXPECT_NEAR(fit.tx, 0.8f, 1e-3f);
    EXPECT_NEAR(fit.ty, 0.2f, 1e-3f);
    const float mul = p.strength * g.cache.gain;
    for (int v = 0; v < g.mesh.verts(); ++v) {
        const float w = r.feather[static_cast<size_t>(v)];
        EXPECT_NEAR(out[2 * v], w * fit.tx * mul, 1e-4f) << v;
        EXPECT_NEAR(out[2 * v + 1], w * fit.ty * mul, 1e-4f) << v;
    }
    // An anchor the projection could not place stays out of the fit.
    std::vector<float> holed(cur, cur + 2 * static_cast<size_t>(g.mesh.verts()));
    holed[2 * static_cast<size_t>(r.anchor[5])] = NAN;
    // The minimum is inclusive: 15 usable tracks satisfy a minimum of 15.
    p.global_min_tracks = 15;
    r.Offset(2, p, out.data(), holed.data(), &fit);
    ASSERT_TRUE(fit.ok);
    EXPECT_EQ(fit.count, 15);
    EXPECT_NEAR(fit.tx, 0.8f, 1e-3f);
    // Fewer tracks than global_min_tracks: no global part.
    p.global_min_tracks = 17;
    // The count still reports the 16 usable tracks when the minimum turns the fit down, so callers
    // must test ok and not the count.
    r.Offset(2, p, out.data(), cur, &fit);
    EXPECT_FALSE(fit.ok);
    EXPECT_EQ(fit.count, 16);
}

std::vector<uint8_t> embedded(const at::FoldCache& c) {
    std::vector<uint8_t> b;
    EXPECT_TRUE(at::SerializeFoldCache(c, b));
    return b;
}

TEST(AtRendererCache, StateGuardKeyAndLeastRecentlyUsed) {
    at::FoldParams p;
    FoldedGrid g(lattice_tracks(2, 3, 16.0f, 16.0f, 0.1f, 0.0f), p);
    kx2::AtBaseMesh mesh;
    mesh.pos = g.mesh.rest.data();
    mesh.verts = g.mesh.verts();
    mesh.tris = g.mesh.tris.data();
    mesh.tri_count = g.mesh.tri_count();
    mesh.corner_uvs = g.mesh.uvs.data();
    // The list outlives a single test, so renderers left by another one would upset the size check
    // and the eviction order below.
    kx2::clear_at_renderers();

    auto bytes = embedded(g.cache);
    const at::ZeriroraStateArb state = at::MakeZeriroraState(bytes);
    auto r1 = kx2::get_at_renderer_on(mesh, p, state, bytes.data(), bytes.size());
    ASSERT_TRUE(r1);
    EXPECT_TRUE(r1->renderer.built);
    EXPECT_EQ(r1->cache.tracks, 9);
    EXPECT_EQ(r1->renderer.t0, 2.0);

    // Edited bytes the state does not vouch for: no renderer, even though they decode.
    auto edited = bytes;
    edited[edited.size() - 1] ^= 1;
    EXPECT_FALSE(kx2::get_at_renderer_on(mesh, p, state, edited.data(), edited.size()));

    at::FoldParams q = p;
    // The key coarsens falloff: this tiny change finds the renderer made for p, while 8.001 below
    // gets one of its own.
    q.falloff = 8.00004f;
    EXPECT_EQ(kx2::get_at_renderer_on(mesh, q, state, bytes.data(), bytes.size()), r1);
    q.falloff = 8.001f;
    auto r2 = kx2::get_at_renderer_on(mesh, q, state, bytes.data(), bytes.size());
    ASSERT_TRUE(r2);
    EXPECT_NE(r2, r1);
    EXPECT_EQ(kx2::at_renderer_key(state, p).rfind("embedded:", 0), 0u);

    // Three more keys: the list holds 4, so the oldest (r1) is dropped unless touched.
    std::vector<std::shared_ptr<kx2::AtRenderer>> keep;
    // Falloff stays at 8.001 here. The list then holds r1, r2 and the two ring variants; touching
    // r1 makes r2 the oldest, and the variant with three rings pushes r2 out.
    for (int rings : {1, 2}) {
        q.feather_rings = rings;
        keep.push_back(kx2::get_at_renderer_on(mesh, q, state, bytes.data(), bytes.size()));
    }
    EXPECT_EQ(kx2::get_at_renderer_on(mesh, p, state, bytes.data(), bytes.size()), r1);  // touch r1
    q.feather_rings = 3;
    keep.push_back(kx2::get_at_renderer_on(mesh, q, state, bytes.data(), bytes.size()));
    {
        // The inner scope frees the mutex before the next lookup, as std::mutex cannot be locked
        // twice by one thread.
        std::lock_guard<std::mutex> lock(kx2::g_at_mtx);
        EXPECT_EQ(kx2::g_at_cache.size(), 4u);
    }
    EXPECT_EQ(kx2::get_at_renderer_on(mesh, p, state, bytes.data(), bytes.size()), r1);
    q.falloff = 8.001f;
    q.feather_rings = p.feather_rings;
    // Comparing pointers is sound because r2 is still held here, so its address cannot be reused
    // for the new renderer.
    EXPECT_NE(kx2::get_at_renderer_on(mesh, q, state, bytes.data(), bytes.size()), r2);  // r2 was dropped

    kx2::clear_at_renderers();
    EXPECT_NE(kx2::get_at_renderer_on(mesh, p, state, bytes.data(), bytes.size()), r1);
    EXPECT_TRUE(r1->renderer.built);  // holders keep theirs
}

TEST(AtRendererCache, SubdividedCacheOnBaseMeshIsRejected) {
    at::FoldParams p;
    FoldedGrid g(lattice_tracks(2, 3, 16.0f, 16.0f, 0.1f, 0.0f), p);
    kx2::AtBaseMesh mesh;
    mesh.pos = g.mesh.rest.data();
    mesh.verts = g.mesh.verts();
    mesh.tris = g.mesh.tris.data();
    mesh.tri_count = g.mesh.tri_count();
    mesh.corner_uvs = g.mesh.uvs.data();
    at::FoldCache c = g.cache;
    c.subdiv = 1;
    auto bytes = embedded(c);
    // The state is made from these same bytes, so the refusal comes from the subdivision level and
    // not from a state mismatch.
    EXPECT_FALSE(kx2::get_at_renderer_on(mesh, p, at::MakeZeriroraState(bytes), bytes.data(), bytes.size()));
    kx2::AtBaseMesh none;
    EXPECT_FALSE(kx2::get_at_renderer_on(none, p, at::MakeZeriroraState(bytes), bytes.data(), bytes.size()));
    // Without the head model loaded the template path yields nothing.
    auto base = embedded(g.cache);
    EXPECT_FALSE(kx2::get_at_renderer(p, at::MakeZeriroraState(base), base.data(), base.size()));
}

}  // namespace
