// CPU rewrap of an atlas onto the plate and the coverage matte of its edges.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "uv/UVProjection.h"
#include "uv/uv_raster_common.h"
#include "uv/uv_rewrap_plan.h"
#include "uv/uv_row_span.h"
#include "uv/uv_triangle_bins.h"

using namespace kx2::uvr;

namespace {

// Bilinear taps of the atlas at a UV; weights follow the tap order
// top-left, top-right, bottom-left, bottom-right.
struct Taps {
    const float* p[4];
    float w[4];
};

inline __attribute__((always_inline)) Taps atlas_taps(const float* atlas, int aw, int ah, float u, float v) {
    float x = u * (aw - 1) - 0.5f, y = (1.0f - v) * (ah - 1) - 0.5f;
    if (!std::isfinite(x)) x = 0.0f;
    if (!std::isfinite(y)) y = 0.0f;
    x = std::min(std::max(x, -2.0f), static_cast<float>(aw) + 1.0f);
    y = std::min(std::max(y, -2.0f), static_cast<float>(ah) + 1.0f);
    const float fl_x = std::floor(x), fl_y = std::floor(y);
    const float fx = x - fl_x, fy = y - fl_y;
    const int x0 = static_cast<int>(fl_x), y0 = static_cast<int>(fl_y);
    const int xa = std::min(std::max(x0, 0), aw - 1), xb = std::min(std::max(x0 + 1, 0), aw - 1);
    const int ya = std::min(std::max(y0, 0), ah - 1), yb = std::min(std::max(y0 + 1, 0), ah - 1);
    Taps t;
    t.p[0] = atlas + (static_cast<size_t>(ya) * aw + xa) * 4;
    t.p[1] = atlas + (static_cast<size_t>(ya) * aw + xb) * 4;
    t.p[2] = atlas + (static_cast<size_t>(yb) * aw + xa) * 4;
    t.p[3] = atlas + (static_cast<size_t>(yb) * aw + xb) * 4;
    t.w[0] = (1.0f - fx) * (1.0f - fy);
    t.w[1] = fx * (1.0f - fy);
    t.w[2] = (1.0f - fx) * fy;
    t.w[3] = fx * fy;
    return t;
}

inline int popcount16(uint16_t m) {
    int c = 0;
    while (m) {
        m &= static_cast<uint16_t>(m - 1);
        ++c;
    }
    return c;
}


// Sub-sample offsets in a pixel, 4 x 4 at quarter steps.
constexpr float kOff[4] = {0.125f, 0.375f, 0.625f, 0.875f};

// Barycentric weights of eight points at once (one vector of lanes on AVX2;
// the same sums lane by lane as one point at a time).
inline __attribute__((always_inline)) void weights8(const RewrapTri& T, const float* px, const float* py,
                                                    float* w0, float* w1, float* w2) {
    const float x0 = T.x0, y0 = T.y0, x1 = T.x1, y1 = T.y1, x2 = T.x2, y2 = T.y2, F = T.F;
    for (int k = 0; k < 8; ++k) {
        w0[k] = ((y2 - py[k]) * (x1 - px[k]) - (y1 - py[k]) * (x2 - px[k])) / F;
        w1[k] = ((y0 - py[k]) * (x2 - px[k]) - (y2 - py[k]) * (x0 - px[k])) / F;
        w2[k] = 1.0f - w0[k] - w1[k];
    }
}

inline bool inside(float w0, float w1, float w2) { return w0 >= 0.0f && w1 >= 0.0f && w2 >= 0.0f; }

// Bit k set when point k of eight has all three weights >= 0 (a NaN weight
// fails, as in inside()).
inline unsigned inside_bits8(const float* w0, const float* w1, const float* w2) {
#if defined(__AVX2__)
    const __m256 zero = _mm256_setzero_ps();
    const __m256 in = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(_mm256_load_ps(w0), zero, _CMP_GE_OQ),
                                                  _mm256_cmp_ps(_mm256_load_ps(w1), zero, _CMP_GE_OQ)),
                                    _mm256_cmp_ps(_mm256_load_ps(w2), zero, _CMP_GE_OQ));
    return static_cast<unsigned>(_mm256_movemask_ps(in));
#else
    unsigned bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<unsigned>(inside(w0[k], w1[k], w2[k])) << k;
    return bits;
#endif
}

// Row r's sample heights: lanes 0-3 of cy the pixel's corners, the rest its
// centre; sy the 4 x 4 sub-samples.
struct RowHeights {
    alignas(32) float cy[8];
    alignas(32) float sy[16];
    explicit RowHeights(int r) {
        const float fr = static_cast<float>(r);
        for (int k = 0; k < 8; ++k) cy[k] = k < 4 ? fr + ((k & 2) ? 1.0f : 0.0f) : fr + 0.5f;
        for (int k = 0; k < 16; ++k) sy[k] = fr + kOff[k >> 2];
    }
};

// The samples of pixel (c, r) in a triangle: one at the centre when all four
// corners are inside (interior), else 4 x 4; bits marks the samples inside.
struct PixelSamples {
    alignas(32) float b0[16];
    alignas(32) float b1[16];
    alignas(32) float b2[16];
    uint16_t bits;
    bool interior;
};

// The 4 x 4 samples of a pixel that is not interior.
inline __attribute__((always_inline)) void edge_samples(const RewrapTri& T, const RowHeights& h, int c,
                                                        PixelSamples& s) {
    const float fc = static_cast<float>(c);
    alignas(32) float sx[16];
    for (int k = 0; k < 16; ++k) sx[k] = fc + kOff[k & 3];
    weights8(T, sx, h.sy, s.b0, s.b1, s.b2);
    weights8(T, sx + 8, h.sy + 8, s.b0 + 8, s.b1 + 8, s.b2 + 8);
    s.bits = static_cast<uint16_t>(inside_bits8(s.b0, s.b1, s.b2) | (inside_bits8(s.b0 + 8, s.b1 + 8, s.b2 + 8) << 8));
    s.interior = false;
}

// The centre sample of an interior pixel: the centre lane of the corner
// test's weights, computed alone.
inline __attribute__((always_inline)) void centre_sample(const RewrapTri& T, const RowHeights& h, int c,
                                                         PixelSamples& s) {
    const float px = static_cast<float>(c) + 0.5f, py = h.cy[4];
    s.b0[0] = ((T.y2 - py) * (T.x1 - px) - (T.y1 - py) * (T.x2 - px)) / T.F;
    s.b1[0] = ((T.y0 - py) * (T.x2 - px) - (T.y2 - py) * (T.x0 - px)) / T.F;
    s.b2[0] = 1.0f - s.b0[0] - s.b1[0];
    s.bits = static_cast<uint16_t>(inside(s.b0[0], s.b1[0], s.b2[0]));
    s.interior = true;
}

// may_be_interior false: the caller knows a corner lies outside, and the
// corner test is passed over.
inline __attribute__((always_inline)) void pixel_samples(const RewrapTri& T, const RowHeights& h, int c,
                                                         PixelSamples& s, bool may_be_interior = true) {
    if (!may_be_interior) {
        edge_samples(T, h, c, s);
        return;
    }
    const float fc = static_cast<float>(c);
    alignas(32) float cx[8], a0[8], a1[8], a2[8];
    for (int k = 0; k < 8; ++k) cx[k] = k < 4 ? fc + ((k & 1) ? 1.0f : 0.0f) : fc + 0.5f;
    weights8(T, cx, h.cy, a0, a1, a2);
    s.interior = (inside_bits8(a0, a1, a2) & 0xFu) == 0xFu;
    if (s.interior) {
        s.b0[0] = a0[4], s.b1[0] = a1[4], s.b2[0] = a2[4];
        s.bits = static_cast<uint16_t>(inside(s.b0[0], s.b1[0], s.b2[0]));
        return;
    }
    edge_samples(T, h, c, s);
}

// The nearest depth over the covered samples of a pixel's 4 x 4 (bits):
// min(1e10, w0 z0 + w1 z1 + w2 z2 over them), a sample whose depth is NaN
// passed over as std::min passes it over. Eight lanes at a time where AVX2
// is built for (the same sums lane by lane; the minimum of the same values).
inline float nearest_sample(const PixelSamples& s, unsigned bits, const float* z) {
#if defined(__AVX2__)
    const __m256 z0 = _mm256_set1_ps(z[0]), z1 = _mm256_set1_ps(z[1]), z2 = _mm256_set1_ps(z[2]);
    const __m256 far = _mm256_set1_ps(1e10f);
    const __m256i lane = _mm256_set_epi32(128, 64, 32, 16, 8, 4, 2, 1);
    __m256 acc = far;
    for (int h = 0; h < 2; ++h) {
        const __m256 a = _mm256_mul_ps(_mm256_load_ps(s.b0 + 8 * h), z0);
        const __m256 b = _mm256_mul_ps(_mm256_load_ps(s.b1 + 8 * h), z1);
        const __m256 c = _mm256_mul_ps(_mm256_load_ps(s.b2 + 8 * h), z2);
        const __m256 v = _mm256_add_ps(_mm256_add_ps(a, b), c);
        const __m256i on = _mm256_cmpeq_epi32(
            _mm256_and_si256(_mm256_set1_epi32(static_cast<int>((bits >> (8 * h)) & 0xFFu)), lane), lane);
        // min_ps returns its second operand when either is NaN.
        acc = _mm256_min_ps(_mm256_blendv_ps(far, v, _mm256_castsi256_ps(on)), acc);
    }
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
    return _mm_cvtss_f32(m);
#else
    float zmin = 1e10f;
    for (unsigned m = bits; m != 0; m &= m - 1) {
        const int k = __builtin_ctz(m);
        zmin = std::min(zmin, s.b0[k] * z[0] + s.b1[k] * z[1] + s.b2[k] * z[2]);
    }
    return zmin;
#endif
}

// Atlas taps of sample k.
inline __attribute__((always_inline)) Taps sample_taps(const RewrapTri& T, const PixelSamples& s, int k,
                                                       const float* atlas, int atlas_w, int atlas_h) {
    const float* uv = T.uv;
    const float w0 = s.b0[k], w1 = s.b1[k], w2 = s.b2[k];
    const float u = w0 * uv[0] + w1 * uv[2] + w2 * uv[4];
    const float v = w0 * uv[1] + w1 * uv[3] + w2 * uv[5];
    return atlas_taps(atlas, atlas_w, atlas_h, u, v);
}

// Content-only read (unless replace): the weights of the taps whose channel
// 0 holds content and their sum; false when the sample counts as empty
// (no such tap, or content only under taps of weight 0).
inline bool content_weights(const Taps& tp, float* kw, float& ks) {
    ks = 0.0f;
    bool any = false;
    for (int q = 0; q < 4; ++q) {
        const bool content = tp.p[q][0] > 0.01f;
        kw[q] = content ? tp.w[q] : 0.0f;
        any = any || content;
        ks += kw[q];
    }
    return any && ks > 0.0f;
}

// First pass of one triangle over rows [row_begin, row_end): coverage bits,
// nearest depth and, for the pixels where the triangle would replace the
// colour, its slot as the pixel's source. Whether a sample lands depends on
// the atlas only through the content test, never on the colours drawn so far,
// so these are the decisions drawing every triangle's colour in order makes,
// and the colours are fetched afterwards from the last triangle that wins
// each pixel alone. With the depth test, drawing in order leaves each pixel
// to the first of the nearest triangles that land there; that is kept as the
// pair (depth, slot) least so far, so the triangles may come in any order.
void cover_triangle(const RewrapTri& T, int slot, const Box& box, int row_begin, int row_end, int out_w,
                    const float* atlas, int atlas_w, int atlas_h, bool depth_test, bool replace, uint16_t* mask,
                    uint8_t* written, float* depth, int32_t* source) {
    const float* z = T.z;
    const int r0 = std::max(box.y0, row_begin), r1 = std::min(box.y1, row_end - 1);
    const RowSpan span = row_span_setup(T.x0, T.y0, T.x1, T.y1, T.x2, T.y2, T.F, box);
    // A sample's depth is a sum of the corner depths with weights of at
    // least 0 adding up to 1 within a few roundings, so with positive
    // corner depths it is above `nearest`. A pixel whose coverage is already
    // whole and whose drawn depth is not above that cannot change.
    const float zlo = std::min({z[0], z[1], z[2]});
    const bool bounded = depth_test && std::isfinite(z[0]) && std::isfinite(z[1]) && std::isfinite(z[2]) && zlo > 0.0f;
    const float nearest = zlo * (1.0f - 1e-5f);
    for (int r = r0; r <= r1; ++r) {
        // Outside the columns whose sub-samples may lie in the triangle a
        // pixel gets no sample and cannot be interior: it would change
        // nothing.
        int cb = box.x0, ce = box.x1;
        row_span(span, r, cb, ce, kSubSamples);
        int ib = cb, ie = ce;  // the columns that may be interior
        interior_span(span, r, ib, ie);
        const RowHeights h(r);
        for (int c = cb; c <= ce; ++c) {
            if (bounded) {
                const size_t i = static_cast<size_t>(r) * out_w + c;
                if (mask[i] == 0xFFFF && !(nearest < depth[i])) continue;
            }
            PixelSamples s;
            pixel_samples(T, h, c, s, c >= ib && c <= ie);
            const unsigned bits = s.bits;
            const size_t idx = static_cast<size_t>(r) * out_w + c;
            if (s.interior)
                mask[idx] = 0xFFFF;
            else
                mask[idx] = static_cast<uint16_t>(mask[idx] | bits);
            if (bits == 0) continue;
            float zmin = 1e10f;
            if (depth_test) {
                zmin = s.interior ? std::min(zmin, s.b0[0] * z[0] + s.b1[0] * z[1] + s.b2[0] * z[2])
                                  : nearest_sample(s, bits, z);
                // The nearest triangle wins, the earliest in drawing order
                // among equally near ones, whichever order they come in.
                const float held = depth[idx];
                if (!(zmin < held) && !(zmin == held && written[idx] && slot < source[idx])) continue;
            }
            bool lands = replace;
            for (unsigned m = bits; !lands && m != 0; m &= m - 1) {
                float kw[4], ks;
                lands = content_weights(sample_taps(T, s, __builtin_ctz(m), atlas, atlas_w, atlas_h), kw, ks);
            }
            if (!lands) continue;
            if (depth_test) depth[idx] = zmin;
            source[idx] = slot;
            written[idx] = s.interior ? kWrittenInterior : kWrittenEdge;
        }
    }
}

#if defined(__AVX2__)
// The plain bilinear mean of a pixel's 4 x 4 samples (replace): the taps of
// eight samples at a time, lane by lane the operations of sample_taps and
// atlas_taps, then the samples summed one by one in the same order, each
// tap's four channels in one vector (the same products and sums channel by
// channel), so the bytes are those of the one-sample-at-a-time loop.
inline void shade_replace_samples(const RewrapTri& T, const PixelSamples& s, float* px, const float* atlas,
                                  int aw, int ah) {
    alignas(32) int32_t tap[4][16];
    alignas(32) float wt[4][16];
    const float* uv = T.uv;
    const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 xs = _mm256_set1_ps(static_cast<float>(aw - 1)), ys = _mm256_set1_ps(static_cast<float>(ah - 1));
    const __m256 lo = _mm256_set1_ps(-2.0f);
    const __m256 xhi = _mm256_set1_ps(static_cast<float>(aw) + 1.0f), yhi = _mm256_set1_ps(static_cast<float>(ah) + 1.0f);
    const __m256 inf = _mm256_set1_ps(INFINITY);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i zero = _mm256_setzero_si256(), one_i = _mm256_set1_epi32(1);
    const __m256i xmax = _mm256_set1_epi32(aw - 1), ymax = _mm256_set1_epi32(ah - 1), row = _mm256_set1_epi32(aw);
    for (int g = 0; g < 16; g += 8) {
        if (((s.bits >> g) & 0xFFu) == 0) continue;
        const __m256 w0 = _mm256_load_ps(s.b0 + g), w1 = _mm256_load_ps(s.b1 + g), w2 = _mm256_load_ps(s.b2 + g);
        const __m256 u = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w0, _mm256_set1_ps(uv[0])),
                                                     _mm256_mul_ps(w1, _mm256_set1_ps(uv[2]))),
                                       _mm256_mul_ps(w2, _mm256_set1_ps(uv[4])));
        const __m256 v = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w0, _mm256_set1_ps(uv[1])),
                                                     _mm256_mul_ps(w1, _mm256_set1_ps(uv[3]))),
                                       _mm256_mul_ps(w2, _mm256_set1_ps(uv[5])));
        __m256 x = _mm256_sub_ps(_mm256_mul_ps(u, xs), half);
        __m256 y = _mm256_sub_ps(_mm256_mul_ps(_mm256_sub_ps(one, v), ys), half);
        // Not finite: 0, as atlas_taps has it.
        x = _mm256_and_ps(x, _mm256_cmp_ps(_mm256_andnot_ps(sign, x), inf, _CMP_LT_OQ));
        y = _mm256_and_ps(y, _mm256_cmp_ps(_mm256_andnot_ps(sign, y), inf, _CMP_LT_OQ));
        x = _mm256_min_ps(_mm256_max_ps(x, lo), xhi);
        y = _mm256_min_ps(_mm256_max_ps(y, lo), yhi);
        const __m256 flx = _mm256_floor_ps(x), fly = _mm256_floor_ps(y);
        const __m256 fx = _mm256_sub_ps(x, flx), fy = _mm256_sub_ps(y, fly);
        const __m256i x0 = _mm256_cvttps_epi32(flx), y0 = _mm256_cvttps_epi32(fly);
        const __m256i xa = _mm256_min_epi32(_mm256_max_epi32(x0, zero), xmax);
        const __m256i xb = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(x0, one_i), zero), xmax);
        const __m256i ya = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(y0, zero), ymax), row);
        const __m256i yb =
            _mm256_mullo_epi32(_mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(y0, one_i), zero), ymax), row);
        _mm256_store_si256(reinterpret_cast<__m256i*>(tap[0] + g), _mm256_add_epi32(ya, xa));
        _mm256_store_si256(reinterpret_cast<__m256i*>(tap[1] + g), _mm256_add_epi32(ya, xb));
        _mm256_store_si256(reinterpret_cast<__m256i*>(tap[2] + g), _mm256_add_epi32(yb, xa));
        _mm256_store_si256(reinterpret_cast<__m256i*>(tap[3] + g), _mm256_add_epi32(yb, xb));
        const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
        _mm256_store_ps(wt[0] + g, _mm256_mul_ps(gx, gy));
        _mm256_store_ps(wt[1] + g, _mm256_mul_ps(fx, gy));
        _mm256_store_ps(wt[2] + g, _mm256_mul_ps(gx, fy));
        _mm256_store_ps(wt[3] + g, _mm256_mul_ps(fx, fy));
    }
    __m128 sum = _mm_setzero_ps();
    int count = 0;
    for (unsigned m = s.bits; m != 0; m &= m - 1) {
        const int k = __builtin_ctz(m);
        for (int q = 0; q < 4; ++q)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(wt[q][k]),
                                             _mm_loadu_ps(atlas + static_cast<size_t>(tap[q][k]) * 4)));
        ++count;
    }
    if (count == 0) return;  // not reached: the first pass found a sample that lands
    _mm_storeu_ps(px, _mm_div_ps(sum, _mm_set1_ps(static_cast<float>(count))));
}
#endif

// Second pass: pixel (c, r) takes the mean of its samples in the triangle
// that last replaced it, each sample the bilinear atlas colour (or, unless
// replace, the colour of its taps with content only).
void shade_pixel(const RewrapTri& T, int c, int r, const RowHeights& h, float* px, const float* atlas, int atlas_w,
                 int atlas_h, bool replace, bool interior) {
    // Whether the pixel is interior is known from the first pass.
    PixelSamples s;
    if (interior)
        centre_sample(T, h, c, s);
    else
        edge_samples(T, h, c, s);
#if defined(__AVX2__)
    if (replace && !s.interior && static_cast<int64_t>(atlas_w) * atlas_h < (int64_t{1} << 31)) {
        shade_replace_samples(T, s, px, atlas, atlas_w, atlas_h);
        return;
    }
#endif
    float sum[4] = {0, 0, 0, 0};
    int count = 0;
    for (unsigned m = s.bits; m != 0; m &= m - 1) {
        const Taps tp = sample_taps(T, s, __builtin_ctz(m), atlas, atlas_w, atlas_h);
        if (replace) {
            for (int q = 0; q < 4; ++q)
                for (int ch = 0; ch < 4; ++ch) sum[ch] += tp.w[q] * tp.p[q][ch];
            ++count;
            continue;
        }
        float kw[4], ks;
        if (!content_weights(tp, kw, ks)) continue;
        for (int q = 0; q < 4; ++q)
            for (int ch = 0; ch < 4; ++ch) sum[ch] += kw[q] / ks * tp.p[q][ch];
        ++count;
    }
    if (count == 0) return;  // not reached: the first pass found a sample that lands
    for (int ch = 0; ch < 4; ++ch) px[ch] = sum[ch] / count;
}

// Scales a written pixel by its matte value m (all channels, or alpha only).
inline void shape_pixel(float* p, float m, bool all) {
    if (m >= 1.0f) return;
    if (!(m > 0.0f)) m = 0.0f;
    if (all)
        for (int c = 0; c < 4; ++c) p[c] *= m;
    else
        p[0] *= m;
}

// The coverage matte without soften or choke is the sub-sample share
// alone: scales the written pixels of rows [row_begin, row_end) in place.
void shape_rows_by_share(float* image, int width, int row_begin, int row_end,
                         const uint16_t* mask, const uint8_t* written, bool all) {
    for (size_t i = static_cast<size_t>(row_begin) * width; i < static_cast<size_t>(row_end) * width; ++i)
        if (written[i]) shape_pixel(image + i * 4, popcount16(mask[i]) * 0.0625f, all);
}

}  // namespace

namespace kx2 {
namespace uvr {

bool plan_rewrap(RewrapPlan& s, int out_w, int out_h, const float* atlas, int atlas_w, int atlas_h,
                 const int* triangles, int triangle_count, const float* triangle_uvs, const float* vertex_xy,
                 int vertex_count, const bool* vertex_flags, const float* depth_enable, const float* camera_xyz,
                 float soften, float choke, bool replace) {
    s.tris.clear();
    s.boxes.clear();
    s.out_w = std::max(out_w, 0), s.out_h = std::max(out_h, 0);
    s.atlas_w = std::max(atlas_w, 0), s.atlas_h = std::max(atlas_h, 0);
    s.replace = replace;
    s.soften = soften, s.choke = choke;
    s.share_only = !(soften > 0.0f || choke > 0.0f);
    bin_boxes_by_rows(s.boxes, 0, s.bins);
    if (out_w < 1 || out_h < 1) return false;
    if ((!atlas && !replace) || atlas_w < 1 || atlas_h < 1 || !triangles || triangle_count < 1 || !triangle_uvs ||
        !vertex_xy || vertex_count < 1 || !vertex_flags)
        return false;
    const bool depth_test = depth_enable && camera_xyz;
    const size_t n = static_cast<size_t>(out_w) * out_h;
    s.mask.resize(n);
    s.written.resize(n);
    s.source.resize(n);
    if (depth_test) s.depth.resize(n);

    // The drawable triangles in drawing order and their clamped boxes.
    for (int t = 0; t < triangle_count; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vertex_count) || !flags_ok(vertex_flags, tri)) continue;
        RewrapTri T;
        for (int k = 0; k < 3; ++k) T.z[k] = depth_test ? camera_xyz[3 * tri[k] + 2] : 0.0f;
        T.x0 = vertex_xy[2 * tri[0]], T.y0 = vertex_xy[2 * tri[0] + 1];
        T.x1 = vertex_xy[2 * tri[1]], T.y1 = vertex_xy[2 * tri[1] + 1];
        T.x2 = vertex_xy[2 * tri[2]], T.y2 = vertex_xy[2 * tri[2] + 1];
        T.F = (T.x1 - T.x0) * (T.y2 - T.y0) - (T.y1 - T.y0) * (T.x2 - T.x0);
        if (!(std::fabs(T.F) >= kMinDoubledArea)) continue;
        Box b;
        if (!clamp_box(T.x0, T.x1, T.x2, T.y0, T.y1, T.y2, out_w, out_h, true, b)) continue;
        T.uv = triangle_uvs + 6 * static_cast<size_t>(t);
        s.tris.push_back(T);
        s.boxes.push_back(b);
    }
    if (depth_test) {
        // Nearest first: the pixels of the surfaces behind are then mostly
        // already whole and nearer, and are passed over.
        std::vector<float>& key = s.near_key;
        key.resize(s.tris.size());
        for (size_t t = 0; t < s.tris.size(); ++t) key[t] = std::min({s.tris[t].z[0], s.tris[t].z[1], s.tris[t].z[2]});
        near_first_order(key, s.order);
        bin_boxes_by_rows(s.boxes, s.order, out_h, s.bins, kPlateBandRows);
    } else {
        bin_boxes_by_rows(s.boxes, out_h, s.bins, kPlateBandRows);
    }

    // Without the depth test every band visits its triangles in drawing
    // order, so each pixel sees the same writes as in one pass over the
    // mesh; with it, the nearest triangle wins in any order.
    for_each_band(s.bins.bands, [&](int band) {
        // A band no triangle reaches keeps its pixels, and without soften or
        // choke its coverage is read by nobody.
        if (s.share_only && s.bins.start[band] == s.bins.start[band + 1]) return;
        const int rb = s.bins.first_row(band), re = s.bins.end_row(band, out_h);
        const size_t first = static_cast<size_t>(rb) * out_w, count = static_cast<size_t>(re - rb) * out_w;
        std::fill_n(s.mask.data() + first, count, uint16_t{0});
        std::fill_n(s.written.data() + first, count, uint8_t{0});
        if (depth_test) std::fill_n(s.depth.data() + first, count, 1e10f);
        for (uint32_t k = s.bins.start[band]; k < s.bins.start[band + 1]; ++k) {
            const int slot = s.bins.slots[k];
            cover_triangle(s.tris[slot], slot, s.boxes[slot], rb, re, out_w, atlas, atlas_w, atlas_h, depth_test,
                           replace, s.mask.data(), s.written.data(), s.depth.data(), s.source.data());
        }
    });
    return true;
}

void mark_rewrap_reads(RewrapPlan& s) {
    const int aw = s.atlas_w, ah = s.atlas_h;
    s.texels.resize(static_cast<size_t>(aw) * static_cast<size_t>(ah));
    // The triangles some pixel takes its colour from.
    std::unique_ptr<std::atomic<uint8_t>[]> hit(new std::atomic<uint8_t>[s.tris.size()]);
    for (size_t t = 0; t < s.tris.size(); ++t) hit[t].store(0, std::memory_order_relaxed);
    for_each_band(s.bins.bands, [&](int band) {
        if (s.bins.start[band] == s.bins.start[band + 1]) return;
        int cx0 = s.out_w, cx1 = -1;
        for (uint32_t k = s.bins.start[band]; k < s.bins.start[band + 1]; ++k) {
            const Box& b = s.boxes[s.bins.slots[k]];
            cx0 = std::min(cx0, b.x0), cx1 = std::max(cx1, b.x1);
        }
        for (int r = s.bins.first_row(band); r < s.bins.end_row(band, s.out_h); ++r) {
            const size_t row = static_cast<size_t>(r) * s.out_w;
            for (int c = cx0; c <= cx1; ++c)
                if (s.written[row + c]) hit[s.source[row + c]].store(1, std::memory_order_relaxed);
        }
    });
    // Their texel boxes: a sample's atlas point lies in the triangle's UV
    // box (up to the rounding of its weights), its taps at most one texel
    // further on; two texels of margin keep the rounding well inside.
    std::vector<Box> boxes[2];
    for (size_t t = 0; t < s.tris.size() && aw > 0 && ah > 0; ++t) {
        if (!hit[t].load(std::memory_order_relaxed)) continue;
        const float* uv = s.tris[t].uv;
        const double x0 = std::min({uv[0], uv[2], uv[4]}) * static_cast<double>(aw - 1) - 0.5;
        const double x1 = std::max({uv[0], uv[2], uv[4]}) * static_cast<double>(aw - 1) - 0.5;
        const double y0 = (1.0 - std::max({uv[1], uv[3], uv[5]})) * static_cast<double>(ah - 1) - 0.5;
        const double y1 = (1.0 - std::min({uv[1], uv[3], uv[5]})) * static_cast<double>(ah - 1) - 0.5;
        if (!(std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1))) {
            // A UV that is not finite reads wherever the clamps put it:
            // every texel.
            boxes[0].assign(1, Box{0, aw - 1, 0, ah - 1});
            boxes[1] = boxes[0];
            break;
        }
        auto clip = [](double v, int n) { return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(n - 1))); };
        for (int m = 0; m < 2; ++m) {
            const double pad = 2.0 + m;  // the read texels, then one more around them
            boxes[m].push_back(Box{clip(std::floor(x0) - pad, aw), clip(std::floor(x1) + pad, aw),
                                   clip(std::floor(y0) - pad, ah), clip(std::floor(y1) + pad, ah)});
        }
    }
    BandBins bins[2];
    for (int m = 0; m < 2; ++m) bin_boxes_by_rows(boxes[m], ah, bins[m], kAtlasBandRows);
    for_each_band(bins[0].bands, [&](int band) {
        const int rb = bins[0].first_row(band), re = bins[0].end_row(band, ah);
        std::fill_n(s.texels.data() + static_cast<size_t>(rb) * aw, static_cast<size_t>(re - rb) * aw, uint8_t{0});
        for (int m = 1; m >= 0; --m) {
            const uint8_t v = m == 0 ? kTexelRead : kTexelBeside;
            for (uint32_t k = bins[m].start[band]; k < bins[m].start[band + 1]; ++k) {
                const Box& b = boxes[m][bins[m].slots[k]];
                for (int r = std::max(rb, b.y0); r <= std::min(re - 1, b.y1); ++r)
                    std::fill(s.texels.data() + static_cast<size_t>(r) * aw + b.x0,
                              s.texels.data() + static_cast<size_t>(r) * aw + b.x1 + 1, v);
            }
        }
    });
}

void finish_rewrap(RewrapPlan& s, float* out, const float* atlas, bool premultiplied) {
    const int out_w = s.out_w, out_h = s.out_h;
    const bool all = premultiplied || s.replace;
    for_each_band(s.bins.bands, [&](int band) {
        // A band no triangle reaches has nothing written (its coverage,
        // which the matte's distances may read, was cleared by the geometry
        // step).
        if (s.bins.start[band] == s.bins.start[band + 1]) return;
        const int rb = s.bins.first_row(band), re = s.bins.end_row(band, out_h);
        int cx0 = out_w, cx1 = -1;
        for (uint32_t k = s.bins.start[band]; k < s.bins.start[band + 1]; ++k) {
            const Box& b = s.boxes[s.bins.slots[k]];
            cx0 = std::min(cx0, b.x0), cx1 = std::max(cx1, b.x1);
        }
        for (int r = rb; r < re; ++r) {
            const RowHeights h(r);
            const size_t row = static_cast<size_t>(r) * out_w;
            for (int c = cx0; c <= cx1; ++c)
                if (s.written[row + c])
                    shade_pixel(s.tris[s.source[row + c]], c, r, h, out + (row + c) * 4, atlas, s.atlas_w, s.atlas_h,
                                s.replace, s.written[row + c] == kWrittenInterior);
        }
        if (s.share_only) shape_rows_by_share(out, out_w, rb, re, s.mask.data(), s.written.data(), all);
    });
    if (!s.share_only)
        ApplyRewrapCoverageShaping(out, out_w, out_h, s.mask.data(), s.written.data(), s.soften, s.choke,
                                   premultiplied, s.replace, nullptr);
}

namespace {

// Plans kept between rewraps: as many as rewraps ran at once, up to a bound.
constexpr size_t kKeptPlans = 8;

struct KeptPlans {
    std::mutex mtx;
    std::vector<std::unique_ptr<RewrapPlan>> plans;
};

KeptPlans& kept_plans() {
    static KeptPlans store;
    return store;
}

size_t plan_bytes(const RewrapPlan& p) {
    return p.mask.capacity() * sizeof(uint16_t) + p.written.capacity() + p.depth.capacity() * sizeof(float) +
           p.source.capacity() * sizeof(int32_t) + p.tris.capacity() * sizeof(RewrapTri) +
           p.boxes.capacity() * sizeof(Box) + p.texels.capacity() + p.near_key.capacity() * sizeof(float) +
           p.order.capacity() * sizeof(int);
}

}  // namespace

RewrapPlanLease::RewrapPlanLease() {
    KeptPlans& store = kept_plans();
    {
        std::lock_guard<std::mutex> lock(store.mtx);
        if (!store.plans.empty()) {
            plan_ = std::move(store.plans.back());
            store.plans.pop_back();
        }
    }
    if (!plan_) plan_ = std::make_unique<RewrapPlan>();
}

RewrapPlanLease::~RewrapPlanLease() {
    KeptPlans& store = kept_plans();
    std::lock_guard<std::mutex> lock(store.mtx);
    if (store.plans.size() < kKeptPlans) store.plans.push_back(std::move(plan_));
}

void release_kept_rewrap_plans() {
    std::vector<std::unique_ptr<RewrapPlan>> gone;
    KeptPlans& store = kept_plans();
    std::lock_guard<std::mutex> lock(store.mtx);
    gone.swap(store.plans);
}

size_t kept_rewrap_plan_bytes() {
    KeptPlans& store = kept_plans();
    std::lock_guard<std::mutex> lock(store.mtx);
    size_t bytes = 0;
    for (const auto& p : store.plans) bytes += plan_bytes(*p);
    return bytes;
}

}  // namespace uvr
}  // namespace kx2

void UVProjectRewrap(float* out, int out_w, int out_h, const float* atlas, int atlas_w,
                     int atlas_h, const int* triangles, int triangle_count,
                     const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                     const bool* vertex_flags, const float* depth_enable,
                     const float* camera_xyz, float soften, float choke, bool premultiplied,
                     bool replace) {
    if (!out || !atlas) return;
    RewrapPlanLease lease;
    RewrapPlan& plan = lease.plan();
    if (plan_rewrap(plan, out_w, out_h, atlas, atlas_w, atlas_h, triangles, triangle_count, triangle_uvs, vertex_xy,
                    vertex_count, vertex_flags, depth_enable, camera_xyz, soften, choke, replace))
        finish_rewrap(plan, out, atlas, premultiplied);
}

void BuildRewrapCoverageMatte(float* matte, int width, int height, const uint16_t* coverage_mask,
                              float soften, float choke) {
    if (!matte || !coverage_mask || width < 1 || height < 1) return;
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<float> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = popcount16(coverage_mask[i]) * 0.0625f;
    if (soften > 0.0f || choke > 0.0f) {
        std::vector<float> d;
        InwardDistance(m, d, width, height);
        const float b = std::max(choke, 0.0f);
        const float ramp = std::max(b > 0.0f ? 1.0f : 0.0f, soften);
        for (size_t i = 0; i < n; ++i) {
            float t = (d[i] - b) / ramp;
            t = std::min(std::max(t, 0.0f), 1.0f);
            if (!(t == t)) t = 0.0f;
            m[i] *= smoothstep01(t);
        }
    }
    std::memcpy(matte, m.data(), n * sizeof(float));
}

void ApplyRewrapCoverageShaping(float* image, int width, int height,
                                const uint16_t* coverage_mask, const uint8_t* written,
                                float soften, float choke, bool premultiplied, bool replace,
                                float* matte_out) {
    if (width < 1 || height < 1 || !coverage_mask) return;
    const size_t n = static_cast<size_t>(width) * height;
    std::vector<float> matte(n, 0.0f);
    BuildRewrapCoverageMatte(matte.data(), width, height, coverage_mask, soften, choke);
    if (matte_out) std::memcpy(matte_out, matte.data(), n * sizeof(float));
    if (!image || !written) return;
    const bool all = premultiplied || replace;
    for (size_t i = 0; i < n; ++i)
        if (written[i]) shape_pixel(image + i * 4, matte[i], all);
}
