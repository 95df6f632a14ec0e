// Second half of the Zerirora pipeline: track every birth from every
// reference frame forward and backward, tile by tile, stitch the references'
// tracks into one track set, build and judge the fold, export its cache and
// measure the remaining crawl.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "model/vez_model.h"
#include "zerirora/at_tracker.h"
#include "zerirora/at_tracks.h"
#include "zerirora/zerirora_masks.h"
#include "zerirora/zerirora_pipeline_state.h"

namespace kx2 {
namespace {

using Clock = std::chrono::steady_clock;
// Tile side in texels, shared by the tracker setup, the extraction and the index arithmetic below,
// so all three must change together. One plane of tracker output has 384 x 384 = 147456 values.
constexpr int kTile = 384;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Linear interpolation between the two nearest sorted values. The vector is taken by value, so
// sorting leaves the caller's order alone. It must not be empty, because size() - 1 would wrap
// around. For 1, 2, 3, 10 and q = 0.5, x is 1.5 and the result is halfway between 2 and 3, that is
// 2.5.
float quantile(std::vector<float> v, float q) {
    std::sort(v.begin(), v.end());
    const float x = static_cast<float>(v.size() - 1) * q;
    const size_t lo = static_cast<size_t>(x);
    // Clamped so that q = 1 reads the last element twice instead of running past the end.
    const size_t hi = std::min(lo + 1, v.size() - 1);
    const float f = x - static_cast<float>(lo);
    return (1 - f) * v[lo] + f * v[hi];
}

}  // namespace

// Each track's crawl is the root mean square of its T - 1 frame steps, so one large jump weighs
// more than several small ones. The percentiles are then taken over tracks, not over single steps.
void compute_crawl_from_dA(const at::FoldCache& c, const ZeriroraPipelineConfig& cfg, float& p50, float& p98,
                           float& roi_p50, float& roi_p98) {
    p50 = p98 = roi_p50 = roi_p98 = 0.0f;
    const int64_t N = c.tracks, T = c.frames;
    // A single frame has no step to measure, and short arrays would be read out of bounds. In both
    // cases the four outputs keep the zeros set above.
    if (N <= 0 || T <= 1 || c.birth.size() < static_cast<size_t>(2 * N) || c.offset.size() < static_cast<size_t>(2 * T * N))
        return;
    // The default corners of -1 switch the region off, and so does an empty or inverted box.
    const bool roi = cfg.roi_x0 >= 0 && cfg.roi_y0 >= 0 && cfg.roi_x0 < cfg.roi_x1 && cfg.roi_y0 < cfg.roi_y1;
    std::vector<float> all, inside;
    for (int64_t j = 0; j < N; ++j) {
        const float u = c.birth[2 * j], v = c.birth[2 * j + 1];
        double s = 0.0;
        for (int64_t f = 1; f < T; ++f) {
            // Offsets are frame-major x, y pairs relative to the birth point: track j in frame f
            // starts at 2 * (f * N + j).
            const float dx = (u + c.offset[2 * (f * N + j)]) - (u + c.offset[2 * ((f - 1) * N + j)]);
            const float dy = (v + c.offset[2 * (f * N + j) + 1]) - (v + c.offset[2 * ((f - 1) * N + j) + 1]);
            s += static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
        }
        // With T = 3 and steps of (3, 4) and (0, 0), s is 25 and the crawl is sqrt(25 / 2), about
        // 3.54 texels.
        const float crawl = static_cast<float>(std::sqrt(s / static_cast<double>(T - 1)));
        all.push_back(crawl);
        // Membership depends on where the track was born, not on where it moves later. The box is
        // half-open, so two boxes sharing an edge never count a track twice.
        if (roi && static_cast<float>(cfg.roi_x0) <= u && u < static_cast<float>(cfg.roi_x1) &&
            static_cast<float>(cfg.roi_y0) <= v && v < static_cast<float>(cfg.roi_y1))
            inside.push_back(crawl);
    }
    p50 = quantile(all, 0.5f);
    p98 = quantile(all, 0.98f);
    // The quantile needs at least one value; a region without births reports zero.
    if (!inside.empty()) {
        roi_p50 = quantile(inside, 0.5f);
        roi_p98 = quantile(inside, 0.98f);
    }
}

namespace zpipe {

// Runs strictly in sequence, since each stage consumes the arrays of the one before. Every early
// return goes through stop, which leaves a message in res; res.ok is set only at the very end, so
// a caller can rely on it to tell a finished run from a partial one.
void track_and_fold(State& st, const std::vector<float>& all640, const ZeriroraPipelineConfig& cfg,
                    const ZeriroraProgress& progress, const ZeriroraLog& log, ZeriroraPipelineResult& res) {
    auto say = [&](const std::string& s) {
        if (log) log(s);
    };
    // Returns void so that callers can write "return stop(...)" and leave in one statement. A
    // cancellation is recorded but not logged.
    auto stop = [&](const std::string& m) {
        res.message = m;
        if (m != "cancelled") say(m);
    };
    // Without a progress callback the run simply continues. When the callback answers false, the
    // cancelled flag is set here, and the tracking loop later uses it to tell a user's stop from a
    // tracker error.
    auto forward = [&](double p) {
        if (!progress || progress(p)) return true;
        res.cancelled = true;
        res.message = "cancelled";
        return false;
    };
    const int T = st.T, S = kZeriroraAtlas;

    // 1. Tracker load.
    at::Tracker tracker;
    auto t_load = Clock::now();
    if (cfg.fmaps_model_path.empty() || cfg.window_model_path.empty())
        return stop("Zerirora: AllTracker ONNX models not found");
    at::TrackerConfig tc;
    tc.tile = kTile;
    tc.seqlen = 16;
    tc.extra = 4;
    std::string err;
    if (!tracker.load(cfg.fmaps_model_path, cfg.window_model_path, tc, std::string(), &err))
        return stop("Zerirora: tracker load failed: " + err);
    say(fmt(128, "Zerirora: AllTracker model load %.0f ms", ms_since(t_load)));
    say(fmt(96, "Zerirora: AllTracker execution provider fmaps=%s window=%s", tracker.fmaps_is_gpu() ? "GPU" : "CPU",
            tracker.window_is_gpu() ? "GPU" : "CPU"));
    // Started after the model load, so the tracking total excludes it.
    const auto t_track = Clock::now();

    // 2. Births and arrays.
    std::vector<float> birth;
    // Births are flattened in tile order, and birth_tile remembers which tile owns each one. The
    // index b into these arrays is the track number used everywhere below.
    std::vector<int> birth_tile;
    for (size_t k = 0; k < st.tiles.size(); ++k)
        for (size_t p = 0; p + 1 < st.tiles[k].pts.size(); p += 2) {
            birth.push_back(st.tiles[k].pts[p]);
            birth.push_back(st.tiles[k].pts[p + 1]);
            birth_tile.push_back(static_cast<int>(k));
        }
    const int N = static_cast<int>(birth_tile.size());
    const int R = static_cast<int>(st.refs.size());
    const size_t TN = static_cast<size_t>(T) * N;
    // One full T x N array set per reference. Entries that no pass writes keep position 0 and
    // visibility 0, and so count as not visible in the track set.
    std::vector<std::vector<float>> rpos(R, std::vector<float>(2 * TN, 0.0f)), rvis(R, std::vector<float>(TN, 0.0f));

    // 3. Passes.
    int tile_passes = 0;
    double t_extract = 0, t_sliding = 0, t_write = 0;
    std::vector<std::vector<float>> storage;
    std::vector<const float*> tile_frames;
    std::vector<float> disp, vis;
    const size_t P = static_cast<size_t>(kTile) * kTile;
    for (int r = 0; r < R; ++r)
        for (int d = 0; d < 2; ++d) {
            // Both directions start at the reference frame. With T = 10 and reference 4, forward
            // covers frames 4 to 9 and backward 4 down to 0; frame 4 is written twice and the
            // backward pass has the last word.
            std::vector<int> seq;
            if (d == 0)
                for (int f = st.refs[r]; f < T; ++f) seq.push_back(f);
            else
                for (int f = st.refs[r]; f >= 0; --f) seq.push_back(f);
            // Directions of one or two frames are not tracked; a reference on the last frame, for
            // example, has no forward pass.
            if (seq.size() <= 2) continue;
            for (size_t k = 0; k < st.tiles.size(); ++k) {
                const at::Tile& tile = st.tiles[k];
                auto t0 = Clock::now();
                if (!at::ExtractTileSequence(st.frames, seq, S, kTile, tile.x0, tile.y0, storage, tile_frames))
                    return stop("Zerirora: invalid atlas tile extraction");
                t_extract += ms_since(t0);
                t0 = Clock::now();
                const double base = 2.0 * r + d;
                auto map = [&](double p) { return forward(0.35 + 0.55 * (base + p) / (2.0 * R)); };
                if (!tracker.run_sliding(tile_frames, disp, vis, map, &err)) {
                    // The progress callback runs inside the tracker, so a cancel also surfaces as
                    // a failed call. The flag must be tested before err is reported.
                    if (res.cancelled) return stop("cancelled");
                    return stop("Zerirora: tracker failed: " + err);
                }
                t_sliding += ms_since(t0);
                t0 = Clock::now();
                for (int b = 0; b < N; ++b) {
                    if (birth_tile[b] != static_cast<int>(k)) continue;
                    const float u = birth[2 * b], v = birth[2 * b + 1];
                    // The tracker output is read at the whole texel containing the birth, but the
                    // displacement is added to the unrounded birth. For u = 500.7 and a tile at x0
                    // = 256, column 244 is sampled and the fraction .7 survives in the position.
                    const float lx = std::trunc(u - tile.x0), ly = std::trunc(v - tile.y0);
                    // Written as a negated test so that NaN coordinates are rejected too.
                    if (!(lx >= 0 && ly >= 0 && lx < kTile && ly < kTile)) continue;
                    const size_t px = static_cast<size_t>(ly) * kTile + static_cast<size_t>(lx);
                    for (size_t s = 0; s < seq.size(); ++s) {
                        // seq[s] turns the step of the pass into the clip's frame number, which
                        // puts backward passes into the right rows.
                        const size_t j = static_cast<size_t>(seq[s]) * N + b;
                        // Each step holds two planes, x displacement and then y. Step 1 has x
                        // starting at 2 * 147456 = 294912 and y at 442368. Visibility is also
                        // spaced two planes per step, of which the first is read.
                        rpos[r][2 * j] = disp[s * 2 * P + px] + u;
                        rpos[r][2 * j + 1] = disp[s * 2 * P + P + px] + v;
                        rvis[r][j] = vis[s * 2 * P + px];
                    }
                }
                t_write += ms_since(t0);
                ++tile_passes;
            }
        }

    // 4. Reference choice and chaining.
    const std::vector<int> choice = at::AssignReferencesByVisconf(rvis, st.refs, T, N, 0.05f);
    at::ChainReferences(rpos, rvis, choice, T, N, 5, 0.5f, nullptr);

    // 5. Track set.
    at::Tracks tracks;
    tracks.frames = T;
    tracks.tracks = N;
    tracks.atlas_side = S;
    tracks.birth = birth;
    tracks.pos.resize(2 * TN);
    tracks.vis.resize(TN);
    for (int f = 0; f < T; ++f) {
        // A frame takes all its tracks from a single reference. With no references, positions and
        // visibility are filled with zeros.
        const int r = R > 0 ? choice[f] : 0;
        for (int b = 0; b < N; ++b) {
            const size_t j = static_cast<size_t>(f) * N + b;
            tracks.pos[2 * j] = R > 0 ? rpos[r][2 * j] : 0.0f;
            tracks.pos[2 * j + 1] = R > 0 ? rpos[r][2 * j + 1] : 0.0f;
            tracks.vis[j] = R > 0 && rvis[r][j] > 0.5f ? 1 : 0;
        }
    }
    tracks.loaded = true;
    const double total = ms_since(t_track);
    say(fmt(320, "Zerirora: tracked %zu points over %d frames from %d reference(s) in %.0f ms (%d tile-pass(es): extract=%.0f sliding=%.0f writeback=%.0f, %.0f ms/pass avg)",
            static_cast<size_t>(N), T, R, total, tile_passes, t_extract, t_sliding, t_write,
            tile_passes > 0 ? (t_extract + t_sliding + t_write) / tile_passes : 0.0));

    // 6. Fold.
    at::FoldParams fp;
    fp.falloff = cfg.falloff_mm;
    fp.smooth_iters = cfg.smoothing;
    fp.strength = cfg.strength;
    fp.mad_k = cfg.mad_k;
    fp.use_neighbours = cfg.use_neighbours;
    fp.nbr_k = cfg.nbr_k;
    // Scale that fits the aspect-corrected plate into 640 units; px_scale is its inverse, plate
    // pixels per unit. For 1920 x 1080 and aspect 1 it is min(0.333, 0.593), so px_scale becomes
    // 3. The max calls prevent a division by zero.
    const double s640 = std::min(640.0 / std::max(1.0, cfg.plate_width * st.aspect), 640.0 / std::max(1, cfg.plate_height));
    if (s640 > 1e-6) fp.px_scale = static_cast<float>(1.0 / s640);
    const std::vector<uint8_t>& region = face_region_mask(*st.model);
    std::vector<float> rest(3 * static_cast<size_t>(st.V));
    for (int v = 0; v < st.V; ++v)
        for (int c = 0; c < 3; ++c) rest[3 * v + c] = static_cast<float>(st.model->template_verts(v, c));
    auto t_fold = Clock::now();
    at::Fold fold;
    // Every triangle corner has its own UV pair, hence 3F corners and UVs beside only V vertices.
    if (!fold.Build(tracks, rest.data(), st.V, st.tris.data(), st.F, st.corners.data(), st.uvs.data(), 3 * st.F,
                    region, fp, &err, &st.table))
        return stop("Zerirora: " + err);
    say(fmt(128, "Zerirora: fold build %.0f ms", ms_since(t_fold)));
    if (!forward(0.60)) return stop("cancelled");
    at::FoldReport report;
    auto t_res = Clock::now();
    // The same report travels through residuals, finalizing and export. The gate counts are logged
    // in between, and the order of these calls must stay.
    fold.ComputeResiduals(all640.data(), fp, report);
    const double tn = static_cast<double>(T) * N;
    say(fmt(256, "Zerirora gates: neighbour dropped %d, MAD %d, of %lld (%.1f%% / %.1f%%); %d good (%.0f ms)",
            report.nbr_dropped, report.mad_dropped, static_cast<long long>(tn),
            tn > 0 ? 100.0 * report.nbr_dropped / tn : 0.0, tn > 0 ? 100.0 * report.mad_dropped / tn : 0.0,
            report.good, ms_since(t_res)));
    if (!forward(0.75)) return stop("cancelled");
    auto t_fin = Clock::now();
    fold.Finalize(all640.data(), fp, 5, 0, report);
    at::FoldCache cache;
    fold.ExportCache(cache, region, report);
    // These fields are set after the export and before the save, so that the file and the returned
    // cache agree.
    cache.t0 = cfg.start_time;
    cache.subdiv = 0;
    cache.atlas_mask = st.birth_mask;
    if (!cfg.fold_cache_path.empty()) {
        if (!at::SaveFoldCache(cache, cfg.fold_cache_path, &err)) return stop("Zerirora: " + err);
        // Only a successful save removes the marker file beside the cache. Its absence is no
        // error, so the return value is ignored.
        std::remove((cfg.fold_cache_path + ".invalid").c_str());
    }
    say(fmt(128, "Zerirora: fold finalize+export+save %.0f ms", ms_since(t_fin)));
    // A cancel here comes after the cache file is on disk; only the in-memory result is withheld.
    if (!forward(1.0)) return stop("cancelled");

    // 7. Summary.
    say(fmt(512, "Zerirora: %s | %d frames x %d tracks, %d good | held-out %.3f px (%d)%s%s", report.message.c_str(),
            report.frames, report.tracks, report.good, static_cast<double>(report.heldout_px), report.heldout_tracks,
            cfg.fold_cache_path.empty() ? "" : " | wrote ", cfg.fold_cache_path.c_str()));

    // 8. Crawl.
    compute_crawl_from_dA(cache, cfg, res.crawl_p50, res.crawl_p98, res.crawl_roi_p50, res.crawl_roi_p98);
    say(fmt(192, "Zerirora crawl: f2f p50=%.3f p98=%.3f tx/frame", res.crawl_p50, res.crawl_p98));
    if (cfg.roi_x0 >= 0)
        say(fmt(192, "Zerirora crawl ROI: f2f p50=%.3f p98=%.3f tx/frame", res.crawl_roi_p50, res.crawl_roi_p98));

    // 9. Result.
    res.report = report;
    // Moving empties the local cache, so the crawl measurement above has to come first.
    res.cache = std::move(cache);
    res.good_tracks = report.good;
    res.ok = true;
    res.message = "ok";
}

}  // namespace zpipe
}  // namespace kx2
