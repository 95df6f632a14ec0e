// Gaussian blurs approximated by three equal box passes. Each pass keeps a
// running sum, so its cost per sample does not depend on the radius. The
// blurs themselves run the passes fused (filters_blur_fused.cpp); the plain
// pass-by-pass helpers here are the reference they are held to.

#include <algorithm>
#include <string>
#include <vector>

#include "src/filters_box.h"
#include "src/filters_debug.h"
#include "src/filters_scratch.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"

namespace hostweave {
namespace filters_detail {

int BoxRadiusForSigma(float sigma) {
  if (!(sigma >= 0.5f)) return 0;  // NaN too: never let it reach the int conversion
  const float r = sigma + 0.5f;
  if (r >= 127.f) return 127;
  return static_cast<int>(r);
}

void BoxSizesForGauss(float sigma, int sizes[3]) {
  const int r = BoxRadiusForSigma(sigma);
  sizes[0] = sizes[1] = sizes[2] = 2 * r + 1;
  if (DebugOn())
    DebugLine("BoxSizesForGauss: sigma=" + F6(sigma) + " \xE2\x86\x92 r=" + std::to_string(r) +
              " w=" + std::to_string(2 * r + 1));
}

// Window sums along one row; indices beyond the ends take the edge sample.
void BoxRowPass(float* out, const float* row, int w, int r, float inv) {
  float sum = static_cast<float>(r + 1) * row[0];
  for (int j = 0; j < r; ++j) sum += row[std::min(j, w - 1)];
  int x = 0;
  const int head_end = std::min(w, r + 1);
  for (; x < head_end; ++x) {
    sum += row[std::min(x + r, w - 1)] - row[0];
    out[x] = sum * inv;
  }
  const int body_end = std::max(x, w - r);
  for (; x < body_end; ++x) {
    sum += row[x + r] - row[x - r - 1];
    out[x] = sum * inv;
  }
  for (; x < w; ++x) {
    sum += row[w - 1] - row[x - r - 1];
    out[x] = sum * inv;
  }
}

void BoxBlurH(float* dst, const float* src, int w, int h, int r) {
  const float inv = 1.f / static_cast<float>(2 * r + 1);
  ParallelRange(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const size_t off = static_cast<size_t>(y) * static_cast<size_t>(w);
      BoxRowPass(dst + off, src + off, w, r, inv);
    }
  });
}

void BoxBlurV(float* dst, const float* src, int w, int h, int r) {
  const float inv = 1.f / static_cast<float>(2 * r + 1);
  const size_t stride = static_cast<size_t>(w);
  ParallelRange(w, [&](int x0, int x1) {
    // Walk the rows downwards and update a contiguous run of columns per row:
    // cache friendly and vectorisable, unlike walking down each column.
    const int n = x1 - x0;
    std::vector<float> acc_store(static_cast<size_t>(n));
    float* acc = acc_store.data();
    const float* base = src + x0;
    float* out = dst + x0;
    const float lead = static_cast<float>(r + 1);
    for (int c = 0; c < n; ++c) acc[c] = lead * base[c];
    for (int j = 0; j < r; ++j) {
      const float* row = base + static_cast<size_t>(std::min(j, h - 1)) * stride;
      for (int c = 0; c < n; ++c) acc[c] += row[c];
    }
    for (int y = 0; y < h; ++y) {
      const float* add = base + static_cast<size_t>(std::min(y + r, h - 1)) * stride;
      const float* sub = base + static_cast<size_t>(std::max(y - r - 1, 0)) * stride;
      float* o = out + static_cast<size_t>(y) * stride;
      for (int c = 0; c < n; ++c) {
        acc[c] += add[c] - sub[c];
        o[c] = acc[c] * inv;
      }
    }
  });
}

void BoxBlurPass(float* plane, float* scratch, int w, int h, int r) {
  if (r <= 0) return;
  BoxBlurH(scratch, plane, w, h, r);
  BoxBlurV(plane, scratch, w, h, r);
}

}  // namespace filters_detail

using namespace filters_detail;

void GaussianBlur(float* plane, int w, int h, float sigma) {
  if (!(sigma >= 0.5f) || !plane || w <= 0 || h <= 0) return;
  int sizes[3];
  BoxSizesForGauss(sigma, sizes);
  int radii[3];
  for (int i = 0; i < 3; ++i) radii[i] = (sizes[i] - 1) / 2;
  float* planes[1] = {plane};
  // The vertical stages have read every input row at or above y before row
  // y of the result comes out, so it can go straight back into the plane.
  auto load = [&](int, int y, float* row) {
    const float* src = plane + static_cast<size_t>(y) * w;
    std::copy(src, src + w, row);
  };
  BoxBlur3Fused(planes, 1, w, h, radii, load, [&](int y, int x, int n, float* const* outs) {
    std::copy(outs[0], outs[0] + n, plane + static_cast<size_t>(y) * w + x);
  });
}

void BlurMask(float* mask, int w, int h, float sigma) { GaussianBlur(mask, w, h, sigma); }

namespace filters_detail {

void BlurRadii4(float sigma, int w, int h, int radii[3]) {
  int sizes[3];
  BoxSizesForGauss(sigma, sizes);
  for (int i = 0; i < 3; ++i) radii[i] = (sizes[i] - 1) / 2;
  if (DebugOn())
    DebugLine("GaussianBlur4: " + std::to_string(w) + "x" + std::to_string(h) + " sigma=" + F6(sigma) +
              " radii=[" + std::to_string(radii[0]) + "," + std::to_string(radii[1]) + "," +
              std::to_string(radii[2]) + "]");
}

}  // namespace filters_detail

void GaussianBlur4(float* image, int w, int h, float sigma) {
  if (!(sigma >= 0.5f)) {
    if (DebugOn()) DebugLine("GaussianBlur4: SKIPPED sigma=" + F6(sigma) + " < 0.5");
    return;
  }
  if (!image || w <= 0 || h <= 0) return;
  int radii[3];
  BlurRadii4(sigma, w, h, radii);

  // All memory is taken before the image is touched.
  const size_t n = PlaneSize(w, h);
  Scratch block_mem(3 * n * sizeof(float));
  float* block = block_mem.as<float>();
  float* planes[3] = {block, block + n, block + 2 * n};

  // The channels are split from the image row by row as the horizontal
  // passes need them. Channel 0 is never read or written.
  auto load = [&](int c, int y, float* row) {
    const float* p = image + 4 * static_cast<size_t>(y) * w + 1 + c;
    for (int x = 0; x < w; ++x) row[x] = p[4 * x];
  };
  BoxBlur3Fused(planes, 3, w, h, radii, load, [&](int y, int x, int count, float* const* outs) {
    float* p = image + 4 * (static_cast<size_t>(y) * w + x);
    for (int i = 0; i < count; ++i, p += 4) {
      p[1] = outs[0][i];
      p[2] = outs[1][i];
      p[3] = outs[2][i];
    }
  });
}

}  // namespace hostweave
