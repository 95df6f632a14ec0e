// The domain-transform filter against a copy of its kernels kept here as
// the reference: the recursive chains along rows four at a time in 128-bit
// registers, the columns in strips of 32 with each pair of pixels' weights
// broadcast one by one, and the next iteration's weights made in a pass of
// their own over each part. (The filter now runs rows eight at a time, two
// to a register, takes the weights four or eight to a load, squares the
// first iteration's weights as it reads them, or, for weights that do not
// double, makes the next iteration's as each row group or column strip is
// done, and may read the image from a view of another frame in its first
// pass instead of in place; the loops hand out whole row groups and column
// strips; an image read from a source of its own has each row group's
// weights made by the first row pass just before it filters the group.) A
// change of the filter's layout (rows paired in wider
// registers, weights advanced as the chains go, other splits) must leave
// each value's arithmetic alone: the bytes have to be the same on odd sizes,
// with and without the edge term, for weights that double from one
// iteration to the next and for those that do not, and on 1, 2, 3 and 8
// threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define REF_AVX2 1
#endif

#include "beauty/beauty_config.h"
#include "beauty/skin_smooth.h"
#include "beauty/skin_smooth_dt.h"
#include "src/parallel_range.h"

namespace {

namespace ref {

inline float exp_body(float x) {
    x = x > -87.3f ? x : -87.3f;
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

#ifdef REF_AVX2
inline __m256 exp8(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.3f));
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

inline __m256 colour_distance8(const float* a, const float* b) {
    const __m256 keep = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, -1, -1, 0, -1, -1, -1));
    const __m256 mag = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 d[4];
    for (int i = 0; i < 4; ++i)
        d[i] = _mm256_and_ps(_mm256_and_ps(_mm256_sub_ps(_mm256_loadu_ps(a + 8 * i), _mm256_loadu_ps(b + 8 * i)), mag),
                             keep);
    const __m256 s = _mm256_hadd_ps(_mm256_hadd_ps(d[0], d[1]), _mm256_hadd_ps(d[2], d[3]));
    return _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}
#endif

inline void derivatives_at(const float* p, const float* left, const float* up, float ratio, float extra, float& h_d,
                           float& v_d) {
    float sh = 0.f, sv = 0.f;
    if (left) sh = std::fabs(p[1] - left[1]) + std::fabs(p[2] - left[2]) + std::fabs(p[3] - left[3]);
    if (up) sv = std::fabs(p[1] - up[1]) + std::fabs(p[2] - up[2]) + std::fabs(p[3] - up[3]);
    h_d = 1.f + ratio * sh + extra;
    v_d = 1.f + ratio * sv + extra;
}

void coefficient_rows(float* ah, float* av, float* dh, float* dv, const float* img, int w, int y0, int y1, float ratio,
                      const float* edge, float k, float factor) {
    for (int y = y0; y < y1; ++y) {
        const size_t o = static_cast<size_t>(y) * w;
        const float* row = img + 4 * o;
        const float* up = y > 0 ? row - 4 * static_cast<size_t>(w) : nullptr;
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
#ifdef REF_AVX2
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

template <int K>
void dt_rows(float* const* rows, const float* const* coef, int w) {
#ifdef REF_AVX2
    const __m128 one = _mm_set1_ps(1.f);
    __m128 prev[K];
    for (int k = 0; k < K; ++k) prev[k] = _mm_loadu_ps(rows[k]);
    for (int x = 1; x < w; ++x) {
        for (int k = 0; k < K; ++k) {
            const __m128 a = _mm_set1_ps(coef[k][x]);
            float* p = rows[k] + 4 * x;
            prev[k] = _mm_fmadd_ps(a, prev[k], _mm_mul_ps(_mm_sub_ps(one, a), _mm_loadu_ps(p)));
            _mm_storeu_ps(p, prev[k]);
        }
    }
    for (int x = w - 2; x >= 0; --x) {
        for (int k = 0; k < K; ++k) {
            const __m128 a = _mm_set1_ps(coef[k][x + 1]);
            float* p = rows[k] + 4 * x;
            prev[k] = _mm_fmadd_ps(a, prev[k], _mm_mul_ps(_mm_sub_ps(one, a), _mm_loadu_ps(p)));
            _mm_storeu_ps(p, prev[k]);
        }
    }
#else
    for (int x = 1; x < w; ++x) {
        for (int k = 0; k < K; ++k) {
            const float a = coef[k][x], b = 1.f - a;
            float* p = rows[k] + 4 * x;
            for (int c = 0; c < 4; ++c) p[c] = b * p[c] + a * p[c - 4];
        }
    }
    for (int x = w - 2; x >= 0; --x) {
        for (int k = 0; k < K; ++k) {
            const float a = coef[k][x + 1], b = 1.f - a;
            float* p = rows[k] + 4 * x;
            for (int c = 0; c < 4; ++c) p[c] = b * p[c] + a * p[c + 4];
        }
    }
#endif
}

inline void blend_run(float* cur, const float* from, const float* a, int x0, int x1) {
    int x = x0;
#ifdef REF_AVX2
    const __m256 one = _mm256_set1_ps(1.f);
    for (; x + 2 <= x1; x += 2) {
        const __m256 c = _mm256_set_m128(_mm_set1_ps(a[x + 1]), _mm_set1_ps(a[x]));
        const __m256 v = _mm256_loadu_ps(cur + 4 * x);
        _mm256_storeu_ps(cur + 4 * x,
                         _mm256_fmadd_ps(c, _mm256_loadu_ps(from + 4 * x), _mm256_mul_ps(_mm256_sub_ps(one, c), v)));
    }
#endif
    for (; x < x1; ++x) {
        const float c = a[x], b = 1.f - c;
#ifdef REF_AVX2
        for (int ch = 0; ch < 4; ++ch) cur[4 * x + ch] = std::fma(c, from[4 * x + ch], b * cur[4 * x + ch]);
#else
        for (int ch = 0; ch < 4; ++ch) cur[4 * x + ch] = b * cur[4 * x + ch] + c * from[4 * x + ch];
#endif
    }
}

void dt_columns(float* img, const float* av, int w, int h, int x0, int x1) {
    constexpr int kStrip = 32;
    const size_t stride = 4 * static_cast<size_t>(w);
    for (int s0 = x0; s0 < x1; s0 += kStrip) {
        const int s1 = std::min(x1, s0 + kStrip);
        for (int y = 1; y < h; ++y) {
            float* cur = img + y * stride;
            blend_run(cur, cur - stride, av + static_cast<size_t>(y) * w, s0, s1);
        }
        for (int y = h - 2; y >= 0; --y) {
            float* cur = img + y * stride;
            blend_run(cur, cur + stride, av + static_cast<size_t>(y + 1) * w, s0, s1);
        }
    }
}

// dt_blur_images as the kernels above did it, on one thread.
void dt_blur_images(const kx2::DtImage* images, int count, int w, int h, float sigma_s) {
    float factor[3];
    for (int it = 0; it < 3; ++it) factor[it] = kx2::skin_smooth_inv(sigma_s, it, 3);
    const bool doubling = factor[1] == 2.f * factor[0] && factor[2] == 4.f * factor[0];
    const size_t n = static_cast<size_t>(w) * h;
    for (int i = 0; i < count; ++i) {
        const kx2::DtImage& im = images[i];
        std::vector<float> ah(n), av(n), dh(n), dv(n);
        coefficient_rows(ah.data(), av.data(), doubling ? nullptr : dh.data(), doubling ? nullptr : dv.data(), im.img,
                         w, 0, h, sigma_s / im.sigma_r, im.edge, im.k, factor[0]);
        const auto advance = [&](std::vector<float>& a, const std::vector<float>& d, int next) {
            if (next > 2) return;
            for (size_t j = 0; j < n; ++j) a[j] = doubling ? a[j] * a[j] : exp_body(-factor[next] * d[j]);
        };
        for (int it = 0; it < 3; ++it) {
            for (int y0 = 0; y0 < h; y0 += 4) {
                float* rows[4];
                const float* coef[4];
                const int here = std::min(4, h - y0);
                for (int j = 0; j < here; ++j) {
                    rows[j] = im.img + 4 * static_cast<size_t>(y0 + j) * w;
                    coef[j] = ah.data() + static_cast<size_t>(y0 + j) * w;
                }
                if (here == 4) {
                    dt_rows<4>(rows, coef, w);
                } else {
                    for (int j = 0; j < here; ++j) dt_rows<1>(rows + j, coef + j, w);
                }
            }
            advance(ah, dh, it + 1);
            dt_columns(im.img, av.data(), w, h, 0, w);
            advance(av, dv, it + 1);
        }
    }
}

}  // namespace ref

struct BudgetReset {
    ~BudgetReset() { hostweave::SetParallelRangeLimit(0); }
};

// A w x h image of four floats a pixel: skin tones with noise, sharp steps
// and a few values far outside 0..1, so that weights span their range.
std::vector<float> test_image(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<float> img(4 * static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.data() + 4 * (static_cast<size_t>(y) * w + x);
            const float step = ((x / 7 + y / 5) % 3 == 0) ? 0.3f : 0.f;
            p[0] = 1.f;
            p[1] = 0.8f + step + u(rng);
            p[2] = 0.6f - step + u(rng);
            p[3] = 0.5f + u(rng);
            if ((x * 31 + y * 17) % 97 == 0) p[1] = 4.f, p[3] = -2.f;
        }
    return img;
}

struct Case {
    int w, h;
    float sigma_s;
    bool edge;
    int count;
};

std::string describe(const Case& c) {
    return std::to_string(c.w) + "x" + std::to_string(c.h) + " sigma " + std::to_string(c.sigma_s) +
           (c.edge ? " edge" : "") + " images " + std::to_string(c.count);
}

void expect_same_as_reference(const Case& c) {
    std::vector<std::vector<float>> want, start;
    std::vector<float> edge;
    if (c.edge) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.f, 2.f);
        edge.resize(static_cast<size_t>(c.w) * c.h);
        for (float& e : edge) e = u(rng);
    }
    const float sigma_r[2] = {0.4f, 0.1f};
    for (int i = 0; i < c.count; ++i) start.push_back(test_image(c.w, c.h, 11u + i));
    want = start;
    std::vector<kx2::DtImage> ref_images;
    for (int i = 0; i < c.count; ++i)
        ref_images.push_back({want[i].data(), sigma_r[i % 2], c.edge && i == 0 ? edge.data() : nullptr, 0.8f});
    ref::dt_blur_images(ref_images.data(), c.count, c.w, c.h, c.sigma_s);
    // The images read in place, and read from a view of a wider frame (rows
    // three pixels apart, filled with other values) into packed images that
    // hold other values to begin with.
    const size_t row = 4 * static_cast<size_t>(c.w), wide = row + 12;
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < c.count; ++i) {
        std::vector<float> frame(wide * static_cast<size_t>(c.h), 9.f);
        for (int y = 0; y < c.h; ++y)
            std::copy_n(start[i].data() + static_cast<size_t>(y) * row, row, frame.data() + static_cast<size_t>(y) * wide);
        frames.push_back(std::move(frame));
    }
    BudgetReset reset;
    for (bool from_view : {false, true})
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        std::vector<std::vector<float>> got = start;
        std::vector<kx2::DtImage> images;
        for (int i = 0; i < c.count; ++i) {
            images.push_back({got[i].data(), sigma_r[i % 2], c.edge && i == 0 ? edge.data() : nullptr, 0.8f});
            if (from_view) {
                std::fill(got[i].begin(), got[i].end(), -7.f);
                images.back().src = frames[i].data();
                images.back().src_stride = wide;
            }
        }
        kx2::dt_blur_images(images.data(), c.count, c.w, c.h, c.sigma_s);
        for (int i = 0; i < c.count; ++i) {
            // Channel 0 is not part of the filter's promise.
            size_t differ = 0, first = 0;
            for (size_t j = 0; j < got[i].size(); ++j) {
                if (j % 4 == 0) continue;
                if (std::memcmp(&got[i][j], &want[i][j], sizeof(float)) != 0) {
                    if (differ == 0) first = j;
                    ++differ;
                }
            }
            EXPECT_EQ(differ, 0u) << describe(c) << (from_view ? " from a view" : "") << " on " << threads
                                  << " threads, image " << i
                                  << ": first at pixel " << first / 4 << " channel " << first % 4 << ", "
                                  << got[i][first] << " against " << want[i][first];
        }
    }
}

TEST(SkinSmoothDt, SameBytesAsTheKernelsItReplaced) {
    // Sizes that leave every remainder of the row groups and the column
    // strips, and large enough ones to be cut into several parts. A sigma
    // of 3e-4 gives weights that do not simply double from one iteration to
    // the next.
    const Case cases[] = {
        {1, 1, 20.f, false, 1},    {2, 3, 20.f, true, 1},     {3, 2, 5.f, false, 2},    {9, 7, 20.f, true, 2},
        {17, 15, 20.f, true, 2},   {33, 19, 3.f, false, 1},   {65, 23, 20.f, true, 2},  {131, 129, 20.f, true, 2},
        {257, 131, 12.f, true, 2}, {301, 157, 3e-4f, true, 2}, {67, 263, 20.f, false, 1}, {513, 97, 7.f, true, 2},
        // Rows eight at a time with every remainder of four and one, and
        // weights four (rows) and eight (columns) to a load with every
        // remainder of pixels.
        {4, 8, 20.f, true, 1},     {5, 13, 20.f, true, 2},    {6, 15, 3e-4f, true, 2}, {10, 12, 20.f, false, 1},
        {43, 21, 20.f, true, 2},   {41, 47, 9.f, false, 2},   {199, 203, 20.f, true, 2},
        // Many row groups and column strips with remainders of both, the
        // weights made with the rows, for weights that double and that do not.
        {561, 75, 20.f, true, 2},  {97, 603, 20.f, false, 1}, {389, 251, 3e-4f, true, 2},
    };
    for (const Case& c : cases) expect_same_as_reference(c);
}

TEST(SkinSmoothDt, FirstRowPassMakesTheWeightsOnlyWhenEveryImageHasASource) {
    // The weights of an image filtered in place must all be made before its
    // first row pass (a row's weights read the row above): a loop of their
    // own. With every image read from a source the first row pass makes
    // them, one loop fewer; the byte comparison above covers both.
    constexpr int kW = 37, kH = 29;
    const std::vector<float> src = test_image(kW, kH, 3u);
    std::vector<float> a(src.size()), b(src.size());
    std::vector<float> scratch(kx2::dt_blur_scratch_floats(2, kW, kH, 20.f));
    kx2::DtImage images[2] = {{a.data(), 0.4f, nullptr, 0.f}, {b.data(), 0.1f, nullptr, 0.f}};
    const auto loops_for = [&](bool first_apart, bool second_apart) {
        images[0].src = first_apart ? src.data() : nullptr;
        images[1].src = second_apart ? src.data() : nullptr;
        images[0].src_stride = images[1].src_stride = 4 * static_cast<size_t>(kW);
        std::vector<kx2::BandLoop> loops;
        kx2::append_dt_blur_loops(loops, images, 2, kW, kH, 20.f, scratch.data());
        return loops.size();
    };
    EXPECT_EQ(loops_for(true, true), 6u);
    EXPECT_EQ(loops_for(true, false), 7u);
    EXPECT_EQ(loops_for(false, false), 7u);
}

TEST(SkinSmoothDt, ReferenceSeesTheNonDoublingWeights) {
    // The case table's smallest sigma must take the path that computes each
    // iteration's weights afresh, or that path goes untested.
    float f[3];
    for (int it = 0; it < 3; ++it) f[it] = kx2::skin_smooth_inv(3e-4f, it, 3);
    EXPECT_FALSE(f[1] == 2.f * f[0] && f[2] == 4.f * f[0]);
    for (int it = 0; it < 3; ++it) f[it] = kx2::skin_smooth_inv(20.f, it, 3);
    EXPECT_TRUE(f[1] == 2.f * f[0] && f[2] == 4.f * f[0]);
}

// The contrast map (its rows two to a register, whole column strips with
// their lane count fixed, each column window summed as soon as its last
// value is in) against the window taken pixel by pixel: maxima
// and minima are exact, and the three channels are summed in the same
// order, so the bytes must match on odd sizes, radii from none to beyond
// the image, and 1, 2, 3 and 8 threads.
TEST(SkinSmoothDt, ContrastMapSameBytesAsTheWindowTakenPixelByPixel) {
    struct Size {
        int w, h, r;
    };
    // Columns of several whole window blocks and a part of one, strips of
    // sixteen pixels and their remainders, and the product's radius of 50.
    const Size sizes[] = {{1, 1, 3},   {2, 5, 1},    {7, 3, 0},     {17, 33, 2},   {33, 17, 40},
                          {129, 67, 5}, {301, 157, 9}, {19, 120, 7}, {50, 233, 50}, {37, 101, 50}};
    BudgetReset reset;
    for (const Size& sz : sizes) {
        const std::vector<float> img = test_image(sz.w, sz.h, 5u);
        std::vector<float> want(static_cast<size_t>(sz.w) * sz.h);
        for (int y = 0; y < sz.h; ++y)
            for (int x = 0; x < sz.w; ++x) {
                float sum = 0.f;
                for (int c = 1; c <= 3; ++c) {
                    float mx = -INFINITY, mn = INFINITY;
                    for (int v = std::max(0, y - sz.r); v <= std::min(sz.h - 1, y + sz.r); ++v)
                        for (int u = std::max(0, x - sz.r); u <= std::min(sz.w - 1, x + sz.r); ++u) {
                            const float p = img[4 * (static_cast<size_t>(v) * sz.w + u) + c];
                            mx = std::max(mx, p), mn = std::min(mn, p);
                        }
                    sum += mx - mn;
                }
                want[static_cast<size_t>(y) * sz.w + x] = sum;
            }
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            hostweave::SetParallelRangeLimit(threads);
            std::vector<float> got(want.size(), -1.f);
            kx2::skin_contrast_map(got.data(), img.data(), sz.w, sz.h, sz.r);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << sz.w << " x " << sz.h << " radius " << sz.r << " on " << threads << " threads";
        }
    }
}

// The smoothing runs its base and detail filters as two chains at once, each
// on its own threads. Against the smoothing with both filters in one set of
// loops, put together here from the library's own steps (contrast map, both
// images filtered together, the detail added back): the same bytes on odd
// sizes, with and without the contrast term, and on 1, 2, 3 and 8 threads.
TEST(SkinSmoothDt, BaseAndDetailChainsSameBytesAsOneSetOfLoops) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{3, 2}, {17, 33}, {97, 61}, {129, 67}, {301, 157}};
    struct Controls {
        float smoothing, detail, contrast;
    };
    const Controls controls[] = {{20.f, 15.f, 100.f}, {6.f, 60.f, 0.f}, {4.f, -50.f, 40.f}};
    BudgetReset reset;
    for (const Size& sz : sizes) {
        const std::vector<float> in = test_image(sz.w, sz.h, 9u);
        const size_t n = static_cast<size_t>(sz.w) * sz.h;
        for (const Controls& c : controls) {
            kx2::BeautyZoneConfig zone;
            zone.smoothing = c.smoothing, zone.skin_detail = c.detail, zone.contrast = c.contrast;
            const kx2::SkinSmoothParams p = kx2::skin_smooth_params(zone);
            ASSERT_GT(p.sigma, 0.f);
            // Both filters in one set of loops, as the smoothing ran them.
            std::vector<float> a = in, b = in, edge;
            const bool contrast = p.contrast > 0.f;
            if (contrast) {
                edge.resize(n);
                kx2::skin_contrast_map(edge.data(), in.data(), sz.w, sz.h, p.contrast_radius);
            }
            const kx2::DtImage both[2] = {{a.data(), 0.4f, contrast ? edge.data() : nullptr, p.contrast},
                                          {b.data(), 0.1f, nullptr, 0.f}};
            kx2::dt_blur_images(both, 2, sz.w, sz.h, p.sigma);
            std::vector<float> want(in.size());
            for (size_t i = 0; i < n; ++i) {
                want[4 * i] = in[4 * i];
                for (int ch = 1; ch <= 3; ++ch) {
                    const size_t j = 4 * i + ch;
                    want[j] = a[j] + p.detail * (in[j] - b[j]);
                }
            }
            for (unsigned threads : {1u, 2u, 3u, 8u}) {
                hostweave::SetParallelRangeLimit(threads);
                std::vector<float> got(in.size(), -1.f);
                kx2::skin_smooth_image(got.data(), in.data(), sz.w, sz.h, p);
                EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                    << sz.w << " x " << sz.h << " smoothing " << c.smoothing << " contrast " << c.contrast << " on "
                    << threads << " threads";
            }
        }
    }
}

}  // namespace
