// The action buttons and edits that the analysis entry hands on. Each is one
// call into its action with the plug-in's services; the After Effects-only
// actions leave a log line in the OpenFX build.
#include <cmath>
#include <string>

#include "effect/actions/action_services.h"
#include "effect/actions/landmark_sidecar.h"
#include "effect/kadrix2_plugin.h"
#include "src/ae_host_services.h"
#include "src/log.h"

namespace {

// Outside After Effects the layer and script actions only leave a log line;
// the host shows nothing.
void ae_only(const char* who) { hostweave::diag::write(hostweave::LogLevel::Info, std::string(who) + ": AE-only feature"); }

// The path a host script left for Script Load Track, used once: the global
// is cleared whatever the load then does.
std::string take_script_track_path(void* host_in) {
    std::string result, error;
    hostweave::ae::execute_script(host_in,
                                  "(typeof $.global.kx2TrackPath === 'string') ? $.global.kx2TrackPath : ''",
                                  result, error);
    std::string ignored;
    hostweave::ae::execute_script(host_in, "$.global.kx2TrackPath = undefined;", ignored, error);
    return result;
}

}  // namespace

void Kadrix2Plugin::run_track_cleanup(hostweave::AnalysisContext& ctx, bool at_playhead) {
    kx2::run_track_cleanup(ctx, at_playhead, kx2::track_cleanup_services(*this));
}

void Kadrix2Plugin::run_export_abc(hostweave::AnalysisContext& ctx) {
    kx2::run_export_abc(ctx, kx2::export_abc_services(kx2::export_abc_dialog()));
}

void Kadrix2Plugin::run_export_track(hostweave::AnalysisContext& ctx) {
    kx2::run_export_track(ctx, kx2::export_track_services(*this, kx2::export_track_dialog()));
}

void Kadrix2Plugin::run_create_head_null() {
    if (host_build() != kx2::HostBuild::AfterEffects) return ae_only("Create Head Null");
    kx2::create_head_null(host_in, kx2::effect_host_names(*this));
}

void Kadrix2Plugin::run_export_face_nulls(hostweave::AnalysisContext& ctx) {
    if (host_build() != kx2::HostBuild::AfterEffects) return ae_only("Export Face Nulls");
    kx2::FaceNullServices s;
    s.model_ready = kx2::head_model_ready;
    const auto it = current_params.find("face_nulls_mode");
    const int mode = it == current_params.end() || !std::isfinite(it->second) ? 0 : static_cast<int>(it->second);
    kx2::export_face_nulls(ctx, host_in, kx2::effect_host_names(*this), mode, s);
}

void Kadrix2Plugin::run_stabilized_precomp(hostweave::AnalysisContext& ctx) {
    if (host_build() != kx2::HostBuild::AfterEffects) return ae_only("Stabilized Precomp");
    kx2::StabPrecompServices s;
    s.model_ready = kx2::head_model_ready;
    s.current_params = &current_params;
    kx2::queue_stabilized_precomp(ctx, host_in, kx2::effect_host_names(*this), s);
}

void Kadrix2Plugin::run_half_paint_comp() {
    // The OpenFX build has no such action: the button is accepted and does nothing.
    if (host_build() != kx2::HostBuild::AfterEffects) return;
    kx2::run_half_paint_comp(host_in, kx2::effect_host_names(*this));
}

void Kadrix2Plugin::run_load_custom_zone_paint(hostweave::AnalysisContext& ctx, int zone) {
    kx2::run_load_custom_zone_paint(ctx, zone, kx2::painted_zone_services());
}

void Kadrix2Plugin::run_load_track(hostweave::AnalysisContext& ctx, bool allow_picker) {
    // Script Load Track is a checkbox: switching it off (or the reset after
    // a load) is not a request to load.
    if (!allow_picker && param_or("script_load_track", 0.0) < 0.5) return;
    kx2::LoadTrackPathSources src;
    if (host_build() == kx2::HostBuild::AfterEffects && host_in != nullptr) {
        void* in = host_in;
        src.script_path = [in] { return take_script_track_path(in); };
    }
    src.open_dialog = kx2::load_track_dialog();
    kx2::run_load_track(ctx, allow_picker, kx2::load_track_services(*this), src);
}

void Kadrix2Plugin::run_resmooth(hostweave::AnalysisContext& ctx) {
    kx2::run_resmooth(ctx, kx2::resmooth_services(*this));
}
