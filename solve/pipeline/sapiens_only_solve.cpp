// Landmark-led clip solve: per-frame weak-perspective solves with the A1
// gate, silhouette containment re-solves on workers, and the sequence passes
// that clean and smooth the solved clip.
#include "solve/frame_fits.h"
#include "solve/kx2_sil_contain.h"
#include "solve/pipeline/head_joint_weight_override.h"
#include "solve/pipeline/sapiens_only_detail.h"
#include "model/rotation.h"
#include "solve/sequence/body_conform.h"
#include "solve/sequence/body_pin.h"
#include "solve/sequence/coast_reversals.h"
#include "solve/sequence/dejitter.h"
#include "solve/sequence/expr_bundle.h"
#include "solve/sequence/reject_fill.h"
#include "solve/sequence/repair_frames.h"
#include "solve/sequence/solved_frame_smoothing.h"
#include "solve/sequence/teeth_back.h"
#include "solve/solver_profile.h"
#include "src/cpu_count.h"
#include "src/done_counter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kx2 {
namespace sapiens_detail {
namespace {

// Whole nanoseconds, so that the containment workers can add their times in one atomic integer
// counter.
int64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Builds the one-line diagnostic of a fit. The head rotation goes through its axis-angle vector
// and is printed in degrees, as is row 1 of the joint rotations; the third entry of t is printed
// as the scale s. A fit without any rms history shows rms=-1.
std::string frame_line(int f, const char* tag, int pulls, double wrow, const FrameResult& r) {
  const Eigen::Vector3d a = logmap(rotation_from_row_major(r.R)) * 57.29577951308232;
  const Eigen::MatrixXd J = rot_of(r);
  const std::vector<double> e = expr_of(r);
  double en = 0.0;
  for (double x : e) en += x * x;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "[diag] f%d %s sil=%d w_row=%.4f R=(%.2f,%.2f,%.2f) t=(%.2f,%.2f) s=%.3f j1=(%.2f,%.2f,%.2f) |e|=%.3f "
                "rms=%.4f",
                f, tag, pulls, wrow, a.x(), a.y(), a.z(), r.t[0], r.t[1], r.t[2], J(1, 0) * 180 / 3.141592653589793,
                J(1, 1) * 180 / 3.141592653589793, J(1, 2) * 180 / 3.141592653589793, std::sqrt(en),
                r.rms.empty() ? -1.0 : r.rms.back());
  return buf;
}

// Drops A1 rows of a frame that disagree with its landmark-only fit.
void a1_gate(Run& r, int f, const SolverConfig& S, const Eigen::MatrixXd* J0, const std::vector<double>* E0) {
  const SapiensOnlyPipelineConfig& cfg = *r.cfg;
  const VezModel& model = r.model->model;
  LandmarkFrameRows& L = r.lm[size_t(f)];
  LandmarkFrameRows& M = r.merged[size_t(f)];
  // The merged set holds the nL landmark rows first and the A1 rows after them, so A1 row j sits
  // at index nL + j. The caller guarantees nT > nL, which keeps m at 1 or more and the median
  // lookup below in range.
  const size_t nL = L.vertices.size(), nT = M.vertices.size();
  // The reference fit sees the landmark rows alone, with the same start values and settings as the
  // real solve that follows, so the A1 rows can't influence the pose they are judged against.
  const FrameResult pre = fit_expr_pose_joints(model, L.vertices, L.targets, r.identity, S, &L.weights, J0, nullptr,
                                               nullptr, E0, nullptr);
  const double lm_rms = pre.rms.empty() ? 0.0 : pre.rms.back();
  const Eigen::MatrixXd P = project_weak_persp(solved_frame_vertices(model, r.identity, pre), rotation_from_row_major(pre.R),
                                               pre.t.data());
  const size_t m = nT - nL;
  std::vector<double> err(m);
  for (size_t j = 0; j < m; ++j) {
    const int32_t v = M.vertices[nL + j];
    // A vertex index outside the mesh or a non-finite distance gets a huge error instead. This
    // fails any ordinary tolerance and also keeps NaN out of the sort below, which needs a strict
    // order.
    if (v < 0 || v >= P.rows()) {
      err[j] = 1e9;
    } else {
      err[j] = std::hypot(M.targets(Eigen::Index(nL + j), 0) - P(v, 0), M.targets(Eigen::Index(nL + j), 1) - P(v, 1));
      if (!std::isfinite(err[j])) err[j] = 1e9;
    }
  }
  // When the environment variable names a directory, each gated frame writes a CSV of its A1 rows
  // there. It is written before rows are removed, so it also lists the ones about to be dropped; a
  // file that can't be opened is skipped.
  if (const char* dir = std::getenv("KX2_A1GATE_DUMP")) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s/a1rows_f%04d.csv", dir, f);
    if (FILE* fp = std::fopen(path, "w")) {
      std::fprintf(fp, "vidx,x,y,px,py,err\n");
      for (size_t j = 0; j < m; ++j) {
        const int32_t v = M.vertices[nL + j];
        const bool in = v >= 0 && v < P.rows();
        std::fprintf(fp, "%d,%.2f,%.2f,%.2f,%.2f,%.2f\n", v, M.targets(Eigen::Index(nL + j), 0),
                     M.targets(Eigen::Index(nL + j), 1), in ? P(v, 0) : 0.0, in ? P(v, 1) : 0.0, err[j]);
      }
      std::fclose(fp);
    }
  }
  std::vector<double> sorted = err;
  std::sort(sorted.begin(), sorted.end());
  const double med = sorted[m / 2];
  // The index is truncated: with m = 11 it is 10 * 0.9 = 9, the second largest error. The value is
  // only logged.
  const double p90 = sorted[size_t(double(m - 1) * 0.9)];
  double tol = 0.0;
  int32_t dropped = 0;
  // A tolerance factor of zero or less turns the gate off: the errors are still measured and
  // logged, but every row stays.
  if (cfg.a1_gate_tol > 0.0) {
    const double spread = std::max(L.targets.col(0).maxCoeff() - L.targets.col(0).minCoeff(),
                                   L.targets.col(1).maxCoeff() - L.targets.col(1).minCoeff());
    // The tolerance is the larger of a share of the landmark extent and a multiple of the landmark
    // rms. With floor 0.15, factor 8, a spread of 400 px and an rms of 5 px it is max(60, 40) = 60
    // px.
    tol = std::max(cfg.a1_gate_floor * spread, cfg.a1_gate_tol * lm_rms);
    // If the median A1 error exceeds both limits, the whole A1 set is thrown out: no distance is
    // <= -1, so every row fails. With a reject factor of 4 and the numbers above, the limits are
    // 20 and 60 px, so a median of 75 px empties the set.
    if (cfg.a1_gate_reject > 0.0 && cfg.a1_gate_reject * lm_rms < med && cfg.a1_gate_floor * spread < med) tol = -1.0;
    // Only A1 entries are ever cleared, so the landmark rows survive whatever the tolerance.
    std::vector<bool> keep(nT, true);
    for (size_t j = 0; j < m; ++j)
      if (!(err[j] <= tol)) {
        keep[nL + j] = false;
        ++dropped;
      }
    // Compacts the three parallel arrays in place. The write index o never passes the read index
    // k, so no unread row is overwritten, and the order is kept with the landmark rows still
    // first.
    if (dropped > 0) {
      size_t o = 0;
      for (size_t k = 0; k < nT; ++k) {
        if (!keep[k]) continue;
        M.vertices[o] = M.vertices[k];
        M.targets.row(Eigen::Index(o)) = M.targets.row(Eigen::Index(k));
        M.weights[o] = M.weights[k];
        ++o;
      }
      M.vertices.resize(o);
      // conservativeResize keeps the compacted rows; a plain resize could discard them.
      M.targets.conservativeResize(Eigen::Index(o), 2);
      M.weights.resize(o);
    }
  }
  logf(*r.log, 200, "[diag] f%d a1gate lm_rms=%.1f a1_err med=%.1f p90=%.1f px, tol %.0f px, dropped %d/%d rows", f,
       lm_rms, med, p90, tol, dropped, int(m));
  if (dropped > 0) {
    // These totals are plain counters without a lock, which works because the gate is called only
    // from the sequential first pass.
    r.res->gate_dropped_rows += uint64_t(dropped);
    if (size_t(dropped) == m) r.res->gate_emptied_frames += 1;
  }
}

// Frames whose pose a sequence pass replaced (repair, reject and coasting,
// smoothing, dejitter, body pin) are scored again with the pose they keep
// against the rows their fit was given, so the fit check judges that pose.
void rescore_replaced_frames(Run& r, const std::vector<FrameResult>& fitted) {
  std::vector<SolveFrame>& frames = r.res->frames;
  int32_t rescored = 0, over = 0;
  // Stops at the shortest of the three lists, so a frame is compared only when it has a fitted
  // pose and rows.
  for (size_t f = 0; f < frames.size() && f < fitted.size() && f < r.merged.size(); ++f) {
    if (!frames[f].solved) continue;
    const LandmarkFrameRows& M = r.merged[f];
    const double before = fitted[f].weighted_rms_px;
    // The rows are the merged ones as the gate left them, the same that the first fit used. A
    // false return means that nothing was scored again, so the frame isn't counted.
    if (!rescore_replaced_pose(r.model->model, r.identity, fitted[f], frames[f].result, M.vertices, M.targets,
                               &M.weights, true, CameraK()))
      continue;
    ++rescored;
    const double after = frames[f].result.weighted_rms_px;
    // Flags a residual that more than doubled plus one pixel: a fit at 3 px is reported above 7
    // px. A negative earlier value counts as 0, which leaves a limit of 1 px. The flag only logs;
    // the frame stays solved.
    if (after > 2.0 * std::max(before, 0.0) + 1.0) {
      ++over;
      logf(*r.log, 160, "[diag] f%d pose replaced by the sequence passes: residual %.2f -> %.2f px", int(f), before,
           after);
    }
  }
  logf(*r.log, 200, "run_sapiens_only_pipeline: %d frame(s) with a replaced pose re-scored, %d far off their rows",
       rescored, over);
}

}  // namespace

// Solves the valid frames in two passes. The first runs in frame order, because each fit starts
// from the joints of the one before; the second refits single frames against their masks and can
// run in parallel, since it reads only finished first-pass results. Returns false with
// res->cancelled set when the progress callback asks to stop, and the sequence passes should then
// not be run.
bool frame_solve_stage(Run& r) {
  const SapiensOnlyPipelineConfig& cfg = *r.cfg;
  const VezModel& model = r.model->model;
  const SapiensLog& log = *r.log;
  const SapiensProgress& progress = *r.progress;
  SolverConfig S;
  S.free_joints = {1, 2, 3};
  S.expr_damping = cfg.facial_movement;
  if (cfg.joint_prior_override > 0.0) S.joint_prior = cfg.joint_prior_override;
  S.expr_prior_weight = cfg.expr_temporal_prior;
  S.expr_shrink = cfg.expr_shrink;
  S.active_expr = cfg.active_expr;
  // The containment refits start from an already solved pose, so they share all settings but have
  // their own iteration count.
  SolverConfig S2 = S;
  S2.iterations = cfg.containment_iterations;
  const int32_t nv = int32_t(r.valid_frames.size());
  std::vector<FrameResult> first(static_cast<size_t>(nv));
  std::vector<double> prev_expr;
  Eigen::MatrixXd prev_joints;
  bool have_joints = false;
  r.t_solve0 = Clock::now();
  solver_profile_reset();
  for (int32_t i = 0; i < nv; ++i) {
    // Maps the frame index linearly onto p2..p3: with p2 = 300, p3 = 700 and 4 frames, i = 1
    // reports 400. The product is taken in 64 bits so that long clips can't overflow it.
    if (progress && !progress(r.marks.p2 + int32_t(int64_t(i) * (r.marks.p3 - r.marks.p2) / nv))) {
      r.res->cancelled = true;
      return false;
    }
    const int f = r.valid_frames[size_t(i)];
    // Null on the first frame, and until some fit has returned joints; after that the last known
    // joints are the start value.
    const Eigen::MatrixXd* J0 = have_joints ? &prev_joints : nullptr;
    const std::vector<double>* E0 =
        prev_expr.size() == size_t(kVezExpression) && cfg.expr_warm_start ? &prev_expr : nullptr;
    // A copy per frame, because expr_prior is a pointer to prev_expr. That vector must stay
    // unchanged until both the gate's fit and the main fit are done, so it is updated only
    // afterwards.
    SolverConfig Sp = S;
    if (prev_expr.size() == size_t(kVezExpression) && cfg.expr_temporal_prior > 0.0) Sp.expr_prior = &prev_expr;
    const size_t nL = r.lm[size_t(f)].vertices.size(), nT = r.merged[size_t(f)].vertices.size();
    // Has to come before the fit below, since it removes rows from the merged set that the fit
    // reads.
    if (nL > 0 && nT > nL) a1_gate(r, f, Sp, J0, E0);
    LandmarkFrameRows& M = r.merged[size_t(f)];
    FrameResult res = fit_expr_pose_joints(model, M.vertices, M.targets, r.identity, Sp, &M.weights, J0, nullptr,
                                           nullptr, E0, nullptr);
    if (log) log(frame_line(f, "solve1", 0, 0.0, res));
    // prev_expr stays empty when neither option is on, and the size checks above then switch off
    // both the warm start and the prior.
    if (cfg.expr_warm_start || cfg.expr_temporal_prior > 0.0) prev_expr = expr_of(res);
    // The joints come as a flat list of three values each, so 9 values become a 3x3 matrix. A fit
    // without joints leaves the previous ones in place for the next frame.
    if (res.joints.size() >= 3) {
      const Eigen::Index rows = Eigen::Index(res.joints.size() / 3);
      prev_joints.resize(rows, 3);
      for (Eigen::Index j = 0; j < rows; ++j)
        for (int c = 0; c < 3; ++c) prev_joints(j, c) = res.joints[size_t(3 * j + c)];
      have_joints = true;
    }
    first[size_t(i)] = std::move(res);
  }
  r.t_solve1 = Clock::now();
  if (log) log("run_sapiens_only_pipeline: solve1 profile - " + solver_profile_string(solver_profile_snapshot()));
  // Resets the profile after it was logged, so that the later snapshot covers the containment pass
  // alone.
  solver_profile_reset();

  // Starts as a copy of the first pass, so frames without a mask, without pull rows, or with
  // containment off keep their first fit.
  std::vector<FrameResult> contained = first;
  // One slot per frame here and in lines and contained: each worker writes only the slot of its
  // own index, so no lock is needed. The log lines are held back and written later in frame order.
  std::vector<int32_t> pulls(size_t(nv), 0);
  std::vector<std::string> lines(static_cast<size_t>(nv));
  std::atomic<int64_t> contain_ns{0};
  // Refits one frame with extra rows that pull the projected head into its mask. It may run on any
  // worker, so it reads shared data but writes only slot i and the atomic time total.
  auto contain = [&](int32_t i) {
    const int f = r.valid_frames[size_t(i)];
    const LandmarkFrameRows& M = r.merged[size_t(f)];
    if (M.mask.empty()) return;
    const Clock::time_point t0 = Clock::now();
    std::vector<int32_t> nx, ny;
    if (nearest_inside_edt(M.mask.data(), M.mask_w, M.mask_h, nx, ny)) {
      // The weight is derived from the landmark rows alone, so the number of A1 rows that passed
      // the gate doesn't change it.
      const double w = sil_row_weight(r.lm[size_t(f)].weights, cfg.lm_sil_w);
      FrameResult cur = first[size_t(i)];
      // Each round projects the current pose and starts again from the frame's own rows, so the
      // pull rows of an earlier round don't pile up.
      for (int32_t t = 1; t <= cfg.sil_rounds_per_frame; ++t) {
        const Eigen::MatrixXd P = project_weak_persp(solved_frame_vertices(model, r.identity, cur),
                                                     rotation_from_row_major(cur.R), cur.t.data());
        std::vector<int32_t> v = M.vertices;
        Eigen::MatrixXd tg = M.targets;
        std::vector<double> wt = M.weights;
        const int32_t rows = sil_contain_rows(v, tg, wt, M.mask.data(), M.mask_w, M.mask_h, nx, ny, P,
                                              M.crop_rect.data(), sil_head_vertices(), w);
        // No row to pull means there is nothing left to correct, so the remaining rounds are
        // skipped.
        if (rows == 0) break;
        SolverConfig S2p = S2;
        std::vector<double> prev;
        // The prior comes from the first pass of the previous valid frame, not from its contained
        // result, which another worker may be writing at this moment. It also makes the outcome
        // independent of the thread schedule.
        if (i > 0 && cfg.expr_temporal_prior > 0.0) {
          prev = expr_of(first[size_t(i - 1)]);
          S2p.expr_prior = &prev;
        }
        const Eigen::MatrixXd J = rot_of(cur);
        const std::vector<double> e = expr_of(cur);
        cur = fit_expr_pose_joints(model, v, tg, r.identity, S2p, &wt, &J, nullptr, nullptr, &e, nullptr);
        // pulls adds up over all rounds, while lines keeps only the text of the last one.
        pulls[size_t(i)] += rows;
        lines[size_t(i)] = frame_line(f, "solve2", rows, w, cur);
      }
      contained[size_t(i)] = std::move(cur);
    }
    contain_ns += ns_between(t0, Clock::now());
  };
  if (r.contain_on) {
    // An explicit solve_workers replaces the CPU count, and no more threads start than there are
    // frames: 16 CPUs and 5 frames give 5. With no valid frames W becomes 0 and the serial branch
    // runs an empty loop.
    int32_t W = int32_t(hostweave::usable_cpu_count());
    if (W < 2) W = 1;
    if (cfg.solve_workers > 0) W = cfg.solve_workers;
    W = std::min(W, nv);
    bool cancelled = false;
    if (W < 2) {
      for (int32_t i = 0; i < nv; ++i) {
        contain(i);
        // Spreads p3..995 over the finished frames: with p3 = 700 and 10 frames, the fifth one
        // reports 700 + 5 * 295 / 10 = 847 in integer arithmetic.
        if (progress && !progress(r.marks.p3 + (i + 1) * (995 - r.marks.p3) / std::max(nv, 1))) {
          cancelled = true;
          break;
        }
      }
      r.res->pass3_workers = 1;
    } else {
      // Applies only while several frames are solved at once and is taken back after the join, so
      // that later solves run with the usual setting.
      solver_set_no_split(true);
      std::atomic<int32_t> next{0};
      hostweave::DoneCounter done;
      std::vector<std::thread> threads;
      for (int32_t k = 0; k < W; ++k)
        threads.emplace_back([&] {
          for (;;) {
            // The atomic increment hands each index to exactly one worker; a worker ends on the
            // first index past the last frame.
            const int32_t i = next.fetch_add(1);
            if (i >= nv) break;
            contain(i);
            done.add();
          }
        });
      // The calling thread does no solving here. It alone calls the progress callback, so the
      // callback never runs on a worker, and it looks again at least about every 80 ms. The count
      // is read before the report, so the last report covers all frames.
      for (;;) {
        const int32_t d = done.load();
        if (progress && !progress(r.marks.p3 + d * (995 - r.marks.p3) / std::max(nv, 1))) cancelled = true;
        if (d >= nv || cancelled) break;
        done.wait_for(nv, std::chrono::milliseconds(80));
      }
      // The workers use locals of this function by reference, so they must be joined before it can
      // go on or return.
      for (std::thread& t : threads) t.join();
      solver_set_no_split(false);
      r.res->pass3_workers = W;
    }
    if (cancelled) {
      r.res->cancelled = true;
      return false;
    }
  }
  r.contain_ns = contain_ns.load();
  for (int32_t i = 0; i < nv; ++i) {
    const int f = r.valid_frames[size_t(i)];
    if (pulls[size_t(i)] > 0) {
      r.res->sil_candidates += 1;
      r.res->sil_accepted += 1;
      r.pull_rows_total += pulls[size_t(i)];
      if (log && !lines[size_t(i)].empty()) log(lines[size_t(i)]);
    }
    // The result is stored even when the fit is not usable; the solved flag is what later passes
    // must check. Frames outside valid_frames are not touched here.
    r.res->frames[size_t(f)].solved = frame_fit_usable(contained[size_t(i)]);
    r.res->frames[size_t(f)].result = contained[size_t(i)];
    r.res->pass3_frames += 1;
  }
  if (progress && !progress(995)) {
    r.res->cancelled = true;
    return false;
  }
  if (r.contain_on && log)
    log("run_sapiens_only_pipeline: containment profile - " + solver_profile_string(solver_profile_snapshot()));
  r.t_pass3 = Clock::now();
  return true;
}

// Runs the clip-wide passes over the solved frames in a fixed order: reject and repair first,
// because they yield the masks that the expression, lip and smoothing passes use, then smoothing
// and dejitter, the body, and the rescoring once the poses are final. It expects frame_solve_stage
// to have returned true.
void sequence_stage(Run& r) {
  const SapiensOnlyPipelineConfig& cfg = *r.cfg;
  SolveModelData& md = *r.model;
  const VezModel& model = md.model;
  const SapiensLog& log = *r.log;
  SolvePipelineResult& res = *r.res;
  std::vector<SolveFrame>& frames = res.frames;
  const int32_t n = r.n;
  const bool reject_on = cfg.solve_reject && cfg.hot_landmarks;
  // The poses the per-frame fits gave, to tell which ones the passes below replace.
  std::vector<FrameResult> fitted(frames.size());
  for (size_t f = 0; f < frames.size(); ++f) fitted[f] = frames[f].result;
  std::vector<uint8_t> rejected;
  std::vector<int32_t> states;
  if (reject_on) {
    // The rejection pass gets the landmark rows only, not the merged set with its A1 rows.
    std::vector<std::vector<int32_t>> vs(static_cast<size_t>(n));
    std::vector<Eigen::MatrixXd> ts(size_t(n), Eigen::MatrixXd(0, 2));
    std::vector<std::vector<double>> ws(static_cast<size_t>(n));
    for (int32_t f = 0; f < n; ++f) {
      vs[size_t(f)] = r.lm[size_t(f)].vertices;
      ts[size_t(f)] = r.lm[size_t(f)].targets;
      ws[size_t(f)] = r.lm[size_t(f)].weights;
    }
    const RejectReport rep = reject_and_fill_poses(frames, vs, ts, ws, r.boxes, r.box_ok, r.embed, r.embed_status,
                                                   model, r.identity, log);
    rejected = rep.filled;
    states = rep.source;
  }
  std::vector<uint8_t> repair_mask;
  bool repair_ran = false;
  if (cfg.repair_frames) {
    BadFrameConfig bc;
    bc.facing_deg = cfg.repair_facing_deg;
    bc.jump_mult = 4.0;
    bc.max_gap = 72;
    const BadFrameReport rep = repair_bad_frames(frames, bc, log);
    // Without a rejection pass the mask is still empty; it is sized here because the loop below
    // indexes it by frame.
    if (rejected.size() != size_t(n)) rejected.assign(size_t(n), 0);
    repair_mask = rejected;
    for (int32_t f = 0; f < n; ++f) {
      // A filled pose counts in both masks. A frame whose expression alone was held goes into
      // repair_mask only: the expression and lip passes leave it out, but the smoothing still
      // trusts its pose.
      if (size_t(f) < rep.pose_filled.size() && rep.pose_filled[size_t(f)]) {
        rejected[size_t(f)] = 1;
        repair_mask[size_t(f)] = 1;
      }
      if (size_t(f) < rep.expr_held.size() && rep.expr_held[size_t(f)]) repair_mask[size_t(f)] = 1;
    }
    repair_ran = true;
  }
  // Stays empty when neither pass ran; the expression bundle then gets a null mask, and the lip
  // loop's bounds check lets all frames through.
  const std::vector<uint8_t>& exclusion = repair_ran ? repair_mask : rejected;
  {
    std::vector<SolveRows> rows(static_cast<size_t>(n));
    for (int32_t f = 0; f < n; ++f) {
      const LandmarkFrameRows& M = r.merged[size_t(f)];
      SolveRows& s = rows[size_t(f)];
      s.vertices = M.vertices;
      s.weights = M.weights;
      // Flattens the targets to x, y pairs, so row k fills entries 2k and 2k + 1. A vertex without
      // a target row would keep zeros.
      s.targets.resize(2 * M.vertices.size());
      for (size_t k = 0; k < M.vertices.size() && Eigen::Index(k) < M.targets.rows(); ++k) {
        s.targets[2 * k] = M.targets(Eigen::Index(k), 0);
        s.targets[2 * k + 1] = M.targets(Eigen::Index(k), 1);
      }
    }
    if (cfg.expr_bundle_lam_t > 0.0 && r.valid_frames.size() > 2)
      bundle_expression(n, frames, r.identity, model, rows, cfg.expr_bundle_lam_t, cfg.expr_bundle_lam_abs,
                        cfg.solve_workers, log, exclusion.empty() ? nullptr : &exclusion);
    // Moved out only after the bundle has read the rows; they are empty from here on.
    if (cfg.keep_solve_rows) res.solve_rows = std::move(rows);
  }
  if (r.lip_on) {
    const Clock::time_point t0 = Clock::now();
    // Collects the frames worth fitting: solved, with lip labels, and not filled or held by an
    // earlier pass.
    std::vector<int32_t> L;
    for (int32_t f = 0; f < n; ++f) {
      if (!frames[size_t(f)].solved || size_t(f) >= r.lip.size()) continue;
      const LipSeamLabels& ll = r.lip[size_t(f)];
      if (ll.labels.empty() || ll.width <= 0 || ll.height <= 0) continue;
      if (size_t(f) < exclusion.size() && exclusion[size_t(f)]) continue;
      L.push_back(f);
    }
    LipSeamConfig lc;
    lc.bins = 9;
    lc.span = 0.7;
    lc.min_columns = 2;
    lc.anchor_weight = 0.15;
    lc.damping = 0.02;
    lc.iterations = 4;
    lc.closed_overlap_mm = 0.6;
    std::vector<LipSeamStats> stats(L.size());
    auto fit = [&](size_t k) {
      const int f = L[k];
      stats[k] = fit_lip_seam_frame(model, r.identity, frames[size_t(f)].result, r.lip[size_t(f)], lc);
    };
    if (!L.empty()) {
      // The first frame is fitted on the calling thread before any worker exists, which is why the
      // shared counter starts at 1. After that each worker changes only the frame and the stats
      // slot it drew.
      fit(0);
      int32_t W = std::min<int32_t>(int32_t(hostweave::usable_cpu_count()), int32_t(L.size()));
      if (W < 2) W = 1;
      std::atomic<int64_t> next{1};
      std::vector<std::thread> th;
      for (int32_t k = 0; k < W; ++k)
        th.emplace_back([&] {
          for (;;) {
            const int64_t i = next.fetch_add(1);
            if (i >= int64_t(L.size())) break;
            fit(size_t(i));
          }
        });
      for (std::thread& t : th) t.join();
    }
    int seen = 0, moved = 0;
    for (const LipSeamStats& s : stats) {
      seen += s.seam_bins >= 3 ? 1 : 0;
      moved += s.moves > 0 ? 1 : 0;
    }
    logf(log, 200, "run_sapiens_only_pipeline: lip seam - %d frames, %d with a seen seam, %d moved; seg %.0f ms total, fit %.0f ms",
         int(L.size()), seen, moved, r.lipseg_ms, ms_between(t0, Clock::now()));
  }
  {
    std::vector<int32_t> S;
    // Once rejection or repair has run, the solved flags decide which frames are smoothed;
    // otherwise it is the list of valid frames.
    const bool by_solved = reject_on || repair_ran;
    if (by_solved) {
      for (int32_t f = 0; f < n; ++f)
        if (frames[size_t(f)].solved) S.push_back(f);
    } else {
      S = r.valid_frames;
    }
    if (cfg.temporal_smoothing <= 0.0 || S.size() < 3) {
      if (reject_on) logf(log, 256, "run_sapiens_only_pipeline: reversal skipped (smoothing off)");
    } else {
      const size_t m = S.size();
      std::vector<double> times(m);
      std::vector<uint8_t> keep(m, 1);
      std::vector<Matrix6d> info(m);
      for (size_t k = 0; k < m; ++k) {
        const int f = S[k];
        times[k] = double(f);
        // A filled pose is not a measurement, so it gets almost no information and its neighbours
        // decide where it ends up. The tiny diagonal keeps the matrix from being exactly zero.
        if (size_t(f) < rejected.size() && rejected[size_t(f)]) {
          info[k] = 1e-9 * Matrix6d::Identity();
        } else {
          const LandmarkFrameRows& M = r.merged[size_t(f)];
          info[k] = solved_frame_information(model, r.identity, frames[size_t(f)].result, M.vertices, M.targets,
                                             &M.weights, true, CameraK());
        }
      }
      // Turns a position in S into the frame it stands for. It returns a reference, so the
      // smoothers change the clip's results in place.
      const SolvedFrameAt at = [&](size_t k) -> FrameResult& { return frames[size_t(S[k])].result; };
      // The frame numbers go along only when the list was built from the solved flags, so that
      // gaps left by unsolved frames count with their true length.
      smooth_solved_poses(m, at, info, keep, cfg.temporal_smoothing, true, by_solved ? &times : nullptr);
      smooth_solved_head_joint(m, at, cfg.temporal_smoothing);
      logf(log, 256, "run_sapiens_only_pipeline: Cauchy temporal + head joint applied");
      if (reject_on) {
        // The reversal pass works per frame of the clip, so the mask must have n entries even if
        // the rejection report left it at another size.
        if (rejected.size() != size_t(n)) rejected.assign(size_t(n), 0);
        coast_reversals_after_smooth(frames, rejected, r.boxes, r.box_ok, log);
      }
    }
  }
  if (cfg.dejitter) {
    DejitterConfig dc;
    dc.half_window = 4;
    dc.sigma = 2.5;
    dc.c_deg = 1.0;
    dc.c_px = 2.0;
    dc.c_log_scale = 1.0;
    dejitter_pose(frames, dc, log);
  }
  if (r.body_on) {
    // Comes before the body pin below, which is given the same model.
    if (cfg.body_root_pin && sil_head_ready()) {
      std::string text;
      apply_head_joint_weight_override(md.model, sil_head_vertices(), 8, &text,
                                       md.shelf_mask.empty() ? nullptr : &md.shelf_mask);
      if (log) log(text);
    }
    if (reject_on && !rejected.empty()) {
      // States of the wrong size are replaced by -1 for every frame, so the call below can index
      // them.
      if (states.size() != size_t(n)) states.assign(size_t(n), -1);
      conform_body_to_pose_fill(frames, r.body, r.body_ok, rejected, states, r.boxes, r.box_ok, log);
    }
    // Copied after the conform step, so that the result carries the body data as that step left
    // it, whether or not the pin runs here.
    res.body_data = r.body;
    res.body_valid = r.body_ok;
  }
  if (r.body_on && cfg.body_pin_in_pipeline) {
    BodyPinConfig bp;
    bp.smooth_sigma = cfg.lm_smooth_sigma;
    bp.shoulder_placed = cfg.body_on_shoulders != 0;
    bp.root_pin = cfg.body_root_pin != 0;
    bp.vez_only = cfg.body_no_neck_t != 0;
    bp.neck_cap_deg = cfg.neck_cap_deg;
    apply_body_pin(n, frames, r.identity, md.model, md.shelf_mask, r.body, r.body_ok, bp, res.body_pin_rotations,
                   res.body_pin_valid, log);
  }
  // Has to follow every pass that can replace a pose; a pass added after this point would leave
  // residuals that belong to an older pose.
  rescore_replaced_frames(r, fitted);
  if (cfg.teeth_back) {
    const Clock::time_point t0 = Clock::now();
    const double largest = compute_teeth_back(md.model, r.identity, frames, 0);
    int count = 0;
    for (const SolveFrame& f : frames) count += f.solved && f.result.teeth_back_mm > 0.0 ? 1 : 0;
    logf(log, 192, "run_sapiens_only_pipeline: teeth back on %d frames (max %.2f mm), %.0f ms", count, largest,
         ms_between(t0, Clock::now()));
  }
  if (log) {
    const int nv = int(r.valid_frames.size());
    // At least 1, so that the per-frame averages don't divide by zero on a clip without valid
    // frames.
    const double d = std::max(nv, 1);
    logf(log, 256,
         "run_sapiens_only_pipeline: done, %d/%d frames solved (ortho-native t); A1 merged on %d, mask on %d, "
         "silhouette re-solves %d (%.0f pull rows each); A1 gate (tol %.1fx lm rms, floor %.2f x landmark spread) "
         "dropped %lld rows, %d frames fully",
         nv, n, r.a1_merged, r.masked, res.sil_candidates,
         res.sil_candidates ? r.pull_rows_total / res.sil_candidates : 0.0, cfg.a1_gate_tol, cfg.a1_gate_floor,
         static_cast<long long>(res.gate_dropped_rows), res.gate_emptied_frames);
    const double pass1 = ms_between(r.t_pass1, r.t_id0), idm = ms_between(r.t_id1, r.t_solve0);
    // The wall time spans both solve passes, so wall - s1 is the containment share. The CPU figure
    // adds up the time of all workers and can therefore exceed the wall figure.
    const double wall = ms_between(r.t_solve0, r.t_pass3), s1 = ms_between(r.t_solve0, r.t_solve1);
    logf(log, 256,
         "run_sapiens_only_pipeline: timing pass1 (detect+landmarks+A1) %.0f ms = %.0f ms/frame, identity %.0f ms, "
         "pass3 wall %.0f ms = %.0f ms/frame (solve1 sequential %.0f ms/frame, containment parallel on %d workers: "
         "%.0f ms/frame wall, %.0f ms/frame CPU)",
         pass1, pass1 / d, idm, wall, wall / d, s1 / d, res.pass3_workers, (wall - s1) / d,
         double(r.contain_ns) / 1e6 / d);
  }
  // The answer of the callback is ignored here, as there is no work left to cancel.
  if (*r.progress) (*r.progress)(1000);
}

}  // namespace sapiens_detail
}  // namespace kx2
