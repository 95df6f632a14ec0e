// Per-frame data shared by the two identity fits. Private to solve/.
#pragma once

#include "model/vez_model.h"
#include "solve/solver_detail.h"

#include <Eigen/Core>
#include <Eigen/Dense>

#include <vector>

namespace kx2 {
namespace solver_detail {

struct IdentityFrame {
  CleanRows rows;           // cleaned rows of the frame
  bool have_weights = false;
  Eigen::VectorXd scale;    // sqrt(w / (mean + 1e-12)) or ones
  VezModel::BasisSlice slice;
  // Weak-perspective fit only: sum over rows of scale^2 times the row's
  // stacked basis outer product (3 x (253 + 383) square, single precision);
  // coordinate block (a, b) is sum_i scale_i^2 B_ia^T B_ib.
  Eigen::MatrixXf gram;
  // Normal-equation blocks of the current iteration.
  Eigen::MatrixXd H;        // 253 x 253 identity block
  Eigen::VectorXd g_id;     // 253
  Eigen::MatrixXd C;        // 253 x 383
  Eigen::MatrixXd E;        // 383 x 383
  Eigen::VectorXd g_ex;     // 383
  const Eigen::VectorXd* raw_weights() const { return have_weights ? &rows.weights : nullptr; }
  Eigen::Index n() const { return static_cast<Eigen::Index>(rows.vertices.size()); }
  void zero_blocks() {
    H.setZero(kVezIdentity, kVezIdentity);
    g_id.setZero(kVezIdentity);
    C.setZero(kVezIdentity, kVezExpression);
    E.setZero(kVezExpression, kVezExpression);
    g_ex.setZero(kVezExpression);
  }
};

// with_slice false leaves `slice` empty (for a fit that gathers the basis
// rows itself when it needs them).
inline IdentityFrame make_identity_frame(const VezModel& model, const std::vector<int32_t>& vertices,
                                         const Eigen::MatrixXd& targets, const std::vector<double>* weights,
                                         bool with_slice = true) {
  IdentityFrame f;
  f.rows = clean_rows(vertices, targets, weights, nullptr, static_cast<int32_t>(model.template_verts.rows()));
  f.have_weights = weights != nullptr;
  const Eigen::Index n = f.n();
  if (f.have_weights && n > 0) {
    f.scale = (f.rows.weights / (f.rows.weights.mean() + 1e-12)).cwiseSqrt();
  } else {
    f.scale = Eigen::VectorXd::Ones(n);
  }
  if (with_slice) f.slice = model.basis_at(f.rows.vertices);
  return f;
}

// Adds M * basis rows of rows [start, start + len) to the chunk Jacobians.
// M2 holds two rows per row (the 2 x 3 derivative times the row scale).
inline void add_chunk(const Eigen::MatrixXd& Jid, const Eigen::MatrixXd& Jex, const Eigen::VectorXd& r,
                      Eigen::Index rows2, IdentityFrame& f) {
  const auto a = Jid.topRows(rows2);
  const auto b = Jex.topRows(rows2);
  const auto rr = r.head(rows2);
  // The two symmetric blocks are summed on their lower halves only;
  // mirror_blocks() completes them once the frame is done.
  f.H.selfadjointView<Eigen::Lower>().rankUpdate(a.transpose());
  f.C.noalias() += a.transpose() * b;
  f.E.selfadjointView<Eigen::Lower>().rankUpdate(b.transpose());
  f.g_id.noalias() += a.transpose() * rr;
  f.g_ex.noalias() += b.transpose() * rr;
}

// Copies the lower halves of the symmetric blocks onto their upper halves.
inline void mirror_blocks(IdentityFrame& f) {
  f.H.triangularView<Eigen::StrictlyUpper>() = f.H.transpose();
  f.E.triangularView<Eigen::StrictlyUpper>() = f.E.transpose();
}

}  // namespace solver_detail
}  // namespace kx2
