// CPU unwrap of the plate into the UV atlas, and the one-texel island padding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "uv/UVProjection.h"
#include "uv/uv_raster_common.h"

using namespace kx2::uvr;

namespace {

void unwrap_rows(int first, int end, float* atlas, int aw, int ah, const float* plate, int pw,
                 int ph, const int* tris, int tcount, const float* tuv, const float* vxy,
                 int vcount, const bool* flags) {
    for (int t = 0; t < tcount; ++t) {
        const int* tri = tris + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vcount) || !flags_ok(flags, tri)) continue;
        const float* uv = tuv + 6 * static_cast<size_t>(t);
        const float x0 = atlas_x(uv[0], aw), y0 = atlas_y(uv[1], ah);
        const float x1 = atlas_x(uv[2], aw), y1 = atlas_y(uv[3], ah);
        const float x2 = atlas_x(uv[4], aw), y2 = atlas_y(uv[5], ah);
        const float e = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
        if (!(std::fabs(e) >= kMinDoubledArea)) continue;
        Box b;
        if (!clamp_box(x0, x1, x2, y0, y1, y2, aw, ah, true, b)) continue;
        const float px0 = vxy[2 * tri[0]], py0 = vxy[2 * tri[0] + 1];
        const float px1 = vxy[2 * tri[1]], py1 = vxy[2 * tri[1] + 1];
        const float px2 = vxy[2 * tri[2]], py2 = vxy[2 * tri[2] + 1];
        const int r0 = std::max(first, b.y0), r1 = std::min(end - 1, b.y1);
        for (int r = r0; r <= r1; ++r) {
            const float py = r + 0.5f;
            float* row = atlas + static_cast<size_t>(r) * aw * 4;
            for (int c = b.x0; c <= b.x1; ++c) {
                const float px = c + 0.5f;
                const float w0 = ((y2 - py) * (x1 - px) - (y1 - py) * (x2 - px)) / e;
                if (w0 < kEdgeTolerance) continue;
                const float w1 = ((y0 - py) * (x2 - px) - (y2 - py) * (x0 - px)) / e;
                if (w1 < kEdgeTolerance) continue;
                const float w2 = 1.0f - w0 - w1;
                if (w2 < kEdgeTolerance) continue;
                const float sx = w0 * px0 + w1 * px1 + w2 * px2;
                const float sy = w0 * py0 + w1 * py1 + w2 * py2;
                bilinear4(plate, pw, ph, sx, sy, row + static_cast<size_t>(c) * 4);
            }
        }
    }
}

}  // namespace

void UVProjectUnwrap(float* atlas, int atlas_w, int atlas_h, const float* plate, int plate_w,
                     int plate_h, const int* triangles, int triangle_count,
                     const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                     const bool* vertex_flags) {
    if (!atlas || atlas_w < 1 || atlas_h < 1) return;
    std::memset(atlas, 0, static_cast<size_t>(atlas_w) * atlas_h * 4 * sizeof(float));
    // Without a plate, a mesh or the flags there is nothing to draw: the
    // atlas stays cleared rather than reading through a null pointer.
    if (!plate || plate_w < 1 || plate_h < 1 || !triangles || triangle_count < 1 ||
        !triangle_uvs || !vertex_xy || vertex_count < 1 || !vertex_flags)
        return;

    unsigned hw = std::thread::hardware_concurrency();
    int n = hw == 0 ? 4 : static_cast<int>(hw);
    n = std::min(n, atlas_h);
    auto band = [&](int first, int end) {
        unwrap_rows(first, end, atlas, atlas_w, atlas_h, plate, plate_w, plate_h, triangles,
                    triangle_count, triangle_uvs, vertex_xy, vertex_count, vertex_flags);
    };
    if (n <= 1) {
        band(0, atlas_h);
        return;
    }
    const int b = (atlas_h + n - 1) / n;
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(n));
    for (int k = 0; k < n - 1; ++k) {
        const int first = k * b, end = std::min(atlas_h, (k + 1) * b);
        if (first >= end) continue;
        try {
            workers.emplace_back(band, first, end);
        } catch (...) {
            band(first, end);  // no thread to be had: do the band here
        }
    }
    band(std::min(atlas_h, (n - 1) * b), atlas_h);
    for (auto& w : workers) w.join();
}

void UVPadAtlasIslands(float* atlas, int width, int height) {
    if (!atlas || width < 2 || height < 2) return;
    struct Write {
        int64_t index;
        float v[4];
    };
    std::vector<Write> pending;
    auto filled = [&](int x, int y) { return atlas[(static_cast<size_t>(y) * width + x) * 4] > 0.01f; };
    // Order: up-left, up, up-right, left, right, down-left, down, down-right.
    static const int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    static const int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    static const bool kEdge[8] = {false, true, false, true, true, false, true, false};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (filled(x, y)) continue;
            int64_t best = -1;
            bool best_edge = false;
            float best_a = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const int nx = x + kDx[k], ny = y + kDy[k];
                if (nx < 0 || ny < 0 || nx >= width || ny >= height || !filled(nx, ny)) continue;
                const float a = atlas[(static_cast<size_t>(ny) * width + nx) * 4];
                if (best < 0 || (kEdge[k] && !best_edge) || (kEdge[k] == best_edge && a > best_a)) {
                    best = static_cast<int64_t>(ny) * width + nx;
                    best_edge = kEdge[k];
                    best_a = a;
                }
            }
            if (best < 0) continue;
            Write w;
            w.index = static_cast<int64_t>(y) * width + x;
            std::memcpy(w.v, atlas + static_cast<size_t>(best) * 4, sizeof(w.v));
            pending.push_back(w);
        }
    }
    for (const Write& w : pending) std::memcpy(atlas + w.index * 4, w.v, sizeof(w.v));
}
