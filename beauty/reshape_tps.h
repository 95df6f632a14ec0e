// The thin-plate spline of the contour warp summed along grid rows (internal
// to the reshape library).
#pragma once

namespace kx2 {
namespace reshape {

// U(r2) = r2 log r2 for r2 above 1e-16, else 0.
double tps_u(double r2);

// For col = 0 .. count - 1: with dx = (col - cx) / sigma and r2 = dx^2 + dy2,
// fx[col] += wx U(r2) and fy[col] += wy U(r2). The vector path's logarithm is
// within a unit or two in the last place of std::log.
void tps_add_row(double* fx, double* fy, int count, double cx, double dy2, double sigma, double wx, double wy);

// The vector path's logarithm for one value (tests).
double tps_log(double x);

}  // namespace reshape
}  // namespace kx2
