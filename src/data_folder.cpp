/*
 * Finds the per-user data folder, creating it when missing, and returns its path or an empty
 * string on failure. The base comes from the environment, its missing levels are made from the
 * root down, and the two folders below it are added one by one. Directories that already exist are
 * accepted, so calls can be repeated.
 */
#include "src/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>

namespace hostweave {

bool make_dir_0755(const std::string& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // EEXIST is also reported for a plain file, so stat confirms a directory. This also accepts
    // one that another process has just made.
    if (errno != EEXIST) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Creates every missing level of an absolute path, each with mode 0755.
bool make_dirs_0755(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Starts at 1 to skip the root. For "/a/b/c" the loop handles "/a" and "/a/b", and the final
    // call makes "/a/b/c".
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        const std::string level = path.substr(0, pos);
        if (::stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            continue;
        }
        if (!make_dir_0755(level)) return false;
    }
    return make_dir_0755(path);
}

std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::string data_folder() {
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (xdg != nullptr && xdg[0] == '/') {
        base = strip_trailing_slashes(xdg);
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') return std::string();
        base = strip_trailing_slashes(home);
        // Avoids a double slash when HOME is the root: the base becomes "/.local/share".
        if (base == "/") base.clear();
        base += "/.local/share";
    }
    if (!make_dirs_0755(base)) return std::string();
    const std::string orwick = base + "/Orwick";
    if (!make_dir_0755(orwick)) return std::string();
    const std::string hostweave = orwick + "/Hostweave";
    if (!make_dir_0755(hostweave)) return std::string();
    return hostweave;
}

}  // namespace hostweave
