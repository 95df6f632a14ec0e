// Pass 3 of the run's own path: the shoulder-shelf pre-pass (landmark-led runs
// with Shelf Correction), the depth seed from Pass 1's depth maps, and one fit
// per solved frame with the identity fixed, refined against the head mask.
#include "effect/analysis/pass3_stage.h"

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "effect/analysis/exr_frame_reader.h"
#include "effect/analysis/own_path_run.h"
#include "effect/analysis/stage_log.h"
#include "effect/analysis/pass1_rows.h"
#include "inference/engine.h"
#include "model/rotation.h"
#include "solve/frame_fits.h"
#include "solve/pipeline/clip_solve_steps.h"
#include "solve/pipeline/rigid_reference.h"
#include "solve/pipeline/shelf_prepass.h"
#include "solve/pipeline/solve_model_data.h"
#include "src/done_counter.h"
#include "solve/single_precision_normal_eq.h"
#include "src/error_report.h"
#include "src/file_lookup.h"
#include "src/log.h"
#include "src/text_format.h"
#include "src/cpu_count.h"

namespace kx2 {
namespace {

// What every Pass 3 worker reads and the counters they share.
struct Pass3State {
    OwnPathRun* run = nullptr;
    // Points into run->vertex_sets, which owns the sets, so it is valid only as long as the run
    // keeps them.
    const SolveVertexSets* sets = nullptr;
    SolverConfig cfg;
    // 0 fits expression and pose without neck joints, 1 adds the joints, and 2 also uses the rigid
    // row mask, the reference rotation and any depth seed.
    int solver = 2;
    bool weak = false;
    bool landmark_led = false;
    // Mean head rotation over the identity frames; it stays the identity matrix for solver 0 or
    // when there are no identity frames.
    Eigen::Matrix3d M = Eigen::Matrix3d::Identity();
    Eigen::MatrixXd neutral;  // the identity's vertices without expression (three-joint perspective fits)
    // Runs parallel to identity_result.frames, so an index found here also addresses the
    // keyframe's fit there.
    std::vector<int> keyframe_frames;  // frame of each identity keyframe
    // The three seed arrays are indexed by frame number, not by position in run.solved. They are
    // filled before any worker starts and only read afterwards, which is why they need no lock.
    std::vector<uint8_t> seeded;
    std::vector<Eigen::Matrix3d> seed_R;
    std::vector<Eigen::Vector3d> seed_t;
    std::atomic<int> next{0};
    hostweave::DoneCounter done;
    // Silhouette rows added by the first frame that gained any; 0 means none has yet.
    std::atomic<int> first_pulls{0};
    std::atomic<int> rejected{0};
    std::atomic<bool> cancel{false};
};

// Gives a frame the fit of its nearest identity keyframe, or failing that the first identity
// frame, or a default result. A frame without usable rows keeps this as its final result.
FrameResult start_result(const Pass3State& s, int f) {
    const IdentityResult& id = s.run->identity_result;
    const int k = start_keyframe(s.keyframe_frames, f);
    if (k >= 0 && size_t(k) < id.frames.size()) return id.frames[size_t(k)];
    if (!id.frames.empty()) return id.frames.front();
    return FrameResult();
}

// Turns the flat x, y, z list into one row per joint: nine values become a 3 x 3 matrix with
// values 3 to 5 in row 1. An incomplete last triple would be dropped.
Eigen::MatrixXd joints_matrix(const std::vector<double>& joints) {
    const Eigen::Index rows = Eigen::Index(joints.size() / 3);
    Eigen::MatrixXd J(rows, 3);
    for (Eigen::Index r = 0; r < rows; ++r)
        for (int c = 0; c < 3; ++c) J(r, c) = joints[size_t(3 * r + c)];
    return J;
}

// Fits frame position i; J is the warm-start joint matrix (may be null).
// Returns the number of silhouette rows added.
int fit_position(Pass3State& s, int i, const Eigen::MatrixXd* J, FrameResult& out) {
    OwnPathRun& run = *s.run;
    const VezModel& model = *run.model;
    const int f = run.solved[size_t(i)];
    const Pass1Frame& p1 = run.frames[size_t(f)];
    out = start_result(s, f);
    const FrameRows rows = frame_rows(p1);
    if (rows.rows() == 0) return 0;
    const std::vector<double>& id = run.identity;
    const bool joint = s.solver > 0;
    const bool mode2 = s.solver == 2;
    // The orthographic fit ends here: it uses neither the camera, the depth seed nor the
    // silhouette step.
    if (s.weak) {
        out = fit_expr_pose_joints(model, rows.vertices, rows.targets, id, s.cfg, &rows.weights, J);
        return 0;
    }
    // With three neck joints free the head's rows cannot tell a turn of the
    // root from one of the neck; the root is drawn towards the frame's own
    // rigid head pose, so a neck the rows do not bend stays at rest.
    Eigen::Matrix3d reference = s.M;
    if (joint) {
        const std::vector<bool> mask = mode2 ? rigid_row_mask(rows.vertices, s.sets->rigid_mask) : std::vector<bool>();
        const bool seeded = s.seeded[size_t(f)] != 0;
        // Null pointers tell the fit that there is no seed, so the identity and zero placeholders
        // in the arrays are never passed off as a real pose.
        const Eigen::Matrix3d* seed_R = seeded ? &s.seed_R[size_t(f)] : nullptr;
        const Eigen::Vector3d* seed_t = seeded ? &s.seed_t[size_t(f)] : nullptr;
        // The reference goes in holding the mean rotation s.M and is then worked out from this
        // frame's rigid rows, with the depth seed as a start where there is one.
        if (mode2)
            rigid_reference_rotation(s.neutral, rows.vertices, rows.targets, rows.weights, mask, run.camera, seed_R,
                                     seed_t, reference);
        out = fit_expr_pose_joints_persp(model, rows.vertices, rows.targets, id, run.camera, s.cfg, &rows.weights,
                                         nullptr, J, seed_R, seed_t, mode2 ? &reference : nullptr,
                                         mode2 ? &mask : nullptr);
    } else {
        out = fit_expr_pose_persp(model, rows.vertices, rows.targets, id, run.camera, &rows.weights, 8,
                                  s.cfg.expr_damping, 6, nullptr, nullptr, nullptr, 0.0);
    }
    const std::vector<float> head_mask = p1.head_mask.unpack();
    const SilhouetteFrame sf = silhouette_frame(rows.vertices, rows.targets, rows.weights, head_mask, p1.mask_width,
                                                p1.mask_height, p1.crop);
    // Without a mask the first fit stands as it is and no rows count as added.
    if (!sf.mask) return 0;
    // Repeats the same kind of fit on the row set it is given, starting from R0 and t0 instead of
    // the depth seed. It captures locals by reference, so it must not outlive this call.
    const SilhouetteRefit refit = [&](const std::vector<int32_t>& av, const Eigen::MatrixXd& at,
                                      const std::vector<double>& aw, const Eigen::Matrix3d& R0,
                                      const Eigen::Vector3d& t0) {
        if (!joint)
            return fit_expr_pose_persp(model, av, at, id, run.camera, &aw, 8, s.cfg.expr_damping, 6, &R0, &t0, nullptr,
                                       0.0);
        // The mask goes with a particular row list, so it is rebuilt for av; the one made for the
        // first fit belongs to rows.vertices.
        const std::vector<bool> amask = mode2 ? rigid_row_mask(av, s.sets->rigid_mask) : std::vector<bool>();
        return fit_expr_pose_joints_persp(model, av, at, id, run.camera, s.cfg, &aw, nullptr, J, &R0, &t0,
                                          mode2 ? &reference : nullptr, mode2 ? &amask : nullptr);
    };
    const SilhouetteStep step =
        refine_with_silhouette(model, id, run.camera, sf, joint ? &s.sets->shelf_mask : nullptr, true, refit, out);
    if (step.added > 0) {
        int zero = 0;
        // The exchange succeeds only while the counter is 0: if one frame stores 140 and another
        // then brings 95, it stays 140. With several workers, first means first to arrive here,
        // not the lowest frame number.
        s.first_pulls.compare_exchange_strong(zero, step.added);
    }
    // Unusable and rejected refinements are counted together in the closing log line.
    if (step.verdict == SilhouetteVerdict::Unusable || step.verdict == SilhouetteVerdict::Rejected) s.rejected += 1;
    return step.added;
}

// Stores the result before raising the done counter, so a counter equal to the number of solved
// frames means that all results are in place. Results go to the frame's own slot in an array sized
// beforehand; the lock covers only the log lines.
void finish_position(Pass3State& s, int i, FrameResult&& r, int added, StageClock::time_point t0) {
    OwnPathRun& run = *s.run;
    const int f = run.solved[size_t(i)];
    const int rows = usable_row_count(run.frames[size_t(f)]);
    run.results[size_t(f)] = std::move(r);
    const FrameResult& fr = run.results[size_t(f)];
    const int d = s.done.add();
    const int count = static_cast<int>(run.solved.size());
    std::lock_guard<std::mutex> lock(run.log_mu);
    if (s.landmark_led)
        stage_info(hostweave::format_text("Pass 3 - frame %d (%d/%d)  rows=%d  s=%.4f  t=(%.2f, %.2f)  sil+=%d  %lldms",
                                          f + 1, d, count, rows, fr.t[2], fr.t[0], fr.t[1], added, stage_ms_since(t0)));
    else if (d == 1 || d % 2 == 0 || d == count)
        stage_info(hostweave::format_text("Pass 3 - %d/%d  tz=%.3f  sil+=%d  %lldms", d, count, fr.t[2], added,
                                          stage_ms_since(t0)));
}

// The atomic counter gives each position to exactly one worker. Cancel is looked at only between
// frames, so a fit under way is finished and stored. No warm-start joints are passed, because the
// preceding frame may still be in work on another thread.
void pass3_worker(Pass3State& s) {
    const int count = static_cast<int>(s.run->solved.size());
    while (!s.cancel.load()) {
        const int i = s.next.fetch_add(1);
        if (i >= count) break;
        const StageClock::time_point t0 = StageClock::now();
        FrameResult r;
        const int added = fit_position(s, i, nullptr, r);
        finish_position(s, i, std::move(r), added, t0);
    }
}

// Prefers the run's own fetch. A host frame must hold four bytes per pixel, so 1920 x 1080 needs
// 8,294,400; the sizes are widened before multiplying so that the product cannot overflow an int.
// On a bad host frame the outputs are left untouched.
bool shelf_fetch(OwnPathRun& run, int f, std::vector<uint8_t>& bgr, int& w, int& h) {
    if (run.fetch) return run.fetch(f, bgr, w, h);
    const hostweave::SourceFrame src = run.ctx->get_source_frame(f, run.settings->footage);
    if (!src.ok || src.width < 1 || src.height < 1 || src.pixels.size() < size_t(src.width) * size_t(src.height) * 4)
        return false;
    argb_to_bgr(src.pixels, src.width, src.height, bgr);
    w = src.width;
    h = src.height;
    return true;
}

// False when the host refused a progress answer during the pass.
bool shelf_prepass(OwnPathRun& run, double from, double to) {
    const char* file = "sapiens2_pointmap_0.4b_ts.onnx";
    // A model that does not load skips the correction but returns true, since false is reserved
    // for a refusal by the host and would cancel the whole stage.
    if (!run.engine || !run.engine->init_pointmap(kx2_find_file(file), run.settings->use_gpu)) {
        kx2_trace_err(
            "Kadrix 2: Shelf Correction requires sapiens2_pointmap_0.4b_ts.onnx (Sapiens2-pointmap), which failed to "
            "load -- see the log above for why. Skipping the pre-pass.");
        return true;
    }
    // Set by the progress callback, so that a refusal can be told apart from a clip result that is
    // merely not ok.
    bool refused = false;
    const ShelfFetch fetch = [&run](int f, std::vector<uint8_t>& px, int& w, int& h) {
        return shelf_fetch(run, f, px, w, h);
    };
    const ShelfCancel progress = [&](int done, int total) {
        hostweave::AnalysisContext& ctx = *run.ctx;
        // Maps the pre-pass onto the stage's share of the progress bar: with from 0.6 and to 0.9,
        // 5 of 10 gives 0.75. Without a hook the pass simply carries on.
        if (ctx.progress_hook && !ctx.progress_hook(from + (to - from) * double(done) / std::max(1, total))) {
            refused = true;
            return false;
        }
        return true;
    };
    const StageClock::time_point t0 = StageClock::now();
    const ShelfClipResult res = shelf_run_clip_prepass(*run.engine, *run.model, run.identity, run.shelf_captures, fetch,
                                                       9, 31, 0.12, 4, progress);
    if (refused) return false;
    int valid = 0;
    for (uint8_t v : res.valid) valid += v == 1;
    stage_info(hostweave::format_text("Kadrix 2: Shelf Correction pre-pass %s -- %d/%d frames, %lldms",
                                      res.ok ? "done" : "SKIPPED (too few anchor frames)", valid, run.frame_count,
                                      stage_ms_since(t0)));
    // The validity flags and rotations are copied even when the result is not ok, so shelf_ok has
    // to be checked before they are used.
    run.shelf_ok = res.ok;
    run.shelf_valid = res.valid;
    run.shelf_rotations.assign(res.rotations.size(), {});
    for (size_t f = 0; f < res.rotations.size(); ++f) rotation_to_row_major(res.rotations[f], run.shelf_rotations[f]);
    return true;
}

// Tries to turn each solved frame's Pass 1 depth map into a starting head pose. It must run after
// the seed arrays are sized and before the fits. Frames without rows, without depth or with fewer
// than 518 x 518 = 268,324 values are passed over.
void depth_seed(OwnPathRun& run, Pass3State& s) {
    int tried = 0, seeded = 0;
    const StageClock::time_point t0 = StageClock::now();
    for (int f : run.solved) {
        const Pass1Frame& p1 = run.frames[size_t(f)];
        std::vector<float> depth;
        if (usable_row_count(p1) == 0 || !pass1_depth(run, f, depth) || depth.size() < 518u * 518u) continue;
        const FrameRows rows = frame_rows(p1);
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        const DepthSeedOutcome o = seed_frame_from_crop_depth(*run.model, run.identity, rows.vertices, rows.targets,
                                                              rows.weights, p1.crop, run.camera, depth, R, t);
        // Frames that were not tried stay out of the logged total: ten frames with two not tried
        // and six seeded read as 6/8.
        if (o == DepthSeedOutcome::NotTried) continue;
        ++tried;
        if (o == DepthSeedOutcome::Seeded) {
            s.seed_R[size_t(f)] = R;
            s.seed_t[size_t(f)] = t;
            s.seeded[size_t(f)] = 1;
            ++seeded;
        }
    }
    stage_info(
        hostweave::format_text("Kadrix 2: DEPTH_SEED -- %d/%d frames seeded (DA3-BASE, cached from Pass 1), %lldms",
                               seeded, tried, stage_ms_since(t0)));
}

}  // namespace

// An unknown choice gives the same factor as choice 1, which is also what the caller uses when the
// run has no parameter source.
double facial_movement_factor(int choice) {
    switch (choice) {
        case 0: return 0.0;
        case 1: return 1.0;
        case 2: return 5.0;
        case 3: return 10.0;
        case 4: return 25.0;
        default: return 1.0;
    }
}

// Returns an index into the list, not a frame number, or -1 for an empty list. The strict
// comparison gives ties to the earlier entry: with keyframes at 10 and 50, frame 30 yields index 0
// and frame 31 yields index 1.
int start_keyframe(const std::vector<int>& keyframe_frames, int frame) {
    int best = -1;
    long best_d = 0;
    for (size_t k = 0; k < keyframe_frames.size(); ++k) {
        const long d = std::labs(long(keyframe_frames[k]) - long(frame));
        if (best < 0 || d < best_d) {
            best = static_cast<int>(k);
            best_d = d;
        }
    }
    return best;
}

// Derives the sets on the first call and keeps them in the run. The creation is not locked, so the
// first call has to come before worker threads start, as it does in Pass 3. Without a model, empty
// sets are cached.
const SolveVertexSets& run_vertex_sets(OwnPathRun& run) {
    if (!run.vertex_sets) {
        auto sets = std::make_shared<SolveVertexSets>();
        if (run.model) derive_solve_vertex_sets(*run.model, *sets, nullptr);
        run.vertex_sets = std::move(sets);
    }
    return *run.vertex_sets;
}

// Everything the workers read (vertex sets, config, seeds, mean rotation, neutral vertices,
// keyframe frames) is prepared on the calling thread before the first fit. Results are indexed by
// frame number, and frames outside run.solved keep a default result.
OwnStageResult run_shelf_depth_pass3(OwnPathRun& run) {
    const AnalysisSettings& st = *run.settings;
    hostweave::AnalysisContext& ctx = *run.ctx;
    // Two zeros mean that no progress range was set, so the one in the run's plan is used.
    if (run.pass3_from == 0.0 && run.pass3_to == 0.0) {
        run.pass3_from = run.plan.identity_end;
        run.pass3_to = run.plan.pass3_end;
    }
    const double from = run.pass3_from, to = run.pass3_to;
    run.results.assign(size_t(std::max(run.frame_count, 0)), FrameResult());

    if (st.mode.landmark_led && st.shelf_correction && !shelf_prepass(run, from, to))
        return {OwnStageStatus::Cancelled, std::string()};

    Pass3State s;
    s.run = &run;
    s.sets = &run_vertex_sets(run);
    // Out-of-range settings are clamped, 5 to 2 and -1 to 0, and the value really used is recorded
    // in effective_solver.
    s.solver = std::min(std::max(st.solver, 0), 2);
    s.weak = st.mode.orthographic;
    s.landmark_led = st.mode.landmark_led;
    run.effective_solver = s.solver;
    const double factor = facial_movement_factor(static_cast<int>(run.param ? run.param("facial_movement", 1) : 1));
    s.cfg = per_frame_fit_config(s.solver, factor);
    run.pass3_config = s.cfg;
    const size_t n = run.results.size();
    s.seeded.assign(n, 0);
    s.seed_R.assign(n, Eigen::Matrix3d::Identity());
    s.seed_t.assign(n, Eigen::Vector3d::Zero());

    // Only the perspective solver 2 is seeded; for other modes the flags stay 0 and the fits get
    // null seeds.
    if (s.solver == 2 && !s.weak && run.engine && run.engine->da3_loaded.load()) depth_seed(run, s);

    if (s.solver > 0 && !run.identity_result.frames.empty()) s.M = mean_rotation(run.identity_result.frames);
    // The map reads exactly kSolverIdentityDim doubles from run.identity, so the length has to be
    // checked first.
    if (s.solver == 2 && !s.weak && run.identity.size() == size_t(kSolverIdentityDim))
        s.neutral = run.model->posed_vertices(Eigen::Map<const Eigen::VectorXd>(run.identity.data(), kSolverIdentityDim),
                                              Eigen::VectorXd());
    // Keyframes are positions in run.solved: with solved frames 0, 2, 4, 6, keyframe 2 is frame 4.
    // An invalid position is stored as -1 rather than skipped, because skipping it would shift the
    // later entries against identity_result.frames.
    for (int k : run.keyframes)
        s.keyframe_frames.push_back(k >= 0 && size_t(k) < run.solved.size() ? run.solved[size_t(k)] : -1);

    const int count = static_cast<int>(run.solved.size());
    const int hw = static_cast<int>(std::max(1u, hostweave::usable_cpu_count()));
    // No more workers than frames, and at least one: 16 processors and 5 frames give 5.
    const int W = std::max(1, std::min(hw, count));
    stage_info(hostweave::format_text("Kadrix 2: Pass 3 - %s + sil on %d frames, %d workers (JOINT_WARM=0, %s)",
                                      s.solver > 0 ? "joints" : "expr/pose", count, W, persp_gemm_backend()));

    const StageClock::time_point t0 = StageClock::now();
    // Landmark-led frames are fitted one after another on this thread, because each fit starts
    // from the joints of the one before it.
    if (s.landmark_led) {
        Eigen::MatrixXd J;
        bool have_j = false;
        for (int i = 0; i < count; ++i) {
            if (ctx.progress_hook && !ctx.progress_hook(from + (to - from) * double(i) / double(count)))
                return {OwnStageStatus::Cancelled, std::string()};
            const StageClock::time_point tf = StageClock::now();
            FrameResult r;
            const int added = fit_position(s, i, have_j ? &J : nullptr, r);
            // The joints must be read before finish_position moves r away. A fit without complete
            // joint triples leaves J as it was, so the next frame starts from the last good one.
            if (!r.joints.empty() && r.joints.size() % 3 == 0) {
                J = joints_matrix(r.joints);
                have_j = true;
            }
            finish_position(s, i, std::move(r), added, tf);
        }
    } else {
        std::vector<std::thread> threads;
        // The workers hold s by reference, so they must all be joined before this function
        // returns, on cancellation too.
        for (int w = 0; w < W; ++w) threads.emplace_back([&s] { pass3_worker(s); });
        // The host is asked at least once, however quickly the workers finish.
        for (;;) {
            // The counter is read before the host is asked, so the last call reports the full
            // range. The timed wait below wakes at least about every 40 ms, which lets the host
            // refuse while long fits are still running.
            const int d = s.done.load();
            if (ctx.progress_hook && !ctx.progress_hook(from + (to - from) * double(d) / std::max(1, count))) {
                // Workers notice this only after their current frame, so the joins below may still
                // wait for one fit each.
                s.cancel.store(true);
                break;
            }
            if (d >= count) break;
            s.done.wait_for(count, std::chrono::milliseconds(40));
        }
        for (std::thread& t : threads) t.join();
        if (s.cancel.load()) return {OwnStageStatus::Cancelled, std::string()};
    }
    stage_info(hostweave::format_text("Kadrix 2: Pass 3 done in %lld ms  sil first-frame pulls=%d rejected=%d",
                                      stage_ms_since(t0), s.first_pulls.load(), s.rejected.load()));
    return {};
}

}  // namespace kx2
