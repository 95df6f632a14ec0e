/*
 * Rebuilds the smoothed pose keys from the stored unsmoothed solve whenever a smoothing value
 * changes. It first settles the camera, then loads the raw records, or seeds them from the mesh
 * records when there are none. Pose, joint and expression smoothing follow in that order, then the
 * body pin works on the smoothed result, and one job writes the keys. The results and valid arrays
 * are indexed by frame number, while list, poses and infos run in parallel over the solved frames
 * only. Starting from raw data each time keeps repeated edits from piling smoothing upon
 * smoothing.
 */
#include "effect/actions/resmooth.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "effect/actions/track_cleanup.h"
#include "effect/analysis/own_path_run.h"
#include "effect/analysis/pose_keyframes.h"
#include "effect/records/analysis_records.h"
#include "effect/records/vez_records.h"
#include "model/vez_globals.h"
#include "model/vez_model.h"
#include "solve/sequence/body_pin.h"
#include "solve/sequence/expr_trust.h"
#include "solve/sequence/sequence_records.h"
#include "solve/sequence/smooth_joints_expr.h"
#include "solve/sequence/smooth_pose_bundle.h"
#include "src/analysis_context.h"
#include "src/error_report.h"
#include "src/log.h"

namespace kx2 {

namespace {

void info(const std::string& line) { hostweave::diag::write(hostweave::LogLevel::Info, line); }

// A missing map, a missing id and a value that is not finite all read as 0, which for the two
// smoothing strengths means off.
double param(const std::unordered_map<std::string, double>* p, const char* id) {
    if (p == nullptr) return 0.0;
    const auto it = p->find(id);
    return it == p->end() || !std::isfinite(it->second) ? 0.0 : it->second;
}
// Adds a half and cuts the fraction, so 1.5 becomes 2 and 1.4 becomes 1. This is ordinary rounding
// for values from zero up; negative ones lean towards zero.
int rounded(double v) { return static_cast<int>(std::trunc(v + 0.5)); }

// The record keeps the matrix row after row: element (2, 3) comes from index 2 * 6 + 3 = 15.
Matrix6d matrix6(const std::array<double, 36>& m) {
    Matrix6d out;
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 6; ++c) out(r, c) = m[static_cast<size_t>(r * 6 + c)];
    return out;
}

}  // namespace

void run_resmooth(hostweave::AnalysisContext& ctx, const ResmoothServices& s) {
    ctx.progress_hook = nullptr;
    const int n = ctx.frame_count();
    if (n <= 0) return;

    const int c = rounded(param(s.current_params, "corr_source"));
    const int m = rounded(param(s.current_params, "camera_model"));
    const int w = ctx.source_width();
    const int h = ctx.source_height();
    const double p = ctx.pixel_aspect_ratio();
    // Strengths move in whole slider steps of 0.15: a value of 4.7 is cut to 4 and gives 0.6, and
    // anything below 1 gives 0 and skips the pass.
    const double lam_p = std::trunc(param(s.current_params, "smoothing")) * 0.15;
    const double lam_e = std::trunc(param(s.current_params, "smooth_expressions")) * 0.15;
    const double neck_raw = param(s.current_params, "neck_mode");
    const long neck_mode = std::lround(neck_raw);
    // Value 3 is left out here although the weak-perspective default below covers 1 to 4. This
    // flag decides whether joints are smoothed and whether the key writer is told to use the valid
    // array.
    const bool landmark = c == 1 || c == 2 || c == 4;

    // The track's own camera and projection: the record Analyze or Load Track
    // left decides; the parameters only when there is none.
    bool weak = m == 1 || (c >= 1 && c <= 4);
    CameraK K;
    // Default camera for a track without usable intrinsics: the focal length equals the longer
    // side in corrected pixels, centred on the frame. With 1920x1080 and p = 2, f is 3840, fx is
    // 1920 and fy is 3840.
    const double f = std::max(static_cast<double>(h), p * w);
    K.fx = f / std::max(1e-6, p);
    K.fy = f;
    K.cx = w / 2.0;
    K.cy = h / 2.0;
    CameraK rec_K;
    const TrackCameraKind kind = read_track_camera_record(ctx, rec_K);
    if (kind == TrackCameraKind::Ortho) {
        weak = true;
    } else if (kind == TrackCameraKind::Perspective) {
        weak = false;
        // A perspective record still switches weak off when its numbers are unusable; only the
        // default intrinsics stay in place.
        if (rec_K.fx != 0.0 && std::isfinite(rec_K.fx) && std::isfinite(rec_K.fy) && std::isfinite(rec_K.cx) &&
            std::isfinite(rec_K.cy))
            K = rec_K;
    }

    // Without a model the run goes on, but the body pin is skipped and the key writer gets a null
    // model and a null mutex.
    const bool model_ok = s.model_ready && s.model_ready();
    const VezModel* model = model_ok ? (s.model ? s.model : &g_vez_model) : nullptr;
    const std::vector<double> identity = read_identity_record(ctx);

    // Position k in list, poses and infos describes frame list[k]. The three must grow together,
    // since smoothed poses are copied back through that index.
    std::vector<FrameResult> results(static_cast<size_t>(n));
    std::vector<uint8_t> valid(static_cast<size_t>(n), 0);
    std::vector<int> list;
    std::vector<TemporalPose> poses;
    std::vector<Matrix6d> infos;
    bool expr_cache = true;

    for (int j = 0; j < n; ++j) {
        RawPoseRecord raw;
        if (!read_raw_pose_record(ctx, j, raw, nullptr)) continue;
        FrameResult& r = results[static_cast<size_t>(j)];
        r.R = raw.R;
        r.t = raw.t;
        r.joints.assign(raw.joints.begin(), raw.joints.end());
        r.expression.assign(383, 0.0);
        // A record without its 383 expression values borrows them from slots 13 to 395 of the mesh
        // record. Those may not be raw, so a single such frame turns expression smoothing off for
        // the whole run.
        if (raw.has_expression && raw.expression.size() >= 383) {
            std::copy(raw.expression.begin(), raw.expression.begin() + 383, r.expression.begin());
        } else {
            VezArbSlots v{};
            if (read_vez_at(ctx, j, v)) std::copy(v.begin() + 13, v.begin() + 396, r.expression.begin());
            expr_cache = false;
        }
        valid[static_cast<size_t>(j)] = 1;
        list.push_back(j);
        TemporalPose tp;
        tp.rotation = raw.R;
        tp.translation = raw.t;
        poses.push_back(tp);
        infos.push_back(matrix6(raw.information));
    }

    // No raw record was readable, so the mesh records become the starting point. Their slots hold
    // rotation in 1 to 9, translation in 10 to 12, expression in 13 to 395 and joints in 396 to
    // 407.
    if (list.empty()) {
        std::array<double, 36> eye{};
        // Steps of 7 hit the diagonal of a 6x6 matrix. The mesh record has no information matrix,
        // so each seeded frame gets the identity and weighs the same.
        for (int d = 0; d < 6; ++d) eye[static_cast<size_t>(d * 7)] = 1.0;
        for (int j = 0; j < n; ++j) {
            VezArbSlots v{};
            if (!read_vez_at(ctx, j, v)) continue;
            FrameResult& r = results[static_cast<size_t>(j)];
            std::copy(v.begin() + 1, v.begin() + 10, r.R.begin());
            std::copy(v.begin() + 10, v.begin() + 13, r.t.begin());
            r.expression.assign(v.begin() + 13, v.begin() + 396);
            r.joints.assign(v.begin() + 396, v.begin() + 408);
            valid[static_cast<size_t>(j)] = 1;
            list.push_back(j);
            TemporalPose tp;
            tp.rotation = r.R;
            tp.translation = r.t;
            poses.push_back(tp);
            infos.push_back(matrix6(eye));
            // Storing the seed before any smoothing matters: the next run finds these raw records
            // and starts from the same values, not from the keys written below.
            RawPoseRecord raw;
            raw.weak_perspective = weak;
            raw.R = r.R;
            raw.t = r.t;
            std::copy(v.begin() + 396, v.begin() + 408, raw.joints.begin());
            raw.information = eye;
            raw.has_expression = true;
            raw.expression = r.expression;
            write_raw_pose_record(ctx, j, raw);
        }
        if (list.empty()) {
            kx2_run_failed(ctx,
                           "Kadrix 2: Smooth Pose / Smooth Expressions changed but there's no solve on this effect - "
                           "run Analyze or Load Track first.");
            return;
        }
        info("Kadrix 2: seeded raw-pose cache from vez_data (Load Track / copied effect had none)");
        // Trust keys are rebuilt from the seeded expressions alone, with default inputs. Frames
        // without a record keep an empty entry, so the arrays stay indexed by frame.
        std::vector<std::vector<double>> exprs(static_cast<size_t>(n));
        for (int j : list) exprs[static_cast<size_t>(j)] = results[static_cast<size_t>(j)].expression;
        const std::vector<ExprTrustInput> inputs(static_cast<size_t>(n));
        write_expr_trust_keys(ctx, compute_expression_trust(exprs, inputs), inputs);
        expr_cache = true;
    }

    if (lam_e > 0.0 && !expr_cache)
        kx2_trace_err("Kadrix 2: Smooth Expressions needs a fresh Analyze (raw expression cache missing on this project).");

    std::string joint_suffix, expr_suffix;
    // With fewer than three solved frames the poses and joints pass through unchanged. The camera
    // kind picks the solver, because the third translation value means scale in one and depth in
    // the other.
    if (lam_p > 0.0 && list.size() >= 3) {
        const std::vector<uint8_t> mask(list.size(), 1);
        const SequenceLog no_log;
        if (weak)
            bundle_smooth(poses, infos, mask, lam_p, nullptr, TemporalLinearSolver::Auto, no_log);
        else
            bundle_smooth_persp(poses, infos, mask, lam_p, nullptr, TemporalLinearSolver::Auto, no_log);
        for (size_t k = 0; k < list.size(); ++k) {
            FrameResult& r = results[static_cast<size_t>(list[k])];
            r.R = poses[k].rotation;
            r.t = poses[k].translation;
        }
        if (landmark) {
            // Each flat joint list becomes a matrix of three columns, so 12 values give 4 rows.
            // Lists shorter than 3 leave an empty matrix, which the copy back skips.
            std::vector<Eigen::MatrixXd> joints(list.size());
            for (size_t k = 0; k < list.size(); ++k) {
                const std::vector<double>& jv = results[static_cast<size_t>(list[k])].joints;
                if (jv.size() < 3) continue;
                const Eigen::Index rows = static_cast<Eigen::Index>(jv.size() / 3);
                joints[k].resize(rows, 3);
                for (Eigen::Index q = 0; q < rows; ++q)
                    for (int d = 0; d < 3; ++d) joints[k](q, d) = jv[static_cast<size_t>(q * 3 + d)];
            }
            smooth_joint_rotations(joints, lam_p, {1});
            for (size_t k = 0; k < list.size(); ++k) {
                if (joints[k].size() == 0) continue;
                std::vector<double>& jv = results[static_cast<size_t>(list[k])].joints;
                for (Eigen::Index q = 0; q < joints[k].rows(); ++q)
                    for (int d = 0; d < 3; ++d) jv[static_cast<size_t>(q * 3 + d)] = joints[k](q, d);
            }
            joint_suffix = " + head joint";
        }
    }

    if (lam_e > 0.0 && expr_cache) {
        apply_expression_smoothing(results, list, lam_e);
        if (list.size() >= 5) expr_suffix = " + expression";
    }

    bool had_body = false;
    // Mode 2 turns the pin off. Mode 1 places by the shoulders, and other values set vez_only
    // instead. Running after the smoothing means that the pin sees the final poses.
    if (neck_mode != 2 && model != nullptr) {
        std::vector<std::vector<float>> points(static_cast<size_t>(n));
        std::vector<uint8_t> shoulders(static_cast<size_t>(n), 0);
        for (int j = 0; j < n; ++j) {
            BodyKeypointsRecord bk;
            if (!read_body_keypoints_record(ctx, j, bk, nullptr)) continue;
            had_body = true;
            points[static_cast<size_t>(j)].assign(bk.points.begin(), bk.points.end());
            // Both scores must be above 0.3 for the shoulders to count; one weak side rejects the
            // pair for that frame.
            shoulders[static_cast<size_t>(j)] = bk.scores[5] > 0.3f && bk.scores[6] > 0.3f;
        }
        if (had_body) {
            if (neck_mode == 1 && s.pin_weights_on) s.pin_weights_on();
            std::vector<SolveFrame> frames(static_cast<size_t>(n));
            for (int j = 0; j < n; ++j) {
                frames[static_cast<size_t>(j)].solved = valid[static_cast<size_t>(j)] != 0;
                frames[static_cast<size_t>(j)].result = results[static_cast<size_t>(j)];
            }
            BodyPinConfig cfg;
            cfg.smooth_sigma = 1.0;
            cfg.shoulder_placed = neck_mode == 1;
            cfg.root_pin = true;
            cfg.vez_only = neck_mode != 1;
            cfg.neck_cap_deg = 40.0;
            static const std::vector<uint8_t> kNoShelf;
            std::vector<std::array<double, 9>> body_rot;
            std::vector<uint8_t> body_ok;
            {
                // The shared model is locked only for the pin. The lock has to end before the key
                // writer runs, since that is handed the same mutex.
                std::lock_guard<std::mutex> lock(g_vez_model_mu);
                apply_body_pin(n, frames, identity, *model, kNoShelf, points, shoulders, cfg, body_rot, body_ok,
                               [](const std::string& line) { info(line); });
            }
            // Unsolved frames keep their earlier results, whatever the pin left in their entries.
            for (int j = 0; j < n; ++j)
                if (frames[static_cast<size_t>(j)].solved)
                    results[static_cast<size_t>(j)] = frames[static_cast<size_t>(j)].result;
        }
    }

    if (s.invalidate_zerirora) s.invalidate_zerirora(ctx, "Smooth Pose/Expressions");

    PoseKeyframeJob job;
    // The job holds a pointer to the local results, so they must stay alive and unchanged until
    // the key writer returns.
    job.results = &results;
    job.valid = valid;
    job.solved = list;
    job.use_valid = landmark;
    job.frame_count = n;
    job.width = w;
    job.height = h;
    job.weak_perspective = weak;
    job.camera = K;
    job.identity = identity;
    job.progress_from = 0.0;
    job.progress_to = 1.0;
    job.model = model;
    job.model_mu = model != nullptr ? &g_vez_model_mu : nullptr;
    bool cancelled = false;
    write_pose_keyframes(ctx, job, cancelled);
    if (cancelled) return;
    if (had_body) info("Kadrix 2: body pin re-applied from cached keypoints");
    char line[160];
    std::snprintf(line, sizeof line, "Kadrix 2: re-smoothed %d frame(s) pose_lam=%.2f expr_lam=%.2f (%s)%s%s",
                  static_cast<int>(list.size()), lam_p, lam_e, weak ? "weak-persp" : "perspective",
                  joint_suffix.c_str(), expr_suffix.c_str());
    // A slider edit runs this: the result goes to the log, not to a host
    // message the user would have to dismiss after every change.
    info(line);
}

}  // namespace kx2
