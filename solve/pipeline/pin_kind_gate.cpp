// Pin-kind gate and occluded-pin drop.
#include "solve/pipeline/pin_kind_gate.h"

#include "inference/pin_lm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kx2 {

const int32_t kFixedBodyPinVertices[5] = {5267, 5579, 11395, 11707, 12358};

namespace {

bool fixed_body(int32_t v) {
  return std::find(std::begin(kFixedBodyPinVertices), std::end(kFixedBodyPinVertices), v) !=
         std::end(kFixedBodyPinVertices);
}

// Arg-max over `classes` planes at pixel p, ties to the lower class.
int argmax_class(const float* planes, int classes, size_t plane, size_t p) {
  // Planes are stored one after another, so class c of pixel p sits at c * plane + p.
  int best = 0;
  float bv = planes[p];
  for (int c = 1; c < classes; ++c) {
    const float v = planes[size_t(c) * plane + p];
    if (v > bv) {
      bv = v;
      best = c;
    }
  }
  return best;
}

// Pixel of a plate point on maps over the crop rectangle; false when off them.
bool map_pixel(double x, double y, const double* rect, int32_t rows, int32_t cols, size_t& p) {
  // Scales crop coordinates to map cells and rounds to the nearest one. For a crop from x = 100 to
  // 300 on 50 columns, x = 180 lands on column 20, while x = 299 gives 49.75, rounds to 50 and
  // counts as off the map.
  const double sx = cols / (rect[2] - rect[0]), sy = rows / (rect[3] - rect[1]);
  const double fc = std::round(sx * (x - rect[0])), fr = std::round(sy * (y - rect[1]));
  if (!std::isfinite(fc) || !std::isfinite(fr) || fc < 0 || fr < 0 || fc >= cols || fr >= rows) return false;
  p = size_t(fr) * size_t(cols) + size_t(fc);
  return true;
}

void clear_rows(std::vector<int32_t>& v, Eigen::MatrixXd& t, std::vector<double>& w) {
  v.clear();
  t.resize(0, 2);
  w.clear();
}

// Compacts in place: the write index never passes the read index, so no row is overwritten before
// it is read. Keeping rows 0 and 2 of three moves row 2 into slot 1.
void keep_rows(std::vector<int32_t>& v, Eigen::MatrixXd& t, std::vector<double>& w, const std::vector<bool>& keep) {
  size_t o = 0;
  // Must be decided before v is resized. Weights of a different length are left as they are.
  const bool has_w = w.size() == v.size();
  for (size_t r = 0; r < v.size(); ++r) {
    if (!keep[r]) continue;
    v[o] = v[r];
    t.row(Eigen::Index(o)) = t.row(Eigen::Index(r));
    if (has_w) w[o] = w[r];
    ++o;
  }
  v.resize(o);
  // A plain resize would not preserve the compacted rows.
  t.conservativeResize(Eigen::Index(o), 2);
  if (has_w) w.resize(o);
}

// Several codes share a counter. Code 0 yields null, which lets callers adjust counters without
// first testing whether the row was dropped.
int32_t* counter_of(PinKindGateStats& s, int reason) {
  switch (reason) {
    case 1: return &s.drop_small;
    case 2: return &s.drop_ear_out;
    case 3: return &s.drop_body_below;
    case 4: return &s.drop_body_side;
    case 5:
    case 6: return &s.drop_ear_pair;
    case 7:
    case 8: return &s.drop_outlier;
    case 10:
    case 11:
    case 12: return &s.drop_ear_seg;
    default: return nullptr;
  }
}

}  // namespace

// flags_ready is captured once here, while the three lookups query the landmark data on each call.
PinKindLookup pin_kind_lookup_loaded() {
  PinKindLookup k;
  k.flags_ready = pin_lm_kind_flags_ready();
  k.is_ear = [](int32_t v) { return pin_lm_vert_is_ear(v); };
  k.is_body = [](int32_t v) { return pin_lm_vert_is_body(v); };
  k.ear_side = [](int32_t v) { return pin_lm_vert_ear_side(v); };
  return k;
}

int32_t apply_pin_kind_gate(std::vector<int32_t>& vertices, Eigen::MatrixXd& targets, std::vector<double>& weights,
                            const double* head_box, int32_t frame_width, int32_t frame_height,
                            const PinKindGateConfig& config, PinKindGateStats* stats, const float* seg6,
                            const float* occseg8, int32_t map_rows, int32_t map_cols, const double* crop_rect) {
  return apply_pin_kind_gate_with(pin_kind_lookup_loaded(), vertices, targets, weights, head_box, frame_width,
                                  frame_height, config, stats, seg6, occseg8, map_rows, map_cols, crop_rect);
}

// Each row carries one reason code, 0 meaning kept. The geometric stages examine only rows still
// at 0, so the first failing test decides; the segmentation stage may then replace or clear an
// ear's code. The arrays are changed only at the end, which keeps row indices valid throughout.
int32_t apply_pin_kind_gate_with(const PinKindLookup& kinds, std::vector<int32_t>& vertices, Eigen::MatrixXd& targets,
                                 std::vector<double>& weights, const double* box, int32_t frame_width,
                                 int32_t frame_height, const PinKindGateConfig& cfg, PinKindGateStats* stats_out,
                                 const float* seg6, const float* occseg8, int32_t map_rows, int32_t map_cols,
                                 const double* crop_rect) {
  PinKindGateStats local;
  PinKindGateStats& st = stats_out ? *stats_out : local;
  // The caller's statistics are reset, not accumulated, so totals over frames must be summed
  // outside. The early exits below report every row as kept.
  st = PinKindGateStats();
  const int32_t n = static_cast<int32_t>(vertices.size());
  st.rows_in = st.rows_out = n;
  if (!box || !cfg.enabled || n == 0) return 0;
  for (int i = 0; i < 4; ++i)
    if (!std::isfinite(box[i])) return 0;
  // Rows whose arrays disagree in length are not ours to judge.
  if (targets.rows() != n || targets.cols() < 2) return 0;

  const double bw = std::max(box[2] - box[0], 1e-6), bh = std::max(box[3] - box[1], 1e-6);
  // Most offsets are measured as fractions of the longer box side, making the thresholds
  // independent of resolution. A 200 by 250 box with margin 0.05 gives L = 250 and m = 12.5.
  const double L = std::max(bw, bh), m = L * cfg.box_margin;
  const double W = frame_width < 2 ? 1.0 : frame_width, H = frame_height < 2 ? 1.0 : frame_height;
  // Ratio of the diagonals: a 120 by 160 box in a 1500 by 2000 frame gives 200 / 2500 = 0.08,
  // which is small at the default limit of 0.1.
  st.face_frac = std::hypot(bw, bh) / std::max(1e-6, std::hypot(W, H));
  st.is_small_face = st.face_frac < cfg.small_face;
  // Trust skips the geometric ear tests. With closeup_trust on they have nothing left to judge on
  // a small face either, since code 1 has already taken its ears, so they matter only when it is
  // off.
  const bool trust = cfg.closeup_trust && !st.is_small_face;

  std::vector<uint8_t> ear(size_t(n), 0), body(size_t(n), 0);
  std::vector<int> side(size_t(n), 0), reason(size_t(n), 0);
  for (int32_t r = 0; r < n; ++r) {
    const int32_t v = vertices[size_t(r)];
    if (kinds.flags_ready) {
      ear[size_t(r)] = kinds.is_ear && kinds.is_ear(v);
      body[size_t(r)] = kinds.is_body && kinds.is_body(v);
      side[size_t(r)] = kinds.ear_side ? kinds.ear_side(v) : 0;
    } else {
      // Without kind data no row counts as an ear, so the ear tests and the segmentation stage
      // pass over every row.
      body[size_t(r)] = fixed_body(v);
    }
  }
  // Only increments, so a row that already has a counted reason must have that counter lowered
  // first.
  auto set_reason = [&](int32_t r, int code) {
    reason[size_t(r)] = code;
    if (int32_t* c = counter_of(st, code)) ++*c;
  };
  auto X = [&](int32_t r) { return targets(r, 0); };
  auto Y = [&](int32_t r) { return targets(r, 1); };

  if (st.is_small_face)
    for (int32_t r = 0; r < n; ++r)
      if (ear[size_t(r)] || body[size_t(r)]) set_reason(r, 1);

  for (int32_t r = 0; r < n; ++r) {
    if (reason[size_t(r)] != 0) continue;
    const double x = X(r), y = Y(r);
    double dx = 0.0, dy = 0.0;
    // Distance beyond the widened box, 0 inside it. With right edge 300, L = 200 and m = 10, x =
    // 360 gives 0.25, which drops an untrusted ear at the default limit of 0.2.
    if (x < box[0] - m) dx = (box[0] - m - x) / L;
    else if (x > box[2] + m) dx = (x - box[2] - m) / L;
    if (y < box[1] - m) dy = (box[1] - m - y) / L;
    else if (y > box[3] + m) dy = (y - box[3] - m) / L;
    if (ear[size_t(r)]) {
      if (!trust && std::max(dx, dy) > cfg.ear_out) set_reason(r, 2);
    } else if (body[size_t(r)]) {
      // Measured from the bare bottom edge in box heights, without the margin: 15 px below a 200
      // px high box is 0.075 and fails the default 0.05. Body rows above the box are not tested
      // vertically.
      if ((y - box[3]) / bh > cfg.body_below) set_reason(r, 3);
      else if (dx > cfg.body_side) set_reason(r, 4);
    }
  }

  if (!trust) {
    std::vector<int32_t> ears;
    for (int32_t r = 0; r < n; ++r)
      if (ear[size_t(r)] && reason[size_t(r)] == 0) ears.push_back(r);
    double s1 = 0, s2 = 0;
    int c1 = 0, c2 = 0;
    for (int32_t r : ears) {
      if (side[size_t(r)] == 1) s1 += X(r), ++c1;
      if (side[size_t(r)] == 2) s2 += X(r), ++c2;
    }
    // Both sides need a surviving ear row, otherwise there is no pair to compare.
    if (ears.size() >= 2 && c1 > 0 && c2 > 0) {
      const double m1 = s1 / c1, m2 = s2 / c2;
      // Side 2 may not have the larger mean x. A failure drops every surviving ear row, as the
      // test cannot tell which side is wrong. In the right order, means of 300 and 280 with L =
      // 200 are 0.1 apart and fail the default 0.15.
      if (cfg.ear_order_check && m2 > m1) {
        for (int32_t r : ears) set_reason(r, 6);
      } else if (std::abs(m2 - m1) / L < cfg.ear_min_separation) {
        for (int32_t r : ears) set_reason(r, 5);
      }
    }
  }

  auto outliers = [&](const std::vector<uint8_t>& kind, int code) {
    std::vector<int32_t> rows;
    for (int32_t r = 0; r < n; ++r)
      if (kind[size_t(r)] && reason[size_t(r)] == 0) rows.push_back(r);
    if (rows.size() < 2) return;
    std::vector<double> xs, ys;
    for (int32_t r : rows) xs.push_back(X(r)), ys.push_back(Y(r));
    std::sort(xs.begin(), xs.end());
    std::sort(ys.begin(), ys.end());
    // The centre takes the median of x and y separately, the upper one for an even count, so it
    // need not coincide with a row. Rows are collected before any is marked, so marking cannot
    // shift it.
    const double mx = xs[xs.size() / 2], my = ys[ys.size() / 2];
    for (int32_t r : rows)
      if (std::hypot(X(r) - mx, Y(r) - my) / L > cfg.outlier_dist) set_reason(r, code);
  };
  if (!trust) outliers(ear, 7);
  outliers(body, 8);

  if (cfg.ear_seg && seg6 && crop_rect && map_rows > 0 && map_cols > 0 &&
      std::abs(crop_rect[2] - crop_rect[0]) > 1e-6 && std::abs(crop_rect[3] - crop_rect[1]) > 1e-6) {
    const size_t plane = size_t(map_rows) * size_t(map_cols);
    for (int32_t r = 0; r < n; ++r) {
      // Code 1 is final. Other ear rows are looked at even if already dropped, because this stage
      // can bring them back.
      if (!ear[size_t(r)] || reason[size_t(r)] == 1) continue;
      const int old = reason[size_t(r)];
      int next = old;
      size_t p = 0;
      // The order sets the precedence: off the map first, then the occlusion class, and only then
      // the six-class map, so a row failing either of the first two cannot be rescued.
      if (!map_pixel(X(r), Y(r), crop_rect, map_rows, map_cols, p)) {
        next = 11;
      } else if (occseg8 && argmax_class(occseg8, 8, plane, p) == 5) {
        next = 12;
      } else {
        const int cls = argmax_class(seg6, 6, plane, p);
        if (cls == 0 && cfg.ear_seg_drop_class0) {
          // Classes 3 and 4 overrule only the geometric ear codes.
          next = 10;
        } else if ((cls == 3 || cls == 4) && (old == 2 || old == 5 || old == 6 || old == 7)) {
          next = 0;
        }
      }
      if (next == old) continue;
      // Takes the row out of its old counter before the new code is counted, so each dropped row
      // is counted once.
      if (int32_t* c = counter_of(st, old)) --*c;
      if (next == 0) {
        reason[size_t(r)] = 0;
        ++st.rescued;
      } else {
        set_reason(r, next);
      }
    }
  }

  std::vector<bool> keep(static_cast<size_t>(n));
  int32_t kept = 0;
  for (int32_t r = 0; r < n; ++r) {
    keep[size_t(r)] = reason[size_t(r)] == 0;
    if (!keep[size_t(r)]) continue;
    ++kept;
    if (ear[size_t(r)]) ++st.kept_ear;
    if (body[size_t(r)]) ++st.kept_body;
  }
  st.rows_out = kept;
  const int32_t dropped = n - kept;
  if (dropped == 0) return 0;
  // Too few survivors discard the whole frame: of 30 rows with 12 dropped, 18 is under the default
  // 20, so all 30 go and 30 is returned. A short frame that loses nothing has already returned
  // untouched.
  if (kept == 0 || kept < cfg.min_rows) {
    clear_rows(vertices, targets, weights);
    st.rows_out = 0;
    return n;
  }
  keep_rows(vertices, targets, weights, keep);
  return dropped;
}

// The dropped total comes from the caller because it can exceed the sum of the counters: rows
// cleared by the min_rows floor have no reason code.
std::string pin_kind_gate_summary_line(const PinKindGateStats& t, int32_t frames, int32_t frames_touched,
                                       int32_t rows_dropped) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "pin-kind-gate: %d frames  pins_dropped=%d frames_touched=%d  ear=%d body=%d small=%d outlier=%d "
                "ear_seg=%d rescue=%d",
                frames, rows_dropped, frames_touched, t.drop_ear_out + t.drop_ear_pair,
                t.drop_body_below + t.drop_body_side, t.drop_small, t.drop_outlier, t.drop_ear_seg, t.rescued);
  return buf;
}

int32_t drop_occluded_pins(std::vector<int32_t>& vertices, Eigen::MatrixXd& targets, std::vector<double>& weights,
                           const float* occ, int32_t map_rows, int32_t map_cols, const double* rect) {
  const size_t n = vertices.size();
  if (!occ || map_rows <= 0 || map_cols <= 0 || n == 0 || !rect) return 0;
  // Written as negated comparisons so that a NaN corner is rejected as well.
  if (!(std::abs(rect[2] - rect[0]) >= 1e-6) || !(std::abs(rect[3] - rect[1]) >= 1e-6)) return 0;
  if (targets.rows() != Eigen::Index(n) || targets.cols() < 2) return 0;
  const size_t plane = size_t(map_rows) * size_t(map_cols);
  std::vector<bool> keep(n, true);
  int32_t marked = 0;
  for (size_t r = 0; r < n; ++r) {
    if (fixed_body(vertices[r])) continue;
    size_t p = 0;
    // A target off the map has no class to judge, so its row stays, unlike an ear row in the
    // gate's segmentation stage.
    if (!map_pixel(targets(Eigen::Index(r), 0), targets(Eigen::Index(r), 1), rect, map_rows, map_cols, p)) continue;
    const int cls = argmax_class(occ, 8, plane, p);
    if (cls == 6 || cls == 7) {
      keep[r] = false;
      ++marked;
    }
  }
  // There is no floor on the survivors here, so a frame can end up empty.
  if (marked > 0) keep_rows(vertices, targets, weights, keep);
  return marked;
}

}  // namespace kx2
