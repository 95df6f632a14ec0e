// CPU unwrap of the plate into the UV atlas, and the one-texel island padding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "uv/UVProjection.h"
#include "uv/uv_raster_common.h"
#include "uv/uv_row_span.h"
#include "uv/uv_triangle_bins.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

using namespace kx2::uvr;

namespace {

// One drawable triangle: its atlas corners and doubled signed area, and its
// plate corners.
struct UnwrapTri {
    float x0, y0, x1, y1, x2, y2, e;
    float px0, py0, px1, py1, px2, py2;
};

// A texel the island padding fills and the value it takes.
struct PadWrite {
    int64_t index;
    float v[4];
};

struct UnwrapScratch {
    std::vector<UnwrapTri> tris;
    std::vector<Box> boxes;
    BandBins bins;
};

#if defined(__AVX2__)
// Texels [c, c + 8) of a row (lanes past `last` off): bit k set when texel
// c + k is marked (or there are no marks) and its centre lies in the
// triangle, with its plate point in sx[k], sy[k]. Lane by lane the
// operations of the one-texel loop below, so the same weights and points.
inline unsigned unwrap_lanes8(const UnwrapTri& T, float py, int c, int last, const uint8_t* keep, uint8_t level,
                              float* sx, float* sy) {
    const int n = std::min(8, last - c + 1);
    unsigned want = n >= 8 ? 0xFFu : (1u << n) - 1u;
    if (keep) {
        unsigned marked = 0;
        for (int k = 0; k < n; ++k) marked |= static_cast<unsigned>(keep[c + k] >= level) << k;
        want &= marked;
        if (want == 0) return 0;
    }
    const __m256 px = _mm256_add_ps(
        _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
        _mm256_set1_ps(0.5f));
    const __m256 e = _mm256_set1_ps(T.e);
    const __m256 dy0 = _mm256_set1_ps(T.y0 - py), dy1 = _mm256_set1_ps(T.y1 - py), dy2 = _mm256_set1_ps(T.y2 - py);
    const __m256 dx0 = _mm256_sub_ps(_mm256_set1_ps(T.x0), px);
    const __m256 dx1 = _mm256_sub_ps(_mm256_set1_ps(T.x1), px);
    const __m256 dx2 = _mm256_sub_ps(_mm256_set1_ps(T.x2), px);
    const __m256 w0 = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(dy2, dx1), _mm256_mul_ps(dy1, dx2)), e);
    const __m256 w1 = _mm256_div_ps(_mm256_sub_ps(_mm256_mul_ps(dy0, dx2), _mm256_mul_ps(dy2, dx0)), e);
    const __m256 w2 = _mm256_sub_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), w0), w1);
    // A weight below the tolerance leaves the texel out; a NaN one does not.
    const __m256 tol = _mm256_set1_ps(kEdgeTolerance);
    const __m256 in = _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(w0, tol, _CMP_NLT_UQ), _mm256_cmp_ps(w1, tol, _CMP_NLT_UQ)),
                                    _mm256_cmp_ps(w2, tol, _CMP_NLT_UQ));
    want &= static_cast<unsigned>(_mm256_movemask_ps(in));
    if (want == 0) return 0;
    _mm256_storeu_ps(sx, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w0, _mm256_set1_ps(T.px0)),
                                                     _mm256_mul_ps(w1, _mm256_set1_ps(T.px1))),
                                       _mm256_mul_ps(w2, _mm256_set1_ps(T.px2))));
    _mm256_storeu_ps(sy, _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w0, _mm256_set1_ps(T.py0)),
                                                     _mm256_mul_ps(w1, _mm256_set1_ps(T.py1))),
                                       _mm256_mul_ps(w2, _mm256_set1_ps(T.py2))));
    return want;
}
#endif

#if defined(__AVX2__)
// bilinear4 with the four channels of each blend in one vector: the same
// products and sums channel by channel.
inline void bilinear4_lanes(const float* img, int w, int h, float x, float y, float* out) {
    const BilinearTaps t = bilinear_taps(img, w, h, x, y);
    if (!t.usable) {
        _mm_storeu_ps(out, _mm_setzero_ps());
        return;
    }
    const float fx = t.fx, fy = t.fy;
    const __m128 tl = _mm_loadu_ps(t.tl), tr = _mm_loadu_ps(t.tr);
    const __m128 bl = _mm_loadu_ps(t.bl), br = _mm_loadu_ps(t.br);
    const __m128 gx = _mm_set1_ps(1.0f - fx), vx = _mm_set1_ps(fx);
    const __m128 top = _mm_add_ps(_mm_mul_ps(gx, tl), _mm_mul_ps(vx, tr));
    const __m128 bot = _mm_add_ps(_mm_mul_ps(gx, bl), _mm_mul_ps(vx, br));
    _mm_storeu_ps(out, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(1.0f - fy), top), _mm_mul_ps(_mm_set1_ps(fy), bot)));
}
#endif

void unwrap_triangle(const UnwrapTri& T, const Box& b, int first, int end, float* atlas, int aw,
                     const float* plate, int pw, int ph, const uint8_t* only, uint8_t level) {
    const float x0 = T.x0, y0 = T.y0, x1 = T.x1, y1 = T.y1, x2 = T.x2, y2 = T.y2, e = T.e;
    const int r0 = std::max(first, b.y0), r1 = std::min(end - 1, b.y1);
    const RowSpan span = row_span_setup(x0, y0, x1, y1, x2, y2, e, b, kEdgeTolerance);
    for (int r = r0; r <= r1; ++r) {
        const float py = r + 0.5f;
        float* row = atlas + static_cast<size_t>(r) * aw * 4;
        const uint8_t* keep = only ? only + static_cast<size_t>(r) * aw : nullptr;
        int cb = b.x0, ce = b.x1;
        row_span(span, r, cb, ce, kPixelCentre);  // a texel is tested at its centre
#if defined(__AVX2__)
        for (int c = cb; c <= ce; c += 8) {
            alignas(32) float sx[8], sy[8];
            for (unsigned m = unwrap_lanes8(T, py, c, ce, keep, level, sx, sy); m != 0; m &= m - 1) {
                const int k = __builtin_ctz(m);
                bilinear4_lanes(plate, pw, ph, sx[k], sy[k], row + static_cast<size_t>(c + k) * 4);
            }
        }
#else
        for (int c = cb; c <= ce; ++c) {
            if (keep && keep[c] < level) continue;
            const float px = c + 0.5f;
            const float w0 = ((y2 - py) * (x1 - px) - (y1 - py) * (x2 - px)) / e;
            if (w0 < kEdgeTolerance) continue;
            const float w1 = ((y0 - py) * (x2 - px) - (y2 - py) * (x0 - px)) / e;
            if (w1 < kEdgeTolerance) continue;
            const float w2 = 1.0f - w0 - w1;
            if (w2 < kEdgeTolerance) continue;
            const float sx = w0 * T.px0 + w1 * T.px1 + w2 * T.px2;
            const float sy = w0 * T.py0 + w1 * T.py1 + w2 * T.py2;
            bilinear4(plate, pw, ph, sx, sy, row + static_cast<size_t>(c) * 4);
        }
#endif
    }
}

}  // namespace

void UVProjectUnwrap(float* atlas, int atlas_w, int atlas_h, const float* plate, int plate_w,
                     int plate_h, const int* triangles, int triangle_count,
                     const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                     const bool* vertex_flags) {
    UVProjectUnwrapWhere(atlas, atlas_w, atlas_h, plate, plate_w, plate_h, triangles, triangle_count, triangle_uvs,
                         vertex_xy, vertex_count, vertex_flags, nullptr, 0);
}

void UVProjectUnwrapWhere(float* atlas, int atlas_w, int atlas_h, const float* plate, int plate_w,
                          int plate_h, const int* triangles, int triangle_count,
                          const float* triangle_uvs, const float* vertex_xy, int vertex_count,
                          const bool* vertex_flags, const uint8_t* only, uint8_t level,
                          bool clear_unmarked) {
    if (!atlas || atlas_w < 1 || atlas_h < 1) return;
    const size_t row_floats = static_cast<size_t>(atlas_w) * 4;
    // Without a plate, a mesh or the flags there is nothing to draw: the
    // atlas stays cleared rather than reading through a null pointer.
    if (!plate || plate_w < 1 || plate_h < 1 || !triangles || triangle_count < 1 ||
        !triangle_uvs || !vertex_xy || vertex_count < 1 || !vertex_flags) {
        std::memset(atlas, 0, row_floats * atlas_h * sizeof(float));
        return;
    }
    // A reference, so that the row workers use the calling thread's lists.
    thread_local UnwrapScratch scratch;
    UnwrapScratch& s = scratch;
    s.tris.clear();
    s.boxes.clear();
    for (int t = 0; t < triangle_count; ++t) {
        const int* tri = triangles + 3 * static_cast<size_t>(t);
        if (!indices_ok(tri, vertex_count) || !flags_ok(vertex_flags, tri)) continue;
        const float* uv = triangle_uvs + 6 * static_cast<size_t>(t);
        UnwrapTri T;
        T.x0 = atlas_x(uv[0], atlas_w), T.y0 = atlas_y(uv[1], atlas_h);
        T.x1 = atlas_x(uv[2], atlas_w), T.y1 = atlas_y(uv[3], atlas_h);
        T.x2 = atlas_x(uv[4], atlas_w), T.y2 = atlas_y(uv[5], atlas_h);
        T.e = (T.x1 - T.x0) * (T.y2 - T.y0) - (T.y1 - T.y0) * (T.x2 - T.x0);
        if (!(std::fabs(T.e) >= kMinDoubledArea)) continue;
        Box b;
        if (!clamp_box(T.x0, T.x1, T.x2, T.y0, T.y1, T.y2, atlas_w, atlas_h, true, b)) continue;
        T.px0 = vertex_xy[2 * tri[0]], T.py0 = vertex_xy[2 * tri[0] + 1];
        T.px1 = vertex_xy[2 * tri[1]], T.py1 = vertex_xy[2 * tri[1] + 1];
        T.px2 = vertex_xy[2 * tri[2]], T.py2 = vertex_xy[2 * tri[2] + 1];
        s.tris.push_back(T);
        s.boxes.push_back(b);
    }
    bin_boxes_by_rows(s.boxes, atlas_h, s.bins);
    // Each band is cleared and then drawn in triangle order: later triangles
    // win where footprints overlap, as in one pass over the mesh.
    for_each_band(s.bins.bands, [&](int band) {
        const int rb = band_first_row(band), re = band_end_row(band, atlas_h);
        if (only && !clear_unmarked) {
            for (int r = rb; r < re; ++r)
                clear_marked_span(atlas + row_floats * r, only + static_cast<size_t>(r) * atlas_w, atlas_w, level, 4);
        } else {
            std::memset(atlas + row_floats * rb, 0, row_floats * (re - rb) * sizeof(float));
        }
        for (uint32_t k = s.bins.start[band]; k < s.bins.start[band + 1]; ++k) {
            const int slot = s.bins.slots[k];
            unwrap_triangle(s.tris[slot], s.boxes[slot], rb, re, atlas, atlas_w, plate, plate_w, plate_h, only,
                            level);
        }
    });
}

void UVPadAtlasIslands(float* atlas, int width, int height, const uint8_t* only, uint8_t level) {
    if (!atlas || width < 2 || height < 2) return;
    auto filled = [&](int x, int y) { return atlas[(static_cast<size_t>(y) * width + x) * 4] > 0.01f; };
    // Order: up-left, up, up-right, left, right, down-left, down, down-right.
    static const int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
    static const int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
    static const bool kEdge[8] = {false, true, false, true, true, false, true, false};
    // Every band finds its writes from the unpadded atlas first; only then
    // are they made (each band's writes stay in its own rows).
    const int bands = (height + kBandRows - 1) / kBandRows;
    // Kept by the calling thread (a reference, so that the row workers fill
    // its lists): the lists keep their room from call to call.
    thread_local std::vector<std::vector<PadWrite>> kept_pending;
    std::vector<std::vector<PadWrite>>& pending = kept_pending;
    if (pending.size() < static_cast<size_t>(bands)) pending.resize(static_cast<size_t>(bands));
    for_each_band(bands, [&](int band) {
        std::vector<PadWrite>& out = pending[static_cast<size_t>(band)];
        out.clear();
        for (int y = band_first_row(band); y < band_end_row(band, height); ++y) {
            const uint8_t* keep = only ? only + static_cast<size_t>(y) * width : nullptr;
            for (int x = 0; x < width; ++x) {
                if (keep && keep[x] < level) continue;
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
                PadWrite w;
                w.index = static_cast<int64_t>(y) * width + x;
                std::memcpy(w.v, atlas + static_cast<size_t>(best) * 4, sizeof(w.v));
                out.push_back(w);
            }
        }
    });
    for_each_band(bands, [&](int band) {
        for (const PadWrite& w : pending[static_cast<size_t>(band)]) std::memcpy(atlas + w.index * 4, w.v, sizeof(w.v));
    });
}
