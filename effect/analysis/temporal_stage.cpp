// Temporal stage: the per-frame solve is stored first (raw poses with their
// pose information, and the expression trust), so re-smoothing can rebuild
// the keys later; then poses, head joint and expressions are smoothed over
// the solved frames for the keyframe write.
#include "effect/analysis/temporal_stage.h"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "effect/analysis/own_path_run.h"
#include "effect/analysis/pass1_rows.h"
#include "effect/records/analysis_records.h"
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "solve/pipeline/clip_solve_records.h"
#include "solve/sequence/expr_trust.h"
#include "solve/sequence/solved_frame_smoothing.h"
#include "src/log.h"
#include "src/parallel_range.h"

namespace kx2 {

namespace {

void info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

template <class... A>
void infof(const char* format, A... args) {
    // snprintf cuts longer text at 255 characters, so a long message is shortened rather than
    // overrunning the buffer.
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    info(line);
}

// Truncation comes before scaling, so 4.9 becomes 4 and gives 0.6, and anything between -1 and 1
// gives 0. Values that are not finite or exceed 1e6 in size also give 0. A negative value stays
// negative, which the stage's tests against zero treat as off.
double strength_of(const ParamLookup& param, const char* id) {
    const double v = param ? param(id, 0.0) : 0.0;
    if (!std::isfinite(v) || std::fabs(v) > 1e6) return 0.0;
    return std::trunc(v) * 0.15;
}

// Element (r, c) lands at r * 6 + c, so (1, 2) goes to index 8, independent of how the matrix type
// lays out its own storage.
std::array<double, 36> row_major(const Matrix6d& m) {
    std::array<double, 36> out{};
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) out[size_t(r * 6 + c)] = m(r, c);
    return out;
}

}  // namespace

TemporalStrengths temporal_strengths(const ParamLookup& param) {
    TemporalStrengths s;
    s.pose = strength_of(param, "smoothing");
    s.expression = strength_of(param, "smooth_expressions");
    return s;
}

namespace {

// A start result that no fit ever touched holds no rotation at all.
bool holds_rotation(const FrameResult& r) {
    // The nine values are read three to a row. A rotation has determinant 1, while an all-zero
    // matrix gives 0 and is turned away. A NaN fails the comparison too, so it also counts as no
    // rotation.
    const std::array<double, 9>& m = r.R;
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    return std::fabs(det - 1.0) < 1e-3;
}

}  // namespace

// Keeps the list and the flags in step: a frame leaves solved and loses its valid flag in the same
// pass, and the remaining frames keep their order. An index outside results is dropped and counted
// as well; its flag is cleared only if valid reaches that far.
int drop_failed_fits(const std::vector<FrameResult>& results, std::vector<int>& solved, std::vector<uint8_t>& valid) {
    int dropped = 0;
    std::vector<int> kept;
    kept.reserve(solved.size());
    for (int f : solved) {
        const bool in_range = f >= 0 && size_t(f) < results.size();
        if (in_range && frame_fit_usable(results[size_t(f)]) && holds_rotation(results[size_t(f)])) {
            kept.push_back(f);
            continue;
        }
        ++dropped;
        if (f >= 0 && size_t(f) < valid.size()) valid[size_t(f)] = 0;
    }
    solved.swap(kept);
    return dropped;
}

// The smoother works on positions 0 to list.size() - 1, and list maps each position back to a clip
// frame. Out-of-range frames are left out beforehand, so the callback can index without a check.
// It returns a reference, so results is changed in place.
void apply_expression_smoothing(std::vector<FrameResult>& results, const std::vector<int>& frames, double strength) {
    std::vector<size_t> list;
    list.reserve(frames.size());
    for (int f : frames)
        if (f >= 0 && size_t(f) < results.size()) list.push_back(size_t(f));
    smooth_solved_expressions(list.size(), [&](size_t k) -> FrameResult& { return results[list[k]]; }, strength);
}

// The order of steps matters because smoothing overwrites run.results. Failed fits go first, then
// the pose information is computed and the raw poses and trust are stored from the untouched
// solve; only then are poses and expressions smoothed and the moved frames scored again.
OwnStageResult run_temporal_stage(OwnPathRun& run) {
    OwnStageResult out;
    info("Kadrix 2: Pass 3 frames done, Cauchy temporal...");
    const TemporalStrengths st = temporal_strengths(run.param);
    if (run.ctx == nullptr || run.settings == nullptr || run.model == nullptr) {
        out.status = OwnStageStatus::Failed;
        out.message = "Kadrix 2: the temporal stage has no head model or context";
        return out;
    }
    hostweave::AnalysisContext& ctx = *run.ctx;
    const bool weak = run.settings->mode.orthographic;
    const int n = run.frame_count;
    // Both vectors get one entry per clip frame. Since drop_failed_fits then removes indices
    // outside results, the later lookups by solved frame are in range for frames as well.
    run.results.resize(size_t(std::max(0, n)));
    run.frames.resize(size_t(std::max(0, n)));

    const int failed = drop_failed_fits(run.results, run.solved, run.frame_valid);
    if (failed > 0) infof("Kadrix 2: %d frame(s) left unsolved - their fit failed", failed);
    // Returns before anything is written to the context, and not as a failure: the status keeps
    // its default.
    if (run.solved.empty()) {
        info("Kadrix 2: temporal smoothing OFF (no valid frames)");
        return out;
    }
    const size_t m = run.solved.size();
    const int count = static_cast<int>(m);

    // Frame information from each frame's own rows: 25 frames at a time
    // (one progress line each) shared over the row workers, each frame's
    // computed as on its own.
    std::vector<Matrix6d> infos(m);
    // With 60 solved frames the blocks start at positions 0, 25 and 50, and the lines report 1, 26
    // and 51. The workers' range b to e counts from the block's start, hence k0 is added back.
    // Each k writes its own slot of infos, so no lock is needed.
    constexpr size_t kInfoLine = 25;
    for (size_t k0 = 0; k0 < m; k0 += kInfoLine) {
        infof("  temporal info %d/%d", static_cast<int>(k0) + 1, count);
        const int len = static_cast<int>(std::min(kInfoLine, m - k0));
        hostweave::ParallelRange(len, 1, [&](int b, int e) {
            for (size_t k = k0 + size_t(b); k < k0 + size_t(e); ++k) {
                const int f = run.solved[k];
                const FrameRows rows = frame_rows(run.frames[size_t(f)]);
                infos[k] = solved_frame_information(*run.model, run.identity, run.results[size_t(f)], rows.vertices,
                                                    rows.targets, &rows.weights, weak, run.camera);
            }
        });
    }

    // Raw poses, before any smoothing.
    for (size_t k = 0; k < m; ++k) {
        const int f = run.solved[k];
        const std::array<double, 36> information = row_major(infos[k]);
        // Has to run before smooth_solved_poses, which replaces these poses; afterwards the
        // per-frame solve could no longer be stored for a later re-smoothing.
        write_raw_pose_record(ctx, f, raw_pose_from_frame(run.results[size_t(f)], weak, information.data()));
    }

    // Expression trust, one record per clip frame.
    std::vector<std::vector<double>> expressions(size_t(std::max(0, n)));
    // Indexed by clip frame, unlike infos, which is indexed by position in the solved list.
    // Unsolved frames keep an empty expression and a default input.
    std::vector<ExprTrustInput> inputs(size_t(std::max(0, n)));
    for (int f : run.solved) {
        const FrameResult& fr = run.results[size_t(f)];
        const Pass1Frame& pf = run.frames[size_t(f)];
        expressions[size_t(f)] = fr.expression;
        if (!fr.rms.empty()) inputs[size_t(f)].rms_px = fr.rms.back();
        if (pf.rows() > 0)
            inputs[size_t(f)].mouth_coverage =
                mouth_correspondence_coverage(*run.model, pf.vertex_ids.data(), pf.rows());
    }
    const std::vector<float> trust = compute_expression_trust(expressions, inputs);
    write_expr_trust_keys(ctx, trust, inputs);
    int low = 0;
    for (float t : trust) low += t < 0.5f ? 1 : 0;
    infof("Kadrix 2: expr trust -- %d/%d frames below 0.5", low, count);

    // Pose smoothing, and the head joint of landmark-led joint solves.
    std::vector<FrameResult> fitted(m);
    // A copy of the solve before smoothing, by position in the solved list. The re-scoring below
    // compares against it to find which poses moved.
    for (size_t k = 0; k < m; ++k) fitted[k] = run.results[size_t(run.solved[k])];
    // The explicit reference return type matters: the smoothers write through it into run.results,
    // where a returned copy would lose their changes.
    const SolvedFrameAt at = [&run](size_t k) -> FrameResult& { return run.results[size_t(run.solved[k])]; };
    // Fewer than three solved frames leave the poses as solved. The head joint is smoothed only
    // inside this branch, so it depends on the pose strength too.
    if (st.pose > 0.0 && m >= 3) {
        smooth_solved_poses(m, at, infos, std::vector<uint8_t>(m, 1), st.pose, weak, nullptr);
        // The settings hold the solver the fits used (Articulated for every
        // landmark-led run).
        const bool joint = run.settings->mode.landmark_led && run.settings->solver > 0;
        if (joint) smooth_solved_head_joint(m, at, st.pose);
        infof("Kadrix 2: Cauchy pose lam=%.2f (%s)%s", st.pose, weak ? "weak-persp" : "perspective",
              joint ? " + head joint" : "");
    }

    if (st.expression > 0.0) {
        apply_expression_smoothing(run.results, run.solved, st.expression);
        infof("Kadrix 2: Cauchy expression lam=%.2f", st.expression);
    }

    // The fit check judges the smoothed pose: each frame the smoothing moved
    // is scored again against its own rows, frames shared over the row workers.
    std::vector<uint8_t> moved(m, 0);
    // The flags are bytes rather than a vector<bool>, whose neighbouring elements can share a byte
    // and would race when workers set them at the same time.
    hostweave::ParallelRange(count, 1, [&](int b, int e) {
        for (size_t k = size_t(b); k < size_t(e); ++k) {
            const int f = run.solved[k];
            const FrameRows rows = frame_rows(run.frames[size_t(f)]);
            moved[k] = rescore_replaced_pose(*run.model, run.identity, fitted[k], run.results[size_t(f)],
                                             rows.vertices, rows.targets, &rows.weights, weak, run.camera);
        }
    });
    int rescored = 0;
    // Adding the flags counts the frames, which relies on each one being 0 or 1.
    for (uint8_t v : moved) rescored += v;
    if (rescored > 0) infof("Kadrix 2: %d smoothed frame(s) re-scored for the fit check", rescored);

    if (st.pose <= 0.0 && st.expression <= 0.0)
        info("Kadrix 2: temporal smoothing OFF (Smooth Pose and Smooth Expressions both 0) -- raw per-frame solve");
    else if (st.pose <= 0.0 && st.expression > 0.0 && m < 5)
        info("Kadrix 2: expression smoothing needs >=5 frames");
    return out;
}

}  // namespace kx2
