/*
 * Accumulates one weighted thin-plate kernel centre into a row of x and y sums, four columns at a
 * time where AVX2 and FMA are compiled in and one by one otherwise. Each call adds to what fx and
 * fy already hold, so a caller clears them first and then calls once per centre. The row form
 * passes its full range to the column form, which keeps both on the same grouping of columns.
 */
#include "beauty/reshape_tps.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define KX2_TPS_AVX2 1
#endif

namespace kx2 {
namespace reshape {

namespace {

// log(x) for positive normal x: x = m 2^e with m in [sqrt(1/2), sqrt(2)),
// log(1 + f) = f - f^2 / 2 + f^3 P(f) / Q(f) on f = m - 1 (rational
// minimax), plus e log 2 split in two parts.
constexpr double kP[6] = {1.01875663804580931796e-4, 4.97494994976747001425e-1, 4.70579119878881725854e0,
                          1.44989225341610930846e1,  1.79368678507819816313e1, 7.70838733755885391666e0};
// Q's leading coefficient is 1 and is not stored, so five entries describe a degree-five
// polynomial.
constexpr double kQ[5] = {1.12873587189167450590e1, 4.52279145837532221105e1, 8.29875266912776603211e1,
                          7.11544750618563894466e1, 2.31251620126765340583e1};
// The high part has few significant bits, so its product with an integer exponent is exact; the
// low part restores the remainder.
constexpr double kLn2Hi = 0.693359375, kLn2Lo = -2.121944400546905827679e-4;
constexpr double kSqrtHalf = 0.70710678118654752440;

#ifdef KX2_TPS_AVX2
inline __m256d log4(__m256d x) {
    const __m256i bits = _mm256_castpd_si256(x);
    // The biased exponent as a double, by the 2^52 trick.
    const __m256i biased = _mm256_srli_epi64(bits, 52);
    const __m256d magic = _mm256_set1_pd(4503599627370496.0);
    __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_castpd_si256(magic))), magic);
    // Subtracting 1022 rather than 1023 matches a mantissa placed in [0.5, 1). For x = 8 the
    // biased exponent 1026 gives e = 4 and m = 0.5; the next step makes that e = 3 and f = 0, so
    // the result is 3 log 2.
    e = _mm256_sub_pd(e, _mm256_set1_pd(1022.0));
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                                                    _mm256_set1_epi64x(0x3FE0000000000000LL)));
    const __m256d small = _mm256_cmp_pd(m, _mm256_set1_pd(kSqrtHalf), _CMP_LT_OQ);
    e = _mm256_sub_pd(e, _mm256_and_pd(small, _mm256_set1_pd(1.0)));
    m = _mm256_sub_pd(_mm256_add_pd(m, _mm256_and_pd(small, m)), _mm256_set1_pd(1.0));
    const __m256d z = _mm256_mul_pd(m, m);
    __m256d p = _mm256_set1_pd(kP[0]);
    for (int i = 1; i < 6; ++i) p = _mm256_fmadd_pd(p, m, _mm256_set1_pd(kP[i]));
    __m256d q = _mm256_add_pd(m, _mm256_set1_pd(kQ[0]));
    for (int i = 1; i < 5; ++i) q = _mm256_fmadd_pd(q, m, _mm256_set1_pd(kQ[i]));
    __m256d y = _mm256_mul_pd(m, _mm256_div_pd(_mm256_mul_pd(z, p), q));
    // Small terms are summed before the large e * kLn2Hi to limit rounding loss.
    y = _mm256_fmadd_pd(e, _mm256_set1_pd(kLn2Lo), y);
    y = _mm256_fnmadd_pd(_mm256_set1_pd(0.5), z, y);
    return _mm256_fmadd_pd(e, _mm256_set1_pd(kLn2Hi), _mm256_add_pd(m, y));
}
#endif

double log1(double x) {
#ifdef KX2_TPS_AVX2
    double out[4];
    _mm256_storeu_pd(out, log4(_mm256_set1_pd(x)));
    return out[0];
#else
    return std::log(x);
#endif
}

}  // namespace

// The cutoff avoids 0 times minus infinity, which would be NaN at the centre itself.
double tps_u(double r2) { return r2 > 1e-16 ? r2 * std::log(r2) : 0.0; }

double tps_log(double x) { return log1(x); }

void tps_add_row(double* fx, double* fy, int count, double cx, double dy2, double sigma, double wx, double wy) {
    tps_add_cols(fx, fy, count, 0, count, cx, dy2, sigma, wx, wy);
}

void tps_add_cols(double* fx, double* fy, int count, int first, int end, double cx, double dy2, double sigma,
                  double wx, double wy) {
    // dy2 must already be divided by sigma squared, since only dx is scaled here.
    int col = std::max(0, first) / 4 * 4;
    end = std::min(end, count);
#ifdef KX2_TPS_AVX2
    const __m256d vcx = _mm256_set1_pd(cx), vs = _mm256_set1_pd(sigma), vdy2 = _mm256_set1_pd(dy2);
    const __m256d vwx = _mm256_set1_pd(wx), vwy = _mm256_set1_pd(wy), floor = _mm256_set1_pd(1e-16);
    __m256d c = _mm256_setr_pd(col, col + 1.0, col + 2.0, col + 3.0);
    const __m256d four = _mm256_set1_pd(4.0);
    // The group test uses count, not end: with count = 10 and end = 6, columns 4 to 7 still go as
    // one vector.
    for (; col + 4 <= count && col < end; col += 4, c = _mm256_add_pd(c, four)) {
        const __m256d dx = _mm256_div_pd(_mm256_sub_pd(c, vcx), vs);
        const __m256d r2 = _mm256_fmadd_pd(dx, dx, vdy2);
        const __m256d used = _mm256_cmp_pd(r2, floor, _CMP_GT_OQ);
        // Values at or below the floor take 1 (log 0) and are masked off.
        const __m256d u = _mm256_and_pd(used, _mm256_mul_pd(r2, log4(_mm256_blendv_pd(_mm256_set1_pd(1.0), r2, used))));
        _mm256_storeu_pd(fx + col, _mm256_fmadd_pd(vwx, u, _mm256_loadu_pd(fx + col)));
        _mm256_storeu_pd(fy + col, _mm256_fmadd_pd(vwy, u, _mm256_loadu_pd(fy + col)));
    }
#endif
    // Takes the columns that cannot fill a group of four, such as 8 and 9 of 10.
    for (; col < end; ++col) {
        const double dx = (col - cx) / sigma;
        const double u = tps_u(dx * dx + dy2);
        fx[col] += wx * u;
        fy[col] += wy * u;
    }
}

}  // namespace reshape
}  // namespace kx2
