// A per-frame pose record with the head in front of the camera, turned to
// face it; the viewer and render tests draw and edit the head it places.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace kx2test {

inline std::vector<uint8_t> front_pose_record() {
    std::vector<uint8_t> b(3328, 0);
    const uint32_t tag = 0x474E4D32u;
    std::memcpy(b.data(), &tag, 4);
    const double R[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1}, t[3] = {0, 0.25, 0.9};
    for (int i = 0; i < 9; ++i) std::memcpy(b.data() + 8 * (1 + i), &R[i], 8);
    for (int i = 0; i < 3; ++i) std::memcpy(b.data() + 8 * (10 + i), &t[i], 8);
    return b;
}

}  // namespace kx2test
