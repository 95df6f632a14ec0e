#pragma once
// The columns of a row of pixels that may hold part of a triangle, so that a
// rasteriser visits those instead of the triangle's whole box. Outside them
// every barycentric weight test of the kernels fails for certain, whatever
// the rounding of their float weights.
#include <algorithm>
#include <cmath>

#include "uv/uv_raster_common.h"

namespace kx2 {
namespace uvr {

// The weights as affine functions of the point, and how far below the test's
// bound a weight must lie to fail it in float arithmetic too.
struct RowSpan {
    double gx[3], gy[3], g0[3], margin[3];
    double inv_gx[3];
    bool usable = false;
};

// For the triangle (x0, y0), (x1, y1), (x2, y2) with doubled signed area F
// and its box, for tests of the form weight >= tolerance (tolerance <= 0) at
// any points of the pixel squares [c, c + 1] x [r, r + 1]. Not usable (and
// then narrowing nothing) when the figures are not finite.
RowSpan row_span_setup(float x0, float y0, float x1, float y1, float x2, float y2, float F, const Box& box,
                       float tolerance = 0.0f);

// Narrows [c0, c1] to the columns of row r where each weight's value at one
// corner of the pixel square, gx c + t, reaches -margin: the corner where the
// weight is largest (the square may hold part of the triangle) or, with
// kWholeSquare, the one where it is smallest (the square may lie wholly in it). Each bound keeps one column
// more than the margin asks, so the rounding of the quotient (taken as a
// product with the reciprocal) cannot drop a column that the test would keep.
template <bool kWholeSquare>
inline void narrow_row_span(const RowSpan& s, int r, int& c0, int& c1) {
    if (!s.usable) return;
    for (int k = 0; k < 3 && c0 <= c1; ++k) {
        const double t = kWholeSquare
                             ? s.gy[k] * r + std::min(s.gy[k], 0.0) + s.g0[k] + std::min(s.gx[k], 0.0)
                             : s.gy[k] * r + std::max(s.gy[k], 0.0) + s.g0[k] + std::max(s.gx[k], 0.0);
        const double T = -s.margin[k] - t;
        if (s.gx[k] > 0.0) {
            const double lo = std::ceil(T * s.inv_gx[k]) - 1.0;
            if (lo > c1) c1 = c0 - 1;
            else if (lo > c0) c0 = static_cast<int>(lo);
        } else if (s.gx[k] < 0.0) {
            const double hi = std::floor(T * s.inv_gx[k]) + 1.0;
            if (hi < c0) c1 = c0 - 1;
            else if (hi < c1) c1 = static_cast<int>(hi);
        } else if (T > 0.0) {
            c1 = c0 - 1;
        }
    }
}

// Narrows [c0, c1] to the columns of row r that may hold part of the
// triangle (the largest value of each weight over the pixel square reaches
// -margin); leaves c1 < c0 when none does.
inline void row_span(const RowSpan& s, int r, int& c0, int& c1) { narrow_row_span<false>(s, r, c0, c1); }

// Narrows [c0, c1] to the columns of row r whose pixel square may lie wholly
// in the triangle: outside them some corner of the square has a weight below
// the test's bound in float arithmetic too. The same slack as row_span.
inline void interior_span(const RowSpan& s, int r, int& c0, int& c1) { narrow_row_span<true>(s, r, c0, c1); }

}  // namespace uvr
}  // namespace kx2
