// Conversions between host pixel worlds (ARGB in 8, 16 or 32-bit float) and
// packed float RGBA buffers. Colour is carried as it is: no premultiplication
// changes in either direction.
#pragma once

#include <vector>

#include "src/ae/ae_types.h"
#include "src/image_buf.h"

namespace hostweave {
namespace ae {

// 8, 16 or 32 from the world's depth field; any other value counts as 8-bit.
int world_depth(const PF_LayerDef& world);

std::vector<Pixel> WorldToPixels(const PF_LayerDef* world);
void PixelsToWorld(const Pixel* pixels, int width, int height, int stride, PF_LayerDef* world);

// Software composite over the common rectangle: in front (mode 2) or behind (1).
void software_transfer(const ImageBuf& src, const ImageBuf& dst, ImageBuf& out, int mode);

}  // namespace ae
}  // namespace hostweave
