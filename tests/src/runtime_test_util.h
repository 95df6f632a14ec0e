// Small helpers shared by the runtime tests: temporary folders and files.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kx2test {

// mkdtemp rewrites the X's in place, hence the writable, null-terminated copy. The result is empty
// if the folder could not be made.
inline std::string make_temp_dir(const char* tag) {
    std::string tmpl = std::string("/tmp/kx2_") + tag + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    const char* made = ::mkdtemp(buf.data());
    return made ? std::string(made) : std::string();
}

// Takes an absolute path and creates it level by level: "/a/b" makes "/a", then "/a/b". The result
// of mkdir is ignored, so levels that already exist do no harm.
inline void make_dirs(const std::string& path) {
    std::string cur;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        ::mkdir(cur.c_str(), 0755);
    }
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as an empty string, just like an empty one.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Sorted because readdir promises no order. The default suffix matches every name, and a folder
// that cannot be opened gives an empty list.
inline std::vector<std::string> list_dir(const std::string& dir, const char* suffix = "") {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            const std::string suf = suffix;
            if (n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0)
                names.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline void remove_tree(const std::string& path) {
    // The prefix is 9 characters long, so at least one more must follow; the empty string of a
    // failed make_temp_dir() is turned away here too.
    if (path.size() < 10 || path.rfind("/tmp/kx2_", 0) != 0) return;
    const std::string cmd = "rm -rf '" + path + "'";
    (void)!::system(cmd.c_str());
}

}  // namespace kx2test
