// The FLAME table reader: the input split over the small tables and the
// optional UV data of an otherwise valid folder (written once per process).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tracking/flame_data.h"

namespace {

template <typename T>
bool write_values(const std::string& path, const std::vector<T>& v) {
    return kx2fuzz::write_bytes(path, reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T));
}

// A folder of valid tables (zeros, a chain of joints, triangles on vertex 0).
std::string base_folder() {
    const std::string dir = kx2fuzz::scratch_path("flame");
    mkdir(dir.c_str(), 0700);
    const std::string d = dir + "/";
    write_values(d + "v_template.bin", std::vector<float>(kx2::kFlameCoordCount, 0.f));
    write_values(d + "shapedirs.bin",
                 std::vector<float>(static_cast<size_t>(kx2::kFlameCoordCount) * kx2::kFlameBlendCount, 0.f));
    write_values(d + "posedirs.bin",
                 std::vector<float>(static_cast<size_t>(kx2::kFlamePoseFeatures) * kx2::kFlameCoordCount, 0.f));
    write_values(d + "J_regressor.bin",
                 std::vector<float>(static_cast<size_t>(kx2::kFlameJointCount) * kx2::kFlameVertexCount, 0.f));
    write_values(d + "weights.bin",
                 std::vector<float>(static_cast<size_t>(kx2::kFlameVertexCount) * kx2::kFlameJointCount, 0.f));
    write_values(d + "kintree_parents.bin", std::vector<int32_t>{-1, 0, 1, 1, 1});
    write_values(d + "faces.bin", std::vector<int32_t>(static_cast<size_t>(kx2::kFlameTriangleCount) * 3, 0));
    write_values(d + "face_indices.bin", std::vector<int32_t>(kx2::kFlameFaceIndexCount, 0));
    write_values(d + "template_center.bin", std::vector<float>(3, 0.f));
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = base_folder();
    const kx2fuzz::Split parts = kx2fuzz::split_input(data, size);
    // The small tables read on their own.
    const std::string one = kx2fuzz::input_file("flame_table.bin", parts.a, parts.a_size);
    std::vector<float> f;
    std::vector<int32_t> i;
    kx2::LoadBin(one, f, parts.a_size / 4);
    kx2::LoadBin(one, i, 5);
    kx2::LoadBin(one, f, 3);
    // The optional UV data behind a valid folder: the first part is the UV
    // coordinates, the rest the UV triangles.
    if (!kx2fuzz::write_bytes(dir + "/flame_uvs.bin", parts.a, parts.a_size)) return 0;
    if (!kx2fuzz::write_bytes(dir + "/flame_uv_indices.bin", parts.b, parts.b_size)) return 0;
    kx2::FlameData flame;
    flame.Load(dir);
    return 0;
}
