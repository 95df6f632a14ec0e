#pragma once
// The synthetic head made ready for the reshape (the groups it lacks added on
// its skin grid) and a pinhole camera it faces. Shared by the reshape tests
// and the reshape benchmark.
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

// A group over skin rows r0..r1 and angles a0..a1 degrees (0 = front, + = left).
inline void add_group(kx2::VezModel& m, const std::string& name, int r0, int r1, double a0, double a1) {
    std::vector<float> w(static_cast<size_t>(kx2::kVezVerts), 0.f);
    for (int r = r0; r <= r1; ++r)
        for (int c = 0; c < kCols; ++c) {
            double ang = 360.0 * c / kCols;
            if (ang > 180.0) ang -= 360.0;
            if (ang >= a0 && ang <= a1) w[static_cast<size_t>(vid(r, c))] = 1.f;
        }
    const int g = m.group_index(name);
    if (g >= 0) {
        std::copy(w.begin(), w.end(), m.group_weights.begin() + static_cast<long>(g) * kx2::kVezVerts);
        return;
    }
    m.group_names.push_back(name);
    m.group_weights.insert(m.group_weights.end(), w.begin(), w.end());
}

inline void add_mirrored(kx2::VezModel& m, const char* left, const char* right, int r0, int r1, double a0,
                         double a1) {
    add_group(m, left, r0, r1, a0, a1);
    add_group(m, right, r0, r1, -a1, -a0);
}

// Zygomatic and temple regions, ears on both sides, eye exteriors, and the
// inner eye and mouth groups left empty.
inline void add_reshape_groups(kx2::VezModel& m) {
    add_mirrored(m, "left_zygomatic_region", "right_zygomatic_region", 42, 44, 30, 60);
    add_mirrored(m, "left_temple_region", "right_temple_region", 45, 48, 50, 75);
    std::vector<float> ears(static_cast<size_t>(kx2::kVezVerts), 0.f);
    add_mirrored(m, "ears_left_side", "ears_right_side", 38, 44, 80, 100);
    const int l = m.group_index("ears_left_side"), r = m.group_index("ears_right_side");
    for (int v = 0; v < kx2::kVezVerts; ++v)
        ears[static_cast<size_t>(v)] = std::max(m.group_weight(l, v), m.group_weight(r, v));
    m.group_names.push_back("ears");
    m.group_weights.insert(m.group_weights.end(), ears.begin(), ears.end());
    add_group(m, "eye_exteriors", 44, 46, 8, 42);
    for (const char* empty : {"eye_interiors", "scleras", "irises", "pupils", "gums", "teeth"})
        add_group(m, empty, 0, -1, 0, 0);
}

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
