/*
 * Carries loaded tracks through the whole fold: it flattens the head mesh, builds the fold,
 * measures residuals against the baked vertices, finalises, exports a cache and embeds it. One
 * report passes through the residual, finalise and export steps, so their order matters. A failed
 * step ends the run through kx2_run_failed and returns before anything is embedded; only the full
 * path reaches kx2_run_done.
 */
#include "effect/analysis/zerirora_finish.h"

#include <algorithm>
#include <cstdio>

#include "effect/analysis/zerirora_embed.h"
#include "effect/kadrix2_plugin.h"
#include "effect/render/face_region.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/at_fold.h"
#include "zerirora/at_fold_cache.h"
#include "zerirora/at_tracks.h"

namespace kx2 {

void finish_zerirora_fold(Kadrix2Plugin& plugin, hostweave::AnalysisContext& ctx, const at::Tracks& tracks,
                          const std::vector<float>& all640, int32_t, int32_t plate_width, int32_t plate_height,
                          float pixel_aspect, const std::vector<uint8_t>* birth_mask, at::AddressTable* table) {
    // The load call hands back no result here, so the ready flag decides whether g_vez_model may
    // be read.
    ensure_vez_model_loaded();
    if (!g_vez_model_ready.load()) {
        kx2_run_failed(ctx, "Zerirora: VEZ model not loaded");
        return;
    }
    const VezModel& model = g_vez_model;
    std::vector<int> tris_i;
    std::vector<float> uvs;
    pack_vez_uv_mesh(model, tris_i, uvs);
    const std::vector<int32_t> tris(tris_i.begin(), tris_i.end());
    const int F = static_cast<int>(tris.size() / 3), V = static_cast<int>(model.template_verts.rows());
    // UVs are passed per triangle corner, 3 * F of them, so the corner index is the identity:
    // triangle 2 uses entries 6, 7 and 8.
    std::vector<int32_t> corners(3 * static_cast<size_t>(F));
    for (size_t k = 0; k < corners.size(); ++k) corners[k] = static_cast<int32_t>(k);
    std::vector<float> rest(3 * static_cast<size_t>(V));
    for (int v = 0; v < V; ++v)
        for (int c = 0; c < 3; ++c) rest[3 * v + c] = static_cast<float>(model.template_verts(v, c));

    at::FoldParams fp;
    fp.falloff = static_cast<float>(plugin.param_or("at_falloff_mm", 8));
    fp.smooth_iters = static_cast<int32_t>(plugin.param_or("at_smoothing", 3));
    fp.strength = static_cast<float>(plugin.param_or("at_strength", 1));
    const double a = std::max(1e-6, static_cast<double>(pixel_aspect));
    // The tighter side decides the fit into 640 units, with width widened by the pixel aspect. A
    // 1920x1080 plate at aspect 1 gives min(0.593, 0.333), so px_scale becomes 3 plate pixels per
    // unit. The lower bounds keep zero sizes from dividing by zero.
    const double s = std::min(640.0 / std::max(1, plate_height), 640.0 / std::max(1.0, plate_width * a));
    if (s > 1e-6) fp.px_scale = static_cast<float>(1.0 / s);
    const std::vector<uint8_t> region = vez_face_region();

    // Without baked vertices for every frame of the tracks the residuals
    // would be read past the array; refuse instead.
    if (all640.size() < static_cast<size_t>(std::max(tracks.frames, 0)) * V * 2) {
        kx2_run_failed(ctx, "Zerirora: the loaded tracks cover more frames than the clip's solve");
        return;
    }
    at::Fold fold;
    std::string err;
    if (!fold.Build(tracks, rest.data(), V, tris.data(), F, corners.data(), uvs.data(), 3 * F, region, fp, &err,
                    table)) {
        kx2_run_failed(ctx, "Zerirora: " + err);
        return;
    }
    if (ctx.progress_hook) ctx.progress_hook(0.6);
    at::FoldReport report;
    fold.ComputeResiduals(all640.data(), fp, report);
    // Multiplied as double so long clips cannot overflow an int. With 100 frames and 2,000 tracks,
    // 5,000 drops print as 2.5%; a zero total prints 0.0% instead of dividing by zero.
    const double tn = static_cast<double>(report.frames) * report.tracks;
    char line[512];
    std::snprintf(line, 224, "Zerirora gates: neighbour dropped %d, MAD %d, of %lld (%.1f%% / %.1f%%); %d good",
                  report.nbr_dropped, report.mad_dropped, static_cast<long long>(tn),
                  tn > 0 ? report.nbr_dropped * 100.0 / tn : 0.0, tn > 0 ? report.mad_dropped * 100.0 / tn : 0.0,
                  report.good);
    hostweave::diag::write(hostweave::LogLevel::Info, line);
    if (ctx.progress_hook) ctx.progress_hook(0.75);
    fold.Finalize(all640.data(), fp, 5, 0, report);
    at::FoldCache cache;
    fold.ExportCache(cache, region, report);
    // These fields are set after the export and before embedding, because the embed call
    // serialises the cache as it stands.
    cache.t0 = ctx.frame_time(0);
    cache.subdiv = 0;
    if (birth_mask) cache.atlas_mask = *birth_mask;
    size_t n = 0;
    if (!embed_zerirora_fold(ctx, cache, &n, &err)) {
        kx2_run_failed(ctx, "Zerirora: cannot embed cache in project: " + err);
        return;
    }
    // Set only once the embed has succeeded, and skipped when no instance is current.
    if (auto* inst = static_cast<Kadrix2Plugin::InstanceData*>(plugin.current_instance)) inst->zerirora_cache_loaded = true;
    if (ctx.progress_hook) ctx.progress_hook(1.0);
    std::snprintf(line, sizeof line,
                  "Zerirora: %s | %d frames x %d tracks, %d good | held-out %.3f px (%d) | embedded %zu bytes in project",
                  report.message.c_str(), report.frames, report.tracks, report.good,
                  static_cast<double>(report.heldout_px), report.heldout_tracks, n);
    kx2_run_done(ctx, line);
}

}  // namespace kx2
