/*
 * Turns point tracks on a UV atlas into per-frame 2D corrections for mesh vertices. Build ties the
 * tracks to the surface and precomputes weights from surface distance. ComputeResiduals then
 * measures how far each visible track has slid from its birth point and drops outliers.
 * ScatterFrame spreads what is left over the vertices, Finalize judges its size and sets a gain,
 * and Apply adds the result to a frame. The calls must come in that order, since the later ones
 * read the residual array and the report filled by the earlier ones.
 */
#include "zerirora/at_fold.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "zerirora/at_fold_cache.h"
#include "zerirora/at_tracks.h"

namespace at {

// Marks a missing residual or observation. Both components are set and cleared together, so
// testing x alone is enough in the loops below.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

namespace {

bool fail(std::string* err, const char* msg) {
    if (err) *err = msg;
    return false;
}

// Σ w_k P[v_k] over the address's entries, in double precision.
void eval_address(const SurfaceAddress& a, const float* P, int V, float& x, float& y) {
    double sx = 0.0, sy = 0.0;
    for (int k = 0; k < 12; ++k) {
        const int32_t v = a.vert[k];
        // Skipped entries are not made up for: the remaining weights are used as they are and then
        // sum to less than one.
        if (v < 0 || v >= V) continue;
        sx += static_cast<double>(a.weight[k]) * P[2 * static_cast<size_t>(v)];
        sy += static_cast<double>(a.weight[k]) * P[2 * static_cast<size_t>(v) + 1];
    }
    x = static_cast<float>(sx);
    y = static_cast<float>(sy);
}

// Number of significant bits: 0 gives 0, and 5 (binary 101) gives 3. Finalize builds its
// random-draw mask from it.
int bits_for(uint32_t r) {
    int w = 0;
    while (r) {
        ++w;
        r >>= 1;
    }
    return w;
}

}  // namespace

// Takes the element at size / 2, so {1, 2, 3, 4} gives 3 rather than 2.5. The vector is reordered,
// so pass scratch data, and it must hold no NaN because that breaks the ordering nth_element
// relies on; callers filter with isfinite first.
float UpperMedian(std::vector<float>& v) {
    if (v.empty()) return kNaN;
    const size_t k = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// Averages track residuals onto vertices, fades them with the feather, then smooths over the mesh.
// A null use admits all tracks, otherwise those with a zero entry are left out. out receives two
// floats per vertex row.
void ScatterResiduals(const SparseWeights& weights, const Adjacency& adj, const std::vector<float>& feather,
                      const float* residual, const uint8_t* use, float lambda, int smooth_iters, float* out) {
    const int V = weights.rows;
    std::vector<float> cur(2 * static_cast<size_t>(V), 0.0f);
    for (int v = 0; v < V; ++v) {
        double S = 0.0, mx = 0.0, my = 0.0;
        for (int32_t k = weights.row_start[v]; k < weights.row_start[v + 1]; ++k) {
            const int32_t j = weights.col[static_cast<size_t>(k)];
            const float w = weights.val[static_cast<size_t>(k)];
            if (!(w > 0.0f) || (use && !use[j])) continue;
            const float rx = residual[2 * static_cast<size_t>(j)];
            if (!std::isfinite(rx)) continue;
            S += w;
            mx += static_cast<double>(w) * rx;
            my += static_cast<double>(w) * residual[2 * static_cast<size_t>(j) + 1];
        }
        if (S > 0.0) {
            // lambda pulls weakly supported vertices towards zero. With lambda 1 and residuals of
            // 4, a weight sum of 1 gives 2, while a sum of 9 gives 3.6.
            cur[2 * static_cast<size_t>(v)] = static_cast<float>(mx / (S + lambda));
            cur[2 * static_cast<size_t>(v) + 1] = static_cast<float>(my / (S + lambda));
        }
        // The feather comes before the smoothing, so smoothing can carry some motion to vertices
        // whose own feather is 0. Vertices beyond the end of feather count as 0.
        const float f = static_cast<size_t>(v) < feather.size() ? feather[static_cast<size_t>(v)] : 0.0f;
        cur[2 * static_cast<size_t>(v)] *= f;
        cur[2 * static_cast<size_t>(v) + 1] *= f;
    }
    // An adjacency made for another vertex count would be indexed out of range, so smoothing is
    // then left out.
    const bool has_adj = adj.verts == V && adj.row_start.size() == static_cast<size_t>(V) + 1;
    std::vector<float> prev;
    for (int it = 0; has_adj && it < smooth_iters; ++it) {
        // Reading from a copy makes the result independent of vertex order within a pass.
        prev = cur;
        for (int v = 0; v < V; ++v) {
            const int32_t b = adj.row_start[v], e = adj.row_start[v + 1];
            if (e <= b) continue;
            double sx = 0.0, sy = 0.0;
            for (int32_t k = b; k < e; ++k) {
                const size_t n = static_cast<size_t>(adj.nbr[static_cast<size_t>(k)]);
                sx += prev[2 * n];
                sy += prev[2 * n + 1];
            }
            const double c = static_cast<double>(e - b);
            // Half the vertex's own value, half its neighbours' mean: own 4 with neighbours 0 and
            // 2 gives 2 + 0.5 = 2.5. Vertices without neighbours keep their value.
            cur[2 * static_cast<size_t>(v)] = static_cast<float>(0.5 * prev[2 * static_cast<size_t>(v)] + 0.5 * (sx / c));
            cur[2 * static_cast<size_t>(v) + 1] =
                static_cast<float>(0.5 * prev[2 * static_cast<size_t>(v) + 1] + 0.5 * (sy / c));
        }
    }
    std::copy(cur.begin(), cur.end(), out);
}

// Resets the object and fills it from the tracks and the rest mesh. A late failure leaves the
// fields set so far in place, so a fold whose Build returned false must not be used.
bool Fold::Build(const Tracks& trk, const float* rest_pos, int V, const int32_t* triangles, int F,
                 const int32_t* tri_uv, const float* uvs, int uv_count, const std::vector<uint8_t>& region,
                 const FoldParams& p, std::string* err, AddressTable* given_table) {
    *this = Fold{};
    if (F < 1 || V < 1 || !trk.loaded || !rest_pos || !triangles) return fail(err, "no tracks or no mesh");
    // A triangle naming a vertex outside the mesh would address memory that
    // is not there; such a mesh is refused like a missing one.
    for (size_t i = 0; i < 3 * static_cast<size_t>(F); ++i)
        if (triangles[i] < 0 || triangles[i] >= V) return fail(err, "no tracks or no mesh");
    const int64_t T = trk.frames, N = trk.tracks;
    // Later loops index these arrays unchecked. The layout is frame-major: track j in frame f has
    // its vis entry at f * N + j and its position at twice that.
    if (T < 0 || N < 0 || trk.birth.size() != static_cast<size_t>(2 * N) ||
        trk.pos.size() != static_cast<size_t>(2 * T * N) || trk.vis.size() != static_cast<size_t>(T * N))
        return fail(err, "no tracks or no mesh");
    verts = V;
    frames = trk.frames;
    tracks = trk.tracks;
    tris.assign(triangles, triangles + 3 * static_cast<size_t>(F));
    birth = trk.birth;
    pos = trk.pos;
    vis = trk.vis;
    atlas_side = trk.atlas_side;

    // The table is moved out of the caller's hands, and the caller's copy is reset so that it
    // cannot look valid afterwards. Beyond the valid flag just the side is compared, so it must
    // have been built from the same UV triangles.
    if (given_table && given_table->valid && given_table->side == atlas_side) {
        table = std::move(*given_table);
        *given_table = AddressTable{};
    } else {
        BuildAddressTable(table, atlas_side, tri_uv, F, uvs, uv_count);
    }
    if (!table.valid) return fail(err, "UV address table is empty");

    birth_addr.resize(static_cast<size_t>(N));
    bool any = false;
    for (int64_t j = 0; j < N; ++j) {
        // One valid address is enough to go on. Tracks without one keep their slot, so indices
        // stay aligned, but ComputeResiduals leaves their residuals missing.
        birth_addr[static_cast<size_t>(j)] =
            AddressAt(table, tris.data(), F, birth[2 * static_cast<size_t>(j)], birth[2 * static_cast<size_t>(j) + 1]);
        any = any || birth_addr[static_cast<size_t>(j)].valid;
    }
    if (N == 0 || !any) return fail(err, "no track birth address landed on the UV layout");

    BuildAdjacency(adj, tris.data(), F, V);

    anchor.resize(static_cast<size_t>(N));
    for (int64_t j = 0; j < N; ++j) {
        const SurfaceAddress& a = birth_addr[static_cast<size_t>(j)];
        // Starting below zero means even an all-zero address yields an anchor. The largest single
        // entry decides: a vertex listed several times does not have its weights added up, and the
        // first entry wins a tie.
        float best = -1.0f;
        int32_t v = 0;
        for (int k = 0; k < 12; ++k) {
            if (a.weight[k] > best) {
                best = a.weight[k];
                v = a.vert[k];
            }
        }
        anchor[static_cast<size_t>(j)] = (v >= 0 && v < V) ? v : 0;
    }

    // Gaussians are cut at three times their width, where the weight is about 0.011. With falloff
    // 2, nbr_sigma 3 and neighbours on, the walk reaches 9 while vertex weights stop at 6.
    const float R = std::max(p.use_neighbours ? p.nbr_sigma : 0.0f, p.falloff);
    const float wr = 3.0f * p.falloff;
    std::vector<std::vector<int32_t>> by_anchor;
    if (p.use_neighbours) {
        // Inverts anchor, so that when the walk from track s reaches vertex v, the tracks anchored
        // there are found directly, at the same distance d.
        by_anchor.resize(static_cast<size_t>(V));
        for (int64_t j = 0; j < N; ++j) by_anchor[static_cast<size_t>(anchor[static_cast<size_t>(j)])].push_back(static_cast<int32_t>(j));
    }
    // One walk covers both radii: a vertex inside the smaller radius has the
    // same shortest path in both, so the vertex weights equal those of a walk
    // limited to 3 x falloff.
    std::vector<std::vector<std::pair<int32_t, float>>> rows(static_cast<size_t>(V));
    std::vector<std::vector<std::pair<int32_t, float>>> nbrs(static_cast<size_t>(N));
    const double two_f2 = 2.0 * static_cast<double>(p.falloff) * p.falloff;
    const double two_n2 = 2.0 * static_cast<double>(p.nbr_sigma) * p.nbr_sigma;
    GeodesicVisit(rest_pos, V, tris.data(), F, anchor.data(), static_cast<int>(N), 3.0f * R,
                  [&](int s, int v, float d) {
                      // At d equal to falloff the weight is exp(-0.5), about 0.61. The falloff
                      // test also avoids dividing by zero.
                      if (d <= wr && p.falloff > 0.0f)
                          rows[static_cast<size_t>(v)].push_back(
                              {s, static_cast<float>(std::exp(-static_cast<double>(d) * d / two_f2))});
                      if (p.use_neighbours) {
                          for (int32_t t : by_anchor[static_cast<size_t>(v)])
                              if (t != s)
                                  nbrs[static_cast<size_t>(s)].push_back(
                                      {t, static_cast<float>(std::exp(-static_cast<double>(d) * d / two_n2))});
                      }
                  });
    vert_weights.rows = V;
    vert_weights.cols = static_cast<int32_t>(N);
    vert_weights.row_start.assign(static_cast<size_t>(V) + 1, 0);
    for (int v = 0; v < V; ++v) {
        // Row v occupies row_start[v] up to row_start[v + 1]; row lengths 2, 0, 3 give starts 0,
        // 2, 2, 5.
        vert_weights.row_start[v + 1] = vert_weights.row_start[v] + static_cast<int32_t>(rows[static_cast<size_t>(v)].size());
        for (const auto& e : rows[static_cast<size_t>(v)]) {
            vert_weights.col.push_back(e.first);
            vert_weights.val.push_back(e.second);
        }
    }
    track_graph.rows = static_cast<int32_t>(N);
    track_graph.cols = static_cast<int32_t>(N);
    if (p.use_neighbours) {
        // ComputeResiduals checks for this length of N + 1 before it uses the graph.
        track_graph.row_start.assign(static_cast<size_t>(N) + 1, 0);
        for (int64_t s = 0; s < N; ++s) {
            auto& l = nbrs[static_cast<size_t>(s)];
            // The walk delivers neighbours vertex by vertex; sorting puts each row in track order.
            std::stable_sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            track_graph.row_start[static_cast<size_t>(s) + 1] = track_graph.row_start[static_cast<size_t>(s)] + static_cast<int32_t>(l.size());
            for (const auto& e : l) {
                track_graph.col.push_back(e.first);
                track_graph.val.push_back(e.second);
            }
        }
    }
    // region may differ in length from the mesh: missing vertices count as 0 and surplus entries
    // are ignored.
    std::vector<uint8_t> mask(static_cast<size_t>(V), 0);
    std::copy(region.begin(), region.begin() + static_cast<std::ptrdiff_t>(std::min(region.size(), mask.size())), mask.begin());
    FeatherMask(feather, mask, adj, p.feather_rings, true);
    return true;
}

// Rebuilds residual and observed from scratch, then filters residual twice: against nearby tracks
// in the same frame, and against the track's own history. P holds frames x verts x 2 floats; when
// it is null everything stays missing. observed keeps its values even where a residual is dropped.
void Fold::ComputeResiduals(const float* P, const FoldParams& p, FoldReport& rep) {
    rep.frames = frames;
    rep.tracks = tracks;
    const size_t T = static_cast<size_t>(frames), N = static_cast<size_t>(tracks), V = static_cast<size_t>(verts);
    residual.assign(2 * T * N, kNaN);
    observed.assign(2 * T * N, kNaN);
    const int F = static_cast<int>(tris.size() / 3);
    for (size_t f = 0; P && f < T; ++f) {
        const float* Pf = P + f * V * 2;
        for (size_t j = 0; j < N; ++j) {
            if (!birth_addr[j].valid || !vis[f * N + j]) continue;
            const size_t k = 2 * (f * N + j);
            const SurfaceAddress a = AddressAt(table, tris.data(), F, pos[k], pos[k + 1]);
            if (!a.valid) continue;
            float ox, oy, px, py;
            eval_address(a, Pf, verts, ox, oy);
            eval_address(birth_addr[j], Pf, verts, px, py);
            observed[k] = ox;
            observed[k + 1] = oy;
            // Both points are placed with the same frame's vertices, so a track that stays at its
            // birth position on the atlas gives zero however the mesh moves.
            residual[k] = ox - px;
            residual[k + 1] = oy - py;
        }
    }

    rep.nbr_dropped = 0;
    if (p.use_neighbours && static_cast<int64_t>(N) > p.nbr_min_tracks && track_graph.row_start.size() == N + 1) {
        std::vector<float> dev(T * N, kNaN), scale(T, kNaN);
        std::vector<float> tmp;
        for (size_t f = 0; f < T; ++f) {
            size_t present = 0;
            for (size_t j = 0; j < N; ++j) present += std::isfinite(residual[2 * (f * N + j)]) ? 1 : 0;
            // The minimum is tested per frame as well, since many tracks may be hidden in a given
            // frame.
            if (static_cast<int64_t>(present) <= p.nbr_min_tracks) continue;
            tmp.clear();
            for (size_t s = 0; s < N; ++s) {
                const size_t ks = 2 * (f * N + s);
                if (!std::isfinite(residual[ks])) continue;
                double ws = 0.0, mx = 0.0, my = 0.0;
                for (int32_t e = track_graph.row_start[s]; e < track_graph.row_start[s + 1]; ++e) {
                    const size_t t = static_cast<size_t>(track_graph.col[static_cast<size_t>(e)]);
                    const float w = track_graph.val[static_cast<size_t>(e)];
                    const size_t kt = 2 * (f * N + t);
                    // Written as a negation so that a NaN weight is rejected too, as arises from
                    // distance 0 with nbr_sigma 0.
                    if (!(w > 0.0f) || !std::isfinite(residual[kt])) continue;
                    ws += w;
                    mx += static_cast<double>(w) * residual[kt];
                    my += static_cast<double>(w) * residual[kt + 1];
                }
                // A track with no usable neighbour keeps a NaN deviation and so passes this
                // filter. The track itself is not in the mean, because Build leaves it out of its
                // own row.
                if (ws > 1e-9) {
                    const double dx = residual[ks] - mx / ws, dy = residual[ks + 1] - my / ws;
                    dev[f * N + s] = static_cast<float>(std::sqrt(dx * dx + dy * dy));
                    tmp.push_back(dev[f * N + s]);
                }
            }
            // The small addition keeps the limit above zero when neighbours agree exactly.
            if (!tmp.empty()) scale[f] = UpperMedian(tmp) + 1e-6f;
        }
        if (p.nbr_window > 1) {
            // A window of 5 gives h = 2, so frame 0 takes the median over frames 0 to 2. Writing
            // to a copy keeps already smoothed values out of later medians.
            const int64_t h = p.nbr_window / 2;
            std::vector<float> windowed(scale);
            for (int64_t f = 0; f < static_cast<int64_t>(T); ++f) {
                tmp.clear();
                for (int64_t g = std::max<int64_t>(0, f - h); g <= std::min<int64_t>(static_cast<int64_t>(T) - 1, f + h); ++g)
                    if (std::isfinite(scale[static_cast<size_t>(g)])) tmp.push_back(scale[static_cast<size_t>(g)]);
                if (!tmp.empty()) windowed[static_cast<size_t>(f)] = UpperMedian(tmp);
            }
            scale.swap(windowed);
        }
        // Dropping waits until the deviations are complete, so the outcome does not depend on
        // track order. With a scale of 0.5 and nbr_k 4, deviations above 2 go.
        for (size_t f = 0; f < T; ++f) {
            if (!std::isfinite(scale[f])) continue;
            for (size_t j = 0; j < N; ++j) {
                const float d = dev[f * N + j];
                if (std::isfinite(d) && d > scale[f] * p.nbr_k) {
                    residual[2 * (f * N + j)] = kNaN;
                    residual[2 * (f * N + j) + 1] = kNaN;
                    ++rep.nbr_dropped;
                }
            }
        }
    }

    rep.mad_dropped = 0;
    if (p.mad_k > 0.0f) {
        std::vector<float> xs, ys, ds;
        for (size_t j = 0; j < N; ++j) {
            xs.clear();
            ys.clear();
            for (size_t f = 0; f < T; ++f) {
                const size_t k = 2 * (f * N + j);
                if (std::isfinite(residual[k])) {
                    xs.push_back(residual[k]);
                    ys.push_back(residual[k + 1]);
                }
            }
            // With fewer than three samples there is no meaningful spread, so the track is left as
            // it is.
            if (xs.size() < 3) continue;
            const float mx = UpperMedian(xs), my = UpperMedian(ys);
            ds.clear();
            for (size_t f = 0; f < T; ++f) {
                const size_t k = 2 * (f * N + j);
                if (std::isfinite(residual[k])) ds.push_back(std::hypot(residual[k] - mx, residual[k + 1] - my));
            }
            std::vector<float> sorted = ds;
            // The floor stops a motionless track from losing samples to rounding noise. For x
            // residuals 1.0, 1.1, 1.2, 1.3, 5.0 with y at 0, the centre is 1.2 and the median
            // distance 0.1; mad_k 5 then gives a limit of 0.5 and drops 5.0.
            const float mad = std::max(1e-6f, UpperMedian(sorted));
            for (size_t f = 0; f < T; ++f) {
                const size_t k = 2 * (f * N + j);
                if (std::isfinite(residual[k]) &&
                    std::hypot(residual[k] - mx, residual[k + 1] - my) > mad * p.mad_k) {
                    residual[k] = kNaN;
                    residual[k + 1] = kNaN;
                    ++rep.mad_dropped;
                }
            }
        }
    }

    // A good track has residuals left in a quarter of the frames, and in at least three: 100
    // frames need 25, 8 frames need 3.
    const int64_t need = std::max<int64_t>(3, static_cast<int64_t>(T) / 4);
    rep.good = 0;
    for (size_t j = 0; j < N; ++j) {
        int64_t c = 0;
        for (size_t f = 0; f < T; ++f) c += std::isfinite(residual[2 * (f * N + j)]) ? 1 : 0;
        if (c >= need) ++rep.good;
    }
    rep.region_verts = 0;
    for (float w : feather) rep.region_verts += w > 0.5f ? 1 : 0;
}

// Writes one frame's unscaled correction. out is zeroed first, so the early returns mean no
// correction: for a frame out of range, before ComputeResiduals has run, or when three or fewer
// tracks are usable. Entries that are zero in mask hold tracks out.
void Fold::ScatterFrame(int f, const FoldParams& p, float* out, const uint8_t* mask) const {
    const size_t V = static_cast<size_t>(verts), N = static_cast<size_t>(tracks);
    std::fill(out, out + 2 * V, 0.0f);
    if (f < 0 || f >= frames || residual.size() != 2 * static_cast<size_t>(frames) * N) return;
    const float* r = residual.data() + 2 * static_cast<size_t>(f) * N;
    size_t used = 0;
    for (size_t j = 0; j < N; ++j) used += (std::isfinite(r[2 * j]) && (!mask || mask[j])) ? 1 : 0;
    if (used <= 3) return;
    ScatterResiduals(vert_weights, adj, feather, r, mask, p.lambda, p.smooth_iters, out);
}

// Sets verdict, gain and message from the typical correction size, then estimates the error on
// held-out tracks. It relies on rep.good and rep.region_verts from ComputeResiduals. K is the
// number of groups and seed fixes how tracks are split.
void Fold::Finalize(const float* P, const FoldParams& p, int K, uint32_t seed, FoldReport& rep) {
    const size_t V = static_cast<size_t>(verts), N = static_cast<size_t>(tracks), T = static_cast<size_t>(frames);
    std::vector<float> off(2 * V), per_frame, lens;
    for (size_t f = 0; f < T; ++f) {
        ScatterFrame(static_cast<int>(f), p, off.data());
        lens.clear();
        // Just the core of the region is measured, with the same 0.5 threshold as region_verts, so
        // that the faded border does not lower the median.
        for (size_t v = 0; v < V; ++v)
            if (v < feather.size() && feather[v] > 0.5f) lens.push_back(std::hypot(off[2 * v], off[2 * v + 1]));
        per_frame.push_back(lens.empty() ? 0.0f : UpperMedian(lens));
    }
    const float m = per_frame.empty() ? 0.0f : UpperMedian(per_frame);
    // m and cap are compared unscaled; px_scale affects the reported numbers alone. A cap of 2 at
    // px_scale 1.5 is printed as 3.0.
    const float scale = std::max(1e-6f, p.px_scale);
    rep.median_px = m * scale;
    rep.gain = 1.0f;
    char buf[320];
    // Refusal takes both a correction above the cap and too few good tracks. A gain of 0 makes
    // Apply do nothing. never_refuse switches off damping as well as refusal.
    if (rep.good < p.min_good && m > p.cap && !p.never_refuse) {
        rep.verdict = 2;
        rep.gain = 0.0f;
        std::snprintf(buf, sizeof buf,
                      "REFUSED: %d good track(s) of %d AND a %.3f px/frame correction (> %.1f). That is the signature "
                      "of a broken baseline, not skin motion - the mesh is left at the solve.",
                      rep.good, tracks, static_cast<double>(rep.median_px), static_cast<double>(p.cap * scale));
    } else if (m > p.cap && !p.never_refuse) {
        rep.verdict = 1;
        // Brings the median correction down to the cap: m = 4 with cap = 2 gives a gain of 0.5.
        rep.gain = p.cap / m;
        std::snprintf(buf, sizeof buf,
                      "DAMPED to %.3fx: %.3f px/frame exceeds the %.1f px cap, but %d good track(s) support it - "
                      "capping instead of refusing.",
                      static_cast<double>(rep.gain), static_cast<double>(rep.median_px),
                      static_cast<double>(p.cap * scale), rep.good);
    } else {
        rep.verdict = 0;
        std::snprintf(buf, sizeof buf, "applied: %d good track(s) of %d, median %.3f px/frame over %d region verts",
                      rep.good, tracks, static_cast<double>(rep.median_px), rep.region_verts);
    }
    rep.message = buf;
    // A negative value means not measured, and it stays when the test below returns early or no
    // error is collected.
    rep.heldout_px = -1.0f;
    rep.heldout_tracks = 0;

    // Demands at least two tracks per group on average.
    if (K < 2 || static_cast<int64_t>(N) < 2 * static_cast<int64_t>(K) || !P) return;
    std::vector<int32_t> order(N);
    for (size_t i = 0; i < N; ++i) order[i] = static_cast<int32_t>(i);
    std::mt19937 gen(seed);
    // A Fisher-Yates shuffle drawn straight from mt19937, whose output the standard fixes, while
    // std::shuffle may differ between libraries. The same seed therefore gives the same split.
    for (size_t i = 0; i + 1 < N; ++i) {
        const uint32_t r = static_cast<uint32_t>(N - 1 - i);
        const int w = bits_for(r);
        const uint32_t maskbits = w >= 32 ? 0xFFFFFFFFu : ((1u << w) - 1u);
        uint32_t j;
        // Redrawing keeps the choice uniform, where a modulo would favour small values. For r = 5
        // the mask is 7, and draws of 6 and 7 are thrown away.
        do {
            j = static_cast<uint32_t>(gen()) & maskbits;
        } while (j > r);
        if (j != 0) std::swap(order[i], order[i + j]);
    }
    std::vector<int32_t> fold_of(N);
    // Deals the shuffled tracks out in turn, so group sizes differ by at most one: 10 tracks in 4
    // groups give 3, 3, 2, 2.
    for (size_t k = 0; k < N; ++k) fold_of[static_cast<size_t>(order[k])] = static_cast<int32_t>(k % static_cast<size_t>(K));
    std::vector<uint8_t> use(N), sampled(N, 0);
    std::vector<float> errors, corrected(2 * V);
    // The same factor as in Apply, so the error describes the mesh as it would be delivered. After
    // a refusal it is 0, and the plain solve is measured.
    const float mul = p.strength * rep.gain;
    for (int k = 0; k < K; ++k) {
        for (size_t j = 0; j < N; ++j) use[j] = fold_of[j] != k ? 1 : 0;
        for (size_t f = 0; f < T; ++f) {
            ScatterFrame(static_cast<int>(f), p, off.data(), use.data());
            const float* Pf = P + f * V * 2;
            for (size_t i = 0; i < 2 * V; ++i) corrected[i] = Pf[i] + off[i] * mul;
            for (size_t j = 0; j < N; ++j) {
                if (use[j]) continue;
                const size_t q = 2 * (f * N + j);
                if (!std::isfinite(residual[q]) || !std::isfinite(observed[q])) continue;
                float x, y;
                // Places the held-out track's birth point with the corrected vertices and compares
                // it with where the track was observed, so the track is judged by a correction it
                // did not feed.
                eval_address(birth_addr[j], corrected.data(), verts, x, y);
                errors.push_back(std::hypot(observed[q] - x, observed[q + 1] - y));
                sampled[j] = 1;
            }
        }
    }
    if (!errors.empty()) {
        rep.heldout_px = scale * UpperMedian(errors);
        rep.heldout_tracks = 0;
        for (uint8_t s : sampled) rep.heldout_tracks += s;
    }
}

// Copies the state for reuse: residuals as left by the outlier filters, the gain from the report,
// and the region as given, before feathering, cut or zero-padded to the vertex count.
void Fold::ExportCache(FoldCache& c, const std::vector<uint8_t>& region, const FoldReport& rep) const {
    c = FoldCache{};
    c.frames = frames;
    c.tracks = tracks;
    c.verts = verts;
    c.anchor = anchor;
    c.residual = residual;
    c.region.assign(static_cast<size_t>(verts), 0);
    std::copy(region.begin(), region.begin() + static_cast<std::ptrdiff_t>(std::min(region.size(), c.region.size())),
              c.region.begin());
    c.gain = rep.gain;
    c.atlas_side = atlas_side;
    c.birth = birth;
    const size_t N = static_cast<size_t>(tracks), T = static_cast<size_t>(frames);
    c.offset.resize(2 * T * N);
    for (size_t f = 0; f < T; ++f)
        for (size_t j = 0; j < N; ++j)
            for (size_t a = 0; a < 2; ++a) c.offset[2 * (f * N + j) + a] = pos[2 * (f * N + j) + a] - birth[2 * j + a];
    c.vis = vis;
    c.valid = true;
}

// Adds the correction to xy in place, two floats per vertex, so a second call on the same buffer
// applies it twice. rep must come from Finalize; the negated test leaves xy alone for a zero or
// NaN gain.
void Fold::Apply(int f, const FoldParams& p, const FoldReport& rep, float* xy) const {
    if (!(rep.gain > 0.0f)) return;
    std::vector<float> off(2 * static_cast<size_t>(verts));
    ScatterFrame(f, p, off.data());
    const float mul = p.strength * rep.gain;
    for (size_t i = 0; i < off.size(); ++i) xy[i] += mul * off[i];
}

}  // namespace at
