// Landmark jitter measure, pin jitter gate and landmark smoothing.
#include "solve/pipeline/landmark_temporal.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kx2 {
namespace {

// First row of vertex v in a frame, or -1.
int first_row(const LandmarkFrameRows& f, int32_t v) {
  // Linear search; when a vertex is listed twice, the earliest row wins.
  for (size_t r = 0; r < f.vertices.size(); ++r)
    if (f.vertices[r] == v) return static_cast<int>(r);
  return -1;
}

// Weights are not checked here, so code that reads them tests their length itself and mostly falls
// back to 1.
bool rows_ok(const LandmarkFrameRows& f) {
  return f.targets.rows() == Eigen::Index(f.vertices.size()) && f.targets.cols() >= 2;
}

// Calls visit(vertex, energy) for every second difference over consecutive
// listed frame triples.
template <class Visit>
void for_each_second_difference(const std::vector<LandmarkFrameRows>& rows, const std::vector<int32_t>& F,
                                Visit visit) {
  for (size_t k = 2; k < F.size(); ++k) {
    // A gap in the frame list breaks the triple: for 4, 5, 7, 8 nothing is visited, because no
    // three entries are consecutive.
    if (F[k - 1] != F[k - 2] + 1 || F[k] != F[k - 1] + 1) continue;
    // The entries are consecutive by now, so checking the last against the size and the first
    // against zero covers the middle one too.
    if (size_t(F[k]) >= rows.size() || F[k - 2] < 0) continue;
    const LandmarkFrameRows& a = rows[size_t(F[k - 2])];
    const LandmarkFrameRows& b = rows[size_t(F[k - 1])];
    const LandmarkFrameRows& c = rows[size_t(F[k])];
    if (b.vertices.empty() || c.vertices.empty() || !rows_ok(a) || !rows_ok(b) || !rows_ok(c)) continue;
    for (size_t r = 0; r < b.vertices.size(); ++r) {
      const int32_t v = b.vertices[r];
      const int ia = first_row(a, v), ic = first_row(c, v);
      // A vertex must appear in all three frames; the middle frame drives the loop.
      if (ia < 0 || ic < 0) continue;
      // Steady motion cancels out and only a change of velocity remains: x of 10, 12, 14 gives 0,
      // while 10, 12, 11 gives -3 and an energy of 9.
      const Eigen::RowVector2d d = a.targets.row(ia).head<2>() - 2.0 * b.targets.row(Eigen::Index(r)).head<2>() +
                                   c.targets.row(ic).head<2>();
      visit(v, d.squaredNorm());
    }
  }
}

}  // namespace

bool head_box_jumped(const std::array<float, 4>& anchor, const std::array<float, 4>& box) {
  // These sums are twice the centre coordinates; the halving happens in the distance below. For an
  // anchor spanning x 0 to 100 and a box spanning 60 to 160 at the same height, dx is 120, the
  // distance 60, and 60 > 50 reports a jump.
  const float acx = anchor[0] + anchor[2], acy = anchor[1] + anchor[3];
  const float bcx = box[0] + box[2], bcy = box[1] + box[3];
  const float dx = bcx - acx, dy = bcy - acy;
  const float aw = anchor[2] - anchor[0];
  const double dist = std::hypot(0.5 * double(dx), 0.5 * double(dy));
  return dist > 0.5 * std::max(double(aw), 1.0);
}

// Pools the energies of all vertices and triples before the root, so a vertex seen in more triples
// weighs more.
double landmark_jitter_rms(const std::vector<LandmarkFrameRows>& rows, const std::vector<int32_t>& F) {
  if (F.size() < 3) return 0.0;
  double sum = 0.0;
  int64_t terms = 0;
  for_each_second_difference(rows, F, [&](int32_t, double e) {
    sum += e;
    ++terms;
  });
  return terms ? std::sqrt(sum / double(terms)) : 0.0;
}

// Works in three passes: it measures jitter per vertex over the whole list, checks that every
// listed frame keeps enough rows, and only then rewrites the frames. Both stores are edited
// together so that the merged rows still begin with the landmark rows.
std::vector<int32_t> pin_jitter_gate(std::vector<LandmarkFrameRows>& lm, std::vector<LandmarkFrameRows>& merged,
                                     const std::vector<int32_t>& F, double T,
                                     const std::function<void(const std::string&)>& log) {
  std::vector<int32_t> dropped;
  // A zero, negative or NaN threshold turns the gate off, without a log line.
  if (!(T > 0.0)) return dropped;
  struct Entry {
    int32_t v;
    double sum;
    int64_t terms;
  };
  std::vector<Entry> table;
  if (F.size() >= 3) {
    for_each_second_difference(lm, F, [&](int32_t v, double e) {
      for (Entry& x : table)
        if (x.v == v) {
          x.sum += e;
          ++x.terms;
          return;
        }
      table.push_back({v, e, 1});
    });
  }
  // Energies 9 and 25 average 17, an RMS of about 4.12, so the vertex is dropped at a threshold of
  // 4 but kept at 5.
  for (const Entry& x : table)
    if (x.terms > 0 && std::sqrt(x.sum / double(x.terms)) > T) dropped.push_back(x.v);
  auto is_dropped = [&](int32_t v) { return std::find(dropped.begin(), dropped.end(), v) != dropped.end(); };
  if (!dropped.empty()) {
    // The decision is all or nothing: one listed frame left with fewer than 6 landmark rows
    // cancels every drop. That includes a frame that held fewer than 6 to begin with.
    bool safe = true;
    for (int32_t f : F) {
      if (f < 0 || size_t(f) >= lm.size()) continue;
      int keep = 0;
      for (int32_t v : lm[size_t(f)].vertices)
        if (!is_dropped(v)) ++keep;
      if (keep < 6) safe = false;
    }
    if (!safe) {
      if (log) log("[diag] pin jitter gate skipped: would leave fewer than 6 landmark rows on a valid frame");
      dropped.clear();
    }
  }
  for (int32_t f : F) {
    if (dropped.empty() || f < 0 || size_t(f) >= lm.size() || size_t(f) >= merged.size()) continue;
    LandmarkFrameRows& L = lm[size_t(f)];
    LandmarkFrameRows& M = merged[size_t(f)];
    const size_t nL = L.vertices.size();
    // The first nL merged rows are taken to be the landmark rows, so a merged frame shorter than
    // that is left alone, along with its landmark frame.
    if (!rows_ok(L) || !rows_ok(M) || M.vertices.size() < nL) continue;
    bool any = false;
    for (int32_t v : L.vertices) any = any || is_dropped(v);
    // Also makes a frame listed twice harmless, since its dropped vertices are gone after the
    // first pass.
    if (!any) continue;
    double W = 0.0, Wk = 0.0;
    for (size_t r = 0; r < nL && r < L.weights.size(); ++r) W += L.weights[r];
    LandmarkFrameRows nl, nm;
    // The merged frame is replaced as a whole below, so its fields that are not per row must be
    // carried over here.
    nm.mask = M.mask;
    nm.mask_w = M.mask_w;
    nm.mask_h = M.mask_h;
    nm.crop_rect = M.crop_rect;
    std::vector<Eigen::RowVector2d> lt, mt;
    for (size_t r = 0; r < nL; ++r) {
      if (is_dropped(L.vertices[r])) continue;
      nl.vertices.push_back(L.vertices[r]);
      lt.push_back(L.targets.row(Eigen::Index(r)).head<2>());
      const double w = r < L.weights.size() ? L.weights[r] : 1.0;
      nl.weights.push_back(w);
      Wk += w;
    }
    nm.vertices = nl.vertices;
    nm.weights = nl.weights;
    mt = lt;
    // Dense rows shrink by the share of landmark weight that survives, which preserves the balance
    // between the two groups. With ten unit weights and two dropped, the scale is 0.8. A near-zero
    // total leaves them unscaled.
    const double scale = W > 1e-9 ? Wk / W : 1.0;
    for (size_t r = nL; r < M.vertices.size(); ++r) {
      nm.vertices.push_back(M.vertices[r]);
      mt.push_back(M.targets.row(Eigen::Index(r)).head<2>());
      nm.weights.push_back((r < M.weights.size() ? M.weights[r] : 1.0) * scale);
    }
    nl.targets.resize(Eigen::Index(lt.size()), 2);
    for (size_t r = 0; r < lt.size(); ++r) nl.targets.row(Eigen::Index(r)) = lt[r];
    nm.targets.resize(Eigen::Index(mt.size()), 2);
    for (size_t r = 0; r < mt.size(); ++r) nm.targets.row(Eigen::Index(r)) = mt[r];
    L = std::move(nl);
    M = std::move(nm);
  }
  if (log) {
    std::string line = "[diag] pin jitter gate > " + std::to_string(static_cast<long long>(T)) + " px dropped " +
                       std::to_string(dropped.size()) + " landmark(s):";
    for (int32_t v : dropped) line += " v" + std::to_string(v);
    log(line);
  }
  return dropped;
}

// Runs in two passes: the first computes all smoothed values from the unsmoothed rows, the second
// stores them. Writing in place during the first pass would feed smoothed frames into their
// neighbours' averages.
void smooth_landmarks(std::vector<LandmarkFrameRows>& lm, std::vector<LandmarkFrameRows>& merged,
                      const std::vector<uint8_t>& passed, const std::vector<int32_t>& F, double s, bool with_w) {
  if (!(s > 0.0) || !std::isfinite(s)) return;
  const int n = static_cast<int>(lm.size());
  // The window reaches three sigmas to each side, so a sigma of 1.5 gives 5 frames. At three
  // sigmas the Gaussian has fallen to about 0.011.
  const int R = static_cast<int>(std::ceil(3.0 * s));
  std::vector<Eigen::MatrixXd> new_t(F.size());
  std::vector<std::vector<double>> new_w(F.size());
  for (size_t i = 0; i < F.size(); ++i) {
    const int f = F[i];
    if (f < 0 || f >= n || !rows_ok(lm[size_t(f)])) continue;
    const LandmarkFrameRows& cur = lm[size_t(f)];
    new_t[i] = cur.targets;
    new_w[i] = cur.weights;
    for (size_t k = 0; k < cur.vertices.size(); ++k) {
      double S = 0, X = 0, Y = 0, C = 0;
      for (int g = std::max(0, f - R); g <= std::min(f + R, n - 1); ++g) {
        // Neighbours are chosen by the passed flags, not by the frame list, so a passed frame
        // contributes even when it is not itself being smoothed.
        if (size_t(g) >= passed.size() || !passed[size_t(g)] || !rows_ok(lm[size_t(g)])) continue;
        const LandmarkFrameRows& o = lm[size_t(g)];
        // The frame's own row is used directly, so a repeated vertex keeps its own target here;
        // other frames supply their first matching row.
        const int r = g == f ? int(k) : first_row(o, cur.vertices[k]);
        if (r < 0) continue;
        const double w = std::exp(-0.5 * ((g - f) / s) * ((g - f) / s));
        S += w;
        X += w * o.targets(r, 0);
        Y += w * o.targets(r, 1);
        C += w * (size_t(r) < o.weights.size() ? o.weights[size_t(r)] : 1.0);
      }
      // Dividing by the weights actually found makes up for missing neighbours. With sigma 1, x =
      // 10 one frame back and 13 now, the result is (0.607 * 10 + 13) / 1.607, about 11.87. With
      // no contribution the copied target stays.
      if (S > 0.0) {
        new_t[i](Eigen::Index(k), 0) = X / S;
        new_t[i](Eigen::Index(k), 1) = Y / S;
        if (with_w && k < new_w[i].size()) new_w[i][k] = C / S;
      }
    }
  }
  for (size_t i = 0; i < F.size(); ++i) {
    const int f = F[i];
    if (f < 0 || f >= n || !rows_ok(lm[size_t(f)]) || new_t[i].rows() != lm[size_t(f)].targets.rows()) continue;
    LandmarkFrameRows& L = lm[size_t(f)];
    const Eigen::Index nL = L.targets.rows();
    L.targets = new_t[i];
    const bool has_m = size_t(f) < merged.size() && rows_ok(merged[size_t(f)]) &&
                       merged[size_t(f)].targets.rows() >= nL;
    // Only the leading landmark rows are replaced; the dense rows after them keep their targets.
    if (has_m) merged[size_t(f)].targets.topRows(nL) = new_t[i];
    if (!with_w) continue;
    // Both totals must be taken before the landmark weights are overwritten, because their ratio
    // rescales the dense rows.
    double W = 0.0, W2 = 0.0;
    for (double w : L.weights) W += w;
    for (double w : new_w[i]) W2 += w;
    L.weights = new_w[i];
    if (!has_m) continue;
    LandmarkFrameRows& M = merged[size_t(f)];
    if (M.weights.size() < size_t(nL)) continue;
    for (Eigen::Index r = 0; r < nL; ++r) M.weights[size_t(r)] = new_w[i][size_t(r)];
    // Dense weights follow the change in total landmark weight: if it goes from 10 to 8, they are
    // multiplied by 0.8. The guard avoids dividing by a near-zero total.
    if (M.weights.size() > size_t(nL) && W > 1e-9)
      for (size_t r = size_t(nL); r < M.weights.size(); ++r) M.weights[r] *= W2 / W;
  }
}

}  // namespace kx2
