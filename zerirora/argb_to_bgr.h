// Packed 8-bit A, R, G, B pixels to packed B, G, R: the layout Analyze's
// passes read, made from the layout the host and the frame cache hold.
#pragma once

#include <cstdint>

namespace kx2 {

// width x height pixels from argb (4 bytes each) into bgr (3 bytes each),
// rows shared over the process's worker pool. Nothing for an empty size.
void argb_pixels_to_bgr(const uint8_t* argb, int width, int height, uint8_t* bgr);

}  // namespace kx2
