#pragma once
// Mesh edge graph of the head's triangles and the per-vertex weight fields
// built on it: hop feathering of masks, direction-field smoothing, geodesic
// distance from seed vertices, and the neck, jowl and chin-drop regions.
// Pure functions; masks are one byte per vertex (nonzero = member).
#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace kx2 {

// Directed edges (six per triangle, shared edges kept twice) and the number
// of edges leaving each vertex (1.0 where none leave).
struct MeshEdgeGraph {
    std::vector<int32_t> src;     // vertex that receives along edge j
    std::vector<int32_t> dst;     // neighbour whose value it receives
    std::vector<double> degree;   // one per vertex
};

using MeshPoints = Eigen::Matrix<double, Eigen::Dynamic, 3>;

// Only columns 0..2 of the triangle matrix are read; triangles with a corner
// outside [0, n) are left out.
MeshEdgeGraph build_mesh_edge_graph(const Eigen::MatrixXi& triangles, int n);

std::vector<double> feathered(const std::vector<uint8_t>& mask, const MeshEdgeGraph& graph, int hops);
MeshPoints smooth_vector_field(const MeshPoints& field, const MeshEdgeGraph& graph, int passes);
std::vector<double> geodesic_distance(const MeshPoints& verts, const Eigen::MatrixXi& triangles,
                                      const std::vector<uint8_t>& seeds);
std::vector<double> neck_feather(const MeshPoints& verts, const std::vector<uint8_t>& shelf,
                                 const std::vector<uint8_t>& face, const MeshEdgeGraph& graph, int hops);
double smoothstep(double x);
std::vector<double> jowl_region_weight(const std::vector<double>& dist, const std::vector<uint8_t>& protect,
                                       const MeshEdgeGraph& graph, double radius, int hops);
std::vector<double> chin_drop_region_weight(const std::vector<double>& dist, const MeshPoints& verts,
                                            double peak_y, double top_y, double bottom_y,
                                            const std::vector<uint8_t>& protect, const MeshEdgeGraph& graph,
                                            double radius, int hops);

// 60th percentile (linear interpolation) of the heights of the mask's
// vertices; 0 when the mask is empty. Shared by the neck and shoulder weights.
double shelf_height_threshold(const MeshPoints& verts, const std::vector<uint8_t>& shelf);

}  // namespace kx2
