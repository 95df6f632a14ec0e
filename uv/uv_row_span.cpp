// The columns of a row that may hold part of a triangle. The three weights
// are affine in the point; outside the returned columns one of them is, at
// every point of the pixel square (its corners and its sub-samples
// included), below the test's bound minus a margin larger than the rounding
// of the float weights, so the float test fails there too.
#include "uv/uv_row_span.h"

#include <algorithm>
#include <cmath>

namespace kx2 {
namespace uvr {

RowSpan row_span_setup(float x0, float y0, float x1, float y1, float x2, float y2, float F, const Box& box,
                       float tolerance) {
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
    // (A product with the reciprocal is within a few roundings of the
    // quotient, far inside the slack below.)
    const double inv = sF / aF;
    s.gx[0] = (Y1 - Y2) * inv, s.gy[0] = (X2 - X1) * inv, s.g0[0] = (Y2 * X1 - Y1 * X2) * inv;
    s.gx[1] = (Y2 - Y0) * inv, s.gy[1] = (X0 - X2) * inv, s.g0[1] = (Y0 * X2 - Y2 * X0) * inv;
    s.gx[2] = -s.gx[0] - s.gx[1], s.gy[2] = -s.gy[0] - s.gy[1], s.g0[2] = 1.0 - s.g0[0] - s.g0[1];
    for (int k = 0; k < 3; ++k) {
        // Slack for the double arithmetic itself.
        const double reach = std::fabs(s.gx[k]) * (box.x1 + 2.0) + std::fabs(s.gy[k]) * (box.y1 + 2.0) +
                             std::fabs(s.g0[k]) + 1.0;
        s.margin[k] = (k == 2 ? m2 : m01) + 1e-12 * reach - std::min(0.0, static_cast<double>(tolerance));
        if (!std::isfinite(s.gx[k]) || !std::isfinite(s.gy[k]) || !std::isfinite(s.g0[k]) ||
            !std::isfinite(s.margin[k]))
            return s;
    }
    for (int k = 0; k < 3; ++k) s.inv_gx[k] = s.gx[k] != 0.0 ? 1.0 / s.gx[k] : 0.0;
    s.usable = true;
    return s;
}

}  // namespace uvr
}  // namespace kx2
