// Precomputed taps of the half-pixel-centre bilinear resize shared by the
// preparation steps: for each destination index, the two clamped source
// indices and the weight of the second one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kx2 {
namespace bilinear {

struct Tap {
    int32_t i0 = 0;
    int32_t i1 = 0;
    float w = 0.f;  // weight of i1
};

// Source coordinate (j + 0.5) * src / dst - 0.5; floor and floor + 1 clamped
// to the source, weight = fractional part of the unclamped coordinate.
inline std::vector<Tap> taps(int32_t src, int32_t dst, double ratio) {
    std::vector<Tap> t(static_cast<size_t>(std::max(0, dst)));
    for (int32_t j = 0; j < dst; ++j) {
        const double c = (j + 0.5) * ratio - 0.5;
        const double f = std::floor(c);
        const int64_t fi = static_cast<int64_t>(f);
        Tap& k = t[static_cast<size_t>(j)];
        k.i0 = static_cast<int32_t>(std::clamp<int64_t>(fi, 0, src - 1));
        k.i1 = static_cast<int32_t>(std::clamp<int64_t>(fi + 1, 0, src - 1));
        k.w = static_cast<float>(c - f);
    }
    return t;
}

// Resizes a packed 3-byte image region into three float planes, each value
// (sample - mean[p]) / std[p]; plane p reads byte src_byte[p] of a pixel.
// dst_stride is the row stride of the destination planes in floats.
void resize_bytes_to_planes(const uint8_t* frame, int32_t width, int32_t height, int32_t dst_w,
                            int32_t dst_h, double ratio_x, double ratio_y, float* plane0,
                            float* plane1, float* plane2, int32_t dst_stride,
                            const int32_t src_byte[3], const float mean[3], const float stdev[3]);

}  // namespace bilinear
}  // namespace kx2
