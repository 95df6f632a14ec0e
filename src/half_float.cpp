#include "src/half_float.h"

#include <cstring>

namespace hostweave {

uint16_t float_to_half_truncate(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t fraction = bits & 0x7FFFFFu;
    if (exponent == 255) return static_cast<uint16_t>(sign | (fraction == 0 ? 0x7C00u : 0x7E00u));
    if (exponent >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
    if (exponent >= 113)
        return static_cast<uint16_t>(sign | ((exponent - 112) << 10) | (fraction >> 13));
    if (exponent >= 102) {
        const uint32_t significand = fraction | 0x800000u;
        return static_cast<uint16_t>(sign | (significand >> (126 - exponent)));
    }
    return sign;
}

void float_to_half_truncate(const float* src, uint16_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = float_to_half_truncate(src[i]);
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
