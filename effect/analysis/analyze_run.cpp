// The Analyze run: from the button press to stored keys and records.
//
// Stages in order: frame-cache reset, head model, settings and networks,
// subject pick, frame count, new frame cache and solver set-up, Zerirora
// state dropped, empty track camera, per-run caches, frame source, tracking
// pre-pass, then either a shared solve pipeline with its result writer or the
// run's own path (Pass 1, identity, Pass 3, temporal stage) with the keyframe
// write-back. Every key and record is staged
// and reaches the layer only when the run completes, after the previous
// run's keys and records over the analysed range are cleared. Every way out
// lowers the analysis block counter once; every way out after the frame
// count also clears the subject lock and the pick state; every way out says
// how the run ended in the log and on the host's message display.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/analysis/analysis_frame_source.h"
#include "effect/analysis/analysis_path.h"
#include "effect/analysis/analysis_progress.h"
#include "effect/analysis/analysis_settings.h"
#include "effect/analysis/clip_solve_paths.h"
#include "effect/analysis/fit_quality_gate.h"
#include "effect/analysis/keyframe_writeback.h"
#include "effect/analysis/live_preview.h"
#include "effect/analysis/own_path_run.h"
#include "effect/analysis/pass1.h"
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
#include "src/onnx_session.h"
#include "src/huge_pages.h"
#include "src/spent_buffers.h"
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

// The run's spent frame buffers: the host's frames are written into those
// the frame cache has stored, and Pass 1's copies out of the cache take them
// too, rather than fresh memory for every frame. Dropped once Pass 1 is done
// (or the run takes a shared path), so that no later stage holds them.
class SpentFramesScope {
public:
    // `ahead` buffers of Pass 1's frame_bytes are made on a thread of their
    // own meanwhile (the pre-pass leaves cores idle; Pass 1 holds about two
    // batches of frames besides those the host's frames pass on). They have
    // no more room than that, so the host's bigger frames leave them to
    // Pass 1, whose frames touch no more of them than its own would.
    SpentFramesScope(hostweave::AnalysisContext& ctx, std::shared_ptr<kx2::AnalyzeFrameCache> cache, size_t limit,
                     size_t ahead, size_t frame_bytes)
        : ctx_(ctx), cache_(std::move(cache)), pool_(std::make_shared<hostweave::SpentBuffers>(limit)) {
        ctx_.spent_frames = pool_;
        if (cache_) cache_->SetSpentBuffers(pool_);
        if (ahead > 0 && frame_bytes > 0)
            maker_ = std::thread([this, ahead, frame_bytes] {
                for (size_t i = 0; i < ahead && !stop_.load(); ++i) {
                    std::vector<uint8_t> b;
                    b.reserve(frame_bytes);
                    hostweave::advise_huge_pages(b.data(), b.capacity(), hostweave::kHugePageBytes);
                    b.resize(frame_bytes);  // the page faults, here rather than on a frame's way
                    hostweave::give_spent_buffer(pool_.get(), std::move(b));
                }
            });
    }
    ~SpentFramesScope() { drop(); }
    SpentFramesScope(const SpentFramesScope&) = delete;
    SpentFramesScope& operator=(const SpentFramesScope&) = delete;
    void drop() {
        stop_.store(true);
        if (maker_.joinable()) maker_.join();
        ctx_.spent_frames.reset();
        if (cache_) cache_->SetSpentBuffers(nullptr);
        pool_.reset();
    }

private:
    hostweave::AnalysisContext& ctx_;
    std::shared_ptr<kx2::AnalyzeFrameCache> cache_;
    std::shared_ptr<hostweave::SpentBuffers> pool_;
    std::atomic<bool> stop_{false};
    std::thread maker_;
};

// What both paths of a run share once the pre-pass is over.
struct RunFrame {
    hostweave::AnalysisContext* ctx = nullptr;
    SpentFramesScope* spent = nullptr;
    kx2::StagedAnalysisContext* staged = nullptr;
    Kadrix2Plugin::InstanceData* inst = nullptr;
    const kx2::AnalysisSettings* s = nullptr;
    kx2::ParamLookup param;
    kx2::SolverConfig solver;
    kx2::CameraK camera;
    std::shared_ptr<kx2::AnalyzeFrameCache> cache;
    kx2::FrameStoreTarget target;
    const std::vector<std::string>* paths = nullptr;
    bool exr = false;
    const kx2::PrepassOutcome* pre = nullptr;
    // Taken by the run's own path for Pass 1.
    std::shared_ptr<kx2::DenseBufferKeeping>* dense_buffers = nullptr;
    bool prepass_runs = false;
    kx2::ProgressPlan plan;
    int n = 0;
    int w = 0;
    int h = 0;
    double pixel_aspect = 1.0;
    Clock::time_point start;
    hostweave::NetworkTime networks_at_start;  // the process's network time when `start` was taken
};

// One byte per clip frame, set for the listed frames.
std::vector<uint8_t> frame_flags(const std::vector<int>& frames, int n) {
    std::vector<uint8_t> flags(static_cast<size_t>(std::max(n, 0)), 0);
    for (int f : frames)
        if (f >= 0 && f < n) flags[static_cast<size_t>(f)] = 1;
    return flags;
}

// Widths of the tracked boxes, 0 on frames without one.
std::vector<double> box_widths(const std::vector<kx2::PersonBox>& boxes, const std::vector<uint8_t>& tracked) {
    std::vector<double> w(boxes.size(), 0.0);
    for (size_t i = 0; i < boxes.size(); ++i)
        if (i < tracked.size() && tracked[i]) w[i] = std::max(0.0, double(boxes[i].x1) - double(boxes[i].x0));
    return w;
}

kx2::FitQualityFrame fit_quality_frame(bool weak_perspective, const kx2::CameraK& camera) {
    kx2::FitQualityFrame q;
    q.weak_perspective = weak_perspective;
    q.camera = camera;
    q.head_height = kx2::model_head_height(kx2::g_vez_model_ready.load() ? &kx2::g_vez_model : nullptr);
    return q;
}

long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The run's time in network runs since `start`, beside the stage lines.
void log_network_time(const RunFrame& r) {
    const hostweave::NetworkTime now = hostweave::network_time();
    char line[200];
    std::snprintf(line, sizeof line,
                  "Kadrix 2: networks - %llu run(s), %.0f ms with a network running, %.0f ms summed over runs",
                  static_cast<unsigned long long>(now.runs - r.networks_at_start.runs),
                  now.busy_ms - r.networks_at_start.busy_ms, now.summed_ms - r.networks_at_start.summed_ms);
    log_info(line);
}

// A shared solve pipeline takes the clip; its result is written staged and
// committed when the write completes.
void run_shared_path(const RunFrame& r) {
    hostweave::AnalysisContext& ctx = *r.ctx;
    const kx2::AnalysisSettings& s = *r.s;
    kx2::ClipSolveInput cin;
    cin.settings = &s;
    cin.param = r.param;
    cin.frame_count = r.n;
    cin.width = r.w;
    cin.height = r.h;
    cin.pixel_aspect = r.pixel_aspect;
    cin.solver = r.solver;
    cin.camera = r.camera;
    cin.prepass = r.pre;
    std::unique_ptr<kx2::ExrStreamWindow> window;
    if (r.exr) window = kx2::make_pass1_window(*r.paths, s.footage, 1);
    cin.fetch = kx2::make_pass1_fetch(ctx, r.target, window.get(), r.paths);
    cin.progress_from = r.plan.prepass_end;
    cin.progress_to = 0.99;  // the keyframe write takes the last hundredth
    kx2::ClipSolveOutcome solved = kx2::solve_clip(ctx, cin);
    window.reset();
    if (solved.status == kx2::ClipSolveStatus::Cancelled) return finish(ctx, false, solved.message + " - nothing was changed");
    if (solved.status == kx2::ClipSolveStatus::Failed) return finish(ctx, true, solved.message + " - nothing was changed");

    // The fit check: only frames with a usable fit are stored as solved.
    const kx2::CameraK camera = solved.result.camera.fx > 0 ? solved.result.camera : r.camera;
    std::vector<uint8_t> keep(solved.result.frames.size(), 0);
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = solved.result.frames[i].solved ? 1 : 0;
    std::vector<kx2::FrameResult> fits(solved.result.frames.size());
    for (size_t i = 0; i < fits.size(); ++i) fits[i] = solved.result.frames[i].result;
    std::vector<uint8_t> asked = r.pre->subject_valid;
    asked.resize(static_cast<size_t>(r.n), 0);
    const kx2::FitGateReport gate =
        kx2::gate_fits(fits, keep, asked, fit_quality_frame(s.mode.orthographic || solved.landmark_path, camera),
                       box_widths(r.pre->subject_boxes, asked));
    if (kx2::fit_gate_refuses(gate)) return finish(ctx, true, kx2::fit_gate_refusal(gate) + " - nothing was changed");
    for (size_t i = 0; i < keep.size(); ++i) solved.result.frames[i].solved = keep[i] != 0;

    // 14. Write-back (staged), then commit.
    kx2::SharedSolveWriter writer;
    writer.ctx = r.staged;
    writer.orthographic = s.mode.orthographic;
    writer.camera = camera;
    writer.frame_count = r.n;
    writer.body_track = solved.body_track;
    writer.body_points = std::move(solved.body_points);
    writer.body_scores = std::move(solved.body_scores);
    writer.neck_mode = solved.neck_mode;
    writer.width = r.w;
    writer.height = r.h;
    writer.instance = nullptr;  // the instance changes only once the run is stored
    writer.frame_cache = r.cache;
    writer.transform = s.footage;
    writer.model = &kx2::g_vez_model;
    writer.model_mu = &kx2::g_vez_model_mu;
    writer.shelf_mask = &kx2::g_shelf;
    const kx2::SharedWriteOutcome wrote = kx2::write_shared_solve_result(writer, solved.result, solved.landmark_path);
    if (wrote == kx2::SharedWriteOutcome::Cancelled)
        return finish(ctx, false, "Kadrix 2: Analyze cancelled during keyframe write - nothing was changed");
    if (wrote == kx2::SharedWriteOutcome::Refused)
        return finish(ctx, true, "Kadrix 2: the solve result could not be stored - nothing was changed");
    log_network_time(r);
    r.staged->commit();
    if (r.inst) {
        kx2::hand_over_frame_cache(*r.inst, r.cache, r.w, r.h, s.footage, false);
        kx2::retire_subject_lock(*r.inst, false);
    }
    int stored = 0;
    for (const kx2::SolveFrame& f : solved.result.frames) stored += f.solved ? 1 : 0;
    char line[320];
    std::snprintf(line, sizeof line, "Kadrix 2: Analyze complete (shared %s pipeline) - %d/%d frames solved%s in %lld ms",
                  solved.pipeline_name.c_str(), stored, r.n, kx2::fit_gate_note(gate).c_str(), ms_since(r.start));
    finish(ctx, false, line);
}

// The run solves the clip itself: head-box sweep (landmark-led runs with
// pre-pass boxes), Pass 1, identity, Pass 3, Use A1 Pose (Sapiens+A1SapiensRGB),
// the temporal stage, then the staged write-back and its commit. A subject
// the pre-pass did not find is found by Pass 1 itself.
void run_own_path(const RunFrame& r, const std::function<void()>& prepare_zerirora) {
    hostweave::AnalysisContext& ctx = *r.ctx;
    const kx2::AnalysisSettings& s = *r.s;
    const bool sweep = kx2::own_path_sweeps(s.mode, r.pre->has_subject_boxes);
    kx2::OwnPathRun run;
    run.ctx = r.staged;
    run.settings = &s;
    run.param = r.param;
    run.inst = r.inst;
    run.engine = &kx2::g_engine;
    run.model = &kx2::g_vez_model;
    run.model_mu = &kx2::g_vez_model_mu;
    run.solver = r.solver;
    run.camera = r.camera;
    run.frame_count = r.n;
    run.plate_width = r.w;
    run.plate_height = r.h;
    run.pixel_aspect = r.pixel_aspect;
    run.plan = r.plan;
    run.prepass_ran = r.prepass_runs;
    run.prepass = r.prepass_runs ? r.pre : nullptr;
    run.frame_cache = r.cache;
    run.batch_size = kx2::pass1_batch_size(s.mode.landmark_led);
    if (s.mode.corr_source == 2) {
        // Pass 3 and Use A1 Pose share the span up to the temporal stage so
        // that the display only moves forward.
        run.pass3_from = r.plan.identity_end;
        run.pass3_to = 0.5 * (r.plan.identity_end + r.plan.temporal_end);
        run.a1_pose_to = r.plan.temporal_end;
    }
    run.pass1_started = r.start;
    if (r.dense_buffers) run.dense_buffers = std::move(*r.dense_buffers);
    run.size_arrays();
    std::unique_ptr<kx2::ExrStreamWindow> window;
    if (r.exr) window = kx2::make_pass1_window(*r.paths, s.footage, run.batch_size);
    run.fetch = kx2::make_pass1_fetch(*r.staged, r.target, window.get(), r.paths);
    run.read_ahead = kx2::make_cache_only_fetch(r.target);

    struct Stage {
        const char* name;
        kx2::OwnStageResult (*call)(kx2::OwnPathRun&);
        bool runs;
    };
    const Stage stages[] = {
        {"head-box sweep", &kx2::run_head_box_sweep, sweep},
        {"Pass 1", &kx2::run_pass1, true},
        {"identity solve", &kx2::run_identity_stage, true},
        {"Pass 3", &kx2::run_shelf_depth_pass3, true},
        {"Use A1 Pose", &kx2::run_use_a1_pose, s.mode.corr_source == 2},
        {"temporal stage", &kx2::run_temporal_stage, true},
    };
    // The frames the fits are asked for: those with a Pass 1 result.
    std::vector<uint8_t> asked;
    for (const Stage& stage : stages) {
        if (!stage.runs) continue;
        if (stage.call == &kx2::run_shelf_depth_pass3) asked = frame_flags(run.solved, r.n);
        const kx2::OwnStageResult res = stage.call(run);
        if (stage.call == &kx2::run_pass1 && r.spent) r.spent->drop();
        if (res.status == kx2::OwnStageStatus::Done) continue;
        const bool cancelled = res.status == kx2::OwnStageStatus::Cancelled;
        std::string text = res.message;
        if (text.empty())
            text = std::string(cancelled ? "Kadrix 2: Analyze cancelled during " : "Kadrix 2: Analyze stopped in ") +
                   stage.name;
        return finish(ctx, !cancelled, text + " - nothing was changed");
    }

    // The fit check: only frames with a usable fit are stored as solved.
    std::vector<uint8_t> keep = frame_flags(run.solved, r.n);
    const kx2::FitGateReport gate = kx2::gate_fits(run.results, keep, asked,
                                                   fit_quality_frame(s.mode.orthographic, r.camera),
                                                   box_widths(run.subject_boxes, run.subject_tracked));
    if (kx2::fit_gate_refuses(gate)) return finish(ctx, true, kx2::fit_gate_refusal(gate) + " - nothing was changed");
    run.solved.clear();
    for (int f = 0; f < r.n; ++f) {
        if (keep[size_t(f)]) run.solved.push_back(f);
        if (!keep[size_t(f)] && size_t(f) < run.frame_valid.size()) run.frame_valid[size_t(f)] = 0;
    }

    // 14. Write-back (staged), then commit.
    kx2::KeyframeWritebackInput wb;
    wb.results = &run.results;
    wb.valid = run.frame_valid;
    wb.solved = run.solved;
    wb.progress_from = r.plan.temporal_end;
    wb.landmark_led = s.mode.landmark_led;
    wb.orthographic = s.mode.orthographic;
    wb.frame_count = r.n;
    wb.width = r.w;
    wb.height = r.h;
    wb.camera = r.camera;
    wb.identity = run.identity;
    wb.shelf_correction = s.mode.landmark_led && s.shelf_correction;
    wb.shelf_ok = run.shelf_ok;
    wb.shelf_rotations = run.shelf_rotations;
    wb.shelf_valid = run.shelf_valid;
    wb.frame_cache = r.cache;
    wb.transform = s.footage;
    wb.instance = r.inst;
    wb.model = &kx2::g_vez_model;
    wb.model_mu = &kx2::g_vez_model_mu;
    // The preparation reads the new track through the staged writes.
    wb.prepare_zerirora = prepare_zerirora;
    if (kx2::write_back_keyframes(*r.staged, wb) == kx2::WritebackOutcome::Cancelled)
        return finish(ctx, false, "Kadrix 2: Analyze cancelled during keyframe write - nothing was changed");
    log_network_time(r);
    r.staged->commit();
    char line[320];
    std::snprintf(line, sizeof line, "Kadrix 2: Analyze complete - %d/%d frames solved%s in %lld ms",
                  static_cast<int>(run.solved.size()), r.n, kx2::fit_gate_note(gate).c_str(), ms_since(r.start));
    // The log has its completion line already; this one is the user's.
    ctx.post_message(false, line);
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

    // Scene-linear footage never comes as 8-bit codes: such a clip is
    // display-referred, and the linear curve would lift every colour the
    // networks see.
    {
        const int at = std::max(0, ctx.current_frame_index());
        const std::string refusal = kx2::footage_colour_refusal(s, ctx.source_code_bits(at < ctx.frame_count() ? at : 0));
        if (!refusal.empty()) return finish(ctx, true, refusal + " - nothing was changed");
    }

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
    auto cache = std::make_shared<kx2::AnalyzeFrameCache>(n, kx2::analysis_frame_cache_budget(),
                                                          kx2::kAnalysisFramesInMemory);
    // Buffers made ahead: what the dense Pass 1 holds besides those the
    // host's frames pass on, for no more frames than the clip has and at
    // most 256 MiB of them.
    const size_t batch = static_cast<size_t>(kx2::pass1_batch_size(false));
    const size_t frame_bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;  // Pass 1's BGR frames
    const size_t ahead = s.mode.landmark_led ? 0
                                             : std::min({2 * batch, static_cast<size_t>(n),
                                                         (size_t(256) << 20) / std::max<size_t>(frame_bytes, 1)});
    SpentFramesScope spent(ctx, cache, 3 * batch, ahead, frame_bytes);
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
    // The preview follows the frames the tracking pre-pass reads.
    kx2::LivePreview* const preview = kx2::open_live_preview(s, kx2::live_preview_of(this));

    // 10.
    const Clock::time_point start = Clock::now();
    const hostweave::NetworkTime networks_at_start = hostweave::network_time();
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
    pin.preview = preview;
    kx2::PrepassOutcome pre;
    // Pass 1's first batch of dense-network buffers is made while the
    // pre-pass runs on this thread.
    std::shared_ptr<kx2::DenseBufferKeeping> dense_buffers;
    if (!s.mode.landmark_led)
        dense_buffers = std::make_shared<kx2::DenseBufferKeeping>(&kx2::g_engine, kx2::pass1_batch_size(false), true);
    if (prepass_runs) {
        pre = kx2::run_tracking_prepass(ctx, pin, inst, kx2::make_prepass_fetch(ctx, target, window.get(), &paths));
        window.reset();
        if (pre.cancelled) return finish(ctx, false, pre.message + " - nothing was changed");
        if (pre.failed) return finish(ctx, true, pre.message);
    }

    // 13. Path choice: the two shared solves, else the run's own path.
    RunFrame r;
    r.ctx = &ctx;
    r.spent = &spent;
    r.staged = &staged;
    r.inst = inst;
    r.s = &s;
    r.param = param;
    r.solver = solver;
    r.camera = camera;
    r.cache = cache;
    r.target = target;
    r.paths = &paths;
    r.exr = exr;
    r.pre = &pre;
    r.prepass_runs = prepass_runs;
    r.plan = plan;
    r.n = n;
    r.w = w;
    r.h = h;
    r.pixel_aspect = pixel_aspect;
    r.start = start;
    r.networks_at_start = networks_at_start;
    const kx2::AnalysisPath path = kx2::choose_analysis_path(s.mode, inst && inst->head_locked, pre.has_subject_boxes);
    r.dense_buffers = &dense_buffers;
    if (path != kx2::AnalysisPath::Own) {
        dense_buffers.reset();
        spent.drop();
        if (!pre.has_subject_boxes)
            return finish(ctx, true, "Kadrix 2: the subject was not found on any frame - nothing was changed");
        return run_shared_path(r);
    }
    run_own_path(r, [this, &staged] { run_zerirora_analyze(staged, true); });
}
