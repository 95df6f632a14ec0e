#pragma once
// Per-vertex reshape anatomy of the VEZ head: which vertices slim, which lift,
// which must hold still, surface distances from the jaw line and temples, and
// the model-space slimming direction. Built once per process from the
// template shape, the triangles and the named vertex groups.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

struct VezModel;

struct ReshapeAnatomy {
    std::vector<float> slim_weight;      // cheek slimming weight, 0..1
    std::vector<float> chin_weight;      // under-chin weight, 0..1
    std::vector<float> jaw_distance;     // geodesic distance from the jaw line (+inf unreachable)
    std::vector<float> temple_distance;  // geodesic distance from the temples
    std::vector<float> template_x;       // template x of each vertex
    std::vector<uint8_t> feature_mask;   // eyes, nose, mouth and their surroundings
    std::vector<uint8_t> hockey_mask;    // the face area
    std::vector<uint8_t> ear_mask;
    std::vector<uint8_t> midline_mask;   // face-area vertices near x = 0
    std::vector<uint8_t> eye_mask;
    std::vector<uint8_t> nose_lip_mask;
    Eigen::MatrixXd slim_direction;      // n x 3: -slim_weight x template normal
};

// Area-weighted unit vertex normals (0 for a vertex on no triangle). Rows of
// the triangle matrix with a corner outside the vertex range are skipped.
Eigen::MatrixXd reshape_vertex_normals(const Eigen::MatrixXd& vertices, const Eigen::MatrixXi& triangles);

// Throws std::runtime_error "Reshape: missing anatomy group <name>" when the
// model lacks a group the anatomy needs, and "Reshape: ..." when the model has
// no usable mesh.
ReshapeAnatomy build_reshape_anatomy(const VezModel& model);

// The process-wide anatomy, built on the first call and read-only afterwards.
// A build that throws stores nothing, so the next call tries again. Later
// calls return the first model's anatomy whatever model they pass.
const ReshapeAnatomy& reshape_anatomy_once(const VezModel& model);

}  // namespace kx2
