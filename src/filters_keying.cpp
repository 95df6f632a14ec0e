// HSL conversion, the range and distance keys, and mask choking.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "src/filters_box.h"
#include "src/filters_scratch.h"
#include "src/image_filters.h"

namespace hostweave {
namespace {

// Expects k in 0..1, which the callers ensure; 0.25 gives 0.0625 * 2.5 = 0.15625, and 0.5 stays
// 0.5.
inline float Smoothstep(float k) { return k * k * (3.f - 2.f * k); }

// Tolerances at 0.99 or more switch their axis practically off.
inline float NormaliseSoftness(float p) { return p < 0.99f ? std::max(p, 0.001f) : 100.f; }

inline float RangeDistance(float v, float lo, float hi) {
  if (v < lo) return lo - v;
  if (v > hi) return v - hi;
  return 0.f;
}

}  // namespace

// Hue is a fraction of a turn, counted in sixths from the largest channel. Greys return early,
// keeping HSL's default hue and saturation, which also keeps the divisions by d away from zero.
HSL RGBtoHSL(float r, float g, float b) {
  const float mx = std::max(r, std::max(g, b));
  const float mn = std::min(r, std::min(g, b));
  const float d = mx - mn;
  HSL out;
  out.lightness = (mx + mn) / 2.f;
  if (d < 1e-6f) return out;
  out.saturation = out.lightness > 0.5f ? d / (2.f - mx - mn) : d / (mx + mn);
  float hue;
  if (mx == r) {
    hue = (g - b) / d;
    // Keeps hue from going negative: (1, 0, 0.5) gives -0.5 + 6 = 5.5 sixths, about 0.917.
    if (g < b) hue += 6.f;
  } else if (mx == g) {
    hue = (b - r) / d + 2.f;
  } else {
    hue = (r - g) / d + 4.f;
  }
  out.hue = hue / 6.f;
  return out;
}

namespace {

inline float HueChannel(float p, float q, float t) {
  if (t < 0.f) t += 1.f;
  if (t > 1.f) t -= 1.f;
  if (t < 1.f / 6.f) return p + (q - p) * 6.f * t;
  if (t < 0.5f) return q;
  if (t < 2.f / 3.f) return p + (q - p) * (2.f / 3.f - t) * 6.f;
  return p;
}

}  // namespace

// q and p are the highest and lowest channel values, with l halfway between; each channel reads
// the same curve a third of a turn apart. HueChannel wraps by one turn only, so h must lie in
// 0..1.
void HSLtoRGB(float h, float s, float l, float& r, float& g, float& b) {
  if (s < 1e-6f) {
    r = g = b = l;
    return;
  }
  const float q = l < 0.5f ? l * (1.f + s) : l + s - l * s;
  const float p = 2.f * l - q;
  r = HueChannel(p, q, h + 1.f / 3.f);
  g = HueChannel(p, q, h);
  b = HueChannel(p, q, h - 1.f / 3.f);
}

// Signed shortest way round from b to a: 0.95 against 0.05 gives 0.9 - 1 = -0.1. One wrap suffices
// for hues in 0..1.
float HueDistance(float a, float b) {
  float d = a - b;
  if (d > 0.5f) d -= 1.f;
  if (d < -0.5f) d += 1.f;
  return d;
}

// The mask is 1 inside the range on all three axes and falls to 0 once one axis is a full
// tolerance outside; the worst axis alone decides.
void ComputeKeyerMask(float* mask, const float* image, int w, int h, const HSL& key_a,
                      const HSL& key_b, float soft_h, float soft_s, float soft_l) {
  if (!mask || !image || w <= 0 || h <= 0) return;
  // The hue range is the shorter arc from key_a to key_b.
  const float dh = HueDistance(key_b.hue, key_a.hue);
  // Hues 0.9 and 0.2 give dh 0.3, centre 1.05 wrapped to 0.05, and half 0.15. A pixel at hue 0.3
  // is then 0.1 outside, so a tolerance of 0.2 yields a mask of 0.5 if the other axes fit.
  float centre = key_a.hue + dh / 2.f;
  if (centre < 0.f) centre += 1.f;
  if (centre > 1.f) centre -= 1.f;
  const float half = std::fabs(dh) / 2.f;
  const float s_lo = std::min(key_a.saturation, key_b.saturation);
  const float s_hi = std::max(key_a.saturation, key_b.saturation);
  const float l_lo = std::min(key_a.lightness, key_b.lightness);
  const float l_hi = std::max(key_a.lightness, key_b.lightness);
  const float sh = NormaliseSoftness(soft_h), ss = NormaliseSoftness(soft_s),
              sl = NormaliseSoftness(soft_l);
  const size_t n = filters_detail::PlaneSize(w, h);
  for (size_t i = 0; i < n; ++i) {
    const float* p = image + 4 * i;
    const HSL c = RGBtoHSL(p[1], p[2], p[3]);
    const float eh = std::max(0.f, std::fabs(HueDistance(c.hue, centre)) - half);
    const float es = RangeDistance(c.saturation, s_lo, s_hi);
    const float el = RangeDistance(c.lightness, l_lo, l_hi);
    const float e = std::min(1.f, std::max(eh / sh, std::max(es / ss, el / sl)));
    mask[i] = Smoothstep(1.f - e);
  }
}

// Like ComputeKeyerMask with a single colour for the range: the mask is 1 at the key itself, not
// 0, and fades from there without a plateau.
void ComputeRemoveMask(float* mask, const float* image, int w, int h, const HSL& key,
                       float soft_h, float soft_s, float soft_l) {
  if (!mask || !image || w <= 0 || h <= 0) return;
  const float sh = NormaliseSoftness(soft_h), ss = NormaliseSoftness(soft_s),
              sl = NormaliseSoftness(soft_l);
  const size_t n = filters_detail::PlaneSize(w, h);
  for (size_t i = 0; i < n; ++i) {
    const float* p = image + 4 * i;
    const HSL c = RGBtoHSL(p[1], p[2], p[3]);
    const float eh = std::fabs(HueDistance(c.hue, key.hue)) / sh;
    const float es = std::fabs(c.saturation - key.saturation) / ss;
    const float el = std::fabs(c.lightness - key.lightness) / sl;
    const float e = std::min(1.f, std::max(eh, std::max(es, el)));
    mask[i] = Smoothstep(1.f - e);
  }
}

// Blurs a copy, then remaps it around a threshold that a positive amount raises, shrinking the
// mask, and a negative one lowers, growing it. Amount 40 blurs with sigma 6 and ramps from 0.55 to
// 0.85.
void ChokeMask(float* mask, int w, int h, float amount) {
  // NaN counts as no choke, like an amount too small to matter.
  if (!(std::fabs(amount) >= 0.5f)) return;
  if (!mask || w <= 0 || h <= 0) return;
  const size_t n = filters_detail::PlaneSize(w, h);
  filters_detail::Scratch blurred_mem(n * sizeof(float));
  float* blurred = blurred_mem.as<float>();
  std::memcpy(blurred, mask, n * sizeof(float));
  // The floor matters because a sigma below 0.5 is a no-op: amount 2 would otherwise ask for 0.3.
  GaussianBlur(blurred, w, h, std::max(0.5f, 0.15f * std::fabs(amount)));
  float centre = amount / 200.f + 0.5f;
  // With centre held in 0.01..0.99, the ramp cut off at 0 or 1 still spans about 0.16, so the
  // division below never meets a zero width.
  centre = std::min(centre, 0.99f);
  centre = std::max(centre, 0.01f);
  const float low = std::max(centre - 0.15f, 0.f);
  const float high = std::min(centre + 0.15f, 1.f);
  for (size_t i = 0; i < n; ++i) {
    const float v = blurred[i];
    if (v <= low)
      mask[i] = 0.f;
    else if (v >= high)
      mask[i] = 1.f;
    else
      mask[i] = Smoothstep((v - low) / (high - low));
  }
}

}  // namespace hostweave
