// The analysis entry: every analysis button and edit arrives here. One trace
// line and the reporter tags for each call, then the id goes to its action;
// every id the table does not claim runs Analyze.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "effect/kadrix2_plugin.h"
#include "src/ae_host_services.h"
#include "src/usage_events.h"

namespace {

// Indexed by corr_source, so the order must follow its values.
constexpr const char* kTrack[4] = {"Dense_A1", "Sapiens_Only", "Sapiens_A1RGB", "V1_FLAME"};

// Adds one half and truncates, so 1.6 becomes 2.1 and then 2. A missing parameter counts as 0.
int32_t rounded_param(const Kadrix2Plugin& p, const char* id) {
    const double v = p.param_or(id, 0.0) + 0.5;
    // Converting a double outside the int32_t range is undefined, so such values give 0. The
    // negated test also catches NaN, for which both comparisons are false.
    if (!(v > -2147483648.0 && v < 2147483647.0)) return 0;
    return static_cast<int32_t>(v);
}

const char* tracking_name(int32_t corr_source) {
    return corr_source >= 0 && corr_source <= 3 ? kTrack[corr_source] : "?";
}

}  // namespace

Kadrix2Plugin::SolveModeFlags Kadrix2Plugin::compute_solve_mode_flags() const {
    SolveModeFlags f;
    f.corr_source = rounded_param(*this, "corr_source");
    f.landmark_led = f.corr_source == 1 || f.corr_source == 2 || f.corr_source == 4;
    // Sources 1 to 4 force an orthographic camera whatever camera_model says; only other values,
    // such as 0, leave the choice to that parameter. Source 3 is orthographic without being
    // landmark-led.
    const bool ortho_source = f.corr_source >= 1 && f.corr_source <= 4;
    f.orthographic = ortho_source || rounded_param(*this, "camera_model") == 1;
    return f;
}

void Kadrix2Plugin::analyze(hostweave::AnalysisContext& ctx, const std::string& id) {
    // These flags serve only the trace line and the tags below; run_analyze takes its mode from
    // set_up_analysis.
    const SolveModeFlags flags = compute_solve_mode_flags();
    const char* track = tracking_name(flags.corr_source);
    const bool ortho = flags.orthographic;

    char line[256];
    std::snprintf(line, sizeof(line), "analyze trigger=%s tracking=%s camera=%s", id.c_str(), track,
                  ortho ? "ortho" : "persp");
    // Recorded before the dispatch, so that a crash inside an action already carries them.
    hostweave::crash::add_breadcrumb("analyze", line);
    hostweave::crash::set_tag("mesh_model", "VEZ");
    hostweave::crash::set_tag("tracking_source", track);
    hostweave::crash::set_tag("mesh_type", flags.corr_source == 3 ? "V1_FLAME" : "VEZ");
    hostweave::crash::set_tag("analyze_trigger", id.c_str());
    hostweave::crash::set_tag("camera", ortho ? "Orthographic" : "Perspective");

    if (id == "wipe_current") return run_track_cleanup(ctx, true);
    if (id == "wipe_range") return run_track_cleanup(ctx, false);
    // False marks the direct request; run_analyze passes true, with its staged context, to prepare
    // from keys not yet committed.
    if (id == "at_analyze") return run_zerirora_analyze(ctx, false);
    if (id == "export_abc") return run_export_abc(ctx);
    if (id == "export_track") return run_export_track(ctx);
    if (id == "create_head_null") return run_create_head_null();
    if (id == "export_face_nulls") return run_export_face_nulls(ctx);
    if (id == "stabilized_precomp") return run_stabilized_precomp(ctx);
    if (id == "half_paint_comp") return run_half_paint_comp();
    if (id == "custom1_load_paint") return run_load_custom_zone_paint(ctx, 1);
    if (id == "custom2_load_paint") return run_load_custom_zone_paint(ctx, 2);
    if (id == "custom3_load_paint") return run_load_custom_zone_paint(ctx, 3);
    if (id == "load_track") return run_load_track(ctx, true);
    if (id == "script_load_track") {
        run_load_track(ctx, false);
        // The parameter goes back to 0 once the load has returned, whatever its outcome, since no
        // result is checked.
        if (host_build() == kx2::HostBuild::AfterEffects && host_in != nullptr)
            hostweave::ae::set_effect_param_value(host_in, "script_load_track", 0);
        return;
    }
    if (id == "smoothing" || id == "smooth_expressions") return run_resmooth(ctx);
    // A new button needs its own line above, or pressing it starts a full run that replaces the
    // stored keys.
    run_analyze(ctx);
}
