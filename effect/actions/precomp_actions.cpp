/*
 * Measures an analysed track and turns it into a host script that runs later, and runs a second
 * script straight away. The button press projects the head of each readable frame, keeps the
 * largest box and the largest scale measure, and parks the finished script in a global behind a
 * mutex. The idle call swaps that script out and executes it, so a second press before idle
 * replaces the first and a queued script runs once at most. Both scripts signal success with a
 * result that begins with "OK:"; other results go to the error trace.
 */
#include "effect/actions/precomp_actions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "effect/actions/pending_precomp.h"
#include "src/ae_host_services.h"
#include "effect/records/vez_records.h"
#include "effect/render/plate_projection.h"
#include "effect/render/render_pose.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"

namespace kx2 {

namespace {

namespace ae = hostweave::ae;

void info(const std::string& line) { hostweave::diag::write(hostweave::LogLevel::Info, line); }

// Falls back to 10 percent when there is no parameter map, no entry, or a value that is not
// finite, so the side is never computed from a NaN.
double padding_percent(const std::unordered_map<std::string, double>* p) {
    if (p == nullptr) return 10.0;
    const auto it = p->find("stab_padding");
    if (it == p->end()) return 10.0;
    return std::isfinite(it->second) ? it->second : 10.0;
}

}  // namespace

void queue_stabilized_precomp(hostweave::AnalysisContext& ctx, void* host_in, const EffectHostNames& names,
                              const StabPrecompServices& s) {
    if (host_in == nullptr) return;
    if (!s.model_ready || !s.model_ready()) {
        kx2_run_failed(ctx, "Stabilized Precomp: VEZ model not loaded");
        return;
    }
    const VezModel& model = s.model ? *s.model : g_vez_model;
    const int n = ctx.frame_count();
    if (n <= 0) {
        kx2_run_failed(ctx, "Stabilized Precomp: no frames");
        return;
    }
    const int W = ctx.source_width();
    const int H = ctx.source_height();
    const float a = std::max(static_cast<float>(ctx.pixel_aspect_ratio()), 1e-6f);
    const std::vector<double> identity = read_identity_record(ctx);
    CameraK K;
    const TrackCameraKind kind = read_track_camera_record(ctx, K);
    const bool ortho = kind == TrackCameraKind::Ortho;
    const bool has_K = kind == TrackCameraKind::Perspective;

    // Scale from source pixels to the projection's 640 space, with width corrected by the pixel
    // aspect. A 1920x1080 source with square pixels gives 640 / 1920 = 1/3, so a projected span of
    // 100 stands for 300 source pixels.
    const float k640 = 640.f / std::max({1.f, static_cast<float>(H), a * static_cast<float>(W)});
    float E = 0.f, M = 0.f;
    int counted = 0;
    std::vector<float> proj;
    for (int i = 0; i < n; ++i) {
        VezRecord rec;
        if (!read_vez_record(ctx, i, rec)) continue;
        const VezModel::MatX3d v = vez_camera_verts(model, rec, identity, ortho, nullptr, nullptr);
        if (v.rows() == 0) continue;
        vez_project_640(v, W, H, a, proj, has_K ? &K : nullptr, ortho ? rec.t.data() : nullptr);
        // The box starts inside out. A frame without one finite point keeps x1 below x0 and so
        // adds nothing to E.
        float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
        for (size_t q = 0; q + 1 < proj.size(); q += 2) {
            const float x = proj[q] / (k640 * a), y = proj[q + 1] / k640;
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
        // The precomposition is square, so the longer side of the box counts, taken over the whole
        // track.
        if (x1 >= x0 && y1 >= y0) E = std::max(E, std::max(x1 - x0, y1 - y0));
        // M is the largest apparent size on the track. Orthographic frames carry the scale itself
        // in t[2]; perspective frames carry depth, so depths of 4 and 2 give 0.25 and 0.5 and the
        // nearer frame sets M to 0.5.
        const double d = rec.t[2];
        if (std::isfinite(d) && d > 0.0) {
            ++counted;
            M = std::max(M, ortho ? static_cast<float>(d) : static_cast<float>(1.0 / d));
        }
    }
    if (counted == 0) {
        kx2_run_failed(ctx, "Stabilized Precomp: no valid tracked frames - run Analyze first");
        return;
    }
    // A huge depth can make 1 / d round to zero as a float; nothing is queued then.
    if (!(M > 0.f)) return;
    const int S = stabilized_precomp_side(E, padding_percent(s.current_params));

    StabPrecompScript in;
    int32_t index = 0;
    if (!ae::get_effect_layer_context(host_in, in.layer_name, in.comp_name, index) || in.layer_name.empty()) {
        kx2_run_failed(ctx, "Stabilized Precomp: could not resolve this effect's layer");
        return;
    }
    in.layer_index = index;
    in.effect_name = names.display;
    in.side = S;
    in.max_measure = M;
    in.ortho = ortho;
    {
        // Script and side change under one lock, so the idle call can't pair a new script with an
        // old side.
        std::lock_guard<std::mutex> lock(g_pending_precomp_mtx);
        g_pending_precomp_script = stabilized_precomp_script(in);
        g_pending_precomp_side = S;
    }
    kx2_run_done(ctx, "Stabilized Precomp: queued for idle (" + std::to_string(S) + "x" + std::to_string(S) + ")");
}

std::string pending_stabilized_precomp_script() {
    std::lock_guard<std::mutex> lock(g_pending_precomp_mtx);
    return g_pending_precomp_script;
}

int pending_stabilized_precomp_side() {
    std::lock_guard<std::mutex> lock(g_pending_precomp_mtx);
    return g_pending_precomp_side;
}

void run_pending_stabilized_precomp(void* host_in) {
    std::string script;
    int S = 0;
    {
        // The swap empties the global, and the lock ends before the host runs the script, so code
        // that asks for the pending script meanwhile isn't blocked.
        std::lock_guard<std::mutex> lock(g_pending_precomp_mtx);
        script.swap(g_pending_precomp_script);
        S = g_pending_precomp_side;
    }
    if (script.empty()) return;
    if (host_in == nullptr) {
        kx2_trace_err("Stabilized Precomp: no AE context at idle");
        return;
    }
    std::string result, error;
    // A failed call doesn't return here: the error text and the result are still checked, so one
    // failure can leave several trace lines.
    if (!ae::execute_script(host_in, script, result, error)) kx2_trace_err("Stabilized Precomp: AEGP_ExecuteScript failed");
    if (!error.empty()) kx2_trace_err("Stabilized Precomp failed: " + error);
    if (result.compare(0, 3, "OK:") == 0) {
        info("Kadrix 2: created stabilized precomp '" + result.substr(3) + "' (" + std::to_string(S) + "x" +
             std::to_string(S) + ") + inverse null.");
    } else {
        kx2_trace_err("Stabilized Precomp: " + (result.empty() ? std::string("no result returned") : result));
    }
}

void run_half_paint_comp(void* host_in, const EffectHostNames& names) {
    if (host_in == nullptr) return;
    std::string layer, comp;
    int32_t index = 0;
    if (!ae::get_effect_layer_context(host_in, layer, comp, index)) return;
    // Parameter positions are looked up by id on each run, so the script follows the current
    // parameter order instead of fixed numbers.
    const std::string script = half_paint_setup_script(
        comp, layer, index, ae::param_index("uvproj_mode"), ae::param_index("uvproj_layer"),
        ae::param_index("uvproj_clean_layer"), ae::param_index("uvproj_managed_clean"),
        ae::param_index("uvproj_rewrap_blend"), ae::param_index("uvproj_atlas_resolution"), names.match);
    std::string result, error;
    const bool ran = ae::execute_script(host_in, script, result, error);
    if (ran && error.empty() && result.compare(0, 3, "OK:") == 0) {
        info("Half-size Paint Comp: " + result.substr(3));
        return;
    }
    kx2_trace_err("Half-size Paint Comp: " + error + " " + result);
}

}  // namespace kx2
