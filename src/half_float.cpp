#include "src/half_float.h"

#include <cmath>
#include <cstring>

namespace hostweave {

namespace {

// Branch-free so that the array loop vectorises. Half subnormals (and the
// values that truncate to zero) are floor(|f| * 2^24), which the float unit
// computes exactly; only magnitudes below 2^-14 ever reach that conversion.
inline uint16_t to_half_bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Signed compares on the magnitude (below 2^31) keep to what SSE2 offers.
    const int32_t sign = static_cast<int32_t>((bits >> 16) & 0x8000u);
    const int32_t abs = static_cast<int32_t>(bits & 0x7FFFFFFFu);
    const float magnitude = std::fabs(value);
    const float small = magnitude < 6.103515625e-05f ? magnitude : 0.0f;  // below 2^-14; NaN -> 0
    const int32_t sub = static_cast<int32_t>(small * 16777216.0f);
    const int32_t normal = (abs - 0x38000000) >> 13;
    int32_t r = abs >= 0x38800000 ? normal : sub;
    r = abs >= 0x47800000 ? 0x7C00 : r;
    r = abs > 0x7F800000 ? 0x7E00 : r;
    return static_cast<uint16_t>(sign | r);
}

}  // namespace

uint16_t float_to_half_truncate(float value) {
    return to_half_bits(value);
}

void float_to_half_truncate(const float* src, uint16_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = to_half_bits(src[i]);
}

float half_to_float(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1Fu;
    uint32_t fraction = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 31) {
        bits = sign | 0x7F800000u | (fraction << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (fraction << 13);
    } else if (fraction == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise into a float exponent.
        int e = 113;
        while ((fraction & 0x400u) == 0) {
            fraction <<= 1;
            --e;
        }
        fraction &= 0x3FFu;
        bits = sign | (static_cast<uint32_t>(e) << 23) | (fraction << 13);
    }
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

void half_to_float(const uint16_t* src, float* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = half_to_float(src[i]);
}

}  // namespace hostweave
