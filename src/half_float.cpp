#include "src/half_float.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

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

void to_half_portable(const float* src, uint16_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) dst[i] = to_half_bits(src[i]);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HW_HALF_F16C 1

// The processor's conversion rounding toward zero, eight at a time. It differs
// from ours only where it keeps a NaN's payload and where it saturates to the
// largest half instead of giving infinity (2^16 and above): a block holding
// such a value is done the portable way.
__attribute__((target("avx2,f16c"))) void to_half_f16c(const float* src, uint16_t* dst, size_t count) {
    const __m256 magnitude_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 overflow = _mm256_set1_ps(65536.0f);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(src + i);
        const __m256 magnitude = _mm256_and_ps(v, magnitude_mask);
        // Not below 2^16, or unordered (NaN): either way not "less than".
        const __m256 special = _mm256_cmp_ps(magnitude, overflow, _CMP_NLT_UQ);
        if (_mm256_movemask_ps(special) != 0) {
            to_half_portable(src + i, dst + i, 8);
            continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    }
    to_half_portable(src + i, dst + i, count - i);
}

bool cpu_has_f16c() {
    // F16C is read from CPUID leaf 1 directly: older clang does not know the
    // "f16c" name of __builtin_cpu_supports.
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
    }();
    return has;
}
#endif

}  // namespace

uint16_t float_to_half_truncate(float value) {
    return to_half_bits(value);
}

void float_to_half_truncate(const float* src, uint16_t* dst, size_t count) {
#ifdef HW_HALF_F16C
    if (cpu_has_f16c()) {
        to_half_f16c(src, dst, count);
        return;
    }
#endif
    to_half_portable(src, dst, count);
}

void float_to_half_truncate_portable(const float* src, uint16_t* dst, size_t count) {
    to_half_portable(src, dst, count);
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
