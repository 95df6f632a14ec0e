/*
 * Gathers what several fits share: process-wide settings, cleaning of input rows, sharing frames
 * over threads, the double-precision normal equations and the Jacobian of posed vertices with
 * respect to joint rotations. The settings are atomics, so they can be read while another thread
 * sets them; the thread setting feeds the worker count, which in turn decides how the frame loop
 * hands out its work. The public Jacobian functions only prepare bind-pose rows and then meet in
 * one implementation.
 */
#include "solve/solver_detail.h"

#include "model/vez_model.h"
#include "solve/frame_fits.h"
#include "model/rotation.h"
#include "src/cpu_count.h"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

namespace kx2 {

namespace {

std::atomic<int32_t> g_identity_threads{0};
std::atomic<bool> g_persp_full_mesh{false};
std::atomic<bool> g_weak_identity_dense{false};

// Joints moved by each joint: itself and its descendants.
bool joint_moves(int e, int j) {
  // Walks from j up the parent chain, so it ends only if the root's parent is negative. A joint
  // counts as moving itself.
  for (int k = j; k >= 0; k = kJointParents[k]) {
    if (k == e) return true;
  }
  return false;
}

}  // namespace

// A negative count is stored as 0, which lets frame_worker_count ask for the usable CPUs.
void set_identity_fit_threads(int32_t threads) { g_identity_threads.store(std::max(0, threads)); }
int32_t identity_fit_threads() { return g_identity_threads.load(); }

namespace solver_detail {

void set_persp_full_mesh_posing(bool on) { g_persp_full_mesh.store(on); }
bool persp_full_mesh_posing() { return g_persp_full_mesh.load(); }
void set_weak_identity_dense_solve(bool on) { g_weak_identity_dense.store(on); }
bool weak_identity_dense_solve() { return g_weak_identity_dense.load(); }

bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Rows past the shorter matrix are ignored, and rows past the end of w count with weight 1.
// Distances 3 and 4 with weights 1 and 3 give sqrt((9 + 48) / 4), about 3.77. No rows or a zero
// weight sum give 0 instead of a division by zero.
double weighted_rms(const Eigen::MatrixXd& P, const Eigen::MatrixXd& Q, const Eigen::VectorXd* w) {
  const Eigen::Index n = std::min(P.rows(), Q.rows());
  if (n == 0) return 0.0;
  double sum = 0.0, wsum = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    const double wi = w && i < w->size() ? (*w)(i) : 1.0;
    sum += wi * (P.row(i).head<2>() - Q.row(i).head<2>()).squaredNorm();
    wsum += wi;
  }
  return wsum > 0.0 ? std::sqrt(sum / wsum) : 0.0;
}

// The first pass only picks the rows to keep and the second copies them, so that vertices,
// targets, weights and pose flags stay aligned by index.
CleanRows clean_rows(const std::vector<int32_t>& vertices, const Eigen::MatrixXd& targets,
                     const std::vector<double>* weights, const std::vector<bool>* pose_rows, int32_t vertex_count) {
  CleanRows out;
  const size_t n = vertices.size();
  const bool have_w = weights != nullptr;
  std::vector<size_t> keep;
  keep.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Index ii = static_cast<Eigen::Index>(i);
    if (vertices[i] < 0 || vertices[i] >= vertex_count) continue;
    if (ii >= targets.rows() || targets.cols() < 2) continue;
    if (!std::isfinite(targets(ii, 0)) || !std::isfinite(targets(ii, 1))) continue;
    // A row beyond the end of the weights is dropped too. Weight 0 is kept: it only matters for
    // the sum that decides usable.
    if (have_w && (i >= weights->size() || !std::isfinite((*weights)[i]) || (*weights)[i] < 0.0)) continue;
    keep.push_back(i);
  }
  const Eigen::Index m = static_cast<Eigen::Index>(keep.size());
  out.vertices.resize(keep.size());
  out.targets.resize(m, 2);
  if (have_w) out.weights.resize(m);
  if (pose_rows) out.pose.resize(keep.size(), false);
  double wsum = 0.0;
  for (Eigen::Index k = 0; k < m; ++k) {
    const size_t i = keep[static_cast<size_t>(k)];
    out.vertices[static_cast<size_t>(k)] = vertices[i];
    out.targets(k, 0) = targets(static_cast<Eigen::Index>(i), 0);
    out.targets(k, 1) = targets(static_cast<Eigen::Index>(i), 1);
    if (have_w) {
      out.weights(k) = (*weights)[i];
      wsum += (*weights)[i];
    }
    // Rows beyond the end of the pose flags count as not flagged.
    if (pose_rows) out.pose[static_cast<size_t>(k)] = i < pose_rows->size() && (*pose_rows)[i];
  }
  // The sum can overflow to infinity even when each weight is finite, so it is checked as well.
  out.usable = m > 0 && (!have_w || (wsum > 0.0 && std::isfinite(wsum)));
  return out;
}

int32_t frame_worker_count(int32_t count) {
  int32_t hw = identity_fit_threads();
  // At least 1, since hw is a divisor below.
  if (hw <= 0) hw = static_cast<int32_t>(std::max(1u, hostweave::usable_cpu_count()));
  if (count <= hw) return std::max(1, count);
  // More frames than threads: as few workers as finish them in the same
  // number of rounds (10 frames on 8 threads take two rounds either way, on
  // 5 workers as on 8), each worker's scratch being frame-sized.
  const int64_t rounds = (int64_t{count} + hw - 1) / hw;
  // Rounds up in 64 bits, so the sums cannot overflow. 17 frames on 8 threads need 3 rounds, and
  // (17 + 2) / 3 = 6 workers finish them in 3.
  return static_cast<int32_t>((int64_t{count} + rounds - 1) / rounds);
}

// Calls of body overlap when there are several workers, so it may write only to data of its own
// frame or its own worker index. With one worker it runs on the calling thread, in frame order;
// otherwise the calling thread just waits.
void parallel_for_frames(int32_t count, const std::function<void(int32_t, int32_t)>& body) {
  if (count <= 0) return;
  const int32_t W = frame_worker_count(count);
  if (W <= 1) {
    for (int32_t i = 0; i < count; ++i) body(i, 0);
    return;
  }
  std::atomic<int32_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(W));
  for (int32_t w = 0; w < W; ++w) {
    threads.emplace_back([&, w] {
      try {
        // With no more frames than workers, worker w takes frame w: a caller
        // calling again with the same count finds each frame on the worker
        // that had it before (and that worker's scratch still holding it).
        if (count <= W) {
          body(w, w);
          return;
        }
        // Each fetch hands out an index once, so no frame runs twice and a slow frame does not
        // hold up the others.
        for (int32_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i, w);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is caught here.
        // Only the first is kept.
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
        next.store(count);  // the others stop at their next fetch
      }
    });
  }
  // The threads refer to locals of this function, so all must be joined before it rethrows or
  // returns.
  for (auto& t : threads) t.join();
  if (error) std::rethrow_exception(error);
}

// Adds to A and b without clearing them: the caller sizes them to m and sets their starting
// values. Chunks keep J at 256 rows however many vertices there are.
void accumulate_expr_normal(const CameraK& K, const Eigen::Matrix3d& R, const Eigen::MatrixXd& Xc,
                            const Eigen::MatrixXd& proj, const Eigen::MatrixXd& targets, const Eigen::MatrixXd& B,
                            const Eigen::VectorXd* w, Eigen::MatrixXd& A, Eigen::VectorXd& b) {
  const Eigen::Index n = Xc.rows();
  const Eigen::Index m = B.cols();
  constexpr Eigen::Index kChunk = 128;
  Eigen::MatrixXd J(2 * kChunk, m);
  Eigen::VectorXd r(2 * kChunk);
  for (Eigen::Index start = 0; start < n; start += kChunk) {
    const Eigen::Index len = std::min(kChunk, n - start);
    for (Eigen::Index k = 0; k < len; ++k) {
      const Eigen::Index i = start + k;
      const double sw = w ? std::sqrt(std::max((*w)(i), 0.0)) : 1.0;
      const double X = Xc(i, 0), Y = Xc(i, 1), Z = Xc(i, 2);
      Eigen::Matrix<double, 2, 3> D;
      D << K.fx / Z, 0.0, -K.fx * X / (Z * Z), 0.0, K.fy / Z, -K.fy * Y / (Z * Z);
      const Eigen::Matrix<double, 2, 3> M = sw * D * R;
      J.middleRows(2 * k, 2).noalias() = M * B.middleRows(3 * i, 3);
      r(2 * k) = sw * (targets(i, 0) - proj(i, 0));
      r(2 * k + 1) = sw * (targets(i, 1) - proj(i, 1));
    }
    // The last chunk may be short (300 rows go as 128, 128 and 44), and the rows of J below it
    // still hold the previous chunk.
    const auto Jc = J.topRows(2 * len);
    A.noalias() += Jc.transpose() * Jc;
    b.noalias() += Jc.transpose() * r.head(2 * len);
  }
}

// Under linear blend skinning a small turn d of joint e in world axes moves a vertex by d x L,
// where L is the weighted lever arm from e's position. Row block i and column block f hold that
// derivative for vertex i and free joint f, with respect to the joint's rotation vector.
Eigen::MatrixXd joint_pose_jacobian_rows_impl(const VezModel& model, const Eigen::VectorXd& identity,
                                              const Eigen::MatrixXd& joints, const std::vector<int32_t>& free_joints,
                                              const Eigen::MatrixXd& V, const std::vector<int32_t>* rows) {
  const Eigen::Index n = V.rows();
  const Eigen::Index k = static_cast<Eigen::Index>(free_joints.size());
  Eigen::MatrixXd Jac = Eigen::MatrixXd::Zero(3 * n, 3 * k);
  if (k == 0 || n == 0) return Jac;
  const Eigen::MatrixXf jb = model.joint_positions_bind(identity.cast<float>());
  Eigen::MatrixXf rot = Eigen::MatrixXf::Zero(kVezJoints, 3);
  for (int j = 0; j < kVezJoints && j < joints.rows(); ++j)
    for (int c = 0; c < 3 && c < joints.cols(); ++c) rot(j, c) = static_cast<float>(joints(j, c));
  VezModel::Transforms T;
  model.joint_transforms_world(jb, rot, Eigen::Vector3f::Zero(), T, nullptr);
  Eigen::Matrix3d W[kVezJoints];
  Eigen::Vector3d c[kVezJoints];
  Eigen::MatrixXd X[kVezJoints];
  for (int j = 0; j < kVezJoints; ++j) {
    W[j] = T[j].topLeftCorner<3, 3>().cast<double>();
    c[j] = T[j].topRightCorner<3, 1>().cast<double>();
    const Eigen::Vector3d jbj = jb.row(j).transpose().cast<double>();
    // Row i of X[j] is vertex i as joint j alone would carry it, W (v - bind joint) + c. Vertices
    // are rows, hence the transposed W. A vertex at the bind joint lands on c.
    X[j] = V * W[j].transpose();
    X[j].rowwise() += (c[j] - W[j] * jbj).transpose();
  }
  const Eigen::Index wcols = model.skin_weights.cols();
  const Eigen::Index wrows = model.skin_weights.rows();
  for (Eigen::Index f = 0; f < k; ++f) {
    const int e = free_joints[static_cast<size_t>(f)];
    if (e < 0 || e >= kVezJoints) continue;  // not a joint: its columns stay zero
    Eigen::Vector3d we(0.0, 0.0, 0.0);
    if (e < joints.rows() && joints.cols() >= 3) we = joints.row(e).head<3>().transpose();
    // The right Jacobian turns a change of the rotation vector into a small turn in the joint's
    // own axes, and W[e] takes that to world axes.
    const Eigen::Matrix3d A = W[e] * so3_right_jacobian(we);
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Index v = rows ? static_cast<Eigen::Index>((*rows)[static_cast<size_t>(i)]) : i;
      Eigen::Vector3d L = Eigen::Vector3d::Zero();
      if (v >= 0 && v < wcols) {
        for (int j = 0; j < kVezJoints && j < wrows; ++j) {
          // Only e and its descendants follow e. A vertex with weight 0.25 on them and 0.75
          // elsewhere gets a quarter of the lever arm.
          if (!joint_moves(e, j)) continue;
          const double s = model.skin_weights(j, v);
          if (s != 0.0) L += s * (X[j].row(i).transpose() - c[e]);
        }
      }
      // d x L equals -skew(L) d, which gives the minus sign.
      Jac.block<3, 3>(3 * i, 3 * f).noalias() = -skew(L) * A;
    }
  }
  return Jac;
}

}  // namespace solver_detail

// A given bind shape replaces posing the model, and expression then has no effect. With rows, the
// result has three rows per entry of rows, in that order; without, three per vertex.
Eigen::MatrixXd joint_pose_jacobian(const VezModel& model, const std::vector<double>& identity,
                                    const std::vector<double>& expression, const Eigen::MatrixXd& joints,
                                    const std::vector<int32_t>& free_joints, const Eigen::MatrixXd* bind,
                                    const std::vector<int32_t>* rows) {
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size()));
  const Eigen::VectorXd ex =
      Eigen::Map<const Eigen::VectorXd>(expression.data(), static_cast<Eigen::Index>(expression.size()));
  Eigen::MatrixXd V;
  if (rows) {
    if (bind) {
      V = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows->size()), 3);
      for (size_t i = 0; i < rows->size(); ++i) {
        const int32_t v = (*rows)[i];
        // An index off the bind shape leaves a zero row instead of being removed, so row i of V
        // still belongs to entry i.
        if (v >= 0 && v < bind->rows()) V.row(static_cast<Eigen::Index>(i)) = bind->row(v).head<3>();
      }
    } else {
      V = model.posed_vertices_at(*rows, id, ex);
    }
  } else {
    V = bind ? *bind : Eigen::MatrixXd(model.posed_vertices(id, ex));
  }
  return solver_detail::joint_pose_jacobian_rows_impl(model, id, joints, free_joints, V, rows);
}

// Row i of V must be the bind position of vertex rows[i], and rows needs at least as many entries
// as V has rows, since it is indexed without a size check.
Eigen::MatrixXd joint_pose_jacobian_rows(const VezModel& model, const std::vector<double>& identity,
                                         const Eigen::MatrixXd& joints, const std::vector<int32_t>& free_joints,
                                         const Eigen::MatrixXd& V, const std::vector<int32_t>& rows) {
  const Eigen::VectorXd id = Eigen::Map<const Eigen::VectorXd>(identity.data(), static_cast<Eigen::Index>(identity.size()));
  return solver_detail::joint_pose_jacobian_rows_impl(model, id, joints, free_joints, V, &rows);
}

}  // namespace kx2
