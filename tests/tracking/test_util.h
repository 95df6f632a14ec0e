// Small helpers shared by the tracking tests.
#pragma once

#include <cstdlib>
#include <string>

#include "inference/person_box.h"

namespace kx2_test {

// Without the variable the path is relative to the working directory.
inline std::string fixture_dir() {
    const char* d = std::getenv("KX2_FIXTURE_DIR");
    return d ? std::string(d) : std::string("fixtures");
}

// Takes two corners, not a corner and a size; key point fields keep their defaults.
inline kx2::PersonBox box(float x0, float y0, float x1, float y1, float score = 0.9f) {
    kx2::PersonBox b;
    b.x0 = x0;
    b.y0 = y0;
    b.x1 = x1;
    b.y1 = y1;
    b.score = score;
    return b;
}

}  // namespace kx2_test
