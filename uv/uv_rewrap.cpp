// CPU rewrap of an atlas onto the plate and the coverage matte of its edges.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "uv/UVProjection.h"
#include "uv/uv_raster_common.h"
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


// One drawable triangle: plate corners, doubled signed area, corner depths
// and its UVs.
struct RewrapTri {
    float x0, y0, x1, y1, x2, y2, F;
    float z[3];
    const float* uv;
};

// Buffers kept by each calling thread between frames (cleared band by band).
struct RewrapScratch {
    std::vector<uint16_t> mask;
    std::vector<uint8_t> written;
    std::vector<float> depth;
    std::vector<RewrapTri> tris;
    std::vector<Box> boxes;
    BandBins bins;
};

// Columns of a row worth visiting. The three weights are affine in the
// point; outside the returned columns one of them is, at every point of the
// pixel square (its corners and its sub-samples included), below minus a
// margin larger than the rounding of the float weights, so the float test
// fails there too and the pixel would be left as it is.
struct RowSpan {
    double gx[3], gy[3], g0[3], margin[3];
    bool usable = false;
};

RowSpan row_span_setup(float x0, float y0, float x1, float y1, float x2, float y2, float F,
                       const Box& box) {
    RowSpan s;
    const double u = 0x1p-24;  // float rounding unit
    const double aF = std::fabs(static_cast<double>(F)), sF = F > 0.0f ? 1.0 : -1.0;
    // Longest distance from a corner to a point of the box's pixels.
    double L = 0.0;
    for (const double x : {x0, x1, x2})
        L = std::max({L, std::fabs(x - box.x0), std::fabs(x - (box.x1 + 1.0))});
    for (const double y : {y0, y1, y2})
        L = std::max({L, std::fabs(y - box.y0), std::fabs(y - (box.y1 + 1.0))});
    if (!(aF > 0.0) || !std::isfinite(L)) return s;
    // A weight's numerator is a difference of two products of distances up
    // to L (four roundings); the third weight adds the first two's errors
    // and two more roundings of values up to 1 + 4 L^2 / |F|.
    const double q = L * L / aF;
    const double m01 = 12.0 * u * q + 1e-9;
    const double m2 = 2.0 * m01 + 4.0 * u * (1.0 + 4.0 * q) + 1e-9;
    const double X0 = x0, Y0 = y0, X1 = x1, Y1 = y1, X2 = x2, Y2 = y2;
    s.gx[0] = sF * (Y1 - Y2) / aF, s.gy[0] = sF * (X2 - X1) / aF, s.g0[0] = sF * (Y2 * X1 - Y1 * X2) / aF;
    s.gx[1] = sF * (Y2 - Y0) / aF, s.gy[1] = sF * (X0 - X2) / aF, s.g0[1] = sF * (Y0 * X2 - Y2 * X0) / aF;
    s.gx[2] = -s.gx[0] - s.gx[1], s.gy[2] = -s.gy[0] - s.gy[1], s.g0[2] = 1.0 - s.g0[0] - s.g0[1];
    for (int k = 0; k < 3; ++k) {
        // Slack for the double arithmetic itself.
        const double reach = std::fabs(s.gx[k]) * (box.x1 + 2.0) + std::fabs(s.gy[k]) * (box.y1 + 2.0) +
                             std::fabs(s.g0[k]) + 1.0;
        s.margin[k] = (k == 2 ? m2 : m01) + 1e-12 * reach;
        if (!std::isfinite(s.gx[k]) || !std::isfinite(s.gy[k]) || !std::isfinite(s.g0[k]) ||
            !std::isfinite(s.margin[k]))
            return s;
    }
    s.usable = true;
    return s;
}

// Narrows [c0, c1] to the columns of row r that may hold part of the triangle.
void row_span(const RowSpan& s, int r, int& c0, int& c1) {
    if (!s.usable) return;
    for (int k = 0; k < 3 && c0 <= c1; ++k) {
        // Largest value of weight k over the pixel square of column c is
        // gx c + t; keep c while it reaches -margin.
        const double t = s.gy[k] * r + std::max(s.gy[k], 0.0) + s.g0[k] + std::max(s.gx[k], 0.0);
        const double T = -s.margin[k] - t;
        if (s.gx[k] > 0.0) {
            const double lo = std::ceil(T / s.gx[k]) - 1.0;
            if (lo > c1) c1 = c0 - 1;
            else if (lo > c0) c0 = static_cast<int>(lo);
        } else if (s.gx[k] < 0.0) {
            const double hi = std::floor(T / s.gx[k]) + 1.0;
            if (hi < c0) c1 = c0 - 1;
            else if (hi < c1) c1 = static_cast<int>(hi);
        } else if (T > 0.0) {
            c1 = c0 - 1;
        }
    }
}

// Draws one triangle over rows [row_begin, row_end): interior pixels take one
// sample at their centre, pixels an edge crosses 4 x 4, each sample the
// bilinear atlas colour (or, unless replace, the colour of its taps with
// content only); the depth test keeps the nearest covered sample.
void draw_triangle(const RewrapTri& T, const Box& box, int row_begin, int row_end, float* out,
                   int out_w, const float* atlas, int atlas_w, int atlas_h, bool depth_test,
                   bool replace, uint16_t* mask, uint8_t* written, float* depth) {
    const float x0 = T.x0, y0 = T.y0, x1 = T.x1, y1 = T.y1, x2 = T.x2, y2 = T.y2, F = T.F;
    const float* z = T.z;
    const float* uv = T.uv;
    const int r0 = std::max(box.y0, row_begin), r1 = std::min(box.y1, row_end - 1);
    // Weights of eight points at once (one vector of lanes on AVX2; the
    // same sums lane by lane as one point at a time).
    auto weights8 = [&](const float* px, const float* py, float* w0, float* w1, float* w2) {
        for (int k = 0; k < 8; ++k) {
            w0[k] = ((y2 - py[k]) * (x1 - px[k]) - (y1 - py[k]) * (x2 - px[k])) / F;
            w1[k] = ((y0 - py[k]) * (x2 - px[k]) - (y2 - py[k]) * (x0 - px[k])) / F;
            w2[k] = 1.0f - w0[k] - w1[k];
        }
    };
    auto inside = [](float w0, float w1, float w2) { return w0 >= 0.0f && w1 >= 0.0f && w2 >= 0.0f; };
    // Sub-sample offsets in a pixel, 4 x 4 at quarter steps.
    static const float kOff[4] = {0.125f, 0.375f, 0.625f, 0.875f};
    const RowSpan span = row_span_setup(x0, y0, x1, y1, x2, y2, F, box);
    for (int r = r0; r <= r1; ++r) {
        int cb = box.x0, ce = box.x1;
        row_span(span, r, cb, ce);
        const float fr = static_cast<float>(r);
        alignas(32) float cy[8], sy[16];
        for (int k = 0; k < 8; ++k) cy[k] = k < 4 ? fr + ((k & 2) ? 1.0f : 0.0f) : fr + 0.5f;
        for (int k = 0; k < 16; ++k) sy[k] = fr + kOff[k >> 2];
        for (int c = cb; c <= ce; ++c) {
            const float fc = static_cast<float>(c);
            // Lanes 0-3 the pixel's corners, the rest its centre.
            alignas(32) float cx[8], a0[8], a1[8], a2[8];
            for (int k = 0; k < 8; ++k) cx[k] = k < 4 ? fc + ((k & 1) ? 1.0f : 0.0f) : fc + 0.5f;
            weights8(cx, cy, a0, a1, a2);
            const bool interior = inside(a0[0], a1[0], a2[0]) && inside(a0[1], a1[1], a2[1]) &&
                                  inside(a0[2], a1[2], a2[2]) && inside(a0[3], a1[3], a2[3]);
            // The pixel's samples (one at the centre when it is interior).
            alignas(32) float b0[16] = {}, b1[16] = {}, b2[16] = {};
            if (interior) {
                b0[0] = a0[4], b1[0] = a1[4], b2[0] = a2[4];
            } else {
                alignas(32) float sx[16];
                for (int k = 0; k < 16; ++k) sx[k] = fc + kOff[k & 3];
                weights8(sx, sy, b0, b1, b2);
                weights8(sx + 8, sy + 8, b0 + 8, b1 + 8, b2 + 8);
            }
            // Coverage and nearest depth first: a pixel whose samples all
            // miss, or that lies behind what is already drawn there, keeps
            // its colour, so its atlas reads are skipped.
            uint16_t bits = 0;
            for (int k = 0; k < 16; ++k)
                bits = static_cast<uint16_t>(bits | (static_cast<unsigned>(inside(b0[k], b1[k], b2[k])) << k));
            if (interior) bits &= 1u;
            float zmin = 1e10f;
            if (depth_test)
                for (unsigned m = bits; m != 0; m &= m - 1) {
                    const int k = __builtin_ctz(m);
                    zmin = std::min(zmin, b0[k] * z[0] + b1[k] * z[1] + b2[k] * z[2]);
                }
            const size_t idx = static_cast<size_t>(r) * out_w + c;
            if (interior)
                mask[idx] = 0xFFFF;
            else
                mask[idx] = static_cast<uint16_t>(mask[idx] | bits);
            if (bits == 0) continue;
            if (depth_test && !(zmin < depth[idx])) continue;
            float sum[4] = {0, 0, 0, 0};
            int count = 0;
            for (unsigned m = bits; m != 0; m &= m - 1) {
                const int k = __builtin_ctz(m);
                const float w0 = b0[k], w1 = b1[k], w2 = b2[k];
                const float u = w0 * uv[0] + w1 * uv[2] + w2 * uv[4];
                const float v = w0 * uv[1] + w1 * uv[3] + w2 * uv[5];
                const Taps tp = atlas_taps(atlas, atlas_w, atlas_h, u, v);
                if (replace) {
                    for (int q = 0; q < 4; ++q)
                        for (int ch = 0; ch < 4; ++ch) sum[ch] += tp.w[q] * tp.p[q][ch];
                    ++count;
                    continue;
                }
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
            if (count == 0) continue;
            if (depth_test) depth[idx] = zmin;
            float* px = out + idx * 4;
            for (int ch = 0; ch < 4; ++ch) px[ch] = sum[ch] / count;
            written[idx] = 1;
        }
    }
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

void UVProjectRewrap(float* out, int out_w, int out_h, const float* atlas, int atlas_w,
                     int atlas_h, const int* triangles, int triangle_count,
                     const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                     const bool* vertex_flags, const float* depth_enable,
                     const float* camera_xyz, float soften, float choke, bool premultiplied,
                     bool replace) {
    if (!out || out_w < 1 || out_h < 1) return;
    if (!atlas || atlas_w < 1 || atlas_h < 1 || !triangles || triangle_count < 1 ||
        !triangle_uvs || !vertex_xy || vertex_count < 1 || !vertex_flags)
        return;
    const bool depth_test = depth_enable && camera_xyz;
    const size_t n = static_cast<size_t>(out_w) * out_h;
    // A reference, not the thread-local itself: the row workers must see the
    // calling thread's buffers.
    thread_local RewrapScratch scratch;
    RewrapScratch& s = scratch;
    s.mask.resize(n);
    s.written.resize(n);
    if (depth_test) s.depth.resize(n);

    // The drawable triangles in drawing order and their clamped boxes.
    s.tris.clear();
    s.boxes.clear();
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
    bin_boxes_by_rows(s.boxes, out_h, s.bins);

    // Every band visits its triangles in drawing order, so each pixel sees
    // the same depth tests and writes as in one pass over the mesh.
    const bool share_only = !(soften > 0.0f || choke > 0.0f);
    const bool all = premultiplied || replace;
    for_each_band(s.bins.bands, [&](int band) {
        // A band no triangle reaches keeps its pixels, and without soften or
        // choke its coverage is read by nobody.
        if (share_only && s.bins.start[band] == s.bins.start[band + 1]) return;
        const int rb = band_first_row(band), re = band_end_row(band, out_h);
        const size_t first = static_cast<size_t>(rb) * out_w, count = static_cast<size_t>(re - rb) * out_w;
        std::fill_n(s.mask.data() + first, count, uint16_t{0});
        std::fill_n(s.written.data() + first, count, uint8_t{0});
        if (depth_test) std::fill_n(s.depth.data() + first, count, 1e10f);
        for (uint32_t k = s.bins.start[band]; k < s.bins.start[band + 1]; ++k) {
            const int slot = s.bins.slots[k];
            draw_triangle(s.tris[slot], s.boxes[slot], rb, re, out, out_w, atlas, atlas_w, atlas_h,
                          depth_test, replace, s.mask.data(), s.written.data(), s.depth.data());
        }
        if (share_only) shape_rows_by_share(out, out_w, rb, re, s.mask.data(), s.written.data(), all);
    });
    if (!share_only)
        ApplyRewrapCoverageShaping(out, out_w, out_h, s.mask.data(), s.written.data(), soften, choke,
                                   premultiplied, replace, nullptr);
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
