#include "beauty/skin_smooth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "beauty/band_loops.h"
#include "beauty/beauty_config.h"
#include "beauty/parallel_copy.h"
#include "beauty/skin_smooth_dt.h"
#include "src/filters_scratch.h"
#include "src/parallel_range.h"

namespace kx2 {

namespace {

using hostweave::filters_detail::Scratch;

constexpr float kMaskEps = 0.0001f;

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

template <bool kMax>
inline float extreme(float a, float b) {
    return kMax ? (b > a ? b : a) : (b < a ? b : a);
}

// The running extremes of one window pass, kept by each worker.
struct WindowScratch {
    std::vector<float> g_max, h_max, g_min, h_min;
};

// Sliding maximum of hi and sliding minimum of lo over [j - r, j + r],
// clipped to [0, n - 1], of `lanes` signals side by side: value j of lane l
// at hi[j * stride + l] (lo alike), results at out_max[j * out_stride + l]
// and out_min alike. Blocks of 2r + 1 values keep a running extreme from
// their start (g) and from their end (h); a window spans the end of one
// block and the start of the next, so its extreme is that of h at its first
// value and g at its last, three comparisons a value whatever the radius.
// Outside the signal the padding never wins. kLanes, when not 0, fixes the
// lane count at compile time. Both extremes go in one sweep.
template <int kLanes = 0>
void window_max_min(const float* hi, const float* lo, size_t stride, int n, int lanes, int r, float* out_max,
                    float* out_min, size_t out_stride, WindowScratch& s) {
    r = std::max(0, std::min(r, n - 1));
    const int k = 2 * r + 1, total = n + 2 * r;
    const size_t L = kLanes > 0 ? static_cast<size_t>(kLanes) : static_cast<size_t>(lanes);
    for (std::vector<float>* v : {&s.g_max, &s.h_max, &s.g_min, &s.h_min}) v->resize(static_cast<size_t>(total) * L);
    float* const gx = s.g_max.data();
    float* const hx = s.h_max.data();
    float* const gn = s.g_min.data();
    float* const hn = s.h_min.data();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Value p of the padded signal: lane l of the source, or the padding.
    auto in_signal = [&](int p) { return p >= r && p < n + r; };
    auto at = [&](const float* src, int p) { return src + static_cast<size_t>(p - r) * stride; };
    auto load = [&](float* dx, float* dn, int p) {
        if (in_signal(p)) {
            const float* x = at(hi, p);
            const float* y = at(lo, p);
            for (size_t l = 0; l < L; ++l) dx[l] = x[l], dn[l] = y[l];
        } else {
            for (size_t l = 0; l < L; ++l) dx[l] = -kInf, dn[l] = kInf;
        }
    };
    auto step = [&](float* dx, const float* px, float* dn, const float* pn, int p) {
        if (in_signal(p)) {
            const float* x = at(hi, p);
            const float* y = at(lo, p);
            for (size_t l = 0; l < L; ++l) dx[l] = extreme<true>(px[l], x[l]), dn[l] = extreme<false>(pn[l], y[l]);
        } else {
            for (size_t l = 0; l < L; ++l)
                dx[l] = extreme<true>(px[l], -kInf), dn[l] = extreme<false>(pn[l], kInf);
        }
    };
    for (int b = 0; b < total; b += k) {
        const int end = std::min(b + k, total);
        const size_t ob = static_cast<size_t>(b) * L;
        load(gx + ob, gn + ob, b);
        for (int p = b + 1; p < end; ++p) {
            const size_t o = static_cast<size_t>(p) * L;
            step(gx + o, gx + o - L, gn + o, gn + o - L, p);
        }
        const size_t oe = static_cast<size_t>(end - 1) * L;
        load(hx + oe, hn + oe, end - 1);
        for (int p = end - 2; p >= b; --p) {
            const size_t o = static_cast<size_t>(p) * L;
            step(hx + o, hx + o + L, hn + o, hn + o + L, p);
        }
    }
    for (int j = 0; j < n; ++j) {
        const size_t oh = static_cast<size_t>(j) * L, og = static_cast<size_t>(j + k - 1) * L;
        float* ox = out_max + static_cast<size_t>(j) * out_stride;
        float* on = out_min + static_cast<size_t>(j) * out_stride;
        for (size_t l = 0; l < L; ++l) {
            ox[l] = extreme<true>(hx[oh + l], gx[og + l]);
            on[l] = extreme<false>(hn[oh + l], gn[og + l]);
        }
    }
}

#if defined(__AVX2__)
// For eight pixels (four floats each) of a window's extremes, e[q] = the sum
// over lanes 1 to 3 of max(wx, gx) - min(wn, gn), in the order and with the
// comparisons of column_contrast's loop, ((0 + red) + green) + blue: the
// differences of two pixels a register, then red, green and blue of all
// eight gathered into a register each.
inline void window_sums8(const float* wx, const float* gx, const float* wn, const float* gn, float* e) {
    __m256 d[4];
    for (int i = 0; i < 4; ++i) {
        // max_ps(a, b) is a > b ? a : b, as extreme<true>(b, a); min_ps alike.
        const __m256 mx = _mm256_max_ps(_mm256_loadu_ps(gx + 8 * i), _mm256_loadu_ps(wx + 8 * i));
        const __m256 mn = _mm256_min_ps(_mm256_loadu_ps(gn + 8 * i), _mm256_loadu_ps(wn + 8 * i));
        d[i] = _mm256_sub_ps(mx, mn);
    }
    // Pixels 0, 2 | 1, 3 and 4, 6 | 5, 7 after the unpacks; 0, 2, 4, 6 |
    // 1, 3, 5, 7 after the shuffles.
    const __m256 t0 = _mm256_unpacklo_ps(d[0], d[1]), t1 = _mm256_unpackhi_ps(d[0], d[1]);
    const __m256 t2 = _mm256_unpacklo_ps(d[2], d[3]), t3 = _mm256_unpackhi_ps(d[2], d[3]);
    const __m256 red = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 green = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 blue = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_setzero_ps(), red), green), blue);
    _mm256_storeu_ps(e, _mm256_permutevar8x32_ps(sum, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
}
#endif

// The contrast of a strip of `count` pixels (four lanes each, side by side)
// down its columns: e[j * e_stride + q] = the sum over lanes 1 to 3 of pixel
// q of the maximum of hi minus the minimum of lo over [j - r, j + r]
// (clipped to [0, n - 1]), value j of lane l being hi[j * stride + l] (lo
// alike). The same blocks and comparisons as window_max_min, but each
// block's forward extremes stay running instead of being stored, and each
// window is summed as soon as its last value is in: only the backward
// extremes of two blocks are kept. kLanes, when not 0, fixes the lane count
// (4 count) at compile time.
template <int kLanes = 0>
void column_contrast(const float* hi, const float* lo, size_t stride, int n, int count, int r, float* e,
                     size_t e_stride, WindowScratch& s) {
    r = std::max(0, std::min(r, n - 1));
    const int k = 2 * r + 1, total = n + 2 * r;
    const size_t L = kLanes > 0 ? static_cast<size_t>(kLanes) : 4 * static_cast<size_t>(count);
    const size_t block = static_cast<size_t>(k) * L;
    constexpr int kAhead = 8;  // values
    // Backward extremes of the previous block and of this one (max, min),
    // and the running forward extremes.
    for (std::vector<float>* v : {&s.g_max, &s.g_min}) v->resize(L);
    for (std::vector<float>* v : {&s.h_max, &s.h_min}) v->resize(2 * block);
    float* const gx = s.g_max.data();
    float* const gn = s.g_min.data();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    auto in_signal = [&](int p) { return p >= r && p < n + r; };
    auto at = [&](const float* src, int p) { return src + static_cast<size_t>(p - r) * stride; };
    for (int b = 0, which = 0; b < total; b += k, which ^= 1) {
        const int end = std::min(b + k, total);
        float* const hx = s.h_max.data() + static_cast<size_t>(which) * block;
        float* const hn = s.h_min.data() + static_cast<size_t>(which) * block;
        const float* const px = s.h_max.data() + static_cast<size_t>(which ^ 1) * block;
        const float* const pn = s.h_min.data() + static_cast<size_t>(which ^ 1) * block;
        // Backward through the block.
        for (int p = end - 1; p >= b; --p) {
#if defined(__SSE2__)
            // Each value of the strip lies in a row, and so a page, of its
            // own, where the hardware's prefetchers do not follow: the
            // values a few steps on are asked for now. The forward pass
            // finds the block in cache.
            if (p - kAhead >= b && in_signal(p - kAhead)) {
                const char* x = reinterpret_cast<const char*>(at(hi, p - kAhead));
                const char* y = reinterpret_cast<const char*>(at(lo, p - kAhead));
                for (size_t off = 0; off < L * sizeof(float); off += 64)
                    _mm_prefetch(x + off, _MM_HINT_T0), _mm_prefetch(y + off, _MM_HINT_T0);
                _mm_prefetch(x + L * sizeof(float) - 1, _MM_HINT_T0), _mm_prefetch(y + L * sizeof(float) - 1, _MM_HINT_T0);
            }
#endif
            float* dx = hx + static_cast<size_t>(p - b) * L;
            float* dn = hn + static_cast<size_t>(p - b) * L;
            const bool last = p == end - 1;
            if (in_signal(p)) {
                const float* x = at(hi, p);
                const float* y = at(lo, p);
                if (last) {
                    for (size_t l = 0; l < L; ++l) dx[l] = x[l], dn[l] = y[l];
                } else {
                    for (size_t l = 0; l < L; ++l)
                        dx[l] = extreme<true>(dx[L + l], x[l]), dn[l] = extreme<false>(dn[L + l], y[l]);
                }
            } else if (last) {
                for (size_t l = 0; l < L; ++l) dx[l] = -kInf, dn[l] = kInf;
            } else {
                for (size_t l = 0; l < L; ++l)
                    dx[l] = extreme<true>(dx[L + l], -kInf), dn[l] = extreme<false>(dn[L + l], kInf);
            }
        }
        // Forward through it, closing the window that ends at each value.
        for (int p = b; p < end; ++p) {
            if (in_signal(p)) {
                const float* x = at(hi, p);
                const float* y = at(lo, p);
                if (p == b) {
                    for (size_t l = 0; l < L; ++l) gx[l] = x[l], gn[l] = y[l];
                } else {
                    for (size_t l = 0; l < L; ++l)
                        gx[l] = extreme<true>(gx[l], x[l]), gn[l] = extreme<false>(gn[l], y[l]);
                }
            } else if (p == b) {
                for (size_t l = 0; l < L; ++l) gx[l] = -kInf, gn[l] = kInf;
            } else {
                for (size_t l = 0; l < L; ++l) gx[l] = extreme<true>(gx[l], -kInf), gn[l] = extreme<false>(gn[l], kInf);
            }
            const int j = p - (k - 1);
            if (j < 0 || j >= n) continue;
            // Window j starts in the previous block, or (its last value
            // ending this block) at this block's start.
            const float* wx = j < b ? px + static_cast<size_t>(j - (b - k)) * L : hx + static_cast<size_t>(j - b) * L;
            const float* wn = j < b ? pn + static_cast<size_t>(j - (b - k)) * L : hn + static_cast<size_t>(j - b) * L;
            float* ej = e + static_cast<size_t>(j) * e_stride;
#if defined(__AVX2__)
            if constexpr (kLanes > 0 && kLanes % 32 == 0) {
                for (size_t q = 0; q < L / 4; q += 8) window_sums8(wx + 4 * q, gx + 4 * q, wn + 4 * q, gn + 4 * q, ej + q);
                continue;
            }
#endif
            for (size_t q = 0; q < L / 4; ++q) {
                float sum = 0.f;
                for (int c = 1; c <= 3; ++c) {
                    const size_t l = 4 * q + c;
                    sum += extreme<true>(wx[l], gx[l]) - extreme<false>(wn[l], gn[l]);
                }
                ej[q] = sum;
            }
        }
    }
}

// window_max_min<4> of one row (hi and lo the same pixels, four floats a
// pixel, packed), a pixel a vector. max(x, m) and min(x, m) keep m unless x
// is beyond it, as extreme<> does, NaN included.
void row_max_min(const float* src, int n, int r, float* out_max, float* out_min, WindowScratch& s) {
#if defined(__SSE2__)
    r = std::max(0, std::min(r, n - 1));
    const int k = 2 * r + 1, total = n + 2 * r;
    for (std::vector<float>* v : {&s.g_max, &s.h_max, &s.g_min, &s.h_min}) v->resize(4 * static_cast<size_t>(total));
    float* const gx = s.g_max.data();
    float* const hx = s.h_max.data();
    float* const gn = s.g_min.data();
    float* const hn = s.h_min.data();
    const __m128 low = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    const __m128 high = _mm_set1_ps(std::numeric_limits<float>::infinity());
    auto take = [&](int p, __m128& for_max, __m128& for_min) {
        if (p >= r && p < n + r) {
            for_max = for_min = _mm_loadu_ps(src + 4 * static_cast<size_t>(p - r));
        } else {
            for_max = low, for_min = high;
        }
    };
    for (int b = 0; b < total; b += k) {
        const int end = std::min(b + k, total);
        __m128 mx, mn, x, y;
        take(b, mx, mn);
        _mm_storeu_ps(gx + 4 * static_cast<size_t>(b), mx);
        _mm_storeu_ps(gn + 4 * static_cast<size_t>(b), mn);
        for (int p = b + 1; p < end; ++p) {
            take(p, x, y);
            mx = _mm_max_ps(x, mx);
            mn = _mm_min_ps(y, mn);
            _mm_storeu_ps(gx + 4 * static_cast<size_t>(p), mx);
            _mm_storeu_ps(gn + 4 * static_cast<size_t>(p), mn);
        }
        take(end - 1, mx, mn);
        _mm_storeu_ps(hx + 4 * static_cast<size_t>(end - 1), mx);
        _mm_storeu_ps(hn + 4 * static_cast<size_t>(end - 1), mn);
        for (int p = end - 2; p >= b; --p) {
            take(p, x, y);
            mx = _mm_max_ps(x, mx);
            mn = _mm_min_ps(y, mn);
            _mm_storeu_ps(hx + 4 * static_cast<size_t>(p), mx);
            _mm_storeu_ps(hn + 4 * static_cast<size_t>(p), mn);
        }
    }
    for (int j = 0; j < n; ++j) {
        const size_t oh = 4 * static_cast<size_t>(j), og = 4 * static_cast<size_t>(j + k - 1);
        _mm_storeu_ps(out_max + oh, _mm_max_ps(_mm_loadu_ps(gx + og), _mm_loadu_ps(hx + oh)));
        _mm_storeu_ps(out_min + oh, _mm_min_ps(_mm_loadu_ps(gn + og), _mm_loadu_ps(hn + oh)));
    }
#else
    window_max_min<4>(src, src, 4, n, 4, r, out_max, out_min, 4, s);
#endif
}

#if defined(__AVX2__)
// row_max_min of two rows at once, row a in the low half of each 256-bit
// register and row b in the high: the same comparisons, half the
// instructions.
void row_pair_max_min(const float* a, const float* b, int n, int r, float* max_a, float* min_a, float* max_b,
                      float* min_b, WindowScratch& s) {
    r = std::max(0, std::min(r, n - 1));
    const int k = 2 * r + 1, total = n + 2 * r;
    for (std::vector<float>* v : {&s.g_max, &s.h_max, &s.g_min, &s.h_min}) v->resize(8 * static_cast<size_t>(total));
    float* const gx = s.g_max.data();
    float* const hx = s.h_max.data();
    float* const gn = s.g_min.data();
    float* const hn = s.h_min.data();
    const __m256 low = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    const __m256 high = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    auto take = [&](int p, __m256& for_max, __m256& for_min) {
        if (p >= r && p < n + r) {
            const size_t o = 4 * static_cast<size_t>(p - r);
            for_max = for_min = _mm256_loadu2_m128(b + o, a + o);
        } else {
            for_max = low, for_min = high;
        }
    };
    for (int blk = 0; blk < total; blk += k) {
        const int end = std::min(blk + k, total);
        __m256 mx, mn, x, y;
        take(blk, mx, mn);
        _mm256_storeu_ps(gx + 8 * static_cast<size_t>(blk), mx);
        _mm256_storeu_ps(gn + 8 * static_cast<size_t>(blk), mn);
        for (int p = blk + 1; p < end; ++p) {
            take(p, x, y);
            mx = _mm256_max_ps(x, mx);
            mn = _mm256_min_ps(y, mn);
            _mm256_storeu_ps(gx + 8 * static_cast<size_t>(p), mx);
            _mm256_storeu_ps(gn + 8 * static_cast<size_t>(p), mn);
        }
        take(end - 1, mx, mn);
        _mm256_storeu_ps(hx + 8 * static_cast<size_t>(end - 1), mx);
        _mm256_storeu_ps(hn + 8 * static_cast<size_t>(end - 1), mn);
        for (int p = end - 2; p >= blk; --p) {
            take(p, x, y);
            mx = _mm256_max_ps(x, mx);
            mn = _mm256_min_ps(y, mn);
            _mm256_storeu_ps(hx + 8 * static_cast<size_t>(p), mx);
            _mm256_storeu_ps(hn + 8 * static_cast<size_t>(p), mn);
        }
    }
    for (int j = 0; j < n; ++j) {
        const size_t oh = 8 * static_cast<size_t>(j), og = 8 * static_cast<size_t>(j + k - 1);
        const size_t o = 4 * static_cast<size_t>(j);
        _mm256_storeu2_m128(max_b + o, max_a + o, _mm256_max_ps(_mm256_loadu_ps(gx + og), _mm256_loadu_ps(hx + oh)));
        _mm256_storeu2_m128(min_b + o, min_a + o, _mm256_min_ps(_mm256_loadu_ps(gn + og), _mm256_loadu_ps(hn + oh)));
    }
}
#endif

// E (w x h) = sum over red, green, blue of local max - local min in the
// (2r + 1)^2 window. The four floats of a pixel go side by side as lanes:
// rows one at a time, then columns in strips of neighbouring pixels so that
// every step reads whole runs of a row. Row y of img starts at
// img + y * stride (floats). The rows' extremes go to rmax and rmin (4 w h
// floats each).
void append_edge_map_loops(std::vector<BandLoop>& loops, float* e, const float* img, size_t stride, int w, int h,
                           int r, float* rmax, float* rmin) {
    // Both loops hand out whole pairs of rows and whole strips of columns: a
    // part ending in a lone row or a few columns would run them on the
    // slower paths for remainders.
    loops.push_back({(h + 1) / 2, 2 * w, [=](int p0, int p1) {
                         thread_local WindowScratch ws;
                         int y = 2 * p0;
                         const int y1 = std::min(h, 2 * p1);
#if defined(__AVX2__)
                         for (; y + 2 <= y1; y += 2) {
                             const size_t o = 4 * static_cast<size_t>(y) * w, o1 = o + 4 * static_cast<size_t>(w);
                             const float* row = img + static_cast<size_t>(y) * stride;
                             row_pair_max_min(row, row + stride, w, r, rmax + o, rmin + o, rmax + o1, rmin + o1, ws);
                         }
#endif
                         for (; y < y1; ++y) {
                             const size_t o = 4 * static_cast<size_t>(y) * w;
                             const float* row = img + static_cast<size_t>(y) * stride;
                             row_max_min(row, w, r, rmax + o, rmin + o, ws);
                         }
                     }});
    constexpr int kStrip = 16;  // pixels
    loops.push_back({(w + kStrip - 1) / kStrip, kStrip * h, [=](int s0, int s1) {
                         const int x0 = s0 * kStrip, x1 = std::min(w, s1 * kStrip);
                         // Kept by each thread: every value read is written first.
                         thread_local WindowScratch ws;
                         for (int x = x0; x < x1; x += kStrip) {
                             const int count = std::min(kStrip, x1 - x);
                             const size_t row = 4 * static_cast<size_t>(w);
                             // A whole strip's lane count is fixed at compile
                             // time: its loops become straight vector code.
                             if (count == kStrip)
                                 column_contrast<4 * kStrip>(rmax + 4 * x, rmin + 4 * x, row, h, count, r, e + x,
                                                             static_cast<size_t>(w), ws);
                             else
                                 column_contrast(rmax + 4 * x, rmin + 4 * x, row, h, count, r, e + x,
                                                 static_cast<size_t>(w), ws);
                         }
                     }});
}

}  // namespace

float skin_smooth_inv(float sigma, int iteration, int iterations) {
    const double denom = std::sqrt(std::pow(2.0, 2.0 * iterations) - 1.0);
    const double s = static_cast<double>(sigma) * std::sqrt(3.0) * std::pow(2.0, iterations - (iteration + 1)) / denom;
    return static_cast<float>(std::sqrt(2.0) / std::max(0.0001, s));
}

void skin_contrast_map(float* e, const float* img, int width, int height, int radius) {
    if (e == nullptr || img == nullptr || width <= 0 || height <= 0) return;
    const size_t bytes = 4 * static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(float);
    Scratch rmax(bytes), rmin(bytes);
    std::vector<BandLoop> loops;
    append_edge_map_loops(loops, e, img, 4 * static_cast<size_t>(width), width, height, std::max(0, radius),
                          rmax.as<float>(), rmin.as<float>());
    run_band_loops(loops);
}

SkinSmoothParams skin_smooth_params(const BeautyZoneConfig& zone) {
    SkinSmoothParams p;
    // Settings that are not finite count as their neutral values.
    const float ds = std::max(0.001f, finite_or(zone.skin_scale, 1.f));
    const float scale = finite_or(zone.resolution_scale, 1.f);
    p.sigma = ds * scale * std::max(0.f, finite_or(zone.smoothing, 0.f));
    if (!(p.sigma >= 0.05f)) p.sigma = 0.f;
    p.detail = 1.f - std::max(-400.f, finite_or(zone.skin_detail, 0.f)) / 100.f;
    const float contrast = finite_or(zone.contrast, 0.f);
    if (contrast > 0.f) {
        const float r = std::min(ds * (contrast / 100.f * 40.f + 10.f), 100000.f);
        p.contrast_radius = static_cast<int32_t>(std::round(r));
        p.contrast = std::min(1.f, contrast / 100.f + 0.5f);
    }
    p.shine = std::min(1.f, std::max(0.f, finite_or(zone.shine, 0.f) / 100.f));
    p.shine_sigma = 30.f * ds;
    p.skip = p.shine <= 0.f && p.sigma <= 0.f;
    double b = 0.0;
    if (p.sigma > 0.f) b = 4.0 * p.sigma + (p.contrast > 0.f ? p.contrast_radius : 0);
    const double f = p.shine > 0.f ? 4.0 * p.shine_sigma * std::sqrt(3.0) + b : b;
    p.footprint = static_cast<int32_t>(std::min(1e9, std::ceil(f))) + 8;
    return p;
}

bool skin_smooth_rect(const int bounds[4], int width, int height, int margin, int rect[4]) {
    if (bounds[2] < bounds[0] || bounds[3] < bounds[1]) return false;
    const int64_t m = std::max(0, margin);
    rect[0] = static_cast<int>(std::max<int64_t>(0, bounds[0] - m));
    rect[1] = static_cast<int>(std::max<int64_t>(0, bounds[1] - m));
    rect[2] = static_cast<int>(std::min<int64_t>(width, bounds[2] + m + 1));
    rect[3] = static_cast<int>(std::min<int64_t>(height, bounds[3] + m + 1));
    return true;
}

void shine_lch(const float rgb[3], float hcl[3]) {
    float lin[3];
    for (int c = 0; c < 3; ++c) {
        const float v = std::max(0.f, rgb[c]);
        lin[c] = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }
    const float X = (0.412453f * lin[0] + 0.357580f * lin[1] + 0.180423f * lin[2]) / 0.950456f;
    const float Y = 0.212671f * lin[0] + 0.715160f * lin[1] + 0.072169f * lin[2];
    const float Z = (0.019334f * lin[0] + 0.119193f * lin[1] + 0.950227f * lin[2]) / 1.088754f;
    auto f = [](float t) { return t > 0.008856f ? std::cbrt(t) : 7.787f * t + 16.f / 116.f; };
    const float a = 500.f * (f(X) - f(Y));
    const float b = 200.f * (f(Y) - f(Z));
    float hue = std::atan2(b, a) * 57.29577951308232f;
    if (hue < 0.f) hue += 360.f;
    hcl[0] = hue / 360.f;
    hcl[1] = std::sqrt(a * a + b * b) / 128.f;
    hcl[2] = (Y > 0.008856f ? 116.f * f(Y) - 16.f : 903.3f * Y) / 105.f;
}

void skin_shine_key(float lower[3], float upper[3], float width[3]) {
    static const float kWhite[3] = {1.f, 1.f, 1.f};
    float a[3], b[3];
    shine_lch(kShineSkin, a);
    shine_lch(kWhite, b);
    for (int k = 0; k < 3; ++k) {
        lower[k] = std::min(a[k], b[k]);
        upper[k] = std::max(a[k], b[k]);
    }
    width[0] = 1.0f;
    width[1] = 0.05f;
    width[2] = 0.1f;
}

void skin_shine_mix(float* out, const float* c1, const float* d, size_t begin, size_t end, float t) {
    float lo[3], hi[3], wd[3];
    skin_shine_key(lo, hi, wd);
    for (size_t i = begin; i < end; ++i) {
        float v[3], corrected[3];
        for (int c = 0; c < 3; ++c) {
            const size_t j = 4 * i + 1 + c;
            v[c] = out[j];
            const float ratio = c1[j] > 0.001f ? std::min(d[j], c1[j]) / c1[j] : 1.f;
            corrected[c] = v[c] * (1.f - t + t * ratio);
        }
        float hcl[3];
        shine_lch(corrected, hcl);
        float q = 0.f;
        for (int k = 0; k < 3; ++k) {
            const float dist = std::max(0.f, std::max(hcl[k] - hi[k], lo[k] - hcl[k])) / wd[k];
            q += dist * dist;
        }
        const float key = std::exp(-0.5f * q);
        for (int c = 0; c < 3; ++c) out[4 * i + 1 + c] = v[c] + key * (corrected[c] - v[c]);
    }
}

namespace {

// skin_smooth_image on views: row y of the w x h image starts at
// out + y * out_stride and in + y * in_stride (floats). `first`, when given,
// is a loop of the caller's that touches none of the view's pixels; it runs
// in the same team as the smoothing.
void smooth_view(float* out, size_t out_stride, const float* in, size_t in_stride, int width, int height,
                 const SkinSmoothParams& params, const BandLoop* first = nullptr) {
    const size_t row = 4 * static_cast<size_t>(width);
    std::vector<BandLoop> loops;
    if (first != nullptr) loops.push_back(*first);
    // With smoothing every float of out is written below.
    if (params.skip || !(params.sigma > 0.f)) {
        loops.push_back({height, width, [=](int y0, int y1) {
                             for (int y = y0; y < y1; ++y)
                                 std::memcpy(out + static_cast<size_t>(y) * out_stride,
                                             in + static_cast<size_t>(y) * in_stride, row * sizeof(float));
                         }});
    }
    if (params.skip) {
        run_band_loops(loops);
        return;
    }
    const size_t n = static_cast<size_t>(width) * height;
    const size_t bytes = 4 * n * sizeof(float);
    if (params.sigma > 0.f) {
        const bool contrast = params.contrast > 0.f;
        // Pooled: fresh blocks of this size cost a page fault a page.
        Scratch edge(contrast ? n * sizeof(float) : 1), a_mem(bytes), b_mem(bytes);
        Scratch rmax_mem(contrast ? bytes : 1), rmin_mem(contrast ? bytes : 1);
        const size_t dt_floats = dt_blur_scratch_floats(1, width, height, params.sigma);
        Scratch dt_a(dt_floats * sizeof(float)), dt_b(dt_floats * sizeof(float));
        float* const a = a_mem.as<float>();
        float* const b = b_mem.as<float>();
        // The contrast map, which only the base filter reads, runs on every
        // thread first: left to the base filter's chain, it would keep the
        // detail filter's threads waiting at the end. Then the two filters,
        // which are independent, each run as a chain of its own on its own
        // threads, which keep its image in their caches from one loop to
        // the next, instead of both being split between all the threads
        // loop by loop. Both read the image from `in` itself and write
        // their first pass into a and b, which need no copies of it.
        if (contrast)
            append_edge_map_loops(loops, edge.as<float>(), in, in_stride, width, height,
                                  std::max(0, params.contrast_radius), rmax_mem.as<float>(), rmin_mem.as<float>());
        run_band_loops(loops);
        loops.clear();
        std::vector<BandLoop> base_loops, fine_loops;
        DtImage base{a, 0.4f, contrast ? edge.as<float>() : nullptr, params.contrast};
        DtImage detail_image{b, 0.1f, nullptr, 0.f};
        base.src = detail_image.src = in;
        base.src_stride = detail_image.src_stride = in_stride;
        append_dt_blur_loops(base_loops, &base, 1, width, height, params.sigma, dt_a.as<float>());
        append_dt_blur_loops(fine_loops, &detail_image, 1, width, height, params.sigma, dt_b.as<float>());
        const std::vector<BandLoop> chains[2] = {std::move(base_loops), std::move(fine_loops)};
        run_band_loop_chains(chains, 2);
        const float detail = params.detail;
        loops.push_back({height, width, [=](int y0, int y1) {
                             for (int y = y0; y < y1; ++y) {
                                 const float* src = in + static_cast<size_t>(y) * in_stride;
                                 float* dst = out + static_cast<size_t>(y) * out_stride;
                                 const float* ay = a + static_cast<size_t>(y) * row;
                                 const float* by = b + static_cast<size_t>(y) * row;
                                 int x = 0;
#if defined(__AVX2__) && defined(__FMA__)
                                 // Two pixels a register, alpha taken from the
                                 // source: a + detail (src - b) rounded once, as
                                 // the compiler contracted the plain expression.
                                 const __m256 vd = _mm256_set1_ps(detail);
                                 for (; x + 2 <= width; x += 2) {
                                     const size_t j = 4 * static_cast<size_t>(x);
                                     const __m256 sv = _mm256_loadu_ps(src + j);
                                     const __m256 v = _mm256_fmadd_ps(
                                         vd, _mm256_sub_ps(sv, _mm256_loadu_ps(by + j)), _mm256_loadu_ps(ay + j));
                                     _mm256_storeu_ps(dst + j, _mm256_blend_ps(v, sv, 0x11));
                                 }
#endif
                                 for (; x < width; ++x) {
                                     dst[4 * x] = src[4 * x];
                                     for (int c = 1; c <= 3; ++c) {
                                         const size_t j = 4 * static_cast<size_t>(x) + c;
#if defined(__AVX2__) && defined(__FMA__)
                                         dst[j] = std::fma(detail, src[j] - by[j], ay[j]);
#else
                                         dst[j] = ay[j] + detail * (src[j] - by[j]);
#endif
                                     }
                                 }
                             }
                         }});
        run_band_loops(loops);
    } else {
        run_band_loops(loops);
    }
    if (params.shine > 0.f) {
        Scratch c1_mem(bytes), d_mem(bytes);
        float* const c1 = c1_mem.as<float>();
        float* const d = d_mem.as<float>();
        copy_rows(c1, row, out, out_stride, row, height);
        dt_blur(c1, width, height, params.shine_sigma, 0.4f, nullptr, 0.f);
        copy_floats(d, c1, 4 * n);
        dt_blur(d, width, height, params.shine_sigma, 0.4f, nullptr, 0.f);
        dt_blur(d, width, height, params.shine_sigma, 0.4f, nullptr, 0.f);
        hostweave::ParallelRows(height, width, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const size_t o = static_cast<size_t>(y) * row;
                skin_shine_mix(out + static_cast<size_t>(y) * out_stride, c1 + o, d + o, 0, static_cast<size_t>(width),
                               params.shine);
            }
        });
    }
}

// The loop setting out = in outside rect {left, top, right, bottom} (right,
// bottom exclusive) of two width x height images of four floats a pixel.
BandLoop copy_outside(float* out, const float* in, int width, int height, const int rect[4]) {
    const size_t row = 4 * static_cast<size_t>(width);
    const int left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
    return {height, width, [=](int y0, int y1) {
                for (int y = y0; y < y1; ++y) {
                    const size_t o = static_cast<size_t>(y) * row;
                    if (y < top || y >= bottom) {
                        std::memcpy(out + o, in + o, row * sizeof(float));
                        continue;
                    }
                    std::memcpy(out + o, in + o, 4 * sizeof(float) * static_cast<size_t>(left));
                    std::memcpy(out + o + 4 * static_cast<size_t>(right), in + o + 4 * static_cast<size_t>(right),
                                4 * sizeof(float) * static_cast<size_t>(width - right));
                }
            }};
}

}  // namespace

void skin_smooth_image(float* out, const float* in, int width, int height, const SkinSmoothParams& params) {
    if (out == nullptr || in == nullptr || width <= 0 || height <= 0) return;
    const size_t row = 4 * static_cast<size_t>(width);
    smooth_view(out, row, in, row, width, height, params);
}

void skin_smooth_mask_box(const float* mask, int width, int y0, int y1, int box[4]) {
    for (int y = y0; y < y1; ++y) {
        const float* row = mask + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            if (!(row[x] > kMaskEps)) continue;
            box[0] = std::min(box[0], x);
            box[1] = std::min(box[1], y);
            box[2] = std::max(box[2], x);
            box[3] = std::max(box[3], y);
        }
    }
}

void skin_smooth(float* out, const float* in, const float* mask, int width, int height,
                 const SkinSmoothParams& params) {
    if (out == nullptr || in == nullptr || width <= 0 || height <= 0) return;
    if (params.skip || mask == nullptr) {
        copy_floats(out, in, 4 * static_cast<size_t>(width) * height);
        return;
    }
    int bounds[4] = {width, height, -1, -1};
    std::mutex bounds_mtx;
    hostweave::ParallelRows(height, width, [&](int y0, int y1) {
        int band[4] = {width, height, -1, -1};
        skin_smooth_mask_box(mask, width, y0, y1, band);
        std::lock_guard<std::mutex> lock(bounds_mtx);
        bounds[0] = std::min(bounds[0], band[0]);
        bounds[1] = std::min(bounds[1], band[1]);
        bounds[2] = std::max(bounds[2], band[2]);
        bounds[3] = std::max(bounds[3], band[3]);
    });
    skin_smooth_in_box(out, in, bounds, width, height, params);
}

namespace {

// skin_smooth_in_box; the pixels outside the rectangle are copied from `in`
// when copy_rest says so, else left alone.
void smooth_in_box(float* out, const float* in, const int bounds[4], int width, int height,
                   const SkinSmoothParams& params, bool copy_rest) {
    if (out == nullptr || in == nullptr || width <= 0 || height <= 0) return;
    const size_t n = static_cast<size_t>(width) * height;
    if (params.skip) {
        copy_floats(out, in, 4 * n);
        return;
    }
    int rect[4];
    const bool any = skin_smooth_rect(bounds, width, height, params.footprint, rect);
    const int cw = any ? rect[2] - rect[0] : 0, ch = any ? rect[3] - rect[1] : 0;
    if (cw < 2 || ch < 2) {
        copy_floats(out, in, 4 * n);
        return;
    }
    // The rectangle is smoothed in place of the frame's rows; the rest is a
    // copy when asked for.
    const BandLoop outside = copy_outside(out, in, width, height, rect);
    const size_t row = 4 * static_cast<size_t>(width);
    const size_t corner = 4 * (static_cast<size_t>(rect[1]) * width + rect[0]);
    smooth_view(out + corner, row, in + corner, row, cw, ch, params, copy_rest ? &outside : nullptr);
}

}  // namespace

void skin_smooth_in_box(float* out, const float* in, const int bounds[4], int width, int height,
                        const SkinSmoothParams& params) {
    smooth_in_box(out, in, bounds, width, height, params, true);
}

void skin_smooth_in_box_only(float* out, const float* in, const int bounds[4], int width, int height,
                             const SkinSmoothParams& params) {
    smooth_in_box(out, in, bounds, width, height, params, false);
}

}  // namespace kx2
