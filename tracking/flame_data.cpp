/*
 * Finds the folder of model tables and reads it into memory, refusing tables that the evaluation
 * could not index or compute with. FindFlameDataDir() turns the location of the running binary
 * into a start folder and FindFlameDataDirFrom() climbs from there; Load() then takes the folder
 * found. Load() treats the model arrays as required and sets loaded only after their checks pass.
 * The UV tables come last and are optional: when they fail they are emptied and the load still
 * succeeds.
 */
#include "tracking/flame_data.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <utility>

#include "tracking/kadrix_log.h"

namespace kx2 {
namespace {

// Far above any real UV layout (FLAME has about 5,000 pairs); a larger file
// is not read into memory.
constexpr std::streamoff kMaxUvBytes = 64ll << 20;

template <typename T>
bool load_bin(const std::string& path, std::vector<T>& array, size_t count) {
    // Opening at the end makes tellg() return the file size, which must match exactly before
    // anything is allocated: three floats need a file of 12 bytes. The bytes are copied as they
    // lie, so the file must use the host's byte order.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        kadrix_system_log("FlameData: failed to open " + path);
        return false;
    }
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<uint64_t>(size) != count * sizeof(T)) {
        kadrix_system_log("FlameData: size mismatch for " + path + " expected=" +
                          std::to_string(count * sizeof(T)) + " got=" + std::to_string(size));
        return false;
    }
    array.resize(count);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(array.data()), static_cast<std::streamsize>(count * sizeof(T)));
    return static_cast<bool>(in);
}

// Tables with a value that is not a number would poison every evaluation.
bool all_finite(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// Negative entries fail too, since the values serve as array indices.
bool all_below(const std::vector<int32_t>& v, int32_t limit) {
    for (int32_t x : v)
        if (x < 0 || x >= limit) return false;
    return true;
}

bool stat_is(const std::string& p, bool dir) {
    struct stat st;
    // stat() follows symbolic links, so a link to a matching file or folder counts.
    if (stat(p.c_str(), &st) != 0) return false;
    return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

}  // namespace

bool LoadBin(const std::string& path, std::vector<float>& array, size_t count) {
    return load_bin(path, array, count);
}
bool LoadBin(const std::string& path, std::vector<int32_t>& array, size_t count) {
    return load_bin(path, array, count);
}

bool FlameData::Load(const std::string& folder) {
    // Cleared first so that any early return leaves the object marked unusable, even though some
    // arrays may already hold new contents. FlameModel::Init() refuses data in that state.
    loaded = false;
    const std::string d = folder + "/";
    if (!LoadBin(d + "v_template.bin", v_template, kFlameCoordCount)) return false;
    if (!LoadBin(d + "shapedirs.bin", shapedirs, static_cast<size_t>(kFlameCoordCount) * kFlameBlendCount))
        return false;
    if (!LoadBin(d + "posedirs.bin", posedirs, static_cast<size_t>(kFlamePoseFeatures) * kFlameCoordCount))
        return false;
    if (!LoadBin(d + "J_regressor.bin", J_regressor, static_cast<size_t>(kFlameJointCount) * kFlameVertexCount))
        return false;
    if (!LoadBin(d + "weights.bin", weights, static_cast<size_t>(kFlameVertexCount) * kFlameJointCount))
        return false;
    if (!LoadBin(d + "kintree_parents.bin", kintree_parents, kFlameJointCount)) return false;
    // The evaluation walks the chain in index order, so every joint but the
    // root must hang from an earlier one.
    bool tree = kintree_parents[0] < 0;
    for (int j = 1; j < kFlameJointCount; ++j)
        tree = tree && kintree_parents[j] >= 0 && kintree_parents[j] < j;
    if (!tree) {
        kadrix_system_log("FlameData: kintree_parents.bin is not a joint tree (root must be negative, "
                          "every other parent an earlier joint) in " + d + "kintree_parents.bin");
        return false;
    }
    if (!LoadBin(d + "faces.bin", faces, static_cast<size_t>(kFlameTriangleCount) * 3)) return false;
    if (!LoadBin(d + "face_indices.bin", face_indices, kFlameFaceIndexCount)) return false;
    if (!LoadBin(d + "template_center.bin", template_center, 3)) return false;
    // Pairing each array with its file name lets the log say which file holds the bad value.
    const std::pair<const char*, const std::vector<float>*> numeric[] = {
        {"v_template.bin", &v_template},   {"shapedirs.bin", &shapedirs},
        {"posedirs.bin", &posedirs},       {"J_regressor.bin", &J_regressor},
        {"weights.bin", &weights},         {"template_center.bin", &template_center}};
    for (const auto& n : numeric)
        if (!all_finite(*n.second)) {
            kadrix_system_log("FlameData: " + d + n.first + " holds values that are not finite numbers");
            return false;
        }
    if (!all_below(faces, kFlameVertexCount)) {
        kadrix_system_log("FlameData: " + d + "faces.bin holds a vertex index outside 0..5022");
        return false;
    }
    // Set before the UV section, so nothing that goes wrong there can undo a good load.
    loaded = true;
    kadrix_system_log("FlameData: loaded all binary files from " + folder);

    const std::string uv_path = d + "flame_uvs.bin";
    std::ifstream uv(uv_path, std::ios::binary | std::ios::ate);
    if (uv) {
        const std::streamoff size = uv.tellg();
        // Each UV pair is two 4-byte floats, hence the multiple of 8: a file of 40,000 bytes gives
        // uv_count 5,000 and 10,000 floats. An empty, uneven or oversized file leaves the UVs
        // disabled.
        if (size >= 8 && size % 8 == 0 && size <= kMaxUvBytes) {
            uv_count = static_cast<int32_t>(size / 8);
            flame_uvs.resize(static_cast<size_t>(uv_count) * 2);
            uv.seekg(0);
            uv.read(reinterpret_cast<char*>(flame_uvs.data()), size);
            if (!uv) {
                flame_uvs.clear();
                uv_count = 0;
                kadrix_system_log("FlameData: failed to read " + uv_path);
            }
        } else {
            uv_count = 0;
            flame_uvs.clear();
        }
        uv.close();
        if (uv_count >= 1) {
            const bool read = LoadBin(d + "flame_uv_indices.bin", flame_uv_indices,
                                      static_cast<size_t>(kFlameTriangleCount) * 3);
            // The indices point into the pairs just read, so each must lie below uv_count. If they
            // are missing or out of range the coordinates are dropped as well, leaving uv_count 0
            // to mean that there is no UV data.
            if (read && all_below(flame_uv_indices, uv_count)) {
                kadrix_system_log("FlameData: loaded UV data (" + std::to_string(uv_count) + " UVs, " +
                                  std::to_string(flame_uv_indices.size() / 3) + " faces)");
            } else {
                flame_uvs.clear();
                flame_uv_indices.clear();
                uv_count = 0;
                kadrix_system_log(read ? "FlameData: UV indices out of range, disabling UV export"
                                       : "FlameData: UV indices missing, disabling UV export");
            }
        }
    }
    return true;
}

std::string FlameData::FindFlameDataDir() {
    Dl_info info;
    // Looking up the address of this very function yields the path of the module that contains it,
    // which for a plug-in is its own library and not the host's executable.
    if (dladdr(reinterpret_cast<void*>(&FlameData::FindFlameDataDir), &info) == 0 || !info.dli_fname)
        return {};
    char buf[1024];
    std::strncpy(buf, info.dli_fname, sizeof buf - 1);
    // strncpy() writes no terminator when the path fills the buffer, so the last byte is set by
    // hand; longer paths are cut at 1,023 characters.
    buf[sizeof buf - 1] = 0;
    std::string path = buf;
    const size_t cut = path.find_last_of('/');
    // A bare file name has no folder part and starts the search in the working directory. A slash
    // at position 0 means the binary sits in the root, where substr() would give an empty string
    // and end the walk at once.
    if (cut == std::string::npos) return FindFlameDataDirFrom(".");
    return FindFlameDataDirFrom(cut == 0 ? std::string("/") : path.substr(0, cut));
}

// Checks each folder for the tables themselves, then for a flame_data subfolder, before moving to
// the parent. The budget allows the start folder and five parents. From /a/b/c it tries /a/b/c,
// /a/b and /a, then the path becomes empty and the loop ends without trying the root. Only
// v_template.bin or the subfolder's existence is tested here; Load() judges the contents.
std::string FlameData::FindFlameDataDirFrom(const std::string& start) {
    std::string dir = start;
    int budget = 5;
    while (!dir.empty()) {
        if (stat_is(dir + "/v_template.bin", false)) {
            kadrix_system_log("FlameData: found mesh data at " + dir);
            return dir;
        }
        if (stat_is(dir + "/flame_data", true)) {
            kadrix_system_log("FlameData: found flame_data at " + dir + "/flame_data");
            return dir + "/flame_data";
        }
        const size_t cut = dir.find_last_of('/');
        if (cut == std::string::npos) break;
        dir = dir.substr(0, cut);
        if (budget == 0) break;
        --budget;
    }
    kadrix_system_log("FlameData: mesh data not found walking up from plugin binary");
    return {};
}

}  // namespace kx2
