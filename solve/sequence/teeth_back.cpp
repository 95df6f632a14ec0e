#include "solve/sequence/teeth_back.h"

#include "solve/sequence/mouth_sets.h"
#include "src/parallel_range.h"

#include <Eigen/SVD>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <memory>

namespace kx2 {
namespace {

Eigen::VectorXd head_of(const std::vector<double>& v, size_t n) {
  Eigen::VectorXd out = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(n));
  for (size_t i = 0; i < std::min(n, v.size()); ++i) out(static_cast<Eigen::Index>(i)) = v[i];
  return out;
}


// Frames posed a group at a time, into the same meshes (0.4 MB each) for
// every group: fresh pages are touched for one group only.
constexpr size_t kTeethPoseGroup = 8;

Eigen::MatrixXd joint_matrix(const FrameResult& frame) {
  Eigen::MatrixXd joints = Eigen::MatrixXd::Zero(kVezJoints, 3);
  for (size_t i = 0; i < std::min<size_t>(frame.joints.size(), 3 * kVezJoints); ++i)
    joints(static_cast<Eigen::Index>(i / 3), static_cast<Eigen::Index>(i % 3)) = frame.joints[i];
  return joints;
}

bool has_neck_offset(const FrameResult& frame) {
  return frame.neck_t[0] != 0.0 || frame.neck_t[1] != 0.0 || frame.neck_t[2] != 0.0;
}

// The frame's mesh is the model posed by identity and expression alone.
bool posed_without_joints(const FrameResult& frame) {
  return !(joint_matrix(frame).squaredNorm() > 1e-24) && !has_neck_offset(frame);
}

}  // namespace

VezModel::MatX3d frame_model_vertices(const VezModel& model, const FrameResult& frame,
                                      const std::vector<double>& identity) {
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size()));
  const Eigen::VectorXd ex = head_of(frame.expression, kVezExpression);
  if (posed_without_joints(frame)) return model.posed_vertices(id, ex);
  const Eigen::MatrixXd joints = joint_matrix(frame);
  const bool neck = has_neck_offset(frame);
  if (neck) {
    Eigen::MatrixXf off = Eigen::MatrixXf::Zero(kVezJoints, 3);
    for (int c = 0; c < 3; ++c) off(1, c) = static_cast<float>(frame.neck_t[static_cast<size_t>(c)]);
    return model.forward(id, ex, joints, Eigen::Vector3d::Zero(), &off);
  }
  return model.forward(id, ex, joints, Eigen::Vector3d::Zero());
}

bool teeth_back_offset(const VezModel& model, const std::function<const double*(int32_t)>& row, double mm,
                       Eigen::RowVector3d& offset) {
  if (!(mm > 0.0)) return false;
  const std::shared_ptr<const MouthSets> sets = mouth_sets_for(model);
  const size_t n = sets->upper_teeth.size();
  // Without a rigid reference the direction is unknown: nothing moves.
  if (n == 0) return false;
  Eigen::Matrix<double, Eigen::Dynamic, 3> Y(static_cast<Eigen::Index>(n), 3);
  for (size_t i = 0; i < n; ++i) {
    const double* p = row(sets->upper_teeth[i]);
    if (p == nullptr) return false;
    Y.row(static_cast<Eigen::Index>(i)) << p[0], p[1], p[2];
  }
  const auto& T = sets->upper_teeth_template;
  const Eigen::RowVector3d tm = T.colwise().mean(), ym = Y.colwise().mean();
  const Eigen::Matrix3d C = (T.rowwise() - tm).transpose() * (Y.rowwise() - ym);
  if (!C.allFinite()) return false;
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(C, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d U = svd.matrixU(), V = svd.matrixV();
  const double d = (V * U.transpose()).determinant() >= 0.0 ? 1.0 : -1.0;
  const Eigen::Matrix3d Rfit = V * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * U.transpose();
  offset = (Rfit * Eigen::Vector3d(0.0, 0.0, -mm / 1000.0)).transpose();
  return true;
}

void apply_teeth_back(const VezModel& model, VezModel::MatX3d& vertices, double mm) {
  Eigen::RowVector3d offset;
  double xyz[3];
  const auto row = [&](int32_t v) -> const double* {
    if (v >= vertices.rows()) return nullptr;
    for (int c = 0; c < 3; ++c) xyz[c] = vertices(v, c);
    return xyz;
  };
  if (!teeth_back_offset(model, row, mm, offset)) return;
  for (int32_t v : mouth_sets_for(model)->moved)
    if (v < vertices.rows()) vertices.row(v) += offset;
}

double teeth_back_need_mm(const VezModel& model, const VezModel::MatX3d& vertices, const Eigen::Matrix3d& rotation) {
  for (int k = 0; k < 9; ++k) {
    VezModel::MatX3d copy = vertices;
    apply_teeth_back(model, copy, kTeethStepsMm[k]);
    if (teeth_back_poke(model, copy, rotation) <= kTeethPokeLimit) return kTeethStepsMm[k];
  }
  return kTeethStepsMm[9];
}

std::vector<double> teeth_back_smooth(const std::vector<double>& need) {
  const long n = static_cast<long>(need.size());
  std::vector<double> m(need.size()), out(need.size());
  for (long i = 0; i < n; ++i) {
    double v = need[static_cast<size_t>(i)];
    for (long j = std::max(0L, i - 2); j <= std::min(n - 1, i + 2); ++j) v = std::max(v, need[static_cast<size_t>(j)]);
    m[static_cast<size_t>(i)] = v;
  }
  for (long i = 0; i < n; ++i) {
    double s = 0.0;
    for (long k = -2; k <= 2; ++k) s += m[static_cast<size_t>(std::clamp(i + k, 0L, n - 1))];
    out[static_cast<size_t>(i)] = std::max(need[static_cast<size_t>(i)], s / 5.0);
  }
  return out;
}

double compute_teeth_back(const VezModel& model, const std::vector<double>& identity, std::vector<FrameResult>& frames,
                          const std::vector<bool>& selected, int32_t threads) {
  return compute_teeth_back(model, identity, frames, selected, threads, TeethPosedFrame());
}

double compute_teeth_back(const VezModel& model, const std::vector<double>& identity, std::vector<FrameResult>& frames,
                          const std::vector<bool>& selected, int32_t threads, const TeethPosedFrame& posed) {
  for (FrameResult& f : frames) f.teeth_back_mm = 0.0;
  std::vector<size_t> S;
  for (size_t i = 0; i < frames.size() && i < selected.size(); ++i)
    if (selected[i]) S.push_back(i);
  if (S.empty()) return 0.0;
  mouth_sets_for(model);
  // Body pins replace the posing weights; the teeth are judged on the mesh
  // as loaded, so a private copy with the loaded weights poses the frames.
  std::unique_ptr<VezModel> own;
  const VezModel* posing = &model;
  if (model.head_weights_overridden) {
    own = std::make_unique<VezModel>(model);
    own->skin_weights = own->skin_weights_loaded;
    posing = own.get();
  }
  std::vector<double> need(S.size(), 0.0);
  // Frames without joints or neck offset are posed in groups on the row
  // workers: one read of the expression basis for a group's meshes instead
  // of one per frame (the same meshes, to the bit). On one thread each
  // frame is posed on its own.
  std::vector<VezModel::MatX3d> grouped;
  std::vector<int> grouped_slot(S.size(), -1);
  auto pose_group = [&](size_t first, size_t last) {
    std::vector<Eigen::VectorXd> expressions;
    for (size_t j = first; j < last; ++j) {
      grouped_slot[j] = -1;
      if (threads == 1 || !posed_without_joints(frames[S[j]])) continue;
      grouped_slot[j] = static_cast<int>(expressions.size());
      expressions.push_back(head_of(frames[S[j]].expression, kVezExpression));
    }
    if (expressions.empty()) return;
    try {
      const Eigen::VectorXd id =
          Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size()));
      posing->posed_vertices_many(id, expressions, grouped);
    } catch (const std::exception&) {
      // Each frame is posed on its own instead.
      grouped.clear();
      for (size_t j = first; j < last; ++j) grouped_slot[j] = -1;
    }
  };
  // Each frame's need depends on that frame alone and lands in its own slot,
  // so the order in which the threads take frames does not matter.
  auto frame_need = [&](size_t j) {
    const FrameResult& fr = frames[S[j]];
    // A frame that cannot be evaluated (allocation failure) keeps no
    // push-back rather than taking the worker, and the host, down.
    try {
      VezModel::MatX3d own;
      if (grouped_slot[j] < 0) own = frame_model_vertices(*posing, fr, identity);
      const VezModel::MatX3d& verts = grouped_slot[j] >= 0 ? grouped[static_cast<size_t>(grouped_slot[j])] : own;
      Eigen::Matrix3d R;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R(r, c) = fr.R[static_cast<size_t>(3 * r + c)];
      need[j] = teeth_back_need_mm(model, verts, R);
      // The mesh goes to the caller only when it is the model's own posing;
      // a caller that fails to take it does not change the frame's need.
      if (posed && posing == &model) {
        try {
          posed(S[j], verts);
        } catch (const std::exception&) {
        }
      }
    } catch (const std::exception&) {
      need[j] = 0.0;
    }
  };
  for (size_t first = 0; first < S.size(); first += kTeethPoseGroup) {
    const size_t last = std::min(S.size(), first + kTeethPoseGroup);
    pose_group(first, last);
    const int count = static_cast<int>(last - first);
    if (threads == 1 || count == 1) {
      for (size_t j = first; j < last; ++j) frame_need(j);
    } else {
      // The row workers take the frames one at a time: a frame whose ladder
      // runs long holds up one worker, not a whole block of frames.
      hostweave::ParallelInOrder(count, [&](int j) { frame_need(first + static_cast<size_t>(j)); });
    }
  }
  const std::vector<double> smooth = teeth_back_smooth(need);
  double best = 0.0;
  for (size_t j = 0; j < S.size(); ++j) {
    frames[S[j]].teeth_back_mm = smooth[j];
    best = std::max(best, smooth[j]);
  }
  return best;
}

double compute_teeth_back(const VezModel& model, const std::vector<double>& identity, std::vector<SolveFrame>& frames,
                          int32_t threads) {
  std::vector<FrameResult> copy(frames.size());
  std::vector<bool> sel(frames.size(), false);
  for (size_t i = 0; i < frames.size(); ++i) {
    copy[i] = frames[i].result;
    sel[i] = frames[i].solved;
  }
  const double best = compute_teeth_back(model, identity, copy, sel, threads);
  for (size_t i = 0; i < frames.size(); ++i) frames[i].result.teeth_back_mm = frames[i].solved ? copy[i].teeth_back_mm : 0.0;
  return best;
}

}  // namespace kx2
