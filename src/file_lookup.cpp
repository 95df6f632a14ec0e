/*
 * Locates installed files by walking up from the folder of the binary this code is linked into.
 * kx2_find_model_prefer_fp16 tries the half-precision name first and falls back to the given one;
 * both searches go through kx2_find_file, which supplies the start folder and the environment's
 * extra folder to find_file_from. An empty string means not found throughout.
 */
#include "src/file_lookup.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "src/log.h"

namespace hostweave {
namespace lookup {

namespace {
bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

std::string image_dir_of(const void* addr) {
    Dl_info info;
    std::memset(&info, 0, sizeof info);
    if (::dladdr(addr, &info) == 0) return std::string();
    if (!info.dli_fname || !*info.dli_fname) return std::string();
    std::string path = info.dli_fname;
    if (path[0] != '/') {
        char resolved[PATH_MAX];
        // Resolved against the current working directory; if that fails the relative path is kept,
        // and one without a slash yields an empty result.
        if (::realpath(path.c_str(), resolved)) path = resolved;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash);
}

std::string parent_dir(const std::string& dir) {
    const size_t cut = dir.find_last_of("/\\");
    if (cut == std::string::npos) return std::string();
    return dir.substr(0, cut);
}

std::string find_file_from(const std::string& start_dir, const std::string& extra_dir,
                           const std::string& name) {
    if (name.empty()) return std::string();
    std::string dir = start_dir;
    // Starting at "/a/b" this looks in "/a/b" and "/a", then stops, because the parent of "/a" is
    // empty; the root folder itself is not searched.
    for (int i = 0; i < kMaxFolders && !dir.empty(); ++i) {
        std::string candidate = dir + "/ONNX_models/" + name;
        if (exists(candidate)) return candidate;
        candidate = dir + "/" + name;
        if (exists(candidate)) return candidate;
        dir = parent_dir(dir);
    }
    if (!extra_dir.empty()) {
        std::string candidate = extra_dir + "/" + name;
        if (exists(candidate)) return candidate;
    }
    return std::string();
}

// Only the first "_fp32" is replaced: "net_fp32.onnx" gives "net_fp16.onnx".
std::string fp16_twin(const std::string& name) {
    const size_t at = name.find("_fp32");
    if (at == std::string::npos) return std::string();
    std::string twin = name;
    twin.replace(at, 5, "_fp16");
    return twin;
}

}  // namespace lookup
}  // namespace hostweave

std::string kx2_plugin_dir() {
    // The function's own address makes dladdr report the plug-in's image and not the host
    // program's.
    return hostweave::lookup::image_dir_of(reinterpret_cast<const void*>(&kx2_plugin_dir));
}

std::string kx2_find_file(const char* name) {
    if (!name) return std::string();
    const char* env = std::getenv("KX2_ONNX_MODELS");
    return hostweave::lookup::find_file_from(kx2_plugin_dir(), env ? env : "", name);
}

std::string kx2_find_model_prefer_fp16(const char* name) {
    if (!name) return std::string();
    const std::string twin = hostweave::lookup::fp16_twin(name);
    if (!twin.empty()) {
        // The twin is sought in all places before the original name, so an fp16 file in a distant
        // ancestor beats an fp32 file beside the plug-in.
        std::string path = kx2_find_file(twin.c_str());
        if (!path.empty()) {
            hostweave::diag::write(hostweave::LogLevel::Info, "Using fp16 model: " + twin);
            return path;
        }
    }
    return kx2_find_file(name);
}
