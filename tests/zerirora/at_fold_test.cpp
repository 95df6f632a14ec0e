/*
 * Runs folds of synthetic tracks over a grid mesh and checks each stage against values that can be
 * worked out by hand. The call order is Build, ComputeResiduals, then ScatterFrame or Finalize,
 * with ExportCache after Finalize. Residuals hold an x, y pair per frame and track, and a sample
 * dropped by a gate becomes NaN there, which is how later stages know to skip it. Finalize turns
 * the residuals into a verdict, a gain and, where possible, a held-out error. Tests of one gate
 * usually switch the other off, so that its drops cannot blur the counts.
 */
#include "zerirora/at_fold.h"
#include "zerirora/at_fold_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "zerirora_grid_mesh.h"

namespace {

// Keeps the mesh, the fold, its report and the frame positions together, so a test can inspect
// them after build() and go on to Finalize. The flag picks a mesh with an uncovered corner in its
// UV layout.
struct Built {
    explicit Built(bool hole = false) : mesh(17, 65, hole) {}
    GridMesh mesh;
    at::Fold fold;
    at::FoldReport rep;
    std::vector<float> P;
    std::vector<uint8_t> region;
};

// Marks the whole mesh as region and stops after the residuals, leaving Finalize to the tests that
// need it. A failed ASSERT returns from this helper only; the calling test carries on.
void build(Built& b, const at::Tracks& t, const at::FoldParams& p) {
    b.region.assign(static_cast<size_t>(b.mesh.verts()), 1);
    std::string err;
    ASSERT_TRUE(b.fold.Build(t, b.mesh.rest.data(), b.mesh.verts(), b.mesh.tris.data(), b.mesh.tri_count(),
                             b.mesh.tri_uv.data(), b.mesh.uvs.data(), static_cast<int>(b.mesh.uvs.size() / 2), b.region,
                             p, &err))
        << err;
    b.P = b.mesh.frames(t.frames);
    b.fold.ComputeResiduals(b.P.data(), p, b.rep);
}

TEST(Fold, ResidualsEqualTheKnownSlide) {
    at::FoldParams p;
    Built b;
    build(b, lattice_tracks(6, 7, 8.0f, 8.0f, 0.5f, 0.25f), p);
    // Two components for 6 frames of 7 x 7 = 49 tracks. The expected value grows with the frame
    // number, so at frame 5 it is 2.5 in x and 1.25 in y.
    ASSERT_EQ(b.fold.residual.size(), 2u * 6 * 49);
    for (int f = 0; f < 6; ++f)
        for (int j = 0; j < 49; ++j) {
            const size_t k = 2 * (static_cast<size_t>(f) * 49 + j);
            ASSERT_TRUE(std::isfinite(b.fold.residual[k])) << f << " " << j;
            EXPECT_NEAR(b.fold.residual[k], 0.5f * f, 1e-3f);
            EXPECT_NEAR(b.fold.residual[k + 1], 0.25f * f, 1e-3f);
        }
    EXPECT_EQ(b.rep.nbr_dropped, 0);
    EXPECT_EQ(b.rep.mad_dropped, 0);
    EXPECT_EQ(b.rep.good, 49);
    EXPECT_EQ(b.rep.region_verts, b.mesh.verts());
}

TEST(Fold, ScatterIsTheDampedWeightedMean) {
    // Smoothing is off so that the residuals reach the scatter unchanged and the formula below
    // holds.
    at::FoldParams p;
    p.smooth_iters = 0;
    Built b;
    build(b, lattice_tracks(3, 7, 8.0f, 8.0f, 0.5f, -0.25f), p);
    std::vector<float> out(2 * static_cast<size_t>(b.mesh.verts()));
    b.fold.ScatterFrame(2, p, out.data());
    const auto& w = b.fold.vert_weights;
    // Weights are stored in compressed rows: those of vertex v run from row_start[v] up to, but
    // not including, row_start[v + 1]. Each seventh vertex is sampled.
    for (int v = 0; v < b.mesh.verts(); v += 7) {
        double S = 0;
        for (int k = w.row_start[v]; k < w.row_start[v + 1]; ++k) S += w.val[static_cast<size_t>(k)];
        // The constant 0.25 in the divisor pulls thinly covered vertices toward zero. With S =
        // 0.75 the factor is 0.75, turning the frame 2 slide of 1.0 into 0.75 before the feather.
        // A vertex without weights gets zero.
        const double expect = S > 0 ? S / (S + 0.25) : 0.0;
        EXPECT_NEAR(out[2 * v], 1.0 * expect * b.fold.feather[static_cast<size_t>(v)], 2e-3) << v;
        EXPECT_NEAR(out[2 * v + 1], -0.5 * expect * b.fold.feather[static_cast<size_t>(v)], 2e-3) << v;
    }
    // Outside the clip the scatter is zero.
    for (int f : {-1, 3}) {
        std::vector<float> z(out.size(), 5.0f);
        b.fold.ScatterFrame(f, p, z.data());
        for (float x : z) EXPECT_EQ(x, 0.0f);
    }
    // Frame 0 has zero residuals, so zero offsets.
    b.fold.ScatterFrame(0, p, out.data());
    for (float x : out) EXPECT_NEAR(x, 0.0f, 1e-6f);
}

TEST(Fold, RobustGateDropsAnOutlierFrame) {
    at::FoldParams p;
    p.use_neighbours = false;
    at::Tracks t = lattice_tracks(8, 3, 16.0f, 16.0f, 0.0f, 0.0f);
    // The drift gives track 4 a small spread of its own, 0 to 0.07 over the clip, against which
    // the 6.05 at frame 5 stands out. That one sample is dropped, not the track.
    for (int f = 0; f < 8; ++f) t.pos[2 * (static_cast<size_t>(f) * 9 + 4)] += 0.01f * f;  // gentle drift
    t.pos[2 * (5 * 9 + 4)] += 6.0f;  // one wild frame of track 4
    Built b;
    build(b, t, p);
    EXPECT_EQ(b.rep.mad_dropped, 1);
    EXPECT_FALSE(std::isfinite(b.fold.residual[2 * (5 * 9 + 4)]));
    // Zero switches this gate off, so the same wild sample now survives.
    p.mad_k = 0;
    Built c;
    build(c, t, p);
    EXPECT_EQ(c.rep.mad_dropped, 0);
}

TEST(Fold, NeighbourGateDropsATrackThatDisagrees) {
    at::FoldParams p;
    p.mad_k = 0;
    at::Tracks t = lattice_tracks(4, 7, 8.0f, 8.0f, 0.2f, 0.0f);
    // Index 24 is row 3, column 3 of the 7 x 7 lattice, so it has neighbours on each side. The
    // shift is the same in all four frames, which a comparison over time would not notice but one
    // with the neighbours does.
    for (int f = 0; f < 4; ++f) t.pos[2 * (static_cast<size_t>(f) * 49 + 24) + 1] += 3.0f;  // centre track slides alone
    Built b;
    build(b, t, p);
    // A lower bound, because the count may include samples of other tracks beside the four
    // asserted below.
    EXPECT_GE(b.rep.nbr_dropped, 4);
    for (int f = 0; f < 4; ++f) EXPECT_FALSE(std::isfinite(b.fold.residual[2 * (static_cast<size_t>(f) * 49 + 24)]));

    // Four tracks are too few for the gate.
    at::Tracks few = lattice_tracks(4, 2, 16.0f, 32.0f, 0.2f, 0.0f);
    few.pos[1] += 3.0f;
    Built c;
    build(c, few, p);
    EXPECT_EQ(c.rep.nbr_dropped, 0);
}

TEST(Fold, InvalidBirthAddressNeverContributes) {
    at::FoldParams p;
    at::Tracks t = lattice_tracks(5, 3, 10.0f, 14.0f, 0.1f, 0.0f);
    // Build accepts a track whose birth point misses the layout as long as another one lands. The
    // track keeps its slot, so indices do not shift, but its residuals are NaN and it is not
    // counted as good.
    t.birth[0] = t.birth[1] = 62.0f;  // in the uncovered corner
    for (int f = 0; f < 5; ++f) t.pos[2 * (static_cast<size_t>(f) * 9)] = t.pos[2 * (static_cast<size_t>(f) * 9) + 1] = 62.0f;
    Built b(true);
    build(b, t, p);
    EXPECT_FALSE(b.fold.birth_addr[0].valid);
    for (int f = 0; f < 5; ++f) EXPECT_FALSE(std::isfinite(b.fold.residual[2 * (static_cast<size_t>(f) * 9)]));
    EXPECT_EQ(b.rep.good, 8);
}

TEST(Fold, GoodCountNeedsAQuarterOfTheFrames) {
    at::FoldParams p;
    p.use_neighbours = false;
    p.mad_k = 0;
    // Four visible frames are enough out of 10, where a quarter is 2.5, but not out of 20, where
    // it is 5. Track 0 is thus good in the first run and not in the second.
    for (int T : {10, 20}) {
        at::Tracks t = lattice_tracks(T, 3, 16.0f, 16.0f, 0.0f, 0.0f);
        // Track 0 visible on 4 frames only.
        for (int f = 4; f < T; ++f) t.vis[static_cast<size_t>(f) * 9] = 0;
        Built b;
        build(b, t, p);
        EXPECT_EQ(b.rep.good, T == 10 ? 9 : 8) << T;
    }
}

// One row of the verdict table: inputs first, then the expected verdict (0 applied, 1 damped, 2
// refused) and the start of its message.
struct VerdictCase {
    float slide;
    float cap;
    int min_good;
    bool never_refuse;
    int verdict;
    const char* prefix;
};

TEST(Fold, VerdictTable) {
    // The last three rows share the same slide and cap, with a median above the cap. Enough good
    // tracks lead to damping; 49 against a minimum of 100 lead to refusal; never_refuse overrides
    // that and applies the fold at full gain.
    const VerdictCase cases[] = {
        {0.05f, 8.0f / 3.0f, 1, false, 0, "applied: "},
        {1.0f, 0.1f, 1, false, 1, "DAMPED to "},
        {1.0f, 0.1f, 100, false, 2, "REFUSED: "},
        {1.0f, 0.1f, 100, true, 0, "applied: "},
    };
    for (const auto& c : cases) {
        at::FoldParams p;
        p.cap = c.cap;
        p.min_good = c.min_good;
        p.never_refuse = c.never_refuse;
        Built b;
        build(b, lattice_tracks(4, 7, 8.0f, 8.0f, c.slide, 0.0f), p);
        b.fold.Finalize(b.P.data(), p, 5, 0, b.rep);
        EXPECT_EQ(b.rep.verdict, c.verdict) << c.prefix;
        EXPECT_EQ(b.rep.message.rfind(c.prefix, 0), 0u) << b.rep.message;
        // Damping scales the median down to the cap: a median of 0.5 with a cap of 0.1 would give
        // a gain of 0.2.
        const float expect_gain = c.verdict == 0 ? 1.0f : c.verdict == 2 ? 0.0f : c.cap / b.rep.median_px;
        EXPECT_NEAR(b.rep.gain, expect_gain, 1e-5);
        EXPECT_GT(b.rep.median_px, 0.0f);
    }
}

TEST(Fold, MedianEqualToCapIsApplied) {
    at::FoldParams p;
    Built b;
    build(b, lattice_tracks(4, 7, 8.0f, 8.0f, 0.5f, 0.0f), p);
    // The first pass only measures the median, which then becomes the cap. Finalize can be
    // repeated on the same residuals, and the cap itself still counts as within bounds.
    b.fold.Finalize(nullptr, p, 5, 0, b.rep);
    const float m = b.rep.median_px;
    p.cap = m;
    b.fold.Finalize(nullptr, p, 5, 0, b.rep);
    EXPECT_EQ(b.rep.verdict, 0);
    EXPECT_EQ(b.rep.heldout_px, -1.0f);  // no positions given
}

TEST(Fold, HeldOutNeedsTwoTracksPerFold) {
    at::FoldParams p;
    p.use_neighbours = false;
    // Five folds of two tracks need 10. A 3 x 3 lattice has 9 and gets -1, meaning not measured;
    // the 4 x 4 one is cut to exactly 10.
    for (int per : {3, 4}) {
        at::Tracks t = lattice_tracks(3, per, 10.0f, 12.0f, 0.3f, 0.0f);
        if (per == 4) {  // keep N = 10
            t.tracks = 10;
            t.birth.resize(20);
            std::vector<float> pos;
            std::vector<uint8_t> vis;
            for (int f = 0; f < 3; ++f) {
                // A frame of 16 tracks takes 32 floats, of which the first 20 belong to the 10
                // tracks kept.
                pos.insert(pos.end(), t.pos.begin() + f * 32, t.pos.begin() + f * 32 + 20);
                vis.insert(vis.end(), 10, 1);
            }
            t.pos = pos;
            t.vis = vis;
        }
        Built b;
        build(b, t, p);
        b.fold.Finalize(b.P.data(), p, 5, 0, b.rep);
        if (per == 3) {
            EXPECT_EQ(b.rep.heldout_px, -1.0f);
        } else {
            EXPECT_GE(b.rep.heldout_px, 0.0f);
            EXPECT_EQ(b.rep.heldout_tracks, 10);
        }
    }
}

TEST(Fold, BuildFailures) {
    GridMesh m(17, 65, true);
    at::FoldParams p;
    at::Fold fold;
    std::string err;
    std::vector<uint8_t> region(static_cast<size_t>(m.verts()), 1);
    at::Tracks none;
    EXPECT_FALSE(fold.Build(none, m.rest.data(), m.verts(), m.tris.data(), m.tri_count(), m.tri_uv.data(),
                            m.uvs.data(), static_cast<int>(m.uvs.size() / 2), region, p, &err));
    EXPECT_EQ(err, "no tracks or no mesh");
    at::Tracks t = lattice_tracks(2, 2, 10.0f, 10.0f, 0, 0);
    EXPECT_FALSE(fold.Build(t, m.rest.data(), m.verts(), m.tris.data(), m.tri_count(), m.tri_uv.data(),
                            m.uvs.data(), 0, region, p, &err));
    EXPECT_EQ(err, "UV address table is empty");
    // With no birth point on the layout nothing can be placed, so Build fails here, unlike the
    // case of a single stray track.
    for (float& b : t.birth) b = 62.0f;
    EXPECT_FALSE(fold.Build(t, m.rest.data(), m.verts(), m.tris.data(), m.tri_count(), m.tri_uv.data(),
                            m.uvs.data(), static_cast<int>(m.uvs.size() / 2), region, p, &err));
    EXPECT_EQ(err, "no track birth address landed on the UV layout");
    std::vector<int32_t> bad = m.tris;
    // The largest valid index is verts() - 1. The tracks are made afresh afterwards so that the
    // bad triangle is the only cause of failure; it shares its message with missing input.
    bad[5] = m.verts();
    t = lattice_tracks(2, 2, 10.0f, 10.0f, 0, 0);
    EXPECT_FALSE(fold.Build(t, m.rest.data(), m.verts(), bad.data(), m.tri_count(), m.tri_uv.data(), m.uvs.data(),
                            static_cast<int>(m.uvs.size() / 2), region, p, &err));
    EXPECT_EQ(err, "no tracks or no mesh");
}

TEST(Fold, ExportedCacheRoundTripsAndRebuildsTheTracks) {
    at::FoldParams p;
    Built b;
    const at::Tracks t = lattice_tracks(4, 3, 16.0f, 16.0f, 0.25f, 0.5f);
    build(b, t, p);
    b.fold.Finalize(b.P.data(), p, 5, 0, b.rep);
    at::FoldCache c;
    b.fold.ExportCache(c, b.region, b.rep);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.anchor, b.fold.anchor);
    EXPECT_EQ(c.gain, b.rep.gain);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(at::SerializeFoldCache(c, bytes));
    at::FoldCache back;
    ASSERT_TRUE(at::DeserializeFoldCache(back, bytes.data(), bytes.size()));
    // The tracks are rebuilt from the decoded cache alone, which shows that the bytes carry enough
    // to recover the track positions.
    at::Tracks rebuilt;
    ASSERT_TRUE(at::TracksFromFoldCache(back, rebuilt));
    ASSERT_EQ(rebuilt.pos.size(), t.pos.size());
    for (size_t i = 0; i < t.pos.size(); ++i) EXPECT_NEAR(rebuilt.pos[i], t.pos[i], 1e-5f);
}

TEST(Fold, ShuffleIsDeterministic) {
    at::FoldParams p;
    p.use_neighbours = false;
    Built a, b;
    build(a, lattice_tracks(3, 4, 10.0f, 12.0f, 0.3f, 0.0f), p);
    build(b, lattice_tracks(3, 4, 10.0f, 12.0f, 0.3f, 0.0f), p);
    // The same seed of 7 must give the same split into folds, so the errors are compared exactly
    // and not within a tolerance.
    a.fold.Finalize(a.P.data(), p, 5, 7, a.rep);
    b.fold.Finalize(b.P.data(), p, 5, 7, b.rep);
    EXPECT_EQ(a.rep.heldout_px, b.rep.heldout_px);
    EXPECT_EQ(a.rep.heldout_tracks, b.rep.heldout_tracks);
}

TEST(Fold, NeighbourGateSkipsThinFrames) {
    at::FoldParams p;
    p.mad_k = 0;
    at::Tracks t = lattice_tracks(3, 7, 8.0f, 8.0f, 0.2f, 0.0f);
    // Frame 1: only four tracks seen, one of them far off its neighbours.
    for (int j = 0; j < 49; ++j) t.vis[49 + static_cast<size_t>(j)] = (j == 23 || j == 24 || j == 25 || j == 31) ? 1 : 0;
    t.pos[2 * (49 + 24) + 1] += 5.0f;
    Built b;
    build(b, t, p);
    EXPECT_EQ(b.rep.nbr_dropped, 0);
    EXPECT_TRUE(std::isfinite(b.fold.residual[2 * (49 + 24)]));
}

TEST(Fold, GivenAddressTableIsMovedIn) {
    GridMesh m;
    at::AddressTable table;
    at::BuildAddressTable(table, 65, m.tri_uv.data(), m.tri_count(), m.uvs.data(), static_cast<int>(m.uvs.size() / 2));
    ASSERT_TRUE(table.valid);
    // Read before Build, which empties the caller's table on taking it over.
    const int32_t covered = table.covered;
    at::Fold fold;
    at::FoldParams p;
    std::vector<uint8_t> region(static_cast<size_t>(m.verts()), 1);
    std::string err;
    // No UVs given: only the moved-in table can make this work.
    ASSERT_TRUE(fold.Build(lattice_tracks(2, 3, 16.0f, 16.0f, 0, 0), m.rest.data(), m.verts(), m.tris.data(),
                           m.tri_count(), nullptr, nullptr, 0, region, p, &err, &table))
        << err;
    EXPECT_EQ(fold.table.covered, covered);
    EXPECT_FALSE(table.valid);
    EXPECT_TRUE(table.tri.empty());
}

}  // namespace
