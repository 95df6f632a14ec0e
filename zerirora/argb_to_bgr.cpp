#include "zerirora/argb_to_bgr.h"

#include <cstddef>

#include "src/parallel_range.h"

namespace kx2 {

void argb_pixels_to_bgr(const uint8_t* argb, int width, int height, uint8_t* bgr) {
    if (width <= 0 || height <= 0) return;
    const size_t row = static_cast<size_t>(width);
    // Each row depends only on its own source row, so the bands may fall anywhere.
    hostweave::ParallelRows(height, width, [argb, bgr, row](int begin, int end) {
        const size_t first = static_cast<size_t>(begin) * row, last = static_cast<size_t>(end) * row;
        const uint8_t* s = argb + 4 * first;
        uint8_t* d = bgr + 3 * first;
        for (size_t i = first; i < last; ++i, s += 4, d += 3) {
            d[0] = s[3];
            d[1] = s[2];
            d[2] = s[1];
        }
    });
}

}  // namespace kx2
