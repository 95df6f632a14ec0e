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

// The points of a pixel square [c, c + 1] x [r, r + 1] that a test visits,
// as offsets from its corner along each axis: the whole square, the 4 x 4
// sub-samples at (k + 0.5) / 4, the centre alone. The narrower the reach, the
// fewer columns a row keeps; the margins hold for any point of the square.
struct PixelReach {
    double lo, hi;
};
constexpr PixelReach kWholePixel{0.0, 1.0};
constexpr PixelReach kSubSamples{0.125, 0.875};
constexpr PixelReach kPixelCentre{0.5, 0.5};

// Narrows [c0, c1] to the columns of row r where each weight's value at one
// point of the pixel square's reach, gx c + t, reaches -margin: the point
// where the weight is largest (the reach may hold part of the triangle) or,
// with kWholeSquare, the one where it is smallest (the reach may lie wholly
// in it). Each bound is widened by a millionth of a column and of its own
// size before it is rounded to a column, so that the rounding of the
// quotient (taken as a product with the reciprocal, a few units of 2^-53 of
// it) cannot drop a column that the test would keep.
template <bool kWholeSquare>
inline void narrow_row_span(const RowSpan& s, int r, int& c0, int& c1, PixelReach reach = kWholePixel) {
    if (!s.usable) return;
    for (int k = 0; k < 3 && c0 <= c1; ++k) {
        const double ox = (s.gx[k] > 0.0) != kWholeSquare ? reach.hi : reach.lo;
        const double oy = (s.gy[k] > 0.0) != kWholeSquare ? reach.hi : reach.lo;
        const double t = s.gy[k] * r + s.gy[k] * oy + s.g0[k] + s.gx[k] * ox;
        const double T = -s.margin[k] - t;
        const double q = T * s.inv_gx[k], slack = 1e-6 * (1.0 + std::fabs(q));
        if (s.gx[k] > 0.0) {
            const double lo = std::ceil(q - slack);
            if (lo > c1) c1 = c0 - 1;
            else if (lo > c0) c0 = static_cast<int>(lo);
        } else if (s.gx[k] < 0.0) {
            const double hi = std::floor(q + slack);
            if (hi < c0) c1 = c0 - 1;
            else if (hi < c1) c1 = static_cast<int>(hi);
        } else if (T > 0.0) {
            c1 = c0 - 1;
        }
    }
}

// Narrows [c0, c1] to the columns of row r that may hold part of the
// triangle at the points of the reach (the largest value of each weight over
// them reaches -margin); leaves c1 < c0 when none does.
inline void row_span(const RowSpan& s, int r, int& c0, int& c1, PixelReach reach = kWholePixel) {
    narrow_row_span<false>(s, r, c0, c1, reach);
}

// Narrows [c0, c1] to the columns of row r whose pixel square may lie wholly
// in the triangle: outside them some corner of the square has a weight below
// the test's bound in float arithmetic too. The same slack as row_span.
inline void interior_span(const RowSpan& s, int r, int& c0, int& c1) { narrow_row_span<true>(s, r, c0, c1); }

}  // namespace uvr
}  // namespace kx2
