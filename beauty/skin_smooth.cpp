#include "beauty/skin_smooth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "beauty/beauty_config.h"
#include "src/parallel_range.h"

namespace kx2 {

namespace {

constexpr float kMaskEps = 0.0001f;

float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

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
        hostweave::ParallelRange(h, [&](int y0, int y1) {
            MaxMinQueues q;
            for (int y = y0; y < y1; ++y) {
                const size_t o = static_cast<size_t>(y) * w;
                run_maxmin(plane.data() + o, 1, w, r, rmax.data() + o, rmin.data() + o, q);
            }
        });
        hostweave::ParallelRange(w, [&](int x0, int x1) {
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
        const float f = skin_smooth_inv(sigma_s, it, 3);
        hostweave::ParallelRange(h, [&](int y0, int y1) {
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
        hostweave::ParallelRange(w, [&](int x0, int x1) {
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

}  // namespace

float skin_smooth_inv(float sigma, int iteration, int iterations) {
    const double denom = std::sqrt(std::pow(2.0, 2.0 * iterations) - 1.0);
    const double s = static_cast<double>(sigma) * std::sqrt(3.0) * std::pow(2.0, iterations - (iteration + 1)) / denom;
    return static_cast<float>(std::sqrt(2.0) / std::max(0.0001, s));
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

void skin_smooth_image(float* out, const float* in, int width, int height, const SkinSmoothParams& params) {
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
        float lo[3], hi[3], wd[3];
        skin_shine_key(lo, hi, wd);
        const float t = params.shine;
        for (size_t i = 0; i < n; ++i) {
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
}

void skin_smooth(float* out, const float* in, const float* mask, int width, int height,
                 const SkinSmoothParams& params) {
    if (out == nullptr || in == nullptr || width <= 0 || height <= 0) return;
    const size_t n = static_cast<size_t>(width) * height;
    std::memcpy(out, in, 4 * n * sizeof(float));
    if (params.skip || mask == nullptr) return;
    int bounds[4] = {width, height, -1, -1};
    for (int y = 0; y < height; ++y) {
        const float* row = mask + static_cast<size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            if (!(row[x] > kMaskEps)) continue;
            bounds[0] = std::min(bounds[0], x);
            bounds[1] = std::min(bounds[1], y);
            bounds[2] = std::max(bounds[2], x);
            bounds[3] = std::max(bounds[3], y);
        }
    }
    int rect[4];
    if (!skin_smooth_rect(bounds, width, height, params.footprint, rect)) return;
    const int cw = rect[2] - rect[0], ch = rect[3] - rect[1];
    if (cw < 2 || ch < 2) return;
    std::vector<float> crop(4 * static_cast<size_t>(cw) * ch), done(crop.size());
    for (int y = 0; y < ch; ++y)
        std::memcpy(crop.data() + 4 * static_cast<size_t>(y) * cw,
                    in + 4 * (static_cast<size_t>(y + rect[1]) * width + rect[0]), 4 * sizeof(float) * cw);
    skin_smooth_image(done.data(), crop.data(), cw, ch, params);
    for (int y = 0; y < ch; ++y)
        std::memcpy(out + 4 * (static_cast<size_t>(y + rect[1]) * width + rect[0]),
                    done.data() + 4 * static_cast<size_t>(y) * cw, 4 * sizeof(float) * cw);
}

}  // namespace kx2
