// The UV address table of a mesh: for every texel of a square atlas grid the
// covering triangle and the texel centre's barycentric weights, and the
// surface address of any atlas point as a blend of mesh vertices.
#pragma once

#include <cstdint>
#include <vector>

namespace at {

struct AddressTable {
    int32_t side = 0;
    std::vector<int32_t> tri;  // S*S, row-major; -1 where uncovered
    std::vector<float> bary;   // S*S*3
    bool valid = false;
    int32_t covered = 0;
    float overlap = 0.0f;
};

struct SurfaceAddress {
    int32_t vert[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    float weight[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool valid = false;
};

// Rows run top-down (row 0 is v = 1); corners map to u*(S-1), (1-v)*(S-1).
void BuildAddressTable(AddressTable& table, int side, const int32_t* uv_tris, int tri_count, const float* uvs,
                       int uv_count);

// `tris` lists the table's triangles by mesh-vertex index, in the same order.
// Callers must pass a triangle list at least as long as the table's highest
// triangle index; `tri_count` lets the lookup refuse indices beyond it.
SurfaceAddress AddressAt(const AddressTable& table, const int32_t* tris, float x, float y);
SurfaceAddress AddressAt(const AddressTable& table, const int32_t* tris, int tri_count, float x, float y);

// Evaluates the address on 2 floats per vertex.
void Predict(const SurfaceAddress& address, const float* values, float& x, float& y);

}  // namespace at
