// The identity stage of the run's own path: keyframes spread over the solved
// frames, the optional dense re-run of those keyframes, one identity fit over
// them, and the identity record.
#include "effect/analysis/identity_stage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "effect/analysis/exr_frame_reader.h"
#include "effect/analysis/own_path_run.h"
#include "effect/analysis/stage_log.h"
#include "effect/analysis/pass1_rows.h"
#include "effect/records/analysis_records.h"
#include "solve/identity_fits.h"
#include "solve/pipeline/clip_solve_steps.h"
#include "solve/single_precision_normal_eq.h"
#include "src/error_report.h"
#include "src/log.h"
#include "src/text_format.h"

namespace kx2 {
namespace {

bool subject_locked(const OwnPathRun& run) { return run.inst && run.inst->head_locked.value.load(); }

// Re-runs the dense chain on each keyframe; true when a keyframe kept its
// Pass 1 rows because the locked subject was not tracked there.
bool redensify_keyframes(OwnPathRun& run, std::vector<FrameRows>& entries, const std::vector<int>& keyframes) {
    // Each k is a position in run.solved and in entries, while f is the clip frame it stands for;
    // the run's per-frame vectors are indexed by f.
    const bool locked = subject_locked(run);
    bool skipped = false;
    for (int k : keyframes) {
        const int f = run.solved[size_t(k)];
        // With a lock but no tracked subject there is no box to tie the dense chain to the right
        // person, so the rows already in entries stay. A frame past the end of subject_tracked
        // counts as untracked.
        if (locked && !(size_t(f) < run.subject_tracked.size() && run.subject_tracked[size_t(f)])) {
            skipped = true;
            continue;
        }
        // A frame that cannot be read also keeps its earlier rows, but does not set skipped, which
        // reports only the missing lock. The size test asks for four bytes per pixel before the
        // conversion reads them.
        const hostweave::SourceFrame src = run.ctx->get_source_frame(f, run.settings->footage);
        if (!src.ok || src.width < 1 || src.height < 1 ||
            src.pixels.size() < size_t(src.width) * size_t(src.height) * 4)
            continue;
        std::vector<uint8_t> bgr;
        argb_to_bgr(src.pixels, src.width, src.height, bgr);
        // Stays default-constructed when no subject is locked.
        PersonBox box{};
        if (locked && size_t(f) < run.subject_boxes.size()) box = run.subject_boxes[size_t(f)];
        // A hook set on the run replaces the standard dense pass. Either way the result is picked
        // up from run.frames[f] below, so that is where a hook has to leave it.
        if (run.redensify_frame)
            run.redensify_frame(run, f, bgr.data(), src.width, src.height, box);
        else
            run_pass1_frame(run, f, bgr.data(), src.width, src.height, box, true);
        entries[size_t(k)] = frame_rows(run.frames[size_t(f)]);
    }
    return skipped;
}

}  // namespace

int identity_keyframe_max(int frame_count, bool landmark_led, bool use_a1_identity) {
    if (landmark_led && !use_a1_identity) return 10;
    return identity_keyframe_cap(frame_count);
}

// keyframes holds positions in solved, not frame numbers: solved {4, 9, 12} with keyframes {0, 2}
// gives "5,13".
std::string keyframe_label(const std::vector<int>& solved, const std::vector<int>& keyframes) {
    std::string out;
    for (size_t i = 0; i < keyframes.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(solved[size_t(keyframes[i])] + 1);
    }
    return out;
}

// Rebuilds run.solved and run.keyframes first, then gathers the keyframes' rows, fits one identity
// over them and stores it. run.identity and run.identity_result change only after a successful
// fit; a cancelled or refused one returns earlier and leaves both as they were.
OwnStageResult run_identity_stage(OwnPathRun& run) {
    const AnalysisSettings& st = *run.settings;
    const bool landmark_led = st.mode.landmark_led;
    const bool use_a1_identity = landmark_led && st.use_a1_identity;

    run.solved.clear();
    // run.solved ends up in ascending clip order, holding only frames that are valid and have an
    // entry in run.frames.
    for (int f = 0; f < run.frame_count && size_t(f) < run.frame_valid.size(); ++f)
        if (run.frame_valid[size_t(f)] && size_t(f) < run.frames.size()) run.solved.push_back(f);
    const int V = static_cast<int>(run.solved.size());
    const int kf_max = identity_keyframe_max(run.frame_count, landmark_led, use_a1_identity);
    if (V < 1) {
        const std::string line = "Kadrix 2: no valid frames for identity";
        kx2_trace_err(line);
        return {OwnStageStatus::Failed, line};
    }
    // The positions index run.solved, so the spread is even over solved frames rather than over
    // clip time when frames are missing.
    std::vector<int32_t> pos = spread_positions(V, kf_max);
    run.keyframes.assign(pos.begin(), pos.end());
    const int K = static_cast<int>(run.keyframes.size());

    // One slot per solved frame, though only the keyframes' slots are filled; this lets the dense
    // re-run and the gathering loop below use the same index k.
    std::vector<FrameRows> entries(static_cast<size_t>(V));
    for (int k : run.keyframes) entries[size_t(k)] = frame_rows(run.frames[size_t(run.solved[size_t(k)])]);

    if (use_a1_identity) {
        stage_info(hostweave::format_text(
            "Kadrix 2: Use A1 Identity - re-processing %d keyframe(s) with the dense A1 chain", K));
        const StageClock::time_point t0 = StageClock::now();
        const bool skipped = redensify_keyframes(run, entries, run.keyframes);
        stage_info(hostweave::format_text(
            "Kadrix 2: Use A1 Identity - keyframe re-densify done in %lld ms%s", stage_ms_since(t0),
            skipped ? " (some keyframe(s) kept Sapiens-Only correspondences - no Pass 1 lock)" : ""));
    }

    stage_info(hostweave::format_text("Kadrix 2: identity over %d/%d keyframes [%s] (KF_MAX=%d, %s)", K, V,
                                      keyframe_label(run.solved, run.keyframes).c_str(), kf_max, persp_gemm_backend()));

    const double from = run.plan.identity_start, to = run.plan.identity_end;
    hostweave::AnalysisContext& ctx = *run.ctx;
    // A progress hook that returns false asks for cancellation. Without a hook the stage cannot be
    // cancelled.
    if (ctx.progress_hook && !ctx.progress_hook(from)) return {OwnStageStatus::Cancelled, std::string()};

    std::vector<std::vector<int32_t>> kv;
    std::vector<Eigen::MatrixXd> kt;
    std::vector<std::vector<double>> kw;
    std::vector<CameraK> kc;
    for (int k : run.keyframes) {
        // The rows are moved out, so entries must not be read after this loop. Every keyframe
        // appends to all four lists, which keeps index i on the same keyframe in each of them.
        FrameRows& e = entries[size_t(k)];
        kv.push_back(std::move(e.vertices));
        kt.push_back(std::move(e.targets));
        kw.push_back(std::move(e.weights));
        kc.push_back(run.camera);
    }

    const StageClock::time_point t0 = StageClock::now();
    std::atomic<bool> cancelled{false};
    // Maps the fit's own 0 to 1 onto this stage's part of the progress bar: with from = 0.6 and to
    // = 0.8, a fraction of 0.5 reports 0.7. The refusal is also kept in cancelled, so that the
    // stage can tell a cancelled fit from a refused one afterwards.
    const auto report = [&](double fraction) {
        if (ctx.progress_hook && !ctx.progress_hook(from + (to - from) * fraction)) {
            cancelled.store(true);
            return false;
        }
        return true;
    };
    IdentityResult res;
    if (!st.mode.orthographic) {
        const IdentityProgress cb = [&](int it, int iters, double value) {
            // With it == -1, value is a progress fraction and not an rms, so it is passed on
            // without a log line. Other calls report it / iters: iteration 2 of 8 gives 0.25.
            if (it == -1) return report(value);
            stage_info(hostweave::format_text("Pass 2 - Identity Solve %d/%d  rms=%.4f", it, iters, value));
            return report(double(it) / std::max(1, iters));
        };
        res = fit_joint_persp(*run.model, kv, kt, kc, &kw, 8, 0.3, 0.3, 6, cb);
    } else {
        // The regularisation is 10 only for landmark-led runs without the dense re-run; with it,
        // or when the run is not landmark-led, it is 30. Only runs that are not landmark-led hand
        // the fit a camera.
        double reg = use_a1_identity ? 30.0 : 10.0;
        const CameraK* cam = nullptr;
        if (!landmark_led) {
            reg = 30.0;
            cam = &run.camera;
        }
        const IdentityProgress cb = [&](int it, int iters, double value) {
            // The in-between calls neither move the progress bar nor poll for cancellation here;
            // both happen once per reported iteration.
            if (it == -1) return true;
            stage_info(hostweave::format_text("Pass 2 - Identity (ortho) %d/%d  rms=%.4f", it, iters, value));
            return report(double(it) / std::max(1, iters));
        };
        res = fit_joint_weak_persp(*run.model, kv, kt, &kw, 8, reg, reg, cam, cb);
    }
    // Tested before the result, because a fit stopped by the user may also come back without an
    // identity and would then be logged as a failure.
    if (cancelled) return {OwnStageStatus::Cancelled, std::string()};
    if (res.reason != nullptr || res.identity.empty()) {
        // A refused fit leaves no identity; carrying on with a zero one would
        // report a finished run built on nothing.
        const std::string line = hostweave::format_text("Kadrix 2: identity solve refused (%s) on %d keyframes",
                                                        res.reason ? res.reason : "no result", K);
        kx2_trace_err(line);
        return {OwnStageStatus::Failed, line};
    }

    // The depth range, mean depth and identity length go into the log line only; nothing later in
    // the stage depends on them.
    double zmin = 1e30, zmax = -1e30, zsum = 0.0;
    for (const FrameResult& fr : res.frames) {
        zmin = std::min(zmin, fr.t[2]);
        zmax = std::max(zmax, fr.t[2]);
        zsum += fr.t[2];
    }
    const double zmean = res.frames.empty() ? 0.0 : zsum / double(res.frames.size());
    double norm2 = 0.0;
    for (double v : res.identity) norm2 += v * v;
    stage_info(
        hostweave::format_text("Kadrix 2: identity solve done in %lld ms  tz=[%.3f..%.3f] mean=%.3f  |id|=%.3f  "
                               "K=%.0f,%.0f",
                               stage_ms_since(t0), zmin, zmax, zmean, std::sqrt(norm2), run.camera.fx, run.camera.fy));

    write_identity_record(ctx, res.identity);
    // The record above gets the identity as the fit returned it, while the run's copy is brought
    // to kSolverIdentityDim entries, with zeros appended if it is shorter. res is moved last
    // because both steps still read it.
    run.identity = res.identity;
    run.identity.resize(size_t(kSolverIdentityDim), 0.0);
    run.identity_result = std::move(res);
    return {};
}

}  // namespace kx2
