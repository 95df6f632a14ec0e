#pragma once
// The synthetic grain's one-octave value noise for eight consecutive columns
// of a row at once, lane by lane the operations of the one-column code
// (kx2_synthetic_grain.cpp), so the same values.
#include <cstdint>

namespace kx2 {
namespace grain {

// The row's part of the noise: its cell weight and the cell keys of the
// rows above and below.
struct NoiseRowKeys {
    uint32_t seed;
    float wy;
    uint32_t ky0, ky1;
};

// Noise at columns x0 .. x0 + 7 (fx = float(column) x inverse x x_scale)
// into out[0 .. 8). False, writing nothing, where the lanes cannot give the
// one-column values exactly (a cell coordinate that is huge or not finite,
// or a build without AVX2); the caller then takes the columns one by one.
bool noise_lanes8(const NoiseRowKeys& row, int64_t x0, float inverse, float x_scale, float* out);

}  // namespace grain
}  // namespace kx2
