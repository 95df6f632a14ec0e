// Landmark-led clip solve: settings, gates, progress budget and stage order,
// the per-frame pass and the identity stage. The per-frame solve and the
// sequence passes live in sapiens_only_solve.cpp.
#include "solve/pipeline/sapiens_only_pipeline.h"

#include "inference/pin_lm.h"
#include "inference/sapiens_lm.h"
#include "solve/dense_correspondences.h"
#include "solve/identity_fits.h"
#include "solve/kx2_sil_contain.h"
#include "solve/lip_seam_rig.h"
#include "solve/pipeline/sapiens_only_detail.h"
#include "model/rotation.h"
#include "tracking/track_pipeline.h"
#include "tracking/track_resolution.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace kx2 {
namespace sapiens_detail {

// Formats into a fixed 512-byte buffer and hands the text to the log sink. An empty sink returns
// before any formatting. vsnprintf cuts longer text and still terminates it, so a cap of 96 passes
// on at most 95 characters and a cap above 512 has no further effect.
void logf(const SapiensLog& log, size_t cap, const char* fmt, ...) {
  if (!log) return;
  char buf[512];
  const size_t n = std::min(cap, sizeof buf);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, n, fmt, ap);
  va_end(ap);
  log(buf);
}

// Pads or cuts the stored expression to exactly kVezExpression values. identity_stage maps the
// result at that fixed length, so a frame with fewer coefficients must still give a full vector,
// with zeros in the rest.
std::vector<double> expr_of(const FrameResult& f) {
  std::vector<double> e(size_t(kVezExpression), 0.0);
  for (size_t i = 0; i < f.expression.size() && i < e.size(); ++i) e[i] = f.expression[i];
  return e;
}

// Unpacks the flat joint list, three values per joint, into one row per joint: element 7 lands in
// row 2, column 1. Joints the frame does not hold stay at zero, and values beyond kVezJoints are
// ignored.
Eigen::MatrixXd rot_of(const FrameResult& f) {
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(kVezJoints, 3);
  for (size_t i = 0; i < f.joints.size() && i < size_t(3 * kVezJoints); ++i)
    J(Eigen::Index(i / 3), Eigen::Index(i % 3)) = f.joints[i];
  return J;
}

namespace {

// Fewest landmark rows a frame may have left after all dropping and gating. A frame with 19 is
// skipped and one with 20 goes on.
constexpr int kMinLandmarkRows = 20;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Sums at most the first count weights, so a count larger than the vector is harmless. The
// diagnostics use it to total the landmark part of a longer list.
double weight_sum(const std::vector<double>& w, size_t count) {
  double s = 0.0;
  for (size_t i = 0; i < count && i < w.size(); ++i) s += w[i];
  return s;
}

// Compacts the three parallel arrays in place. The write index never passes the read index, so no
// row is overwritten before it has been read. keep must hold one entry per vertex row.
void keep_rows(LandmarkFrameRows& f, const std::vector<bool>& keep) {
  size_t o = 0;
  for (size_t r = 0; r < f.vertices.size(); ++r) {
    if (!keep[r]) continue;
    f.vertices[o] = f.vertices[r];
    f.targets.row(Eigen::Index(o)) = f.targets.row(Eigen::Index(r));
    if (r < f.weights.size()) f.weights[o] = f.weights[r];
    ++o;
  }
  f.vertices.resize(o);
  // conservativeResize is needed here: a plain resize may reallocate and lose the rows just moved
  // to the front.
  f.targets.conservativeResize(Eigen::Index(o), 2);
  f.weights.resize(o);
}

// Drops rows whose target or weight is not finite, or whose vertex is off
// the model, so nothing unusable reaches the fits.
void drop_bad_rows(LandmarkFrameRows& f) {
  std::vector<int32_t>& v = f.vertices;
  drop_unusable_rows(v, f.targets, f.weights, kVezVerts);
}

// Debug output, active only while KX2_LIPSEG_DUMP names a directory. It writes the labels as a
// binary PGM, one byte per pixel, and puts the frame number and rectangle origin in the file name
// so a dump can be placed back on the frame.
void write_lipseg_dump(int frame, const LipSeamLabels& l) {
  const char* dir = std::getenv("KX2_LIPSEG_DUMP");
  if (!dir || !*dir) return;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/lipseg_f%04d_%d_%d.pgm", dir, frame, l.origin_x, l.origin_y);
  FILE* fp = std::fopen(path, "wb");
  if (!fp) return;
  std::fprintf(fp, "P5\n%d %d\n255\n", l.width, l.height);
  std::fwrite(l.labels.data(), 1, l.labels.size(), fp);
  std::fclose(fp);
}

}  // namespace

void drop_light_landmarks(LandmarkFrameRows& f, double pct) {
  const size_t N = f.weights.size();
  // Written as a negated comparison so that a NaN percentile also leaves the frame untouched.
  if (!(pct > 0.0) || N == 0) return;
  std::vector<double> sorted = f.weights;
  std::sort(sorted.begin(), sorted.end());
  const double q = std::min(pct, 99.0) / 100.0;
  // The threshold is itself one of the weights. With 200 rows and pct 25 the index is 50, so the
  // 50 lightest rows go unless they tie with the threshold. The cap at 99 and the clamp to N - 1
  // keep the index inside the array.
  const double thr = sorted[std::min(size_t(q * double(N)), N - 1)];
  std::vector<bool> keep(N);
  size_t count = 0;
  for (size_t r = 0; r < N; ++r) {
    keep[r] = f.weights[r] >= thr;
    count += keep[r] ? 1 : 0;
  }
  // Equal weights all reach the threshold, which gives count == N and leaves the rows as they are.
  if (count > 0 && count < N) keep_rows(f, keep);
}

void subsample_dense_rows(std::vector<int32_t>& av, Eigen::MatrixXd& at, std::vector<double>& aw, int32_t m) {
  const int32_t N = int32_t(av.size());
  // A zero or negative limit means no limit, and a list that already fits is kept in its original
  // order.
  if (m <= 0 || m >= N) return;
  std::vector<int32_t> order(static_cast<size_t>(N));
  std::iota(order.begin(), order.end(), 0);
  // Sorts indices rather than rows, so the three arrays can be read through one order. The stable
  // sort keeps rows of the same vertex in their input order, which makes the selection repeatable.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return av[size_t(a)] < av[size_t(b)]; });
  std::vector<int32_t> kv;
  Eigen::MatrixXd kt(m, 2);
  std::vector<double> kw;
  for (int32_t j = 0; j < m; ++j) {
    // Steps evenly from the first sorted row to the last: 10 rows with m = 4 give positions 0, 3,
    // 6 and 9. Because m is below N the step exceeds one and no row is picked twice. m = 1 is
    // handled apart to avoid dividing by zero, and the product is taken in double so it cannot
    // overflow.
    const int32_t pos = m < 2 ? 0 : int32_t(double(N - 1) * j / (m - 1));
    const int32_t src = order[size_t(pos)];
    kv.push_back(av[size_t(src)]);
    kt.row(j) = at.row(src);
    kw.push_back(aw[size_t(src)]);
  }
  av = std::move(kv);
  at = std::move(kt);
  aw = std::move(kw);
}

// Walks the clip once and fills the per-frame stores of Run. Each usable frame goes through head
// pick, landmark rows, gates, then the optional lip, embedding, dense and body steps. A frame that
// fails an early step is skipped without ending the pass. It returns false when progress cancels
// or when no frame passes.
bool per_frame_pass(Run& r, const std::vector<PersonBox>& person_boxes, const std::vector<uint8_t>& valid,
                    const SapiensFetch& fetch, const TrackPipelineResult* track, const LandmarkSink& landmark_sink,
                    const DenseSink& dense_sink, const BodySink& body_sink) {
  const SapiensOnlyPipelineConfig& cfg = *r.cfg;
  const SapiensPipelineBackend& be = *r.be;
  const SapiensLog& log = *r.log;
  const int32_t n = r.n;
  bool blackout_logged = false, occ_logged = false;
  bool have_anchor = false;
  HeadBox anchor;
  int32_t jumps = 0;
  PinKindGateStats gate_totals;
  int32_t gated = 0, gate_changed = 0, gate_dropped = 0;
  SolverConfig a1cfg;
  a1cfg.corr_dist_percentile = 70.0;
  const Eigen::MatrixXd canon = r.model->model.template_verts;
  const bool hot = cfg.hot_landmarks == 1;
  const bool a1_loaded = be.a1_loaded && be.a1_loaded();
  // This and gate_a1 make the dense model run even when its rows are not to be merged, because the
  // pin drop and the ear check read its segmentation planes.
  const bool occ_a1 = cfg.occ_pin_drop == 1 && hot && a1_loaded;
  const bool gate_on = hot && cfg.pin_kind_gate == 1;
  const bool gate_a1 = gate_on && cfg.pin_kind_gate_a1 == 1 && a1_loaded;
  const bool keep_boxes = hot && (cfg.occ_pin_drop != 0 || cfg.solve_reject == 1);
  const bool embed_on = cfg.solve_reject == 1 && hot && be.facerec_loaded && be.facerec_loaded();
  std::vector<uint8_t> pixels;
  r.t_pass1 = Clock::now();

  for (int32_t i = 0; i < n; ++i) {
    // Progress runs from 0 towards p1 over the clip: with p1 = 155 and 100 frames, frame 50
    // reports 77. The product is taken in 64 bits so that long clips cannot overflow it. A false
    // return from the callback cancels the whole solve.
    if (*r.progress && !(*r.progress)(static_cast<int>(int64_t(r.marks.p1) * i / n))) {
      r.res->cancelled = true;
      return false;
    }
    // A frame beyond the end of valid counts as not valid.
    if (size_t(i) >= valid.size() || valid[size_t(i)] == 0) continue;
    int w = 0, h = 0;
    pixels.clear();
    // The buffer must hold at least three bytes per pixel for the reported size, since the later
    // steps receive only a raw pointer with the width and height.
    if (!fetch || !fetch(i, pixels, w, h) || w < 1 || h < 1 || pixels.size() < size_t(w) * size_t(h) * 3) continue;
    PersonBox person = size_t(i) < person_boxes.size() ? person_boxes[size_t(i)] : PersonBox();
    // Copied before the blackout and the head search receive a pointer to person, so the body pass
    // further down works from the box as it was supplied.
    const PersonBox person_before = person;
    if (track && cfg.blackout_siblings && size_t(i) < track->track_boxes.size()) {
      const std::vector<PersonBox> others = bystander_boxes(*track, i);
      if (!others.empty()) {
        // Paints over the other people in the frame's own pixel buffer, so the later steps on this
        // frame all see the painted image. It therefore has to come before the head search.
        blackout_person_boxes(pixels, w, h, others, &person, 0.1f);
        if (!blackout_logged) logf(log, 256, "run_sapiens_only_pipeline: sibling blackout active");
        blackout_logged = true;
      }
    }
    LiteFrameResult head;
    if (be.find_head)
      head = be.find_head(pixels.data(), w, h, static_cast<float>(cfg.pixel_aspect), &person,
                          cfg.raw_box && cfg.solver_mode != 2, cfg.scrfd_only != 0, have_anchor ? &anchor : nullptr);
    // The first head and first crop are the picked pair, so both lists must be filled. On a miss
    // the anchor stays as it was and the next frame is still hinted by the last head found.
    if (head.heads.empty() || head.crops.empty()) continue;
    const HeadBox& hb = head.heads[0];
    const HeadCrop& hc = head.crops[0];
    // Compares with the last frame that had a head, which need not be the frame just before. The
    // count feeds only the closing log line; a jump does not reject the head.
    if (have_anchor && head_box_jumped({anchor.x0, anchor.y0, anchor.x1, anchor.y1}, {hb.x0, hb.y0, hb.x1, hb.y1}))
      ++jumps;
    anchor = hb;
    have_anchor = true;
    const double box4[4] = {hb.x0, hb.y0, hb.x1, hb.y1};
    const double crop_rect[4] = {hc.x0, hc.y0, hc.x1, hc.y1};
    if (keep_boxes) {
      // Boxes are recorded before the landmark checks, so box_ok can be set on a frame that never
      // reaches passed.
      r.boxes[size_t(i)] = {box4[0], box4[1], box4[2], box4[3]};
      r.box_ok[size_t(i)] = 1;
    }
    // M refers to the stored entry, so the drops and gates below edit the merged store directly.
    // It holds landmark rows only until the dense rows are appended.
    LandmarkFrameRows& M = r.merged[size_t(i)];
    M = LandmarkFrameRows();
    if (!be.landmark_rows ||
        !be.landmark_rows(pixels.data(), w, h, hc, crop_rect, hot, cfg.drop_jaw68_pins != 0, M.vertices, M.targets,
                          M.weights))
      continue;
    // The later steps index vertices, targets and weights with the same row number, so a backend
    // result with unequal lengths is discarded whole.
    if (M.targets.rows() != Eigen::Index(M.vertices.size()) || M.weights.size() != M.vertices.size()) {
      M = LandmarkFrameRows();
      continue;
    }
    // Unusable rows must go before the percentile cut: a NaN weight would break the ordering
    // std::sort depends on and could become the threshold.
    drop_bad_rows(M);
    drop_light_landmarks(M, cfg.lm_drop_pct);

    DensePrediction dp;
    bool a1_ok = false;
    // One dense run per frame serves the merge, the pin drop and the ear check. It is skipped when
    // no landmark row is left, since the frame cannot pass then.
    if ((r.a1_on || occ_a1 || gate_a1) && !M.vertices.empty() && be.run_a1)
      a1_ok = be.run_a1(pixels.data(), w, h, hc, dp);
    // P is the pixel count of the dense maps and stays zero after a failed run. The plane checks
    // below compare sizes with multiples of P, so a plane of unexpected size is treated as absent
    // instead of being read out of bounds.
    const size_t P = a1_ok ? size_t(std::max(0, dp.map_width)) * size_t(std::max(0, dp.map_height)) : 0;
    const bool occ_ok = a1_ok && P > 0 && dp.occseg.size() == 8 * P;
    if (gate_on && !M.vertices.empty()) {
      PinKindGateConfig g = cfg.pin_kind;
      g.enabled = true;
      g.min_rows = 20;
      g.ear_seg = gate_a1 && a1_ok && P > 0 && dp.seg.size() == 6 * P;
      PinKindGateStats st;
      // Removes rows from M in place and returns how many went. The segmentation pointers are null
      // unless the ear check is on for this frame, so the gate can also work from box geometry
      // alone.
      const int32_t dropped =
          apply_pin_kind_gate(M.vertices, M.targets, M.weights, box4, w, h, g, &st, g.ear_seg ? dp.seg.data() : nullptr,
                              g.ear_seg && occ_ok ? dp.occseg.data() : nullptr, dp.map_height, dp.map_width, crop_rect);
      gate_totals.drop_ear_out += st.drop_ear_out;
      gate_totals.drop_body_below += st.drop_body_below;
      gate_totals.drop_body_side += st.drop_body_side;
      gate_totals.drop_ear_pair += st.drop_ear_pair;
      gate_totals.drop_outlier += st.drop_outlier;
      gate_totals.drop_small += st.drop_small;
      gate_totals.drop_ear_seg += st.drop_ear_seg;
      gate_totals.rescued += st.rescued;
      ++gated;
      gate_dropped += std::max(dropped, 0);
      if (dropped > 0) ++gate_changed;
      if (gated == 1)
        logf(log, 256,
             "run_sapiens_only_pipeline: pin-kind-gate on (ear_out=%.2f body_below=%.2f small_face=%.2f "
             "closeup_trust=%d ear_seg=%d flags=%s)",
             g.ear_out, g.body_below, g.small_face, int(g.closeup_trust), int(g.ear_seg),
             pin_lm_kind_flags_ready() ? "npz" : "body-fallback");
    }
    // Comes before the copy into L, so the landmark store, the lip rectangle and the landmark sink
    // all get the reduced set. The row minimum below is also tested after this drop.
    if (occ_a1 && occ_ok && !M.vertices.empty()) {
      drop_occluded_pins(M.vertices, M.targets, M.weights, dp.occseg.data(), dp.map_height, dp.map_width, crop_rect);
      if (!occ_logged) logf(log, 256, "run_sapiens_only_pipeline: occ pin drop on (hand+held, body pins stay)");
      occ_logged = true;
    }
    if (int(M.vertices.size()) < kMinLandmarkRows) continue;
    // L keeps the landmark rows alone while M goes on to receive dense rows. The identity fit
    // reads L, and its silhouette rounds read the mask kept with M.
    LandmarkFrameRows& L = r.lm[size_t(i)];
    L = LandmarkFrameRows();
    L.vertices = M.vertices;
    L.targets = M.targets;
    L.weights = M.weights;

    if (r.lip_on) {
      int32_t ir[4] = {0, 0, 0, 0};
      // ir holds left, top, right and bottom in frame pixels. Its corner becomes the label origin
      // and its extent the label size.
      if (lip_seam_rect(L.vertices, L.targets, w, h, 1.6, ir)) {
        const Clock::time_point t0 = Clock::now();
        LipSeamLabels& ll = r.lip[size_t(i)];
        if (be.run_lip_seg && be.run_lip_seg(pixels.data(), w, h, ir, ll.labels)) {
          ll.origin_x = ir[0];
          ll.origin_y = ir[1];
          ll.width = ir[2] - ir[0];
          ll.height = ir[3] - ir[1];
          write_lipseg_dump(i, ll);
        } else {
          // Empties whatever a failed run left behind, so partial labels are not kept for this
          // frame.
          ll.labels.clear();
        }
        r.lipseg_ms += ms_between(t0, Clock::now());
      }
    }
    if (embed_on && be.embed_head) {
      std::vector<float> e;
      if (be.embed_head(pixels.data(), w, h, hb, e)) {
        r.embed[size_t(i)] = std::move(e);
        // The status store starts at -1 for a frame where no embedding was tried; 1 marks success
        // and 0 a failed attempt.
        r.embed_status[size_t(i)] = 1.f;
      } else {
        r.embed_status[size_t(i)] = 0.f;
      }
    }
    if (landmark_sink) {
      const double box5[5] = {hb.x0, hb.y0, hb.x1, hb.y1, hb.score};
      // The sink gets the landmark rows after the gates but before the clip-wide jitter gate and
      // smoothing, which need the whole clip.
      landmark_sink(i, box5, crop_rect, L.targets, L.weights);
    }
    if (r.a1_on && a1_ok) {
      if (dense_sink) dense_sink(i, dp, crop_rect);
      // canonical needs three values per map pixel and confidence one. Without both, no
      // correspondences are built, but the frame still passes on its landmarks.
      const bool planes = P > 0 && dp.canonical.size() == 3 * P && dp.confidence.size() == P;
      std::vector<Correspondence> rows;
      if (planes)
        rows = build_correspondences(dp.canonical.data(), dp.confidence.data(),
                                     dp.mask.size() == P ? dp.mask.data() : nullptr, dp.map_height, dp.map_width,
                                     canon, crop_rect, 518, a1cfg, &r.model->skin_vertices,
                                     occ_ok ? dp.occseg.data() : nullptr, nullptr, nullptr);
      if (!rows.empty() && cfg.a1_role > 0.0) {
        std::vector<int32_t> av;
        Eigen::MatrixXd at;
        std::vector<double> aw;
        pack_correspondences(rows, av, at, aw);
        // Thinning comes before the weight scaling, so the scaled total applies to the rows
        // actually kept.
        subsample_dense_rows(av, at, aw, cfg.a1_max_rows);
        // Balances the two sources by total weight rather than by row count. With landmarks
        // summing to 40, dense rows to 200 and a1_role 0.5, the factor is 0.1 and the dense rows
        // end at 20. The landmark sum must be taken before the append. A dense total near zero is
        // left unscaled to avoid the division.
        const double Ls = weight_sum(M.weights, M.weights.size()), As = weight_sum(aw, aw.size());
        if (As > 1e-9)
          for (double& x : aw) x *= Ls * cfg.a1_role / As;
        const Eigen::Index n0 = M.targets.rows();
        // Keeps the landmark rows at the top and places the dense ones below. The diagnostics rely
        // on this order to split the two parts at the length of L.
        M.targets.conservativeResize(n0 + at.rows(), 2);
        M.targets.bottomRows(at.rows()) = at;
        M.vertices.insert(M.vertices.end(), av.begin(), av.end());
        M.weights.insert(M.weights.end(), aw.begin(), aw.end());
        ++r.a1_merged;
      }
      // The mask is kept with its map size and crop rectangle, since identity_stage needs all of
      // them to relate projected vertices to mask pixels. A frame without a matching mask leaves
      // the field empty.
      if (r.contain_on && dp.mask.size() == P && P > 0) {
        M.mask = dp.mask;
        M.mask_w = dp.map_width;
        M.mask_h = dp.map_height;
        M.crop_rect = {crop_rect[0], crop_rect[1], crop_rect[2], crop_rect[3]};
        ++r.masked;
      }
      // Repeated because the dense rows were not yet in M at the first drop.
      if (occ_a1 && occ_ok)
        drop_occluded_pins(M.vertices, M.targets, M.weights, dp.occseg.data(), dp.map_height, dp.map_width, crop_rect);
    }
    if (r.body_on && be.run_body) {
      float box[4] = {person_before.x0, person_before.y0, person_before.x1, person_before.y1};
      // In these modes the person box is treated as a head box and a torso crop is built around
      // it. A box from x 400 to 500 and y 100 to 200 becomes x 290 to 610 and y 80 to 420, before
      // clamping to the frame.
      if ((be.head_detector_crop && be.head_detector_crop()) || cfg.scrfd_only == 1) {
        const float bw = box[2] - box[0], bh = box[3] - box[1], c = (box[0] + box[2]) / 2.f;
        float t[4] = {c - 1.6f * bw, box[1] - 0.2f * bh, c + 1.6f * bw, box[3] + 2.2f * bh};
        t[0] = std::max(t[0], 0.f);
        t[1] = std::max(t[1], 0.f);
        t[2] = std::min(t[2], float(w));
        t[3] = std::min(t[3], float(h));
        std::copy(t, t + 4, box);
        if (r.body_runs == 0)
          logf(log, 256, "run_sapiens_only_pipeline: body pass - torso crop synthesised from the tracked head box");
      }
      std::vector<float> kp, sc;
      // Scores 5 and 6 are read below, so at least seven scores are needed, along with seven
      // coordinate pairs. The sink sees each result that passes this test, while the store takes
      // it only when both scores reach body_min_conf.
      if (be.run_body(pixels.data(), w, h, box, kp, sc) && sc.size() >= 7 && kp.size() >= 14) {
        if (body_sink) body_sink(i, kp, sc);
        ++r.body_runs;
        if (sc[5] >= cfg.body_min_conf && sc[6] >= cfg.body_min_conf) {
          r.body[size_t(i)] = std::move(kp);
          r.body_ok[size_t(i)] = 1;
        }
      }
    }
    r.res->pass1_frames += 1;
    // Set once the landmark rows are stored and the optional steps are over. A failed lip,
    // embedding, dense or body step does not stop a frame from passing.
    r.passed[size_t(i)] = 1;
    if (log) {
      const size_t nL = L.vertices.size();
      double a1sum = 0.0;
      for (size_t k = nL; k < M.weights.size(); ++k) a1sum += M.weights[k];
      // -1 tells a frame without a mask apart from one whose mask is empty of foreground, which
      // logs 0.
      double mfrac = -1.0;
      if (!M.mask.empty()) {
        size_t in = 0;
        for (float x : M.mask) in += x > 0.5f ? 1 : 0;
        mfrac = double(in) / double(M.mask.size());
      }
      logf(log, 400,
           "[diag] f%d box=(%.1f,%.1f,%.1f,%.1f) crop=(%d,%d,%d,%d) lm n=%d sum=%.3f lm0=(%d,%.2f,%.2f,%.4f) a1 n=%d "
           "sum=%.3f mask=%.4f",
           i, box4[0], box4[1], box4[2], box4[3], int(std::lround(crop_rect[0])), int(std::lround(crop_rect[1])),
           int(std::lround(crop_rect[2])), int(std::lround(crop_rect[3])), int(nL), weight_sum(L.weights, nL),
           nL ? L.vertices[0] : -1, nL ? L.targets(0, 0) : 0.0, nL ? L.targets(0, 1) : 0.0, nL ? L.weights[0] : 0.0,
           int(M.vertices.size() - nL), a1sum, mfrac);
    }
  }
  if (gated > 0 && log) log(pin_kind_gate_summary_line(gate_totals, gated, gate_changed, gate_dropped));
  // Collects the passed frames in ascending clip order. The keyframe choice uses positions in this
  // list, not clip frame numbers.
  for (int32_t i = 0; i < n; ++i)
    if (r.passed[size_t(i)]) r.valid_frames.push_back(i);
  if (r.valid_frames.empty()) {
    logf(log, 256, "run_sapiens_only_pipeline: no valid frames after Pass 1");
    return false;
  }
  // Jitter, gate, smoothing and the front-end lines.
  const double raw = landmark_jitter_rms(r.lm, r.valid_frames);
  // The raw jitter was measured before this gate and the smoothing, so the log line compares
  // untouched landmarks with the final ones. Both steps receive the landmark and merged stores
  // together, since the same landmarks are held in each.
  if (cfg.pin_gate_px > 0.0) pin_jitter_gate(r.lm, r.merged, r.valid_frames, cfg.pin_gate_px, log);
  if (cfg.lm_smooth_sigma > 0.0) {
    smooth_landmarks(r.lm, r.merged, r.passed, r.valid_frames, cfg.lm_smooth_sigma, cfg.lm_smooth_conf != 0);
    logf(log, 200,
         "[diag] landmark jitter (2nd-diff RMS, plate px): raw %.3f -> smoothed %.3f  [drop_pct %.0f, sigma %.2f%s, "
         "pin gate %.0f]",
         raw, landmark_jitter_rms(r.lm, r.valid_frames), cfg.lm_drop_pct, cfg.lm_smooth_sigma,
         cfg.lm_smooth_conf ? " +conf" : "", cfg.pin_gate_px);
  } else {
    logf(log, 200, "[diag] landmark jitter (2nd-diff RMS, plate px): raw %.3f  [drop_pct %.0f, no smoothing]", raw,
         cfg.lm_drop_pct);
  }
  logf(log, 160,
       "[diag] head box: %d jump(s) of more than half a head width between consecutive picked frames (continuity "
       "anchor on)",
       jumps);
  return true;
}

// Fits one identity shared by a spread of keyframes, from landmark rows alone. With containment
// on, it then refits with extra rows that come from the silhouettes. The result goes to
// r.identity; false means cancelled or refused by the first fit.
bool identity_stage(Run& r) {
  const SapiensOnlyPipelineConfig& cfg = *r.cfg;
  const SapiensLog& log = *r.log;
  const SapiensProgress& progress = *r.progress;
  r.t_id0 = Clock::now();
  r.t_id1 = Clock::now();
  const int32_t nv = int32_t(r.valid_frames.size());
  const std::vector<int32_t> keys = sapiens_identity_keyframes(cfg.id_keyframes, nv);
  std::vector<std::vector<int32_t>> kv;
  std::vector<Eigen::MatrixXd> kt;
  std::vector<std::vector<double>> kw;
  for (int32_t p : keys) {
    // Two lookups: p is a position in valid_frames, and that entry is the clip frame that indexes
    // the stores.
    const LandmarkFrameRows& L = r.lm[size_t(r.valid_frames[size_t(p)])];
    kv.push_back(L.vertices);
    kt.push_back(L.targets);
    kw.push_back(L.weights);
  }
  if (progress && !progress(r.marks.p1)) {
    r.res->cancelled = true;
    return false;
  }
  if (log) {
    std::string line = "[diag] identity keyframes [";
    for (size_t k = 0; k < keys.size(); ++k)
      line += (k ? ", " : "") + std::to_string(r.valid_frames[size_t(keys[k])]);
    line += "] rows=[";
    for (size_t k = 0; k < keys.size(); ++k) line += (k ? ", " : "") + std::to_string(kv[k].size());
    line += "] sums=[";
    for (size_t k = 0; k < keys.size(); ++k) {
      char b[32];
      std::snprintf(b, sizeof b, "%s%.3f", k ? ", " : "", weight_sum(kw[k], kw[k].size()));
      line += b;
    }
    line += "]";
    log(line);
  }
  bool cancel = false;
  const int p1 = r.marks.p1, p2 = r.marks.p2;
  const IdentityProgress cb = [&](int it, int iters, double rms) {
    // An iteration number of -1 is let through without a log line or progress step, as it would
    // map to a value below p1.
    if (it == -1) return true;
    logf(log, 96, "  landmark identity iter %d/%d rms=%.4f", it, iters, rms);
    // Maps iterations onto the span from p1 to p2: with marks 155 and 398, iteration 4 of 8
    // reports 276. The cancel flag records why the fit stopped, so the code after it can tell a
    // user cancel from a refusal.
    if (progress && !progress(p1 + it * (p2 - p1) / std::max(iters, 1))) {
      cancel = true;
      return false;
    }
    return true;
  };
  r.res->identity_fit = fit_joint_weak_persp(r.model->model, kv, kt, &kw, 8, cfg.reg_id, cfg.facial_movement,
                                             nullptr, cb);
  // Checked before the refusal reason, so that a cancelled fit is reported as cancelled and not as
  // a failed solve.
  if (cancel) {
    r.res->cancelled = true;
    return false;
  }
  if (r.res->identity_fit.reason != nullptr) {
    logf(log, 160, "Kadrix 2: landmark identity solve refused (%s) on %d keyframes (the fit takes at most %d)",
         r.res->identity_fit.reason, int(keys.size()), int(kMaxIdentityFrames));
    // Cleared so that a refused fit hands no identity to the caller through the result.
    r.res->identity_fit.identity.clear();
    return false;
  }
  auto take_identity = [&] {
    // Gives the working identity its fixed length whatever the fit returned: missing entries stay
    // zero and non-finite ones become zero. The silhouette rounds map it at exactly kVezIdentity
    // values.
    r.identity.assign(size_t(kVezIdentity), 0.0);
    const std::vector<double>& id = r.res->identity_fit.identity;
    for (size_t j = 0; j < id.size() && j < r.identity.size(); ++j) r.identity[j] = std::isfinite(id[j]) ? id[j] : 0.0;
  };
  take_identity();
  if (log) {
    double nrm = 0.0;
    for (double x : r.identity) nrm += x * x;
    const std::vector<double>& hist = r.res->identity_fit.rms_history;
    logf(log, 96, "[diag] identity ||id||=%.3f rms=%.4f", std::sqrt(nrm), hist.empty() ? -1.0 : hist.back());
  }
  if (!r.contain_on || cfg.id_rounds <= 0) return true;
  for (int32_t round = 1; round <= cfg.id_rounds; ++round) {
    // Each round starts again from the plain landmark rows. Pull rows from an earlier round belong
    // to an older shape and pose, and would pile up if they were kept.
    std::vector<std::vector<int32_t>> av = kv;
    std::vector<Eigen::MatrixXd> at = kt;
    std::vector<std::vector<double>> aw = kw;
    int32_t pulls = 0;
    // Copied once per round, so every keyframe is posed with the same shape before the refit
    // changes it.
    const Eigen::VectorXd idv = Eigen::Map<const Eigen::VectorXd>(r.identity.data(), kVezIdentity);
    // The fit's frames follow the order of keys, so k selects the keyframe's rows, its mask and
    // its last pose together.
    for (size_t k = 0; k < keys.size() && k < r.res->identity_fit.frames.size(); ++k) {
      const LandmarkFrameRows& M = r.merged[size_t(r.valid_frames[size_t(keys[k])])];
      // A keyframe without a mask still takes part in the refit with its landmark rows alone.
      if (M.mask.empty()) continue;
      std::vector<int32_t> nx, ny;
      if (!nearest_inside_edt(M.mask.data(), M.mask_w, M.mask_h, nx, ny)) continue;
      const FrameResult& fr = r.res->identity_fit.frames[k];
      const std::vector<double> e = expr_of(fr);
      const VezModel::MatX3d V =
          r.model->model.posed_vertices(idv, Eigen::Map<const Eigen::VectorXd>(e.data(), kVezExpression));
      const Eigen::MatrixXd P = project_weak_persp(V, rotation_from_row_major(fr.R), fr.t.data());
      // The pull weight is derived from the keyframe's landmark weights as well as lm_sil_w. It
      // reads kw, not aw, so added rows do not influence it.
      const double wrow = sil_row_weight(kw[k], cfg.lm_sil_w);
      pulls += sil_contain_rows(av[k], at[k], aw[k], M.mask.data(), M.mask_w, M.mask_h, nx, ny, P,
                                M.crop_rect.data(), sil_head_vertices(), wrow);
    }
    // Replaces the previous fit, so the next round projects with the poses found here.
    r.res->identity_fit = fit_joint_weak_persp(r.model->model, av, at, &aw, 8, cfg.reg_id, cfg.facial_movement,
                                               nullptr, cb);
    take_identity();
    if (cancel) {
      r.res->cancelled = true;
      return false;
    }
    double nrm = 0.0;
    for (double x : r.identity) nrm += x * x;
    logf(log, 160, "  silhouette identity round %d/%d: %d pull rows, ||id||=%.2f", round, cfg.id_rounds, pulls,
         std::sqrt(nrm));
  }
  return true;
}

}  // namespace sapiens_detail

using namespace sapiens_detail;

// Splits a scale of 1000 by estimated cost: a share per frame for each pass plus a fixed share for
// the identity fit. For 100 frames with containment the total is 142000, giving p1 = 113, p2 = 289
// and p3 = 726. The containment cost only enlarges the total, leaving its share after p3.
SapiensProgressMarks sapiens_only_progress_marks(int32_t n, bool containment) {
  const double nn = std::max(0, n);
  const double total = std::max(1.0, 620.0 * nn + (160.0 * nn + 25000.0) + (containment ? 390.0 * nn : 0.0));
  SapiensProgressMarks m;
  // The lower limit gives short clips a visible first span. Together with the minimum steps and
  // caps below it keeps p1 < p2 < p3, with p3 no higher than 985.
  m.p1 = std::min(900, std::max(30, int32_t(std::lround(160.0 * nn * 1000.0 / total))));
  const int32_t d = int32_t(std::lround(25000000.0 / total));
  m.p2 = d < 5 ? m.p1 + 5 : std::min(m.p1 + d, 950);
  const int32_t e = int32_t(std::lround(620.0 * nn * 1000.0 / total));
  m.p3 = e < 5 ? m.p2 + 5 : std::min(m.p2 + e, 985);
  return m;
}

// Spreads the requested number of keyframes over the valid frames, first and last included. The
// request is held between 1 and nv, and a request for one yields position 0. No valid frames gives
// an empty list.
std::vector<int32_t> sapiens_identity_keyframes(int32_t requested, int32_t nv) {
  std::vector<int32_t> pos;
  if (nv <= 0) return pos;
  const int32_t K = std::min(std::max(requested, 1), nv);
  const int32_t d = std::max(K - 1, 1);
  for (int32_t t = 0; t < K; ++t) {
    // For 5 keyframes out of 11 the raw positions are 0, 2.5, 5, 7.5 and 10. nearbyint sends
    // halves to the even neighbour in the default rounding mode, giving 0, 2, 5, 8 and 10.
    // Skipping a repeat of the last position keeps the list strictly increasing.
    const int32_t p = int32_t(std::nearbyint(double(t) * double(nv - 1) / double(d)));
    if (pos.empty() || pos.back() != p) pos.push_back(p);
  }
  return pos;
}

// Wraps the engine in callbacks, so the pipeline depends only on the backend struct. The lambdas
// hold a raw pointer, so the engine must outlive the returned backend. Load flags are read at each
// call, not when the backend is built.
SapiensPipelineBackend sapiens_backend_of(Kx2Engine& engine) {
  SapiensPipelineBackend b;
  Kx2Engine* e = &engine;
  b.pin_heatmap_ready = [e] { return e->pin_heatmap_loaded.load() && pin_lm_ready(); };
  b.a1_loaded = [e] { return e->a1_loaded.load(); };
  b.facerec_loaded = [e] { return e->facerec_loaded.load(); };
  b.body_loaded = [e] { return e->rtmpose_loaded.load(); };
  b.lip_seg_and_rig_loaded = [e] { return e->lipseg_loaded.load() && lip_seam_ready(); };
  // Adds the GPU condition to the check above. The pipeline uses the difference to tell a CPU-only
  // segmenter from a missing one, and lip_seam_force can lift only the GPU condition.
  b.lip_seam_available = [e] { return e->lipseg_loaded.load() && lip_seam_ready() && e->lipseg.gpu_active; };
  b.head_detector_crop = [e] { return e->detector_backend.load() == 2 && e->redazadadu_loaded.load(); };
  b.set_sam2_isolation = [e](bool on) { e->sam2_gate_on.store(on); };
  b.find_head = [e](const uint8_t* px, int w, int h, float aspect, PersonBox* person, bool raw, bool face,
                    const HeadBox* hint) {
    return e->process_frame_lite(px, w, h, aspect, person, raw, face, nullptr, nullptr, hint, nullptr);
  };
  // Two routes produce the same output: vertex indices, weights and positions on the full frame.
  // The pin route runs on a 518-pixel crop, the other on a larger crop fitted to a 576 by 768
  // input. Both finish by mapping crop positions through rect.
  b.landmark_rows = [e](const uint8_t* px, int w, int h, const HeadCrop& crop, const double* rect, bool pins,
                        bool drop_jaw, std::vector<int32_t>& v, Eigen::MatrixXd& t, std::vector<double>& wt) {
    std::vector<double> xy;
    if (pins) {
      std::vector<uint8_t> img;
      extract_head_crop_rgb518(px, w, h, crop, img, 518, nullptr);
      std::vector<float> coords, sig, vis;
      int32_t count = 0;
      if (!e->run_pin_heatmap(img, coords, sig, vis, count)) return false;
      const int32_t s = int32_t(std::lround(crop.height));
      PinLMRows rows;
      pin_lm_rows(coords, sig, s, drop_jaw, rows, vis.empty() ? nullptr : &vis);
      pin_lm_to_plate(v, xy, wt, rows, rect, s);
    } else {
      // Keeps the crop between 768 and 1536 pixels: a head crop 500 high is enlarged to 768, and
      // one 2000 high is reduced to 1536.
      const int32_t s = std::min(1536, std::max(768, int32_t(std::lround(crop.height))));
      std::vector<uint8_t> img;
      extract_head_crop_rgb518(px, w, h, crop, img, s, nullptr);
      std::vector<float> input, heat;
      double ox = 0.0, oy = 0.0, scale = 1.0;
      std::string error;
      int32_t k = 0, mh = 0, mw = 0;
      if (!sapiens_lm_frame_518(img.data(), s, 576, 768, input, ox, oy, scale, error)) return false;
      // The size arguments are height then width here, the reverse of the preparation call above.
      if (!e->run_sapiens_heatmap(input.data(), 768, 576, heat, k, mh, mw)) return false;
      // The decoder gets a bare pointer, so the buffer must first be shown to hold k maps of mh by
      // mw values.
      if (k <= 0 || mh <= 0 || mw <= 0 || heat.size() < size_t(k) * size_t(mh) * size_t(mw)) return false;
      std::vector<double> pts, conf;
      sapiens_lm_decode(heat.data(), k, mh, mw, 576, 768, pts, conf);
      SapiensLMRows rows;
      if (!sapiens_lm_rows(pts, conf, ox, oy, scale, s, rows, false)) return false;
      sapiens_lm_to_plate(v, xy, wt, rows, rect, s);
    }
    // Positions are stored as x, y pairs, so row 3 reads entries 6 and 7. A length that does not
    // match the vertices fails the frame.
    if (xy.size() != 2 * v.size()) return false;
    t.resize(Eigen::Index(v.size()), 2);
    for (size_t r = 0; r < v.size(); ++r) t.row(Eigen::Index(r)) << xy[2 * r], xy[2 * r + 1];
    return true;
  };
  b.run_a1 = [e](const uint8_t* px, int w, int h, const HeadCrop& crop, DensePrediction& out) {
    return e->run_a1_sapiens2(px, w, h, crop, out, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  b.run_lip_seg = [e](const uint8_t* px, int w, int h, const int32_t rect[4], std::vector<uint8_t>& labels) {
    return e->run_lip_seg(px, w, h, rect, labels);
  };
  b.embed_head = [e](const uint8_t* px, int w, int h, const HeadBox& head, std::vector<float>& emb) {
    return e->embed_head_box(px, w, h, head, emb);
  };
  b.run_body = [e](const uint8_t* px, int w, int h, const float box[4], std::vector<float>& kp,
                   std::vector<float>& sc) { return e->run_rtmpose_body(px, w, h, box, kp, sc); };
  return b;
}

SolvePipelineResult run_sapiens_only_pipeline(int32_t n, const std::vector<PersonBox>& person_boxes,
                                              const std::vector<uint8_t>& valid, Kx2Engine& engine,
                                              SolveModelData& model, const SapiensOnlyPipelineConfig& config,
                                              const SapiensFetch& fetch, const SapiensProgress& progress,
                                              const SapiensLog& log, const TrackPipelineResult* track,
                                              const LandmarkSink& landmark_sink, const DenseSink& dense_sink,
                                              PreviewWindow*, const BodySink& body_sink) {
  // The engine overload adds no solving of its own. The temporary backend lives until the call
  // returns, which covers the pointer Run keeps to it.
  return run_sapiens_only_pipeline_with(sapiens_backend_of(engine), n, person_boxes, valid, model, config, fetch,
                                        progress, log, track, landmark_sink, dense_sink, body_sink);
}

// Settles which optional parts can run, sizes the stores, then runs the four stages in order. Each
// stage reads what the one before left in Run, so a false return ends the solve and hands back
// whatever the result holds so far.
SolvePipelineResult run_sapiens_only_pipeline_with(const SapiensPipelineBackend& be, int32_t n,
                                                   const std::vector<PersonBox>& person_boxes,
                                                   const std::vector<uint8_t>& valid, SolveModelData& model,
                                                   const SapiensOnlyPipelineConfig& cfg, const SapiensFetch& fetch,
                                                   const SapiensProgress& progress, const SapiensLog& log,
                                                   const TrackPipelineResult* track,
                                                   const LandmarkSink& landmark_sink, const DenseSink& dense_sink,
                                                   const BodySink& body_sink) {
  SolvePipelineResult res;
  // Sized before the first return, so callers get one entry per clip frame even when nothing ran.
  // A negative n gives an empty list.
  res.frames.assign(size_t(std::max(n, 0)), SolveFrame());
  if (n <= 0 || !model.loaded) return res;
  // Written on each run that gets this far, whether on or off, so a setting from an earlier run
  // does not carry over.
  if (be.set_sam2_isolation) be.set_sam2_isolation(cfg.sam2_isolation != 0);
  // A backend callback left empty counts as not ready.
  auto ready = [](const std::function<bool()>& f) { return f && f(); };
  const bool hot = cfg.hot_landmarks == 1;
  // A missing pin model ends the run because the landmarks lead the solve. The optional helpers
  // below are only switched off or logged when they are missing.
  if (hot && !ready(be.pin_heatmap_ready)) {
    logf(log, 256,
         "run_sapiens_only_pipeline: DedUzarazeru requested but the pin heatmap model / pin_vertex_map.npz is not "
         "loaded");
    return res;
  }
  Run r;
  // Run holds plain pointers to the arguments and to the local result, so it must not be used
  // after this function returns.
  r.be = &be;
  r.model = &model;
  r.cfg = &cfg;
  r.progress = &progress;
  r.log = &log;
  r.res = &res;
  r.n = n;
  const bool a1_loaded = ready(be.a1_loaded);
  r.a1_on = cfg.a1_helper == 1 && a1_loaded;
  if (cfg.a1_helper == 1 && !a1_loaded)
    logf(log, 256,
         "run_sapiens_only_pipeline: A1 helper requested but engine.a1_sapiens2_ready() is false -- landmarks only");
  // Depends on a1_on because the per-frame pass stores masks only inside its dense branch; the
  // order of these assignments matters.
  r.contain_on = cfg.sil_contain && r.a1_on && sil_head_ready();
  if (cfg.sil_contain && !r.a1_on) logf(log, 256, "run_sapiens_only_pipeline: SIL_CONTAIN needs the A1 helper -- off");
  else if (cfg.sil_contain && !sil_head_ready())
    logf(log, 256, "run_sapiens_only_pipeline: SIL_CONTAIN requested but sil_head_vertices.npy is not loaded -- off");
  if (cfg.occ_pin_drop == 1 && hot && !a1_loaded)
    logf(log, 256, "run_sapiens_only_pipeline: occ pin requested but A1 is not loaded -- pins are not dropped");
  if (cfg.solve_reject == 1 && hot && !ready(be.facerec_loaded))
    logf(log, 256, "run_sapiens_only_pipeline: solve reject on, AuraFace not loaded -- identity gates off");
  r.body_on = cfg.body_pose == 1 && ready(be.body_loaded);
  if (cfg.body_pose == 1 && !r.body_on)
    logf(log, 256,
         "run_sapiens_only_pipeline: body_pose requested but engine.rtmpose_body_ready() is false -- shoulder track "
         "off");
  if (r.body_on)
    logf(log, 120, "run_sapiens_only_pipeline: independent shoulder track ON (RTMPose body, min conf %.2f)",
         cfg.body_min_conf);
  logf(log, 256,
       "run_sapiens_only_pipeline: landmarks=%s LEAD, A1 helper %s (role %.2f, every frame), containment %s "
       "(LM_SIL_W %.2f, %d id rounds, %d/frame), reg_id %.1f, %d keyframes",
       cfg.hot_landmarks ? "DedUzarazeru" : "Sapiens2", r.a1_on ? "ON" : "off", cfg.a1_role,
       r.contain_on ? "ON" : "off", cfg.lm_sil_w, cfg.id_rounds, cfg.sil_rounds_per_frame, cfg.reg_id,
       cfg.id_keyframes);
  const bool seg_rig = ready(be.lip_seg_and_rig_loaded);
  // Forcing lifts the GPU condition only; the segmenter and its rig must be loaded either way.
  r.lip_on = cfg.lip_seam != 0 && seg_rig && (cfg.lip_seam_force != 0 || ready(be.lip_seam_available));
  if (cfg.lip_seam == 1 && !r.lip_on) {
    if (seg_rig)
      logf(log, 256,
           "run_sapiens_only_pipeline: lip seam skipped - its seg runs on the CPU (13-19 s/frame); Kadrix2Batch "
           "--lip-seam forces it");
    else
      logf(log, 256,
           "run_sapiens_only_pipeline: lip seam requested but the seg model or lip_seam_rig.npz is not loaded - "
           "skipped");
  }
  // Has to follow the containment decision, which changes the total cost that the marks are shares
  // of.
  r.marks = sapiens_only_progress_marks(n, r.contain_on);
  const size_t N = size_t(n);
  // The per-frame pass writes to these stores by clip frame index, so they need their full length
  // first. The lip store is filled only when lip_on is set, and access to it has to stay behind
  // that flag.
  r.lm.assign(N, LandmarkFrameRows());
  r.merged.assign(N, LandmarkFrameRows());
  r.passed.assign(N, 0);
  if (r.lip_on) r.lip.assign(N, LipSeamLabels());
  r.boxes.assign(N, {0, 0, 0, 0});
  r.box_ok.assign(N, 0);
  r.embed.assign(N, {});
  r.embed_status.assign(N, -1.f);
  r.body.assign(N, {});
  r.body_ok.assign(N, 0);
  // Set once the setup checks are over and before the first stage, so it does not mean the solve
  // succeeded: a cancelled run or one without valid frames also has it set.
  res.ran = true;
  if (!per_frame_pass(r, person_boxes, valid, fetch, track, landmark_sink, dense_sink, body_sink)) return res;
  if (!identity_stage(r)) return res;
  if (!frame_solve_stage(r)) return res;
  sequence_stage(r);
  return res;
}

}  // namespace kx2
