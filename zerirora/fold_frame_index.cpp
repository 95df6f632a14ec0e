/*
 * Turns a time into the nearest whole frame step.
 */
#include "zerirora/fold_frame_index.h"

#include <cmath>
#include <cstdint>

namespace at {

int FoldRenderer::frame_index(double t, double step) const {
    if (!std::isfinite(t) || !std::isnormal(step) || step <= 0.0) return -1;
    const double q = (t - first_frame_time) / step;
    if (!std::isfinite(q)) return -1;
    // Ties go to even in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
    const double r = std::nearbyint(q);
    if (r < static_cast<double>(INT32_MIN) || r > static_cast<double>(INT32_MAX)) return -1;
    return static_cast<int>(r);
}

}  // namespace at
