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

// The same for the columns [first, end) of a row of count columns, first a
// multiple of four: every column takes the path (vector or scalar) it takes
// in tps_add_row over the whole row, so its sums are the same to the bit.
// Up to three columns past end may be written too (end <= count).
void tps_add_cols(double* fx, double* fy, int count, int first, int end, double cx, double dy2, double sigma,
                  double wx, double wy);

// The vector path's logarithm for one value (tests).
double tps_log(double x);

}  // namespace reshape
}  // namespace kx2
