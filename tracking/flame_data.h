// The FLAME head model's fixed arrays (5,023 vertices, 9,976 triangles, five
// joints, 300 identity and 100 expression components), read from a folder of
// headerless little-endian binaries, one file per array.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx2 {

constexpr int kFlameVertexCount = 5023;
constexpr int kFlameCoordCount = kFlameVertexCount * 3;  // 15,069
constexpr int kFlameJointCount = 5;
constexpr int kFlameBlendCount = 400;
constexpr int kFlamePoseFeatures = 36;
constexpr int kFlameTriangleCount = 9976;
constexpr int kFlameFaceIndexCount = 2094;

struct FlameData {
    std::vector<float> v_template;        // 15,069
    std::vector<float> shapedirs;         // 15,069 x 400
    std::vector<float> posedirs;          // 36 x 15,069
    std::vector<float> J_regressor;       // 5 x 5,023
    std::vector<float> weights;           // 5,023 x 5
    std::vector<int32_t> kintree_parents; // 5
    std::vector<int32_t> faces;           // 29,928
    std::vector<int32_t> face_indices;    // 2,094
    std::vector<float> template_center;   // 3
    std::vector<float> flame_uvs;         // 2 x uv_count
    std::vector<int32_t> flame_uv_indices;// 29,928
    int32_t uv_count = 0;
    bool loaded = false;

    // Reads the nine required arrays (and the optional UV data) from folder.
    bool Load(const std::string& folder);
    // Folder near the plug-in binary that holds the tables; empty when none.
    static std::string FindFlameDataDir();
    // The same walk from an explicit start folder.
    static std::string FindFlameDataDirFrom(const std::string& start);
};

// Reads exactly count elements of one required array.
bool LoadBin(const std::string& path, std::vector<float>& array, size_t count);
bool LoadBin(const std::string& path, std::vector<int32_t>& array, size_t count);

}  // namespace kx2
