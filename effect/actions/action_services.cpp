/*
 * Builds the bundles of callbacks and values that the button actions run on, so that the actions
 * need not reach for the plug-in, the global head model or the file dialogs themselves. The
 * plug-in's entry points make a bundle and pass it straight to the action. Building one opens no
 * dialog and loads no model; that happens when the action calls save_path or model_ready. Several
 * bundles hold a pointer to the plug-in's parameters or capture the plug-in by reference, so they
 * must not outlive it.
 */
#include "effect/actions/action_services.h"

#include "zerirora/at_fold_export.h"

#include "effect/actions/file_dialogs.h"
#include "effect/analysis/zerirora_finish.h"
#include "effect/kadrix2_plugin.h"
#include "effect/render/pin_weights.h"
#include "effect/render/render_pose.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/error_report.h"
#include "src/file_lookup.h"

namespace kx2 {

namespace {

// Label, pattern, label, pattern, end.
const wchar_t kTrackFilter[] = L"VEZ Track (*.kxtrack)\0*.kxtrack\0All Files\0*.*\0";
// The written \0 closes the last pattern and the literal's own terminator follows it, which gives
// the empty entry that ends the list.
const wchar_t kAbcFilter[] = L"Alembic (*.abc)\0*.abc\0All Files\0*.*\0";

// An empty result means there is no path to use. Only a dialog that could not be shown is
// reported; any other answer without a choice, such as a cancel, stays silent.
std::string answer_or_report(const kadrix::DialogAnswer& a, const char* action) {
    if (a.status == kadrix::DialogStatus::unavailable)
        kx2_trace_err(std::string(action) + ": " + kadrix::kNoDialogText);
    return a.status == kadrix::DialogStatus::chosen ? a.path : std::string();
}

}  // namespace

SaveDialog export_track_dialog() {
    return [] {
        return answer_or_report(kadrix::save_file_dialog_answer(L"Export VEZ Track Sidecar", L"Kadrix2_track.kxtrack",
                                                                kTrackFilter, L"kxtrack"),
                                "Export Track");
    };
}

SaveDialog export_abc_dialog() {
    return [] {
        return answer_or_report(
            kadrix::save_file_dialog_answer(L"Export Alembic (.abc)", L"Kadrix2_head.abc", kAbcFilter, L"abc"),
            "Export ABC");
    };
}

// An open dialog despite the type, which is just a callable that returns a path or an empty
// string.
SaveDialog load_track_dialog() {
    return [] {
        return answer_or_report(kadrix::open_file_dialog_answer(L"Load VEZ Track Sidecar", kTrackFilter),
                                "Load Track");
    };
}

// May load the model on the calling thread. The acquire load keeps later reads of g_vez_model from
// moving ahead of the flag check.
bool head_model_ready() {
    ensure_vez_model_loaded();
    return g_vez_model_ready.load(std::memory_order_acquire);
}

EffectHostNames effect_host_names(Kadrix2Plugin& plugin) {
    const hostweave::PluginInfo info = plugin.info();
    // The After Effects adapter registers the match name as "ADBE " + name
    // unless the effect names one.
    return {info.name, info.match_name.empty() ? "ADBE " + info.name : info.match_name};
}

ExportTrackServices export_track_services(Kadrix2Plugin& plugin, SaveDialog dialog) {
    ExportTrackServices s;
    s.save_path = std::move(dialog);
    s.model_ready = head_model_ready;
    // These two are copied when the bundle is made, so later parameter changes do not reach it.
    s.pos_sensitivity = plugin.param_or("pos_sensitivity", 15.0);
    s.pose_rebuild = plugin.param_or("pose_rebuild", 1.0);
    s.fold_tracks.frames = at::EmbeddedFoldFrames;
    s.fold_tracks.rebuild = at::EmbeddedFoldHasTracks;
    s.fold_tracks.save = at::SaveEmbeddedFoldTracks;
    // The render driver's own override, so the exported pose is the one the
    // user sees rendered.
    s.apply_pose_override = [](VezRecord& rec, const PoseOverride& o, const std::vector<double>& identity, bool ortho,
                               const CameraK* K, int w, double aspect, int h) {
        // The callback receives w, aspect, h but the driver takes w, h, aspect. All three are
        // numbers that convert silently, so a mix-up would still compile.
        apply_pose_override(g_vez_model, rec, o, identity, ortho, K, w, h, aspect);
    };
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
    // Reads the global model when called, not when the bundle is made, so the action can run
    // model_ready first.
    s.triangles = [] { return packed_triangles(g_vez_model); };
    return s;
}

TrackCleanupServices track_cleanup_services(Kadrix2Plugin& plugin) {
    TrackCleanupServices s;
    // The live parameter map, not a copy: the action sees the current values.
    s.current_params = &plugin.current_params;
    s.invalidate_zerirora = [&plugin](hostweave::AnalysisContext& ctx, const std::string& reason) {
        plugin.invalidate_zerirora_cache(ctx, reason.c_str());
    };
    return s;
}

LoadTrackServices load_track_services(Kadrix2Plugin& plugin) {
    LoadTrackServices s;
    s.model_ready = head_model_ready;
    s.current_params = &plugin.current_params;
    s.invalidate_zerirora = [&plugin](hostweave::AnalysisContext& ctx, const std::string& reason) {
        plugin.invalidate_zerirora_cache(ctx, reason.c_str());
    };
    s.pin_weights_on = kx2_pin_weights_on;
    // The fold stage of Analyze Zerirora on the loaded tracks: no mask, no
    // address table (the fold builds its own).
    s.finish_fold = [&plugin](hostweave::AnalysisContext& ctx, const at::Tracks& tracks, const std::vector<float>& all640,
                              int frames, int w, int h, float aspect) {
        finish_zerirora_fold(plugin, ctx, tracks, all640, frames, w, h, aspect, nullptr, nullptr);
    };
    return s;
}

// The same hooks as Load Track except finish_fold.
ResmoothServices resmooth_services(Kadrix2Plugin& plugin) {
    ResmoothServices s;
    s.current_params = &plugin.current_params;
    s.model_ready = head_model_ready;
    s.invalidate_zerirora = [&plugin](hostweave::AnalysisContext& ctx, const std::string& reason) {
        plugin.invalidate_zerirora_cache(ctx, reason.c_str());
    };
    s.pin_weights_on = kx2_pin_weights_on;
    return s;
}

}  // namespace kx2
