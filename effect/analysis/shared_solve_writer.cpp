/*
 * Takes a finished solve and stores it through the analysis context, in a fixed order. Identity
 * and camera records go first, then the solved frames are spread into arrays indexed by frame
 * number. With body tracking on and a loaded model, the body pin revises those poses before pose
 * keys, raw poses and expression trust are written from them. The caller's writer object is
 * changed on the way: its body points and scores are conformed and resized in place.
 */
#include "effect/analysis/shared_solve_writer.h"

#include <algorithm>
#include <cstdio>

#include "effect/records/analysis_records.h"
#include "effect/analysis/keyframe_writeback.h"
#include "effect/analysis/pose_keyframes.h"
#include "model/vez_model.h"
#include "solve/sequence/body_pin.h"
#include "solve/sequence/expr_trust.h"
#include "src/log.h"

namespace kx2 {

namespace {

void info(const std::string& text) { hostweave::diag::write(hostweave::LogLevel::Info, text); }

// Shoulder scores as the body pin expects them: a frame the pipeline did not
// observe loses its shoulders, an observed one keeps them above the gate.
void conform_body_scores(SharedSolveWriter& w, const SolvePipelineResult& r) {
    // Unless the result has one body entry and one flag for each entry already held, points and
    // scores stay untouched.
    if (r.body_data.size() != w.body_points.size() || r.body_valid.size() != w.body_points.size()) return;
    w.body_points = r.body_data;
    for (int i = 0; i < w.frame_count; ++i) {
        if (static_cast<size_t>(i) >= w.body_scores.size()) w.body_scores.resize(i + 1);
        std::vector<float>& s = w.body_scores[i];
        // A list too short to hold index 6 is replaced whole by zeros; on an observed frame both
        // shoulders then become 1. A longer list keeps its values: 0.1 is raised to 1, 0.45 stays.
        if (s.size() < 7) s.assign(7, 0.0f);
        const bool observed = static_cast<size_t>(i) < r.body_valid.size() && r.body_valid[i] != 0;
        for (int k : {5, 6}) {
            if (!observed)
                s[k] = 0.0f;
            else if (s[k] < 0.3f)
                s[k] = 1.0f;
        }
    }
}

}  // namespace

SharedWriteOutcome write_shared_solve_result(SharedSolveWriter& w, const SolvePipelineResult& result,
                                             bool landmark_path) {
    // Refusal comes before the first write, so the context and the writer are unchanged.
    if (w.ctx == nullptr || !result.ran || result.identity_fit.identity.empty()) return SharedWriteOutcome::Refused;
    hostweave::AnalysisContext& ctx = *w.ctx;
    const int n = std::max(0, w.frame_count);

    write_identity_record(ctx, result.identity_fit.identity);
    write_track_camera_record(ctx, w.orthographic ? TrackCameraKind::Ortho : TrackCameraKind::Perspective, w.camera);

    std::vector<FrameResult> frames(n);
    std::vector<uint8_t> valid(n, 0);
    std::vector<int> solved;
    // With n = 10 and 8 results, frames 8 and 9 stay unsolved; results past n are ignored.
    const int have = std::min<int>(n, static_cast<int>(result.frames.size()));
    for (int i = 0; i < have; ++i) {
        if (!result.frames[i].solved) continue;
        frames[i] = result.frames[i].result;
        valid[i] = 1;
        solved.push_back(i);
    }
    std::vector<double> identity(kSolverIdentityDim, 0.0);
    std::copy_n(result.identity_fit.identity.begin(),
                std::min<size_t>(result.identity_fit.identity.size(), kSolverIdentityDim), identity.begin());

    if (w.body_track) {
        conform_body_scores(w, result);
        std::vector<uint8_t> observed(n, 0);
        w.body_points.resize(std::max<size_t>(w.body_points.size(), n));
        w.body_scores.resize(std::max<size_t>(w.body_scores.size(), n));
        for (int i = 0; i < n; ++i) {
            const auto& s = w.body_scores[i];
            // Both shoulders must pass: scores 0.9 and 0.2 leave the frame unobserved, yet its
            // keypoint record is still written.
            observed[i] = s.size() >= 7 && s[5] > 0.3f && s[6] > 0.3f && w.body_points[i].size() >= 34;
            write_body_keypoints_record(ctx, i, w.body_points[i], s);
        }
        // Runs before the model mutex is taken, so the callback may lock it itself.
        if (w.neck_mode == NeckMode::ShoulderPlaced && w.pin_weights_on) w.pin_weights_on();
        if (w.model != nullptr && w.model->loaded) {
            std::unique_lock<std::mutex> lock;
            // Held to the end of this block only: write_pose_keyframes locks the same
            // non-recursive mutex later and would deadlock if it were still held.
            if (w.model_mu) lock = std::unique_lock<std::mutex>(*w.model_mu);
            std::vector<SolveFrame> seq(n);
            for (int i = 0; i < n; ++i) {
                seq[i].solved = valid[i] != 0;
                seq[i].result = frames[i];
            }
            BodyPinConfig cfg;
            cfg.smooth_sigma = 1.0;
            cfg.shoulder_placed = w.neck_mode == NeckMode::ShoulderPlaced;
            cfg.root_pin = true;
            cfg.vez_only = w.neck_mode == NeckMode::VezOnly;
            cfg.neck_cap_deg = 40.0;
            static const std::vector<uint8_t> kNoShelf;
            std::vector<std::array<double, 9>> body_rot;
            std::vector<uint8_t> body_ok;
            apply_body_pin(n, seq, identity, *w.model, w.shelf_mask ? *w.shelf_mask : kNoShelf, w.body_points,
                           observed, cfg, body_rot, body_ok, [](const std::string& line) { info(line); });
            // Only solved frames take the pinned pose back.
            for (int f : solved) frames[f] = seq[f].result;
        }
    }

    PoseKeyframeJob job;
    job.results = &frames;
    job.valid = valid;
    job.solved = solved;
    // Either setting selects the same frames here, since valid and solved were filled together;
    // the flag route also logs how many were skipped.
    job.use_valid = landmark_path;
    job.frame_count = n;
    job.width = w.width;
    job.height = w.height;
    job.weak_perspective = w.orthographic;
    job.camera = w.camera;
    job.identity = identity;
    // The keys fill the last hundredth of the progress bar: with 200 selected frames, the one at
    // position 100 reports 0.995.
    job.progress_from = 0.99;
    job.progress_to = 1.0;
    job.model = w.model;
    job.model_mu = w.model_mu;
    bool cancelled = false;
    write_pose_keyframes(ctx, job, cancelled);
    // Records and keys written before the stop have already gone to the context; raw poses, trust
    // keys and the cache handover are skipped.
    if (cancelled) {
        info("Kadrix 2: CANCELLED during shared keyframe write (on_progress returned false) - results NOT saved");
        return SharedWriteOutcome::Cancelled;
    }

    for (int f : solved) write_raw_pose_record(ctx, f, raw_pose_from_frame(frames[f], w.orthographic, nullptr));

    std::vector<std::vector<double>> expressions(n);
    std::vector<ExprTrustInput> inputs(n);
    for (int f : solved) {
        expressions[f] = frames[f].expression;
        // The last residual in the list is used; the check is needed because back() on an empty
        // vector is undefined.
        if (!frames[f].rms.empty()) inputs[f].rms_px = frames[f].rms.back();
    }
    write_expr_trust_keys(ctx, compute_expression_trust(expressions, inputs), inputs);

    char line[96];
    std::snprintf(line, sizeof line, "Kadrix 2: shared solve wrote %d/%d frames", static_cast<int>(solved.size()), n);
    info(line);

    // Reached only after a complete write, so a refused or cancelled run does not hand over the
    // cache or retire the subject lock.
    if (w.instance) {
        hand_over_frame_cache(*w.instance, w.frame_cache, w.width, w.height, w.transform, false);
        retire_subject_lock(*w.instance, landmark_path);
    }
    return SharedWriteOutcome::Written;
}

}  // namespace kx2
