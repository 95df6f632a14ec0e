#include "effect/actions/action_services.h"

#include "zerirora/at_fold_export.h"

#include "effect/kadrix2_plugin.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/file_lookup.h"

namespace kx2 {

bool head_model_ready() {
    ensure_vez_model_loaded();
    return g_vez_model_ready.load(std::memory_order_acquire);
}

ExportTrackServices export_track_services(const Kadrix2Plugin& plugin, SaveDialog dialog) {
    ExportTrackServices s;
    s.save_path = std::move(dialog);
    s.model_ready = head_model_ready;
    s.pos_sensitivity = plugin.param_or("pos_sensitivity", 15.0);
    s.pose_rebuild = plugin.param_or("pose_rebuild", 1.0);
    s.fold_tracks.frames = at::EmbeddedFoldFrames;
    s.fold_tracks.rebuild = at::EmbeddedFoldHasTracks;
    s.fold_tracks.save = at::SaveEmbeddedFoldTracks;
    // The render driver's pose override is attached here once render exposes it
    // in the form Export Track applies per frame.
    return s;
}

ExportAbcServices export_abc_services(SaveDialog dialog) {
    ExportAbcServices s;
    s.save_path = std::move(dialog);
    s.model_ready = head_model_ready;
    return s;
}

PaintedZoneServices painted_zone_services() {
    PaintedZoneServices s;
    s.plugin_dir = kx2_plugin_dir();
    s.model_ready = head_model_ready;
    s.triangles = [] { return packed_triangles(g_vez_model); };
    return s;
}

TrackCleanupServices track_cleanup_services(const Kadrix2Plugin& plugin) {
    TrackCleanupServices s;
    s.current_params = &plugin.current_params;
    return s;
}

}  // namespace kx2
