/*
 * Rasterises triangles with plain loops in three separate steps. The first draws an atlas onto a
 * plate: each triangle adds colour, an optional depth and bits of a 16-sample coverage mask, and
 * the finished mask shapes the image in one pass at the end. The second runs the opposite way,
 * walking atlas texels and reading the plate at interpolated vertex positions. The third grows an
 * atlas's filled texels by one ring and relies on empty texels having a first channel near zero,
 * as the second step leaves them. Pixels are four packed floats, alpha first.
 */
#pragma once
// The straightforward CPU rewrap, unwrap and island padding, one pass over the whole mesh
// for every pixel row, kept here to check the binned kernels against.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "uv/UVProjection.h"
#include "uv/uv_raster_common.h"

namespace uvref {

using namespace kx2::uvr;

struct Taps {
    const float* p[4];
    float w[4];
};

// Positions count from texel centres, and v runs up while rows run down. With aw = 33 and u = 0.5,
// x is 15.5, so columns 15 and 16 weigh half each. The pointers refer into the atlas, which has to
// outlive the result.
inline Taps atlas_taps(const float* atlas, int aw, int ah, float u, float v) {
    float x = u * (aw - 1) - 0.5f, y = (1.0f - v) * (ah - 1) - 0.5f;
    if (!std::isfinite(x)) x = 0.0f;
    if (!std::isfinite(y)) y = 0.0f;
    // Bounding the value first keeps the cast to int defined for huge coordinates. The bounds lie
    // past the border, so a far-off sample has both taps clamped to the same edge texel.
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

inline void rewrap(float* out, int out_w, int out_h, const float* atlas, int atlas_w, int atlas_h,
                   const int* triangles, int triangle_count, const float* triangle_uvs,
                   const float* vertex_xy, int vertex_count, const bool* vertex_flags,
                   const float* depth_enable, const float* camera_xyz, float soften, float choke,
                   bool premultiplied, bool replace) {
    // Only the presence of depth_enable counts here; the value behind it is not read.
    const bool depth_test = depth_enable && camera_xyz;
    const size_t n = static_cast<size_t>(out_w) * out_h;
    std::vector<uint16_t> mask(n, 0);
    std::vector<uint8_t> written(n, 0);
    std::vector<float> depth;
    if (depth_test) depth.assign(n, 1e10f);
    const int row_begin = 0, row_end = out_h;
    for (int t = 0; t < triangle_count; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vertex_count) || !flags_ok(vertex_flags, tri)) continue;
        float z[3] = {0.0f, 0.0f, 0.0f};
        if (depth_test)
            for (int k = 0; k < 3; ++k) z[k] = camera_xyz[3 * tri[k] + 2];
        const float x0 = vertex_xy[2 * tri[0]], y0 = vertex_xy[2 * tri[0] + 1];
        const float x1 = vertex_xy[2 * tri[1]], y1 = vertex_xy[2 * tri[1] + 1];
        const float x2 = vertex_xy[2 * tri[2]], y2 = vertex_xy[2 * tri[2] + 1];
        const float F = (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0);
        // Written as a negated >= so that a NaN area is rejected along with a degenerate one.
        if (!(std::fabs(F) >= kMinDoubledArea)) continue;
        Box b;
        if (!clamp_box(x0, x1, x2, y0, y1, y2, out_w, out_h, true, b)) continue;
        b.y0 = std::max(b.y0, row_begin);
        b.y1 = std::min(b.y1, row_end - 1);
        if (b.y1 < b.y0) continue;
        const float* uv = triangle_uvs + 6 * static_cast<size_t>(t);
        // Dividing by the signed F makes the weights positive inside for either winding. At vertex
        // 0 the numerator of w0 equals F, giving 1.
        auto weights = [&](float px, float py, float& w0, float& w1, float& w2) {
            w0 = ((y2 - py) * (x1 - px) - (y1 - py) * (x2 - px)) / F;
            w1 = ((y0 - py) * (x2 - px) - (y2 - py) * (x0 - px)) / F;
            w2 = 1.0f - w0 - w1;
            return w0 >= 0.0f && w1 >= 0.0f && w2 >= 0.0f;
        };
        for (int r = b.y0; r <= b.y1; ++r) {
            for (int c = b.x0; c <= b.x1; ++c) {
                float w0, w1, w2;
                // A triangle is convex, so four corners inside mean the whole pixel is inside and
                // one centre sample will do. Otherwise a 4 x 4 grid samples at offsets 0.125,
                // 0.375, 0.625 and 0.875.
                const bool interior = weights(c, r, w0, w1, w2) && weights(c + 1.0f, r, w0, w1, w2) &&
                                      weights(c, r + 1.0f, w0, w1, w2) &&
                                      weights(c + 1.0f, r + 1.0f, w0, w1, w2);
                const int grid = interior ? 1 : 4;
                const float step = interior ? 1.0f : 0.25f;
                float zmin = 1e10f;
                uint16_t bits = 0;
                float sum[4] = {0, 0, 0, 0};
                int count = 0;
                for (int j = 0; j < grid; ++j)
                    for (int i = 0; i < grid; ++i) {
                        const float sx = c + step * (i + 0.5f), sy = r + step * (j + 0.5f);
                        if (!weights(sx, sy, w0, w1, w2)) continue;
                        if (depth_test) zmin = std::min(zmin, w0 * z[0] + w1 * z[1] + w2 * z[2]);
                        // Set before the content and depth tests, so the mask joins all triangles
                        // over the pixel, hidden or transparent ones too. Column i = 2 of row j =
                        // 1 sets bit 6.
                        bits = static_cast<uint16_t>(bits | (1u << (4 * j + i)));
                        const float u = w0 * uv[0] + w1 * uv[2] + w2 * uv[4];
                        const float v = w0 * uv[1] + w1 * uv[3] + w2 * uv[5];
                        const Taps tp = atlas_taps(atlas, atlas_w, atlas_h, u, v);
                        if (replace) {
                            for (int q = 0; q < 4; ++q)
                                for (int ch = 0; ch < 4; ++ch) sum[ch] += tp.w[q] * tp.p[q][ch];
                            ++count;
                            continue;
                        }
                        // Taps without content are left out and the rest rescaled to sum to 1, so
                        // empty texels don't darken island borders. Four weights of 0.25 with one
                        // tap empty give ks = 0.75 and 1/3 for each of the others.
                        float kw[4], ks = 0.0f;
                        bool any = false;
                        for (int q = 0; q < 4; ++q) {
                            const bool content = tp.p[q][0] > 0.01f;
                            kw[q] = content ? tp.w[q] : 0.0f;
                            any = any || content;
                            ks += kw[q];
                        }
                        // Content only under taps of weight 0 gives nothing to
                        // normalise: such a sample counts as empty.
                        if (!any || !(ks > 0.0f)) continue;
                        for (int q = 0; q < 4; ++q)
                            for (int ch = 0; ch < 4; ++ch) sum[ch] += kw[q] / ks * tp.p[q][ch];
                        ++count;
                    }
                const size_t idx = static_cast<size_t>(r) * out_w + c;
                if (interior)
                    mask[idx] = 0xFFFF;
                else
                    mask[idx] = static_cast<uint16_t>(mask[idx] | bits);
                // Without a usable sample the pixel keeps its colour, depth and written flag; only
                // its mask may have changed.
                if (count == 0) continue;
                if (depth_test) {
                    // Strictly less: at equal depth the earlier triangle keeps the pixel. With no
                    // depth test the later one overwrites.
                    if (!(zmin < depth[idx])) continue;
                    depth[idx] = zmin;
                }
                float* px = out + idx * 4;
                // Divides by the samples that counted, not by 16, so a half-covered pixel holds
                // the full colour and the mask alone carries the coverage.
                for (int ch = 0; ch < 4; ++ch) px[ch] = sum[ch] / count;
                written[idx] = 1;
            }
        }
    }
    ApplyRewrapCoverageShaping(out, out_w, out_h, mask.data(), written.data(), soften, choke,
                               premultiplied, replace, nullptr);
}

inline void unwrap(float* atlas, int aw, int ah, const float* plate, int pw, int ph, const int* tris,
                   int tcount, const float* tuv, const float* vxy, int vcount, const bool* flags) {
    // Texels outside all triangles stay zero, which pad_islands takes as empty.
    std::memset(atlas, 0, static_cast<size_t>(aw) * ah * 4 * sizeof(float));
    const int first = 0, end = ah;
    for (int t = 0; t < tcount; ++t) {
        const int* tri = tris + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vcount) || !flags_ok(flags, tri)) continue;
        const float* uv = tuv + 6 * static_cast<size_t>(t);
        // The triangle is laid out in atlas pixels here; the weights found there then interpolate
        // its plate positions.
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

// Each call adds at most one ring, so a gutter of n texels takes n calls.
inline void pad_islands(float* atlas, int width, int height) {
    if (!atlas || width < 2 || height < 2) return;
    struct Write {
        int64_t index;
        float v[4];
    };
    // Writes wait until the scan ends. Done at once, a texel filled from its left neighbour would
    // itself count as filled for the next one, and a single call would smear colour along the row.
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
                // An edge neighbour beats a diagonal one whatever their alphas; within a kind the
                // higher alpha wins and a tie keeps the first. With up-left 1.0, up 0.5 and left
                // 0.5, up replaces up-left and left does not replace up.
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

}  // namespace uvref
