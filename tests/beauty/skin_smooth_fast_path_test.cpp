// The skin smoothing as it runs now (vector recursive filter with a
// polynomial exponential and squared coefficients, block sliding extremes,
// shared parallel steps) against the straightforward smoothing kept here as
// the reference, run serially, on small images.
//
// The shine's per-pixel mix is the library's own (skin_shine_mix), only its
// filters are the reference's.
//
// Tolerance: the sliding extremes and the edge map are exact; the recursive
// filter's coefficients differ from the library exponential's by a few units
// in the last place, and the filter's blend is fused (one rounding instead
// of two). Carried through three iterations of two filters each, that stays
// below 1e-5 on values in 0..1 (a fortieth of an 8-bit step).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "beauty/beauty_config.h"
#include "beauty/skin_smooth.h"
#include "src/parallel_range.h"

namespace {

void serial_range(int n, const std::function<void(int, int)>& fn) {
    if (n > 0) fn(0, n);
}

// Sliding maximum and minimum over [j - r, j + r] (clipped) of n values read
// at signal[j * stride]. Either output may be null.
struct MaxMinQueues {
    std::vector<int> qmax, qmin;
};

void run_maxmin(const float* signal, size_t stride, int n, int r, float* max_out, float* min_out,
                MaxMinQueues& q) {
    q.qmax.assign(static_cast<size_t>(n), 0);
    q.qmin.assign(static_cast<size_t>(n), 0);
    int hmax = 0, tmax = 0, hmin = 0, tmin = 0;
    int next = 0;  // next index to enter the window
    for (int j = 0; j < n; ++j) {
        const int hi = std::min(n - 1, j + r);
        for (; next <= hi; ++next) {
            const float v = signal[static_cast<size_t>(next) * stride];
            while (tmax > hmax && signal[static_cast<size_t>(q.qmax[tmax - 1]) * stride] <= v) --tmax;
            q.qmax[tmax++] = next;
            while (tmin > hmin && signal[static_cast<size_t>(q.qmin[tmin - 1]) * stride] >= v) --tmin;
            q.qmin[tmin++] = next;
        }
        while (q.qmax[hmax] < j - r) ++hmax;
        while (q.qmin[hmin] < j - r) ++hmin;
        if (max_out) max_out[j] = signal[static_cast<size_t>(q.qmax[hmax]) * stride];
        if (min_out) min_out[j] = signal[static_cast<size_t>(q.qmin[hmin]) * stride];
    }
}

// E (w x h) = sum over red, green, blue of local max - local min in the
// (2r + 1)^2 window.
void edge_map(std::vector<float>& e, const float* img, int w, int h, int r) {
    const size_t n = static_cast<size_t>(w) * h;
    e.assign(n, 0.f);
    std::vector<float> rmax(n), rmin(n), plane(n);
    for (int c = 1; c <= 3; ++c) {
        for (size_t i = 0; i < n; ++i) plane[i] = img[4 * i + c];
        serial_range(h, [&](int y0, int y1) {
            MaxMinQueues q;
            for (int y = y0; y < y1; ++y) {
                const size_t o = static_cast<size_t>(y) * w;
                run_maxmin(plane.data() + o, 1, w, r, rmax.data() + o, rmin.data() + o, q);
            }
        });
        serial_range(w, [&](int x0, int x1) {
            MaxMinQueues q;
            std::vector<float> cmax(static_cast<size_t>(h)), cmin(static_cast<size_t>(h));
            for (int x = x0; x < x1; ++x) {
                run_maxmin(rmax.data() + x, static_cast<size_t>(w), h, r, cmax.data(), nullptr, q);
                run_maxmin(rmin.data() + x, static_cast<size_t>(w), h, r, nullptr, cmin.data(), q);
                for (int y = 0; y < h; ++y) e[static_cast<size_t>(y) * w + x] += cmax[y] - cmin[y];
            }
        });
    }
}

// Horizontal and vertical domain-transform derivatives of the image.
void dt_edge(std::vector<float>& dh, std::vector<float>& dv, const float* img, int w, int h, float ratio,
             const float* edge, float k) {
    const size_t n = static_cast<size_t>(w) * h;
    dh.assign(n, 1.f);
    dv.assign(n, 1.f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            float sh = 0.f, sv = 0.f;
            for (int c = 1; c <= 3; ++c) {
                if (x > 0) sh += std::fabs(img[4 * i + c] - img[4 * (i - 1) + c]);
                if (y > 0) sv += std::fabs(img[4 * i + c] - img[4 * (i - w) + c]);
            }
            const float extra = edge ? k * edge[i] : 0.f;
            dh[i] = 1.f + ratio * sh + extra;
            dv[i] = 1.f + ratio * sv + extra;
        }
    }
}

void dt_blur(float* img, int w, int h, float sigma_s, float sigma_r, const float* edge, float k) {
    std::vector<float> dh, dv;
    dt_edge(dh, dv, img, w, h, sigma_s / sigma_r, edge, k);
    for (int it = 0; it < 3; ++it) {
        const float f = kx2::skin_smooth_inv(sigma_s, it, 3);
        serial_range(h, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                float* row = img + 4 * static_cast<size_t>(y) * w;
                const float* d = dh.data() + static_cast<size_t>(y) * w;
                for (int x = 1; x < w; ++x) {
                    const float a = std::exp(-f * d[x]);
                    for (int c = 1; c <= 3; ++c) row[4 * x + c] = (1.f - a) * row[4 * x + c] + a * row[4 * (x - 1) + c];
                }
                for (int x = w - 2; x >= 0; --x) {
                    const float a = std::exp(-f * d[x + 1]);
                    for (int c = 1; c <= 3; ++c) row[4 * x + c] = (1.f - a) * row[4 * x + c] + a * row[4 * (x + 1) + c];
                }
            }
        });
        serial_range(w, [&](int x0, int x1) {
            for (int x = x0; x < x1; ++x) {
                for (int y = 1; y < h; ++y) {
                    const size_t i = static_cast<size_t>(y) * w + x;
                    const float a = std::exp(-f * dv[i]);
                    for (int c = 1; c <= 3; ++c) img[4 * i + c] = (1.f - a) * img[4 * i + c] + a * img[4 * (i - w) + c];
                }
                for (int y = h - 2; y >= 0; --y) {
                    const size_t i = static_cast<size_t>(y) * w + x;
                    const float a = std::exp(-f * dv[i + w]);
                    for (int c = 1; c <= 3; ++c) img[4 * i + c] = (1.f - a) * img[4 * i + c] + a * img[4 * (i + w) + c];
                }
            }
        });
    }
}


void reference_smooth_image(float* out, const float* in, int width, int height, const kx2::SkinSmoothParams& params) {
    if (out == nullptr || in == nullptr || width <= 0 || height <= 0) return;
    const size_t n = static_cast<size_t>(width) * height;
    std::memcpy(out, in, 4 * n * sizeof(float));
    if (params.skip) return;
    if (params.sigma > 0.f) {
        std::vector<float> edge;
        if (params.contrast > 0.f) edge_map(edge, in, width, height, std::max(0, params.contrast_radius));
        std::vector<float> a(in, in + 4 * n), b(in, in + 4 * n);
        dt_blur(a.data(), width, height, params.sigma, 0.4f, edge.empty() ? nullptr : edge.data(), params.contrast);
        dt_blur(b.data(), width, height, params.sigma, 0.1f, nullptr, 0.f);
        for (size_t i = 0; i < n; ++i) {
            out[4 * i] = in[4 * i];
            for (int c = 1; c <= 3; ++c) {
                const size_t j = 4 * i + c;
                out[j] = a[j] + params.detail * (in[j] - b[j]);
            }
        }
    }
    if (params.shine > 0.f) {
        std::vector<float> c1(out, out + 4 * n);
        dt_blur(c1.data(), width, height, params.shine_sigma, 0.4f, nullptr, 0.f);
        std::vector<float> d(c1);
        dt_blur(d.data(), width, height, params.shine_sigma, 0.4f, nullptr, 0.f);
        dt_blur(d.data(), width, height, params.shine_sigma, 0.4f, nullptr, 0.f);
        kx2::skin_shine_mix(out, c1.data(), d.data(), 0, n, params.shine);
    }
}


// A skin-toned image with noise, a darker blob and a hard edge (so that the
// edge term and the range sigma both matter).
std::vector<float> test_image(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    std::vector<float> img(4 * static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = img.data() + 4 * (static_cast<size_t>(y) * w + x);
            const float blob = std::exp(-((x - 0.4f * w) * (x - 0.4f * w) + (y - 0.5f * h) * (y - 0.5f * h)) / (0.02f * w * h));
            const float edge = x > 2 * w / 3 ? 0.25f : 0.f;
            p[0] = 1.f;
            p[1] = 0.85f - 0.3f * blob - edge + u(rng);
            p[2] = 0.65f - 0.25f * blob - edge + u(rng);
            p[3] = 0.55f - 0.2f * blob - edge + u(rng);
        }
    return img;
}

struct SmoothCase {
    float smoothing, detail, contrast, shine;
};

const SmoothCase kSmoothCases[] = {
    {6.f, 60.f, 0.f, 0.f}, {20.f, 15.f, 100.f, 0.f}, {4.f, -50.f, 40.f, 0.f}, {3.f, 100.f, 0.f, 60.f}, {0.f, 0.f, 0.f, 80.f},
};

TEST(SkinSmoothFastPath, MatchesTheStraightforwardFilter) {
    const int sizes[][2] = {{97, 61}, {40, 130}, {3, 2}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        const std::vector<float> in = test_image(w, h, 5);
        for (const SmoothCase& c : kSmoothCases) {
            kx2::BeautyZoneConfig zone;
            zone.smoothing = c.smoothing, zone.skin_detail = c.detail, zone.contrast = c.contrast, zone.shine = c.shine;
            const kx2::SkinSmoothParams p = kx2::skin_smooth_params(zone);
            std::vector<float> want(in.size()), got(in.size());
            reference_smooth_image(want.data(), in.data(), w, h, p);
            kx2::skin_smooth_image(got.data(), in.data(), w, h, p);
            float worst = 0.f;
            for (size_t i = 0; i < in.size(); ++i) {
                if (i % 4 == 0) {
                    ASSERT_EQ(got[i], want[i]) << "alpha";
                    continue;
                }
                ASSERT_TRUE(std::isfinite(got[i]));
                worst = std::max(worst, std::fabs(got[i] - want[i]));
            }
            EXPECT_LE(worst, 1e-5f) << w << "x" << h << " smoothing " << c.smoothing << " contrast " << c.contrast
                                    << " shine " << c.shine;
        }
    }
}

// The smoothing of a mask's box that writes its rectangle only, against the
// one that also copies the rest: the same bytes over the rectangle (the box
// grown by the footprint), the sentinel left untouched outside it, and
// every pixel a copy when nothing is smoothed (skipped, or no box). Odd
// sizes, boxes at each edge, 1, 2, 3 and 8 threads.
TEST(SkinSmoothFastPath, BoxOnlyWritesTheRectangleWithTheSameBytes) {
    struct BoxCase {
        int w, h, box[4];
    };
    const BoxCase cases[] = {{97, 61, {30, 20, 60, 40}}, {131, 77, {0, 0, 20, 9}}, {75, 103, {50, 80, 74, 102}},
                             {61, 47, {10, 5, 9, 30}} /* no box */};
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        hostweave::SetParallelRangeLimit(threads);
        for (const BoxCase& b : cases) {
            const std::vector<float> in = test_image(b.w, b.h, 7);
            for (const SmoothCase& c : kSmoothCases) {
                kx2::BeautyZoneConfig zone;
                zone.smoothing = c.smoothing, zone.skin_detail = c.detail, zone.contrast = c.contrast;
                zone.shine = c.shine;
                const kx2::SkinSmoothParams p = kx2::skin_smooth_params(zone);
                std::vector<float> want(in.size(), -3.f), got(in.size(), -3.f);
                kx2::skin_smooth_in_box(want.data(), in.data(), b.box, b.w, b.h, p);
                kx2::skin_smooth_in_box_only(got.data(), in.data(), b.box, b.w, b.h, p);
                int rect[4] = {0, 0, b.w, b.h};
                const bool smoothed =
                    !p.skip && kx2::skin_smooth_rect(b.box, b.w, b.h, p.footprint, rect) && rect[2] - rect[0] >= 2 &&
                    rect[3] - rect[1] >= 2;
                if (!smoothed) rect[0] = rect[1] = 0, rect[2] = b.w, rect[3] = b.h;
                size_t differ = 0, touched = 0;
                for (int y = 0; y < b.h; ++y)
                    for (int x = 0; x < b.w; ++x) {
                        const size_t i = 4 * (static_cast<size_t>(y) * b.w + x);
                        const bool inside = x >= rect[0] && x < rect[2] && y >= rect[1] && y < rect[3];
                        for (int k = 0; k < 4; ++k) {
                            if (inside && std::memcmp(&got[i + k], &want[i + k], sizeof(float)) != 0) ++differ;
                            if (!inside && got[i + k] != -3.f) ++touched;
                        }
                    }
                EXPECT_EQ(differ, 0u) << b.w << "x" << b.h << " smoothing " << c.smoothing << ", " << threads
                                      << " threads";
                EXPECT_EQ(touched, 0u) << b.w << "x" << b.h << " smoothing " << c.smoothing << ", " << threads
                                       << " threads";
            }
        }
    }
    hostweave::SetParallelRangeLimit(0);
}
}  // namespace
