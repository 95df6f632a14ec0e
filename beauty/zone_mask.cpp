#include "beauty/zone_mask.h"

#include <algorithm>

#include "beauty/beauty_raster_core.h"

namespace kx2 {

namespace br = beauty_raster;

void build_depth_buffer(float* depth, int width, int height, const float* vertices_2d, const float* vertices_3d,
                        int vertex_count, const int* triangles, int triangle_count, bool cull,
                        const float* skip_weights, float skip_threshold) {
    if (depth == nullptr || width <= 0 || height <= 0) return;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::fill(depth, depth + n, br::kFarDepth);
    if (vertices_2d == nullptr || vertices_3d == nullptr || triangles == nullptr) return;
    for (int t = 0; t < triangle_count; ++t) {
        br::Tri tri;
        if (!br::setup(tri, triangles, t, vertex_count, vertices_2d, vertices_3d, width, height, cull)) continue;
        if (skip_weights != nullptr) {
            const int* idx = triangles + 3 * static_cast<int64_t>(t);
            if (skip_weights[idx[0]] >= skip_threshold && skip_weights[idx[1]] >= skip_threshold &&
                skip_weights[idx[2]] >= skip_threshold)
                continue;
        }
        br::draw_depth(tri, width, [&](size_t i, float z) {
            if (z < depth[i]) depth[i] = z;
        });
    }
}

void draw_vertex_mask(ZoneMask& mask, const float* weights, const float* vertices_2d, const float* vertices_3d,
                      int vertex_count, const int* triangles, int triangle_count, const float* depth, int box[4]) {
    const int width = mask.width, height = mask.height;
    if (width <= 0 || height <= 0 || mask.data.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return;
    if (weights == nullptr || vertices_2d == nullptr || triangles == nullptr) return;
    const bool use_depth = depth != nullptr && vertices_3d != nullptr;
    float* out = mask.data.data();
    for (int t = 0; t < triangle_count; ++t) {
        const int* idx = triangles + 3 * static_cast<int64_t>(t);
        if (idx[0] < 0 || idx[1] < 0 || idx[2] < 0 || idx[0] >= vertex_count || idx[1] >= vertex_count ||
            idx[2] >= vertex_count)
            continue;
        const float w[3] = {br::clean_weight(weights[idx[0]]), br::clean_weight(weights[idx[1]]),
                            br::clean_weight(weights[idx[2]])};
        if (!(w[0] > 0.f || w[1] > 0.f || w[2] > 0.f)) continue;
        br::Tri tri;
        if (!br::setup(tri, triangles, t, vertex_count, vertices_2d, use_depth ? vertices_3d : nullptr, width,
                       height, true))
            continue;
        br::draw_mask(
            tri, w, width, use_depth, [&](size_t i) { return depth[i]; },
            [&](size_t i, float v) {
                out[i] = std::max(out[i], v);
                if (!(v > 0.f)) return;
                const int y = static_cast<int>(i / static_cast<size_t>(width));
                const int x = static_cast<int>(i - static_cast<size_t>(y) * width);
                box[0] = std::min(box[0], x);
                box[1] = std::min(box[1], y);
                box[2] = std::max(box[2], x);
                box[3] = std::max(box[3], y);
            });
    }
}

void rasterize_vertex_mask(ZoneMask& mask, const float* weights, const float* vertices_2d,
                           const float* vertices_3d, int vertex_count, const int* triangles,
                           int triangle_count, int width, int height, const float* depth) {
    mask.width = std::max(0, width);
    mask.height = std::max(0, height);
    mask.data.assign(static_cast<size_t>(mask.width) * static_cast<size_t>(mask.height), 0.f);
    int box[4] = {mask.width, mask.height, -1, -1};
    draw_vertex_mask(mask, weights, vertices_2d, vertices_3d, vertex_count, triangles, triangle_count, depth, box);
}

void shift_mask(ZoneMask& mask, float dx, float dy) {
    if (dx == 0.f && dy == 0.f) return;
    const int w = mask.width, h = mask.height;
    if (w <= 0 || h <= 0 || mask.data.size() != static_cast<size_t>(w) * static_cast<size_t>(h)) return;
    dx = br::finite_shift(dx);
    dy = br::finite_shift(dy);
    const std::vector<float> src = mask.data;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            mask.data[static_cast<size_t>(y) * w + x] = br::shifted_sample(
                src.data(), w, h, static_cast<double>(x) - dx, static_cast<double>(y) - dy);
}

}  // namespace kx2
