#include "beauty/skin_smooth_dt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define KX2_DT_AVX2 1
#endif

#include "beauty/band_loops.h"
#include "beauty/skin_smooth.h"
#include "src/filters_scratch.h"
#include "src/parallel_range.h"

namespace kx2 {

namespace {

// Rows the row pass runs at once (their recursive chains interleaved), and
// columns the column pass takes down and back up while they stay in cache.
// The loops hand out whole groups and strips: a part that ended in a
// remainder of a few rows or columns would run them at nearly the cost of a
// whole group (a lone row's chain has nothing to hide its latency behind; a
// strip of three columns walks every row for two cache lines), and would
// share cache lines with the next part's columns.
#if defined(__AVX2__) && defined(__FMA__)
constexpr int kRowGroup = 8;
#else
constexpr int kRowGroup = 4;
#endif
constexpr int kStrip = 32;

// exp by 2^n x p(r), r = x - n ln 2 in [-ln 2 / 2, ln 2 / 2] (ln 2 split in
// two so the reduction stays exact), p the degree-6 minimax polynomial.
inline float exp_body(float x) {
    x = x > -87.3f ? x : -87.3f;  // NaN too
    x = x < 88.f ? x : 88.f;
    const float n = std::floor(x * 1.44269504088896341f + 0.5f);
    float r = x - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.f;
    const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, 4);
    return p * scale;
}

#ifdef KX2_DT_AVX2
// exp_body on eight values.
inline __m256 exp8(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.3f));  // NaN too
    x = _mm256_min_ps(x, _mm256_set1_ps(88.f));
    const __m256 n =
        _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)), _mm256_set1_ps(0.5f)));
    __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(0.693359375f)));
    r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(-2.12194440e-4f)));
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_add_ps(_mm256_fmadd_ps(_mm256_mul_ps(p, r), r, r), _mm256_set1_ps(1.f));
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// Red + green + blue of |a - b| for the eight pixels at a and b.
inline __m256 colour_distance8(const float* a, const float* b) {
    const __m256 keep = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, -1, -1, 0, -1, -1, -1));
    const __m256 mag = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 d[4];
    for (int i = 0; i < 4; ++i)
        d[i] = _mm256_and_ps(_mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(a + 8 * i), _mm256_loadu_ps(b + 8 * i)), mag),
                             keep);
    // Pixels 0, 2 | 1, 3 after the first sums; 0, 2, 4, 6 | 1, 3, 5, 7 after the second.
    const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(d[0], d[1]), _mm256_hadd_ps(d[2], d[3]));
    return _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
#endif

// The derivatives of one pixel (p the pixel, left and up its neighbours or
// null at the image's edge).
inline void derivatives_at(const float* p, const float* left, const float* up, float ratio, float extra, float& h_d,
                           float& v_d) {
    float sh = 0.f, sv = 0.f;
    if (left) sh = std::fabs(p[1] - left[1]) + std::fabs(p[2] - left[2]) + std::fabs(p[3] - left[3]);
    if (up) sv = std::fabs(p[1] - up[1]) + std::fabs(p[2] - up[2]) + std::fabs(p[3] - up[3]);
    h_d = 1.f + ratio * sh + extra;
    v_d = 1.f + ratio * sv + extra;
}

// Per pixel of rows [y0, y1): the first iteration's coefficients
// exp(-factor x d) from the horizontal and vertical derivatives d, which are
// also kept when dh and dv are given. Row y of img starts at img + y x
// stride (floats).
void coefficient_rows(float* ah, float* av, float* dh, float* dv, const float* img, size_t stride, int w, int y0,
                      int y1, float ratio, const float* edge, float k, float factor) {
    for (int y = y0; y < y1; ++y) {
        const size_t o = static_cast<size_t>(y) * w;
        const float* row = img + static_cast<size_t>(y) * stride;
        const float* up = y > 0 ? row - stride : nullptr;
        int x = 0;
        auto one = [&](int at) {
            float h_d, v_d;
            derivatives_at(row + 4 * at, at > 0 ? row + 4 * (at - 1) : nullptr, up ? up + 4 * at : nullptr, ratio,
                           edge ? k * edge[o + at] : 0.f, h_d, v_d);
            ah[o + at] = exp_body(-factor * h_d);
            av[o + at] = exp_body(-factor * v_d);
            if (dh) dh[o + at] = h_d, dv[o + at] = v_d;
        };
        one(x++);
#ifdef KX2_DT_AVX2
        if (up != nullptr) {
            const __m256 vr = _mm256_set1_ps(ratio), vk = _mm256_set1_ps(k), vf = _mm256_set1_ps(-factor);
            const __m256 v1 = _mm256_set1_ps(1.f);
            for (; x + 8 <= w; x += 8) {
                const float* p = row + 4 * x;
                const __m256 extra = edge ? _mm256_mul_ps(vk, _mm256_loadu_ps(edge + o + x)) : _mm256_setzero_ps();
                const __m256 hd = _mm256_add_ps(_mm256_fmadd_ps(vr, colour_distance8(p, p - 4), v1), extra);
                const __m256 vd = _mm256_add_ps(_mm256_fmadd_ps(vr, colour_distance8(p, up + 4 * x), v1), extra);
                _mm256_storeu_ps(ah + o + x, exp8(_mm256_mul_ps(vf, hd)));
                _mm256_storeu_ps(av + o + x, exp8(_mm256_mul_ps(vf, vd)));
                if (dh) _mm256_storeu_ps(dh + o + x, hd), _mm256_storeu_ps(dv + o + x, vd);
            }
        }
#endif
        for (; x < w; ++x) one(x);
    }
}

// A weight squared S times: iteration S's weight from the first
// iteration's when the factors double, the same value that squaring a
// stored plane S times gives.
template <int S>
inline float powered(float a) {
    for (int i = 0; i < S; ++i) a *= a;
    return a;
}

#ifdef KX2_DT_AVX2
template <int S>
inline __m256 powered(__m256 a) {
    for (int i = 0; i < S; ++i) a = _mm256_mul_ps(a, a);
    return a;
}
#endif

// One recursive pass along K rows at once (their chains interleave, which
// hides each chain's latency): left to right, then right to left. Every
// pixel's four floats are filtered alike. The weights are coef's squared S
// times. The first direction reads its pixels from src (rows itself, or
// rows of the same size elsewhere, whose filtered values go to rows).
template <int K, int S>
void dt_rows(float* const* rows, const float* const* src, const float* const* coef, int w) {
#ifdef KX2_DT_AVX2
    const __m128 one = _mm_set1_ps(1.f);
    __m128 prev[K];
    for (int k = 0; k < K; ++k) {
        prev[k] = _mm_loadu_ps(src[k]);
        if (src[k] != rows[k]) _mm_storeu_ps(rows[k], prev[k]);
    }
    for (int x = 1; x < w; ++x) {
        for (int k = 0; k < K; ++k) {
            const __m128 a = _mm_set1_ps(powered<S>(coef[k][x]));
            float* p = rows[k] + 4 * x;
            prev[k] = _mm_fmadd_ps(a, prev[k], _mm_mul_ps(_mm_sub_ps(one, a), _mm_loadu_ps(src[k] + 4 * x)));
            _mm_storeu_ps(p, prev[k]);
        }
    }
    for (int x = w - 2; x >= 0; --x) {
        for (int k = 0; k < K; ++k) {
            const __m128 a = _mm_set1_ps(powered<S>(coef[k][x + 1]));
            float* p = rows[k] + 4 * x;
            prev[k] = _mm_fmadd_ps(a, prev[k], _mm_mul_ps(_mm_sub_ps(one, a), _mm_loadu_ps(p)));
            _mm_storeu_ps(p, prev[k]);
        }
    }
#else
    for (int k = 0; k < K; ++k)
        if (src[k] != rows[k]) std::memcpy(rows[k], src[k], 4 * sizeof(float));
    for (int x = 1; x < w; ++x) {
        for (int k = 0; k < K; ++k) {
            const float a = powered<S>(coef[k][x]), b = 1.f - a;
            float* p = rows[k] + 4 * x;
            const float* q = src[k] + 4 * x;
            for (int c = 0; c < 4; ++c) p[c] = b * q[c] + a * p[c - 4];
        }
    }
    for (int x = w - 2; x >= 0; --x) {
        for (int k = 0; k < K; ++k) {
            const float a = powered<S>(coef[k][x + 1]), b = 1.f - a;
            float* p = rows[k] + 4 * x;
            for (int c = 0; c < 4; ++c) p[c] = b * p[c] + a * p[c + 4];
        }
    }
#endif
}

#ifdef KX2_DT_AVX2
// dt_rows<4> on eight rows: rows k and k + 4 share a register (row k in its
// low half), which halves the arithmetic instructions a step. The weights
// of both rows come four steps at a time in one register, each step's
// spread over the two halves by one permute. Every value is computed as in
// dt_rows.
template <int S>
void dt_rows8(float* const* rows, const float* const* src, const float* const* coef, int w) {
    const __m256 one = _mm256_set1_ps(1.f);
    const __m256i spread[4] = {_mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4), _mm256_setr_epi32(1, 1, 1, 1, 5, 5, 5, 5),
                               _mm256_setr_epi32(2, 2, 2, 2, 6, 6, 6, 6), _mm256_setr_epi32(3, 3, 3, 3, 7, 7, 7, 7)};
    __m256 prev[4];
    for (int k = 0; k < 4; ++k) {
        prev[k] = _mm256_loadu2_m128(src[k + 4], src[k]);
        if (src[k] != rows[k] || src[k + 4] != rows[k + 4]) _mm256_storeu2_m128(rows[k + 4], rows[k], prev[k]);
    }
    // One step at pixel x with the weights c of rows k and k + 4, reading
    // the pixel from `from` (src or rows).
    const auto step = [&](const float* const* from, int k, int x, __m256 c) {
        float* lo = rows[k] + 4 * static_cast<size_t>(x);
        float* hi = rows[k + 4] + 4 * static_cast<size_t>(x);
        const __m256 p =
            _mm256_loadu2_m128(from[k + 4] + 4 * static_cast<size_t>(x), from[k] + 4 * static_cast<size_t>(x));
        prev[k] = _mm256_fmadd_ps(c, prev[k], _mm256_mul_ps(_mm256_sub_ps(one, c), p));
        _mm256_storeu2_m128(hi, lo, prev[k]);
    };
    const auto weight = [&](int k, int at) {
        return _mm256_set_m128(_mm_set1_ps(powered<S>(coef[k + 4][at])), _mm_set1_ps(powered<S>(coef[k][at])));
    };
    int x = 1;
    for (; x + 4 <= w; x += 4) {
        __m256 c[4];
        for (int k = 0; k < 4; ++k) c[k] = powered<S>(_mm256_loadu2_m128(coef[k + 4] + x, coef[k] + x));
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) step(src, k, x + j, _mm256_permutevar8x32_ps(c[k], spread[j]));
    }
    for (; x < w; ++x)
        for (int k = 0; k < 4; ++k) step(src, k, x, weight(k, x));
    // Back from the right: pixel x takes the weight at x + 1.
    x = w - 2;
    for (; x - 3 >= 0; x -= 4) {
        __m256 c[4];
        for (int k = 0; k < 4; ++k) c[k] = powered<S>(_mm256_loadu2_m128(coef[k + 4] + x - 2, coef[k] + x - 2));
        for (int j = 3; j >= 0; --j)
            for (int k = 0; k < 4; ++k) step(rows, k, x - 3 + j, _mm256_permutevar8x32_ps(c[k], spread[j]));
    }
    for (; x >= 0; --x)
        for (int k = 0; k < 4; ++k) step(rows, k, x, weight(k, x + 1));
}
#endif

// cur = (1 - c) cur + c from, for the pixels [x0, x1) of one row, c being a
// squared S times.
template <int S>
inline void blend_run(float* cur, const float* from, const float* a, int x0, int x1) {
    int x = x0;
#ifdef KX2_DT_AVX2
    const __m256 one = _mm256_set1_ps(1.f);
    // Eight weights in one load, each pair's spread over the two halves of
    // a register by one permute.
    const __m256i spread[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                               _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    for (; x + 8 <= x1; x += 8) {
        const __m256 weights = powered<S>(_mm256_loadu_ps(a + x));
        for (int p = 0; p < 4; ++p) {
            const __m256 c = _mm256_permutevar8x32_ps(weights, spread[p]);
            float* q = cur + 4 * static_cast<size_t>(x + 2 * p);
            const __m256 v = _mm256_loadu_ps(q);
            _mm256_storeu_ps(q, _mm256_fmadd_ps(c, _mm256_loadu_ps(from + 4 * static_cast<size_t>(x + 2 * p)),
                                                _mm256_mul_ps(_mm256_sub_ps(one, c), v)));
        }
    }
    for (; x + 2 <= x1; x += 2) {
        const __m256 c = _mm256_set_m128(_mm_set1_ps(powered<S>(a[x + 1])), _mm_set1_ps(powered<S>(a[x])));
        const __m256 v = _mm256_loadu_ps(cur + 4 * x);
        _mm256_storeu_ps(cur + 4 * x,
                         _mm256_fmadd_ps(c, _mm256_loadu_ps(from + 4 * x), _mm256_mul_ps(_mm256_sub_ps(one, c), v)));
    }
#endif
    for (; x < x1; ++x) {
        const float c = powered<S>(a[x]), b = 1.f - c;
#ifdef KX2_DT_AVX2
        // Rounded as the pairs above are: which columns fall to this tail
        // depends on how the columns were split over the workers, and the
        // result must not.
        for (int ch = 0; ch < 4; ++ch) cur[4 * x + ch] = std::fma(c, from[4 * x + ch], b * cur[4 * x + ch]);
#else
        for (int ch = 0; ch < 4; ++ch) cur[4 * x + ch] = b * cur[4 * x + ch] + c * from[4 * x + ch];
#endif
    }
}

// One recursive pass down and back up the columns [x0, x1), a strip of
// neighbouring columns at a time so that the strip stays in cache between
// the two directions. used(y, s0, s1) is called once for every row y and
// strip [s0, s1) as soon as the pass is done with that part of av's row y,
// while it is still in cache.
template <int S, class Used>
void dt_columns(float* img, const float* av, int w, int h, int x0, int x1, const Used& used) {
#ifdef KX2_DT_AVX2
    constexpr int kAhead = 8;  // rows
#endif
    const size_t stride = 4 * static_cast<size_t>(w);
    for (int s0 = x0; s0 < x1; s0 += kStrip) {
        const int s1 = std::min(x1, s0 + kStrip);
        for (int y = 1; y < h; ++y) {
            float* cur = img + y * stride;
#ifdef KX2_DT_AVX2
            // Each row of the strip lies in a page of its own, where the
            // hardware's prefetchers do not follow: the rows a few steps
            // down are asked for now, while this one is blended.
            if (y + kAhead < h) {
                const float* next = img + (y + kAhead) * stride;
                const float* next_a = av + static_cast<size_t>(y + kAhead) * w;
                // A line every four pixels (sixteen weights), and the line of
                // the last, which a strip not aligned to lines reaches into.
                for (int x = s0; x < s1; x += 4) _mm_prefetch(reinterpret_cast<const char*>(next + 4 * x), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(next + 4 * (s1 - 1) + 3), _MM_HINT_T0);
                for (int x = s0; x < s1; x += 16) _mm_prefetch(reinterpret_cast<const char*>(next_a + x), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(next_a + s1 - 1), _MM_HINT_T0);
            }
#endif
            blend_run<S>(cur, cur - stride, av + static_cast<size_t>(y) * w, s0, s1);
        }
        for (int y = h - 2; y >= 0; --y) {
            float* cur = img + y * stride;
            blend_run<S>(cur, cur + stride, av + static_cast<size_t>(y + 1) * w, s0, s1);
            used(y + 1, s0, s1);
        }
        used(0, s0, s1);
    }
}

}  // namespace

float dt_exp(float x) { return exp_body(x); }

// The iterations' factors double from one to the next, so the coefficients
// are computed once and each iteration squares them as it reads them, never
// writing them back (a sigma so small that the factors stop doubling gets
// each iteration's own from the kept derivatives, made by each band of rows
// or columns as soon as it is done with the previous ones). All the images
// share the loops: six in all, or seven when the weights come first.
namespace {

struct DtSetup {
    std::vector<DtImage> images;
    int w = 0, h = 0;
    size_t n = 0;
    float sigma_s = 0.f;
    float factor[3] = {0.f, 0.f, 0.f};
    bool doubling = true;
    size_t planes = 2;
    float* mem = nullptr;
    bool weights_with_rows = false;  // made by the first row pass, group by group

    float* plane(int image, size_t p) const { return mem + (static_cast<size_t>(image) * planes + p) * n; }
    int count() const { return static_cast<int>(images.size()); }

    // Times an iteration squares the stored coefficients.
    int squarings(int iteration) const { return doubling ? iteration : 0; }

    // The first iteration's coefficients (and derivatives, when they do not
    // double) of image i's rows [y0, y1), from its source.
    void weights(int i, int y0, int y1) const {
        const DtImage& im = images[i];
        const bool apart = im.src != nullptr;
        coefficient_rows(plane(i, 0), plane(i, 1), doubling ? nullptr : plane(i, 2), doubling ? nullptr : plane(i, 3),
                         apart ? im.src : im.img, apart ? im.src_stride : 4 * static_cast<size_t>(w), w, y0, y1,
                         sigma_s / im.sigma_r, im.edge, im.k, factor[0]);
    }

    // The next iteration's coefficients from the derivatives, when they do
    // not come from squaring.
    void advance(float* a, const float* d, size_t begin, size_t end, int next) const {
        if (next > 2 || doubling) return;
        for (size_t j = begin; j < end; ++j) a[j] = exp_body(-factor[next] * d[j]);
    }
};

// One group of up to eight rows, one recursive pass along them with the
// coefficients squared S times.
template <int S>
void filter_row_group(float* const* rows, const float* const* src, const float* const* coef, int count, int w) {
    int j = 0;
#ifdef KX2_DT_AVX2
    if (count == 8) {
        dt_rows8<S>(rows, src, coef, w);
        j = 8;
    }
#endif
    if (count - j >= 4) {
        dt_rows<4, S>(rows + j, src + j, coef + j, w);
        j += 4;
    }
    for (; j < count; ++j) dt_rows<1, S>(rows + j, src + j, coef + j, w);
}

template <class Used>
void filter_columns(int squarings, float* img, const float* av, int w, int h, int x0, int x1, const Used& used) {
    if (squarings == 2)
        dt_columns<2>(img, av, w, h, x0, x1, used);
    else if (squarings == 1)
        dt_columns<1>(img, av, w, h, x0, x1, used);
    else
        dt_columns<0>(img, av, w, h, x0, x1, used);
}

void dt_factors(float sigma_s, float factor[3], bool& doubling) {
    for (int it = 0; it < 3; ++it) factor[it] = skin_smooth_inv(sigma_s, it, 3);
    doubling = factor[1] == 2.f * factor[0] && factor[2] == 4.f * factor[0];
}

}  // namespace

size_t dt_blur_scratch_floats(int count, int w, int h, float sigma_s) {
    if (count <= 0 || w <= 0 || h <= 0) return 0;
    float factor[3];
    bool doubling = true;
    dt_factors(sigma_s, factor, doubling);
    return (doubling ? 2 : 4) * static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(count);
}

void append_dt_blur_loops(std::vector<BandLoop>& loops, const DtImage* images, int count, int w, int h,
                          float sigma_s, float* scratch) {
    if (images == nullptr || count <= 0 || w <= 0 || h <= 0) return;
    auto setup = std::make_shared<DtSetup>();
    DtSetup& d = *setup;
    d.images.assign(images, images + count);
    d.w = w, d.h = h;
    d.n = static_cast<size_t>(w) * h;
    d.sigma_s = sigma_s;
    dt_factors(sigma_s, d.factor, d.doubling);
    d.planes = d.doubling ? 2 : 4;
    d.mem = scratch;
    // Images read from a source of their own keep it unchanged, so each row
    // group's weights can be made just before the first row pass filters the
    // group, its pixels still in cache. An image filtered in place needs all
    // its weights made first: a row's weights read the row above, which the
    // row pass may already have filtered.
    d.weights_with_rows = std::all_of(d.images.begin(), d.images.end(),
                                      [](const DtImage& im) { return im.src != nullptr; });
    if (!d.weights_with_rows)
        loops.push_back({h, w, [setup](int y0, int y1) {
                             const DtSetup& d = *setup;
                             for (int i = 0; i < d.count(); ++i) d.weights(i, y0, y1);
                         }});
    for (int it = 0; it < 3; ++it) {
        const int groups = (h + kRowGroup - 1) / kRowGroup;
        loops.push_back({groups, kRowGroup * w, [setup, it](int g0, int g1) {
                             constexpr int kRows = kRowGroup;
                             const DtSetup& d = *setup;
                             const int w = d.w;
                             const int r0 = g0 * kRows, r1 = std::min(d.h, g1 * kRows);
                             for (int i = 0; i < d.count(); ++i) {
                                 const DtImage& im = d.images[i];
                                 float* const img = im.img;
                                 float* const ah = d.plane(i, 0);
                                 // The first pass takes the image from its source.
                                 const bool apart = it == 0 && im.src != nullptr;
                                 for (int y0 = r0; y0 < r1; y0 += kRows) {
                                     const int rows_here = std::min(kRows, r1 - y0);
                                     float* rows[kRows];
                                     const float* src[kRows];
                                     const float* coef[kRows];
                                     for (int j = 0; j < rows_here; ++j) {
                                         rows[j] = img + 4 * static_cast<size_t>(y0 + j) * w;
                                         src[j] = apart ? im.src + static_cast<size_t>(y0 + j) * im.src_stride : rows[j];
                                         coef[j] = ah + static_cast<size_t>(y0 + j) * w;
                                     }
                                     if (it == 0 && d.weights_with_rows) d.weights(i, y0, y0 + rows_here);
                                     const int sq = d.squarings(it);
                                     if (sq == 2)
                                         filter_row_group<2>(rows, src, coef, rows_here, w);
                                     else if (sq == 1)
                                         filter_row_group<1>(rows, src, coef, rows_here, w);
                                     else
                                         filter_row_group<0>(rows, src, coef, rows_here, w);
                                     // The group's weights, still in cache.
                                     d.advance(ah, d.doubling ? nullptr : d.plane(i, 2), static_cast<size_t>(y0) * w,
                                               static_cast<size_t>(y0 + rows_here) * w, it + 1);
                                 }
                             }
                         }});
        const int strips = (w + kStrip - 1) / kStrip;
        loops.push_back({strips, kStrip * h, [setup, it](int s0, int s1) {
                             const DtSetup& d = *setup;
                             const int x0 = s0 * kStrip, x1 = std::min(d.w, s1 * kStrip);
                             for (int i = 0; i < d.count(); ++i) {
                                 float* const av = d.plane(i, 1);
                                 const float* const dv = d.doubling ? nullptr : d.plane(i, 3);
                                 filter_columns(d.squarings(it), d.images[i].img, av, d.w, d.h, x0, x1,
                                                [&](int y, int s0, int s1) {
                                     const size_t row = static_cast<size_t>(y) * d.w;
                                     d.advance(av, dv, row + s0, row + s1, it + 1);
                                 });
                             }
                         }});
    }
}

void dt_blur_images(const DtImage* images, int count, int w, int h, float sigma_s) {
    if (images == nullptr || count <= 0 || w <= 0 || h <= 0) return;
    // Pooled: fresh blocks of this size cost a page fault a page.
    hostweave::filters_detail::Scratch mem(dt_blur_scratch_floats(count, w, h, sigma_s) * sizeof(float));
    std::vector<BandLoop> loops;
    append_dt_blur_loops(loops, images, count, w, h, sigma_s, mem.as<float>());
    run_band_loops(loops);
}

void dt_blur(float* img, int w, int h, float sigma_s, float sigma_r, const float* edge, float k) {
    const DtImage one{img, sigma_r, edge, k};
    dt_blur_images(&one, 1, w, h, sigma_s);
}

}  // namespace kx2
