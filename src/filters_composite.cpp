// Grain preservation, HSL colour correction, masked compositing, masked
// source extension and frequency-separation smoothing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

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

namespace {

// The mask-weighted sums of MaskExtendSource4 over a run of pixels, each
// term added in pixel order, and what it takes to tell whether every one of
// those additions was exact.
using MeanSums = MaskFillSums;
static_assert(std::numeric_limits<int>::max() == 0x7fffffff, "MaskFillSums starts lowest_bit at INT_MAX");

// Notes a float term: its magnitude and the exponent of its last mantissa
// place (2^(e - 150) for a normal float, 2^-149 below).
inline void NoteTerm(MeanSums& s, int which, float t) {
  if (t == 0.f) return;
  uint32_t bits;
  std::memcpy(&bits, &t, 4);
  const int e = static_cast<int>((bits >> 23) & 0xFF);
  if (e == 0xFF) s.finite = false;
  s.lowest_bit = std::min(s.lowest_bit, e == 0 ? -149 : e - 150);
  s.magnitude[which] += std::fabs(static_cast<double>(t));
}

// The sums over pixels [begin, end) in pixel order. With `note`, also the
// terms' magnitudes and places.
template <bool kNote>
void AddMeanTerms(MeanSums& s, const float* src, const float* mask, size_t begin, size_t end) {
  auto add = [&](size_t i) {
    const float m = mask[i];
    if (!(m > 0.01f)) return;
    s.wsum += m;
    if (kNote) NoteTerm(s, 0, m);
    for (int c = 0; c < 3; ++c) {
      const float t = m * src[4 * i + 1 + c];
      s.sums[c] += static_cast<double>(t);
      if (kNote) NoteTerm(s, 1 + c, t);
    }
  };
  // Runs of pixels that add nothing are passed over a block at a time, as
  // most of a zone's mask is zero.
  constexpr size_t kBlock = 16;
  size_t i = begin;
  for (; i + kBlock <= end; i += kBlock) {
    bool any = false;
    for (size_t j = 0; j < kBlock; ++j) any |= mask[i + j] > 0.01f;
    if (!any) continue;
    for (size_t j = 0; j < kBlock; ++j) add(i + j);
  }
  for (; i < end; ++i) add(i);
}

// True when every partial sum of the terms, in any order, is a double
// exactly: all terms are whole multiples of 2^lowest_bit and their
// magnitudes add up to well below 2^53 of those (a factor of two spare for
// the rounding of the magnitudes' own sum). Then the pixel-order sums equal
// the exact ones, and so do sums taken band by band and added up.
bool MeanSumsExact(const MeanSums& s) {
  if (!s.finite) return false;
  if (s.lowest_bit == std::numeric_limits<int>::max()) return true;  // no term
  const double limit = std::ldexp(1.0, 52 + s.lowest_bit);
  for (double m : s.magnitude)
    if (!(m <= limit)) return false;
  return true;
}

}  // namespace

void AddMaskFillSums(MaskFillSums& s, const float* src, const float* mask, size_t begin, size_t end) {
  AddMeanTerms<true>(s, src, mask, begin, end);
}

void MaskExtendSource4(float* dst, const float* src, const float* mask, int w, int h, float) {
  if (!dst || !src || !mask || w <= 0 || h <= 0) return;
  // The bands of rows add their own terms at the same time.
  const std::vector<std::pair<int, int>> parts = ParallelRowsParts(h, w);
  std::vector<MeanSums> bands(parts.size());
  ParallelRange(static_cast<int>(parts.size()), 1, [&](int p0, int p1) {
    for (int p = p0; p < p1; ++p) {
      const auto& rows = parts[static_cast<size_t>(p)];
      AddMeanTerms<true>(bands[static_cast<size_t>(p)], src, mask, static_cast<size_t>(rows.first) * w,
                         static_cast<size_t>(rows.second) * w);
    }
  });
  MaskExtendSource4FromSums(dst, src, mask, w, h, bands.data(), bands.size());
}

void MaskExtendSource4FromSums(float* dst, const float* src, const float* mask, int w, int h,
                               const MaskFillSums* bands, size_t band_count) {
  if (!dst || !src || !mask || w <= 0 || h <= 0) return;
  const size_t n = PlaneSize(w, h);
  // Double sums: millions of small weighted terms must not lose precision.
  // The mean's bytes are those of the terms added in pixel order. When
  // every addition is exact (the usual case: the terms are floats of
  // similar size) the bands' sums added up, in any order, are the
  // pixel-order sums, and otherwise the terms are added again in pixel
  // order on this thread.
  // The bound over all the terms holds for every part of them.
  MeanSums all, total;
  for (size_t b = 0; b < band_count; ++b) {
    const MeanSums& band = bands[b];
    all.finite = all.finite && band.finite;
    all.lowest_bit = std::min(all.lowest_bit, band.lowest_bit);
    for (int k = 0; k < 4; ++k) all.magnitude[k] += band.magnitude[k];
  }
  if (MeanSumsExact(all)) {
    for (size_t b = 0; b < band_count; ++b) {
      const MeanSums& band = bands[b];
      total.wsum += band.wsum;
      for (int c = 0; c < 3; ++c) total.sums[c] += band.sums[c];
    }
  } else {
    AddMeanTerms<false>(total, src, mask, 0, n);
  }
  const double wsum = total.wsum;
  const double* const sums = total.sums;
  if (wsum < 1.0) {
    ForPixelRows(w, h, [&](size_t a, size_t b) { CopyImage(dst + 4 * a, src + 4 * a, b - a); });
    return;
  }
  float mean[3];
  for (int c = 0; c < 3; ++c) mean[c] = static_cast<float>(sums[c] / wsum);
  ForPixelRows(w, h, [&](size_t begin, size_t end) {
    size_t i = begin;
#if defined(__AVX2__) && defined(__FMA__)
    // Eight pixels at a time, two a register, alpha blended back from the
    // source: a src + (1 - a) mean with the second product rounded first,
    // as the compiler contracts the plain loop below (kept for the rest).
    // min_ps(2m, 1) is 2m < 1 ? 2m : 1, as std::min(1, 2m), NaN included.
    const __m256 one = _mm256_set1_ps(1.f), two = _mm256_set1_ps(2.f);
    const __m256 means = _mm256_setr_ps(0.f, mean[0], mean[1], mean[2], 0.f, mean[0], mean[1], mean[2]);
    const __m256i spread[4] = {_mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1), _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3),
                               _mm256_setr_epi32(4, 4, 4, 4, 5, 5, 5, 5), _mm256_setr_epi32(6, 6, 6, 6, 7, 7, 7, 7)};
    for (; i + 8 <= end; i += 8) {
      const __m256 a8 = _mm256_min_ps(_mm256_mul_ps(two, _mm256_loadu_ps(mask + i)), one);
      for (int q = 0; q < 4; ++q) {
        const __m256 a = _mm256_permutevar8x32_ps(a8, spread[q]);
        const size_t j = 4 * (i + 2 * static_cast<size_t>(q));
        const __m256 sv = _mm256_loadu_ps(src + j);
        const __m256 v = _mm256_fmadd_ps(a, sv, _mm256_mul_ps(_mm256_sub_ps(one, a), means));
        _mm256_storeu_ps(dst + j, _mm256_blend_ps(v, sv, 0x11));
      }
    }
#endif
    for (; i < end; ++i) {
      const float a = std::min(1.f, 2.f * mask[i]);
      dst[4 * i] = src[4 * i];
      for (int c = 0; c < 3; ++c) {
        const size_t j = 4 * i + 1 + c;
#if defined(__AVX2__) && defined(__FMA__)
        dst[j] = std::fma(a, src[j], (1.f - a) * mean[c]);
#else
        dst[j] = a * src[j] + (1.f - a) * mean[c];
#endif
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
