// Dense clip solve, closing stages: Pass 3 (per-frame fits on workers with
// silhouette refinement), temporal smoothing of the poses, the V1 report.
#include "solve/frame_fits.h"
#include "solve/pipeline/clip_solve_steps.h"
#include "solve/pipeline/rigid_reference.h"
#include "solve/pipeline/solve_pipeline_detail.h"
#include "model/rotation.h"
#include "solve/sequence/solved_frame_smoothing.h"
#include "src/cpu_count.h"
#include "src/done_counter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

namespace kx2 {
namespace solve_pipeline_detail {

namespace {

using Clock = std::chrono::steady_clock;
// Used only as the number printed in the closing summary line. The Tiny verdict itself comes back
// from refine_with_silhouette, so changing this constant changes the text and not which frames are
// skipped.
constexpr int kTinySil = 8;

int64_t ns_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}


// One instance lives on the stack of run_pass3_and_finish and is shared by its workers through a
// reference. The counters are atomic so workers can add to them without a lock; log_mu keeps the
// log callback from being entered by two workers at once.
struct Pass3Shared {
  // Next position in RunState::V to claim, not a frame number.
  std::atomic<int32_t> next{0};
  hostweave::DoneCounter done;
  // Nanoseconds summed over the workers, so a sum can exceed the wall time: four workers busy for
  // 100 ms each add up to 400 ms.
  std::atomic<int64_t> fit1_ns{0}, sil_ns{0}, fit2_ns{0}, eval_ns{0};
  // candidates equals accepted plus rejected, and unusable is a subset of rejected. Tiny frames
  // stay outside candidates: 10 frames with 2 tiny, 5 accepted and 3 rejected report 8 candidates.
  std::atomic<int32_t> candidates{0}, accepted{0}, rejected{0}, unusable{0}, tiny{0};
  std::mutex log_mu;
};

// Claims positions until the list runs out or the run is cancelled. The atomic claim gives each
// frame to one worker, which is why res.frames is written without a lock; it must already be large
// enough for the indices in s.V, since nothing here may resize it. Apart from the cancel flag,
// RunState is only read.
void pass3_worker(RunState& s, const SolverConfig& cfg, Pass3Shared& sh, SolvePipelineResult& res) {
  const SolveModelData& md = *s.model;
  const VezModel& model = md.model;
  const int32_t m = static_cast<int32_t>(s.V.size());
  const SolveLog& log = *s.log;
  while (!s.cancel.load()) {
    // A claim past the end is normal and ends the loop. In an uncancelled run with 3 frames and 2
    // workers, next finishes at 5.
    const int32_t p = sh.next.fetch_add(1);
    if (p >= m) break;
    const int32_t f = s.V[size_t(p)];
    const FrameCorr& fc = s.corr[size_t(f)];
    Clock::time_point t0 = Clock::now();
    FrameResult cur;
    std::vector<bool> tight;
    // With three neck joints free the head's rows cannot tell a turn of the
    // root from one of the neck; the root is drawn towards the frame's own
    // rigid head pose, so a neck the rows do not bend stays at rest.
    Eigen::Matrix3d reference = s.R_avg;
    if (s.orthographic) {
      cur = fit_expr_pose_joints(model, fc.vertices, fc.targets, s.beta, cfg, &fc.weights);
    } else if (s.joint_on) {
      // Depth seeds are optional per frame. An unseeded frame passes null pointers, and only this
      // joint branch uses the seeds at all.
      const bool seeded = s.seeded[size_t(f)] != 0;
      const Eigen::Matrix3d* seed_R = seeded ? &s.seed_R[size_t(f)] : nullptr;
      const Eigen::Vector3d* seed_t = seeded ? &s.seed_t[size_t(f)] : nullptr;
      // Outside mode2 the reference stays at the clip-wide R_avg and no tight rows are passed to
      // the first fit.
      if (s.mode2) {
        tight = rigid_row_mask(fc.vertices, md.rigid_mask);
        rigid_reference_rotation(s.neutral, fc.vertices, fc.targets, fc.weights, tight, s.K, seed_R, seed_t,
                                 reference);
      }
      cur = fit_expr_pose_joints_persp(model, fc.vertices, fc.targets, s.beta, s.K, cfg, &fc.weights, nullptr,
                                       nullptr, seed_R, seed_t, &reference, s.mode2 ? &tight : nullptr);
    } else {
      cur = fit_expr_pose_persp(model, fc.vertices, fc.targets, s.beta, s.K, &fc.weights, 8, s.config->expr_weight,
                                6, nullptr, nullptr, nullptr, 0.0);
    }
    // This time also covers the rigid reference computed above, not just the expression and pose
    // fit.
    sh.fit1_ns += ns_since(t0);

    // The mask must hold at least mask_w * mask_h values before it is read as an image. Both
    // factors are widened first so that the product cannot overflow 32 bits. A frame that fails
    // these tests keeps its first fit and adds to no silhouette counter.
    if (!s.orthographic && s.sil_on && !fc.mask.empty() && fc.mask_w > 0 && fc.mask_h > 0 &&
        fc.mask.size() >= size_t(fc.mask_w) * size_t(fc.mask_h)) {
      const SilhouetteFrame sf =
          silhouette_frame(fc.vertices, fc.targets, fc.weights, fc.mask, fc.mask_w, fc.mask_h, fc.crop_rect);
      // The refit starts from the pose it is handed rather than from the depth seed, but is drawn
      // to the same reference as the first fit. The tight mask is rebuilt because it runs parallel
      // to the rows, and the rows passed in here need not be those of fc.
      const SilhouetteRefit refit = [&](const std::vector<int32_t>& av, const Eigen::MatrixXd& at,
                                        const std::vector<double>& aw, const Eigen::Matrix3d& R0,
                                        const Eigen::Vector3d& tv0) {
        const std::vector<bool> atight = rigid_row_mask(av, md.rigid_mask);
        return fit_expr_pose_joints_persp(model, av, at, s.beta, s.K, cfg, &aw, nullptr, nullptr, &R0, &tv0, &reference,
                                          &atight);
      };
      const SilhouetteStep st =
          refine_with_silhouette(model, s.beta, s.K, sf, &md.shelf_mask, false, refit, cur);
      sh.sil_ns += st.augment_ns;
      sh.fit2_ns += st.refit_ns;
      sh.eval_ns += st.eval_ns;
      switch (st.verdict) {
        case SilhouetteVerdict::NoRows:
          break;
        case SilhouetteVerdict::Tiny:
          sh.tiny += 1;
          break;
        case SilhouetteVerdict::Unusable:
          sh.candidates += 1;
          sh.rejected += 1;
          sh.unusable += 1;
          break;
        case SilhouetteVerdict::Accepted:
          sh.candidates += 1;
          sh.accepted += 1;
          break;
        case SilhouetteVerdict::Rejected:
          sh.candidates += 1;
          sh.rejected += 1;
          if (st.refit_unusable) sh.unusable += 1;
          if (log) {
            std::lock_guard<std::mutex> lock(sh.log_mu);
            logf(log,
                 "  pass3 frame %d: silhouette refinement rejected (base %.3f -> %.3f px, objective %.3f -> "
                 "%.3f px)",
                 f, st.before.base.weighted_rms_px, st.after.base.weighted_rms_px, st.before.objective.weighted_rms_px,
                 st.after.objective.weighted_rms_px);
          }
          break;
      }
    }
    // Usability must be read before the move on the next line empties cur.
    res.frames[size_t(f)].solved = frame_fit_usable(cur);
    res.frames[size_t(f)].result = std::move(cur);
    // Counted only after the result is stored, so the calling thread never sees a frame as done
    // while its result is still being written.
    const int32_t done = sh.done.add();
    if (log && (done % 8 == 0 || done == m)) {
      std::lock_guard<std::mutex> lock(sh.log_mu);
      logf(log, "  pass3 frame %d/%d done", done, m);
    }
  }
}

// Works on positions k in s.V, so neighbours in the smoothing may lie several frames apart in the
// clip. The information matrices and the copies of the fitted poses must both be taken before
// smoothing, because smoothing overwrites the results in place.
void temporal_smoothing(RunState& s, SolvePipelineResult& res) {
  const size_t m = s.V.size();
  std::vector<Matrix6d> infos(m);
  for (size_t k = 0; k < m; ++k) {
    const FrameCorr& fc = s.corr[size_t(s.V[k])];
    infos[k] = solved_frame_information(s.model->model, s.beta, res.frames[size_t(s.V[k])].result, fc.vertices,
                                        fc.targets, &fc.weights, s.orthographic, s.K);
  }
  std::vector<FrameResult> fitted(m);
  for (size_t k = 0; k < m; ++k) fitted[k] = res.frames[size_t(s.V[k])].result;
  // Returns a reference into res.frames, which is how the smoothed poses reach the result without
  // a copy back.
  const SolvedFrameAt at = [&](size_t k) -> FrameResult& { return res.frames[size_t(s.V[k])].result; };
  smooth_solved_poses(m, at, infos, std::vector<uint8_t>(m, 1), s.config->temporal_lambda, s.orthographic, nullptr);
  // The fit check judges the smoothed pose: each frame it moved is scored again.
  int rescored = 0;
  for (size_t k = 0; k < m; ++k) {
    SolveFrame& sf = res.frames[size_t(s.V[k])];
    const FrameCorr& fc = s.corr[size_t(s.V[k])];
    if (sf.solved && rescore_replaced_pose(s.model->model, s.beta, fitted[k], sf.result, fc.vertices, fc.targets,
                                           &fc.weights, s.orthographic, s.K))
      ++rescored;
  }
  logf(*s.log, "Kadrix 2 (batch solve): Cauchy temporal smoothing applied");
  if (rescored > 0) logf(*s.log, "Kadrix 2 (batch solve): %d smoothed frame(s) re-scored for the fit check", rescored);
}

// Reports how far the fitted vertices land from their targets, in pixels and without row weights.
// The pose is read as weak perspective: t[2] is the scale and t[0], t[1] the image offset. Frames
// count equally whatever their number of rows, so frames at 2 px and 4 px give a mean of 3 px.
void v1_report(RunState& s, const SolvePipelineResult& res) {
  double sum = 0.0, worst = 0.0;
  int counted = 0, worst_f = -1;
  for (int32_t f : s.V) {
    const SolveFrame& sf = res.frames[size_t(f)];
    const FrameCorr& fc = s.corr[size_t(f)];
    if (!sf.solved || fc.vertices.empty()) continue;
    const VezModel::MatX3d P = camera_verts(s.model->model, sf.result, s.beta, true);
    const double sc = sf.result.t[2];
    double se = 0.0;
    int rows = 0;
    for (size_t r = 0; r < fc.vertices.size(); ++r) {
      const int32_t v = fc.vertices[r];
      // A row with a vertex index outside the model is left out of both the sum and the count, so
      // it does not dilute the RMS.
      if (v < 0 || v >= P.rows()) continue;
      const double dx = sc * P(v, 0) + sf.result.t[0] - fc.targets(Eigen::Index(r), 0);
      const double dy = sc * P(v, 1) + sf.result.t[1] - fc.targets(Eigen::Index(r), 1);
      se += dx * dx + dy * dy;
      ++rows;
    }
    if (rows == 0) continue;
    // Root of the mean squared 2D distance: if every row is off by (3, 4), the frame scores 5 px.
    const double rms = std::sqrt(se / rows);
    sum += rms;
    ++counted;
    // The strict comparison keeps the first frame on a tie. worst_f stays -1 when no frame was
    // counted or every error is exactly zero.
    if (rms > worst) {
      worst = rms;
      worst_f = f;
    }
  }
  logf(*s.log, "  V1 VEZ fit: mean RMS %.2f px over %d frames (worst f%d = %.2f px)", counted ? sum / counted : 0.0,
       counted, worst_f, worst);
}

}  // namespace

// Starts the workers, reports progress from the calling thread while they run, then joins them
// before any per-frame result is read. Smoothing and the V1 report follow on this one thread. The
// model, config, progress and log pointers in s must be set, though the callbacks behind progress
// and log may be empty.
void run_pass3_and_finish(RunState& s, SolvePipelineResult& res) {
  const int32_t m = static_cast<int32_t>(s.V.size());
  const SolveLog& log = *s.log;
  const SolveProgress& progress = *s.progress;
  const SolverConfig cfg = per_frame_fit_config(s.joint_mode, s.config->expr_weight);

  const unsigned hw = std::max(1u, hostweave::usable_cpu_count());
  // No more workers than frames, but at least one: 16 CPUs and 5 frames give 5 workers. With no
  // frames the single worker leaves at its first claim.
  const int32_t W = std::max(1, std::min(static_cast<int32_t>(hw), m));
  res.pass3_workers = W;
  logf(log, "  pass3: joints + sil on %d frames, %d workers", m, W);
  Pass3Shared sh;
  const Clock::time_point t_wall = Clock::now();
  std::vector<std::thread> threads;
  for (int32_t w = 0; w < W; ++w) threads.emplace_back([&] { pass3_worker(s, cfg, sh, res); });
  while (sh.done.load() < m && !s.cancel.load()) {
    // Pass 3 covers 550 to 900 permille: 100 of 200 frames done gives 550 + 175 = 725. A false
    // return cancels the run, and workers notice it before claiming another frame.
    if (progress && !progress(550 + sh.done.load() * 350 / std::max(1, m))) {
      s.cancel.store(true);
      break;
    }
    // The timeout keeps progress and cancellation responsive even when a single fit takes long.
    sh.done.wait_for(m, std::chrono::milliseconds(50));
  }
  // Needed on the cancelled path too, since the threads hold references to sh, cfg and res.
  for (std::thread& t : threads) t.join();
  res.sil_candidates = sh.candidates.load();
  res.sil_accepted = sh.accepted.load();
  res.sil_rejected = sh.rejected.load();
  res.sil_unusable = sh.unusable.load();
  res.sil_skipped_tiny = sh.tiny.load();
  // The silhouette counts above are filled in even for a cancelled run; timings, smoothing and the
  // final 1000 permille are not. Frames fitted before the cancel keep their results.
  if (s.cancel.load()) {
    res.cancelled = true;
    return;
  }
  res.pass3_frames = sh.done.load();
  res.pass3_wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_wall).count();
  res.fit1_ms = double(sh.fit1_ns.load()) / 1e6;
  res.sil_aug_ms = double(sh.sil_ns.load()) / 1e6;
  res.fit2_ms = double(sh.fit2_ns.load()) / 1e6;
  res.eval_ms = double(sh.eval_ns.load()) / 1e6;
  logf(log,
       "  pass3: %d frames in %.0f ms wall (%d workers); CPU-sum fit1=%.0f sil_aug=%.0f fit2=%.0f eval=%.0f ms (eval "
       "%.1fx wall); silhouette %d candidates -> %d accepted, %d rejected (%d unusable), %d skipped_tiny (nadd<%d)",
       res.pass3_frames, res.pass3_wall_ms, res.pass3_workers, res.fit1_ms, res.sil_aug_ms, res.fit2_ms, res.eval_ms,
       res.pass3_wall_ms > 0.0 ? res.eval_ms / res.pass3_wall_ms : 0.0, res.sil_candidates, res.sil_accepted,
       res.sil_rejected, res.sil_unusable, res.sil_skipped_tiny, kTinySil);

  // Smoothing needs a positive lambda and at least three frames with rows.
  if (s.config->temporal_lambda > 0.0 && m >= 3) temporal_smoothing(s, res);
  if (s.v1 && log) v1_report(s, res);
  logf(log, "Kadrix 2 (batch solve): done, %d/%d frames solved", m, s.n);
  if (progress) progress(1000);
}

}  // namespace solve_pipeline_detail
}  // namespace kx2
