#pragma once
// Shoulder-shelf helpers: Savitzky-Golay smoothing of per-frame box and
// rotation series over valid frames, a robust point-map sample, a weighted
// similarity fit, partial rotations and the per-vertex shoulder weight.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

#include "model/mesh_weights.h"

namespace kx2 {

// How the filter treats the first and last half-window: 0 repeats the end
// samples, any other value takes them from a polynomial over the end window.
enum class SavGolEdge : int { Replicate = 0, PolyFit = 1 };

std::vector<Eigen::Vector4d> smooth_boxes(const std::vector<Eigen::Vector4d>& boxes,
                                          const std::vector<uint8_t>& valid, int window, int order);
std::vector<Eigen::Vector3d> smooth_rotvec_series(const std::vector<Eigen::Vector3d>& rotvecs,
                                                  const std::vector<uint8_t>& valid, int window, int order,
                                                  SavGolEdge edge);

// points: height x width pixels, three floats each, row-major. A pixel
// counts when all three values are finite and z > 0.
bool sample_pointmap_xyz(const float* points, int height, int width, double x, double y, int radius,
                         int min_count, Eigen::Vector3d& xyz);

// target ~= scale * R * source + t (weighted Umeyama); weights may be null.
void fit_similarity_3d(const MeshPoints& source, const MeshPoints& target, const std::vector<double>* weights,
                       Eigen::Matrix3d& R, double& scale, Eigen::Vector3d& t);

MeshPoints rotate_by_scaled_axis_angle(const MeshPoints& points, const Eigen::Vector3d& r,
                                       const std::vector<double>& factors);
MeshPoints apply_shoulder_feather(const MeshPoints& verts, const Eigen::Matrix3d& A, const Eigen::Matrix3d& B,
                                  const Eigen::Vector3d& pivot, const std::vector<double>& weights);
std::vector<double> shoulder_feather_weight(const MeshPoints& verts, const std::vector<uint8_t>& shelf,
                                            const MeshEdgeGraph& graph, int hops);

namespace shelf_detail {
// Exposed for tests.
Eigen::VectorXd savgol_1d(const Eigen::VectorXd& x, int window, int order, SavGolEdge edge);
Eigen::VectorXd polyfit_eval(const Eigen::VectorXd& samples, int degree, const Eigen::VectorXd& positions);
bool densify(const Eigen::MatrixXd& in, const std::vector<uint8_t>& valid, Eigen::MatrixXd& out);
}  // namespace shelf_detail

}  // namespace kx2
