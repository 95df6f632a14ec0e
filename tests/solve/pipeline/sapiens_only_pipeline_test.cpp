// The landmark-led clip solve on a synthetic clip through a stand-in engine
// that hands back the true landmark rows; gates, progress marks, keyframes,
// refusals and cancels.
#include "solve/pipeline/sapiens_only_pipeline.h"

#include "clip_scene.h"
#include "effect/analysis/fit_quality_gate.h"
#include "model/rotation.h"
#include "solve/kx2_sil_contain.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace kx2 {
namespace {

using namespace kx2test;

SolveModelData& mutable_model() { return const_cast<SolveModelData&>(pipeline_model()); }

// The callbacks capture this, so a harness must stay where it was built: a copy or a move would
// leave them reading and writing the old object.
struct LmHarness {
  ClipTruth truth;
  // Set by fetch. At -1 the cast to size_t in find_head would index far outside the clip, so
  // nothing may ask for a head before the first fetch.
  int last = -1;
  std::vector<std::string> lines;
  std::vector<int> progress;
  SapiensPipelineBackend be;
  SapiensFetch fetch;
  SapiensLog log;
  SapiensProgress prog;

  explicit LmHarness(int n) : truth(make_clip(n, 5, 0.0, 0.0)) {
    be.pin_heatmap_ready = [] { return true; };
    // The optional models report themselves absent, which lets their run callbacks stay unset. A
    // test that turns one of these to true also has to supply the matching run callback, as the
    // dense helper and body pin tests do.
    be.a1_loaded = [] { return false; };
    be.facerec_loaded = [] { return false; };
    be.body_loaded = [] { return false; };
    be.set_sam2_isolation = [](bool) {};
    // The pixels are ignored; the box comes from the true weak-perspective centre. For a centre of
    // (640, 360) the head box is 440..840 by 110..610 and the crop 390..990 by 60..660, a 600
    // pixel square with 50 pixels to spare on the left, top and bottom and 150 on the right.
    // Heads, crops and sources are parallel lists, so one entry goes into all three.
    be.find_head = [this](const uint8_t*, int, int, float, PersonBox*, bool, bool, const HeadBox*) {
      LiteFrameResult r;
      const Eigen::Vector3d& w = truth.weak[size_t(last)];
      HeadBox hb;
      hb.x0 = float(w.x() - 200);
      hb.y0 = float(w.y() - 250);
      hb.x1 = float(w.x() + 200);
      hb.y1 = float(w.y() + 250);
      r.heads.push_back(hb);
      HeadCrop hc;
      hc.x0 = hb.x0 - 50;
      hc.y0 = hb.y0 - 50;
      hc.x1 = hc.x0 + 600;
      hc.y1 = hc.y0 + 600;
      hc.height = 600;
      r.crops.push_back(hc);
      r.sources.push_back(1);
      return r;
    };
    // The outputs are cleared or resized first, so rows left in a reused buffer cannot leak into
    // this frame. Entry i of the vertices, targets and weights describes the same landmark, and
    // the three must keep equal lengths.
    be.landmark_rows = [this](const uint8_t*, int, int, const HeadCrop&, const double*, bool, bool,
                              std::vector<int32_t>& v, Eigen::MatrixXd& t, std::vector<double>& w) {
      const std::vector<Correspondence> rows = weak_rows(truth, last);
      v.clear();
      w.clear();
      t.resize(Eigen::Index(rows.size()), 2);
      for (size_t i = 0; i < rows.size(); ++i) {
        v.push_back(rows[i].vertex);
        t.row(Eigen::Index(i)) << rows[i].x, rows[i].y;
        w.push_back(1.0);
      }
      return true;
    };
    fetch = [this](int i, std::vector<uint8_t>& px, int& w, int& h) {
      last = i;
      w = kPlateW;
      h = kPlateH;
      px.assign(size_t(w) * size_t(h) * 3, 80);
      return true;
    };
    log = [this](const std::string& s) { lines.push_back(s); };
    // Returning true lets the solve go on; the cancel case below swaps in a callback that returns
    // false.
    prog = [this](int p) {
      progress.push_back(p);
      return true;
    };
  }
  // Matches any part of a line, so a test can check the fixed words of a message without knowing
  // the measured numbers around them.
  bool logged(const std::string& s) const {
    for (const std::string& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  // A negative count means the whole clip, while 0 is passed on as it is to test the empty call.
  // The person boxes are default ones and all frames are marked as wanted; the clamp to 0 keeps
  // the vector sizes valid.
  SolvePipelineResult run(const SapiensOnlyPipelineConfig& cfg, int frames = -1) {
    const int n = frames < 0 ? int(truth.R.size()) : frames;
    return run_sapiens_only_pipeline_with(be, n, std::vector<PersonBox>(size_t(std::max(n, 0))),
                                          std::vector<uint8_t>(size_t(std::max(n, 0)), 1), mutable_model(), cfg, fetch,
                                          prog, log, nullptr, LandmarkSink(), DenseSink(), BodySink());
  }
};

// Landmarks alone: the dense helper, containment, body and teeth stages are off, and a test turns
// on what it examines. Repair is left at its default, which the test of the repaired pose at the
// end depends on.
SapiensOnlyPipelineConfig lm_config() {
  SapiensOnlyPipelineConfig c;
  c.hot_landmarks = 1;
  c.a1_helper = 0;
  c.sil_contain = 0;
  c.body_pose = 0;
  c.teeth_back = 0;
  c.id_keyframes = 3;
  return c;
}

// Runs the plain landmark path from start to end and measures the solved pose against the same
// rows that were fed in, so the residual shows what the fits, smoothing and de-jitter did and no
// detection error.
TEST(SapiensOnlyPipeline, LandmarkRowsRecoverAWeakPerspectiveClip) {
  LmHarness h(5);
  SapiensOnlyPipelineConfig cfg = lm_config();
  cfg.temporal_smoothing = 0.3;
  const SolvePipelineResult r = h.run(cfg);
  ASSERT_TRUE(r.ran);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.pass1_frames, 5);
  EXPECT_EQ(r.pass3_frames, 5);
  EXPECT_EQ(r.identity_fit.identity.size(), 253u);
  for (int k = 0; k < 5; ++k) {
    const SolveFrame& sf = r.frames[size_t(k)];
    ASSERT_TRUE(sf.solved) << k;
    // The last argument leaves the translation out, because in weak perspective t holds a pixel
    // offset and a scale instead of a position. With t = (640, 360, 1000), a rotated x of 0.1
    // lands at 1000 * 0.1 + 640 = 740 pixels.
    const VezModel::MatX3d P = camera_verts(pipeline_model().model, sf.result, r.identity_fit.identity, true);
    double se = 0.0;
    const std::vector<Correspondence> rows = weak_rows(h.truth, k);
    for (const Correspondence& c : rows) {
      const double dx = sf.result.t[2] * P(c.vertex, 0) + sf.result.t[0] - c.x;
      const double dy = sf.result.t[2] * P(c.vertex, 1) + sf.result.t[1] - c.y;
      se += dx * dx + dy * dy;
    }
    // Smoothing and de-jitter trade a few pixels of fit for a steady track.
    EXPECT_LT(std::sqrt(se / double(rows.size())), 5.0) << k;
    // The scale may be off by 3 percent, so a true scale of 1000 accepts 970 to 1030. This catches
    // a wrong scale that the pixel error might hide behind a changed shape.
    EXPECT_NEAR(sf.result.t[2], h.truth.weak[size_t(k)].z(), 0.03 * h.truth.weak[size_t(k)].z()) << k;
  }
  EXPECT_TRUE(h.logged("run_sapiens_only_pipeline: landmarks=DedUzarazeru LEAD, A1 helper off"));
  // Three keyframes over five frames are spread evenly with both ends included: 0, 4 / 2 = 2, and
  // 4.
  EXPECT_TRUE(h.logged("[diag] identity keyframes [0, 2, 4]"));
  EXPECT_TRUE(h.logged("run_sapiens_only_pipeline: Cauchy temporal + head joint applied"));
  EXPECT_TRUE(h.logged("run_sapiens_only_pipeline: done, 5/5 frames solved"));
  EXPECT_TRUE(h.logged("[diag] head box: 0 jump(s)"));
  ASSERT_FALSE(h.progress.empty());
  EXPECT_EQ(h.progress.back(), 1000);
  EXPECT_TRUE(r.body_data.empty() && r.body_pin_rotations.empty() && r.solve_rows.empty());
}

// The first per-frame fit's neck turn (degrees) and expression norm, as its
// log line gives them, per frame in order.
struct Solve1 {
  double neck_deg = 0.0, expr = 0.0;
};
// Reads the fit values back from the log text, so the wording of that line is part of what this
// test relies on. A line reading j1=(3,4,0) |e|=2 gives a neck turn of 5 and an expression norm of
// 2. Lines that do not parse are skipped without a failure, which is why the caller checks the
// number of entries before indexing.
std::vector<Solve1> solve1_lines(const LmHarness& h) {
  std::vector<Solve1> out;
  for (const std::string& l : h.lines) {
    const size_t at = l.find(" solve1 ");
    if (l.rfind("[diag] f", 0) != 0 || at == std::string::npos) continue;
    double a = 0, b = 0, c = 0, e = 0;
    const size_t j = l.find("j1=(", at);
    if (j == std::string::npos || std::sscanf(l.c_str() + j, "j1=(%lf,%lf,%lf) |e|=%lf", &a, &b, &c, &e) != 4) continue;
    out.push_back({std::sqrt(a * a + b * b + c * c), e});
  }
  return out;
}

// The per-frame fit takes the joint prior, the expression shrink and the pull
// towards the previous frame's expression from the pipeline's settings: each
// set very high holds its part of the fit where it pulls.
TEST(SapiensOnlyPipeline, FrameFitTakesItsPriorsFromTheSettings) {
  const int n = 3;
  // A new harness per run keeps log lines apart, and the fixed seed gives the same clip each time,
  // so differences between the runs come from the three settings.
  auto run = [n](double joint_prior, double shrink, double temporal) {
    LmHarness h(n);
    h.truth = make_clip(n, 11, 0.0, 0.6);
    // Nod the head on its neck: rows the root alone cannot fit.
    for (int k = 0; k < n; ++k) h.truth.R[size_t(k)] = h.truth.R[size_t(k)] * rodrigues(Eigen::Vector3d(0.06, 0.0, 0.0));
    // The nod above is 0.06 radians, about 3.4 degrees, and is multiplied on the right, so it acts
    // in the head's own axes before the existing rotation.
    SapiensOnlyPipelineConfig cfg = lm_config();
    cfg.joint_prior_override = joint_prior;
    cfg.expr_shrink = shrink;
    cfg.expr_temporal_prior = temporal;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used
    // in a lambda that returns one.
    EXPECT_TRUE(h.run(cfg).ran);
    return solve1_lines(h);
  };
  const std::vector<Solve1> free_fit = run(0.0, 0.0, 0.0);
  const std::vector<Solve1> held = run(1e6, 0.0, 0.0);
  const std::vector<Solve1> shrunk = run(0.0, 1e6, 0.0);
  const std::vector<Solve1> pulled = run(0.0, 0.0, 1e6);
  ASSERT_EQ(free_fit.size(), size_t(n));
  ASSERT_EQ(held.size(), size_t(n));
  ASSERT_EQ(shrunk.size(), size_t(n));
  ASSERT_EQ(pulled.size(), size_t(n));
  for (int k = 0; k < n; ++k) {
    std::printf("frame %d: neck %.3f / %.3f deg (free / held), expression %.3f / %.3f / %.3f (free / shrunk / "
                "pulled)\n",
                k, free_fit[size_t(k)].neck_deg, held[size_t(k)].neck_deg, free_fit[size_t(k)].expr,
                shrunk[size_t(k)].expr, pulled[size_t(k)].expr);
    // The added 0.01 keeps the limit above zero when the free neck turn is tiny. A free turn of 3
    // degrees allows 0.2 * 3 + 0.01 = 0.61 degrees in the held run.
    EXPECT_LT(held[size_t(k)].neck_deg, 0.2 * free_fit[size_t(k)].neck_deg + 0.01) << k;
    EXPECT_LT(shrunk[size_t(k)].expr, 0.1 * free_fit[size_t(k)].expr) << k;
  }
  // Pulled towards the frame before, later frames keep the first frame's
  // expression instead of their own.
  for (int k = 1; k < n; ++k) {
    // Frame 0 has no frame before it and so sets the level. The check compares norms, within 5
    // percent of that level, and not the single expression values.
    EXPECT_NEAR(pulled[size_t(k)].expr, pulled[0].expr, 0.05 * pulled[0].expr) << k;
  }
  // Guards the check above: if the free fits gave the same expression in all frames, the pulled
  // run would pass without any pull. The fixed indices 1 and 2 need n to be at least 3.
  EXPECT_GT(std::abs(free_fit[1].expr - free_fit[0].expr) + std::abs(free_fit[2].expr - free_fit[0].expr),
            0.05 * free_fit[0].expr);
}

TEST(SapiensOnlyPipeline, DenseHelperAndContainment) {
  load_test_sil_list();
  LmHarness h(4);
  h.be.a1_loaded = [] { return true; };
  // Taken by value before the callback is replaced. A wrapper that called h.be.find_head itself
  // would end up calling itself without end.
  const auto find = h.be.find_head;
  h.be.find_head = [&h, find](const uint8_t* p, int w, int hh, float a, PersonBox* pb, bool raw, bool face,
                              const HeadBox* hint) {
    LiteFrameResult r = find(p, w, hh, a, pb, raw, face, hint);
    const std::array<float, 4> cr = crop_of(h.truth, h.last, true);
    r.crops[0].x0 = cr[0];
    r.crops[0].y0 = cr[1];
    r.crops[0].x1 = cr[2];
    r.crops[0].y1 = cr[3];
    r.crops[0].height = 518.f;
    return r;
  };
  h.be.run_a1 = [&h](const uint8_t*, int, int, const HeadCrop&, DensePrediction& out) {
    out = dense_frame(h.truth, h.last, nullptr, true).predictions[0];
    return true;
  };
  SapiensOnlyPipelineConfig cfg = lm_config();
  cfg.a1_helper = 1;
  cfg.sil_contain = 1;
  cfg.id_rounds = 1;
  // De-jitter and repair are off, so neither step moves the poses after the dense helper and
  // containment have acted.
  cfg.dejitter = 0;
  cfg.repair_frames = 0;
  const SolvePipelineResult r = h.run(cfg);
  ASSERT_TRUE(r.ran);
  EXPECT_FALSE(r.cancelled);
  EXPECT_TRUE(h.logged("A1 helper ON (role 0.25, every frame), containment ON"));
  EXPECT_TRUE(h.logged("A1 merged on 4, mask on 4"));
  EXPECT_TRUE(h.logged("  silhouette identity round 1/1: "));
  EXPECT_TRUE(h.logged(" a1gate lm_rms="));
  EXPECT_GE(r.pass3_workers, 1);
  // Checks that no silhouette candidate went unaccepted. It also holds with zero candidates, so it
  // does not show that the step changed anything.
  EXPECT_EQ(r.sil_candidates, r.sil_accepted);
  for (int k = 0; k < 4; ++k) {
    const SolveFrame& sf = r.frames[size_t(k)];
    ASSERT_TRUE(sf.solved) << k;
    const VezModel::MatX3d P = camera_verts(pipeline_model().model, sf.result, r.identity_fit.identity, true);
    double se = 0.0;
    const std::vector<Correspondence> rows = weak_rows(h.truth, k);
    for (const Correspondence& c : rows) {
      const double dx = sf.result.t[2] * P(c.vertex, 0) + sf.result.t[0] - c.x;
      const double dy = sf.result.t[2] * P(c.vertex, 1) + sf.result.t[1] - c.y;
      se += dx * dx + dy * dy;
    }
    EXPECT_LT(std::sqrt(se / double(rows.size())), 5.0) << k;
  }
}

// Two exact rows and a sweep over clip lengths. In the row without frames the last phase gets the
// smallest gap the sweep allows, 955 - 950 = 5.
TEST(SapiensOnlyPipeline, ProgressMarksTable) {
  struct Case {
    int n;
    bool contain;
    int p1, p2, p3;
  };
  const Case cases[] = {{1, true, 30, 950, 974}, {0, false, 30, 950, 955}};
  for (const Case& c : cases) {
    const SapiensProgressMarks m = sapiens_only_progress_marks(c.n, c.contain);
    EXPECT_EQ(m.p1, c.p1) << c.n;
    EXPECT_EQ(m.p2, c.p2) << c.n;
    EXPECT_EQ(m.p3, c.p3) << c.n;
  }
  // These bounds hold for short and very long clips alike: the marks rise by at least 5 from one
  // phase to the next, and the last one stays at or below 985, which leaves room before the
  // closing 1000.
  for (int n : {1, 2, 10, 100, 1000, 100000})
    for (bool c : {false, true}) {
      const SapiensProgressMarks m = sapiens_only_progress_marks(n, c);
      EXPECT_GE(m.p1, 30);
      EXPECT_LE(m.p1, 900);
      EXPECT_GE(m.p2, m.p1 + 5);
      EXPECT_LE(m.p2, 950);
      EXPECT_GE(m.p3, m.p2 + 5);
      EXPECT_LE(m.p3, 985);
    }
}

// Positions run evenly from 0 to nv - 1 and are rounded: 3 out of 4 gives 0, 1.5 and 3, and the
// middle goes to 2. Asking for more than there are gives each position once, and asking for 0
// still gives position 0.
TEST(SapiensOnlyPipeline, IdentityKeyframesTable) {
  struct Case {
    int requested, nv;
    std::vector<int32_t> want;
  };
  const Case cases[] = {{0, 5, {0}}, {10, 4, {0, 1, 2, 3}}, {4, 10, {0, 3, 6, 9}}, {3, 4, {0, 2, 3}}, {2, 7, {0, 6}}};
  for (const Case& c : cases)
    EXPECT_EQ(sapiens_identity_keyframes(c.requested, c.nv), c.want) << c.requested << " " << c.nv;
}

TEST(SapiensOnlyPipeline, GatesAndRefusals) {
  {  // no frames, unloaded model: silent, not ran
    LmHarness h(2);
    // The clip holds two frames, but a count of 0 is passed. The second refusal uses the same
    // harness, so the empty log checked below covers both.
    EXPECT_FALSE(h.run(lm_config(), 0).ran);
    static SolveModelData unloaded;
    const SolvePipelineResult r = run_sapiens_only_pipeline_with(
        h.be, 2, std::vector<PersonBox>(2), std::vector<uint8_t>(2, 1), unloaded, lm_config(), h.fetch, h.prog, h.log,
        nullptr, LandmarkSink(), DenseSink(), BodySink());
    EXPECT_FALSE(r.ran);
    // A refused call still sizes the frame list to the requested count, so a caller may index it
    // without looking at ran first.
    EXPECT_EQ(r.frames.size(), 2u);
    EXPECT_TRUE(h.lines.empty());
  }
  {  // pin heatmap missing: exactly one message
    LmHarness h(2);
    h.be.pin_heatmap_ready = [] { return false; };
    const SolvePipelineResult r = h.run(lm_config());
    EXPECT_FALSE(r.ran);
    ASSERT_EQ(h.lines.size(), 1u);
    EXPECT_EQ(h.lines[0],
              "run_sapiens_only_pipeline: DedUzarazeru requested but the pin heatmap model / pin_vertex_map.npz is "
              "not loaded");
  }
  {  // every frame invalid (landmark rows refused)
    LmHarness h(3);
    h.be.landmark_rows = [](const uint8_t*, int, int, const HeadCrop&, const double*, bool, bool,
                            std::vector<int32_t>&, Eigen::MatrixXd&, std::vector<double>&) { return false; };
    SapiensOnlyPipelineConfig cfg = lm_config();
    // The helper is asked for while a1_loaded still answers false, so it is switched off, and
    // containment, which needs it, goes off as well.
    cfg.a1_helper = 1;
    cfg.sil_contain = 1;
    const SolvePipelineResult r = h.run(cfg);
    // Having no usable frame counts as a run that found nothing, unlike the refusals above, so a
    // caller has to look at the empty identity too.
    EXPECT_TRUE(r.ran);
    EXPECT_TRUE(r.identity_fit.identity.empty());
    EXPECT_TRUE(h.logged("run_sapiens_only_pipeline: no valid frames after Pass 1"));
    EXPECT_TRUE(h.logged("A1 helper off (role 0.25, every frame), containment off"));
    EXPECT_TRUE(h.logged("run_sapiens_only_pipeline: SIL_CONTAIN needs the A1 helper -- off"));
  }
  {  // cancel at the first frame
    LmHarness h(3);
    h.prog = [](int) { return false; };
    const SolvePipelineResult r = h.run(lm_config());
    EXPECT_TRUE(r.ran);
    EXPECT_TRUE(r.cancelled);
    for (const SolveFrame& f : r.frames) EXPECT_FALSE(f.solved);
  }
  {  // non-finite and off-model landmark rows are dropped before the fits
    LmHarness h(3);
    const auto inner = h.be.landmark_rows;
    h.be.landmark_rows = [inner](const uint8_t* p, int w, int hh, const HeadCrop& c, const double* rc, bool pins,
                                 bool jaw, std::vector<int32_t>& v, Eigen::MatrixXd& t, std::vector<double>& wt) {
      if (!inner(p, w, hh, c, rc, pins, jaw, v, t, wt)) return false;
      // Three rows are spoiled in three ways: a NaN target, a vertex number past the model's 17821
      // vertices, and an infinite weight. The other rows stay true, so the frames must still
      // solve. A single NaN let into a least-squares sum would spread to the whole pose, which the
      // finite check on t below would catch.
      t(0, 0) = std::numeric_limits<double>::quiet_NaN();
      v[1] = 99999;
      wt[2] = std::numeric_limits<double>::infinity();
      return true;
    };
    const SolvePipelineResult r = h.run(lm_config());
    EXPECT_TRUE(r.ran);
    for (const SolveFrame& f : r.frames) {
      ASSERT_TRUE(f.solved);
      for (double x : f.result.t) EXPECT_TRUE(std::isfinite(x));
    }
  }
}

}  // namespace
}  // namespace kx2

namespace kx2 {
namespace {

// The body is tracked either way; the pin itself runs here only when the
// caller does not run it afterwards, so that a solve is pinned once.
TEST(SapiensOnlyPipeline, BodyPinRunsInThePipelineOnlyWhenAsked) {
  for (uint8_t in_pipeline : {uint8_t(1), uint8_t(0)}) {
    LmHarness h(3);
    h.be.body_loaded = [] { return true; };
    h.be.run_body = [&h](const uint8_t*, int, int, const float*, std::vector<float>& kp, std::vector<float>& sc) {
      const Eigen::Vector3d& w = h.truth.weak[size_t(h.last)];
      kp.assign(34, 0.f);
      sc.assign(17, 0.9f);
      // Seventeen points as x, y pairs, even ones 150 pixels left of the head centre and odd ones
      // 150 right, each 3 pixels lower than the last. Point 3 lies at x + 150, y + 209.
      for (int k = 0; k < 17; ++k) {
        kp[2 * k] = float(w.x() + (k % 2 ? 150 : -150));
        kp[2 * k + 1] = float(w.y() + 200 + 3 * k);
      }
      return true;
    };
    SapiensOnlyPipelineConfig cfg = lm_config();
    cfg.body_pose = 1;
    cfg.body_pin_in_pipeline = in_pipeline;
    const SolvePipelineResult r = h.run(cfg);
    ASSERT_TRUE(r.ran) << int(in_pipeline);
    EXPECT_EQ(r.body_data.size(), 3u) << int(in_pipeline);
    EXPECT_EQ(r.body_pin_rotations.empty(), in_pipeline == 0) << int(in_pipeline);
  }
}

// More identity keyframes than the fit takes: refused with a message, no
// silent zero identity.
TEST(SapiensOnlyPipeline, TooManyIdentityKeyframesAreRefused) {
  // The clip must be as long as the request, since the keyframe choice cannot give more positions
  // than there are frames; a shorter clip would stay under the limit of 64 and not be refused.
  LmHarness h(70);
  SapiensOnlyPipelineConfig cfg = lm_config();
  cfg.id_keyframes = 70;
  const SolvePipelineResult r = h.run(cfg);
  EXPECT_TRUE(r.identity_fit.identity.empty());
  // The refusal ends the solve before the per-frame fits, which would otherwise pose a head
  // without an identity.
  EXPECT_EQ(r.pass3_frames, 0);
  ASSERT_NE(r.identity_fit.reason, nullptr);
  EXPECT_STREQ(r.identity_fit.reason, "too-many-frames");
  EXPECT_TRUE(h.logged("landmark identity solve refused (too-many-frames) on 70 keyframes (the fit takes at most 64)"));
}

}  // namespace
}  // namespace kx2

namespace kx2 {
namespace {

// A head that really turns 40 degrees for one frame: the repair pass takes
// the turn for a solve jump and interpolates the frame's pose from its
// neighbours. The fit check must judge that stored pose against the frame's
// own rows, so the frame is refused, while the neighbours the repair also
// re-posed (their interpolated pose is right) are kept.
TEST(SapiensOnlyPipeline, FitCheckJudgesThePoseTheRepairStores) {
  // The turned frame is in the middle, with seven frames of ordinary motion on both sides for the
  // repair to interpolate from.
  const int n = 15, spike = 7;
  LmHarness h(n);
  h.truth.R[size_t(spike)] = rodrigues(Eigen::Vector3d(0.0, 40.0 * M_PI / 180.0, 0.0)) * h.truth.R[size_t(spike)];
  const SolvePipelineResult r = h.run(lm_config());
  ASSERT_TRUE(r.ran);
  ASSERT_TRUE(r.frames[size_t(spike)].solved);
  // The repair replaced the spike's pose: it is far from the 40 degree turn.
  const Eigen::Matrix3d Rs = rotation_from_row_major(r.frames[size_t(spike)].result.R);
  // The transpose times the solved rotation is the turn left between the two, and the length of
  // its log is that angle. A frame solved to its own rows would give nearly 0, while one
  // interpolated from its neighbours lies roughly 40 degrees away, so 20 tells them apart.
  const double off_deg = logmap(h.truth.R[size_t(spike)].transpose() * Rs).norm() * 180.0 / M_PI;
  EXPECT_GT(off_deg, 20.0);
  EXPECT_TRUE(h.logged("frame(s) with a replaced pose re-scored"));

  FitQualityFrame q;
  // In weak perspective t[2] times the head height is the head's size in pixels, and the residual
  // is judged as a share of it: 3 pixels on a head of 1000 * 0.25 = 250 pixels is 0.012.
  q.weak_perspective = true;
  q.head_height = model_head_height(&pipeline_model().model);
  ASSERT_GT(q.head_height, 0.0);
  std::vector<FrameResult> fits;
  std::vector<uint8_t> keep, asked(size_t(n), 1);
  for (const SolveFrame& f : r.frames) {
    fits.push_back(f.result);
    keep.push_back(f.solved ? 1 : 0);
  }
  // keep goes in as the solved flags and comes out with the refused frames cleared, so the loop
  // below sees the gate's decision and not the solver's.
  const FitGateReport rep = gate_fits(fits, keep, asked, q);
  EXPECT_EQ(fit_quality_fault(fits[size_t(spike)], q), FitFault::LargeResidual)
      << fits[size_t(spike)].weighted_rms_px / (fits[size_t(spike)].t[2] * q.head_height);
  for (int k = 0; k < n; ++k) EXPECT_EQ(keep[size_t(k)], k == spike ? 0 : 1) << k;
  EXPECT_EQ(rep.failed, 1);
  EXPECT_EQ(rep.by_fault[static_cast<int>(FitFault::LargeResidual)], 1);
}

}  // namespace
}  // namespace kx2
