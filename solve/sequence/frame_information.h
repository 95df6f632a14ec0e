// Per-frame 6x6 pose information (Gauss-Newton J^T J of the frame's own 2-D
// correspondences) in the order rotation increment x, y, z (radians), tx, ty,
// log-scale. Directions a frame pins firmly resist the temporal smoothing.
#pragma once

#include "solve/sequence/temporal_system.h"
#include "solve/solver_records.h"

#include <Eigen/Core>

#include <vector>

namespace kx2 {

// Weak perspective: a point X lands at s R2 X + (tx, ty); the rotation
// increment is applied on the model side (R exp(d)). weights are used only
// when they hold one value per row of P; ridge is added to the diagonal.
Matrix6d frame_information(const Eigen::MatrixXd& P, const std::vector<double>* weights, double s,
                           const Eigen::Matrix3d& R, double ridge);

// Pinhole camera: camera point R X + t; the sixth parameter is the log of
// the inverse depth. Weights (one per row) are normalised to average 1;
// targets are accepted for symmetry with the fits and not read.
Matrix6d frame_information_persp(const Eigen::MatrixXd& P, const Eigen::MatrixXd& targets,
                                 const std::vector<double>* weights, const CameraK& K,
                                 const Eigen::Matrix3d& R, const Eigen::Vector3d& t);

}  // namespace kx2
