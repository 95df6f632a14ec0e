#pragma once
// Small helpers shared by the head-model tests.
#include <cstdlib>
#include <string>

namespace kx2test {

inline std::string fixture_dir() {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    return d ? std::string(d) : std::string("fixtures");
}

inline std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

}  // namespace kx2test
