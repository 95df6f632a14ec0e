// Linear midpoint subdivision of a triangle mesh (every triangle split into
// four, up to three times) with the sparse map that lifts per-vertex values
// from the base mesh to the finer one.
#pragma once

#include <cstdint>
#include <vector>

namespace at {

struct Subdiv {
    int32_t levels = 0;
    int32_t verts = 0;
    int32_t tri_count = 0;
    int32_t uv_count = 0;
    int32_t coarse_verts = 0;
    std::vector<int32_t> tris;
    std::vector<int32_t> uv_tris;
    std::vector<float> uvs;
    std::vector<float> pos;
    std::vector<int32_t> row_start;  // verts + 1
    std::vector<int32_t> col;        // base vertex of each entry
    std::vector<float> val;
    bool built = false;

    // out[i*dims + d] = sum over row i of val * base[col*dims + d].
    void lift(const float* base, int dims, std::vector<float>& out) const;
    // A subdivided vertex is 1 when every base vertex of its row is set.
    void lift_mask(const std::vector<uint8_t>& base, std::vector<uint8_t>& out) const;
};

bool BuildSubdiv(Subdiv& s, int levels, const float* pos, int vert_count, const int32_t* tris, int tri_count,
                 const int32_t* uv_tris, const float* uvs, int uv_count);

}  // namespace at
