// Small pixel-rectangle helpers of the engine's crops.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "inference/person_box.h"

namespace kx2 {
namespace engine_detail {

// The frame pixels of a rectangle as their own packed BGR image.
inline std::vector<uint8_t> copy_rect(const uint8_t* frame, int32_t width, int32_t x0, int32_t y0,
                                      int32_t x1, int32_t y1) {
    const int32_t w = x1 - x0, h = y1 - y0;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3);
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* src = frame + (static_cast<size_t>(y0 + r) * width + x0) * 3;
        std::copy(src, src + static_cast<size_t>(w) * 3, out.data() + static_cast<size_t>(r) * w * 3);
    }
    return out;
}

// Rounds halves away from zero; non-finite values give 0 and huge ones are
// held inside the 32-bit range.
inline int32_t round_half_away(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    if (v > 2.0e9) return 2000000000;
    if (v < -2.0e9) return -2000000000;
    return static_cast<int32_t>(v);
}

}  // namespace engine_detail
}  // namespace kx2
