// Perspective identity fit: per-frame pinhole poses and one damped
// Gauss-Newton step on all shape coefficients per iteration, with each
// frame's expression block eliminated so only a 253 x 253 system is solved.
// An iteration is kept only when its error does not exceed the best so far.
#include "solve/identity_fits.h"

#include "solve/identity_fit_frames.h"
#include "solve/projection.h"
#include "solve/rigid_pose.h"
#include "model/rotation.h"
#include "solve/single_precision_normal_eq.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace kx2 {

namespace {

using solver_detail::IdentityFrame;
constexpr int NI = kVezIdentity;
constexpr int NE = kVezExpression;
// Limits the Jacobian buffers to 256 scalar rows, whatever the number of vertices in a frame.
constexpr Eigen::Index kChunkRows = 128;
constexpr Eigen::Index kSinglePrecisionRows = 512;

// Cholesky with a partial-pivot LU fallback.
struct SymFactor {
  Eigen::LLT<Eigen::MatrixXd> llt;
  Eigen::PartialPivLU<Eigen::MatrixXd> lu;
  bool use_llt = false;
  // The Cholesky factor is built in the initialiser list and LU is computed only if that fails.
  // The object keeps its factor because the same matrix is solved twice, once to eliminate the
  // expression and once to recover it.
  explicit SymFactor(const Eigen::MatrixXd& m) : llt(m) {
    use_llt = llt.info() == Eigen::Success;
    if (!use_llt) lu.compute(m);
  }
  template <class Rhs>
  Eigen::MatrixXd solve(const Rhs& b) const {
    return use_llt ? Eigen::MatrixXd(llt.solve(b)) : Eigen::MatrixXd(lu.solve(b));
  }
};

// State of one frame. Workers write only to the entry of their own index, so the frame vector
// needs no lock. R, t and e change during an iteration and are restored when it is rejected; the
// camera and basis stay fixed.
struct PerspFrame {
  IdentityFrame f;
  CameraK K;
  BasisPlanes id_planes, ex_planes;
  bool planes = false;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  Eigen::VectorXd e = Eigen::VectorXd::Zero(NE);
};

// Normal-equation blocks of one frame; false when a row is behind the camera.
bool frame_blocks(const VezModel& model, const Eigen::VectorXd& id, PerspFrame& pf) {
  IdentityFrame& f = pf.f;
  // Both routes below add into the blocks, so they must start from zero. A frame without rows then
  // contributes nothing and still counts as success.
  f.zero_blocks();
  const Eigen::Index n = f.n();
  if (n == 0) return true;
  const Eigen::MatrixXd P = model.posed_vertices_from_basis(f.rows.vertices, f.slice, id, pf.e);
  Eigen::MatrixXd uv, Xc;
  if (!project(pf.K, pf.R, pf.t, P, uv, Xc)) return false;
  if (pf.planes && n >= kSinglePrecisionRows) {
    JointNormalEq eq = joint_normal_eq(pf.K, pf.R, Xc, uv, f.rows.targets, pf.id_planes, pf.ex_planes, f.scale);
    // This route uses the same scale and the same sign of the residual as the chunked one, so the
    // caller can sum the blocks of frames that took different routes.
    f.H += eq.identity_block;
    f.C += eq.cross_block;
    f.E += eq.expression_block;
    f.g_id += eq.identity_gradient;
    f.g_ex += eq.expression_gradient;
    return true;
  }
  Eigen::MatrixXd Jid(2 * kChunkRows, NI), Jex(2 * kChunkRows, NE);
  Eigen::VectorXd r(2 * kChunkRows);
  for (Eigen::Index start = 0; start < n; start += kChunkRows) {
    const Eigen::Index len = std::min(kChunkRows, n - start);
    for (Eigen::Index k = 0; k < len; ++k) {
      const Eigen::Index i = start + k;
      const double X = Xc(i, 0), Y = Xc(i, 1), Z = Xc(i, 2);
      Eigen::Matrix<double, 2, 3> D;
      // Derivative of the pinhole projection by the camera-space point. With fx = 1000, X = 0.1
      // and Z = 2 the first row is 500, 0, -25. The divisions rely on project having accepted the
      // depths above.
      D << pf.K.fx / Z, 0.0, -pf.K.fx * X / (Z * Z), 0.0, pf.K.fy / Z, -pf.K.fy * Y / (Z * Z);
      const double c = f.scale(i);
      const Eigen::Matrix<double, 2, 3> M = c * D * pf.R;
      Jid.middleRows(2 * k, 2).noalias() = M * f.slice.id.middleRows(3 * i, 3);
      Jex.middleRows(2 * k, 2).noalias() = M * f.slice.expr.middleRows(3 * i, 3);
      // Residuals are target minus projection, so the solved increments are added to the
      // coefficients. The factor c is on both residual and Jacobian and therefore enters the
      // blocks squared.
      r(2 * k) = c * (f.rows.targets(i, 0) - uv(i, 0));
      r(2 * k + 1) = c * (f.rows.targets(i, 1) - uv(i, 1));
    }
    // Only the first 2 * len rows are current; the rest may hold the previous chunk. For 300 rows
    // the chunks are 128, 128 and 44, so the last call passes 88.
    solver_detail::add_chunk(Jid, Jex, r, 2 * len, f);
  }
  solver_detail::mirror_blocks(f);
  return true;
}

// Mean per-frame unweighted RMS; +infinity when a row is behind its camera.
double candidate_error(const VezModel& model, const Eigen::VectorXd& id, const std::vector<PerspFrame>& frames) {
  // Frames count equally however many rows they have: errors of 2 and 4 pixels average to 3.
  // Frames without usable rows are left out, and with none at all the result is 0.
  double sum = 0.0;
  int32_t counted = 0;
  for (const PerspFrame& pf : frames) {
    if (!pf.f.rows.usable) continue;
    const Eigen::MatrixXd P = model.posed_vertices_at(pf.f.rows.vertices, id, pf.e);
    Eigen::MatrixXd uv, Xc;
    if (!project(pf.K, pf.R, pf.t, P, uv, Xc)) return std::numeric_limits<double>::infinity();
    const Eigen::Index n = pf.f.n();
    sum += std::sqrt((uv - pf.f.rows.targets).rowwise().squaredNorm().sum() / static_cast<double>(std::max<Eigen::Index>(n, 1)));
    ++counted;
  }
  return sum / static_cast<double>(std::max(counted, 1));
}

}  // namespace

// Each iteration refines the frame poses with the shape fixed, builds per-frame blocks, solves for
// the shared shape and then recovers the expression of each frame. The new state is measured and
// either kept or rolled back with a stronger ridge. No frames gives an empty result without a
// reason, while mismatched list lengths are refused.
IdentityResult fit_joint_persp(const VezModel& model, const std::vector<std::vector<int32_t>>& vertices,
                               const std::vector<Eigen::MatrixXd>& targets, const std::vector<CameraK>& cameras,
                               const std::vector<std::vector<double>>* weights, int32_t iterations,
                               double identity_reg, double expression_reg, int32_t pose_iterations,
                               const IdentityProgress& progress) {
  IdentityResult out;
  const size_t Fs = vertices.size();
  if (Fs == 0) return out;
  if (Fs > static_cast<size_t>(kMaxIdentityFrames)) {
    out.reason = "too-many-frames";
    return out;
  }
  if (targets.size() != Fs || cameras.size() != Fs || (weights && weights->size() != Fs)) {
    out.reason = "bad-input";
    return out;
  }
  const int32_t F = static_cast<int32_t>(Fs);
  const bool fast = fast_persp_gemm_enabled();
  std::vector<PerspFrame> frames(Fs);
  Eigen::VectorXd id = Eigen::VectorXd::Zero(NI);
  // Set-up and initial poses.
  solver_detail::parallel_for_frames(F, [&](int32_t i, int32_t) {
    PerspFrame& pf = frames[static_cast<size_t>(i)];
    pf.f = solver_detail::make_identity_frame(model, vertices[static_cast<size_t>(i)], targets[static_cast<size_t>(i)],
                                              weights ? &(*weights)[static_cast<size_t>(i)] : nullptr);
    pf.K = cameras[static_cast<size_t>(i)];
    if (fast) {
      pf.planes = true;
      pf.id_planes.from_interleaved(pf.f.slice.id);
      pf.ex_planes.from_interleaved(pf.f.slice.expr);
    }
    // An unusable frame keeps the identity rotation, zero translation and zero expression it was
    // created with.
    if (!pf.f.rows.usable) return;
    const Eigen::MatrixXd P = model.posed_vertices_from_basis(pf.f.rows.vertices, pf.f.slice, id, pf.e);
    init_pose_weak_persp(pf.K, P, pf.f.rows.targets, pf.f.raw_weights(), pf.R, pf.t);
    solve_pose(pf.K, P, pf.f.rows.targets, pf.R, pf.t, pf.f.raw_weights(), 20, 1e-6, nullptr);
  });
  // Returns false to ask for a stop. The callback gets -1 with a fraction of the work while an
  // iteration runs, and the iteration number with the best error once it ends.
  auto report = [&](int a, double c) { return !progress || progress(a, iterations, c); };
  bool go = report(-1, 0.05) && iterations > 0;
  // Multiplier on both ridges. A rejection raises it fourfold up to 1e6, and an acceptance halves
  // it down to a floor of 1, so the configured ridge is the weakest one used.
  double mu = 1.0;
  // The starting error is the first best: an iteration is kept only when it
  // is finite and not worse, so no iteration can leave the fit worse than it
  // began.
  double best = candidate_error(model, id, frames);
  // A start that cannot be measured counts as infinitely bad, so the first finite candidate is
  // accepted.
  if (!std::isfinite(best)) best = std::numeric_limits<double>::infinity();
  for (int32_t it = 0; go && it < iterations; ++it) {
    const Eigen::VectorXd saved_id = id;
    std::vector<Eigen::VectorXd> saved_e(Fs);
    std::vector<Eigen::Matrix3d> saved_R(Fs);
    std::vector<Eigen::Vector3d> saved_t(Fs);
    // Saved before the poses are refined, because a rejected iteration has to undo the pose solve
    // as well as the coefficient step.
    for (size_t i = 0; i < Fs; ++i) {
      saved_e[i] = frames[i].e;
      saved_R[i] = frames[i].R;
      saved_t[i] = frames[i].t;
    }
    solver_detail::parallel_for_frames(F, [&](int32_t i, int32_t) {
      PerspFrame& pf = frames[static_cast<size_t>(i)];
      if (!pf.f.rows.usable) return;
      const Eigen::MatrixXd P = model.posed_vertices_from_basis(pf.f.rows.vertices, pf.f.slice, id, pf.e);
      solve_pose(pf.K, P, pf.f.rows.targets, pf.R, pf.t, pf.f.raw_weights(), pose_iterations, 1e-6, nullptr);
    });
    if (!report(-1, (it + 0.5) / iterations)) break;
    std::atomic<bool> behind{false};
    solver_detail::parallel_for_frames(F, [&](int32_t i, int32_t) {
      PerspFrame& pf = frames[static_cast<size_t>(i)];
      if (!pf.f.rows.usable) {
        pf.f.zero_blocks();
        return;
      }
      // The flag only saves work. Once it is set the blocks of all frames go unused, so it does
      // not matter which frames were still computed, and relaxed ordering is enough.
      if (behind.load(std::memory_order_relaxed)) return;
      if (!frame_blocks(model, id, pf)) behind.store(true, std::memory_order_relaxed);
    });
    if (!report(-1, (it + 0.9) / iterations)) break;
    bool step_finite = true;
    // With a row behind its camera no step is built. The candidate error at these same poses then
    // comes out infinite, so the iteration is rejected and the saved state returns.
    if (!behind.load()) {
      Eigen::MatrixXd H = Eigen::MatrixXd::Zero(NI, NI);
      Eigen::VectorXd g = Eigen::VectorXd::Zero(NI);
      double trace = 0.0;
      for (const PerspFrame& pf : frames) {
        H += pf.f.H;
        g += pf.f.g_id;
        trace += pf.f.E.trace();
      }
      trace += H.trace();
      // Mean diagonal over all unknowns, shape plus the expression of every frame, so both ridges
      // scale with the data. It is taken before the blocks of unusable frames become identity,
      // which would otherwise raise it.
      const double m = trace / static_cast<double>(NI + NE * F) + 1e-12;
      const double rho_id = m * identity_reg * mu, rho_ex = m * expression_reg * mu;
      // A frame without usable rows keeps its expression, whatever the ridge.
      for (PerspFrame& pf : frames)
        if (!pf.f.rows.usable) pf.f.E.setIdentity();
      // The ridge pulls the total shape towards zero, not just this step; the expression
      // right-hand sides below do the same.
      Eigen::VectorXd gp = g - rho_id * id;
      Eigen::MatrixXd S = H;
      S.diagonal().array() += rho_id;
      // Per-frame factorisation and elimination on the workers, reductions
      // in frame order (independent of the worker count).
      std::vector<std::unique_ptr<SymFactor>> fac(Fs);
      std::vector<Eigen::VectorXd> gex(Fs), dg(Fs);
      std::vector<Eigen::MatrixXd> dS(Fs);
      solver_detail::parallel_for_frames(F, [&](int32_t fi, int32_t) {
        const size_t i = static_cast<size_t>(fi);
        Eigen::MatrixXd Ei = frames[i].f.E;
        Ei.diagonal().array() += rho_ex;
        gex[i] = frames[i].f.g_ex - rho_ex * frames[i].e;
        fac[i] = std::make_unique<SymFactor>(Ei);
        // One solve handles the coupling block and, in the extra last column, the gradient. Its
        // parts form C * inverse(E) * transpose(C) and C * inverse(E) * g, which are subtracted
        // from the shape system to remove the expression unknowns of this frame.
        Eigen::MatrixXd rhs(NE, NI + 1);
        rhs.leftCols(NI) = frames[i].f.C.transpose();
        rhs.col(NI) = gex[i];
        const Eigen::MatrixXd Y = fac[i]->solve(rhs);
        dS[i].noalias() = frames[i].f.C * Y.leftCols(NI);
        dg[i].noalias() = frames[i].f.C * Y.col(NI);
      });
      for (size_t i = 0; i < Fs; ++i) {
        S -= dS[i];
        gp -= dg[i];
      }
      Eigen::LLT<Eigen::MatrixXd> sl(S);
      const Eigen::VectorXd did =
          sl.info() == Eigen::Success ? Eigen::VectorXd(sl.solve(gp)) : Eigen::VectorXd(S.partialPivLu().solve(gp));
      step_finite = did.allFinite();
      id += did;
      // One char per frame, because workers write different entries at the same time; the packed
      // bits of a bool vector could not be written that way without a race.
      std::vector<char> fin(Fs, 1);
      solver_detail::parallel_for_frames(F, [&](int32_t fi, int32_t) {
        const size_t i = static_cast<size_t>(fi);
        // Back-substitution: with the shape step known, each frame solves for its own expression
        // step using the factor kept from the elimination, which already includes the ridge.
        const Eigen::VectorXd de = fac[i]->solve(gex[i] - frames[i].f.C.transpose() * did);
        fin[i] = de.allFinite() ? 1 : 0;
        frames[i].e += de;
      });
      for (char f : fin) step_finite = step_finite && f;
    }
    // A non-finite step is not measured. NaN stands in for its error and fails the finite test
    // below, so the step is rolled back.
    const double cand = step_finite ? candidate_error(model, id, frames) : std::numeric_limits<double>::quiet_NaN();
    const bool accept = std::isfinite(cand) && cand <= best;
    if (accept) {
      best = cand;
      // From 1, a rejection gives 4 and two acceptances bring it back to 2 and then 1. The cap is
      // reached at the tenth rejection in a row, where 4 * 262144 would exceed 1e6.
      mu = std::max(mu / 2.0, 1.0);
    } else {
      id = saved_id;
      for (size_t i = 0; i < Fs; ++i) {
        frames[i].e = saved_e[i];
        frames[i].R = saved_R[i];
        frames[i].t = saved_t[i];
      }
      mu = std::min(4.0 * mu, 1e6);
    }
    // Stores the best error so far, not the candidate, so the history never rises and a rejected
    // iteration repeats the previous value.
    out.rms_history.push_back(best);
    if (!report(it + 1, best)) break;
    const size_t h = out.rms_history.size();
    // Convergence needs an accepted iteration. A rejected one repeats the best error, and its zero
    // difference would end the fit before the stronger ridge was tried.
    if (accept && h >= 2 && std::abs(out.rms_history[h - 1] - out.rms_history[h - 2]) < 1e-4) break;
  }

  out.identity.assign(id.data(), id.data() + NI);
  out.frames.resize(Fs);
  bool finite = id.allFinite();
  for (size_t i = 0; i < Fs; ++i) {
    const PerspFrame& pf = frames[i];
    FrameResult& fr = out.frames[i];
    rotation_to_row_major(pf.R, fr.R);
    fr.t = {pf.t(0), pf.t(1), pf.t(2)};
    fr.expression.assign(pf.e.data(), pf.e.data() + NE);
    fr.joints.assign(12, 0.0);
    // A frame without rows gets its own reason but does not mark the whole result as failed,
    // unlike a non-finite frame below.
    if (!pf.f.rows.usable) {
      fr.reason = "no-rows";
      continue;
    }
    if (!pf.R.allFinite() || !pf.t.allFinite() || !pf.e.allFinite()) {
      fr.reason = "non-finite";
      finite = false;
      continue;
    }
    // A frame left with rows behind its camera is not a solved frame.
    const Eigen::MatrixXd P = model.posed_vertices_at(pf.f.rows.vertices, id, pf.e);
    Eigen::MatrixXd uv, Xc;
    // This reason stays on the frame; the shared shape is still reported, and out.reason is not
    // set by it.
    if (!project(pf.K, pf.R, pf.t, P, uv, Xc)) fr.reason = "behind-camera";
  }
  if (!finite) out.reason = "non-finite";
  return out;
}

}  // namespace kx2
