// Depth seeding: Kabsch on back-projected depth rows for the rotation, the
// targets' apparent size for the translation.
#include "solve/pipeline/depth_seed.h"

#include "model/vez_model.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace kx2 {
namespace {

// Finds a start pose in two separate halves. Rows that land on positive, finite depth are
// back-projected and aligned with the expressionless model, which gives the rotation. The
// translation uses no depth value, only the extent and mean of all targets, so a depth map off by
// a constant factor does not disturb the pose.
constexpr int kMinDepthRows = 200;

int clamp_index(double x, int32_t n) {
  if (!(x > 0.0)) return 0;  // also catches NaN
  // Compared before the cast, since converting a double beyond the int range is undefined. Targets
  // outside the map read its border.
  if (x >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<int>(x);
}

}  // namespace

bool seed_from_depth(const VezModel& model, const std::vector<double>& identity, const std::vector<int32_t>& vertices,
                     const Eigen::MatrixXd& targets, const std::vector<double>& weights, const CameraK& K,
                     const std::vector<float>& depth, int32_t width, int32_t height, Eigen::Matrix3d& R,
                     Eigen::Vector3d& t) {
  const Eigen::Index n = targets.rows();
  if (height <= 0 || width <= 0 || vertices.empty() || n == 0 || targets.cols() < 2 ||
      static_cast<Eigen::Index>(vertices.size()) != n ||
      depth.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
    return false;
  if (!(std::isfinite(K.fx) && std::isfinite(K.fy) && std::abs(K.fx) > 0.0 && std::abs(K.fy) > 0.0)) return false;
  // A single bad row fails the seed, as all rows feed the model lookup and the target extent
  // below, not just those with depth.
  for (Eigen::Index r = 0; r < n; ++r)
    if (!std::isfinite(targets(r, 0)) || !std::isfinite(targets(r, 1)) || !model.on_mesh(vertices[size_t(r)]))
      return false;
  // Weights of another length are ignored and every row counts as 1.
  const bool use_w = weights.size() == static_cast<size_t>(n);

  std::vector<Eigen::Index> rows;
  std::vector<double> ds;
  for (Eigen::Index r = 0; r < n; ++r) {
    const int c = clamp_index(targets(r, 0), width);
    const int l = clamp_index(targets(r, 1), height);
    const float d = depth[static_cast<size_t>(l) * static_cast<size_t>(width) + static_cast<size_t>(c)];
    if (d > 1e-6f && std::isfinite(d)) {
      rows.push_back(r);
      ds.push_back(d);
    }
  }
  if (static_cast<int>(rows.size()) < kMinDepthRows) return false;

  Eigen::VectorXd id = Eigen::VectorXd::Zero(kVezIdentity);
  // A short identity is padded with zeros and a long one is cut.
  for (size_t i = 0; i < identity.size() && i < size_t(kVezIdentity); ++i) id(Eigen::Index(i)) = identity[i];
  // Row r of M belongs to row r of the targets, which the pairing below depends on.
  const VezModel::MatX3d M = model.posed_vertices_at(vertices, id, Eigen::VectorXd::Zero(kVezExpression));

  double s = 0.0;
  for (Eigen::Index r : rows) s += use_w ? weights[size_t(r)] : 1.0;
  if (!(s > 1e-12)) return false;
  Eigen::Vector3d cM = Eigen::Vector3d::Zero(), cP = Eigen::Vector3d::Zero();
  std::vector<Eigen::Vector3d> P(rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const Eigen::Index r = rows[k];
    const double d = ds[k];
    // Pinhole model inverted: with fx 1000 and cx 250, a target at x 100 with depth 2 lies at
    // -0.3.
    P[k] = Eigen::Vector3d((targets(r, 0) - K.cx) * d / K.fx, (targets(r, 1) - K.cy) * d / K.fy, d);
    const double w = (use_w ? weights[size_t(r)] : 1.0) / s;
    cM += w * M.row(r).transpose();
    cP += w * P[k];
  }
  Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
  for (size_t k = 0; k < rows.size(); ++k) {
    const Eigen::Index r = rows[k];
    const double w = (use_w ? weights[size_t(r)] : 1.0) / s;
    // Model on the left, camera points on the right, so V * U^T turns model into camera space;
    // swapping them would give the inverse rotation.
    H += w * (M.row(r).transpose() - cM) * (P[k] - cP).transpose();
  }
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d U = svd.matrixU(), V = svd.matrixV();
  // Without this sign, flat or noisy points could yield a mirror image.
  const double sgn = (V * U.transpose()).determinant() < 0.0 ? -1.0 : 1.0;
  const Eigen::Matrix3d Rot = V * Eigen::Vector3d(1.0, 1.0, sgn).asDiagonal() * U.transpose();

  const Eigen::RowVector3d lo = M.colwise().minCoeff(), hi = M.colwise().maxCoeff();
  const double diag = (hi - lo).norm();
  // At least one pixel, so that coinciding targets do not divide by zero.
  const double e = std::max(1.0, std::max(targets.col(0).maxCoeff() - targets.col(0).minCoeff(),
                                          targets.col(1).maxCoeff() - targets.col(1).minCoeff()));
  // Apparent size gives the distance: fx 1000, a model diagonal of 0.3 and a spread of 150 pixels
  // put the head at 2.
  const double z = K.fx * diag / e;
  const double mx = targets.col(0).mean(), my = targets.col(1).mean();
  const Eigen::Vector3d tt(z * (mx - K.cx) / K.fx, z * (my - K.cy) / K.fy, z);
  if (!Rot.allFinite() || !tt.allFinite()) return false;
  R = Rot;
  t = tt;
  return true;
}

}  // namespace kx2
