/*
 * Rejects solved poses that look wrong within their clip and replaces them with poses taken from
 * kept frames. One Stat per frame is measured first, then the embeddings are compared across the
 * clip, and the tests then run in frame order, because their running references and the last kept
 * frame come from frames that have already passed. A test records a failure as a token in
 * Stat::reasons, and a frame with no token is kept. The fill then walks over runs of consecutive
 * rejected frames, reading snapshots taken before any frame is overwritten. Frames without a
 * usable solve or without rows are marked unsolved instead of filled.
 */
#include "solve/sequence/reject_fill.h"

#include "model/vez_model.h"
#include "model/rotation.h"
#include "solve/sequence/frame_snap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace kx2 {
namespace {

// The limits used by well_supported are inclusive: a value equal to its limit still passes. The
// spread is a fraction of the face box diagonal, and the residuals are in plate pixels like the
// targets.
constexpr int kMinRows = 28;
constexpr int kMinStrong = 18;
// Rows weighted at least this much count as strong rows.
constexpr double kStrongWeight = 0.35;
constexpr double kMinSpread = 0.055;
constexpr double kMaxExprNorm = 14.0;
constexpr double kMaxResidMedian = 22.0;
constexpr double kMaxResidP90 = 50.0;
constexpr int kMaxCoastRun = 48;  // runs of this length or shorter coast

constexpr double kRadToDeg = 180.0 / 3.14159265358979323846;

// The defaults decide what happens to a frame whose measurement is skipped. A spread of 1.0 passes
// the spread test, a resid_p90 of 1e9 fails well_supported, and negative embed_status or
// id_similarity means there is no value, so the tests on them do not fire.
struct Stat {
  bool solved = false;
  int32_t rows = 0;
  int32_t strong_rows = 0;
  double spread = 1.0;
  double expr_norm = 0.0;
  double resid_median = 0.0;
  double resid_p90 = 1e9;
  // At least 1, because spread and shift_step are divided by it.
  double box_diag = 1.0;
  Eigen::Vector3d t{0.0, 0.0, 1.0};
  // Body rotation times neck rotation, or the body rotation alone when the frame has no neck
  // joint. The pose step is measured on this product, so it follows the head itself.
  Eigen::Matrix3d head_rotation = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  bool has_neck = false;
  Eigen::Vector3d neck_rotvec = Eigen::Vector3d::Zero();
  double embed_status = -1.0;
  double id_similarity = -1.0;
  std::vector<float> embedding;
  double pose_step_deg = 0.0;
  double scale_step = 0.0;
  double shift_step = 0.0;
  double rotation_step_deg = 0.0;
  double neck_step_deg = 0.0;
  // Failed tests joined by '+', split again for the summary. Empty means the frame is kept.
  std::string reasons;
};

// The trace of a relative rotation is 1 + 2 cos(angle), so a trace of 1 gives 90 degrees. Rounding
// can push the cosine slightly past 1, where acos returns NaN, hence the clamp.
double angle_deg(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B) {
  const double c = std::clamp(((A.transpose() * B).trace() - 1.0) * 0.5, -1.0, 1.0);
  return std::acos(c) * kRadToDeg;
}

// Good support excuses a frame from the expression tests and from both embedding comparisons, but
// not from the residual, no_face or step tests.
bool well_supported(const Stat& s) {
  return s.rows >= kMinRows && s.strong_rows >= kMinStrong && s.spread >= kMinSpread &&
         s.resid_median <= kMaxResidMedian && s.resid_p90 <= kMaxResidP90;
}

// Lets a turn between 26 and 48 degrees pass. strong_ref is the running strong row count of kept
// frames, negative before the first one; a reference of 70 asks for 38.5, so 39 strong rows.
bool strongly_supported(const Stat& s, double strong_ref) {
  return s.strong_rows >= 33 && s.spread >= 0.121 && (strong_ref < 0.0 || s.strong_rows >= 0.55 * strong_ref);
}

// Model-space positions of the listed vertices under the frame's identity,
// expression and (when any is non-zero) joint rotations.
Eigen::MatrixXd frame_points(const VezModel& model, const FrameResult& r, const Eigen::VectorXd& id,
                             const std::vector<int32_t>& verts) {
  Eigen::VectorXd ex = Eigen::VectorXd::Zero(kVezExpression);
  for (size_t k = 0; k < r.expression.size() && k < static_cast<size_t>(kVezExpression); ++k)
    ex[static_cast<Eigen::Index>(k)] = r.expression[k];
  Eigen::MatrixXd rot = Eigen::MatrixXd::Zero(kVezJoints, 3);
  double ss = 0.0;
  for (size_t k = 0; k < r.joints.size() && k < static_cast<size_t>(3 * kVezJoints); ++k) {
    rot(static_cast<Eigen::Index>(k / 3), static_cast<Eigen::Index>(k % 3)) = r.joints[k];
    ss += r.joints[k] * r.joints[k];
  }
  // With joints at zero it is enough to evaluate the listed vertices. Otherwise the whole mesh is
  // posed through forward and the listed rows are picked out. Both paths return rows in the order
  // of verts.
  if (ss > 1e-24) {
    const VezModel::MatX3d all = model.forward(id, ex, rot, Eigen::Vector3d::Zero());
    Eigen::MatrixXd out(static_cast<Eigen::Index>(verts.size()), 3);
    for (size_t i = 0; i < verts.size(); ++i) {
      const int32_t v = verts[i];
      out.row(static_cast<Eigen::Index>(i)) = v < all.rows() ? Eigen::RowVector3d(all.row(v)) : Eigen::RowVector3d::Zero();
    }
    return out;
  }
  return model.posed_vertices_at(verts, id, ex);
}

// Fills resid with the pixel distance between projected vertices and targets, parallel to rows.
// Rows that are off the mesh or have no target keep residual 0.
void frame_residuals(const VezModel& model, const SolveFrame& f, const Eigen::VectorXd& id,
                     const std::vector<int32_t>& rows, const Eigen::MatrixXd* targets,
                     std::vector<double>& resid) {
  const size_t N = rows.size();
  resid.assign(N, 0.0);
  std::vector<int32_t> verts;
  // Maps the compact vertex list back to the row index, since skipped rows leave holes.
  std::vector<size_t> at;
  for (size_t i = 0; i < N; ++i) {
    const bool has_target = targets && static_cast<Eigen::Index>(i) < targets->rows() && targets->cols() >= 2;
    if (model.on_mesh(rows[i]) && has_target) {
      verts.push_back(rows[i]);
      at.push_back(i);
    }
  }
  if (verts.empty()) return;
  const Eigen::MatrixXd P = frame_points(model, f.result, id, verts);
  const Eigen::Matrix3d R = rotation_from_row_major(f.result.R);
  const double s = f.result.t[2];
  for (size_t k = 0; k < verts.size(); ++k) {
    const Eigen::Vector3d q = R * P.row(static_cast<Eigen::Index>(k)).transpose();
    const Eigen::Index row = static_cast<Eigen::Index>(at[k]);
    // Weak perspective: rotate, drop the depth, multiply by the scale in t[2] and add the offset.
    // With scale 200 and offset 500, a rotated x of 0.1 lands at 520.
    const double dx = s * q.x() + f.result.t[0] - (*targets)(row, 0);
    const double dy = s * q.y() + f.result.t[1] - (*targets)(row, 1);
    resid[at[k]] = std::hypot(dx, dy);
  }
}

// Writes the median and the 90th percentile. The median follows the weights when there is one per
// residual and their sum is not practically zero; the percentile ignores weights.
void residual_stats(const std::vector<double>& resid, const std::vector<double>* weights, Stat& st) {
  const size_t N = resid.size();
  if (N == 0) return;
  std::vector<size_t> order(N);
  for (size_t i = 0; i < N; ++i) order[i] = i;
  // Non-finite residuals sort last so that they count as the worst rows.
  auto key = [&](size_t i) { return std::isfinite(resid[i]) ? resid[i] : std::numeric_limits<double>::infinity(); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  double total = 0.0;
  const bool have_w = weights && weights->size() == N;
  if (have_w)
    for (double w : *weights) total += std::isfinite(w) ? std::max(w, 0.0) : 0.0;
  if (!have_w || total <= 1e-12) {
    // Takes the upper middle for an even count: with four residuals it is the third smallest.
    st.resid_median = key(order[N / 2]);
  } else {
    double run = 0.0;
    // Start from the largest residual, in case rounding keeps the running sum just below half of
    // the total.
    st.resid_median = key(order[N - 1]);
    for (size_t k = 0; k < N; ++k) {
      const double w = (*weights)[order[k]];
      run += std::isfinite(w) ? std::max(w, 0.0) : 0.0;
      // The weighted median is the first sorted residual at which half the weight is reached.
      // Residuals 1, 2, 10 with weights 1, 1, 4 have running sums 1, 2, 6 against a half of 3,
      // which gives 10.
      if (run >= 0.5 * total) {
        st.resid_median = key(order[k]);
        break;
      }
    }
  }
  // Linear interpolation between sorted neighbours. Six residuals give p = 4.5, the mean of the
  // fifth and sixth; the min keeps k + 1 inside the list when N is 1.
  const double p = 0.9 * static_cast<double>(N - 1);
  const size_t k = static_cast<size_t>(std::floor(p));
  const double f = p - static_cast<double>(k);
  st.resid_p90 = (1.0 - f) * key(order[k]) + f * key(order[std::min(N - 1, k + 1)]);
}

double dot_over_shorter(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d += static_cast<double>(a[i]) * b[i];
  return d;
}

double sq_norm(const std::vector<float>& a) { return dot_over_shorter(a, a); }

// Builds a clip-wide mean face from frames with decent support and stores the cosine of every
// non-empty embedding against it. The whole clip must be measured before this runs.
void reference_identity(std::vector<Stat>& st) {
  std::vector<size_t> cand;
  for (size_t i = 0; i < st.size(); ++i) {
    const Stat& s = st[i];
    if (!s.embedding.empty() && s.solved && s.strong_rows >= kMinStrong && s.spread >= kMinSpread &&
        s.expr_norm <= kMaxExprNorm)
      cand.push_back(i);
  }
  const size_t m = cand.size();
  // Fewer than three candidates make no reference; id_similarity then stays -1 and id_crash cannot
  // fire.
  if (m < 3) return;
  std::vector<size_t> chosen;
  if (m >= 13) {
    // Twelve evenly spaced candidates including the first and the last, so a long stretch does not
    // outweigh the rest of the clip. With m = 13 the step is 12/11 and index 6 is the one left
    // out.
    for (int k = 0; k < 12; ++k)
      chosen.push_back(cand[static_cast<size_t>(std::round(k * static_cast<double>(m - 1) / 11.0))]);
  } else {
    chosen = cand;
  }
  const size_t len = st[chosen[0]].embedding.size();
  std::vector<double> ref(len, 0.0);
  for (size_t c : chosen)
    for (size_t k = 0; k < len && k < st[c].embedding.size(); ++k) ref[k] += st[c].embedding[k];
  double rn = 0.0;
  for (double v : ref) rn += v * v;
  // ref becomes unit length here, so the loop below divides by the norm of the frame's own
  // embedding alone to get a cosine.
  const double inv = 1.0 / std::sqrt(std::max(1e-18, rn));
  for (double& v : ref) v *= inv;
  for (Stat& s : st) {
    if (s.embedding.empty()) continue;
    double d = 0.0;
    for (size_t k = 0; k < s.embedding.size() && k < ref.size(); ++k) d += s.embedding[k] * ref[k];
    s.id_similarity = d / std::sqrt(std::max(1e-18, sq_norm(s.embedding)));
  }
}

void add_reason(std::string& reasons, const char* token) {
  if (!reasons.empty()) reasons += "+";
  reasons += token;
}

// Running mean that gives a quarter of the weight to the newest kept frame. A negative ref means
// unset and takes the first value whole; after 4.0, a value of 8.0 moves it to 5.0. Non-finite
// values are ignored, since one would spoil the mean for the rest of the clip.
void update_reference(double& ref, double value) {
  if (!std::isfinite(value)) return;
  ref = ref < 0.0 ? value : 0.75 * ref + 0.25 * value;
}

}  // namespace

RejectReport reject_and_fill_poses(std::vector<SolveFrame>& frames,
                                   const std::vector<std::vector<int32_t>>& rows,
                                   const std::vector<Eigen::MatrixXd>& targets,
                                   const std::vector<std::vector<double>>& weights,
                                   const std::vector<std::array<double, 4>>& boxes,
                                   const std::vector<uint8_t>& box_valid,
                                   const std::vector<std::vector<float>>& embeddings,
                                   const std::vector<float>& embed_status, const VezModel& model,
                                   const std::vector<double>& identity, const SequenceLog& log) {
  const size_t n = frames.size();
  RejectReport rep;
  rep.filled.assign(n, 0);
  rep.source.assign(n, -1);
  const Eigen::VectorXd id = identity.empty()
                                 ? Eigen::VectorXd()
                                 : Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
                                       identity.data(), static_cast<Eigen::Index>(identity.size())));

  // ---- per-frame statistics ----
  std::vector<Stat> st(n);
  std::vector<double> resid;
  for (size_t i = 0; i < n; ++i) {
    Stat& s = st[i];
    if (i < box_valid.size() && box_valid[i] && i < boxes.size()) {
      const auto& b = boxes[i];
      const double d = std::hypot(b[2] - b[0], b[3] - b[1]);
      s.box_diag = std::isfinite(d) ? std::max(1.0, d) : 1.0;
    }
    if (i < embed_status.size()) s.embed_status = embed_status[i];
    if (i < embeddings.size()) s.embedding = embeddings[i];
    const SolveFrame& f = frames[i];
    // A pose that is not finite is no pose: the frame goes the way of an
    // unsolved one.
    bool finite_pose = true;
    for (double v : f.result.R) finite_pose = finite_pose && std::isfinite(v);
    for (double v : f.result.t) finite_pose = finite_pose && std::isfinite(v);
    if (!f.solved || !finite_pose) continue;
    s.solved = true;
    double en = 0.0;
    for (double v : f.result.expression) en += v * v;
    // An expression that is not finite counts as blown up.
    s.expr_norm = std::isfinite(en) ? std::sqrt(en) : std::numeric_limits<double>::infinity();
    s.t = Eigen::Vector3d(f.result.t[0], f.result.t[1], f.result.t[2]);
    s.rotation = rotation_from_row_major(f.result.R);
    s.head_rotation = s.rotation;
    // Joint values 3 to 5 are the axis-angle of the second joint, used here as the neck.
    if (f.result.joints.size() > 5) {
      s.has_neck = true;
      s.neck_rotvec = Eigen::Vector3d(f.result.joints[3], f.result.joints[4], f.result.joints[5]);
      s.head_rotation = s.rotation * rodrigues(s.neck_rotvec);
    }
    // The frame keeps rows = 0, which later yields no_rows and a drop.
    if (i >= rows.size() || rows[i].empty()) continue;
    const std::vector<int32_t>& r = rows[i];
    const size_t N = r.size();
    s.rows = static_cast<int32_t>(N);
    const std::vector<double>* w = i < weights.size() ? &weights[i] : nullptr;
    if (w)
      for (size_t k = 0; k < w->size() && k < N; ++k) s.strong_rows += (*w)[k] >= kStrongWeight ? 1 : 0;
    const Eigen::MatrixXd* tg = i < targets.size() ? &targets[i] : nullptr;
    // Spread is the weighted RMS distance of the targets from their weighted centroid, over the
    // box diagonal. Two equally weighted targets 100 pixels apart lie 50 from the centroid, so a
    // diagonal of 200 gives 0.25.
    if (w && tg && tg->rows() > 1 && tg->cols() >= 2) {
      const size_t m = std::min({N, w->size(), static_cast<size_t>(tg->rows())});
      double S = 0.0;
      Eigen::Vector2d c = Eigen::Vector2d::Zero();
      for (size_t k = 0; k < m; ++k) {
        const double wk = std::max((*w)[k], 0.0);
        S += wk;
        c += wk * Eigen::Vector2d((*tg)(static_cast<Eigen::Index>(k), 0), (*tg)(static_cast<Eigen::Index>(k), 1));
      }
      if (S > 1e-9) {
        c /= S;
        double v = 0.0;
        for (size_t k = 0; k < m; ++k) {
          const Eigen::Vector2d p((*tg)(static_cast<Eigen::Index>(k), 0), (*tg)(static_cast<Eigen::Index>(k), 1));
          v += std::max((*w)[k], 0.0) * (p - c).squaredNorm();
        }
        s.spread = std::sqrt(std::max(0.0, v / S)) / s.box_diag;
      }
    }
    frame_residuals(model, f, id, r, tg, resid);
    residual_stats(resid, w, s);
  }

  reference_identity(st);

  // ---- tests, in frame order ----
  std::vector<uint8_t> rejected(n, 0);
  // Negative means no kept frame has set the reference yet; the ratio tests and the strong row
  // comparison wait for it.
  double resid_ref = -1.0, strong_ref = -1.0, expr_ref = -1.0;
  long last_keep = -1;
  for (size_t i = 0; i < n; ++i) {
    Stat& s = st[i];
    std::string& rs = s.reasons;
    if (!s.solved || s.rows == 0) {
      add_reason(rs, "no_rows");
    } else {
      const bool well = well_supported(s);
      if (s.rows < kMinRows) add_reason(rs, "min_rows");
      if (s.strong_rows < kMinStrong) add_reason(rs, "min_strong");
      if (s.spread < kMinSpread) add_reason(rs, "spread");
      const bool expr = !well && s.expr_norm > kMaxExprNorm;
      if (expr) add_reason(rs, "expr");
      // The ratio test runs when the absolute limit did not fire, so a frame does not carry both
      // tokens. The floor of 6 protects calm clips: a reference of 2 would otherwise limit the
      // norm to 5.6.
      if (!expr && !well && expr_ref >= 0.0 && s.expr_norm > std::max(2.8 * expr_ref, 6.0))
        add_reason(rs, "expr_ratio");
      const bool res = s.resid_median > kMaxResidMedian;
      if (res) add_reason(rs, "resid");
      // Same pattern for residuals: a reference of 4 gives a limit of 10.4 pixels, a reference of
      // 2 falls back to the floor of 8.
      if (!res && resid_ref >= 0.0 && s.resid_median > std::max(2.6 * resid_ref, 8.0)) add_reason(rs, "resid_ratio");
      if (!well && s.id_similarity >= 0.0 && s.id_similarity < 0.28 && s.embed_status >= 0.35)
        add_reason(rs, "id_crash");
      // A low embedding status needs weak support beside it to reject. Both limits are stricter
      // than the general minimums of 18 rows and 0.055, so a frame can pass those and still fail
      // here.
      if (s.embed_status >= 0.0 && s.embed_status < 0.35 && (s.strong_rows < 27 || s.spread < 0.1))
        add_reason(rs, "no_face");

      if (last_keep >= 0) {
        const Stat& k = st[static_cast<size_t>(last_keep)];
        const long gap = static_cast<long>(i) - last_keep;
        // Step limits hold between adjacent frames. After a rejected frame the last keep is
        // further back and the head may have moved a long way, so these tests are skipped.
        if (gap == 1) {
          s.pose_step_deg = angle_deg(s.head_rotation, k.head_rotation);
          s.rotation_step_deg = angle_deg(s.rotation, k.rotation);
          if (s.has_neck && k.has_neck) s.neck_step_deg = angle_deg(rodrigues(s.neck_rotvec), rodrigues(k.neck_rotvec));
          // The log ratio treats growing and shrinking alike; the limit of 0.45 is a factor of
          // about 1.57 either way.
          if (s.t.z() > 1e-6 && k.t.z() > 1e-6) s.scale_step = std::abs(std::log(s.t.z() / k.t.z()));
          s.shift_step = (s.t.head<2>() - k.t.head<2>()).norm() / std::max(1.0, s.box_diag);
          const bool dpose = s.pose_step_deg > 48.0;
          if (dpose) add_reason(rs, "d_pose");
          if (!dpose && s.pose_step_deg > 26.0 && !strongly_supported(s, strong_ref)) add_reason(rs, "d_pose_soft");
          if (s.scale_step > 0.45) add_reason(rs, "d_scale");
          if (s.shift_step > 0.65) add_reason(rs, "d_t");
          // Body and neck can jump in opposite directions and cancel: 50 degrees one way and 50
          // back about the same axis leave the head where it was, so d_pose sees nothing.
          if (s.rotation_step_deg > 40.0 && s.neck_step_deg > 40.0) add_reason(rs, "neck");
        }
        // Stays -1 when the embeddings differ in length or one has almost no magnitude; the test
        // below needs a value of 0 or more.
        double cosine = -1.0;
        const bool comparable = !s.embedding.empty() && s.embedding.size() == k.embedding.size();
        if (comparable) {
          const double na = sq_norm(s.embedding), nb = sq_norm(k.embedding);
          if (na >= 1e-12 && nb >= 1e-12) cosine = dot_over_shorter(s.embedding, k.embedding) / std::sqrt(na * nb);
        }
        if (comparable && gap <= 24 && cosine >= 0.0 && cosine < 0.45 && !well) {
          bool close = false;
          // Across a gap, a head still within 0.55 box diagonals of the last kept position is
          // accepted despite the different embedding. Adjacent frames get no such excuse.
          if (gap > 1) {
            s.shift_step = (s.t.head<2>() - k.t.head<2>()).norm() / std::max(1.0, s.box_diag);
            close = s.shift_step <= 0.55;
          }
          if (!close) add_reason(rs, "id_step");
        }
      }
    }
    // Rejected frames must not touch the references or last_keep, or one bad solve would shift the
    // limits for the frames after it.
    if (rs.empty()) {
      update_reference(resid_ref, s.resid_median);
      update_reference(strong_ref, s.strong_rows);
      update_reference(expr_ref, s.expr_norm);
      last_keep = static_cast<long>(i);
    } else {
      rejected[i] = 1;
    }
  }

  // A lone keep between rejected frames is more likely a lucky fit than a
  // re-acquired head.
  for (size_t i = 1; i < n; ++i) {
    if (rejected[i] || !rejected[i - 1]) continue;
    if (i + 1 < n && !rejected[i + 1]) continue;
    rejected[i] = 1;
    add_reason(st[i].reasons, "reacquire");
  }

  // ---- fill ----
  std::vector<fill::Snap> snaps(n);
  for (size_t i = 0; i < n; ++i) snaps[i] = fill::take_snap(frames[i]);
  enum State { kKeep, kCoast, kHold, kLost, kDrop };
  std::vector<State> state(n, kKeep);
  auto drop = [&](size_t i) {
    frames[i].solved = false;
    state[i] = kDrop;
  };
  size_t a = 0;
  while (a < n) {
    if (!rejected[a]) {
      ++a;
      continue;
    }
    size_t j = a;
    while (j < n && rejected[j]) ++j;
    const long prev = a >= 1 ? static_cast<long>(a) - 1 : -1;
    const long next = j < n ? static_cast<long>(j) : -1;
    const long len = static_cast<long>(j - a);
    // Coasting needs a solved kept frame on both sides of the run and at most 48 frames between
    // them.
    const bool coast = prev >= 0 && next >= 0 && snaps[static_cast<size_t>(prev)].solved &&
                       snaps[static_cast<size_t>(next)].solved && len <= kMaxCoastRun;
    for (size_t i = a; i < j; ++i) {
      const bool no_rows = !st[i].solved || st[i].rows == 0;
      // Applies inside a coasting run too: such a frame becomes unsolved while its neighbours are
      // interpolated.
      if (no_rows) {
        drop(i);
        continue;
      }
      if (coast) {
        const fill::Snap& P = snaps[static_cast<size_t>(prev)];
        const fill::Snap& Q = snaps[static_cast<size_t>(next)];
        // Fraction of the way from prev to next, strictly between 0 and 1. With prev 9 and next
        // 14, frame 10 gets 0.2.
        const double sf = static_cast<double>(static_cast<long>(i) - prev) / static_cast<double>(next - prev);
        const std::vector<double> joints =
            (!P.joints.empty() && !Q.joints.empty()) ? fill::slerp_jrot(P.joints, Q.joints, sf) : P.joints;
        // Rotation is slerped and offset and scale are blended linearly, while the expression is
        // held from P. Without joints on both sides, P's joints are held as well. source stays -1,
        // since two frames contributed.
        fill::install_snap(frames[i], P, fill::slerp_matrix(P.rotation, Q.rotation, sf),
                           (1.0 - sf) * P.translation.head<2>() + sf * Q.translation.head<2>(),
                           (1.0 - sf) * P.translation.z() + sf * Q.translation.z(), P.expression, joints);
        state[i] = kCoast;
        rep.filled[i] = 1;
        continue;
      }
      long src = prev;
      // Nearest kept frame, with ties going to the earlier one: between 9 and 109, frame 59 copies
      // 9 and frame 60 copies 109.
      if (next >= 0 && (prev < 0 || (next - static_cast<long>(i)) < (static_cast<long>(i) - prev))) src = next;
      if (src >= 0 && snaps[static_cast<size_t>(src)].solved) {
        frames[i].solved = true;
        frames[i].result = snaps[static_cast<size_t>(src)].result;
        // Both states copy a whole result; the run length alone separates lost from hold.
        state[i] = len > kMaxCoastRun ? kLost : kHold;
        rep.filled[i] = 1;
        rep.source[i] = static_cast<int32_t>(src);
      }
    }
    a = j;
  }

  // ---- summary ----
  std::map<std::string, int> tokens;
  for (size_t i = 0; i < n; ++i) {
    switch (state[i]) {
      case kKeep: ++rep.keep_count; break;
      case kCoast: ++rep.coast_count; break;
      case kHold: ++rep.hold_count; break;
      case kLost: ++rep.lost_count; break;
      case kDrop: ++rep.drop_count; break;
    }
    // A frame counts once under each of its tokens, so the token counts can add up to more than
    // the rejected frames. For "resid+d_pose" the loop cuts at 5, then takes the rest up to the
    // end.
    if (!rejected[i]) continue;
    const std::string& r = st[i].reasons;
    size_t p = 0;
    while (p <= r.size()) {
      const size_t q = std::min(r.find('+', p), r.size());
      if (q > p) ++tokens[r.substr(p, q - p)];
      p = q + 1;
    }
  }
  rep.summary = "keep=" + std::to_string(rep.keep_count) + " coast=" + std::to_string(rep.coast_count) +
                " hold=" + std::to_string(rep.hold_count) + " lost=" + std::to_string(rep.lost_count) +
                " drop=" + std::to_string(rep.drop_count);
  if (!tokens.empty()) {
    rep.summary += " ";
    for (const auto& kv : tokens) rep.summary += " " + kv.first + "=" + std::to_string(kv.second);
  }
  if (log) log("[reject] " + rep.summary);
  return rep;
}

}  // namespace kx2
