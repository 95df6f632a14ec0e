// The clip folders an Analyze benchmark is given on its command line (after
// Google Benchmark took its own flags), and a folder's last name as a tag.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kx2bench {

// "--clip DIR" any number of times; false (after printing the usage) for
// anything else.
inline bool clip_args(int argc, char** argv, const char* usage, std::vector<std::string>& clips) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--clip") == 0 && i + 1 < argc) {
            clips.push_back(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s %s [benchmark flags]\n", argv[0], usage);
            return false;
        }
    }
    return true;
}

inline std::string base_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace kx2bench
