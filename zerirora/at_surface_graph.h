// The surface graph of a mesh: vertex adjacency, geodesic walks over mesh
// edges (in millimetres for positions in metres), Gaussian vertex-to-source
// weights, and the feathering of a per-vertex region mask.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace at {

extern const float kInf;

struct Adjacency {
    std::vector<int32_t> row_start;  // verts + 1
    std::vector<int32_t> nbr;
    int32_t verts = 0;
};

struct SparseWeights {
    std::vector<int32_t> row_start;  // rows + 1
    std::vector<int32_t> col;
    std::vector<float> val;
    int32_t rows = 0;
    int32_t cols = 0;
};

// (source ordinal, vertex, distance in millimetres)
using GeodesicVisitor = std::function<void(int, int, float)>;

void BuildAdjacency(Adjacency& adj, const int32_t* tris, int tri_count, int vert_count);

void GeodesicVisit(const float* pos, int vert_count, const int32_t* tris, int tri_count, const int32_t* sources,
                   int source_count, float radius, const GeodesicVisitor& visit);

// Source-major distances (source l, vertex v at l * vert_count + v), kInf unreached.
void GeodesicFromSources(std::vector<float>& dist, const float* pos, int vert_count, const int32_t* tris,
                         int tri_count, const int32_t* sources, int source_count, float radius);

// One row per vertex, one column per source: exp(-d^2 / (2 sigma^2)) within 3 sigma.
void BuildSparseWeights(SparseWeights& w, const float* pos, int vert_count, const int32_t* tris, int tri_count,
                        const int32_t* sources, int source_count, float sigma);

// Vertex-major weights (v * source_count + l) from source-major distances.
void GaussianWeights(std::vector<float>& w, const std::vector<float>& dist, int vert_count, int source_count,
                     float sigma);

void FeatherMask(std::vector<float>& feather, const std::vector<uint8_t>& mask, const Adjacency& adj,
                 int iterations, bool inside);

}  // namespace at
