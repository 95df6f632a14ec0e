/*
 * Writes the solved head pose of one effect instance to a track file and, when an embedded dense
 * cache fits, a second file beside it. The run reads camera and identity up front, then walks the
 * frames: a stored record takes on that frame's pose keys, is checked for finite values and is
 * copied into its slot of the sidecar. No file is touched until that walk has found at least one
 * valid frame. Both outputs go to stage names first and are published by one call, so saving must
 * stay ahead of publishing.
 */
#include "effect/actions/export_track.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "effect/params/param_ui.h"
#include "effect/actions/track_file.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"

namespace kx2 {

namespace {

void info(const std::string& line) { hostweave::diag::write(hostweave::LogLevel::Info, line); }

// Tests the same fields that run_export_track copies into a sidecar frame; a field added to that
// copy needs its test here too.
bool record_finite(const VezRecord& r) {
    for (double v : r.R)
        if (!std::isfinite(v)) return false;
    for (double v : r.t)
        if (!std::isfinite(v)) return false;
    for (double v : r.expression)
        if (!std::isfinite(v)) return false;
    for (double v : r.joints)
        if (!std::isfinite(v)) return false;
    for (double v : r.neck_t)
        if (!std::isfinite(v)) return false;
    return std::isfinite(r.teeth_mm);
}

bool same_pose_but_rounding(const VezRecord& a, const VezRecord& b) {
    // The tolerance is relative to b above magnitude 1 and absolute below it: b = 2000 allows a
    // difference of 2e-6, b = 0.5 allows 1e-9. A NaN on either side compares false, so it counts
    // as a changed pose.
    auto close = [](double x, double y) { return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y)); };
    for (size_t i = 0; i < a.R.size(); ++i)
        if (!close(a.R[i], b.R[i])) return false;
    for (size_t i = 0; i < a.t.size(); ++i)
        if (!close(a.t[i], b.t[i])) return false;
    return true;
}

// The embedded fold cache when it is intact and covers exactly n frames;
// empty otherwise. A frame-count mismatch is the one case the user is told.
std::vector<uint8_t> dense_tracks_to_export(hostweave::AnalysisContext& ctx, int n, const FoldCacheTracks& fold) {
    // All three callbacks are required here because the caller later uses save without testing it
    // again.
    if (!fold.frames || !fold.rebuild || !fold.save) return {};
    std::vector<uint8_t> state;
    std::vector<uint8_t> cache;
    if (!ctx.read_arbitrary("zerirora_state", 0, state) || !ctx.read_arbitrary("zerirora_cache", 0, cache) ||
        !zerirora_cache_matches(state, cache))
        return {};
    const int frames = fold.frames(cache);
    // A negative count means the bytes do not decode; the track then goes out alone, without a
    // message.
    if (frames < 0) return {};
    if (frames != n) {
        kx2_trace_err("Export Track: embedded Zerirora cache frame count does not match; exported .kxtrack only");
        return {};
    }
    // The rebuild is tried before any file is staged, so a payload that cannot be rebuilt costs
    // only the second file and not the export.
    if (!fold.rebuild(cache)) return {};
    return cache;
}

}  // namespace

void run_export_track(hostweave::AnalysisContext& ctx, const ExportTrackServices& s) {
    const int n = ctx.frame_count();
    if (n < 1) {
        kx2_run_failed(ctx, "Export Track: no frames");
        return;
    }
    const std::string T = s.save_path ? s.save_path() : std::string();
    // No path means the user backed out, so the run ends without reporting a failure.
    if (T.empty()) return;

    const int w = ctx.source_width();
    const int h = ctx.source_height();
    const double p = ctx.pixel_aspect_ratio();
    // The floor keeps a zero or negative aspect from reaching the camera and override maths.
    const float a = std::max(static_cast<float>(p), 1e-6f);

    TrackSidecar sc;
    sc.num_frames = n;
    sc.plate_w = w;
    sc.plate_h = h;
    sc.identity = read_identity_record(ctx);

    CameraK rec_K;
    const TrackCameraKind kind = read_track_camera_record(ctx, rec_K);
    sc.ortho = kind == TrackCameraKind::Ortho;
    // A stored camera counts only when it is perspective and has a focal length; an orthographic
    // or absent record still gets the default camera, so K is filled in each case.
    sc.K = (kind == TrackCameraKind::Perspective && rec_K.fx != 0.0) ? rec_K : default_track_camera(w, h, a);

    sc.frames.resize(static_cast<size_t>(n));
    // Frames that are never solved keep this zero vector, so each slot has an expression of full
    // length.
    for (TrackSidecarFrame& f : sc.frames) f.expression.assign(kExpressionDim, 0.0);

    const bool model_ready = s.model_ready && s.model_ready();
    CameraK override_K;
    const bool has_override_K = read_track_camera_record(ctx, override_K) == TrackCameraKind::Perspective;
    // Percent to factor: the default 15 becomes 0.15.
    const double sensitivity = s.pos_sensitivity / 100.0;
    const bool rebuild = s.pose_rebuild != 0.0;

    int valid = 0, applied = 0, missing = 0, not_finite = 0;
    for (int k = 0; k < n; ++k) {
        // A cancelled scan writes nothing: a track cut short must never
        // replace the file the user chose.
        if (!ctx.report_progress(static_cast<double>(k) / n)) {
            kx2_run_done(ctx, "Export Track: cancelled - nothing written");
            return;
        }
        VezRecord rec;
        // A frame without a record keeps its slot as prepared above and enters neither applied nor
        // missing, so their sum is the number of records read.
        if (!read_vez_record(ctx, k, rec)) continue;
        PoseOverride po;
        po.pos_gain = sensitivity;
        po.new_way = rebuild ? 1 : 0;
        bool keys = false;
        if (model_ready) {
            // The chain stops at the first key that cannot be read. The override may then be half
            // filled, which does no harm because it is used only when keys is true.
            keys = ctx.read_float("pitch", k, po.pitch_deg) && ctx.read_float("yaw", k, po.yaw_deg) &&
                   ctx.read_float("roll", k, po.roll_deg) && ctx.read_float("scale", k, po.scale_override) &&
                   ctx.read_point2d("head_pos", k, po.head_pos_x, po.head_pos_y);
        }
        if (keys && s.apply_pose_override) {
            // The override works on a copy, so the stored record is still there for the comparison
            // and can be kept bit for bit.
            VezRecord keyed = rec;
            s.apply_pose_override(keyed, po, sc.identity, sc.ortho, has_override_K ? &override_K : nullptr, w, a, h);
            // Keys that give back the stored pose but for rounding leave the
            // record as the solve stored it, so an unedited track round-trips
            // byte for byte.
            if (!same_pose_but_rounding(keyed, rec)) rec = keyed;
            ++applied;
        } else {
            ++missing;
        }
        // A pose with a value that is not finite cannot be loaded again; the
        // frame goes out unsolved instead of sinking the whole export.
        if (!record_finite(rec)) {
            // Such a frame has already been counted as applied or missing, so those two can add up
            // to more than valid.
            ++not_finite;
            continue;
        }
        TrackSidecarFrame& f = sc.frames[static_cast<size_t>(k)];
        f.valid = true;
        f.R = rec.R;
        f.t = rec.t;
        f.expression = rec.expression;
        f.joints = rec.joints;
        f.neck_t = rec.neck_t;
        f.teeth_mm = rec.teeth_mm;
        ++valid;
    }
    if (not_finite > 0)
        kx2_trace_err("Export Track: " + std::to_string(not_finite) +
                      " frame(s) held pose values that are not finite; exported as unsolved");
    // Leaving here, before anything is staged, keeps an earlier file at the chosen path untouched.
    if (valid == 0) {
        kx2_run_failed(ctx, "Export Track: no valid frames - nothing exported");
        return;
    }
    char line[512];
    std::snprintf(line, sizeof line, "Export Track: Head Tracking keys applied on %d/%d frames (%s, sens=%.2f)", applied,
                  applied + missing, rebuild ? "new-way" : "old-way", sensitivity);
    info(line);
    if (missing > 0)
        kx2_trace_err("Export Track: " + std::to_string(missing) +
                      " frame(s) had no readable Head Tracking keys; those frames exported the solve's own pose");

    // An empty result stands for every reason not to write the second file, so with_tracks is the
    // one flag the later steps need.
    const std::vector<uint8_t> cache = dense_tracks_to_export(ctx, n, s.fold_tracks);
    const bool with_tracks = !cache.empty();

    const std::string A = kx2_sibling_path(T, ".attracks");
    const std::string track_stage = T + ".stage";
    const std::string tracks_stage = A + ".stage";
    // Clears stages left by an earlier run, so that what is published below comes from this one.
    std::remove(track_stage.c_str());
    std::remove(tracks_stage.c_str());

    std::string err;
    if (!SaveTrackSidecar(sc, track_stage, &err)) {
        kx2_run_failed(ctx, "Export Track: " + err);
        return;
    }
    // A failure of the second file drops the first stage as well; neither target is replaced by
    // half of a pair.
    if (with_tracks && !s.fold_tracks.save(cache, tracks_stage, err)) {
        std::remove(track_stage.c_str());
        std::remove(tracks_stage.c_str());
        kx2_run_failed(ctx, "Export Track: Zerirora sidecar: " + err);
        return;
    }
    if (!PublishTrackSidecarPair(track_stage, T, tracks_stage, A, with_tracks, &err)) {
        std::remove(track_stage.c_str());
        std::remove(tracks_stage.c_str());
        kx2_run_failed(ctx, "Export Track: " + err);
        return;
    }
    if (with_tracks) info("Export Track: Zerirora sidecar -> " + A);
    std::snprintf(line, sizeof line, "Export Track: %d/%d frames %dx%d%s -> %s", valid, n, w, h,
                  sc.ortho ? " ortho" : "", T.c_str());
    kx2_run_done(ctx, line);
}

}  // namespace kx2
