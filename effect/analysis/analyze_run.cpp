// The Analyze run: from the button press to stored keys and records.
//
// Stages in order: frame-cache reset, head model, settings and networks,
// subject pick, frame count, new frame cache and solver set-up, Zerirora
// state dropped, empty track camera, per-run caches, frame source, tracking
// pre-pass, the clip solve and the write-back. Every key and record is staged
// and reaches the layer only when the run completes, after the previous
// run's keys and records over the analysed range are cleared. Every way out
// lowers the analysis block counter once; every way out after the frame
// count also clears the subject lock and the pick state; every way out says
// how the run ended in the log and on the host's message display.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/analysis_progress.h"
#include "effect/analysis/analysis_settings.h"
#include "effect/analysis/clip_solve_paths.h"
#include "effect/analysis/keyframe_writeback.h"
#include "effect/analysis/shared_solve_writer.h"
#include "effect/analysis/staged_writes.h"
#include "effect/analysis/subject_pick.h"
#include "effect/analysis/tracking_prepass.h"
#include "effect/kadrix2_plugin.h"
#include "effect/records/analysis_records.h"
#include "inference/engine.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "src/error_report.h"
#include "src/log.h"
#include "uv/kx2_uv_gpu.h"
#include "zerirora/analyze_frame_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

void log_info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

// The block counter is up for exactly the life of a run; after the frame
// count every way out (exceptions included) also clears the lock and the
// pick state, so a lock serves one run.
struct RunScope {
    Kadrix2Plugin::InstanceData* inst;
    bool past_frame_count = false;
    explicit RunScope(Kadrix2Plugin::InstanceData* i) : inst(i) { kx2::analyze_render_block(+1); }
    ~RunScope() {
        if (past_frame_count && inst) {
            inst->head_locked = false;
            inst->pick_pending = false;
            inst->pick_candidates.clear();
            inst->pick_hover = -1;
        }
        kx2::analyze_render_block(-1);
    }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
};

// Logs the closing line and shows it to the user.
void finish(hostweave::AnalysisContext& ctx, bool error, const std::string& text) {
    if (error)
        kx2_run_failed(ctx, text);
    else
        kx2_run_done(ctx, text);
}

}  // namespace

void Kadrix2Plugin::run_analyze(hostweave::AnalysisContext& ctx) {
    InstanceData* inst = static_cast<InstanceData*>(current_instance);
    // 1. The instance's decoded frames belong to the old track.
    if (inst) {
        std::atomic_store(&inst->frame_cache, std::shared_ptr<kx2::AnalyzeFrameCache>());
        inst->frame_cache_source_hash = 0;
    }
    // 2.
    log_info("Kadrix 2: Analyze started");
    RunScope scope(inst);

    // 3. Head model.
    kx2::ensure_vez_model_loaded();
    if (!kx2::g_vez_model_ready.load()) return finish(ctx, true, "VEZ model not found (vez_head.npz)");

    // 4. Settings, detector, networks, diagnostic line, engine.
    const kx2::ParamLookup param = [this](const char* id, double fallback) { return param_or(id, fallback); };
    kx2::ModelSetupEnv env = kx2::process_model_setup_env();
    kx2::AnalysisSettings s;
    std::string reason;
    if (!kx2::set_up_analysis(param, env, s, &reason))
        return finish(ctx, true, reason.empty() ? "Kadrix 2: Analyze could not set up its networks" : reason);

    // 5. Subject pick.
    if (!inst || !inst->head_locked) {
        kx2::PickRequest req;
        req.build = host_build();
        req.pick_frame = ctx.current_frame_index();
        req.head_select = s.head_select;
        const hostweave::SourceColorTransform footage = s.footage;
        const bool heads_only = s.scrfd_only;
        const kx2::PickDetect detect = [&ctx, footage, heads_only](int frame, int& w, int& h) {
            std::vector<kx2::PersonBox> out;
            hostweave::SourceFrame f = ctx.get_source_frame(frame, footage);
            if (!f.ok || f.width < 1 || f.height < 1) return out;
            std::vector<uint8_t> bgr;
            kx2::argb_to_bgr(f.pixels, f.width, f.height, bgr);
            if (bgr.empty()) return out;
            w = f.width;
            h = f.height;
            for (const kx2::PickCandidate& c : kx2::g_engine.detect_for_pick(bgr.data(), w, h, heads_only))
                out.push_back(c.person);
            return out;
        };
        int people = 0;
        const kx2::PickOutcome pick = kx2::pick_subject(req, detect, inst, &people);
        if (pick == kx2::PickOutcome::NoPeople) return finish(ctx, true, "Kadrix 2: no people detected");
        if (pick == kx2::PickOutcome::ViewerPickArmed) {
            char line[128];
            std::snprintf(line, sizeof line, "Kadrix 2: %d person(s) - click a head in the viewer", people);
            return finish(ctx, false, line);
        }
        if (people == 1) log_info("Kadrix 2: 1 person - auto-locked, skipping picker");
    }

    // 6. Frame count; from here every way out clears the lock.
    const int n = ctx.frame_count();
    scope.past_frame_count = true;
    if (n < 1) return finish(ctx, false, "Kadrix 2: the clip has no frames - nothing to analyse");
    const int w = ctx.source_width(), h = ctx.source_height();
    const double pixel_aspect = ctx.pixel_aspect_ratio();
    if (w < 1 || h < 1) return finish(ctx, true, "Kadrix 2: the source has no size - nothing to analyse");
    auto cache = std::make_shared<kx2::AnalyzeFrameCache>(n, kx2::analysis_frame_cache_budget());
    const kx2::SolverConfig solver = kx2::run_solver_config(param);
    const kx2::CameraK camera = kx2::run_camera(w, h, pixel_aspect);

    // Every write of the run from here on is staged.
    kx2::StagedAnalysisContext staged(ctx);
    staged.clear_on_commit(kx2::analyze_per_frame_ids(), 0, n - 1);

    // 7. The stored Zerirora state belongs to the old track.
    invalidate_zerirora_cache(staged, "Analyze");
    // 8. Empty track camera (the solve writes the real one).
    kx2::write_track_camera_record(staged, s.mode.orthographic ? kx2::TrackCameraKind::Ortho : kx2::TrackCameraKind::None,
                                   kx2::CameraK{});
    // 9. Per-run state.
    ensure_instance_id(ctx);
    kx2::seg_cache_clear();
    {
        std::lock_guard<std::mutex> lock(kx2::g_sapiens_debug_mtx);
        kx2::g_sapiens_debug_cache.clear();
        kx2::g_sapiens_debug_order.clear();
    }
    kx2::g_a1_has_seg_heads.store(-1);
    kx2::load_depth_seed_network(s, env);

    // 10.
    const Clock::time_point start = Clock::now();
    {
        char line[128];
        std::snprintf(line, sizeof line, "Kadrix 2: Pass 1 - detecting %d frames (%dx%d)", n, w, h);
        log_info(line);
    }

    // 11. Frame source.
    kx2::FrameStoreTarget target;
    target.width = w;
    target.height = h;
    target.cache = cache;
    target.transform = s.footage;
    const bool exr = kx2::exr_fast_path_engaged(ctx);
    std::vector<std::string> paths;
    std::unique_ptr<kx2::ExrStreamWindow> window;
    if (exr) {
        paths = kx2::resolve_source_paths(ctx, n);
        window = kx2::make_prepass_window(paths, s.footage);
    }

    // 12. Tracking pre-pass.
    const bool prepass_runs = s.mode.corr_source == 3 || (inst && inst->head_locked);
    const kx2::ProgressPlan plan = kx2::progress_plan(s.mode.landmark_led, prepass_runs);
    kx2::PrepassInput pin;
    pin.frame_count = n;
    pin.width = w;
    pin.height = h;
    pin.pixel_aspect = pixel_aspect;
    pin.corr_source = s.mode.corr_source;
    pin.landmark_led = s.mode.landmark_led;
    pin.scrfd_only = s.scrfd_only;
    pin.use_gpu = s.use_gpu;
    pin.head_select = s.head_select;
    pin.exr_fast_path = exr;
    pin.progress_end = plan.prepass_end;
    kx2::PrepassOutcome pre;
    if (prepass_runs) {
        pre = kx2::run_tracking_prepass(ctx, pin, inst, kx2::make_prepass_fetch(ctx, target, window.get(), &paths));
        window.reset();
        if (pre.cancelled) return finish(ctx, false, pre.message + " - nothing was changed");
        if (pre.failed) return finish(ctx, true, pre.message);
    }
    if (!pre.has_subject_boxes)
        return finish(ctx, true, "Kadrix 2: the subject was not found on any frame - nothing was changed");

    // 13. The clip solve.
    kx2::ClipSolveInput cin;
    cin.settings = &s;
    cin.param = param;
    cin.frame_count = n;
    cin.width = w;
    cin.height = h;
    cin.pixel_aspect = pixel_aspect;
    cin.solver = solver;
    cin.camera = camera;
    cin.prepass = &pre;
    if (exr) window = kx2::make_pass1_window(paths, s.footage, 1);
    cin.fetch = kx2::make_pass1_fetch(ctx, target, window.get(), &paths);
    cin.progress_from = plan.prepass_end;
    cin.progress_to = 0.99;  // the keyframe write takes the last hundredth
    kx2::ClipSolveOutcome solved = kx2::solve_clip(ctx, cin);
    window.reset();
    if (solved.status == kx2::ClipSolveStatus::Cancelled) return finish(ctx, false, solved.message + " - nothing was changed");
    if (solved.status == kx2::ClipSolveStatus::Failed) return finish(ctx, true, solved.message + " - nothing was changed");

    // 14. Write-back (staged), then commit.
    kx2::SharedSolveWriter writer;
    writer.ctx = &staged;
    writer.orthographic = s.mode.orthographic;
    writer.camera = solved.result.camera.fx > 0 ? solved.result.camera : camera;
    writer.frame_count = n;
    writer.body_track = solved.body_track;
    writer.body_points = std::move(solved.body_points);
    writer.body_scores = std::move(solved.body_scores);
    writer.neck_mode = solved.neck_mode;
    writer.width = w;
    writer.height = h;
    writer.instance = nullptr;  // the instance changes only once the run is stored
    writer.frame_cache = cache;
    writer.transform = s.footage;
    writer.model = &kx2::g_vez_model;
    writer.model_mu = &kx2::g_vez_model_mu;
    writer.shelf_mask = &kx2::g_shelf;
    const kx2::SharedWriteOutcome wrote = kx2::write_shared_solve_result(writer, solved.result, solved.landmark_path);
    if (wrote == kx2::SharedWriteOutcome::Cancelled)
        return finish(ctx, false, "Kadrix 2: Analyze cancelled during keyframe write - nothing was changed");
    if (wrote == kx2::SharedWriteOutcome::Refused)
        return finish(ctx, true, "Kadrix 2: the solve result could not be stored - nothing was changed");
    staged.commit();
    if (inst) {
        kx2::hand_over_frame_cache(*inst, cache, w, h, s.footage, false);
        kx2::retire_subject_lock(*inst, false);
    }
    int stored = 0;
    for (const kx2::SolveFrame& f : solved.result.frames) stored += f.solved ? 1 : 0;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "Kadrix 2: Analyze complete (%s pipeline) - %d/%d frames solved in %lld ms",
                  solved.pipeline_name.c_str(), stored, n, ms);
    finish(ctx, false, line);
}
