// The dense clip solve on a synthetic clip: stand-in dense maps (perspective,
// depth seeds, silhouette step, smoothing) and V1 landmark rows (weak
// perspective) recover the posed heads; refusals, cancels and bad rows.
#include "solve/pipeline/solve_pipeline.h"

#include "clip_scene.h"
#include "tracking/track_pipeline.h"
#include "model/rotation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>

namespace kx2 {
namespace {

using namespace kx2test;

struct Harness {
  ClipTruth truth;
  int last_frame = -1;
  std::vector<std::string> lines;
  std::vector<int> progress;
  std::mutex mu;
  SolvePipelineBackend be;
  SolveFetch fetch;
  SolveLog log;
  SolveProgress prog;

  explicit Harness(int n, unsigned seed = 7, double id_sigma = 0.0, double ex_sigma = 0.0)
      : truth(make_clip(n, seed, id_sigma, ex_sigma)) {
    be.v1_ready = [] { return true; };
    be.a1_loaded = [] { return true; };
    be.depth_loaded = [] { return true; };
    be.set_sam2_isolation = [](bool) {};
    // Depth is made together with the dense maps so that both describe the same pose. The crop
    // list is optional and may be null; when it is wanted it gets one flat 518 x 518 image.
    be.process_frame_a1 = [this](const uint8_t*, int, int, float, PersonBox*, std::vector<std::vector<uint8_t>>* crops,
                                 bool) {
      std::vector<float> depth;
      Kx2EngineResult r = dense_frame(truth, last_frame, &depth);
      depth_of_last = std::move(depth);
      if (crops) crops->assign(1, std::vector<uint8_t>(518u * 518u * 3u, 100));
      return r;
    };
    // The crop is ignored and the depth put aside by the last dense call is returned. Called for
    // another frame in between, it would give seeds that belong to the wrong head.
    be.run_depth = [this](const std::vector<uint8_t>&, std::vector<float>& d) {
      d = depth_of_last;
      return true;
    };
    fetch = [this](int i, std::vector<uint8_t>& px, int& w, int& h) {
      last_frame = i;
      w = kPlateW;
      h = kPlateH;
      px.assign(size_t(w) * size_t(h) * 3, 90);
      return true;
    };
    log = [this](const std::string& s) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(s);
    };
    prog = [this](int p) {
      progress.push_back(p);
      return true;
    };
  }
  std::vector<float> depth_of_last;

  bool logged(const std::string& text) const {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int n() const { return int(truth.R.size()); }
  // All frames get the same roomy box, 680 by 650 pixels. The list has the clip's length even when
  // run is given another count.
  std::vector<PersonBox> boxes() const {
    std::vector<PersonBox> b(static_cast<size_t>(n()));
    for (PersonBox& p : b) {
      p.x0 = 300;
      p.y0 = 50;
      p.x1 = 980;
      p.y1 = 700;
    }
    return b;
  }
  // A negative count means the whole clip. The landmark rows and the tracks are optional and are
  // passed on as null when a test does not give them.
  SolvePipelineResult run(const SolvePipelineConfig& cfg, const std::vector<std::vector<Correspondence>>* v1 = nullptr,
                          int frames = -1, const TrackPipelineResult* track = nullptr) {
    const int nn = frames < 0 ? n() : frames;
    return run_solve_pipeline_with(be, nn, boxes(), std::vector<uint8_t>(size_t(std::max(nn, 0)), 1),
                                   pipeline_model(), kPlateK, cfg, fetch, prog, log, track, v1);
  }
};

// Temporal smoothing is off, so the projection error shows the fits alone; the smoothing test sets
// its own strength.
SolvePipelineConfig dense_config(int joint_mode) {
  SolvePipelineConfig c;
  c.v1_landmarks = false;
  c.joint_mode = joint_mode;
  c.temporal_lambda = 0.0;
  c.expr_weight = 1.0;
  return c;
}

// Mean pixel distance between the solved and the true projections of the
// frame's visible skin. The tolerances below allow for targets quantised to
// whole crop pixels, the identity fit's regularisation (the recovered shape
// stays a little short of the true one) and, with joints, the root's pull
// towards the frame's rigid pose; smoothing adds its own deliberate lag.
double projection_error(const Harness& h, const SolvePipelineResult& r, int k) {
  const SolveFrame& sf = r.frames[size_t(k)];
  // Here the translation is included, since perspective needs true depth. A point at X = 0.1 and Z
  // = 1 with a focal length of 1000 lands 100 pixels right of the image centre.
  const VezModel::MatX3d C = camera_verts(pipeline_model().model, sf.result, r.identity_fit.identity, false);
  double sum = 0.0;
  int cnt = 0;
  for (int32_t v : visible_skin(h.truth, k)) {
    const Eigen::Vector2d want = project_persp(h.truth, k, h.truth.X[size_t(k)].row(v).transpose());
    const Eigen::Vector2d got(kPlateK.fx * C(v, 0) / C(v, 2) + kPlateK.cx, kPlateK.fy * C(v, 1) / C(v, 2) + kPlateK.cy);
    sum += (got - want).norm();
    ++cnt;
  }
  // With no visible vertex there is nothing to average, and the huge value makes the caller's
  // limit fail instead of passing on an error of 0.
  return cnt ? sum / cnt : 1e9;
}

TEST(SolvePipeline, DenseMapsRecoverAPerspectiveClip) {
  Harness h(3, 7, 0.1, 0.02);
  const SolvePipelineResult r = h.run(dense_config(2));
  ASSERT_TRUE(r.ran);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.pass1_frames, 3);
  EXPECT_EQ(r.pass3_frames, 3);
  EXPECT_EQ(r.identity_fit.identity.size(), 253u);
  EXPECT_GT(r.corr_bytes, 0u);
  // Three frames of 518 x 518 pixels at four bytes each, 3219888 bytes in total.
  EXPECT_EQ(r.mask_bytes, 3u * 518u * 518u * 4u);
  // The silhouette step must account for each candidate as either accepted or rejected, whatever
  // the split turns out to be.
  EXPECT_EQ(r.sil_candidates, r.sil_accepted + r.sil_rejected);
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(r.frames[size_t(k)].solved) << k;
    EXPECT_EQ(r.frames[size_t(k)].result.joints.size(), 12u);
    EXPECT_LT(projection_error(h, r, k), 5.0) << k;
  }
  EXPECT_TRUE(h.logged("  DEPTH_SEED: 3/3 frames seeded (DA3-BASE)"));
  EXPECT_FALSE(h.logged("Cauchy temporal smoothing applied"));
  EXPECT_TRUE(h.logged("Kadrix 2 (batch solve): done, 3/3 frames solved"));
  EXPECT_TRUE(h.logged("  pass3: joints + sil on 3 frames,"));
  ASSERT_FALSE(h.progress.empty());
  EXPECT_EQ(h.progress.front(), 0);
  EXPECT_EQ(h.progress.back(), 1000);
  // Progress may repeat a value but must not go back, from the opening 0 to the closing 1000.
  EXPECT_TRUE(std::is_sorted(h.progress.begin(), h.progress.end()));
}

TEST(SolvePipeline, SmoothingKeepsTheClipClose) {
  Harness h(3, 7, 0.1, 0.0);
  SolvePipelineConfig cfg = dense_config(1);
  cfg.depth_seed = false;
  cfg.temporal_lambda = 0.5;
  const SolvePipelineResult r = h.run(cfg);
  ASSERT_TRUE(r.ran);
  EXPECT_TRUE(h.logged("Kadrix 2 (batch solve): Cauchy temporal smoothing applied"));
  // The limit is 8 pixels against 5 without smoothing, because smoothing pulls a frame away from
  // its own targets.
  for (int k = 0; k < 3; ++k) EXPECT_LT(projection_error(h, r, k), 8.0) << k;
}

TEST(SolvePipeline, RigidPerspectiveFitRecoversRotation) {
  Harness h(3, 11, 0.1, 0.0);
  SolvePipelineConfig cfg = dense_config(0);
  cfg.depth_seed = false;
  // Another tracked person in every frame is blacked out before the head
  // search; the subject's own track is left alone.
  TrackPipelineResult track;
  // Number 4 is the subject and 9 the other person. The box lists go by frame, three here, and
  // both people are in each of them, so the blackout has to tell them apart by number.
  track.track_ids = {4};
  track.track_boxes.assign(3, {});
  for (auto& fb : track.track_boxes) {
    TrackPipelineResult::TrackBoxId other, self;
    other.box.x0 = 10;
    other.box.y0 = 10;
    other.box.x1 = 100;
    other.box.y1 = 200;
    other.id = 9;
    self.id = 4;
    fb = {other, self};
  }
  const SolvePipelineResult r = h.run(cfg, nullptr, -1, &track);
  EXPECT_TRUE(h.logged("run_solve_pipeline: sibling blackout active"));
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.sil_candidates, 0);  // no silhouette step without joint mode 2
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(r.frames[size_t(k)].solved);
    // The norm of the difference of two rotations is 2 * sqrt(2) * sin(angle / 2), so 0.03 allows
    // an error of about 1.2 degrees.
    EXPECT_LT((rotation_from_row_major(r.frames[size_t(k)].result.R) - h.truth.R[size_t(k)]).norm(), 0.03) << k;
    EXPECT_LT(projection_error(h, r, k), 3.5) << k;
  }
  EXPECT_FALSE(h.logged("DEPTH_SEED:"));
}

TEST(SolvePipeline, V1RowsSolveAWeakPerspectiveClip) {
  Harness h(6, 3);
  std::vector<std::vector<Correspondence>> v1;
  for (int k = 0; k < 6; ++k) v1.push_back(weak_rows(h.truth, k));
  v1[2].clear();  // a frame without rows stays unsolved
  SolvePipelineConfig cfg;
  cfg.v1_landmarks = true;
  cfg.joint_mode = 2;
  cfg.temporal_lambda = 0.0;
  const SolvePipelineResult r = h.run(cfg, &v1);
  ASSERT_TRUE(r.ran);
  // Five of the six frames have rows; the emptied one is left out of the count but keeps its
  // place, so the later indices do not shift.
  EXPECT_EQ(r.pass1_frames, 5);
  EXPECT_FALSE(r.frames[2].solved);
  // The map reads 253 values straight from the vector without a size check, so it counts on the
  // identity having been solved.
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(r.identity_fit.identity.data(), 253);
  for (int k : {0, 1, 3, 4, 5}) {
    const SolveFrame& sf = r.frames[size_t(k)];
    ASSERT_TRUE(sf.solved) << k;
    const VezModel::MatX3d P = camera_verts(pipeline_model().model, sf.result, r.identity_fit.identity, true);
    double se = 0.0;
    for (const Correspondence& c : v1[size_t(k)]) {
      // Weak perspective again: t[2] scales the rotated vertex and t[0] and t[1] shift it in
      // pixels, so no division by depth takes place.
      const double dx = sf.result.t[2] * P(c.vertex, 0) + sf.result.t[0] - c.x;
      const double dy = sf.result.t[2] * P(c.vertex, 1) + sf.result.t[1] - c.y;
      se += dx * dx + dy * dy;
    }
    EXPECT_LT(std::sqrt(se / double(v1[size_t(k)].size())), 2.0) << k;
    EXPECT_NEAR(sf.result.t[2], h.truth.weak[size_t(k)].z(), 0.03 * h.truth.weak[size_t(k)].z()) << k;
  }
  EXPECT_TRUE(h.logged("run_solve_pipeline: V1 FLAME -- weak-persp + neck joint"));
  EXPECT_TRUE(h.logged("run_solve_pipeline: Camera=Orthographic"));
  EXPECT_TRUE(h.logged("  V1 VEZ fit: mean RMS"));
  EXPECT_TRUE(h.logged("over 5 frames"));
  EXPECT_FALSE(h.logged("DEPTH_SEED:"));
}

// Positions spread evenly over 0..m - 1 with both ends included. The count grows with the clip, 3
// for 31 positions and 4 for 46, and stops at 10. For 250 positions the step is 249 / 9 = 27.67,
// which rounds to 28, 55, 83 and so on. No positions give an empty list.
TEST(SolvePipeline, KeyframePositions) {
  struct Case {
    int n, m;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {3, 3, {0, 1, 2}},
      {300, 250, {0, 28, 55, 83, 111, 138, 166, 194, 221, 249}},
      {31, 31, {0, 15, 30}},
      {46, 46, {0, 15, 30, 45}},
      {136, 136, {0, 15, 30, 45, 60, 75, 90, 105, 120, 135}},
      {10, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(solve_keyframe_positions(c.n, c.m), c.want) << c.n << " " << c.m;
}

// Refusals that a caller can put right by loading something give one message, while an empty clip
// or an unloaded model gives none. In all four cases the frame list still has the requested length
// and nothing in it is solved.
TEST(SolvePipeline, RefusalsTable) {
  struct Case {
    const char* name;
    bool v1, v1_ready, a1_loaded, loaded_model;
    int frames;
    const char* message;  // null: silent
  };
  const Case cases[] = {
      {"no frames", false, true, true, true, 0, nullptr},
      {"model not loaded", false, true, true, false, 3, nullptr},
      {"V1 not ready", true, false, true, true, 3,
       "run_solve_pipeline: v1_landmarks set but v1_track not ready (call v1_track_init first)"},
      {"A1 not loaded", false, true, false, true, 3,
       "run_solve_pipeline: engine.a1_sapiens2_ready() is false (call init_a1_sapiens2() first)"},
  };
  static SolveModelData unloaded;
  for (const Case& c : cases) {
    Harness h(3);
    h.be.v1_ready = [&] { return c.v1_ready; };
    h.be.a1_loaded = [&] { return c.a1_loaded; };
    SolvePipelineConfig cfg = dense_config(2);
    cfg.v1_landmarks = c.v1;
    const SolvePipelineResult r =
        run_solve_pipeline_with(h.be, c.frames, h.boxes(), std::vector<uint8_t>(3, 1),
                                c.loaded_model ? pipeline_model() : unloaded, kPlateK, cfg, h.fetch, h.prog, h.log,
                                nullptr, nullptr);
    EXPECT_FALSE(r.ran) << c.name;
    EXPECT_FALSE(r.cancelled) << c.name;
    EXPECT_EQ(r.frames.size(), size_t(std::max(c.frames, 0))) << c.name;
    for (const SolveFrame& f : r.frames) EXPECT_FALSE(f.solved) << c.name;
    if (c.message) {
      ASSERT_EQ(h.lines.size(), 1u) << c.name;
      EXPECT_EQ(h.lines[0], c.message) << c.name;
    } else {
      EXPECT_TRUE(h.lines.empty()) << c.name;
    }
  }
}

TEST(SolvePipeline, NoUsableFrameAndBadRows) {
  Harness h(3);
  // Every frame unavailable: ran, nothing solved, no identity.
  h.fetch = [](int, std::vector<uint8_t>&, int&, int&) { return false; };
  SolvePipelineResult r = h.run(dense_config(2));
  EXPECT_TRUE(r.ran);
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(r.identity_fit.identity.empty());
  EXPECT_TRUE(h.logged("Kadrix 2 (batch solve): no valid frames after Pass 1"));
  // V1 rows that are all unusable (non-finite, off the model) count as no rows.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The four bad rows, repeated for three frames, are a NaN x, a vertex of -1, vertex 17821, which
  // is one past the last valid 17820, and an infinite y. With all of them dropped a frame has no
  // rows, so pass 1 counts 0 frames.
  std::vector<std::vector<Correspondence>> v1(3, {{5, nan, 1.0, 1.0}, {-1, 1.0, 1.0, 1.0}, {17821, 2.0, 2.0, 1.0},
                                                 {7, 1.0, std::numeric_limits<double>::infinity(), 1.0}});
  SolvePipelineConfig cfg;
  cfg.v1_landmarks = true;
  Harness h2(3);
  r = h2.run(cfg, &v1);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.pass1_frames, 0);
  for (const SolveFrame& f : r.frames) EXPECT_FALSE(f.solved);
  // No frame source at all is refused, not run.
  Harness h3(3);
  // An empty fetch is a missing input and is refused, unlike the fetch above that exists but fails
  // for each frame, which counts as a run.
  h3.fetch = SolveFetch();
  r = h3.run(dense_config(2));
  EXPECT_FALSE(r.ran);
}

TEST(SolvePipeline, CancelsStopAtEachStage) {
  struct Case {
    const char* name;
    int stop_at;  // first progress value answered false
  };
  const Case cases[] = {{"pass 1", 0}, {"before identity", 450}, {"identity iterations", 451}, {"pass 3", 550}};
  for (const Case& c : cases) {
    Harness h(3);
    h.prog = [&](int p) {
      h.progress.push_back(p);
      // The first value at or above stop_at is answered with false. A limit of 450 stops at the
      // mark before the identity fit, while 451 lets that mark through and stops at the next
      // higher one, inside the fit.
      return p < c.stop_at;
    };
    SolvePipelineConfig cfg = dense_config(0);
    cfg.depth_seed = false;
    const SolvePipelineResult r = h.run(cfg);
    EXPECT_TRUE(r.cancelled) << c.name;
    // A cancelled solve must not report 1000 or log that it is done, as a caller could take either
    // for a finished clip.
    EXPECT_TRUE(h.progress.empty() || h.progress.back() != 1000) << c.name;
    EXPECT_FALSE(h.logged("done,")) << c.name;
  }
}

TEST(SolvePipeline, SilentWithoutLog) {
  Harness h(3);
  // The log callback may be empty, and the solve must then skip its messages instead of calling
  // it; an empty std::function throws when called.
  h.log = SolveLog();
  SolvePipelineConfig cfg = dense_config(1);
  const SolvePipelineResult r = h.run(cfg);
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(h.lines.empty());
  EXPECT_TRUE(r.frames[0].solved);
}

}  // namespace
}  // namespace kx2
