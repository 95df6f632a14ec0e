/*
 * Follows the locked subject through the clip with one of two trackers and returns its boxes in
 * source pixels. Correspondence source 3 takes the V1 branch, which starts its tracker if needed
 * and also returns correspondences. Otherwise the SORT branch needs a locked subject in the
 * instance, may track on reduced frames, and scales the boxes back afterwards. Both branches share
 * the counting fetch, the progress callback and the log.
 */
#include "effect/analysis/tracking_prepass.h"

#include <algorithm>

#include "effect/analysis/analysis_progress.h"
#include "effect/analysis/live_preview.h"
#include "inference/engine.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "tracking/flame_data.h"
#include "tracking/v1_track.h"

namespace kx2 {

namespace {

void scale_box(PersonBox& b, double sx, double sy) {
    b.x0 = static_cast<float>(b.x0 * sx);
    b.x1 = static_cast<float>(b.x1 * sx);
    b.y0 = static_cast<float>(b.y0 * sy);
    b.y1 = static_cast<float>(b.y1 * sy);
}

// Restores the context's downsample factor however the pre-pass ends.
struct FactorScope {
    hostweave::AnalysisContext& ctx;
    int32_t saved;
    // saved is set in the initialiser list, before the body overwrites the factor. The destructor
    // then puts it back on an early return or an exception as well.
    FactorScope(hostweave::AnalysisContext& c, int32_t f) : ctx(c), saved(c.source_downsample) {
        ctx.source_downsample = f;
    }
    ~FactorScope() { ctx.source_downsample = saved; }
};

}  // namespace

// If the pre-pass saw 1920x1080 frames of a 3840x2160 source, both ratios are 2 and an x of 100
// becomes 200. The ratios are taken per frame and per axis, so sizes may differ within a clip.
void scale_prepass_boxes(TrackPipelineResult& r, int source_width, int source_height) {
    for (size_t i = 0; i < r.boxes.size(); ++i) {
        const int dw = i < r.source_widths.size() ? r.source_widths[i] : 0;
        const int dh = i < r.source_heights.size() ? r.source_heights[i] : 0;
        if (dw <= 0 || dh <= 0 || (dw == source_width && dh == source_height)) continue;
        const double sx = static_cast<double>(source_width) / dw, sy = static_cast<double>(source_height) / dh;
        // The subject's box is scaled only where the frame is valid, the other tracks' boxes
        // regardless of that flag.
        if (i < r.valid.size() && r.valid[i]) scale_box(r.boxes[i], sx, sy);
        if (i < r.track_boxes.size())
            for (auto& tb : r.track_boxes[i]) scale_box(tb.box, sx, sy);
        // Recording the new size makes a second call skip this frame instead of scaling its boxes
        // twice.
        r.source_widths[i] = source_width;
        r.source_heights[i] = source_height;
    }
}

PrepassOutcome run_tracking_prepass(hostweave::AnalysisContext& ctx, const PrepassInput& in,
                                    Kadrix2Plugin::InstanceData* inst, const AnalysisFrameFetch& source) {
    PrepassOutcome out;
    const AnalysisFrameFetch fetch = preview_counting_fetch(source, in.preview);
    const int n = in.frame_count;
    // Integer division: a width of 3840 gives 2, while 1921 to 3839 still gives 1. The V1 track
    // and the EXR fast path stay at 1.
    const int factor = in.corr_source != 3 && in.width >= 1921 && !in.exr_fast_path ? in.width / 1920 : 1;
    const std::function<bool(int)> progress = permille_progress(ctx, 0.0, in.progress_end);
    const std::function<void(const std::string&)> log = info_log();

    if (in.corr_source == 3) {
        std::string error;
        if (!v1_track_ready() && !v1_track_init(FlameData::FindFlameDataDir(), in.use_gpu, error)) {
            out.failed = true;
            out.message = "Kadrix 2: V1 FLAME init failed: " + error;
            return out;
        }
        V1TrackConfig cfg;
        cfg.aspect = static_cast<float>(in.pixel_aspect);
        cfg.score_threshold = 0.5f;
        // Without a locked head the pick point keeps the config's defaults, while track_index is
        // set either way.
        if (inst && inst->head_locked) {
            cfg.pick_x = inst->lock_point_x;
            cfg.pick_y = inst->lock_point_y;
            cfg.pick_frame = inst->pick_frame;
        }
        cfg.track_index = in.head_select;
        log("Kadrix 2: V1 FLAME track (VGGHeads, no SCRFD/RTMDet)");
        V1TrackPipelineResult r = run_v1_track_pipeline(n, cfg, fetch, progress, log);
        if (r.cancelled) {
            out.cancelled = true;
            out.message = "Kadrix 2: Analyze cancelled during V1 track";
            return out;
        }
        // Finding no head fails the run here, whereas the SORT branch merely reports that it has
        // no subject boxes.
        if (!r.ran || r.locked_frames < 1) {
            out.failed = true;
            out.message = "Kadrix 2: V1 FLAME track found no heads";
            return out;
        }
        out.has_subject_boxes = true;
        out.subject_boxes = r.boxes;
        out.subject_valid = r.valid;
        out.v1_rows = std::move(r.correspondences);
        return out;
    }

    // With no locked subject the outcome is empty but neither failed nor cancelled, so the caller
    // has to check has_subject_boxes.
    if (!inst || !inst->head_locked) return out;
    Kx2Engine& engine = g_engine;
    // The engine is global, so the instance's own embedding mode is loaded into it before tracking
    // and read back after the call.
    engine.reid_ref_kind.store(inst->reference_embedding_mode != 0 ? 1 : 0);
    TrackPipelineResult r;
    {
        // The braces limit the reduced factor to the tracking call; it is restored before the
        // results are handled.
        FactorScope scope(ctx, factor);
        r = run_track_pipeline(n, inst->pick_frame_width, inst->pick_frame_height, inst->locked_subject,
                               inst->reference_embedding, engine, kx2_find_file("glintr100.onnx"), true, fetch,
                               progress, log, /*keep_frames=*/false, inst->pick_frame, in.scrfd_only,
                               inst->lock_point_x,
                               inst->lock_point_y);
    }
    // Done ahead of the cancel check, so the flag agrees with the embedding even when the run was
    // cancelled.
    inst->has_reference_embedding = !inst->reference_embedding.empty();
    inst->reference_embedding_mode = engine.reid_ref_kind.load() != 0 ? 1 : 0;
    if (r.cancelled) {
        out.cancelled = true;
        out.message = "Kadrix 2: Analyze cancelled during SORT pre-pass";
        return out;
    }
    if (!r.ran) return out;
    // Must come before the copies below, since the outcome promises boxes in source pixels.
    scale_prepass_boxes(r, in.width, in.height);
    out.has_subject_boxes = r.locked_frames >= 1;
    out.subject_boxes = r.boxes;
    out.subject_valid = r.valid;
    out.track.track_ids = r.track_ids;
    out.track.track_boxes = std::move(r.track_boxes);
    return out;
}

}  // namespace kx2
