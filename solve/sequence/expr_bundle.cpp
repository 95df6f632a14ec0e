/*
 * Takes one linearised least-squares step for the expressions of a whole clip at once. Workers
 * turn each eligible frame into a Slot with its current expression, J^T J and J^T r. The caller
 * then adds the neutral and neighbour terms, eliminates the block-tridiagonal system forwards,
 * substitutes backwards and writes the results into the frames. Workers share read-only inputs and
 * an atomic counter, and each fills only the slots it drew, so the frames must stay unchanged
 * until the pool has joined. A clip over the byte budget makes bundle_expression call itself once
 * per window.
 */
#include "solve/sequence/expr_bundle.h"

#include "model/rotation.h"
#include "src/cpu_count.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/LU>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

namespace kx2 {
namespace {

constexpr int K = kVezExpression;

// One eligible frame's share of the normal equations, linearised at its current expression e. d is
// the mean diagonal of H and scales both priors, which makes lam_t and lam_abs relative to the
// strength of the frame's own data. c is the weighted squared residual and n the number of usable
// vertices. A slot with d = 0 adds no pull itself, but the edge to its successor can still move
// it.
struct Slot {
  Eigen::VectorXd e;
  Eigen::MatrixXd H;  // data block J^T J
  Eigen::VectorXd g;  // J^T r
  double d = 0.0;
  double c = 0.0;
  int32_t n = 0;
};

// Builds one frame's data block from its rows. A frame whose rows are
// malformed (targets not 2 per vertex, vertices off the mesh) keeps only its
// usable rows.
void build_slot(Slot& s, const FrameResult& fr, const SolveRows* rows, const VezModel& model,
                const Eigen::VectorXd& id, const Eigen::MatrixXf& bind_joints) {
  // Set before any early return, so a frame without usable rows still enters the chain with its
  // current expression. A shorter stored expression is padded with zeros and a longer one is cut
  // to K.
  s.e = Eigen::VectorXd::Zero(K);
  for (size_t k = 0; k < std::min<size_t>(fr.expression.size(), K); ++k) s.e(static_cast<Eigen::Index>(k)) = fr.expression[k];
  s.H = Eigen::MatrixXd::Zero(K, K);
  s.g = Eigen::VectorXd::Zero(K);
  if (!rows || rows->vertices.empty()) return;
  const size_t N0 = rows->vertices.size();
  const bool weighted = rows->weights.size() == N0;
  std::vector<int32_t> idx;
  // src keeps the original row of each kept vertex, because idx is compacted while targets and
  // weights keep the input numbering. If row 1 is dropped, idx[1] comes from row 2 and must read
  // targets 4 and 5.
  std::vector<size_t> src;
  for (size_t i = 0; i < N0; ++i) {
    const int32_t v = rows->vertices[i];
    if (!model.on_mesh(v) || 2 * i + 1 >= rows->targets.size()) continue;
    if (!std::isfinite(rows->targets[2 * i]) || !std::isfinite(rows->targets[2 * i + 1])) continue;
    idx.push_back(v);
    src.push_back(i);
  }
  if (idx.empty()) return;
  const VezModel::MatX3f bind = model.posed_vertices(id, s.e).cast<float>();
  Eigen::MatrixXd rot = Eigen::MatrixXd::Zero(kVezJoints, 3);
  for (size_t k = 0; k < std::min<size_t>(fr.joints.size(), 3 * kVezJoints); ++k)
    rot(static_cast<Eigen::Index>(k / 3), static_cast<Eigen::Index>(k % 3)) = fr.joints[k];
  const bool neck = fr.neck_t[0] != 0.0 || fr.neck_t[1] != 0.0 || fr.neck_t[2] != 0.0;
  // Only joint row 1 gets the neck offset, the same joint whose rotation Rn enters the Jacobian
  // below.
  Eigen::MatrixXf off = Eigen::MatrixXf::Zero(kVezJoints, 3);
  for (int c = 0; c < 3; ++c) off(1, c) = static_cast<float>(fr.neck_t[static_cast<size_t>(c)]);
  const VezModel::MatX3d X =
      model.articulated_from_bind_at(bind, bind_joints, rot, Eigen::Vector3d::Zero(), idx, neck ? &off : nullptr);
  const VezModel::BasisSlice basis = model.basis_at(idx);
  const Eigen::Matrix3d R = rotation_from_row_major(fr.R);
  const double sc = fr.t[2];
  const Eigen::Matrix<double, 2, 3> R2 = R.topRows<2>();
  const Eigen::Matrix3d Rn = rodrigues(Eigen::Vector3d(rot(1, 0), rot(1, 1), rot(1, 2)));
  const Eigen::Index n = static_cast<Eigen::Index>(idx.size());
  Eigen::MatrixXd J(2 * n, K);
  Eigen::VectorXd r(2 * n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const size_t si = src[static_cast<size_t>(i)];
    // The square root goes on both the residual and the Jacobian row, so H and g each carry the
    // weight exactly once. A negative weight counts as zero.
    const double q = weighted ? std::sqrt(std::max(rows->weights[si], 0.0)) : 1.0;
    const Eigen::Vector2d p = sc * (R2 * X.row(i).transpose()) + Eigen::Vector2d(fr.t[0], fr.t[1]);
    // Target minus projection, with J the derivative of the projection: solving H x = g therefore
    // gives a step to add to e, not to subtract.
    r(2 * i) = q * (rows->targets[2 * si] - p.x());
    r(2 * i + 1) = q * (rows->targets[2 * si + 1] - p.y());
    const int32_t v = idx[static_cast<size_t>(i)];
    const double a = (model.skin_weights.rows() > 1 && v < model.skin_weights.cols()) ? model.skin_weights(1, v) : 0.0;
    // Carries a bind-space expression offset through the skinning as a blend of identity and Rn.
    // With a = 0.25, M is 0.75 I + 0.25 Rn. The other joints' rotations shape X but are left out
    // of this derivative.
    const Eigen::Matrix3d M = std::max(0.0, 1.0 - a) * Eigen::Matrix3d::Identity() + a * Rn;
    const Eigen::Matrix<double, 2, 3> P = (q * sc) * (R2 * M);
    J.middleRows(2 * i, 2).noalias() = P * basis.expr.middleRows(3 * i, 3);
  }
  if (!J.allFinite() || !r.allFinite()) return;  // a broken frame keeps its expression
  s.H.noalias() = J.transpose() * J;
  s.g.noalias() = J.transpose() * r;
  // The small constant keeps d positive even if all weights are zero, so the priors scaled by d do
  // not vanish for a frame that has rows.
  s.d = s.H.trace() / K + 1e-12;
  s.c = r.squaredNorm();
  s.n = static_cast<int32_t>(n);
}

// Inverse of a block; false when it has none that can be trusted.
bool invert(const Eigen::MatrixXd& A, Eigen::MatrixXd& P) {
  Eigen::LLT<Eigen::MatrixXd> llt(A);
  if (llt.info() == Eigen::Success) {
    P = llt.solve(Eigen::MatrixXd::Identity(A.rows(), A.cols()));
    if (P.allFinite()) return true;
  }
  Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
  const double rc = lu.rcond();
  // Reached when Cholesky fails or gives non-finite values. An all-zero block has rcond 0 and is
  // refused, and the negated comparison refuses NaN as well.
  if (!(rc > 1e-14)) return false;
  P = lu.inverse();
  return P.allFinite();
}

}  // namespace

int32_t expr_bundle_window(uint64_t byte_budget) {
  // Three K x K blocks of doubles per frame: H, A and P in the solve below. If K were 100, a frame
  // would take 240000 bytes and a 2 GiB budget would hold 8947 frames.
  const uint64_t per_frame = 3ull * static_cast<uint64_t>(K) * static_cast<uint64_t>(K) * sizeof(double);
  return static_cast<int32_t>(std::max<uint64_t>(3, std::min<uint64_t>(byte_budget / per_frame, 1u << 30)));
}

ExprBundleStats bundle_expression(int32_t frame_count, std::vector<SolveFrame>& frames,
                                  const std::vector<double>& identity, const VezModel& model,
                                  const std::vector<SolveRows>& rows, double lam_t, double lam_abs, int32_t threads,
                                  const SequenceLog& log, const std::vector<uint8_t>* exclude, uint64_t byte_budget) {
  const auto t0 = std::chrono::steady_clock::now();
  ExprBundleStats st;
  std::vector<int> F;
  const int limit = std::min<int>(frame_count, static_cast<int>(frames.size()));
  for (int i = 0; i < limit; ++i) {
    const SolveFrame& f = frames[static_cast<size_t>(i)];
    if (!f.solved || f.result.joints.size() <= 5) continue;
    if (exclude && static_cast<size_t>(i) < exclude->size() && (*exclude)[static_cast<size_t>(i)]) continue;
    F.push_back(i);
  }
  const int m = static_cast<int>(F.size());
  // The negated test also turns away a NaN lam_t. The frames stay untouched and the statistics
  // stay zero.
  if (!(lam_t > 0) || m <= 2) return st;
  const int window = expr_bundle_window(byte_budget);
  if (m > window) {
    // Over the budget: consecutive windows of eligible frames, each bundled on
    // its own with every other frame excluded.
    if (log) {
      char line[200];
      std::snprintf(line, sizeof line,
                    "expression bundle: %d frames would hold %.0f MB, over the %.0f MB budget - bundling in windows "
                    "of %d frames",
                    m, 3.0 * K * K * 8.0 * m / 1048576.0, byte_budget / 1048576.0, window);
      log(line);
    }
    // The nested calls get this mask in place of exclude. Frames the caller excluded never entered
    // F, so they stay masked in every window.
    std::vector<uint8_t> mask(static_cast<size_t>(limit), 1);
    double step_sum = 0.0;
    // A tail of one or two frames joins the window before it. With m = 10 and window = 4 the
    // ranges are 0-4 and 4-10: after b = 8 only two frames would remain, so b becomes 10, a
    // becomes 6 and the increment ends the loop.
    for (int a = 0; a < m; a += window) {
      int b = std::min(m, a + window);
      if (m - b < 3) b = m;  // a window needs three frames to bundle
      std::fill(mask.begin(), mask.end(), 1);
      for (int k = a; k < b; ++k) mask[static_cast<size_t>(F[static_cast<size_t>(k)])] = 0;
      const ExprBundleStats w = bundle_expression(frame_count, frames, identity, model, rows, lam_t, lam_abs, threads,
                                                  log, &mask, ~0ull);
      // Counts add up and the mean step is weighted by frames: 0.2 over 4 frames and 0.5 over 6
      // give 0.38. The second-difference and residual fields are not combined and stay zero for a
      // windowed clip.
      st.eligible_frames += w.eligible_frames;
      st.chained_edges += w.chained_edges;
      step_sum += w.mean_step * w.eligible_frames;
      a = b - window;  // the loop adds the window back
    }
    st.mean_step = st.eligible_frames ? step_sum / st.eligible_frames : 0.0;
    st.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return st;
  }
  if (model.expr_basis.rows() != K || model.template_verts.rows() != kVezVerts) return st;
  // chained[k] says that eligible frames k - 1 and k are direct neighbours in the clip. F = 3, 4,
  // 6 gives 0, 1, 0, so no smoothing reaches across the gap at frame 5.
  std::vector<uint8_t> chained(static_cast<size_t>(m), 0);
  for (int k = 1; k < m; ++k) chained[static_cast<size_t>(k)] = F[static_cast<size_t>(k)] - F[static_cast<size_t>(k - 1)] == 1;

  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size()));
  const Eigen::MatrixXf bind_joints = model.joint_positions_bind(id.cast<float>());
  std::vector<Slot> slot(static_cast<size_t>(m));
  std::atomic<int> next{0};
  auto work = [&] {
    for (;;) {
      const int k = next.fetch_add(1);
      if (k >= m) return;
      const int f = F[static_cast<size_t>(k)];
      const SolveRows* r = static_cast<size_t>(f) < rows.size() ? &rows[static_cast<size_t>(f)] : nullptr;
      Slot& s = slot[static_cast<size_t>(k)];
      // An exception that left a thread function would end the process, so it has to stop here.
      try {
        build_slot(s, frames[static_cast<size_t>(f)].result, r, model, id, bind_joints);
      } catch (const std::exception&) {
        // Out of memory on one frame: that frame contributes no data.
        s = Slot{};
      }
    }
  };
  unsigned hw = hostweave::usable_cpu_count();
  const int W = std::max(1, threads > 0 ? threads : static_cast<int>(hw ? hw : 1));
  std::vector<std::thread> pool;
  for (int w = 1; w < W; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::exception&) {
      // Stops adding workers but still reaches the joins below, since destroying a joinable
      // std::thread terminates the program.
      break;
    }
  }
  work();  // the caller is the last worker, so the pass finishes even when no thread starts
  for (std::thread& t : pool) t.join();
  for (Slot& s : slot)
    if (s.H.size() == 0) {  // a slot lost to a failure: neutral data, expression kept
      s.H = Eigen::MatrixXd::Zero(K, K);
      s.g = Eigen::VectorXd::Zero(K);
      s.e = Eigen::VectorXd::Zero(K);
    }

  // Block-tridiagonal normal equations.
  std::vector<Eigen::MatrixXd> A(static_cast<size_t>(m));
  std::vector<Eigen::VectorXd> b(static_cast<size_t>(m));
  std::vector<double> w(static_cast<size_t>(m), 0.0);
  for (int k = 0; k < m; ++k) {
    const Slot& s = slot[static_cast<size_t>(k)];
    A[static_cast<size_t>(k)] = s.H;
    // The neutral prior is lam_abs d |e + x|^2. It pulls the resulting expression towards zero
    // rather than the step, hence the extra e term on the right-hand side.
    A[static_cast<size_t>(k)].diagonal().array() += lam_abs * s.d;
    b[static_cast<size_t>(k)] = s.g - lam_abs * s.d * s.e;
  }
  for (int k = 1; k < m; ++k) {
    if (!chained[static_cast<size_t>(k)]) continue;
    // Each edge adds wk |(e_k + x_k) - (e_k-1 + x_k-1)|^2, weighted by the later frame's d. Its
    // off-diagonal block is -wk I, so one number per edge is enough. With values 1 then 3 and wk =
    // 2, b falls by 4 at k and rises by 4 at k - 1, drawing the two together.
    const double wk = lam_t * slot[static_cast<size_t>(k)].d;
    w[static_cast<size_t>(k)] = wk;
    A[static_cast<size_t>(k)].diagonal().array() += wk;
    A[static_cast<size_t>(k - 1)].diagonal().array() += wk;
    const Eigen::VectorXd de = slot[static_cast<size_t>(k)].e - slot[static_cast<size_t>(k - 1)].e;
    b[static_cast<size_t>(k)] -= wk * de;
    b[static_cast<size_t>(k - 1)] += wk * de;
  }
  // Block Thomas elimination. A block without a trustworthy inverse leaves
  // its frame unchanged and cuts the chain there.
  std::vector<Eigen::MatrixXd> P(static_cast<size_t>(m));
  std::vector<uint8_t> ok(static_cast<size_t>(m), 0);
  for (int j = 0; j < m; ++j) {
    const size_t u = static_cast<size_t>(j);
    // Skipping a failed predecessor amounts to holding it at its current expression: its step is
    // zero, while the edge's weight and difference already sit in this frame's A and b.
    if (j >= 1 && chained[u] && ok[u - 1]) {
      A[u].noalias() -= (w[u] * w[u]) * P[u - 1];
      b[u].noalias() += w[u] * (P[u - 1] * b[u - 1]);
    }
    ok[u] = invert(A[u], P[u]) ? 1 : 0;
    if (!ok[u]) P[u] = Eigen::MatrixXd::Zero(K, K);
    A[u].resize(0, 0);  // the eliminated block is no longer needed
  }
  std::vector<Eigen::VectorXd> x(static_cast<size_t>(m));
  for (int k = m - 1; k >= 0; --k) {
    const size_t u = static_cast<size_t>(k);
    if (!ok[u]) {
      x[u] = Eigen::VectorXd::Zero(K);
      continue;
    }
    // Runs from the last frame back because each step needs its successor's finished step.
    if (k + 1 < m && chained[u + 1] && ok[u + 1])
      x[u] = P[u] * (b[u] + w[u + 1] * x[u + 1]);
    else
      x[u] = P[u] * b[u];
    // Must happen before the previous frame reads x[u], or one bad step would spread down the
    // chain.
    if (!x[u].allFinite()) x[u].setZero();
  }

  // Write-back and statistics.
  double steps = 0.0, cb = 0.0, ca = 0.0;
  long nrows = 0;
  for (int k = 0; k < m; ++k) {
    const size_t u = static_cast<size_t>(k);
    const Slot& s = slot[u];
    steps += x[u].norm();
    if (s.n != 0) {
      cb += s.c;
      // Residual predicted by the linear model, |r - J x|^2 = c - 2 g.x + x^T H x, without posing
      // the mesh again. With c = 10, g.x = 4 and x^T H x = 4 it is 6. Rounding can push it just
      // below zero, hence the max.
      ca += std::max(0.0, s.c - 2.0 * s.g.dot(x[u]) + x[u].dot(s.H * x[u]));
      nrows += s.n;
    }
    if (chained[u]) ++st.chained_edges;
  }
  auto second_diff = [&](bool after) {
    double sum = 0.0;
    int cnt = 0;
    // Only a frame chained on both sides counts as a centre. Values 1, 3, 1 give a second
    // difference of -4, while a steady ramp gives 0.
    for (int j = 1; j + 1 < m; ++j) {
      if (!chained[static_cast<size_t>(j)] || !chained[static_cast<size_t>(j + 1)]) continue;
      auto e = [&](int k) -> Eigen::VectorXd {
        return after ? Eigen::VectorXd(slot[static_cast<size_t>(k)].e + x[static_cast<size_t>(k)])
                     : slot[static_cast<size_t>(k)].e;
      };
      sum += (e(j + 1) - 2.0 * e(j) + e(j - 1)).squaredNorm();
      ++cnt;
    }
    return cnt ? std::sqrt(sum / cnt) : 0.0;
  };
  st.second_diff_rms_before = second_diff(false);
  st.second_diff_rms_after = second_diff(true);
  for (int k = 0; k < m; ++k) {
    const size_t u = static_cast<size_t>(k);
    if (!ok[u]) continue;  // nothing was solved for this frame
    const Eigen::VectorXd e = slot[u].e + x[u];
    std::vector<double>& dst = frames[static_cast<size_t>(F[u])].result.expression;
    // A solved frame ends up with exactly K values, whatever length it had before.
    dst.assign(e.data(), e.data() + K);
  }
  st.eligible_frames = m;
  st.mean_step = steps / m;
  st.row_residual_before = nrows ? std::sqrt(cb / static_cast<double>(nrows)) : 0.0;
  st.row_residual_after = nrows ? std::sqrt(ca / static_cast<double>(nrows)) : 0.0;
  st.elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (log) {
    char line[300];
    std::snprintf(line, sizeof line,
                  "expression bundle (lam_t %.2f, lam_abs %.2f): %d frames, %d chained edges, mean |step| %.3f, "
                  "expression 2nd-diff RMS %.3f -> %.3f, weighted row residual %.3f -> %.3f px, %.0f ms",
                  lam_t, lam_abs, m, st.chained_edges, st.mean_step, st.second_diff_rms_before,
                  st.second_diff_rms_after, st.row_residual_before, st.row_residual_after, st.elapsed_ms);
    log(line);
  }
  return st;
}

}  // namespace kx2
