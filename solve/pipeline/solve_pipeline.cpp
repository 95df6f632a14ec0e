// Dense clip solve: set-up and mode checks, Pass 1 (targets per frame), the
// identity fit over keyframes and depth seeding. Pass 3 and the closing
// stages live in solve_pipeline_pass3.cpp.
#include "solve/pipeline/solve_pipeline.h"

#include "inference/sapiens_lm.h"
#include "solve/dense_correspondences.h"
#include "solve/identity_fits.h"
#include "solve/pipeline/clip_solve_steps.h"
#include "solve/pipeline/dense_frame_rows.h"
#include "solve/pipeline/solve_pipeline_detail.h"
#include "model/rotation.h"
#include "tracking/track_pipeline.h"
#include "tracking/track_resolution.h"
#include "tracking/v1_track.h"

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace kx2 {
namespace solve_pipeline_detail {

// Carries a clip from fetched frames to the inputs of the final per-frame solve. Pass 1 reduces
// each usable frame to rows of model vertex, plate position and weight, taken from the dense
// network or from V1 landmarks. A spread of the frames that kept rows then yields one identity for
// the whole clip, and crop depth can supply starting poses. RunState holds these results and is
// handed to run_pass3_and_finish last, so identity, average rotation and seeds must be ready by
// then. Networks are reached through a struct of callbacks, which lets a caller supply something
// other than the engine.
void logf(const SolveLog& log, const char* fmt, ...) {
  if (!log) return;
  // vsnprintf cuts longer messages to 1023 characters and still terminates them.
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log(buf);
}

}  // namespace solve_pipeline_detail

namespace {

using namespace solve_pipeline_detail;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Crop side in pixels. Framing the crop, turning landmarks into rows and mapping them to the plate
// must all use the same value, or the landmarks land in the wrong place.
constexpr int kCrop = 518;


// Dense rows of one frame from the first head of the A1 call. False skips the frame.
bool dense_rows(const SolvePipelineBackend& be, RunState& s, int i, std::vector<uint8_t>& pixels, int w, int h,
                const std::vector<PersonBox>& person_boxes, const TrackPipelineResult* track, bool& blackout_logged,
                const Eigen::MatrixXd& canon_verts, SolvePipelineResult& res) {
  const SolvePipelineConfig& cfg = *s.config;
  FrameCorr& fc = s.corr[size_t(i)];
  // A local copy, because the network callback takes a mutable pointer; the caller's box list
  // stays as it was. A frame beyond the list gets a default box.
  PersonBox hint = size_t(i) < person_boxes.size() ? person_boxes[size_t(i)] : PersonBox();
  if (track && cfg.blackout_siblings && size_t(i) < track->track_boxes.size()) {
    const std::vector<PersonBox> others = bystander_boxes(*track, i);
    if (!others.empty()) {
      // Paints over the other people in the pixel buffer itself, so it has to run before the
      // network call. The hint is passed along with their boxes.
      blackout_person_boxes(pixels, w, h, others, &hint, 0.1f);
      if (!blackout_logged) logf(*s.log, "run_solve_pipeline: sibling blackout active");
      blackout_logged = true;
    }
  }
  std::vector<std::vector<uint8_t>> crops;
  const Clock::time_point t_net = Clock::now();
  Kx2EngineResult er;
  if (be.process_frame_a1)
    er = be.process_frame_a1(pixels.data(), w, h, static_cast<float>(cfg.pixel_aspect), &hint, &crops,
                             cfg.scrfd_only);
  res.network_ms += ms_since(t_net);
  // A backend without process_frame_a1 leaves er empty and ends here too. Past this point only
  // index 0 of each list is used.
  if (er.heads.empty() || er.predictions.empty() || er.crops.empty()) return false;
  const Clock::time_point t_corr = Clock::now();
  const HeadCrop& hc = er.crops[0];
  const DensePrediction& dp = er.predictions[0];
  fc.crop_rect = {hc.x0, hc.y0, hc.x1, hc.y1};
  if (!dense_prediction_rows(dp, canon_verts, fc.crop_rect.data(), cfg.solver, &s.model->corr_vertices, false,
                             fc.vertices, fc.targets, fc.weights)) {
    res.correspond_ms += ms_since(t_corr);
    return false;
  }
  const SolveModelData& md = *s.model;
  // Done before the Sapiens rows are appended, so the off-face factor reaches only the dense rows.
  scale_off_face_rows(fc.vertices, fc.weights, cfg.solver.off_face_factor, md.cranium_mask, md.shelf_mask);
  if (cfg.sapiens_rows && !crops.empty() && !crops[0].empty() && be.run_sapiens_heatmap) {
    std::vector<float> input;
    double ox = 0.0, oy = 0.0, scale = 1.0;
    std::string error;
    std::vector<float> heat;
    int kc = 0, hh = 0, ww = 0;
    // The heatmap callback takes height before width (768, 576), whereas framing and decoding are
    // given 576 first. If a step in this chain fails, the frame goes on with its dense rows alone.
    if (sapiens_lm_frame_518(crops[0].data(), kCrop, 576, 768, input, ox, oy, scale, error) &&
        be.run_sapiens_heatmap(input.data(), 768, 576, heat, kc, hh, ww) && kc > 0 && hh > 0 && ww > 0 &&
        heat.size() >= size_t(kc) * size_t(hh) * size_t(ww)) {
      std::vector<double> pts, conf;
      sapiens_lm_decode(heat.data(), kc, hh, ww, 576, 768, pts, conf);
      SapiensLMRows lm;
      if (sapiens_lm_rows(pts, conf, ox, oy, scale, kCrop, lm, true)) {
        // The append call works on interleaved coordinates, with row r at 2r and 2r + 1, so 100
        // target rows become 200 values here.
        std::vector<double> xy(size_t(fc.targets.rows()) * 2);
        for (Eigen::Index r = 0; r < fc.targets.rows(); ++r) {
          xy[size_t(2 * r)] = fc.targets(r, 0);
          xy[size_t(2 * r + 1)] = fc.targets(r, 1);
        }
        sapiens_lm_append_plate(fc.vertices, xy, fc.weights, lm, fc.crop_rect.data(), kCrop, 0.5);
        const Eigen::Index n = Eigen::Index(xy.size() / 2);
        if (n == Eigen::Index(fc.vertices.size()) && size_t(n) == fc.weights.size()) {
          // Eigen's resize does not preserve contents when the size changes, so old and new rows
          // alike are written back from xy.
          fc.targets.resize(n, 2);
          for (Eigen::Index r = 0; r < n; ++r) fc.targets.row(r) << xy[size_t(2 * r)], xy[size_t(2 * r + 1)];
        }
      }
    }
  }
  // Negative map sizes are clamped to 0 before the cast, as they would otherwise turn into huge
  // unsigned values. The mask is taken only if its length matches width times height.
  if (dp.mask.size() == size_t(std::max(0, dp.map_width)) * size_t(std::max(0, dp.map_height)) && !dp.mask.empty()) {
    fc.mask = dp.mask;
    fc.mask_w = dp.map_width;
    fc.mask_h = dp.map_height;
  }
  if (cfg.depth_seed && s.sil_on && be.depth_loaded && be.depth_loaded() && !crops.empty() && !crops[0].empty() &&
      be.run_depth) {
    // An empty depth is the sign for "no depth": the seeding loop skips such a frame, so a partly
    // written map must not remain.
    if (!be.run_depth(crops[0], fc.depth)) fc.depth.clear();
  }
  res.correspond_ms += ms_since(t_corr);
  return true;
}

}  // namespace

// The cap comes from the clip length n, but the positions returned index the list of m frames with
// rows. A caller has to look each one up in that list to get a frame number.
std::vector<int32_t> solve_keyframe_positions(int32_t n, int32_t m) {
  return spread_positions(m, identity_keyframe_cap(n));
}

SolvePipelineBackend solve_backend_of(Kx2Engine& engine) {
  SolvePipelineBackend b;
  // The callbacks keep this raw pointer, so the engine must outlive the returned backend and every
  // copy of it.
  Kx2Engine* e = &engine;
  b.v1_ready = [] { return v1_track_ready(); };
  // The loaded flags are read on each call rather than once here, so a network that becomes ready
  // later is noticed.
  b.a1_loaded = [e] { return e->a1_loaded.load(); };
  b.depth_loaded = [e] { return e->da3_loaded.load(); };
  b.set_sam2_isolation = [e](bool on) { e->sam2_gate_on.store(on); };
  b.process_frame_a1 = [e](const uint8_t* px, int w, int h, float aspect, PersonBox* hint,
                           std::vector<std::vector<uint8_t>>* crops, bool scrfd) {
    return e->process_frame_a1_sapiens2(px, w, h, aspect, hint, crops, scrfd);
  };
  b.run_sapiens_heatmap = [e](const float* in, int h, int w, std::vector<float>& out, int& k, int& mh, int& mw) {
    return e->run_sapiens_heatmap(in, h, w, out, k, mh, mw);
  };
  b.run_depth = [e](const std::vector<uint8_t>& crop, std::vector<float>& depth) {
    return e->run_da3depth(crop, depth);
  };
  b.v1_landmarks = [](const uint8_t* px, int w, int h, float aspect, float thr, std::vector<Correspondence>& rows,
                      std::string& reason) {
    return v1_landmarks_to_correspondences(px, w, h, aspect, thr, rows, reason);
  };
  return b;
}

SolvePipelineResult run_solve_pipeline(int32_t frame_count, const std::vector<PersonBox>& person_boxes,
                                       const std::vector<uint8_t>& valid, Kx2Engine& engine,
                                       const SolveModelData& model, const CameraK& K,
                                       const SolvePipelineConfig& config, const SolveFetch& fetch,
                                       const SolveProgress& progress, const SolveLog& log,
                                       const TrackPipelineResult* track,
                                       const std::vector<std::vector<Correspondence>>* v1_rows) {
  return run_solve_pipeline_with(solve_backend_of(engine), frame_count, person_boxes, valid, model, K, config, fetch,
                                 progress, log, track, v1_rows);
}

SolvePipelineResult run_solve_pipeline_with(const SolvePipelineBackend& be, int32_t frame_count,
                                            const std::vector<PersonBox>& person_boxes,
                                            const std::vector<uint8_t>& valid, const SolveModelData& model,
                                            const CameraK& K, const SolvePipelineConfig& config,
                                            const SolveFetch& fetch, const SolveProgress& progress,
                                            const SolveLog& log, const TrackPipelineResult* track,
                                            const std::vector<std::vector<Correspondence>>* v1_rows) {
  SolvePipelineResult res;
  res.camera = K;
  const int32_t n = std::max(frame_count, 0);
  // Filled before the checks below, so a refused run still returns one default entry per frame. A
  // negative frame count is treated as 0.
  res.frames.assign(size_t(n), SolveFrame());
  if (n <= 0 || !model.loaded) return res;
  // The setting lives in the engine, so it is written on every run, on or off, instead of
  // inheriting the previous run's choice.
  if (be.set_sam2_isolation) be.set_sam2_isolation(config.sam2_isolation);

  RunState s;
  s.model = &model;
  s.K = K;
  s.config = &config;
  s.progress = &progress;
  s.log = &log;
  s.v1 = config.v1_landmarks;
  s.n = n;
  if (s.v1) {
    if (!be.v1_ready || !be.v1_ready()) {
      logf(log, "run_solve_pipeline: v1_landmarks set but v1_track not ready (call v1_track_init first)");
      return res;
    }
  } else if (!be.a1_loaded || !be.a1_loaded()) {
    logf(log, "run_solve_pipeline: engine.a1_sapiens2_ready() is false (call init_a1_sapiens2() first)");
    return res;
  }
  // Without a frame source there is nothing to solve; say so rather than
  // report an empty clip as a finished run.
  if (!fetch && !(s.v1 && v1_rows)) {
    logf(log, "run_solve_pipeline: no frame source");
    return res;
  }
  // Out-of-range modes are clamped: -1 becomes 0 and 5 becomes 2.
  s.joint_mode = std::min(std::max(config.joint_mode, 0), 2);
  s.orthographic = config.orthographic;
  if (s.v1) {
    s.orthographic = true;
    if (s.joint_mode == 2) s.joint_mode = 1;
    logf(log, "run_solve_pipeline: V1 FLAME -- weak-persp + neck joint");
  }
  // Derived after the V1 branch has lowered mode 2 to 1, so the order matters. Mode 1 turns on
  // joint_on alone; mode 2 turns on all three flags.
  s.joint_on = s.joint_mode != 0;
  s.mode2 = s.joint_mode == 2;
  s.sil_on = s.mode2 && !s.v1;
  const bool depth_ready = be.depth_loaded && be.depth_loaded();
  if (config.depth_seed && s.sil_on && !s.orthographic && !depth_ready)
    logf(log,
         "run_solve_pipeline: DEPTH_SEED requested but da3depth not ready (call init_da3depth for RI2_B parity; "
         "continuing without seeds)");
  if (s.orthographic)
    logf(log, "run_solve_pipeline: Camera=Orthographic -- weak-persp identity + per-frame fit, no DEPTH_SEED / "
              "silhouette");

  s.corr.assign(size_t(n), FrameCorr());
  std::vector<uint8_t> has_rows(size_t(n), 0);
  // From here on ran stays true even if the run is cancelled or finds no usable frame, so callers
  // must look at cancelled and the frame results as well.
  res.ran = true;
  const Clock::time_point t_pass1 = Clock::now();
  const Eigen::MatrixXd canon_verts = model.model.template_verts;
  bool blackout_logged = false;
  // One buffer serves the whole clip to save allocations. It is cleared before each fetch so that
  // the previous frame's bytes cannot satisfy the size check.
  std::vector<uint8_t> pixels;

  for (int32_t i = 0; i < n; ++i) {
    // Pass 1 covers progress 0 to 400: frame 50 of 200 reports 100 and the last one, 199, reports
    // 398. A false return cancels the run.
    if (progress && !progress(static_cast<int>(static_cast<unsigned>(i) * 400u / static_cast<unsigned>(n)))) {
      res.cancelled = true;
      return res;
    }
    // When V1 rows are handed in, valid does not decide whether a frame is solved; a missing or
    // empty row list skips it. In the other modes a frame needs a nonzero valid entry.
    if (s.v1 && v1_rows) {
      if (size_t(i) >= v1_rows->size()) continue;
    } else if (size_t(i) >= valid.size() || valid[size_t(i)] == 0) {
      continue;
    }
    FrameCorr& fc = s.corr[size_t(i)];
    if (s.v1) {
      const Clock::time_point t_net = Clock::now();
      std::vector<Correspondence> list;
      if (v1_rows) {
        list = (*v1_rows)[size_t(i)];
        // The person box is used as crop only for frames that are marked valid; otherwise
        // crop_rect keeps its default while the rows are still used.
        if (!list.empty() && size_t(i) < person_boxes.size() && size_t(i) < valid.size() && valid[size_t(i)]) {
          const PersonBox& pb = person_boxes[size_t(i)];
          fc.crop_rect = {pb.x0, pb.y0, pb.x1, pb.y1};
        }
      } else {
        int w = 0, h = 0;
        pixels.clear();
        const Clock::time_point t_fetch = Clock::now();
        const bool got = fetch(i, pixels, w, h);
        res.fetch_ms += ms_since(t_fetch);
        // Three bytes per pixel are required, so a 1920 by 1080 frame needs at least 6220800. A
        // failed fetch costs just this frame.
        if (!got || w < 1 || h < 1 || pixels.size() < size_t(w) * size_t(h) * 3) {
          res.network_ms += ms_since(t_net);
          continue;
        }
        // These landmarks are found on the whole frame, so the crop is the full picture.
        fc.crop_rect = {0.0, 0.0, double(w), double(h)};
        std::string reason;
        const bool ok = be.v1_landmarks &&
                        be.v1_landmarks(pixels.data(), w, h, static_cast<float>(config.pixel_aspect), 0.5f, list,
                                        reason);
        if (!ok || list.empty()) {
          if (!reason.empty()) logf(log, "  pass1 frame %d: V1 skip (%s)", i + 1, reason.c_str());
          res.network_ms += ms_since(t_net);
          continue;
        }
      }
      res.network_ms += ms_since(t_net);
      if (list.empty()) continue;
      const Clock::time_point t_corr = Clock::now();
      pack_correspondences(list, fc.vertices, fc.targets, fc.weights);
      res.correspond_ms += ms_since(t_corr);
    } else {
      int w = 0, h = 0;
      pixels.clear();
      const Clock::time_point t_fetch = Clock::now();
      const bool got = fetch(i, pixels, w, h);
      res.fetch_ms += ms_since(t_fetch);
      if (!got || w < 1 || h < 1 || pixels.size() < size_t(w) * size_t(h) * 3) continue;
      if (!dense_rows(be, s, i, pixels, w, h, person_boxes, track, blackout_logged, canon_verts, res)) {
        // dense_rows may have stored a crop rectangle before it gave up; resetting the record
        // removes such leftovers.
        fc = FrameCorr();
        continue;
      }
    }
    // Rows that cannot be used (vertex off the model, target or weight not
    // finite) never reach the fits.
    drop_unusable_rows(fc.vertices, fc.targets, fc.weights, static_cast<int32_t>(model.model.template_verts.rows()));
    // Filtering can remove the last row. The reset then also drops the mask and depth, and the
    // frame stays out of s.V.
    if (fc.vertices.empty()) {
      fc = FrameCorr();
      continue;
    }
    res.pass1_frames += 1;
    has_rows[size_t(i)] = 1;
    // Counts 4 bytes per vertex id and 8 per target coordinate and weight, so a row takes 28 bytes
    // and 1000 rows take 28000.
    res.corr_bytes += 4ull * fc.vertices.size() + 8ull * (size_t(fc.targets.size()) + fc.weights.size());
    res.mask_bytes += sizeof(float) * fc.mask.size();
    logf(log, "  pass1 frame %d/%d: %d correspondences", i + 1, n, static_cast<int>(fc.vertices.size()));
  }
  res.pass1_ms = ms_since(t_pass1);
  {
    // The floor keeps the percentages below from dividing by zero on a very short pass.
    const double T = std::max(res.pass1_ms, 1e-9);
    logf(log,
         "  pass1: %d frames in %.0f ms (%.0f ms/frame) - fetch %.0f ms (%.1f%%), A1 %.0f ms (%.1f%%), correspond "
         "%.0f ms (%.1f%%); cacheable payload %.1f MB corr + %.1f MB mask518",
         res.pass1_frames, res.pass1_ms, res.pass1_ms / std::max(1, res.pass1_frames), res.fetch_ms,
         100.0 * res.fetch_ms / T, res.network_ms, 100.0 * res.network_ms / T, res.correspond_ms,
         100.0 * res.correspond_ms / T, double(res.corr_bytes) / 1048576.0, double(res.mask_bytes) / 1048576.0);
  }
  // s.V lists the frame numbers that kept rows, in increasing order. Later steps go through it
  // rather than over the whole clip.
  for (int32_t i = 0; i < n; ++i)
    if (has_rows[size_t(i)]) s.V.push_back(i);
  const int32_t m = static_cast<int32_t>(s.V.size());
  if (m == 0) {
    logf(log, "Kadrix 2 (batch solve): no valid frames after Pass 1");
    return res;
  }

  // Identity over keyframes.
  const std::vector<int32_t> keys = solve_keyframe_positions(n, m);
  std::vector<std::vector<int32_t>> kv;
  std::vector<Eigen::MatrixXd> kt;
  std::vector<std::vector<double>> kw;
  std::vector<CameraK> kc;
  for (int32_t p : keys) {
    // Two lookups: p is a position in s.V, which gives the frame number. With s.V holding 3, 7 and
    // 9, p = 1 selects frame 7.
    const FrameCorr& fc = s.corr[size_t(s.V[size_t(p)])];
    kv.push_back(fc.vertices);
    kt.push_back(fc.targets);
    kw.push_back(fc.weights);
    kc.push_back(K);
  }
  if (progress && !progress(450)) {
    res.cancelled = true;
    return res;
  }
  const IdentityProgress cb = [&](int it, int iters, double rms) {
    // A call with it at -1 is not an iteration, so it passes without a log line or a progress
    // report.
    if (it == -1) return true;
    logf(log, "  identity solve iter %d/%d rms=%.4f", it, iters, rms);
    // The fit covers progress 450 to 550: iteration 4 of 8 reports 500.
    if (progress && !progress(450 + it * 100 / std::max(1, iters))) {
      // Recorded separately so that the check after the fit can tell a cancelled run from a
      // refused one; it therefore has to stay ahead of the reason test.
      s.cancel.store(true);
      return false;
    }
    return true;
  };
  if (s.orthographic)
    res.identity_fit = fit_joint_weak_persp(model.model, kv, kt, &kw, 8, 30.0, 30.0, &K, cb);
  else
    res.identity_fit = fit_joint_persp(model.model, kv, kt, kc, &kw, 8, 0.3, 0.3, 6, cb);
  if (s.cancel.load()) {
    res.cancelled = true;
    return res;
  }
  if (res.identity_fit.reason != nullptr) {
    // A refused fit (too many keyframes, non-finite, ...) leaves no identity
    // rather than carrying on with a silent zero one.
    logf(log, "Kadrix 2 (batch solve): identity solve refused (%s) on %d keyframes (the fit takes at most %d)",
         res.identity_fit.reason, int(keys.size()), int(kMaxIdentityFrames));
    res.identity_fit.identity.clear();
    return res;
  }
  // Sized to kVezIdentity whatever the fit returned, because the Eigen::Map below reads that many
  // values from it. Missing or non-finite entries become 0.
  s.beta.assign(size_t(kVezIdentity), 0.0);
  for (size_t j = 0; j < res.identity_fit.identity.size() && j < size_t(kVezIdentity); ++j)
    s.beta[j] = std::isfinite(res.identity_fit.identity[j]) ? res.identity_fit.identity[j] : 0.0;

  if (s.joint_on && !res.identity_fit.frames.empty()) s.R_avg = mean_rotation(res.identity_fit.frames);
  // The neutral head has the fitted identity and an empty expression vector. It is built only for
  // the perspective form of mode 2.
  if (s.mode2 && !s.orthographic)
    s.neutral = model.model.posed_vertices(Eigen::Map<const Eigen::VectorXd>(s.beta.data(), kVezIdentity),
                                           Eigen::VectorXd());

  // These three are indexed by frame number, not by position in s.V. An unseeded frame holds the
  // identity and a zero translation, so seeded must be checked before the pose is used.
  s.seeded.assign(size_t(n), 0);
  s.seed_R.assign(size_t(n), Eigen::Matrix3d::Identity());
  s.seed_t.assign(size_t(n), Eigen::Vector3d::Zero());
  if (config.depth_seed && s.sil_on && !s.orthographic && depth_ready) {
    int attempted = 0, seeded = 0;
    for (int32_t f : s.V) {
      const FrameCorr& fc = s.corr[size_t(f)];
      if (fc.vertices.empty() || fc.depth.empty()) continue;
      // Both start uninitialised and are read only after a Seeded outcome.
      Eigen::Matrix3d R;
      Eigen::Vector3d t;
      const DepthSeedOutcome o = seed_frame_from_crop_depth(model.model, s.beta, fc.vertices, fc.targets, fc.weights,
                                                            fc.crop_rect, K, fc.depth, R, t);
      // Frames that were not tried stay out of both counts. If 10 of 100 are not tried and 85
      // succeed, the log shows 85/90.
      if (o == DepthSeedOutcome::NotTried) continue;
      ++attempted;
      if (o == DepthSeedOutcome::Seeded) {
        s.seed_R[size_t(f)] = R;
        s.seed_t[size_t(f)] = t;
        s.seeded[size_t(f)] = 1;
        ++seeded;
      }
    }
    logf(log, "  DEPTH_SEED: %d/%d frames seeded (DA3-BASE)", seeded, attempted);
  }

  run_pass3_and_finish(s, res);
  return res;
}

}  // namespace kx2
