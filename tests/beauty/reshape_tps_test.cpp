// The contour warp's spline rows: the vector logarithm against the
// library's, and a row summed by tps_add_row against the plain per-pixel sum.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "beauty/reshape_tps.h"

namespace {

TEST(ReshapeTps, LogarithmWithinTwoUlps) {
    for (double x = 1e-16; x < 4.0; x *= 1.0137) {
        const double want = std::log(x);
        EXPECT_LE(std::fabs(kx2::reshape::tps_log(x) - want), 4.5e-16 * std::fabs(want) + 1e-300) << x;
    }
    for (double x : {0.5, 0.70710678118654752440, 0.7071067811865476, 1.0, 1.0000001, 2.0, 3.999})
        EXPECT_NEAR(kx2::reshape::tps_log(x), std::log(x), 4.5e-16 * std::fabs(std::log(x)) + 1e-300) << x;
}

// Rows of a few widths (vector body and tail), a control on the row (U = 0
// at the control itself) and away from it.
TEST(ReshapeTps, RowMatchesThePerPixelSum) {
    for (int width : {1, 3, 4, 7, 64, 131}) {
        for (double dy2 : {0.0, 1e-3, 0.4}) {
            const double cx = 2.0, sigma = 97.0, wx = 0.75, wy = -1.5;
            std::vector<double> fx(static_cast<size_t>(width), 0.25), fy(static_cast<size_t>(width), -0.5);
            kx2::reshape::tps_add_row(fx.data(), fy.data(), width, cx, dy2, sigma, wx, wy);
            for (int col = 0; col < width; ++col) {
                const double dx = (col - cx) / sigma;
                const double u = kx2::reshape::tps_u(dx * dx + dy2);
                EXPECT_NEAR(fx[static_cast<size_t>(col)], 0.25 + wx * u, 1e-15) << width << " " << col;
                EXPECT_NEAR(fy[static_cast<size_t>(col)], -0.5 + wy * u, 1e-15) << width << " " << col;
            }
        }
    }
}

// A span of columns summed by tps_add_cols holds the same bits as the same
// columns of a whole row summed by tps_add_row, vector body and tail alike.
TEST(ReshapeTps, ColumnSpanMatchesTheWholeRowToTheBit) {
    struct Span {
        int width, first, end;
    };
    const Span spans[] = {{131, 0, 131}, {131, 8, 40}, {131, 12, 129}, {131, 124, 131},
                          {130, 128, 130}, {64, 4, 5}, {7, 4, 7}, {3, 0, 2}};
    for (const Span& sp : spans) {
        for (double dy2 : {0.0, 0.05}) {
            const double cx = 40.0, sigma = 97.0, wx = 0.75, wy = -1.5;
            std::vector<double> rx(static_cast<size_t>(sp.width), 0.25), ry(rx.size(), -0.5);
            std::vector<double> cxs(rx), cys(ry);
            kx2::reshape::tps_add_row(rx.data(), ry.data(), sp.width, cx, dy2, sigma, wx, wy);
            kx2::reshape::tps_add_cols(cxs.data(), cys.data(), sp.width, sp.first, sp.end, cx, dy2, sigma, wx, wy);
            for (int col = sp.first; col < sp.end; ++col) {
                EXPECT_EQ(cxs[static_cast<size_t>(col)], rx[static_cast<size_t>(col)]) << sp.width << " " << col;
                EXPECT_EQ(cys[static_cast<size_t>(col)], ry[static_cast<size_t>(col)]) << sp.width << " " << col;
            }
            for (int col = 0; col < sp.first; ++col) EXPECT_EQ(cxs[static_cast<size_t>(col)], 0.25) << col;
        }
    }
}

}  // namespace
