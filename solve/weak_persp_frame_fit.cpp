// Weak-perspective frame fit: closed-form pose, one damped Gauss-Newton
// expression step from precomputed Gram blocks, and a few joint steps per
// outer iteration.
#include "model/huge_pages.h"
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "solve/rigid_pose.h"
#include "model/rotation.h"
#include "solve/solver_detail.h"
#include "solve/solver_profile.h"

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

namespace kx2 {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the time since t0 and moves t0 to now, so that back-to-back calls charge adjoining
// stages with no gap or overlap between them.
int64_t ns_since(Clock::time_point& t0) {
  const Clock::time_point t1 = Clock::now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  t0 = t1;
  return ns;
}

// Bind rows = identity-only shape + expression offsets for e.
void build_bind_rows(const VezModel& model, const std::vector<int32_t>& vertices, const Eigen::MatrixXd& id_shape,
                     const Eigen::VectorXd& e, Eigen::MatrixXd& bind, VezModel::MatX3f& bind_f) {
  bind = id_shape;
  // A zero expression adds nothing, so the offset pass is skipped and the rows stay equal to
  // id_shape.
  if (e.squaredNorm() > 0.0) model.add_expression_offsets(vertices, e, bind);
  // Skinning reads the float copy; the joint Jacobian reads the double rows, so both must be
  // refreshed together.
  bind_f = bind.cast<float>();
}

// A buffer kept per thread from fit to fit, so that each fit reuses the
// pages of the one before. It is never cleared: its users write every value
// they read (basis_columns the planes, stacked_gram the whole Gram matrix).
struct ScratchFloats {
  std::unique_ptr<float[]> data;
  size_t size = 0;
};

// Grown to whole MiB and an eighth more than asked: the planes of a
// worker's next frames, a few rows longer or shorter, then fit in the pages
// already touched instead of in a fresh buffer each time a frame is longer.
float* grown(ScratchFloats& v, size_t n) {
  // The returned pointer stays valid until a larger request replaces this buffer; the old contents
  // are not carried over.
  if (v.size < n) {
    constexpr size_t kStep = (size_t(1) << 20) / sizeof(float);
    // With 262144 floats to a MiB, a request for 1000000 floats becomes 1125000 with the extra
    // eighth, then rounds up to 1310720, or 5 MiB.
    const size_t room = (n + n / 8 + kStep - 1) / kStep * kStep;
    // The old block is released before the new one is allocated, so the two are never held at
    // once.
    v.data.reset();
    v.data.reset(new float[room]);  // uninitialised: the first touch is the caller's write
    v.size = room;
    advise_huge_pages(v.data.get(), room * sizeof(float));
  }
  return v.data.get();
}

// The stacked expression planes and their Gram matrix.
struct GramScratch {
  ScratchFloats planes;
  ScratchFloats gram;
};

bool matrix_finite(const Eigen::MatrixXd& m) { return m.allFinite(); }

}  // namespace

// Fills G[a][b] = W_a^T W_b. The three inputs must share one shape. Only six of the nine products
// are computed: three symmetric ones by rank update and three above the block diagonal; the rest
// are transposes.
void solver_detail::expression_gram_blocks(const Eigen::MatrixXd (&W)[3], Eigen::MatrixXd (&G)[3][3]) {
  const Eigen::Index K = W[0].cols();
  for (int a = 0; a < 3; ++a) {
    // Diagonal blocks are symmetric: a rank update fills half, then mirror.
    G[a][a].setZero(K, K);
    G[a][a].selfadjointView<Eigen::Lower>().rankUpdate(W[a].transpose());
    G[a][a].triangularView<Eigen::StrictlyUpper>() = G[a][a].transpose();
    for (int b = a + 1; b < 3; ++b) {
      G[a][b].resize(K, K);
      G[a][b].noalias() = W[a].transpose() * W[b];
    }
  }
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < a; ++b) G[a][b] = G[b][a].transpose();
}

// The whole matrix is the single panel [0, rows), which leaves no part below the diagonal block.
void solver_detail::stacked_gram(const float* planes, Eigen::Index rows, Eigen::Index n, float* gram) {
  stacked_gram_panel(planes, rows, n, 0, rows, gram);
}

std::vector<Eigen::Index> solver_detail::gram_panels(Eigen::Index rows, int parts) {
  std::vector<Eigen::Index> cuts{0};
  // With one matrix each task is one panel, so the panel ends form a rising list from 0 to rows.
  // Small matrices may yield fewer panels than asked for.
  for (const std::vector<GramPanel>& task : gram_tasks(rows, {1.0}, parts)) cuts.push_back(task.back().c1);
  return cuts;
}

// Treats the lower triangles of all matrices as one line of work and cuts it into at most `parts`
// nearly equal shares. A task may therefore hold the tail of one matrix, some whole ones and the
// head of another. If no work is positive, no cut is made and one task takes everything.
std::vector<std::vector<solver_detail::GramPanel>> solver_detail::gram_tasks(Eigen::Index rows,
                                                                             const std::vector<double>& work,
                                                                             int parts) {
  constexpr Eigen::Index kStep = 24;
  const int32_t count = static_cast<int32_t>(work.size());
  double total = 0.0;
  for (double w : work) total += std::max(w, 0.0);
  // Where each task starts, as (matrix, column), in order; (count, 0) is the end.
  std::vector<std::pair<int32_t, Eigen::Index>> starts{{0, 0}};
  double before = 0.0;
  int32_t i = 0;
  for (int k = 1; k < parts && total > 0.0; ++k) {
    const double at = total * k / parts;
    // Passes every matrix that ends at or before the cut. The one it stops at has positive work,
    // which keeps the division below valid.
    while (i < count && before + std::max(work[static_cast<size_t>(i)], 0.0) <= at)
      before += std::max(work[static_cast<size_t>(i++)], 0.0);
    if (i == count) break;
    // Columns [0, c) hold the share 1 - (1 - c / rows)^2 of a triangle.
    const double share = (at - before) / work[static_cast<size_t>(i)];
    // The first columns of a lower triangle are the longest, so equal work means unequal widths.
    // For 1149 rows cut in half, c = 1149 * (1 - sqrt(0.5)) = 336.5, which the next line rounds to
    // 336: the panels are [0, 336) and [336, 1149).
    const double c = static_cast<double>(rows) * (1.0 - std::sqrt(std::max(0.0, 1.0 - share)));
    const Eigen::Index cut = std::min(rows, (static_cast<Eigen::Index>(c) + kStep / 2) / kStep * kStep);
    // A cut rounded to the end of a matrix becomes column 0 of the next one, so each boundary has
    // a single form and the comparison below can detect repeats.
    const std::pair<int32_t, Eigen::Index> start =
        cut < rows ? std::make_pair(i, cut) : std::make_pair(i + 1, Eigen::Index(0));
    // Pairs compare by matrix, then column. Keeping the starts strictly rising drops cuts that
    // rounding made equal.
    if (start > starts.back()) starts.push_back(start);
  }
  starts.emplace_back(count, 0);
  std::vector<std::vector<GramPanel>> tasks;
  for (size_t t = 0; t + 1 < starts.size(); ++t) {
    std::vector<GramPanel> task;
    for (int32_t m = starts[t].first; m <= starts[t + 1].first && m < count; ++m) {
      const Eigen::Index c0 = m == starts[t].first ? starts[t].second : 0;
      const Eigen::Index c1 = m == starts[t + 1].first ? starts[t + 1].second : rows;
      // A task ending at column 0 of a matrix takes nothing from it, and that empty range is
      // dropped here.
      if (c1 > c0) task.push_back(GramPanel{m, c0, c1});
    }
    if (!task.empty()) tasks.push_back(std::move(task));
  }
  return tasks;
}

// Writes exactly the entries of planes * planes^T whose smaller index lies in [c0, c1): the
// columns from the diagonal down, then their mirror image. Panels with disjoint column ranges thus
// write disjoint entries and can run at the same time on one gram buffer. With 6 rows and the
// panel [2, 4), entry (5, 3) and its mirror (3, 5) belong to it, but (5, 4) does not.
void solver_detail::stacked_gram_panel(const float* planes, Eigen::Index rows, Eigen::Index n, Eigen::Index c0,
                                       Eigen::Index c1, float* gram) {
  const Eigen::Map<const Eigen::MatrixXf> S(planes, rows, n);
  Eigen::Map<Eigen::MatrixXf> G(gram, rows, rows);
  const Eigen::Index w = c1 - c0, below = rows - c1;
  if (w <= 0) return;
  auto diag = G.block(c0, c0, w, w);
  // The rank update adds to what is there, and the buffer may be uninitialised or hold an earlier
  // fit's values.
  diag.setZero();
  diag.selfadjointView<Eigen::Lower>().rankUpdate(S.middleRows(c0, w));
  if (below > 0) G.block(c1, c0, below, w).noalias() = S.bottomRows(below) * S.middleRows(c0, w).transpose();
  // Only entries strictly above the diagonal are assigned, so the lower entries being read stay
  // unchanged during the copy.
  G.block(c0, c0, w, rows - c0).triangularView<Eigen::StrictlyUpper>() = G.block(c0, c0, rows - c0, w).transpose();
}

// Each outer iteration fits the pose to the current shape, takes one expression step under that
// pose, then refines joints and, with the pivot, rotation. Later stages use what earlier ones just
// wrote, so their order matters. Every exit goes through write(), so a result with a reason set
// still carries full-sized arrays; callers must test reason before using them.
FrameResult fit_expr_pose_joints(const VezModel& model, const std::vector<int32_t>& vertices_in,
                                 const Eigen::MatrixXd& targets_in, const std::vector<double>& identity,
                                 const SolverConfig& config, const std::vector<double>* weights_in,
                                 const Eigen::MatrixXd* initial_joints, const Eigen::Matrix3d* reference_rotation,
                                 const std::vector<bool>* pose_rows_in,
                                 const std::vector<double>* initial_expression,
                                 const Eigen::Matrix3d* fixed_rotation) {
  constexpr int NE = kVezExpression;
  FrameResult out;
  Eigen::VectorXd e = Eigen::VectorXd::Zero(NE);
  // A starting expression of the wrong size is ignored and the fit starts from zero; the joints
  // below are treated alike.
  if (initial_expression && initial_expression->size() == static_cast<size_t>(NE))
    e = Eigen::Map<const Eigen::VectorXd>(initial_expression->data(), NE);
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(kVezJoints, 3);
  if (initial_joints && initial_joints->rows() == kVezJoints && initial_joints->cols() == 3) J = *initial_joints;
  Eigen::Matrix3d R = fixed_rotation ? *fixed_rotation : Eigen::Matrix3d::Identity();
  double s = 1.0;
  Eigen::Vector2d t(0.0, 0.0);
  // Captures by reference, so it stores the state at the moment of the call. The third entry of t
  // is the scale, not a depth.
  auto write = [&]() {
    rotation_to_row_major(R, out.R);
    out.t = {t(0), t(1), s};
    out.expression.assign(e.data(), e.data() + NE);
    out.joints.resize(12);
    for (int j = 0; j < kVezJoints; ++j)
      for (int c = 0; c < 3; ++c) out.joints[static_cast<size_t>(3 * j + c)] = J(j, c);
  };

  // Unusable input is reported, never fitted.
  if (identity.size() != static_cast<size_t>(kVezIdentity) || !solver_detail::all_finite(identity)) {
    write();
    out.reason = "bad-identity";
    return out;
  }
  const solver_detail::CleanRows rows = solver_detail::clean_rows(
      vertices_in, targets_in, weights_in, pose_rows_in, static_cast<int32_t>(model.template_verts.rows()));
  if (!rows.usable) {
    write();
    out.reason = "no-rows";
    return out;
  }
  const std::vector<int32_t>& vertices = rows.vertices;
  const Eigen::MatrixXd& Q = rows.targets;
  const Eigen::Index n = static_cast<Eigen::Index>(vertices.size());
  const bool have_w = weights_in != nullptr;
  Eigen::VectorXd wn = Eigen::VectorXd::Ones(n);
  // Dividing by the mean makes the fit depend on relative weights: 1 and 3 become 0.5 and 1.5. The
  // small term avoids 0 / 0 when all weights are zero.
  if (have_w) wn = rows.weights / (rows.weights.mean() + 1e-12);
  // Roots are used because each least-squares product takes two weighted factors, which together
  // restore the full weight.
  const Eigen::VectorXd sw = wn.cwiseSqrt();
  const Eigen::VectorXd* wpose = have_w ? &wn : nullptr;

  std::vector<int32_t> free_joints;
  for (int32_t j : config.free_joints)
    if (j >= 0 && j < kVezJoints) free_joints.push_back(j);
  const bool joint1 = std::find(free_joints.begin(), free_joints.end(), 1) != free_joints.end();
  // The pivot adds a global rotation about joint 1 to the joint stage. It needs that joint to be
  // free and the rotation not to be fixed by the caller.
  const bool pivot = config.neck_pivot && joint1 && !fixed_rotation;
  const int nJ = static_cast<int>(free_joints.size());
  // Three unknowns a joint plus three for the pivot: free joints 1, 2 and 3 with the pivot give
  // 12.
  const int U = 3 * nJ + (pivot ? 3 : 0);

  std::vector<int32_t> active;
  // A repeated index would duplicate a row and column of H and apply two steps to one coefficient,
  // so duplicates are dropped along with out-of-range indices.
  for (int32_t k : config.active_expr)
    if (k >= 0 && k < NE && std::find(active.begin(), active.end(), k) == active.end()) active.push_back(k);
  if (active.empty()) {
    active.resize(NE);
    for (int k = 0; k < NE; ++k) active[static_cast<size_t>(k)] = k;
  }
  const Eigen::Index L = static_cast<Eigen::Index>(active.size());
  const bool use_prior = config.expr_prior_weight > 0.0 && config.expr_prior &&
                         config.expr_prior->size() == static_cast<size_t>(NE);

  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), kVezIdentity);
  const Eigen::MatrixXf jb = model.joint_positions_bind(id.cast<float>());
  // The pivot centre in bind space. It depends on identity alone, which is constant here, so it is
  // computed once.
  const Eigen::Vector3d p = jb.row(1).transpose().cast<double>();
  solver_profile_add_call(n);

  Clock::time_point tc = Clock::now();
  const Eigen::MatrixXd id_shape = model.posed_vertices_at(vertices, id, Eigen::VectorXd());
  Eigen::MatrixXd bind;
  VezModel::MatX3f bind_f;
  build_bind_rows(model, vertices, id_shape, e, bind, bind_f);
  solver_profile_add_ns(kStageBindRows, ns_since(tc));

  // Weighted expression planes, single precision, one column per row: as a
  // 3 NE x n matrix (S) their Gram matrix holds the nine blocks W_a^T W_b of
  // the planes W_a = sqrt(w) B_a; as NE x 3n (column 3i + a) they turn the
  // per-row 3-vectors into the gradient in one product.
  thread_local GramScratch scratch;
  const Eigen::Index K3 = 3 * NE;
  float* planes = grown(scratch.planes, static_cast<size_t>(K3 * n));
  model.basis_columns(vertices, sw.data(), false, planes);
  const Eigen::Map<const Eigen::MatrixXf> Wcols(planes, NE, 3 * n);
  solver_profile_add_ns(kStageExprBuild, ns_since(tc));
  // The Gram matrix needs its own buffer because the planes are read again in every iteration for
  // the gradient.
  float* gram = grown(scratch.gram, static_cast<size_t>(K3 * K3));
  // Neither the basis nor the weights change during the fit, so this product is made once;
  // iterations only rescale and sum its blocks.
  solver_detail::stacked_gram(planes, K3, n, gram);
  const Eigen::Map<const Eigen::MatrixXf> G(gram, K3, K3);
  solver_profile_add_ns(kStageExprGram, ns_since(tc));

  // Pose-row selection: identity-only shape of the chosen rows.
  std::vector<int32_t> sel_v;
  Eigen::MatrixXd sel_Q;
  Eigen::VectorXd sel_w;
  VezModel::MatX3f sel_bind_f;
  const bool use_sel = !rows.pose.empty();
  if (use_sel) {
    std::vector<Eigen::Index> idx;
    for (Eigen::Index i = 0; i < n; ++i)
      if (rows.pose[static_cast<size_t>(i)]) idx.push_back(i);
    const Eigen::Index m = static_cast<Eigen::Index>(idx.size());
    sel_v.resize(idx.size());
    sel_Q.resize(m, 2);
    sel_w.resize(m);
    sel_bind_f.resize(m, 3);
    for (Eigen::Index k = 0; k < m; ++k) {
      const Eigen::Index i = idx[static_cast<size_t>(k)];
      sel_v[static_cast<size_t>(k)] = vertices[static_cast<size_t>(i)];
      sel_Q.row(k) = Q.row(i);
      sel_w(k) = wn(i);
      // These rows are not rebuilt in the loop: a pose fitted to selected rows follows the joints
      // but not the expression.
      sel_bind_f.row(k) = id_shape.row(i).cast<float>();
    }
  }
  tc = Clock::now();

  // With no iterations the starting values are returned, rms stays empty and weighted_rms_px keeps
  // its negative default.
  if (config.iterations <= 0) {
    write();
    return out;
  }

  const Eigen::Vector3d zero3 = Eigen::Vector3d::Zero();
  Eigen::MatrixXd H(L, L);
  Eigen::VectorXd g(L);
  for (int it = 0; it < config.iterations; ++it) {
    solver_profile_add_iter();
    // 1. skin
    tc = Clock::now();
    Eigen::MatrixXd X = model.articulated_from_bind_rows(bind_f, jb, J, zero3, vertices);
    Eigen::MatrixXd Xsel;
    if (use_sel) Xsel = model.articulated_from_bind_rows(sel_bind_f, jb, J, zero3, sel_v);
    solver_profile_add_ns(kStageArtic, ns_since(tc));
    // 2. pose
    {
      const Eigen::MatrixXd& PP = use_sel ? Xsel : X;
      const Eigen::MatrixXd& QQ = use_sel ? sel_Q : Q;
      const Eigen::VectorXd* ww = use_sel ? (have_w ? &sel_w : nullptr) : wpose;
      // If the selection holds no rows, the previous pose is kept.
      if (PP.rows() > 0) {
        // After the first iteration the pivot case leaves rotation to the joint stage, and a full
        // pose fit here would overwrite that result. Only scale and translation are then refitted,
        // as they are throughout with a fixed rotation.
        const WeakPerspResult wp = (fixed_rotation || (pivot && it >= 1)) ? weak_persp_st_fixed_R(PP, QQ, R, ww)
                                                                          : weak_persp_fit(PP, QQ, ww);
        s = wp.s;
        R = wp.R;
        t = wp.t;
      }
    }
    solver_profile_add_ns(kStagePose, ns_since(tc));
    // 3. residuals and per-row 3-vectors
    const Eigen::Matrix<double, 2, 3> P = R.topRows<2>();
    Eigen::VectorXf q(3 * n);
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Vector2d pr = s * (P * X.row(i).transpose()) + t;
      const Eigen::Vector2d r = Q.row(i).transpose() - pr;
      // Carries the 2-D residual back to model axes. One root weight enters here and the other
      // through the planes; the scale s is applied to the gradient later.
      q.segment<3>(3 * i) = (sw(i) * (P.transpose() * r)).cast<float>();
    }
    Eigen::VectorXd eL(L), priorL(L);
    for (Eigen::Index k = 0; k < L; ++k) {
      eL(k) = e(active[static_cast<size_t>(k)]);
      priorL(k) = use_prior ? (*config.expr_prior)[static_cast<size_t>(active[static_cast<size_t>(k)])] : 0.0;
    }
    solver_profile_add_ns(kStageExprBuild, ns_since(tc));
    // 4. normal equations from the Gram blocks
    {
      // The Jacobian of a row is s * P * B, so H is the sum of s^2 * C(a, b) times Gram block (a,
      // b). For an identity rotation C is diag(1, 1, 0), and two of the nine blocks are added.
      const Eigen::Matrix3d C = P.transpose() * P;
      Eigen::MatrixXd Hfull = Eigen::MatrixXd::Zero(NE, NE);
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
          if (C(a, b) != 0.0) Hfull += (s * s * C(a, b)) * G.block(a * NE, b * NE, NE, NE).cast<double>();
      const Eigen::VectorXf gf = Wcols * q;
      Eigen::VectorXd gfull = s * gf.cast<double>();
      if (L == NE) {
        // With all coefficients active the order is already right, so swapping avoids a copy;
        // otherwise the active rows and columns are picked out.
        H.swap(Hfull);
        g.swap(gfull);
      } else {
        for (Eigen::Index r = 0; r < L; ++r) {
          g(r) = gfull(active[static_cast<size_t>(r)]);
          for (Eigen::Index c = 0; c < L; ++c)
            H(r, c) = Hfull(active[static_cast<size_t>(r)], active[static_cast<size_t>(c)]);
        }
      }
    }
    solver_profile_add_ns(kStageExprGtG, ns_since(tc));
    // 5-6. regularise and solve
    {
      // The mean diagonal ties the regularisation to the data's scale: at a mean of 4, a damping
      // of 1 adds 4. It must be read before the diagonal is changed below.
      const double mu = H.trace() / static_cast<double>(L) + 1e-12;
      // Damping has no gradient term, so it limits the step alone. Shrink and prior also change g,
      // and so pull the expression itself towards zero and towards expr_prior.
      H.diagonal().array() += mu * config.expr_damping;
      if (config.expr_shrink > 0.0) {
        H.diagonal().array() += mu * config.expr_shrink;
        g -= mu * config.expr_shrink * eL;
      }
      if (use_prior) {
        H.diagonal().array() += mu * config.expr_prior_weight;
        g -= mu * config.expr_prior_weight * (eL - priorL);
      }
      Eigen::LLT<Eigen::MatrixXd> llt(H);
      // Cholesky fails when H is not numerically positive definite; it factored a copy, so H is
      // still intact for the LU solve.
      Eigen::VectorXd d = llt.info() == Eigen::Success ? Eigen::VectorXd(llt.solve(g))
                                                        : Eigen::VectorXd(H.partialPivLu().solve(g));
      // The residual was target minus projection, so the step is added. Inactive coefficients keep
      // their starting values.
      for (Eigen::Index k = 0; k < L; ++k) e(active[static_cast<size_t>(k)]) += d(k);
    }
    solver_profile_add_ns(kStageExprSolve, ns_since(tc));
    // 7. bind rows for the new expression
    build_bind_rows(model, vertices, id_shape, e, bind, bind_f);
    solver_profile_add_ns(kStageBindRows, ns_since(tc));
    // 8. joint stage
    if (config.joint_steps > 0 && U > 0) {
      // Each step skins and linearises again at the updated joints and pose, while the expression
      // stays fixed.
      for (int step = 0; step < config.joint_steps; ++step) {
        X = model.articulated_from_bind_rows(bind_f, jb, J, zero3, vertices);
        const Eigen::Matrix<double, 2, 3> Pj = R.topRows<2>();
        Eigen::VectorXd rho(2 * n);
        for (Eigen::Index i = 0; i < n; ++i) {
          const Eigen::Vector2d pr = s * (Pj * X.row(i).transpose()) + t;
          // Here the sign is projection minus target, the reverse of the expression stage, which
          // is why b below is negated.
          rho(2 * i) = pr(0) - Q(i, 0);
          rho(2 * i + 1) = pr(1) - Q(i, 1);
        }
        Eigen::MatrixXd Jac = Eigen::MatrixXd::Zero(2 * n, U);
        if (nJ > 0) {
          // Holds three rows a vertex and three columns a free joint, in model axes; s * Pj
          // projects them to two image rows.
          const Eigen::MatrixXd Jm =
              solver_detail::joint_pose_jacobian_rows_impl(model, id, J, free_joints, bind, &vertices);
          for (Eigen::Index i = 0; i < n; ++i)
            Jac.block(2 * i, 0, 2, 3 * nJ).noalias() = s * Pj * Jm.middleRows(3 * i, 3);
        }
        if (pivot) {
          for (int a = 0; a < 3; ++a) {
            // Forward difference for a turn of 0.001 radians about axis a through p. A coordinate
            // that moves by 0.05 pixels gives a derivative of 50.
            const Eigen::Matrix3d Qa = rodrigues(0.001 * Eigen::Vector3d::Unit(a));
            for (Eigen::Index i = 0; i < n; ++i) {
              const Eigen::Vector3d x2 = Qa * (X.row(i).transpose() - p) + p;
              const Eigen::Vector2d pr = s * (Pj * x2) + t;
              Jac(2 * i, 3 * nJ + a) = ((pr(0) - Q(i, 0)) - rho(2 * i)) / 0.001;
              Jac(2 * i + 1, 3 * nJ + a) = ((pr(1) - Q(i, 1)) - rho(2 * i + 1)) / 0.001;
            }
          }
        }
        // Weights go on last because the differences above subtract the unweighted rho.
        for (Eigen::Index i = 0; i < n; ++i) {
          rho.segment<2>(2 * i) *= sw(i);
          Jac.middleRows(2 * i, 2) *= sw(i);
        }
        solver_profile_add_ns(kStageJointJac, ns_since(tc));
        Eigen::MatrixXd A = Jac.transpose() * Jac;
        Eigen::VectorXd b = -(Jac.transpose() * rho);
        const double muJ = A.trace() / U + 1e-12;
        for (int f = 0; f < nJ; ++f) {
          for (int c = 0; c < 3; ++c) {
            const int k = 3 * f + c;
            // Damping limits the step, while the prior also enters b and so draws the joint's
            // rotation vector towards zero.
            A(k, k) += muJ * (config.joint_damping + config.joint_prior);
            b(k) -= muJ * config.joint_prior * J(free_joints[static_cast<size_t>(f)], c);
          }
        }
        if (pivot) {
          Eigen::Vector3d phi = Eigen::Vector3d::Zero();
          const bool ref = reference_rotation && config.ref_rotation_weight > 0.0;
          // The rotation from the reference to R, taken on the same side as the update R * Qp, so
          // that the term in b turns R back towards the reference.
          if (ref) phi = logmap(reference_rotation->transpose() * R);
          for (int a = 0; a < 3; ++a) {
            const int k = 3 * nJ + a;
            A(k, k) += muJ * config.joint_damping;
            if (ref) {
              A(k, k) += muJ * config.ref_rotation_weight;
              b(k) -= muJ * config.ref_rotation_weight * phi(a);
            }
          }
        }
        const Eigen::VectorXd d = A.partialPivLu().solve(b);
        for (int f = 0; f < nJ; ++f) J.row(free_joints[static_cast<size_t>(f)]) += d.segment<3>(3 * f).transpose();
        if (pivot) {
          const Eigen::Matrix3d Qp = rodrigues(d.segment<3>(3 * nJ));
          const Eigen::Matrix3d Rn = R * Qp;
          // Moves t so that p projects to the same point before and after the turn. This needs the
          // old R, so R is replaced afterwards.
          t += s * ((R * p).head<2>() - (Rn * p).head<2>());
          R = Rn;
        }
        solver_profile_add_ns(kStageJointSolve, ns_since(tc));
      }
    }
    // 9. error
    X = model.articulated_from_bind_rows(bind_f, jb, J, zero3, vertices);
    {
      const Eigen::Matrix<double, 2, 3> Pe = R.topRows<2>();
      double sum = 0.0, wsum = 0.0;
      for (Eigen::Index i = 0; i < n; ++i) {
        const Eigen::Vector2d pr = s * (Pe * X.row(i).transpose()) + t;
        const double sq = (pr - Q.row(i).transpose()).squaredNorm();
        sum += sq;
        wsum += wn(i) * sq;
      }
      // The history entry ignores weights; weighted_rms_px is overwritten and ends as the last
      // iteration's value. Squared errors 1 and 9 with weights 0.5 and 1.5 give sqrt(5) = 2.24
      // here and sqrt(14 / 2) = 2.65 below.
      out.rms.push_back(std::sqrt(sum / static_cast<double>(n)));
      out.weighted_rms_px = std::sqrt(wsum / std::max(wn.sum(), 1e-12));
    }
    solver_profile_add_ns(kStageErr, ns_since(tc));
  }
  write();
  // Tested once after the loop, so a value that turned non-finite midway is still written out and
  // is flagged only by the reason.
  if (!R.allFinite() || !t.allFinite() || !std::isfinite(s) || !e.allFinite() || !matrix_finite(J)) {
    out.reason = "non-finite";
  }
  return out;
}

}  // namespace kx2
