// Per-triangle rasterisation shared by the CPU masks and the compute
// kernels' bodies, so both draw exactly the same pixels with the same
// arithmetic. Internal to the beauty library.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace kx2 {
namespace beauty_raster {

constexpr float kCullArea = -1e-6f;     // front faces have a signed area below this
constexpr float kMinArea = 1e-6f;       // |area| below this is degenerate (no culling)
constexpr float kSampleTolerance = -1e-4f;
constexpr float kDepthBias = 0.0005f;
constexpr double kMaxBoxSpan = 2000.0;
constexpr float kFarDepth = 3.4028235e38f;

// The four sample offsets of a mask pixel, from its corner.
constexpr float kSampleX[4] = {0.375f, 0.875f, 0.125f, 0.625f};
constexpr float kSampleY[4] = {0.125f, 0.375f, 0.625f, 0.875f};

struct Tri {
    float x[3], y[3], z[3];
    float area;
    int bx0, bx1, by0, by1;  // inclusive pixel box, clipped to the image
};

// Corners, signed area and clipped box of triangle t. False when an index is
// out of range, a corner is not finite, the area fails the rule (cull: only
// negative areas below kCullArea; else |area| >= kMinArea) or the box is empty
// or spans more than 2000 pixels.
inline bool setup(Tri& tri, const int* triangles, int t, int vertex_count, const float* v2,
                  const float* v3, int width, int height, bool cull) {
    int idx[3];
    for (int k = 0; k < 3; ++k) {
        idx[k] = triangles[3 * static_cast<int64_t>(t) + k];
        if (idx[k] < 0 || idx[k] >= vertex_count) return false;
    }
    for (int k = 0; k < 3; ++k) {
        tri.x[k] = v2[2 * static_cast<int64_t>(idx[k])];
        tri.y[k] = v2[2 * static_cast<int64_t>(idx[k]) + 1];
        tri.z[k] = v3 ? v3[3 * static_cast<int64_t>(idx[k]) + 2] : 0.f;
        if (!std::isfinite(tri.x[k]) || !std::isfinite(tri.y[k])) return false;
    }
    tri.area = (tri.x[1] - tri.x[0]) * (tri.y[2] - tri.y[0]) - (tri.y[1] - tri.y[0]) * (tri.x[2] - tri.x[0]);
    if (!std::isfinite(tri.area)) return false;
    if (cull) {
        if (tri.area > kCullArea) return false;
    } else if (std::fabs(tri.area) < kMinArea) {
        return false;
    }
    double lo_x = std::floor(static_cast<double>(std::fmin(tri.x[0], std::fmin(tri.x[1], tri.x[2]))));
    double hi_x = std::ceil(static_cast<double>(std::fmax(tri.x[0], std::fmax(tri.x[1], tri.x[2]))));
    double lo_y = std::floor(static_cast<double>(std::fmin(tri.y[0], std::fmin(tri.y[1], tri.y[2]))));
    double hi_y = std::ceil(static_cast<double>(std::fmax(tri.y[0], std::fmax(tri.y[1], tri.y[2]))));
    lo_x = std::fmax(lo_x, 0.0);
    lo_y = std::fmax(lo_y, 0.0);
    hi_x = std::fmin(hi_x, static_cast<double>(width) - 1.0);
    hi_y = std::fmin(hi_y, static_cast<double>(height) - 1.0);
    if (hi_x < lo_x || hi_y < lo_y) return false;
    if (hi_x - lo_x > kMaxBoxSpan || hi_y - lo_y > kMaxBoxSpan) return false;
    tri.bx0 = static_cast<int>(lo_x);
    tri.bx1 = static_cast<int>(hi_x);
    tri.by0 = static_cast<int>(lo_y);
    tri.by1 = static_cast<int>(hi_y);
    return true;
}

inline void barycentric(const Tri& t, float px, float py, float& a, float& b, float& c) {
    a = ((t.x[1] - px) * (t.y[2] - py) - (t.y[1] - py) * (t.x[2] - px)) / t.area;
    b = ((t.x[2] - px) * (t.y[0] - py) - (t.y[2] - py) * (t.x[0] - px)) / t.area;
    c = 1.f - a - b;
}

// Calls keep(index, z) for every pixel centre inside the triangle.
template <class Keep>
inline void draw_depth(const Tri& t, int width, Keep&& keep) {
    for (int y = t.by0; y <= t.by1; ++y) {
        for (int x = t.bx0; x <= t.bx1; ++x) {
            float a, b, c;
            barycentric(t, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, a, b, c);
            if (a < 0.f || b < 0.f || c < 0.f) continue;
            const float z = a * t.z[0] + b * t.z[1] + c * t.z[2];
            keep(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x), z);
        }
    }
}

// Calls keep(index, value) for every pixel with at least one accepted sample;
// value is the mean interpolated weight of the accepted samples, at least 0.
// depth_at(index) gives the stored nearest depth, or null for no depth test.
template <class DepthAt, class Keep>
inline void draw_mask(const Tri& t, const float w[3], int width, bool use_depth, DepthAt&& depth_at,
                      Keep&& keep) {
    for (int y = t.by0; y <= t.by1; ++y) {
        for (int x = t.bx0; x <= t.bx1; ++x) {
            const size_t index = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
            float sum = 0.f;
            int count = 0;
            for (int s = 0; s < 4; ++s) {
                float a, b, c;
                barycentric(t, static_cast<float>(x) + kSampleX[s], static_cast<float>(y) + kSampleY[s], a, b, c);
                if (a < kSampleTolerance || b < kSampleTolerance || c < kSampleTolerance) continue;
                if (use_depth) {
                    const float z = a * t.z[0] + b * t.z[1] + c * t.z[2];
                    if (!(z <= depth_at(index) + kDepthBias)) continue;
                }
                sum += a * w[0] + b * w[1] + c * w[2];
                ++count;
            }
            if (count == 0) continue;
            const float value = sum / static_cast<float>(count);
            keep(index, value > 0.f ? value : 0.f);
        }
    }
}

// draw_mask's accepted samples of pixel (x, y) at `index`, their
// barycentric coordinates in sample order in a, b and c; returns their
// count. mask_values of them then gives draw_mask's values for any weights,
// so that several weight sets share one pixel's samples.
template <class DepthAt>
inline int mask_samples(const Tri& t, int x, int y, size_t index, bool use_depth, DepthAt&& depth_at, float a[4],
                        float b[4], float c[4]) {
    int count = 0;
    for (int s = 0; s < 4; ++s) {
        float sa, sb, sc;
        barycentric(t, static_cast<float>(x) + kSampleX[s], static_cast<float>(y) + kSampleY[s], sa, sb, sc);
        if (sa < kSampleTolerance || sb < kSampleTolerance || sc < kSampleTolerance) continue;
        if (use_depth) {
            const float z = sa * t.z[0] + sb * t.z[1] + sc * t.z[2];
            if (!(z <= depth_at(index) + kDepthBias)) continue;
        }
        a[count] = sa, b[count] = sb, c[count] = sc;
        ++count;
    }
    return count;
}

// The values draw_mask keeps for a pixel with `count` (1 to 4) accepted
// samples from mask_samples, for `sets` weight sets at once: set j's
// corner weights are w0[j], w1[j] and w2[j], its value goes to value[j].
// Each set's sum runs over the samples in order as draw_mask's does; the
// mean by 1, 2 or 4 samples is the exact power-of-two product that division
// gives.
inline void mask_values(const float a[4], const float b[4], const float c[4], int count, const float* w0,
                        const float* w1, const float* w2, int sets, float* value) {
    for (int j = 0; j < sets; ++j) value[j] = 0.f;
    for (int s = 0; s < count; ++s) {
        const float sa = a[s], sb = b[s], sc = c[s];
        for (int j = 0; j < sets; ++j) value[j] += sa * w0[j] + sb * w1[j] + sc * w2[j];
    }
    if (count == 3) {
        for (int j = 0; j < sets; ++j) value[j] = value[j] / 3.f;
    } else {
        const float scale = count == 4 ? 0.25f : count == 2 ? 0.5f : 1.f;
        for (int j = 0; j < sets; ++j) value[j] *= scale;
    }
    for (int j = 0; j < sets; ++j) value[j] = value[j] > 0.f ? value[j] : 0.f;
}

// A weight that is not finite counts as 0.
inline float clean_weight(float w) { return std::isfinite(w) ? w : 0.f; }

// Ordered depth keys: unsigned order of keys equals float order of depths.
inline uint32_t depth_key(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
inline float depth_from_key(uint32_t k) {
    const uint32_t b = (k & 0x80000000u) ? (k & 0x7FFFFFFFu) : ~k;
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Bilinear tap at (sx, sy) of a width x height plane read through
// at(x, y) (inside the plane only), zeros outside; non-finite or far
// positions read 0.
template <class At>
inline float shifted_sample_with(int width, int height, double sx, double sy, At&& at_inside) {
    if (!(sx > -2.0 && sx < static_cast<double>(width) + 1.0 && sy > -2.0 &&
          sy < static_cast<double>(height) + 1.0))
        return 0.f;
    const double fx0 = std::floor(sx), fy0 = std::floor(sy);
    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
    const float fx = static_cast<float>(sx - fx0), fy = static_cast<float>(sy - fy0);
    auto at = [&](int x, int y) -> float {
        if (x < 0 || y < 0 || x >= width || y >= height) return 0.f;
        return at_inside(x, y);
    };
    const float top = (1.f - fx) * at(x0, y0) + fx * at(x0 + 1, y0);
    const float bottom = (1.f - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1);
    return (1.f - fy) * top + fy * bottom;
}

// Bilinear tap of a plane at (sx, sy) with zeros outside; non-finite or far
// positions read 0.
inline float shifted_sample(const float* src, int width, int height, double sx, double sy) {
    return shifted_sample_with(width, height, sx, sy, [&](int x, int y) {
        return src[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    });
}

// A shift that is not finite moves nothing along its axis.
inline float finite_shift(float d) { return std::isfinite(d) ? d : 0.f; }

}  // namespace beauty_raster
}  // namespace kx2
