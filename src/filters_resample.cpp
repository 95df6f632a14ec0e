// Resampling of four-channel images: 2 x 2 box reduction and bilinear
// resampling with aligned pixel centres.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "src/filters_box.h"
#include "src/image_filters.h"

namespace hostweave {

// An odd last row or column takes no part: w = 5 gives ow = 2, which reads source columns 0 to 3.
// An image under 2 pixels in either direction returns with dst untouched.
void Downsample2x4(float* dst, const float* src, int w, int h) {
  if (!dst || !src || w < 2 || h < 2) return;
  const int ow = w / 2, oh = h / 2;
  const size_t sw = static_cast<size_t>(w);
  for (int y = 0; y < oh; ++y) {
    const float* r0 = src + static_cast<size_t>(2 * y) * sw * 4;
    const float* r1 = r0 + sw * 4;
    float* o = dst + static_cast<size_t>(y) * ow * 4;
    for (int x = 0; x < ow; ++x) {
      for (int c = 0; c < 4; ++c) {
        o[4 * x + c] = 0.25f * (r0[8 * x + c] + r0[8 * x + 4 + c] + r1[8 * x + c] + r1[8 * x + 4 + c]);
      }
    }
  }
}

// Works for enlarging and shrinking alike, blending at most four source pixels per output pixel.
// Going from 4 to 8 columns, sx is 0.5: output x = 1 maps to fx = 0.25 and takes 0.75 of column 0
// plus 0.25 of column 1.
void Upsample2x4(float* dst, const float* src, int src_w, int src_h, int dst_w, int dst_h) {
  if (!dst || !src || dst_w <= 0 || dst_h <= 0 || src_w <= 0 || src_h <= 0) return;
  const float sx = static_cast<float>(src_w) / static_cast<float>(dst_w);
  const float sy = static_cast<float>(src_h) / static_cast<float>(dst_h);
  const size_t sstride = static_cast<size_t>(src_w) * 4;
  for (int y = 0; y < dst_h; ++y) {
    const float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
    const int y0 = std::min(std::max(static_cast<int>(std::floor(fy)), 0), src_h - 1);
    const int y1 = std::min(y0 + 1, src_h - 1);
    // Above the first pixel centre fy is negative (-0.25 when doubling) while y0 is clamped to 0;
    // without the max the weight would go negative and extrapolate. At the far edge y1 equals y0,
    // so the row blends with itself.
    const float ty = std::max(fy - static_cast<float>(y0), 0.f);
    const float* row0 = src + static_cast<size_t>(y0) * sstride;
    const float* row1 = src + static_cast<size_t>(y1) * sstride;
    float* out = dst + static_cast<size_t>(y) * dst_w * 4;
    for (int x = 0; x < dst_w; ++x) {
      const float fx = (static_cast<float>(x) + 0.5f) * sx - 0.5f;
      const int x0 = std::min(std::max(static_cast<int>(std::floor(fx)), 0), src_w - 1);
      const int x1 = std::min(x0 + 1, src_w - 1);
      const float tx = std::max(fx - static_cast<float>(x0), 0.f);
      for (int c = 0; c < 4; ++c) {
        const float top = (1.f - tx) * row0[4 * x0 + c] + tx * row0[4 * x1 + c];
        const float bottom = (1.f - tx) * row1[4 * x0 + c] + tx * row1[4 * x1 + c];
        out[4 * x + c] = (1.f - ty) * top + ty * bottom;
      }
    }
  }
}

void DownsampleArgb4(float* dst, const float* src, int src_w, int src_h, int dst_w, int dst_h) {
  if (!dst || !src || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return;
  if (src_w == dst_w && src_h == dst_h) {
    std::memcpy(dst, src, filters_detail::PlaneSize(src_w, src_h) * 4 * sizeof(float));
    return;
  }
  // Only even sizes take the box path, since it would ignore an odd last column. Going from 5 to 2
  // columns bilinearly, output x = 1 lands at 3.25 and still reads column 4.
  if (src_w % 2 == 0 && src_h % 2 == 0 && dst_w == src_w / 2 && dst_h == src_h / 2) {
    Downsample2x4(dst, src, src_w, src_h);
    return;
  }
  Upsample2x4(dst, src, src_w, src_h, dst_w, dst_h);
}

}  // namespace hostweave
