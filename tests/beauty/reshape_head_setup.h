#pragma once
// A pinhole camera the synthetic head faces. Shared by the reshape tests and
// the reshape benchmark.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "model/vez_model.h"

namespace kx2test {
namespace reshape_head {

constexpr int kCols = 251;  // the synthetic head is a 71 x 251 vertex grid

inline int vid(int row, int col) { return row * kCols + ((col % kCols) + kCols) % kCols; }

struct Camera {
    Eigen::Matrix3d R;
    Eigen::Vector3d t;
    double focal = 400.0, cx = 96.0, cy = 96.0;
    Eigen::Vector2d project(const Eigen::Vector3d& p) const {
        return Eigen::Vector2d(focal * p.x() / p.z() + cx, focal * p.y() / p.z() + cy);
    }
};

// Model y up and the face toward +z; the camera looks along +z with y down.
inline Camera facing_camera(double yaw, double focal, double cx, double cy) {
    Camera c;
    const Eigen::Matrix3d flip = Eigen::Vector3d(1, -1, -1).asDiagonal();
    Eigen::Matrix3d turn;
    turn << std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw);
    c.R = flip * turn;
    c.t = Eigen::Vector3d(0.0, 0.26, 0.7);
    c.focal = focal;
    c.cx = cx;
    c.cy = cy;
    return c;
}

inline Eigen::MatrixXd camera_verts(const kx2::VezModel& m, const Camera& c) {
    Eigen::MatrixXd v = m.template_verts;
    for (Eigen::Index i = 0; i < v.rows(); ++i) v.row(i) = (c.R * v.row(i).transpose() + c.t).transpose();
    return v;
}

}  // namespace reshape_head
}  // namespace kx2test
