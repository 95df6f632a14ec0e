// Perspective frame fits: rigid pinhole pose, one regularised Gauss-Newton
// expression step and (joint fit) a few joint steps per outer iteration.
#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "solve/projection.h"
#include "solve/rigid_pose.h"
#include "model/rotation.h"
#include "solve/single_precision_normal_eq.h"
#include "solve/solver_detail.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace kx2 {

namespace {

constexpr const char* kBehindCamera = "behind-camera";
// Row count from which the expression step may use the basis planes; smaller fits accumulate from
// the double-precision basis.
constexpr Eigen::Index kSinglePrecisionRows = 512;

// Initial pose: weak-perspective placement then 20 pinhole pose iterations.
void initial_pose(const CameraK& K, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q, const Eigen::VectorXd* w,
                  const Eigen::Matrix3d* R0, const Eigen::Vector3d* t0, const double* prior, Eigen::Matrix3d& R,
                  Eigen::Vector3d& t) {
  // A starting pose counts only when rotation and translation are both given; one without the
  // other is ignored.
  if (R0 && t0) {
    R = *R0;
    t = *t0;
  } else {
    init_pose_weak_persp(K, P, Q, w, R, t);
  }
  solve_pose(K, P, Q, R, t, w, 20, 1e-6, prior);
}

// Chooses how expression_step accumulates its normal equations. The planes are filled only when
// use_planes is set, and one conversion serves every iteration because the row set does not change
// during a fit.
struct ExprStep {
  bool use_planes = false;
  BasisPlanes planes;
};

// One regularised Gauss-Newton step on e (ridge towards zero), with the cap.
void expression_step(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::MatrixXd& Xc, const Eigen::MatrixXd& uv,
                     const Eigen::MatrixXd& Q, const Eigen::MatrixXd& Bex, const ExprStep& path,
                     const Eigen::VectorXd* w, const std::vector<double>* wvec, double damping, double cap,
                     Eigen::VectorXd& e, int32_t& clamp_count) {
  const Eigen::Index m = Bex.cols();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, m);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(m);
  if (path.use_planes) {
    expr_normal_eq(K, R, Xc, uv, Q, path.planes, wvec, H, g);
  } else {
    solver_detail::accumulate_expr_normal(K, R, Xc, uv, Q, Bex, w, H, g);
  }
  // The ridge is relative to the mean diagonal of H, so the damping keeps its meaning when row
  // counts or focal lengths change. A trace of 200 over 100 columns with damping 0.1 gives lambda
  // 0.2.
  const double lambda = (H.trace() / static_cast<double>(m) + 1e-12) * damping;
  H.diagonal().array() += lambda;
  // This term makes the ridge act on the whole expression e + d. Without it only the size of the
  // step would be damped, and e could drift away from zero over many iterations.
  g -= lambda * e;
  Eigen::LLT<Eigen::MatrixXd> llt(H);
  // Cholesky needs a positive definite H; when it reports failure the same system goes through
  // pivoted LU instead.
  const Eigen::VectorXd d =
      llt.info() == Eigen::Success ? Eigen::VectorXd(llt.solve(g)) : Eigen::VectorXd(H.partialPivLu().solve(g));
  e += d;
  if (cap > 0.0) {
    // The cap scales the whole vector, which keeps its direction: a norm of 5 with a cap of 2
    // multiplies e by 0.4. A cap of zero or less turns this off.
    const double nrm = e.norm();
    if (nrm > cap) {
      e *= cap / nrm;
      ++clamp_count;
    }
  }
}

double rms_of(const Eigen::MatrixXd& uv, const Eigen::MatrixXd& Q) {
  const Eigen::Index n = Q.rows();
  if (n == 0) return 0.0;
  // The mean is over rows, not coordinates: residuals (3, 4) and (0, 0) give sqrt(25 / 2), about
  // 3.54 pixels.
  return std::sqrt((uv - Q).rowwise().squaredNorm().sum() / static_cast<double>(n));
}

// Copies the state into the result on success and failure alike, so a rejected input still yields
// arrays of the usual size. The early exits set their own reason after this call, which replaces
// one set here.
void finish(FrameResult& out, const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const Eigen::VectorXd& e,
            const Eigen::MatrixXd& J) {
  rotation_to_row_major(R, out.R);
  out.t = {t(0), t(1), t(2)};
  out.expression.assign(e.data(), e.data() + e.size());
  // Joint j fills entries 3j to 3j + 2, and entries without a matching row in J stay zero.
  out.joints.assign(12, 0.0);
  for (int j = 0; j < kVezJoints && j < J.rows(); ++j)
    for (int c = 0; c < 3 && c < J.cols(); ++c) out.joints[static_cast<size_t>(3 * j + c)] = J(j, c);
  // A reason set during the iterations is kept; the non-finite check only fills an empty one.
  if (!out.reason && (!R.allFinite() || !t.allFinite() || !e.allFinite() || !J.allFinite())) out.reason = "non-finite";
}

// Adds the linear expression offsets to shapes that already carry the identity. Basis rows 3i to
// 3i + 2 hold x, y and z of row i, so Bex must have three rows for each row of base.
Eigen::MatrixXd add_expression_rows(const Eigen::MatrixXd& base, const Eigen::MatrixXd& Bex, const Eigen::VectorXd& e) {
  Eigen::MatrixXd out = base;
  if (e.squaredNorm() > 0.0) {
    const Eigen::VectorXd off = Bex * e;
    for (Eigen::Index i = 0; i < out.rows(); ++i) out.row(i) += off.segment<3>(3 * i).transpose();
  }
  return out;
}

}  // namespace

// Alternates a pinhole pose solve with one expression step while the identity stays fixed and the
// joints stay at zero. Each pass starts from the previous pose and expression. If a point falls
// behind the camera the loop ends with the state reached so far, and the error history holds only
// completed passes.
FrameResult fit_expr_pose_persp(const VezModel& model, const std::vector<int32_t>& vertices_in,
                                const Eigen::MatrixXd& targets_in, const std::vector<double>& identity,
                                const CameraK& camera, const std::vector<double>* weights_in, int32_t iterations,
                                double expr_damping, int32_t pose_iterations,
                                const Eigen::Matrix3d* initial_rotation, const Eigen::Vector3d* initial_translation,
                                const double* depth_prior, double expr_norm_cap) {
  FrameResult out;
  Eigen::VectorXd e = Eigen::VectorXd::Zero(kVezExpression);
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  const Eigen::MatrixXd J0 = Eigen::MatrixXd::Zero(kVezJoints, 3);
  // The size test has to come before the Map over identity below, which reads kVezIdentity values
  // without checking.
  if (identity.size() != static_cast<size_t>(kVezIdentity) || !solver_detail::all_finite(identity)) {
    finish(out, R, t, e, J0);
    out.reason = "bad-identity";
    return out;
  }
  const solver_detail::CleanRows rows = solver_detail::clean_rows(
      vertices_in, targets_in, weights_in, nullptr, static_cast<int32_t>(model.template_verts.rows()));
  if (!rows.usable) {
    finish(out, R, t, e, J0);
    out.reason = "no-rows";
    return out;
  }
  const bool fast = fast_persp_gemm_enabled();
  const Eigen::Index n = static_cast<Eigen::Index>(rows.vertices.size());
  const Eigen::MatrixXd& Q = rows.targets;
  Eigen::VectorXd wn;
  std::vector<double> wvec;
  const Eigen::VectorXd* w = nullptr;
  if (weights_in) {
    // Weights are scaled to a mean of one, so 1 and 3 become 0.5 and 1.5, and a common factor in
    // the input has almost no influence on the solve. The small constant avoids dividing by zero
    // when the weights are all zero.
    wn = rows.weights / (rows.weights.mean() + 1e-12);
    wvec.assign(wn.data(), wn.data() + n);
    w = &wn;
  }
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), kVezIdentity);
  const Eigen::MatrixXd V0 = model.posed_vertices_at(rows.vertices, id, Eigen::VectorXd());
  initial_pose(camera, V0, Q, w, initial_rotation, initial_translation, depth_prior, R, t);
  // The basis rows are gathered once, since the vertex list is fixed; each pass then poses from
  // this slice.
  const VezModel::BasisSlice slice = model.basis_at(rows.vertices);
  ExprStep path;
  path.use_planes = fast && n >= kSinglePrecisionRows;
  if (path.use_planes) path.planes.from_interleaved(slice.expr);
  Eigen::MatrixXd Xc, uv;
  for (int32_t it = 0; it < iterations; ++it) {
    Eigen::MatrixXd V = model.posed_vertices_from_basis(rows.vertices, slice, id, e);
    solve_pose(camera, V, Q, R, t, w, pose_iterations, 1e-6, depth_prior);
    if (!project(camera, R, t, V, uv, Xc)) {
      out.reason = kBehindCamera;
      break;
    }
    // Needs uv and Xc from the projection just above, because the derivatives are taken at the
    // pose that was just solved.
    expression_step(camera, R, Xc, uv, Q, slice.expr, path, w, w ? &wvec : nullptr, expr_damping, expr_norm_cap, e,
                    out.clamp_count);
    // The expression has changed, so the rows are posed and projected again. The recorded error
    // then belongs to the updated state, and rows pushed behind the camera by the step are
    // noticed.
    V = model.posed_vertices_from_basis(rows.vertices, slice, id, e);
    if (!project(camera, R, t, V, uv, Xc)) {
      out.reason = kBehindCamera;
      break;
    }
    out.rms.push_back(rms_of(uv, Q));
    out.weighted_rms_px = solver_detail::weighted_rms(uv, Q, w);
  }
  finish(out, R, t, e, J0);
  return out;
}

// Each outer pass solves the pose, takes one expression step, then refines the free joints and
// optionally a rotation about the neck by damped Gauss-Newton. The pose may be solved on a subset
// of rows, while the expression and joint steps use all cleaned rows. Rows are articulated again
// after each change of joints or bind shape, because the later projections depend on both.
FrameResult fit_expr_pose_joints_persp(const VezModel& model, const std::vector<int32_t>& vertices_in,
                                       const Eigen::MatrixXd& targets_in, const std::vector<double>& identity,
                                       const CameraK& camera, const SolverConfig& config,
                                       const std::vector<double>* weights_in,
                                       const std::vector<double>* initial_expression,
                                       const Eigen::MatrixXd* initial_joints, const Eigen::Matrix3d* initial_rotation,
                                       const Eigen::Vector3d* initial_translation,
                                       const Eigen::Matrix3d* reference_rotation,
                                       const std::vector<bool>* pose_rows_in) {
  FrameResult out;
  Eigen::VectorXd e = Eigen::VectorXd::Zero(kVezExpression);
  // A starting expression of the wrong length is ignored and the fit begins at zero; starting
  // joints of the wrong shape are treated the same way.
  if (initial_expression && initial_expression->size() == static_cast<size_t>(kVezExpression))
    e = Eigen::Map<const Eigen::VectorXd>(initial_expression->data(), kVezExpression);
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(kVezJoints, 3);
  if (initial_joints && initial_joints->rows() == kVezJoints && initial_joints->cols() == 3) J = *initial_joints;
  Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
  Eigen::Vector3d t = Eigen::Vector3d::Zero();
  if (identity.size() != static_cast<size_t>(kVezIdentity) || !solver_detail::all_finite(identity)) {
    finish(out, R, t, e, J);
    out.reason = "bad-identity";
    return out;
  }
  const solver_detail::CleanRows rows = solver_detail::clean_rows(
      vertices_in, targets_in, weights_in, pose_rows_in, static_cast<int32_t>(model.template_verts.rows()));
  if (!rows.usable) {
    finish(out, R, t, e, J);
    out.reason = "no-rows";
    return out;
  }
  const bool fast = fast_persp_gemm_enabled();
  const bool full_mesh = solver_detail::persp_full_mesh_posing();
  const std::vector<int32_t>& verts = rows.vertices;
  const Eigen::Index n = static_cast<Eigen::Index>(verts.size());
  const Eigen::MatrixXd& Q = rows.targets;
  Eigen::VectorXd wn;
  std::vector<double> wvec;
  const Eigen::VectorXd* w = nullptr;
  if (weights_in) {
    wn = rows.weights / (rows.weights.mean() + 1e-12);
    wvec.assign(wn.data(), wn.data() + n);
    w = &wn;
  }
  std::vector<int32_t> free_joints;
  for (int32_t j : config.free_joints)
    if (j >= 0 && j < kVezJoints) free_joints.push_back(j);
  const int nJ = static_cast<int>(free_joints.size());
  // The pivot is active only when the configuration asks for it and joint 1 is among the free
  // joints.
  const bool pivot =
      config.neck_pivot && std::find(free_joints.begin(), free_joints.end(), 1) != free_joints.end();
  // Joint unknowns come first, three per free joint in list order, and the pivot takes the last
  // three. Free joints 1 and 2 with the pivot give U = 9, with the pivot in columns 6 to 8.
  const int U = 3 * nJ + (pivot ? 3 : 0);
  // The prior pointer refers to this local buffer, so the buffer must live as long as the solves
  // that use it. A weight of zero or less passes null instead.
  double prior_buf[2] = {config.depth_prior_z, config.depth_prior_weight};
  const double* prior = config.depth_prior_weight > 0.0 ? prior_buf : nullptr;

  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), kVezIdentity);
  const std::vector<double> id_vec(identity.begin(), identity.end());
  const Eigen::MatrixXf jb = model.joint_positions_bind(id.cast<float>());
  // The bind position of joint 1 depends on the identity alone, so the pivot point stays fixed in
  // model space for the whole fit.
  const Eigen::Vector3d p = jb.row(1).transpose().cast<double>();
  const Eigen::Vector3d zero3 = Eigen::Vector3d::Zero();
  const VezModel::BasisSlice slice = model.basis_at(verts);

  // Pose-row selection.
  const bool use_sel = !rows.pose.empty();
  // The selected vertices, targets and weights share one order, so row k of articulate_sel belongs
  // to row k of sel_Q. The weights keep the scale computed over all rows and are not brought back
  // to a mean of one.
  std::vector<int32_t> sel_v;
  std::vector<Eigen::Index> sel_i;
  Eigen::MatrixXd sel_Q;
  Eigen::VectorXd sel_w;
  if (use_sel) {
    for (Eigen::Index i = 0; i < n; ++i)
      if (rows.pose[static_cast<size_t>(i)]) sel_i.push_back(i);
    const Eigen::Index m = static_cast<Eigen::Index>(sel_i.size());
    sel_v.resize(sel_i.size());
    sel_Q.resize(m, 2);
    if (w) sel_w.resize(m);
    for (Eigen::Index k = 0; k < m; ++k) {
      const Eigen::Index i = sel_i[static_cast<size_t>(k)];
      sel_v[static_cast<size_t>(k)] = verts[static_cast<size_t>(i)];
      sel_Q.row(k) = Q.row(i);
      if (w) sel_w(k) = wn(i);
    }
  }
  const Eigen::VectorXd* sel_wp = (use_sel && w) ? &sel_w : nullptr;

  // Bind shapes in single precision: either the whole mesh (reference) or
  // only the rows in use.
  const Eigen::MatrixXd id_rows = model.posed_vertices_from_basis(verts, slice, id, Eigen::VectorXd());
  VezModel::MatX3f bind_full, neutral_full, bind_rows, neutral_rows;
  // Must run after every change of e. The articulation below reads the stored bind shape, so a
  // missed rebuild would project the old expression.
  auto rebuild_bind = [&]() {
    if (full_mesh) {
      bind_full = model.posed_vertices(id, e).cast<float>();
    } else {
      bind_rows = add_expression_rows(id_rows, slice.expr, e).cast<float>();
    }
  };
  rebuild_bind();
  // Pose rows are posed without expression, so the rigid solve on them does not react to
  // expression changes. They depend on the identity alone and are built once.
  if (use_sel) {
    if (full_mesh) {
      neutral_full = model.posed_vertices(id, Eigen::VectorXd()).cast<float>();
    } else {
      neutral_rows.resize(static_cast<Eigen::Index>(sel_i.size()), 3);
      for (size_t k = 0; k < sel_i.size(); ++k)
        neutral_rows.row(static_cast<Eigen::Index>(k)) = id_rows.row(sel_i[k]).cast<float>();
    }
  }
  // J is captured by reference, so a joint update takes effect at the next call; a change of
  // expression needs rebuild_bind first.
  auto articulate_rows = [&]() -> Eigen::MatrixXd {
    return full_mesh ? Eigen::MatrixXd(model.articulated_from_bind_at(bind_full, jb, J, zero3, verts))
                     : Eigen::MatrixXd(model.articulated_from_bind_rows(bind_rows, jb, J, zero3, verts));
  };
  auto articulate_sel = [&]() -> Eigen::MatrixXd {
    return full_mesh ? Eigen::MatrixXd(model.articulated_from_bind_at(neutral_full, jb, J, zero3, sel_v))
                     : Eigen::MatrixXd(model.articulated_from_bind_rows(neutral_rows, jb, J, zero3, sel_v));
  };

  Eigen::MatrixXd X = articulate_rows();
  {
    const Eigen::MatrixXd Ppose = use_sel ? articulate_sel() : X;
    initial_pose(camera, Ppose, use_sel ? sel_Q : Q, use_sel ? sel_wp : w, initial_rotation, initial_translation,
                 prior, R, t);
  }
  ExprStep path;
  path.use_planes = fast && n >= kSinglePrecisionRows;
  if (path.use_planes) path.planes.from_interleaved(slice.expr);

  Eigen::MatrixXd Xc, uv;
  for (int32_t it = 0; it < config.iterations && !out.reason; ++it) {
    X = articulate_rows();
    const Eigen::MatrixXd Ppose = use_sel ? articulate_sel() : X;
    const Eigen::MatrixXd& Qpose = use_sel ? sel_Q : Q;
    const Eigen::VectorXd* wpose = use_sel ? sel_wp : w;
    // With the pivot on, only the first pass solves the full pose. Later passes solve the
    // translation alone, because the joint steps then own the rotation and a free solve would undo
    // the pull towards the reference rotation.
    if (it == 0 || !pivot) {
      solve_pose(camera, Ppose, Qpose, R, t, wpose, config.pose_iterations, 1e-6, prior);
    } else {
      solve_t_fixed_R(camera, Ppose, Qpose, R, t, wpose, config.pose_iterations, 1e-6, prior);
    }
    if (!project(camera, R, t, X, uv, Xc)) {
      out.reason = kBehindCamera;
      break;
    }
    expression_step(camera, R, Xc, uv, Q, slice.expr, path, w, w ? &wvec : nullptr, config.expr_damping,
                    config.expr_norm_cap, e, out.clamp_count);
    rebuild_bind();
    if (config.joint_steps > 0 && U > 0) {
      for (int step = 0; step < config.joint_steps; ++step) {
        X = articulate_rows();
        if (!project(camera, R, t, X, uv, Xc)) {
          out.reason = kBehindCamera;
          break;
        }
        // Residuals here are projection minus target, which is why the right-hand side below is
        // negated.
        Eigen::VectorXd r(2 * n);
        for (Eigen::Index i = 0; i < n; ++i) {
          r(2 * i) = uv(i, 0) - Q(i, 0);
          r(2 * i + 1) = uv(i, 1) - Q(i, 1);
        }
        Eigen::MatrixXd Jac = Eigen::MatrixXd::Zero(2 * n, U);
        if (nJ > 0) {
          // Chain rule for each row: the 2 x 3 projection derivative times R times the 3 x 3nJ
          // derivative of the model point by the joint values.
          const Eigen::MatrixXd D = dproj_dXc(camera, Xc);
          Eigen::MatrixXd Jm;
          if (full_mesh) {
            const Eigen::MatrixXd bind_d = bind_full.cast<double>();
            Jm = joint_pose_jacobian(model, id_vec, std::vector<double>(e.data(), e.data() + e.size()), J,
                                     free_joints, &bind_d, &verts);
          } else {
            const Eigen::MatrixXd Vb = bind_rows.cast<double>();
            Jm = solver_detail::joint_pose_jacobian_rows_impl(model, id, J, free_joints, Vb, &verts);
          }
          for (Eigen::Index i = 0; i < n; ++i)
            Jac.block(2 * i, 0, 2, 3 * nJ).noalias() = D.middleRows(2 * i, 2) * R * Jm.middleRows(3 * i, 3);
        }
        if (pivot) {
          bool ok = true;
          for (int a = 0; a < 3 && ok; ++a) {
            // The pivot columns are forward differences with a turn of 0.001 rad. The points turn
            // about p in model space before R is applied, which matches the right-hand
            // multiplication in the update below; turning on the other side would give columns for
            // a different parameter.
            const Eigen::Matrix3d Qa = rodrigues(1e-3 * Eigen::Vector3d::Unit(a));
            Eigen::MatrixXd X2 = (X.rowwise() - p.transpose()) * Qa.transpose();
            X2.rowwise() += p.transpose();
            Eigen::MatrixXd uv2, Xc2;
            if (!project(camera, R, t, X2, uv2, Xc2)) {
              ok = false;
              break;
            }
            for (Eigen::Index i = 0; i < n; ++i) {
              Jac(2 * i, 3 * nJ + a) = (uv2(i, 0) - uv(i, 0)) / 1e-3;
              Jac(2 * i + 1, 3 * nJ + a) = (uv2(i, 1) - uv(i, 1)) / 1e-3;
            }
          }
          // A turned copy can fall behind the camera even when the current points do not, and the
          // columns would then be incomplete, so the fit stops.
          if (!ok) {
            out.reason = kBehindCamera;
            break;
          }
        }
        if (w) {
          for (Eigen::Index i = 0; i < n; ++i) {
            // The square root goes on both residual and Jacobian so that their products carry the
            // weight once: a weight of 4 scales rows by 2 and enters A as 4.
            const double sw = std::sqrt(wn(i));
            r.segment<2>(2 * i) *= sw;
            Jac.middleRows(2 * i, 2) *= sw;
          }
        }
        Eigen::MatrixXd A = Jac.transpose() * Jac;
        Eigen::VectorXd b = -(Jac.transpose() * r);
        // As in the expression step, damping is relative to the mean diagonal. U is above zero
        // here because of the condition around the loop.
        const double m = A.trace() / U + 1e-12;
        for (int f = 0; f < nJ; ++f) {
          for (int c = 0; c < 3; ++c) {
            const int k = 3 * f + c;
            // Damping only shortens the step, while the prior also enters b and pulls the joint
            // value itself to zero. With a diagonal equal to m, no coupling, no data gradient,
            // damping 0 and prior 1, a value of 0.3 gets a step of -0.15.
            A(k, k) += m * (config.joint_damping + config.joint_prior);
            b(k) -= m * config.joint_prior * J(free_joints[static_cast<size_t>(f)], c);
          }
        }
        if (pivot) {
          const bool ref = reference_rotation && config.ref_rotation_weight > 0.0;
          Eigen::Vector3d phi = Eigen::Vector3d::Zero();
          // The rotation vector that leads from the reference to R, taken on the right side of R
          // like the pivot update, so subtracting it in b turns R back towards the reference.
          if (ref) phi = logmap(reference_rotation->transpose() * R);
          for (int a = 0; a < 3; ++a) {
            const int k = 3 * nJ + a;
            A(k, k) += m * config.joint_damping;
            if (ref) {
              A(k, k) += m * config.ref_rotation_weight;
              b(k) -= m * config.ref_rotation_weight * phi(a);
            }
          }
        }
        const Eigen::VectorXd d = A.partialPivLu().solve(b);
        for (int f = 0; f < nJ; ++f) J.row(free_joints[static_cast<size_t>(f)]) += d.segment<3>(3 * f).transpose();
        if (pivot) {
          const Eigen::Matrix3d Rn = R * rodrigues(d.segment<3>(3 * nJ));
          // Moves t so that R * p + t keeps its value: the pivot point stays where it is in camera
          // space while the head turns about it. It needs the old R, so R is replaced only
          // afterwards.
          t = t + R * p - Rn * p;
          R = Rn;
        }
      }
      // The breaks above leave only the joint loop, so the outer loop has to be left here as well,
      // before an error is recorded.
      if (out.reason) break;
    }
    // The last joint step changed J, R or t after the latest projection, so the rows are evaluated
    // again before the error is stored.
    X = articulate_rows();
    if (!project(camera, R, t, X, uv, Xc)) {
      out.reason = kBehindCamera;
      break;
    }
    out.rms.push_back(rms_of(uv, Q));
    out.weighted_rms_px = solver_detail::weighted_rms(uv, Q, w);
  }
  finish(out, R, t, e, J);
  return out;
}

}  // namespace kx2
