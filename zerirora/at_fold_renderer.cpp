/*
 * Rebuilds the vertex offsets of one frame from the residuals kept in a cache. Build checks the
 * cache against the mesh and precomputes neighbour lists, scatter weights and feather; Offset
 * yields zeros until Build has succeeded. Offset copies one frame's residuals, may fit a shared
 * motion with FitGlobal and take it off, scatters the rest over the vertices, adds the motion back
 * and scales the sum.
 */
#include "zerirora/at_fold_renderer.h"

#include <cmath>
#include <utility>

#include "zerirora/at_fold_cache.h"

namespace at {

// Clears each column above and below its pivot, so no back substitution is needed and `b` ends as
// the solution. `A` is overwritten on the way.
bool solve_small(double* A, double* b, int n) {
    for (int i = 0; i < n; ++i) {
        int piv = i;
        double best = std::fabs(A[i * n + i]);
        for (int r = i + 1; r < n; ++r) {
            const double v = std::fabs(A[r * n + i]);
            if (v > best) {
                best = v;
                piv = r;
            }
        }
        // Negated so that a NaN pivot fails too. The threshold is absolute, so it depends on the
        // scale of the input.
        if (!(best >= 1e-12)) return false;
        if (piv != i) {
            for (int c = 0; c < n; ++c) std::swap(A[i * n + c], A[piv * n + c]);
            std::swap(b[i], b[piv]);
        }
        const double d = A[i * n + i];
        for (int c = 0; c < n; ++c) A[i * n + c] /= d;
        b[i] /= d;
        for (int r = 0; r < n; ++r) {
            if (r == i) continue;
            const double m = A[r * n + i];
            if (m == 0.0) continue;
            for (int c = 0; c < n; ++c) A[r * n + c] -= m * A[i * n + c];
            b[r] -= m * b[i];
        }
    }
    return true;
}

// Least-squares fit of the residuals R as a linear motion of the positions P about their centroid.
// Fewer than three usable tracks return with ok false, even for a translation. Any model value
// other than none, translation and affine is fitted as a similarity.
GlobalFit FitGlobal(const float* P, const float* R, const uint8_t* use, int n, uint32_t model) {
    GlobalFit g;
    if (model == kGlobalNone || n < 1 || !P || !R) return g;
    auto used = [&](int j) {
        return (!use || use[j]) && std::isfinite(R[2 * j]) && std::isfinite(R[2 * j + 1]);
    };
    double cx = 0, cy = 0;
    int count = 0;
    for (int j = 0; j < n; ++j) {
        if (!used(j)) continue;
        cx += P[2 * j];
        cy += P[2 * j + 1];
        ++count;
    }
    if (count < 3) return g;
    cx /= count;
    cy /= count;
    g.cx = static_cast<float>(cx);
    g.cy = static_cast<float>(cy);
    g.count = count;
    if (model == kGlobalTranslation) {
        double sx = 0, sy = 0;
        for (int j = 0; j < n; ++j)
            if (used(j)) {
                sx += R[2 * j];
                sy += R[2 * j + 1];
            }
        g.tx = static_cast<float>(sx / count);
        g.ty = static_cast<float>(sy / count);
        g.ok = true;
        return g;
    }
    if (model == kGlobalAffine) {
        double A[9] = {0}, bx[3] = {0}, by[3] = {0};
        for (int j = 0; j < n; ++j) {
            if (!used(j)) continue;
            const double r[3] = {P[2 * j] - cx, P[2 * j + 1] - cy, 1.0};
            for (int a = 0; a < 3; ++a) {
                for (int c = 0; c < 3; ++c) A[a * 3 + c] += r[a] * r[c];
                bx[a] += r[a] * R[2 * j];
                by[a] += r[a] * R[2 * j + 1];
            }
        }
        // solve_small destroys its matrix, and the x and y components share the same one, so the
        // second solve needs a copy. Points (0,5), (10,5), (20,5) have dy = 0 throughout, so the
        // second pivot is 0 and the fit is refused.
        double A2[9];
        for (int i = 0; i < 9; ++i) A2[i] = A[i];
        if (!solve_small(A, bx, 3) || !solve_small(A2, by, 3)) return g;
        g.a = static_cast<float>(bx[0]);
        g.b = static_cast<float>(bx[1]);
        g.tx = static_cast<float>(bx[2]);
        g.c = static_cast<float>(by[0]);
        g.d = static_cast<float>(by[1]);
        g.ty = static_cast<float>(by[2]);
        g.ok = true;
        return g;
    }
    // Similarity: rx = a dx - b dy + tx, ry = b dx + a dy + ty.
    double A[16] = {0}, rhs[4] = {0};
    for (int j = 0; j < n; ++j) {
        if (!used(j)) continue;
        const double dx = P[2 * j] - cx, dy = P[2 * j + 1] - cy;
        // Each track adds two equations in the same four unknowns, which ties the x and y
        // components together.
        const double rowx[4] = {dx, -dy, 1.0, 0.0}, rowy[4] = {dy, dx, 0.0, 1.0};
        for (int a = 0; a < 4; ++a) {
            for (int c = 0; c < 4; ++c) A[a * 4 + c] += rowx[a] * rowx[c] + rowy[a] * rowy[c];
            rhs[a] += rowx[a] * R[2 * j] + rowy[a] * R[2 * j + 1];
        }
    }
    if (!solve_small(A, rhs, 4)) return g;
    // The matrix is [a -b; b a], hence the sign on g.b. With a = 0, b = 0.1 and no shift, a point
    // at dx = 10, dy = 0 moves by (0, 1).
    g.a = static_cast<float>(rhs[0]);
    g.b = static_cast<float>(-rhs[1]);
    g.c = static_cast<float>(rhs[1]);
    g.d = static_cast<float>(rhs[0]);
    g.tx = static_cast<float>(rhs[2]);
    g.ty = static_cast<float>(rhs[3]);
    g.ok = true;
    return g;
}

bool FoldRenderer::Build(const FoldCache& c, const float* pos, int V, const int32_t* tris, int F,
                         const FoldParams& p) {
    built = false;
    const size_t T = c.frames > 0 ? static_cast<size_t>(c.frames) : 0;
    const size_t N = c.tracks > 0 ? static_cast<size_t>(c.tracks) : 0;
    if (!c.valid || c.verts != V || V < 1 || !pos || !tris || F < 1 || c.anchor.size() != N ||
        c.residual.size() != 2 * T * N || c.region.size() != static_cast<size_t>(V))
        return false;
    for (int32_t a : c.anchor)
        if (a < 0 || a >= V) return false;
    for (size_t i = 0; i < 3 * static_cast<size_t>(F); ++i)
        if (tris[i] < 0 || tris[i] >= V) return false;
    verts = V;
    frames = c.frames;
    tracks = c.tracks;
    gain = c.gain;
    t0 = c.t0;
    residual = c.residual;
    anchor = c.anchor;
    atlas_side = c.atlas_side;
    birth = c.birth;
    offset = c.offset;
    if (birth.size() < 2 * N || offset.size() < 2 * T * N) atlas_side = 0;
    BuildAdjacency(adj, tris, F, V);
    // falloff and feather_rings are fixed here: a change to them needs a new Build, while lambda,
    // smooth_iters, strength and the global settings are read on each Offset call. Adjacency comes
    // first because FeatherMask uses it.
    BuildSparseWeights(weights, pos, V, tris, F, anchor.data(), static_cast<int>(N), p.falloff);
    FeatherMask(feather, c.region, adj, p.feather_rings, true);
    built = true;
    return true;
}

int FoldRenderer::frame_index(double t, double dt) const {
    if (!std::isfinite(t) || !std::isfinite(dt) || !(dt > 0.0)) return -1;
    // Times well before t0 give negative frames, which Offset answers with zeros just like the -1
    // for bad input. With t0 = 1 and dt = 0.5, t = 2.25 gives 2.5 and so frame 3.
    const double x = (t - t0) / dt;
    if (!std::isfinite(x) || x < -2147483648.0 || x > 2147483647.0) return -1;
    const double r = std::round(x);
    if (r < -2147483648.0 || r > 2147483647.0) return -1;
    return static_cast<int>(r);
}

void FoldRenderer::Offset(int f, const FoldParams& p, float* out, const float* cur, GlobalFit* fit_out) const {
    const size_t V = verts > 0 ? static_cast<size_t>(verts) : 0, N = tracks > 0 ? static_cast<size_t>(tracks) : 0;
    std::fill(out, out + 2 * V, 0.0f);
    if (fit_out) *fit_out = GlobalFit{};
    // `out` is already zero here, so each refusal means no correction. The negated test also stops
    // a NaN gain.
    if (f < 0 || f >= frames || !built || !(gain > 0.0f) || N == 0) return;
    // A private copy, because the global motion is subtracted in place. With N = 100, frame 2
    // covers floats 400 to 599.
    std::vector<float> r(residual.begin() + static_cast<std::ptrdiff_t>(2 * static_cast<size_t>(f) * N),
                         residual.begin() + static_cast<std::ptrdiff_t>(2 * (static_cast<size_t>(f) + 1) * N));
    size_t present = 0;
    for (size_t j = 0; j < N; ++j) present += std::isfinite(r[2 * j]) ? 1 : 0;
    if (present <= 3) return;

    GlobalFit fit;
    bool applied = false;
    auto motion = [&](float x, float y, float& mx, float& my) {
        const float dx = x - fit.cx, dy = y - fit.cy;
        mx = fit.tx + fit.a * dx + fit.b * dy;
        my = fit.ty + fit.c * dx + fit.d * dy;
    };
    if (p.global_model != kGlobalNone && cur) {
        std::vector<float> P(2 * N, 0.0f), R(2 * N, kNaN);
        std::vector<uint8_t> use(N, 0);
        for (size_t j = 0; j < N; ++j) {
            const int32_t a = anchor[j];
            if (!std::isfinite(r[2 * j]) || a < 0 || a >= verts) continue;
            if (p.global_in_region && !(feather[static_cast<size_t>(a)] > 0.0f)) continue;
            // A vertex the projection could not place must not steer the fit.
            if (!std::isfinite(cur[2 * static_cast<size_t>(a)]) || !std::isfinite(cur[2 * static_cast<size_t>(a) + 1]))
                continue;
            P[2 * j] = cur[2 * static_cast<size_t>(a)];
            P[2 * j + 1] = cur[2 * static_cast<size_t>(a) + 1];
            R[2 * j] = r[2 * j];
            R[2 * j + 1] = r[2 * j + 1];
            use[j] = 1;
        }
        fit = FitGlobal(P.data(), R.data(), use.data(), static_cast<int>(N), p.global_model);
        if (fit.ok && fit.count >= p.global_min_tracks) {
            for (size_t j = 0; j < N; ++j) {
                const int32_t a = anchor[j];
                if (!std::isfinite(r[2 * j]) || a < 0 || a >= verts) continue;
                float mx, my;
                motion(cur[2 * static_cast<size_t>(a)], cur[2 * static_cast<size_t>(a) + 1], mx, my);
                r[2 * j] -= mx;
                r[2 * j + 1] -= my;
            }
            applied = true;
        }
        if (fit_out) {
            *fit_out = fit;
            // ok is narrowed from solved to used: a good fit from too few tracks reports false.
            fit_out->ok = applied;
        }
    }
    ScatterResiduals(weights, adj, feather, r.data(), nullptr, p.lambda, p.smooth_iters, out);
    // The motion bypasses the scatter, so neither lambda nor smoothing weakens it; only the
    // feather does. A pure shift of 2 at feather 0.5 adds 1.
    if (applied) {
        for (size_t v = 0; v < V; ++v) {
            const float w = feather[v];
            if (!(w > 0.0f)) continue;
            float mx, my;
            motion(cur[2 * v], cur[2 * v + 1], mx, my);
            out[2 * v] += w * mx;
            out[2 * v + 1] += w * my;
        }
    }
    // Scaled last, so strength and gain act alike on the scattered part and the motion.
    const float mul = p.strength * gain;
    for (size_t i = 0; i < 2 * V; ++i) out[i] *= mul;
}

}  // namespace at
