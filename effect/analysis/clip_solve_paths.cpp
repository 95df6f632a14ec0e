/*
 * Runs one clip's head solve and reports how it ended. solve_clip first loads the models that the
 * chosen mode needs, then copies the prepass boxes, builds a configuration from the settings and
 * host parameters, and calls either the dense or the landmark-led pipeline. A model the mode
 * cannot do without ends the run with a message, while an optional one is logged and the run goes
 * on. Engine models stay loaded in the shared g_engine, so later runs skip that step. The
 * pipeline's answer is finally sorted into cancelled, failed or solved.
 */
#include "effect/analysis/clip_solve_paths.h"

#include <algorithm>
#include <cmath>

#include "effect/analysis/analysis_debug_caches.h"
#include "effect/analysis/analysis_progress.h"
#include "inference/engine.h"
#include "model/vez_globals.h"
#include "solve/kx2_sil_contain.h"
#include "solve/pipeline/solve_model_data.h"
#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"

namespace kx2 {

namespace {

// Truncates toward zero, so 2.9 reads as 2. An unset lookup, a non-finite value or one beyond a
// million gives the fallback, which also keeps the cast to int in range.
int choice(const ParamLookup& p, const char* id, double fallback) {
    const double v = p ? p(id, fallback) : fallback;
    if (!std::isfinite(v) || std::fabs(v) > 1e6) return static_cast<int>(fallback);
    return static_cast<int>(v);
}

// The value is cut to a whole step before scaling, so 3.7 gives 3 * 0.15 = 0.45. An unset lookup
// or an unusable value means no smoothing.
double smoothing_strength(const ParamLookup& p) {
    const double v = p ? p("smoothing", 0.0) : 0.0;
    if (!std::isfinite(v) || std::fabs(v) > 1e6) return 0.0;
    return static_cast<int>(v) * 0.15;
}

constexpr const char* kA1File = "a1_sapiens2_segaug_full_518_ts.onnx";

}  // namespace

// A choice outside 0 to 4 gets 1.0, the weight of choice 1, which is also the fallback
// dense_pipeline_config reads.
double dense_expression_weight(int m) {
    static const double w[5] = {0.0, 1.0, 5.0, 10.0, 25.0};
    return m >= 0 && m <= 4 ? w[m] : 1.0;
}

// These weights are higher than the dense ones at every choice (3 against 0, 100 against 25), so
// the two tables are not interchangeable. Out of range again means choice 1, here 10.
double landmark_expression_weight(int m) {
    static const double w[5] = {3.0, 10.0, 25.0, 50.0, 100.0};
    return m >= 0 && m <= 4 ? w[m] : 10.0;
}

std::string missing_head_model_message(const AnalysisSettings& s) {
    if (!s.mode.landmark_led) return "Kadrix 2: Dense/V1 shared solve needs vez_head.npz";
    return s.mode.corr_source == 4 ? "Kadrix 2: DedUzarazeru shared solve needs vez_head.npz"
                                   : "Kadrix 2: landmark solve needs vez_head.npz";
}

std::string a1_helper_unavailable_message(const AnalysisSettings& s) {
    return std::string("Kadrix 2: A1 helper unavailable (") + kA1File +
           (s.mode.corr_source == 4 ? ") - DedUzarazeru runs landmarks only" : ") - landmarks only");
}

// A V1 run (corr_source 3) shares this pipeline but overrides several settings: it forces joint
// mode 1 whatever s.solver says, leaves siblings unblacked and gets no depth seed.
SolvePipelineConfig dense_pipeline_config(const AnalysisSettings& s, const ParamLookup& param,
                                          const SolverConfig& solver, double pixel_aspect) {
    SolvePipelineConfig c;
    const bool v1 = s.mode.corr_source == 3;
    c.pixel_aspect = pixel_aspect;
    c.temporal_lambda = smoothing_strength(param);
    c.solver = solver;
    c.scrfd_only = s.scrfd_only;
    c.blackout_siblings = !v1;
    c.joint_mode = v1 ? 1 : s.solver;
    c.sapiens_rows = s.a1_use_sapiens_lm;
    // For a corr_source 0 run this is the condition under which solve_clip loads the depth model,
    // so change both together.
    c.depth_seed = s.solver == 2 && !v1 && !s.mode.orthographic;
    c.v1_landmarks = v1;
    c.orthographic = s.mode.orthographic;
    c.expr_weight = dense_expression_weight(choice(param, "facial_movement", 1));
    return c;
}

// Only some fields follow the settings; the others are fixed tuning shared by all landmark-led
// runs. The flags are stored as 0 or 1.
SapiensOnlyPipelineConfig landmark_pipeline_config(const AnalysisSettings& s, const ParamLookup& param,
                                                   double pixel_aspect, bool shoulder_track) {
    SapiensOnlyPipelineConfig c;
    c.pixel_aspect = pixel_aspect;
    c.temporal_smoothing = smoothing_strength(param);
    c.scrfd_only = s.scrfd_only ? 1 : 0;
    c.raw_box = s.raw_box ? 1 : 0;
    c.solver_mode = 4;
    c.sam2_isolation = s.sam2_masking ? 1 : 0;
    c.facial_movement = landmark_expression_weight(choice(param, "facial_movement", 1));
    c.hot_landmarks = s.hot_landmarks ? 1 : 0;
    // The conditional applies to the whole OR, so one of the three conditions is enough to turn
    // the helper on.
    c.a1_helper = s.mode.corr_source == 2 || s.use_a1_identity || s.hot_landmarks ? 1 : 0;
    c.a1_role = 0.1;
    c.lm_smooth_sigma = 1.0;
    c.lm_smooth_conf = 1;
    c.expr_bundle_lam_t = 20.0;
    c.expr_bundle_lam_abs = 1.0;
    // Each frame's expression fit starts from the previous frame's and is
    // drawn towards it; the head joint is held close to rest.
    c.expr_warm_start = 1;
    c.joint_prior_override = 0.1;
    c.expr_shrink = 1.0;
    c.expr_temporal_prior = 8.0;
    c.lip_seam = 1;
    c.teeth_back = 0;
    c.occ_pin_drop = 1;
    c.solve_reject = 1;
    c.pin_kind_gate = 1;
    c.body_pose = shoulder_track ? 1 : 0;
    // The result writer applies the body pin; the pipeline only tracks the body.
    c.body_pin_in_pipeline = 0;
    return c;
}

// in.settings and in.prepass are dereferenced unchecked and must not be null. The status starts as
// Failed and becomes Solved only on the last step, so an early return cannot pass for a success.
ClipSolveOutcome solve_clip(hostweave::AnalysisContext& ctx, const ClipSolveInput& in) {
    ClipSolveOutcome out;
    const AnalysisSettings& s = *in.settings;
    const bool landmark = s.mode.landmark_led;
    out.landmark_path = landmark;
    out.pipeline_name = landmark ? (s.mode.corr_source == 4 ? "DedUzarazeru" : "landmark") : "Dense";
    const std::function<void(const std::string&)> log = info_log();
    Kx2Engine& engine = g_engine;
    // Returns a copy of out, so the path and pipeline name already set reach the caller together
    // with the message.
    auto fail = [&](const std::string& text) {
        out.status = ClipSolveStatus::Failed;
        out.message = text;
        return out;
    };

    ensure_vez_model_loaded();
    if (!g_vez_model_ready.load()) return fail(missing_head_model_message(s));
    // Only corr_source 0 needs A1 on the dense path; a V1 run takes its rows from the prepass
    // instead.
    if (!landmark && s.mode.corr_source == 0) {
        if (!engine.a1_loaded.load() && !engine.init_a1_sapiens2(kx2_find_file(kA1File), s.use_gpu))
            return fail(std::string("Kadrix 2: Dense requires ") + kA1File);
        // The result of this load is not tested, so a missing depth model does not end the run
        // here.
        if (s.solver == 2 && !s.mode.orthographic && !engine.da3_loaded.load())
            engine.init_da3depth(kx2_find_file("da3base_depth_518.onnx"), s.use_gpu);
    }
    if (landmark) {
        if (s.mode.corr_source == 4 && !s.hot_landmarks)
            return fail("Kadrix 2: DedUzarazeru needs the pin heatmap model and pin_vertex_map.npz - see the earlier "
                        "load error");
        // Unlike the dense path, a failed A1 load is only logged here and the landmark run
        // continues.
        if (!engine.a1_loaded.load() && !engine.init_a1_sapiens2(kx2_find_file(kA1File), s.use_gpu))
            kx2_trace_err(a1_helper_unavailable_message(s));
        // The silhouette vertices are read once and kept for later runs; without them only the
        // containment is lost.
        if (!sil_head_ready()) {
            std::string error;
            if (!load_sil_head_vertices(kx2_find_file("sil_head_vertices.npy"), error))
                kx2_trace_err("Kadrix 2: silhouette containment off: " + error);
        }
    }
    SolveModelData model;
    std::string error;
    if (!load_solve_model(kx2_find_file("vez_head.npz"), model, &error))
        return fail("Kadrix 2: load_solve_model: " + error);

    const std::function<bool(int)> progress = permille_progress(ctx, in.progress_from, in.progress_to);
    const PrepassOutcome& pre = *in.prepass;
    const int n = in.frame_count;
    // Copied because both lists must have exactly n entries while the prepass stays const. Frames
    // the prepass did not reach are padded as not valid.
    std::vector<PersonBox> boxes = pre.subject_boxes;
    std::vector<uint8_t> valid = pre.subject_valid;
    boxes.resize(static_cast<size_t>(n));
    valid.resize(static_cast<size_t>(n), 0);

    if (!landmark) {
        const SolvePipelineConfig cfg = dense_pipeline_config(s, in.param, in.solver, in.pixel_aspect);
        log(s.mode.corr_source == 3 ? "Kadrix 2: V1 FLAME Analyze via shared run_solve_pipeline"
                                    : "Kadrix 2: Dense Analyze via shared run_solve_pipeline");
        // The V1 rows go in only for corr_source 3; a Dense run passes null.
        out.result = run_solve_pipeline(n, boxes, valid, engine, model, in.camera, cfg, in.fetch, progress, log,
                                        &pre.track, s.mode.corr_source == 3 ? &pre.v1_rows : nullptr);
    } else {
        // Rounded rather than truncated as in choice, so 0.6 gives 1, ShoulderPlaced. Values other
        // than 1 and 2 mean VezOnly.
        const int nm = static_cast<int>(std::lround(in.param ? in.param("neck_mode", 0.0) : 0.0));
        out.neck_mode = nm == 1 ? NeckMode::ShoulderPlaced : nm == 2 ? NeckMode::Off : NeckMode::VezOnly;
        // The body model is loaded only when a neck mode wants it. If that fails the mode drops to
        // Off, and this must happen before body_track is set, since the configuration is built
        // from it.
        if (out.neck_mode != NeckMode::Off && !engine.rtmpose_loaded.load() &&
            !engine.init_rtmpose_body(kx2_find_file("rtmpose-l_aic-coco_384x288.onnx"), s.use_gpu)) {
            kx2_trace_err("Kadrix 2: Neck Mode off - RTMPose model failed to load (rtmpose-l_aic-coco_384x288.onnx)");
            out.neck_mode = NeckMode::Off;
        }
        out.body_track = out.neck_mode != NeckMode::Off;
        // Sized up front so body_sink can store by frame index; a frame the pipeline never reports
        // keeps empty lists.
        out.body_points.assign(static_cast<size_t>(n), {});
        out.body_scores.assign(static_cast<size_t>(n), {});
        const SapiensOnlyPipelineConfig cfg = landmark_pipeline_config(s, in.param, in.pixel_aspect, out.body_track);
        const int w = in.width, h = in.height;
        AnalyzeFrameCache* frame_cache = in.frame_cache;
        const hostweave::SourceColorTransform footage = s.footage;
        // Flattens the target matrix to x, y pairs, row by row. With fewer than two columns there
        // is nothing to pair, and xy stays empty.
        auto landmark_sink = [](int frame, const double* box, const double* crop, const Eigen::MatrixXd& targets,
                                const std::vector<double>& weights) {
            std::vector<double> xy;
            if (targets.cols() >= 2) {
                xy.reserve(static_cast<size_t>(targets.rows()) * 2);
                for (Eigen::Index r = 0; r < targets.rows(); ++r) {
                    xy.push_back(targets(r, 0));
                    xy.push_back(targets(r, 1));
                }
            }
            sapiens_debug_store(frame, box, crop, xy, weights, false, 0.f);
        };
        auto dense_sink = [w, h, footage, frame_cache](int frame, const DensePrediction& p, const double* crop) {
            seg_cache_store(frame, p, crop, nullptr, w, h, footage, frame_cache);
        };
        // Holds out by reference, which is sound because the pipeline call ends before solve_clip
        // returns. Frames outside 0 to n - 1 are dropped instead of written past the lists.
        auto body_sink = [&out, n](int frame, const std::vector<float>& pts, const std::vector<float>& sc) {
            if (frame < 0 || frame >= n) return;
            out.body_points[static_cast<size_t>(frame)] = pts;
            out.body_scores[static_cast<size_t>(frame)] = sc;
        };
        log("Kadrix 2: " + out.pipeline_name + " Analyze via shared run_sapiens_only_pipeline");
        out.result = run_sapiens_only_pipeline(n, boxes, valid, engine, model, cfg, in.fetch, progress, log,
                                               &pre.track, landmark_sink, dense_sink, nullptr, body_sink);
    }
    // Tested before the missing identity, because a cancelled run may lack one too and would
    // otherwise be reported as a failure.
    if (out.result.cancelled) {
        out.status = ClipSolveStatus::Cancelled;
        out.message = "Kadrix 2: Analyze cancelled during shared " + out.pipeline_name + " solve";
        return out;
    }
    if (!out.result.ran || out.result.identity_fit.identity.empty()) {
        std::string text = "Kadrix 2: shared " + out.pipeline_name + " solve produced no identity";
        if (out.result.identity_fit.reason) text += std::string(" (identity fit: ") + out.result.identity_fit.reason + ")";
        return fail(text);
    }
    out.status = ClipSolveStatus::Solved;
    return out;
}

}  // namespace kx2
