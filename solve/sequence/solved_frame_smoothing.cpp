#include "solve/sequence/solved_frame_smoothing.h"

#include "model/rotation.h"
#include "model/vez_model.h"
#include "solve/sequence/frame_information.h"
#include "solve/sequence/smooth_joints_expr.h"
#include "solve/sequence/smooth_pose_bundle.h"

#include <algorithm>

namespace kx2 {

Eigen::Matrix<double, Eigen::Dynamic, 3> solved_frame_vertices(const VezModel& model,
                                                              const std::vector<double>& identity,
                                                              const FrameResult& frame) {
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), Eigen::Index(identity.size()));
  Eigen::VectorXd ex = Eigen::VectorXd::Zero(kVezExpression);
  for (size_t i = 0; i < frame.expression.size() && i < size_t(kVezExpression); ++i)
    ex(Eigen::Index(i)) = frame.expression[i];
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(kVezJoints, 3);
  for (size_t i = 0; i < frame.joints.size() && i < size_t(3 * kVezJoints); ++i)
    J(Eigen::Index(i / 3), Eigen::Index(i % 3)) = frame.joints[i];
  if (J.squaredNorm() > 1e-24) return model.forward(id, ex, J, Eigen::Vector3d::Zero());
  return model.posed_vertices(id, ex);
}

namespace {

// Rows of a basis product in blocks of this many: the matrix-vector product
// works through its output rows eight at a time, each row's sum with the
// same steps in every block, and the rows of a last incomplete block with
// steps of their own.
constexpr Eigen::Index kProductBlock = 8;

// Entries of basis^T * coef (basis: coefficients x 3V) at the blocks marked
// in `blocks`, written into `out` (3V values; the others are left as they
// are). Each run of marked blocks is one product over the same rows of the
// same matrix, starting on a block bound and, when it reaches the last
// block, ending where the whole product ends: its rows fall into the same
// blocks as in the whole product and so take exactly the value that product
// gives them.
void product_at_blocks(const Eigen::MatrixXd& basis, const Eigen::VectorXd& coef, const std::vector<uint8_t>& blocks,
                       Eigen::VectorXd& out) {
  const Eigen::Index k = std::min<Eigen::Index>(basis.rows(), coef.size());
  const Eigen::Index rows = basis.cols();
  const Eigen::Index nb = Eigen::Index(blocks.size());
  for (Eigen::Index b = 0; b < nb;) {
    if (!blocks[size_t(b)]) {
      ++b;
      continue;
    }
    Eigen::Index e = b;
    while (e < nb && blocks[size_t(e)]) ++e;
    const Eigen::Index from = b * kProductBlock, to = std::min(rows, e * kProductBlock);
    out.segment(from, to - from).noalias() =
        basis.topRows(k).middleCols(from, to - from).transpose() * coef.head(k);
    b = e;
  }
}

bool term_active(const Eigen::VectorXd& coef) { return coef.size() > 0 && coef.squaredNorm() > 0.0; }

}  // namespace

Eigen::MatrixXd posed_rows(const VezModel& model, const Eigen::VectorXd& identity, const Eigen::VectorXd& expression,
                           const std::vector<int32_t>& vertices) {
  const Eigen::Index V = model.template_verts.rows();
  Eigen::MatrixXd X = Eigen::MatrixXd::Zero(Eigen::Index(vertices.size()), 3);
  if (V == 0) return X;
  // The buffers of the thread are kept from frame to frame.
  thread_local std::vector<uint8_t> blocks;
  thread_local Eigen::VectorXd id_off, ex_off;
  blocks.assign(size_t((3 * V + kProductBlock - 1) / kProductBlock), 0);
  for (int32_t v : vertices)
    if (v >= 0 && v < V)
      for (Eigen::Index c = 0; c < 3; ++c) blocks[size_t((3 * Eigen::Index(v) + c) / kProductBlock)] = 1;
  const bool use_id = term_active(identity) && model.id_basis.cols() == 3 * V;
  const bool use_ex = term_active(expression) && model.expr_basis.cols() == 3 * V;
  if (use_id) {
    id_off.resize(3 * V);
    product_at_blocks(model.id_basis, identity, blocks, id_off);
  }
  if (use_ex) {
    ex_off.resize(3 * V);
    product_at_blocks(model.expr_basis, expression, blocks, ex_off);
  }
  for (size_t r = 0; r < vertices.size(); ++r) {
    const int32_t v = vertices[r];
    if (v < 0 || v >= V) continue;
    for (Eigen::Index c = 0; c < 3; ++c) {
      double x = model.template_verts(v, c);
      if (use_id) x += id_off(3 * Eigen::Index(v) + c);
      if (use_ex) x += ex_off(3 * Eigen::Index(v) + c);
      X(Eigen::Index(r), c) = x;
    }
  }
  return X;
}

Matrix6d solved_frame_information(const VezModel& model, const std::vector<double>& identity,
                                  const FrameResult& frame, const std::vector<int32_t>& vertices,
                                  const Eigen::MatrixXd& targets, const std::vector<double>* weights,
                                  bool weak_perspective, const CameraK& camera) {
  Eigen::MatrixXd X;
  Eigen::MatrixXd J = Eigen::MatrixXd::Zero(kVezJoints, 3);
  for (size_t i = 0; i < frame.joints.size() && i < size_t(3 * kVezJoints); ++i)
    J(Eigen::Index(i / 3), Eigen::Index(i % 3)) = frame.joints[i];
  if (J.squaredNorm() > 1e-24) {
    const VezModel::MatX3d all = solved_frame_vertices(model, identity, frame);
    X = Eigen::MatrixXd::Zero(Eigen::Index(vertices.size()), 3);
    for (size_t r = 0; r < vertices.size(); ++r)
      if (vertices[r] >= 0 && vertices[r] < all.rows()) X.row(Eigen::Index(r)) = all.row(vertices[r]);
  } else {
    // Without joints the frame's mesh is the bind shape: only the rows'
    // own vertices are posed.
    const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), Eigen::Index(identity.size()));
    Eigen::VectorXd ex = Eigen::VectorXd::Zero(kVezExpression);
    for (size_t i = 0; i < frame.expression.size() && i < size_t(kVezExpression); ++i)
      ex(Eigen::Index(i)) = frame.expression[i];
    X = posed_rows(model, id, ex, vertices);
  }
  const Eigen::Matrix3d R = rotation_from_row_major(frame.R);
  if (weak_perspective) return frame_information(X, weights, frame.t[2], R, 1e-9);
  return frame_information_persp(X, targets, weights, camera, R, Eigen::Vector3d(frame.t[0], frame.t[1], frame.t[2]));
}

void smooth_solved_poses(size_t count, const SolvedFrameAt& frame, const std::vector<Matrix6d>& infos,
                         const std::vector<uint8_t>& mask, double strength, bool weak_perspective,
                         const std::vector<double>* times) {
  std::vector<TemporalPose> poses(count);
  for (size_t k = 0; k < count; ++k) {
    const FrameResult& fr = frame(k);
    poses[k].rotation = fr.R;
    poses[k].translation = fr.t;
  }
  if (weak_perspective)
    bundle_smooth(poses, infos, mask, strength, times, TemporalLinearSolver::Auto, SequenceLog());
  else
    bundle_smooth_persp(poses, infos, mask, strength, times, TemporalLinearSolver::Auto, SequenceLog());
  for (size_t k = 0; k < count && k < poses.size(); ++k) {
    FrameResult& fr = frame(k);
    fr.R = poses[k].rotation;
    fr.t = poses[k].translation;
  }
}

void smooth_solved_head_joint(size_t count, const SolvedFrameAt& frame, double strength) {
  std::vector<Eigen::MatrixXd> joints(count);
  for (size_t k = 0; k < count; ++k) {
    const std::vector<double>& jv = frame(k).joints;
    if (jv.size() < 3) continue;
    const Eigen::Index rows = Eigen::Index(jv.size() / 3);
    joints[k].resize(rows, 3);
    for (Eigen::Index q = 0; q < rows; ++q)
      for (int d = 0; d < 3; ++d) joints[k](q, d) = jv[size_t(q * 3 + d)];
  }
  smooth_joint_rotations(joints, strength, {1});
  for (size_t k = 0; k < count; ++k) {
    if (joints[k].size() == 0) continue;
    std::vector<double>& jv = frame(k).joints;
    jv.resize(size_t(joints[k].rows() * 3));
    for (Eigen::Index q = 0; q < joints[k].rows(); ++q)
      for (int d = 0; d < 3; ++d) jv[size_t(q * 3 + d)] = joints[k](q, d);
  }
}

void smooth_solved_expressions(size_t count, const SolvedFrameAt& frame, double strength) {
  if (!(strength > 0.0) || count <= 4) return;
  std::vector<std::vector<double>> coeffs(count, std::vector<double>(size_t(kVezExpression), 0.0));
  for (size_t k = 0; k < count; ++k) {
    const std::vector<double>& e = frame(k).expression;
    std::copy_n(e.begin(), std::min(e.size(), size_t(kVezExpression)), coeffs[k].begin());
  }
  smooth_expression_coeffs(coeffs, strength);
  for (size_t k = 0; k < count; ++k) {
    std::vector<double>& e = frame(k).expression;
    e.assign(coeffs[k].begin(), coeffs[k].end());
    e.resize(size_t(kVezExpression), 0.0);
  }
}

}  // namespace kx2
