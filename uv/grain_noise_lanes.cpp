// Built without fused multiply-adds of its own: the fused steps below are
// written out where the one-column code has them, and no others.
#include "uv/grain_noise_lanes.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace kx2 {
namespace grain {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

// Hh of the one-column code: w ^ (w >> 22), w = P(u K1 + K2),
// P(s) = ((s >> ((s >> 28) + 4)) ^ s) K3, all wrapping 32-bit.
inline __m256i hash8(__m256i u) {
    const __m256i s = _mm256_add_epi32(_mm256_mullo_epi32(u, _mm256_set1_epi32(747796405)),
                                       _mm256_set1_epi32(static_cast<int>(2891336453u)));
    const __m256i shift = _mm256_add_epi32(_mm256_srli_epi32(s, 28), _mm256_set1_epi32(4));
    const __m256i w = _mm256_mullo_epi32(_mm256_xor_si256(_mm256_srlv_epi32(s, shift), s),
                                         _mm256_set1_epi32(277803737));
    return _mm256_xor_si256(w, _mm256_srli_epi32(w, 22));
}

// A corner's value: the hash as a signed 32-bit integer times 2^-31.
inline __m256 corner8(__m256i kx, uint32_t ky) {
    const __m256i h = hash8(_mm256_xor_si256(kx, _mm256_set1_epi32(static_cast<int>(ky))));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(h), _mm256_set1_ps(1.0f / 2147483648.0f));
}

}  // namespace
#endif

bool noise_lanes8(const NoiseRowKeys& row, int64_t x0, float inverse, float x_scale, float* out) {
#if defined(__AVX2__) && defined(__FMA__)
    // Columns whose float value is exact, as the one-column code's
    // conversion from double gives it.
    if (x0 < -(int64_t{1} << 24) || x0 > (int64_t{1} << 24) - 8) return false;
    const __m256 xf = _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(x0)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    const __m256 fx = _mm256_mul_ps(_mm256_mul_ps(xf, _mm256_set1_ps(inverse)), _mm256_set1_ps(x_scale));
    // Below 2^22 the float floor is the double one and fx less its floor is
    // exact; larger, infinite or NaN coordinates go the one-column way.
    const __m256 mag = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), fx);
    if (_mm256_movemask_ps(_mm256_cmp_ps(mag, _mm256_set1_ps(4194304.0f), _CMP_NLT_UQ)) != 0) return false;
    const __m256 fl = _mm256_floor_ps(fx);
    const __m256i cell = _mm256_cvttps_epi32(fl);
    const __m256 u = _mm256_sub_ps(fx, fl);
    // S(u) = (u u)(3 - 2u), the second factor one fused step.
    const __m256 wx = _mm256_mul_ps(_mm256_fnmadd_ps(u, _mm256_set1_ps(2.0f), _mm256_set1_ps(3.0f)), _mm256_mul_ps(u, u));
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 gx = _mm256_sub_ps(one, wx);
    const __m256i seed = _mm256_set1_epi32(static_cast<int>(row.seed));
    const __m256i kx0 = hash8(_mm256_add_epi32(seed, cell));
    const __m256i kx1 = hash8(_mm256_add_epi32(seed, _mm256_add_epi32(cell, _mm256_set1_epi32(1))));
    const __m256 c0 = corner8(kx0, row.ky0), c1 = corner8(kx1, row.ky0);
    const __m256 c2 = corner8(kx0, row.ky1), c3 = corner8(kx1, row.ky1);
    const __m256 top = _mm256_fmadd_ps(c0, gx, _mm256_mul_ps(wx, c1));
    const __m256 bot = _mm256_fmadd_ps(c2, gx, _mm256_mul_ps(wx, c3));
    const __m256 wy = _mm256_set1_ps(row.wy);
    _mm256_storeu_ps(out, _mm256_fmadd_ps(_mm256_sub_ps(one, wy), top, _mm256_mul_ps(wy, bot)));
    return true;
#else
    (void)row, (void)x0, (void)inverse, (void)x_scale, (void)out;
    return false;
#endif
}

}  // namespace grain
}  // namespace kx2
