// Grain preservation, HSL colour correction, masked compositing, masked
// source extension and frequency-separation smoothing.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "src/filters_box.h"
#include "src/filters_debug.h"
#include "src/filters_scratch.h"
#include "src/image_filters.h"
#include "src/parallel_range.h"

namespace hostweave {

using filters_detail::DebugLine;
using filters_detail::DebugOn;
using filters_detail::F6;
using filters_detail::PlaneSize;

namespace {

inline float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// NaN shifts and amounts are treated as "no change".
inline float FiniteOrZero(float v) { return std::isfinite(v) ? v : 0.f; }

void CopyImage(float* dst, const float* src, size_t n) { std::memcpy(dst, src, n * 4 * sizeof(float)); }

// fn(begin, end) over pixel ranges of whole rows of a w x h image, the rows
// spread over the row workers.
template <class Fn>
void ForPixelRows(int w, int h, Fn&& fn) {
  ParallelRows(h, w, [&](int y0, int y1) {
    fn(static_cast<size_t>(y0) * static_cast<size_t>(w), static_cast<size_t>(y1) * static_cast<size_t>(w));
  });
}

std::string LayerStats(const char* label, const float* img, int w, int h) {
  const size_t n = PlaneSize(w, h);
  const size_t step = std::max<size_t>(1, n / 10000);
  double sum = 0.0;
  size_t count = 0;
  float mn = 0.f, mx = 0.f;
  bool first = true;
  for (size_t i = 0; i < n; i += step) {
    for (int c = 1; c <= 3; ++c) {
      const float v = img[4 * i + c];
      sum += v;
      ++count;
      if (first || v < mn) mn = v;
      if (first || v > mx) mx = v;
      first = false;
    }
  }
  const double avg = count ? sum / static_cast<double>(count) : 0.0;
  return std::string(label) + F6(avg) + " min=" + F6(mn) + " max=" + F6(mx);
}

}  // namespace

void GrainPreserve(float* dst, const float* src, int w, int h, float sigma, float amount) {
  if (!(amount >= 0.001f)) return;  // negative, tiny or NaN
  if (!dst || !src || w <= 0 || h <= 0) return;
  const float k = amount / 100.f;
  // dst += k * (src - blur(src)) in the colour channels, clamped to [0, 1].
  auto add_detail = [&](float& d, float s, float blurred) { d = Clamp(d + k * (s - blurred), 0.f, 1.f); };
  if (!(sigma >= 0.5f)) {
    // No blur: the detail is src - src (zero, or NaN where src is not finite).
    if (filters_detail::DebugOn()) DebugLine("GaussianBlur4: SKIPPED sigma=" + F6(sigma) + " < 0.5");
    ForPixelRows(w, h, [&](size_t a, size_t b) {
      for (size_t i = a; i < b; ++i)
        for (int c = 1; c <= 3; ++c) add_detail(dst[4 * i + c], src[4 * i + c], src[4 * i + c]);
    });
    return;
  }
  // The blur reads its rows straight from src and hands each blurred row to
  // the blend, so neither a blurred copy of the image nor a loop of its own
  // for the copy or the blend is needed; the values are those of
  // GaussianBlur4 on a copy of src.
  int radii[3];
  filters_detail::BlurRadii4(sigma, w, h, radii);
  const size_t n = PlaneSize(w, h);
  filters_detail::Scratch block_mem(3 * n * sizeof(float));
  float* block = block_mem.as<float>();
  float* planes[3] = {block, block + n, block + 2 * n};
  auto load = [&](int c, int y, float* row) {
    const float* p = src + 4 * static_cast<size_t>(y) * w + 1 + c;
    for (int x = 0; x < w; ++x) row[x] = p[4 * x];
  };
  filters_detail::BoxBlur3Fused(planes, 3, w, h, radii, load, [&](int y, int x, int count, float* const* outs) {
    const size_t first = static_cast<size_t>(y) * w + x;
    float* d = dst + 4 * first;
    const float* s = src + 4 * first;
    for (int i = 0; i < count; ++i, d += 4, s += 4) {
      add_detail(d[1], s[1], outs[0][i]);
      add_detail(d[2], s[2], outs[1][i]);
      add_detail(d[3], s[3], outs[2][i]);
    }
  });
}

void ColorCorrect(float* image, int w, int h, float hue_degrees, float saturation_percent,
                  float lightness_percent) {
  hue_degrees = FiniteOrZero(hue_degrees);
  saturation_percent = FiniteOrZero(saturation_percent);
  lightness_percent = FiniteOrZero(lightness_percent);
  if (std::fabs(hue_degrees) < 0.01f && std::fabs(saturation_percent) < 0.01f &&
      std::fabs(lightness_percent) < 0.01f)
    return;
  if (!image || w <= 0 || h <= 0) return;
  const size_t n = PlaneSize(w, h);
  const float dh = hue_degrees / 360.f;
  const float ds = saturation_percent / 100.f;
  const float dl = lightness_percent / 100.f;
  for (size_t i = 0; i < n; ++i) {
    float* p = image + 4 * i;
    const HSL c = RGBtoHSL(p[1], p[2], p[3]);
    float hue = c.hue + dh;
    if (hue < 0.f) hue += 1.f;
    if (hue > 1.f) hue -= 1.f;
    HSLtoRGB(hue, Clamp(c.saturation + ds, 0.f, 1.f), Clamp(c.lightness + dl, 0.f, 1.f), p[1], p[2],
             p[3]);
  }
}

void MaskedComposite(float* dst, const float* src, const float* mask, int w, int h) {
  if (!dst || !src || !mask || w <= 0 || h <= 0) return;
  const size_t n = PlaneSize(w, h);
  for (size_t i = 0; i < n; ++i) {
    const float m = mask[i];
    if (!(m >= 0.001f)) continue;
    for (int c = 1; c <= 3; ++c) {
      const size_t j = 4 * i + c;
      dst[j] = m * src[j] + (1.f - m) * dst[j];
    }
  }
}

void MaskExtendSource4(float* dst, const float* src, const float* mask, int w, int h, float) {
  if (!dst || !src || !mask || w <= 0 || h <= 0) return;
  const size_t n = PlaneSize(w, h);
  // Double sums: millions of small weighted terms must not lose precision.
  // The terms are added in pixel order (the mean's bytes depend on it);
  // runs of pixels that add nothing are passed over a block at a time, as
  // most of a zone's mask is zero.
  double wsum = 0.0, sums[3] = {0.0, 0.0, 0.0};
  auto add = [&](size_t i) {
    const float m = mask[i];
    if (!(m > 0.01f)) return;
    wsum += m;
    for (int c = 0; c < 3; ++c) sums[c] += static_cast<double>(m * src[4 * i + 1 + c]);
  };
  constexpr size_t kBlock = 16;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    bool any = false;
    for (size_t j = 0; j < kBlock; ++j) any |= mask[i + j] > 0.01f;
    if (!any) continue;
    for (size_t j = 0; j < kBlock; ++j) add(i + j);
  }
  for (; i < n; ++i) add(i);
  if (wsum < 1.0) {
    ForPixelRows(w, h, [&](size_t a, size_t b) { CopyImage(dst + 4 * a, src + 4 * a, b - a); });
    return;
  }
  float mean[3];
  for (int c = 0; c < 3; ++c) mean[c] = static_cast<float>(sums[c] / wsum);
  ForPixelRows(w, h, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const float a = std::min(1.f, 2.f * mask[i]);
      dst[4 * i] = src[4 * i];
      for (int c = 0; c < 3; ++c) {
        const size_t j = 4 * i + 1 + c;
        dst[j] = a * src[j] + (1.f - a) * mean[c];
      }
    }
  });
}

float OverlayBlend(float base, float blend) {
  return base < 0.5f ? 2.f * base * blend : 1.f - 2.f * (1.f - base) * (1.f - blend);
}

void FreqSeparation(float* dst, const float* src, int w, int h, float blur_radius,
                    float beauty_amount, float extract_sigma) {
  if (!dst || !src || w <= 0 || h <= 0) return;
  const size_t n = PlaneSize(w, h);
  const bool dbg = DebugOn();
  if (dbg)
    DebugLine("FreqSeparation: " + std::to_string(w) + "x" + std::to_string(h) +
              " blur_radius=" + F6(blur_radius) + " beauty_amount=" + F6(beauty_amount));
  if (!(blur_radius >= 0.5f)) {  // NaN included
    if (dbg) DebugLine("FreqSeparation: PASSTHROUGH (blur_radius < 0.5)");
    CopyImage(dst, src, n);
    return;
  }

  filters_detail::Scratch extract_mem(4 * n * sizeof(float));
  filters_detail::Scratch low_mem(4 * n * sizeof(float));
  float* extract = extract_mem.as<float>();
  float* low = low_mem.as<float>();

  if (dbg) DebugLine("FreqSeparation: Step 1a \xE2\x80\x94 extractLow blur sigma=" + F6(extract_sigma));
  CopyImage(extract, src, n);
  GaussianBlur4(extract, w, h, extract_sigma);

  if (dbg)
    DebugLine("FreqSeparation: Step 1b \xE2\x80\x94 median(r=" + F6(blur_radius) +
              ") + Gaussian(sigma=" + F6(blur_radius) + ")");
  MedianFilter4(low, src, w, h, blur_radius);
  GaussianBlur4(low, w, h, blur_radius);

  const float amt = Clamp(FiniteOrZero(beauty_amount) / 100.f, -1.f, 1.f);
  const float retain = amt >= 0.f ? (1.f - amt) * (1.f - amt) * (1.f - amt) : 1.f - 2.f * amt;
  if (dbg) DebugLine("FreqSeparation: amt=" + F6(amt) + " detailRetain=" + F6(retain));
  if (dbg) {
    DebugLine(LayerStats("FreqSeparation: source  avg=", src, w, h));
    DebugLine(LayerStats("FreqSeparation: extractLow avg=", extract, w, h));
    DebugLine(LayerStats("FreqSeparation: low     avg=", low, w, h));
  }

  for (size_t i = 0; i < n; ++i) {
    dst[4 * i] = src[4 * i];
    for (int c = 1; c <= 3; ++c) {
      const size_t j = 4 * i + c;
      const float e = extract[j];
      const float d = std::fabs(e) < 0.001f ? 0.f : (Clamp(src[j] / e, 0.f, 4.f) - 1.f) / 2.f;
      const float detail = Clamp(0.5f + d * retain, 0.f, 1.f);
      dst[j] = OverlayBlend(low[j], detail);
    }
  }
  if (dbg) {
    DebugLine(LayerStats("FreqSeparation: output  avg=", dst, w, h));
    DebugLine("FreqSeparation: DONE");
  }
}

}  // namespace hostweave
