// Weak-perspective identity fit: alternate closed-form per-frame poses with
// one regularised linear solve of the identity and every frame's expression.
// The linear solve eliminates each frame's expression block; the dense joint
// system is the fallback when an elimination factorisation fails.
#include "solve/identity_fits.h"

#include "model/huge_pages.h"
#include "solve/identity_fit_frames.h"
#include "solve/rigid_pose.h"
#include "src/parallel_range.h"
#include "model/rotation.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace kx2 {

namespace {

using solver_detail::IdentityFrame;
constexpr int NI = kVezIdentity;
constexpr int NE = kVezExpression;

using BasisRows = Eigen::Map<const Eigen::MatrixXd>;

// Each frame's gradients and normal-equation blocks, and its part of the
// elimination, are computed in this many column parts: a fixed cut, so that
// the values do not depend on how many workers share the parts.
constexpr int32_t kBlockParts = 12;
constexpr int32_t kSolveParts = 8;

// Each worker's scratch, made once for the longest frame: the basis rows (3
// x rows x 636 doubles) of the frame the worker is on. A fit thus holds one
// such buffer a worker rather than the basis rows of every keyframe. A
// worker given the frame it had in the iteration before (always so with no
// more frames than workers) finds the rows still there and gathers nothing.
// Before the iterations the same buffers hold the single-precision planes
// of the Gram step (half the size of the rows), so the pages the planes
// touch are the ones the rows use next instead of fresh ones.
class WorkerScratch {
public:
  WorkerScratch(int32_t workers, size_t longest_rows)
      : doubles_(3 * longest_rows * static_cast<size_t>(NI + NE)),
        buffers_(static_cast<size_t>(workers)),
        held_(static_cast<size_t>(workers), -1) {}
  // The basis rows of frame `frame` (vertices `vertices`): id rows 3n x 253
  // then expression rows 3n x 383, column-major.
  const double* rows(const VezModel& model, int32_t worker, int32_t frame, const std::vector<int32_t>& vertices,
                     std::unique_ptr<double[]>& spare) {
    const bool own = worker >= 0 && static_cast<size_t>(worker) < buffers_.size();
    std::unique_ptr<double[]>& b = own ? buffers_[static_cast<size_t>(worker)] : spare;
    if (!b) allocate(b);
    if (own && held_[static_cast<size_t>(worker)] == frame) return b.get();
    const size_t r = 3 * vertices.size();
    model.basis_rows(vertices, b.get(), b.get() + r * NI);
    if (own) held_[static_cast<size_t>(worker)] = frame;
    return b.get();
  }
  // Buffer `worker` as room for the planes of a frame of at most the longest
  // rows (3 x rows x 636 floats); it holds no frame's rows afterwards.
  float* planes(int32_t worker) {
    std::unique_ptr<double[]>& b = buffers_[static_cast<size_t>(worker)];
    if (!b) allocate(b);
    held_[static_cast<size_t>(worker)] = -1;
    return reinterpret_cast<float*>(b.get());
  }
  int32_t workers() const { return static_cast<int32_t>(buffers_.size()); }
  // Vertices [first, first + count) of a frame's basis rows into buffer
  // `worker`, where rows() puts them; once every block is in, hold() says
  // the buffer holds that frame's rows.
  void fill_rows(const VezModel& model, int32_t worker, const std::vector<int32_t>& vertices, size_t first,
                 size_t count) {
    std::unique_ptr<double[]>& b = buffers_[static_cast<size_t>(worker)];
    if (!b) allocate(b);
    model.basis_row_block(vertices, first, count, b.get(), b.get() + 3 * vertices.size() * NI);
  }
  void hold(int32_t worker, int32_t frame) { held_[static_cast<size_t>(worker)] = frame; }

private:
  void allocate(std::unique_ptr<double[]>& b) const {
    b.reset(new double[std::max<size_t>(doubles_, 1)]);
    advise_huge_pages(b.get(), doubles_ * sizeof(double));
  }
  size_t doubles_;
  std::vector<std::unique_ptr<double[]>> buffers_;
  std::vector<int32_t> held_;  // frame whose rows each buffer holds, -1 for none
};

// Every frame's cleaned rows.
void make_frames(const VezModel& model, const std::vector<std::vector<int32_t>>& vertices,
                 const std::vector<Eigen::MatrixXd>& targets, const std::vector<std::vector<double>>* weights,
                 std::vector<IdentityFrame>& frames) {
  solver_detail::parallel_for_frames(static_cast<int32_t>(frames.size()), [&](int32_t fi, int32_t) {
    const size_t i = static_cast<size_t>(fi);
    frames[i] = solver_detail::make_identity_frame(model, vertices[i], targets[i],
                                                   weights ? &(*weights)[i] : nullptr, false);
  });
}

// The Gram matrix of every frame's weighted basis rows: it does not depend
// on the pose, so each iteration's blocks are a weighted sum of its
// coordinate blocks instead of products over every row. The planes are
// written into the workers' scratch. With fewer frames than workers frame i
// uses buffer i (the one that holds its rows in the iterations), its planes
// are written in row blocks and its Gram matrix is cut into panels that the
// workers share (the panels give the very same matrix); else each frame's
// planes go to the buffer of the worker that runs it.
void prepare_frames(const VezModel& model, std::vector<IdentityFrame>& frames, WorkerScratch& scratch) {
  constexpr Eigen::Index W3 = 3 * (NI + NE);
  const int32_t F = static_cast<int32_t>(frames.size());
  const int32_t workers = solver_detail::frame_worker_count(std::numeric_limits<int32_t>::max());
  const int parts = F < workers ? (workers + F - 1) / F : 1;
  const std::vector<Eigen::Index> cuts = solver_detail::gram_panels(W3, parts);
  const int32_t P = static_cast<int32_t>(cuts.size()) - 1;
  const bool shared = P > 1 && F <= scratch.workers();
  std::vector<float*> planes(frames.size(), nullptr);
  solver_detail::parallel_for_frames(F, [&](int32_t fi, int32_t w) {
    const size_t i = static_cast<size_t>(fi);
    IdentityFrame& f = frames[i];
    if (f.n() == 0) return;
    f.gram.resize(W3, W3);
    advise_huge_pages(f.gram.data(), static_cast<size_t>(f.gram.size()) * sizeof(float));
    if (shared) {
      // The planes and panels below, shared out over the workers.
      planes[i] = scratch.planes(fi);
      return;
    }
    float* p = scratch.planes(w);
    model.basis_columns(f.rows.vertices, f.scale.data(), true, p);
    solver_detail::stacked_gram(p, W3, f.n(), f.gram.data());
  });
  if (!shared) return;
  // Each frame's planes in row blocks: a column of the planes is one row's
  // weighted basis values, written by whichever block holds the row.
  solver_detail::parallel_for_frames(F * P, [&](int32_t task, int32_t) {
    const size_t i = static_cast<size_t>(task % F);
    const Eigen::Index b = task / F;
    if (!planes[i]) return;
    const IdentityFrame& f = frames[i];
    const Eigen::Index r0 = f.n() * b / P, r1 = f.n() * (b + 1) / P;
    if (r1 <= r0) return;
    const std::vector<int32_t> block(f.rows.vertices.begin() + r0, f.rows.vertices.begin() + r1);
    model.basis_columns(block, f.scale.data() + r0, true, planes[i] + r0 * W3);
  });
  // The Gram panels of all frames, in one share of the summed work per
  // worker: a frame's panels alone would leave workers idle whenever the
  // frames' panels outnumber the workers by less than a round.
  std::vector<double> work(frames.size(), 0.0);
  for (size_t i = 0; i < frames.size(); ++i)
    if (planes[i]) work[i] = static_cast<double>(frames[i].n());
  const std::vector<std::vector<solver_detail::GramPanel>> tasks = solver_detail::gram_tasks(W3, work, workers);
  solver_detail::parallel_for_frames(static_cast<int32_t>(tasks.size()), [&](int32_t task, int32_t) {
    for (const solver_detail::GramPanel& p : tasks[static_cast<size_t>(task)]) {
      const size_t i = static_cast<size_t>(p.matrix);
      if (planes[i]) solver_detail::stacked_gram_panel(planes[i], W3, frames[i].n(), p.c0, p.c1, frames[i].gram.data());
    }
  });
  // The planes are spent: each frame's basis rows for the iterations go
  // into its buffer now, in row blocks on every worker, rather than on one
  // thread a frame in the first iteration.
  solver_detail::parallel_for_frames(F * P, [&](int32_t task, int32_t) {
    const size_t i = static_cast<size_t>(task % F);
    const size_t b = static_cast<size_t>(task / F);
    if (!planes[i]) return;
    const std::vector<int32_t>& vertices = frames[i].rows.vertices;
    const size_t n = vertices.size(), parts = static_cast<size_t>(P);
    const size_t r0 = n * b / parts, r1 = n * (b + 1) / parts;
    if (r1 > r0) scratch.fill_rows(model, static_cast<int32_t>(i), vertices, r0, r1 - r0);
  });
  for (int32_t i = 0; i < F; ++i)
    if (planes[static_cast<size_t>(i)]) scratch.hold(i, i);
}

// The frame's residual vector under pose: per row, scale * M^T (scale *
// (target - projected template row)), stacked 3 a row. The normal-equation
// gradients are the basis rows' products with it.
Eigen::VectorXd frame_residual(const VezModel& model, const BasisRows& id_rows, const BasisRows& expr_rows,
                               const IdentityFrame& f, const WeakPerspResult& pose) {
  static const Eigen::VectorXd zero_id;
  const Eigen::Index n = f.n();
  const Eigen::MatrixXd X0 =
      model.posed_vertices_from_basis(f.rows.vertices, id_rows, expr_rows, zero_id, Eigen::VectorXd());
  const Eigen::Matrix<double, 2, 3> M = pose.s * pose.R.topRows<2>();
  Eigen::VectorXd u(3 * n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double c = f.scale(i);
    const Eigen::Vector2d pred = M * X0.row(i).transpose() + pose.t;
    const Eigen::Vector2d r = c * (f.rows.targets.row(i).transpose() - pred);
    u.segment<3>(3 * i) = c * (M.transpose() * r);
  }
  return u;
}

// Columns [part / parts) of H, C, E = sum_i scale_i^2 B_i^T M^T M B_i (from
// the frame's Gram matrix) and the same share of the gradients' entries
// (from the basis rows). Every entry of the blocks is summed over the
// coordinate blocks in one order, whatever the cut.
void frame_block_part(const BasisRows& id_rows, const BasisRows& expr_rows, const Eigen::VectorXd& u,
                      IdentityFrame& f, const WeakPerspResult& pose, int32_t part, int32_t parts) {
  const auto cut = [&](Eigen::Index size, Eigen::Index& c0, Eigen::Index& w) {
    c0 = size * part / parts;
    w = size * (part + 1) / parts - c0;
  };
  Eigen::Index i0, iw, e0, ew;
  cut(NI, i0, iw);
  cut(NE, e0, ew);
  if (iw > 0) f.g_id.segment(i0, iw).noalias() = id_rows.middleCols(i0, iw).transpose() * u;
  if (ew > 0) f.g_ex.segment(e0, ew).noalias() = expr_rows.middleCols(e0, ew).transpose() * u;
  const Eigen::Matrix<double, 2, 3> M = pose.s * pose.R.topRows<2>();
  const Eigen::Matrix3d MM = M.transpose() * M;
  constexpr Eigen::Index W = NI + NE;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b) {
      if (MM(a, b) == 0.0) continue;
      const auto block = f.gram.block(a * W, b * W, W, W);
      if (iw > 0) f.H.middleCols(i0, iw) += MM(a, b) * block.block(0, i0, NI, iw).cast<double>();
      if (ew > 0) {
        f.C.middleCols(e0, ew) += MM(a, b) * block.block(0, NI + e0, NI, ew).cast<double>();
        f.E.middleCols(e0, ew) += MM(a, b) * block.block(NI, NI + e0, NE, ew).cast<double>();
      }
    }
}

// Solve by eliminating each frame's expression block. False when one of the
// factorisations fails (the caller then uses the dense system). With E_i =
// L L^T, frame i takes C_i E_i^-1 C_i^T = Z^T Z and C_i E_i^-1 g_ex = Z^T z off
// the identity system, where [Z z] = L^-1 [C_i^T g_ex]. Each frame's solve
// and product are cut into column parts that the workers share; the cut is
// fixed and the reductions run in frame order, so the worker count cannot
// change them.
bool solve_eliminated(std::vector<IdentityFrame>& frames, double rho_id, double rho_ex, Eigen::VectorXd& id,
                      std::vector<Eigen::VectorXd>& ex) {
  constexpr int32_t parts = kSolveParts;
  const size_t F = frames.size();
  const int32_t Fi = static_cast<int32_t>(F);
  std::vector<Eigen::LLT<Eigen::MatrixXd>> fac(F);
  std::vector<Eigen::MatrixXd> Y(F), dSg(F);
  std::vector<char> ok(F, 0);
  solver_detail::parallel_for_frames(Fi, [&](int32_t fi, int32_t) {
    const size_t i = static_cast<size_t>(fi);
    Eigen::MatrixXd Ei = frames[i].E;
    Ei.diagonal().array() += rho_ex;
    fac[i].compute(Ei);
    if (fac[i].info() != Eigen::Success) return;
    Y[i].resize(NE, NI + 1);
    Y[i].leftCols(NI) = frames[i].C.transpose();
    Y[i].col(NI) = frames[i].g_ex;
    dSg[i].resize(NI + 1, NI + 1);
    ok[i] = 1;
  });
  for (size_t i = 0; i < F; ++i)
    if (!ok[i]) return false;
  // Column c of Y depends on column c of the right-hand side alone.
  const auto each_part = [&](const std::function<void(size_t, Eigen::Index, Eigen::Index)>& fn) {
    hostweave::ParallelRange(Fi * parts, 1, [&](int t0, int t1) {
      for (int task = t0; task < t1; ++task) {
        const Eigen::Index b = task / Fi, c0 = (NI + 1) * b / parts, c1 = (NI + 1) * (b + 1) / parts;
        if (c1 > c0) fn(static_cast<size_t>(task % Fi), c0, c1 - c0);
      }
    });
  };
  each_part([&](size_t i, Eigen::Index c0, Eigen::Index w) { fac[i].matrixL().solveInPlace(Y[i].middleCols(c0, w)); });
  each_part([&](size_t i, Eigen::Index c0, Eigen::Index w) {
    dSg[i].middleCols(c0, w).noalias() = Y[i].transpose() * Y[i].middleCols(c0, w);
  });
  Eigen::MatrixXd S = Eigen::MatrixXd::Zero(NI, NI);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(NI);
  for (const IdentityFrame& f : frames) {
    S += f.H;
    g += f.g_id;
  }
  S.diagonal().array() += rho_id;
  for (size_t i = 0; i < F; ++i) {
    S -= dSg[i].topLeftCorner(NI, NI);
    g -= dSg[i].col(NI).head(NI);
  }
  Eigen::LLT<Eigen::MatrixXd> sf(S);
  if (sf.info() != Eigen::Success) return false;
  id = sf.solve(g);
  ex.resize(F);
  solver_detail::parallel_for_frames(Fi, [&](int32_t fi, int32_t) {
    const size_t i = static_cast<size_t>(fi);
    ex[i] = fac[i].solve(frames[i].g_ex - frames[i].C.transpose() * id);
  });
  return true;
}

void solve_dense(const std::vector<IdentityFrame>& frames, double rho_id, double rho_ex, Eigen::VectorXd& id,
                 std::vector<Eigen::VectorXd>& ex) {
  const Eigen::Index F = static_cast<Eigen::Index>(frames.size());
  const Eigen::Index N = NI + NE * F;
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(N, N);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(N);
  for (Eigen::Index i = 0; i < F; ++i) {
    const IdentityFrame& f = frames[static_cast<size_t>(i)];
    const Eigen::Index e = NI + NE * i;
    A.topLeftCorner(NI, NI) += f.H;
    b.head(NI) += f.g_id;
    A.block(e, e, NE, NE) += f.E;
    A.block(0, e, NI, NE) += f.C;
    A.block(e, 0, NE, NI) += f.C.transpose();
    b.segment(e, NE) += f.g_ex;
  }
  A.diagonal().head(NI).array() += rho_id;
  A.diagonal().tail(N - NI).array() += rho_ex;
  Eigen::LLT<Eigen::MatrixXd> llt(A);
  const Eigen::VectorXd x = llt.info() == Eigen::Success ? Eigen::VectorXd(llt.solve(b))
                                                          : Eigen::VectorXd(A.partialPivLu().solve(b));
  id = x.head(NI);
  ex.resize(static_cast<size_t>(F));
  for (Eigen::Index i = 0; i < F; ++i) ex[static_cast<size_t>(i)] = x.segment(NI + NE * i, NE);
}

}  // namespace

IdentityResult fit_joint_weak_persp(const VezModel& model, const std::vector<std::vector<int32_t>>& vertices,
                                    const std::vector<Eigen::MatrixXd>& targets,
                                    const std::vector<std::vector<double>>* weights, int32_t iterations,
                                    double identity_reg, double expression_reg, const CameraK* camera,
                                    const IdentityProgress& progress) {
  IdentityResult out;
  const size_t Fs = vertices.size();
  if (Fs == 0) return out;
  if (Fs > static_cast<size_t>(kMaxIdentityFrames)) {
    out.reason = "too-many-frames";
    return out;
  }
  if (targets.size() != Fs || (weights && weights->size() != Fs)) {
    out.reason = "bad-input";
    return out;
  }
  const int32_t F = static_cast<int32_t>(Fs);
  std::vector<IdentityFrame> frames(Fs);
  make_frames(model, vertices, targets, weights, frames);
  size_t longest = 0;
  for (const IdentityFrame& f : frames) longest = std::max(longest, static_cast<size_t>(f.n()));
  WorkerScratch scratch(solver_detail::frame_worker_count(F), longest);
  prepare_frames(model, frames, scratch);
  Eigen::VectorXd id = Eigen::VectorXd::Zero(NI);
  std::vector<Eigen::VectorXd> ex(Fs, Eigen::VectorXd::Zero(NE));
  std::vector<WeakPerspResult> pose(Fs);
  for (WeakPerspResult& p : pose) {
    p.s = 1.0;
    p.R = Eigen::Matrix3d::Identity();
    p.t.setZero();
  }
  const bool force_dense = solver_detail::weak_identity_dense_solve();
  const int32_t all_workers = solver_detail::frame_worker_count(std::numeric_limits<int32_t>::max());
  const int32_t error_parts = F < all_workers ? (all_workers + F - 1) / F : 1;
  // Frame i's rows stay in buffer i, for the column parts to read, only
  // with no more frames than buffers; else the frame's worker runs its parts.
  const bool shared_parts = F <= scratch.workers();
  for (int32_t it = 0; it < iterations; ++it) {
    // Per frame: its pose under the current shape, then its normal-equation
    // blocks under that pose (the sums below run in frame order, so the
    // result does not depend on the worker count). The frame's basis rows
    // are gathered into the worker's scratch each time. Each frame's
    // gradients and blocks are computed in column parts, shared over every
    // worker when the frames' buffers keep their rows.
    std::vector<Eigen::VectorXd> residual(Fs);
    std::vector<const double*> frame_rows(Fs, nullptr);
    solver_detail::parallel_for_frames(F, [&](int32_t i, int32_t w) {
      IdentityFrame& f = frames[static_cast<size_t>(i)];
      f.zero_blocks();
      if (!f.rows.usable) return;
      std::unique_ptr<double[]> spare;
      const double* rows = scratch.rows(model, w, i, f.rows.vertices, spare);
      const Eigen::Index r = 3 * f.n();
      const BasisRows id_rows(rows, r, NI), expr_rows(rows + r * NI, r, NE);
      const Eigen::MatrixXd P =
          model.posed_vertices_from_basis(f.rows.vertices, id_rows, expr_rows, id, ex[static_cast<size_t>(i)]);
      pose[static_cast<size_t>(i)] = weak_persp_fit(P, f.rows.targets, f.raw_weights());
      if (f.n() == 0) return;
      residual[static_cast<size_t>(i)] = frame_residual(model, id_rows, expr_rows, f, pose[static_cast<size_t>(i)]);
      if (shared_parts && !spare) {
        frame_rows[static_cast<size_t>(i)] = rows;  // the parts below
        return;
      }
      for (int32_t part = 0; part < kBlockParts; ++part)
        frame_block_part(id_rows, expr_rows, residual[static_cast<size_t>(i)], f, pose[static_cast<size_t>(i)], part,
                         kBlockParts);
    });
    if (shared_parts) {
      hostweave::ParallelRange(F * kBlockParts, 1, [&](int t0, int t1) {
        for (int32_t task = t0; task < t1; ++task) {
          const size_t i = static_cast<size_t>(task % F);
          IdentityFrame& f = frames[i];
          const double* rows = frame_rows[i];
          if (!f.rows.usable || f.n() == 0 || rows == nullptr) continue;
          const Eigen::Index r = 3 * f.n();
          const BasisRows id_rows(rows, r, NI), expr_rows(rows + r * NI, r, NE);
          frame_block_part(id_rows, expr_rows, residual[i], f, pose[i], task / F, kBlockParts);
        }
      });
    }
    double trace = 0.0;
    for (const IdentityFrame& f : frames) trace += f.H.trace() + f.E.trace();
    const double m = trace / static_cast<double>(NI + NE * F) + 1e-12;
    // A frame without usable rows keeps a zero expression, whatever the
    // regularisation (its block would otherwise be singular at zero ridge).
    for (IdentityFrame& f : frames)
      if (!f.rows.usable) f.E.setIdentity();
    Eigen::VectorXd new_id;
    std::vector<Eigen::VectorXd> new_ex;
    bool solved = false;
    if (!force_dense || F > kMaxDenseIdentityFrames) {
      solved = solve_eliminated(frames, identity_reg * m, expression_reg * m, new_id, new_ex);
    }
    if (!solved) {
      if (F <= kMaxDenseIdentityFrames) {
        solve_dense(frames, identity_reg * m, expression_reg * m, new_id, new_ex);
        solved = true;
      } else {
        out.reason = "singular";
      }
    }
    bool finite = solved && new_id.allFinite();
    for (const Eigen::VectorXd& v : new_ex) finite = finite && v.allFinite();
    if (!finite) {
      // Keep the last finite shape and say why the fit stopped.
      if (!out.reason) out.reason = "non-finite";
      break;
    }
    id = new_id;
    ex = new_ex;
    // Error of the new shape under the poses of this iteration. A posed row
    // depends on no other, so with fewer frames than workers each frame's
    // rows are posed in row blocks on every worker; each frame's error is
    // then summed in row order and the frames' in frame order.
    std::vector<Eigen::MatrixXd> posed(Fs);
    for (size_t i = 0; i < Fs; ++i)
      if (frames[i].rows.usable) posed[i].resize(frames[i].n(), 3);
    solver_detail::parallel_for_frames(F * error_parts, [&](int32_t task, int32_t) {
      const size_t i = static_cast<size_t>(task % F);
      const Eigen::Index b = task / F;
      const IdentityFrame& f = frames[i];
      if (!f.rows.usable) return;
      const Eigen::Index r0 = f.n() * b / error_parts, r1 = f.n() * (b + 1) / error_parts;
      if (r1 <= r0) return;
      if (error_parts == 1) {
        posed[i] = model.posed_vertices_at(f.rows.vertices, id, ex[i]);
        return;
      }
      const std::vector<int32_t> block(f.rows.vertices.begin() + r0, f.rows.vertices.begin() + r1);
      posed[i].middleRows(r0, r1 - r0) = model.posed_vertices_at(block, id, ex[i]);
    });
    std::vector<double> frame_rms(Fs, 0.0);
    for (size_t i = 0; i < Fs; ++i) {
      const IdentityFrame& f = frames[i];
      if (!f.rows.usable) continue;
      const Eigen::MatrixXd& P = posed[i];
      const Eigen::Matrix<double, 2, 3> M = pose[i].s * pose[i].R.topRows<2>();
      double e2 = 0.0;
      for (Eigen::Index k = 0; k < f.n(); ++k)
        e2 += (f.rows.targets.row(k).transpose() - (M * P.row(k).transpose() + pose[i].t)).squaredNorm();
      frame_rms[i] = std::sqrt(e2 / static_cast<double>(std::max<Eigen::Index>(f.n(), 1)));
    }
    double sum = 0.0;
    int32_t counted = 0;
    for (size_t i = 0; i < Fs; ++i) {
      if (!frames[i].rows.usable) continue;
      sum += frame_rms[i];
      ++counted;
    }
    const double err = sum / static_cast<double>(std::max(counted, 1));
    out.rms_history.push_back(err);
    if (progress && !progress(it + 1, iterations, err)) break;
  }

  out.identity.assign(id.data(), id.data() + NI);
  out.frames.resize(Fs);
  solver_detail::parallel_for_frames(F, [&](int32_t fi, int32_t) {
    const size_t i = static_cast<size_t>(fi);
    FrameResult& fr = out.frames[i];
    const IdentityFrame& f = frames[i];
    if (camera && f.rows.usable) {
      const Eigen::MatrixXd P = model.posed_vertices_at(f.rows.vertices, id, ex[i]);
      Eigen::Matrix3d R;
      Eigen::Vector3d t;
      init_pose_weak_persp(*camera, P, f.rows.targets, f.raw_weights(), R, t);
      rotation_to_row_major(R, fr.R);
      fr.t = {t(0), t(1), t(2)};
    } else {
      rotation_to_row_major(pose[i].R, fr.R);
      fr.t = {pose[i].t(0), pose[i].t(1), pose[i].s};
    }
    fr.expression.assign(ex[i].data(), ex[i].data() + NE);
    fr.joints.assign(12, 0.0);
    if (!f.rows.usable) fr.reason = "no-rows";
  });
  return out;
}

}  // namespace kx2
