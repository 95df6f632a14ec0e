// Use A1 Pose (Sapiens+A1SapiensRGB runs): gate the landmark-solved frames by
// head turn, run the dense head network on the gated ones, merge its rows
// beside the landmarks and solve those frames again on workers.
#include "effect/analysis/use_a1_pose.h"

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "effect/analysis/exr_frame_reader.h"
#include "effect/analysis/pass1_rows.h"
#include "effect/analysis/stage_log.h"
#include "effect/analysis/pass3_stage.h"
#include "effect/analysis/tracking_prepass.h"
#include "inference/engine.h"
#include "inference/sapiens_lm.h"
#include "model/rotation.h"
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "solve/pipeline/dense_frame_rows.h"
#include "solve/pipeline/solve_model_data.h"
#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "src/text_format.h"
#include "tracking/track_resolution.h"
#include "src/cpu_count.h"
#include "src/done_counter.h"

namespace kx2 {
namespace {

// Measures how far each solved head is turned and gives the turned frames a second solve that also
// uses dense network rows. The pass has two halves: a serial loop fetches each gated frame, blacks
// out other people, gets its rows and appends them to the frame's Pass1Frame, then threads solve
// the frames that received rows and overwrite their entries in run.results. It needs run.solved,
// run.results and run.frames filled beforehand, because the gate reads the earlier rotations and
// the weight scaling reads the rows already present. A frame that drops out during fetch,
// inference or merge keeps its earlier result.
constexpr double kCore = 40.0, kRamp = 25.0;
constexpr int kExrWindow = 16;
const char* const kA1File = "a1_sapiens2_segaug_full_518_ts.onnx";

// The dense network's rows of frame f in plate pixels.
bool network_rows(OwnPathRun& run, int f, const std::vector<uint8_t>& bgr, int w, int h, std::vector<int32_t>& v,
                  std::vector<double>& t, std::vector<double>& wt) {
    // Fails without touching the frame when there is no engine or model, so the caller can skip to
    // the next frame.
    if (!run.engine || !run.model) return false;
    const Pass1Frame& p1 = run.frames[size_t(f)];
    // The stored crop is in plate pixels, but the image may have another size, so the box is
    // scaled per axis. With a 4096 wide plate and a 2048 wide image sx is 0.5, and a crop from
    // 1000 to 1800 becomes 500 to 900. The lower bound of 1 prevents division by an unset plate
    // size.
    const double sx = double(w) / std::max(run.plate_width, 1), sy = double(h) / std::max(run.plate_height, 1);
    const double x0 = p1.crop[0] * sx, y0 = p1.crop[1] * sy, x1 = p1.crop[2] * sx, y1 = p1.crop[3] * sy;
    const HeadCrop hc = head_crop_around(float((x0 + x1) / 2), float((y0 + y1) / 2), float(std::max(x1 - x0, y1 - y0)),
                                         w, h, float(run.pixel_aspect));
    DensePrediction dp;
    if (!run.engine->run_a1_sapiens2(bgr.data(), w, h, hc, dp, nullptr, nullptr, nullptr, nullptr, nullptr))
        return false;
    const SolveVertexSets& sets = run_vertex_sets(run);
    const std::vector<int32_t>* subset = nullptr;
    // Solver 2 prefers the correspondence vertices, but falls through to the skin set when those
    // are empty. If both sets are empty the pointer stays null and no subset is passed on.
    if (run.effective_solver == 2 && !sets.corr_vertices.empty())
        subset = &sets.corr_vertices;
    else if (!sets.skin_vertices.empty())
        subset = &sets.skin_vertices;
    Eigen::MatrixXd targets;
    // The unscaled crop goes in here, unlike the box given to the network; that puts the targets
    // in plate pixels whatever size the image had.
    if (!dense_prediction_rows(dp, run.model->template_verts, p1.crop.data(), run.solver, subset, true, v, targets, wt))
        return false;
    scale_off_face_rows(v, wt, run.solver.off_face_factor, sets.cranium_mask, sets.shelf_mask);
    // Flattens the two target columns to x, y pairs, so row r sits at 2r and 2r + 1 as
    // merge_a1_rows expects.
    t.resize(size_t(targets.rows()) * 2);
    for (Eigen::Index r = 0; r < targets.rows(); ++r) {
        t[size_t(2 * r)] = targets(r, 0);
        t[size_t(2 * r + 1)] = targets(r, 1);
    }
    return !v.empty();
}

// The EXR frames of up to 16 consecutive gated entries.
struct ExrWindow {
    // Positions count entries of the gated list, not clip frames: entry k is stored at k - start.
    // A negative start means nothing has been decoded yet.
    int start = -1;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int> widths, heights;
    // An empty slot counts as not held, which covers a frame already handed out as well as one
    // with no decoded pixels.
    bool holds(int k) const {
        return start >= 0 && k >= start && k - start < int(frames.size()) && !frames[size_t(k - start)].empty();
    }
};

bool fetch_frame(OwnPathRun& run, int f, int k, const std::vector<int>& gated_frames, bool exr, ExrWindow& win,
                 std::vector<uint8_t>& bgr, int& w, int& h, const char*& label) {
    // Tries the decoded window, then a single file read, then the host's render. Here f is the
    // clip frame and k its position in the gated list; both must describe the same frame.
    hostweave::AnalysisContext& ctx = *run.ctx;
    const hostweave::SourceColorTransform tf = run.settings->footage;
    if (exr) {
        const int G = static_cast<int>(gated_frames.size());
        // Tests the range alone and not holds(), so an empty slot inside the window does not
        // decode the whole window again; that frame goes on to the single read below.
        if (!(win.start >= 0 && k >= win.start && k < win.start + int(win.frames.size()))) {
            // With 20 gated frames, k = 0 decodes 16 and k = 16 decodes the remaining 4.
            const int m = std::min(kExrWindow, G - k);
            std::vector<std::string> paths;
            for (int j = 0; j < m; ++j) paths.push_back(ctx.resolve_source_path(gated_frames[size_t(k + j)]));
            const int hw = static_cast<int>(hostweave::usable_cpu_count());
            decode_exr_sequence_parallel(paths, tf, std::max(1, std::min(hw, kExrWindow)), win.frames, win.widths,
                                         win.heights);
            win.start = k;
        }
        if (win.holds(k)) {
            const size_t j = size_t(k - win.start);
            // The pixels are moved out to avoid a copy, so the window can serve each entry once.
            // Clearing the slot makes holds() report that.
            bgr = std::move(win.frames[j]);
            win.frames[j].clear();
            w = win.widths[j];
            h = win.heights[j];
            label = "exr";
            return true;
        }
    }
    const std::string path = ctx.resolve_source_path(f);
    if (is_exr_path(path) && decode_exr_bgr(path, tf, bgr, w, h)) {
        label = "exr";
        return true;
    }
    label = "ae";
    const hostweave::SourceFrame src = ctx.get_source_frame(f, tf);
    // Requires four bytes per pixel for the stated size before the conversion walks the buffer.
    if (!src.ok || src.width < 1 || src.height < 1 || src.pixels.size() < size_t(src.width) * size_t(src.height) * 4)
        return false;
    argb_to_bgr(src.pixels, src.width, src.height, bgr);
    w = src.width;
    h = src.height;
    return !bgr.empty();
}

void black_out_bystanders(const OwnPathRun& run, int f, std::vector<uint8_t>& bgr, int w, int h) {
    // Does nothing unless there is a prepass track and the subject was tracked in this frame; a
    // frame past the end of subject_tracked counts as untracked.
    if (!run.prepass || !(size_t(f) < run.subject_tracked.size() && run.subject_tracked[size_t(f)])) return;
    const std::vector<PersonBox> others = bystander_boxes(run.prepass->track, f);
    if (others.empty()) return;
    const PersonBox subject = size_t(f) < run.subject_boxes.size() ? run.subject_boxes[size_t(f)] : PersonBox();
    blackout_person_boxes(bgr, w, h, others, &subject, 0.1f);
}

}  // namespace

double a1_turn_angle_deg(const FrameResult& r) {
    Eigen::Matrix3d H = rotation_from_row_major(r.R);
    // The second joint triple is folded in only when at least six values exist and its length
    // exceeds 1e-12, so a zero rotation never reaches rodrigues.
    if (r.joints.size() >= 6) {
        const Eigen::Vector3d j1(r.joints[3], r.joints[4], r.joints[5]);
        if (j1.squaredNorm() > 1e-24) H = H * rodrigues(j1);
    }
    // A half turn about x is the pose counted as zero turn. Removing it and taking the y part of
    // the rotation vector leaves the sideways turn in radians; the absolute value makes left and
    // right gate alike.
    const Eigen::Matrix3d F = rodrigues(Eigen::Vector3d(M_PI, 0.0, 0.0));
    return std::abs(logmap(F.transpose() * H).y()) * 57.29577951308232;
}

double a1_pose_gate(double a) {
    // For example 45 degrees gives 1, 32.5 gives 7.5 / 15 = 0.5, and exactly 25 gives 0. A NaN
    // angle fails both comparisons and also gives 0.
    if (a >= kCore) return 1.0;
    if (a > kRamp) return (a - kRamp) / (kCore - kRamp);
    return 0.0;
}

bool merge_a1_rows(Pass1Frame& frame, const std::vector<int32_t>& vertices, const std::vector<double>& targets,
                   const std::vector<double>& weights, const std::unordered_set<int32_t>& landmark_vertices,
                   double gate) {
    // Uses the shortest of the three arrays, so mismatched lengths cannot index past an end.
    const size_t n = std::min({vertices.size(), targets.size() / 2, weights.size()});
    std::vector<size_t> kept;
    double w_a1 = 0.0;
    for (size_t r = 0; r < n; ++r) {
        if (landmark_vertices.count(vertices[r])) continue;
        kept.push_back(r);
        w_a1 += weights[r];
    }
    // Written as a negated comparison so that a NaN sum is rejected too. Both weight checks come
    // before the first change to the frame.
    if (kept.empty() || !(w_a1 > 1e-9)) return false;
    double w_lm = 0.0;
    for (int r = 0; r < usable_row_count(frame); ++r) w_lm += frame.weights[size_t(r)];
    if (!(w_lm > 1e-9)) return false;
    // With landmark weight 120, dense weight 600 and gate 0.5, s is 0.05, so the appended rows
    // weigh 30 together. At gate 1 they would weigh 60.
    const double s = gate * 0.5 * w_lm / w_a1;
    // Rows past the frame's consistent length would misalign what follows.
    const size_t keep = size_t(usable_row_count(frame));
    frame.vertex_ids.resize(keep);
    frame.targets.resize(2 * keep);
    frame.weights.resize(keep);
    for (size_t r : kept) {
        frame.vertex_ids.push_back(vertices[r]);
        frame.targets.push_back(targets[2 * r]);
        frame.targets.push_back(targets[2 * r + 1]);
        frame.weights.push_back(weights[r] * s);
    }
    return true;
}

OwnStageResult run_use_a1_pose(OwnPathRun& run) {
    if (run.settings->mode.corr_source != 2) return {};
    const int count = static_cast<int>(run.solved.size());
    // Nothing to gate without solved frames (or without their Pass 3 slots).
    if (count == 0 || run.results.size() < size_t(run.solved.back()) + 1 ||
        run.frames.size() < size_t(run.solved.back()) + 1)
        return {};
    // Both arrays are indexed by position in run.solved, not by clip frame. The size checks above
    // look only at its last entry, so they cover every index only while run.solved is ascending.
    std::vector<double> angle(static_cast<size_t>(count)), gate(static_cast<size_t>(count));
    int core = 0, ramp = 0;
    std::vector<int> gated;
    for (int i = 0; i < count; ++i) {
        angle[size_t(i)] = a1_turn_angle_deg(run.results[size_t(run.solved[size_t(i)])]);
        gate[size_t(i)] = a1_pose_gate(angle[size_t(i)]);
        if (gate[size_t(i)] >= 1.0)
            ++core;
        else if (gate[size_t(i)] > 0.0)
            ++ramp;
        if (gate[size_t(i)] > 0.0) gated.push_back(i);
    }
    std::vector<double> sorted = angle;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // The median is the upper middle value for an even count, and the p90 index is capped at the
    // last entry: 20 frames read index 18.
    stage_info(hostweave::format_text(
        "Kadrix 2: Use A1 Pose - gating A1 onto %d/%d core frame(s) (turn>=%.0fdeg) + %d ramp frame(s) "
        "(%.0f-%.0fdeg)  angle deg: min=%.1f median=%.1f p90=%.1f max=%.1f",
        core, count, kCore, ramp, kRamp, kCore, sorted.front(), sorted[n / 2],
        sorted[std::min(n - 1, size_t(std::floor(0.9 * double(n))))], sorted.back()));
    if (gated.empty()) return {};

    // The model is loaded only once some frame has passed the gate. When run.a1_rows is set it
    // supplies the rows instead, so the engine is not needed.
    if (!run.a1_rows && (!run.engine || !run.engine->init_a1_sapiens2(kx2_find_file(kA1File), run.settings->use_gpu))) {
        kx2_trace_err(std::string("Kadrix 2: Use A1 Pose requires ") + kA1File +
                      " (A1 Sapiens2 arm), which failed to load -- see the log above for why. Skipping the pose-gate "
                      "merge; gated frames keep their Pass 3 (landmarks-only) result.");
        return {};
    }
    std::unordered_set<int32_t> landmarks;
    for (int32_t v : sapiens_lm_all_vertices(false)) landmarks.insert(v);

    hostweave::AnalysisContext& ctx = *run.ctx;
    const double from = run.pass3_to;
    // Without an explicit end the later of the two marks is used, so progress cannot run
    // backwards. Fetching fills the first half of the range and solving the second: from 0.6 to
    // 0.8, fetching ends at 0.7.
    const double to = run.a1_pose_to > 0.0 ? run.a1_pose_to : std::max(run.pass3_to, run.plan.temporal_end);
    const int G = static_cast<int>(gated.size());
    std::vector<int> gated_frames;
    for (int i : gated) gated_frames.push_back(run.solved[size_t(i)]);
    // The first gated frame alone decides whether windows are decoded; fetch_frame still checks
    // the path of a frame the window cannot supply.
    const bool exr = is_exr_path(ctx.resolve_source_path(gated_frames.front()));
    ExrWindow win;
    std::vector<int> merged;
    const StageClock::time_point t_merge = StageClock::now();
    for (int k = 0; k < G; ++k) {
        if (ctx.progress_hook && !ctx.progress_hook(from + (double(k) / G) * (to - from) * 0.5)) {
            stage_info("Kadrix 2: Use A1 Pose - cancelled during dense fetch/merge");
            return {OwnStageStatus::Cancelled, std::string()};
        }
        const int f = gated_frames[size_t(k)];
        const StageClock::time_point t_fetch = StageClock::now();
        std::vector<uint8_t> bgr;
        int w = 0, h = 0;
        const char* label = "ae";
        const bool got = fetch_frame(run, f, k, gated_frames, exr, win, bgr, w, h, label);
        const long long fetch_ms = stage_ms_since(t_fetch);
        if (!got) continue;
        black_out_bystanders(run, f, bgr, w, h);
        const StageClock::time_point t_infer = StageClock::now();
        std::vector<int32_t> v;
        std::vector<double> t, wt;
        const bool ok =
            run.a1_rows ? run.a1_rows(run, f, bgr, w, h, v, t, wt) : network_rows(run, f, bgr, w, h, v, t, wt);
        stage_info(hostweave::format_text("  a1pose f%d: fetch=%lldms(%s) infer=%lldms rows=%s", f, fetch_ms, label,
                                          stage_ms_since(t_infer), ok && !v.empty() ? "ok" : "FAILED"));
        if (!ok) continue;
        // The gate is looked up through gated because it is indexed by position in run.solved,
        // while merged stores clip frames for the solve.
        if (merge_a1_rows(run.frames[size_t(f)], v, t, wt, landmarks, gate[size_t(gated[size_t(k)])]))
            merged.push_back(f);
    }
    const long long merge_ms = stage_ms_since(t_merge);
    if (merged.empty()) {
        stage_info(
            "Kadrix 2: Use A1 Pose - no gated frame's A1 rows survived region exclusion - keeping Pass 3 result");
        return {};
    }

    const int M = static_cast<int>(merged.size());
    // Each worker claims an index from this counter, so no two threads work on the same entry of
    // merged.
    std::atomic<int> next{0};
    hostweave::DoneCounter done;
    std::atomic<bool> cancel{false};
    const auto worker = [&] {
        while (!cancel.load()) {
            const int j = next.fetch_add(1);
            if (j >= M) break;
            const int f = merged[size_t(j)];
            const StageClock::time_point t0 = StageClock::now();
            const FrameRows rows = frame_rows(run.frames[size_t(f)]);
            // This refers to the earlier result, so the joints are copied into J, three per row,
            // before that result is replaced.
            const std::vector<double>& joints = run.results[size_t(f)].joints;
            Eigen::MatrixXd J(Eigen::Index(joints.size() / 3), 3);
            for (Eigen::Index r = 0; r < J.rows(); ++r)
                for (int c = 0; c < 3; ++c) J(r, c) = joints[size_t(3 * r + c)];
            FrameResult fr = fit_expr_pose_joints(*run.model, rows.vertices, rows.targets, run.identity,
                                                  run.pass3_config, &rows.weights, J.rows() > 0 ? &J : nullptr);
            // No lock is needed while each frame occurs once in merged: the vector keeps its size
            // and every worker writes a different element.
            run.results[size_t(f)] = std::move(fr);
            {
                std::lock_guard<std::mutex> lock(run.log_mu);
                stage_info(hostweave::format_text("  a1pose re-solve f%d: rows=%d  %lldms", f, rows.rows(),
                                                  stage_ms_since(t0)));
            }
            // Counted after the result is stored, so a count of M means every result is in place.
            done.add();
        }
    };
    const StageClock::time_point t_solve = StageClock::now();
    // No more threads than frames: 16 processors and 3 frames give 3 threads.
    const int hw = static_cast<int>(std::max(1u, hostweave::usable_cpu_count()));
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, std::min(hw, M)); ++i) threads.emplace_back(worker);
    for (;;) {  // asked at least once, however quickly the workers finish
        const int d = done.load();
        // The hook is called from this thread and not from the workers. With 3 of 4 frames done it
        // gets 0.875 of the range.
        if (ctx.progress_hook && !ctx.progress_hook(from + (to - from) * (0.5 + 0.5 * double(d) / M))) {
            cancel.store(true);
            break;
        }
        if (d >= M) break;
        done.wait_for(M, std::chrono::milliseconds(10));
    }
    // Joined on cancellation too, because the workers hold references to locals. A solve already
    // under way finishes first.
    for (std::thread& t : threads) t.join();
    if (cancel.load()) {
        stage_info("Kadrix 2: Use A1 Pose - cancelled during re-solve");
        return {OwnStageStatus::Cancelled, std::string()};
    }
    stage_info(
        hostweave::format_text("Kadrix 2: Use A1 Pose - %d frame(s) merged + re-solved (dense fetch+merge %lldms, "
                               "re-solve %lldms)",
                               M, merge_ms, stage_ms_since(t_solve)));
    return {};
}

}  // namespace kx2
