#pragma once
// CPU image filters: box-approximated Gaussian blurs, a median filter,
// resampling, HSL keys, mask shaping and compositing.
//
// Layouts: a plane is w x h floats, row-major, stride w, top row first.
// A four-channel image is w x h pixels of four floats: channel 0 alpha,
// channels 1..3 red, green, blue (not the r, g, b, a order of
// hostweave::Pixel), stride w pixels. Destinations and sources never overlap.
// Every function is stateless; the blurs and the median use short-lived
// worker threads (see parallel_range.h) and allocate their scratch per call.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace hostweave {

// Bit 2 turns on the filters' debug lines. Nothing in the product sets it.
extern std::atomic<int32_t> g_debug_mask;

// Where debug lines go; the default writes them to the system log with the
// prefix "[ImageFilters] ". Null restores the default.
using FilterLogSink = void (*)(const char* line);
void SetFilterLogSink(FilterLogSink sink);

// Blurs (lower half).
void GaussianBlur(float* plane, int w, int h, float sigma);
void BlurMask(float* mask, int w, int h, float sigma);
void GaussianBlur4(float* image, int w, int h, float sigma);
void MedianFilter4(float* dst, const float* src, int w, int h, float radius);

// Resampling.
void Downsample2x4(float* dst, const float* src, int w, int h);
void DownsampleArgb4(float* dst, const float* src, int src_w, int src_h, int dst_w, int dst_h);
void Upsample2x4(float* dst, const float* src, int src_w, int src_h, int dst_w, int dst_h);

// Hue (fraction of a turn), saturation, lightness.
struct HSL {
  float hue = 0.f;
  float saturation = 0.f;
  float lightness = 0.f;
};

HSL RGBtoHSL(float r, float g, float b);
void HSLtoRGB(float h, float s, float l, float& r, float& g, float& b);
float HueDistance(float a, float b);

// Keys and mask shaping (upper half).
void ComputeKeyerMask(float* mask, const float* image, int w, int h, const HSL& key_a,
                      const HSL& key_b, float soft_h, float soft_s, float soft_l);
void ComputeRemoveMask(float* mask, const float* image, int w, int h, const HSL& key,
                       float soft_h, float soft_s, float soft_l);
void ChokeMask(float* mask, int w, int h, float amount);

// Compositing.
void GrainPreserve(float* dst, const float* src, int w, int h, float sigma, float amount);
void ColorCorrect(float* image, int w, int h, float hue_degrees, float saturation_percent,
                  float lightness_percent);
void MaskedComposite(float* dst, const float* src, const float* mask, int w, int h);
void MaskExtendSource4(float* dst, const float* src, const float* mask, int w, int h,
                       float unused);

// MaskExtendSource4 in two steps, for a caller that already walks the
// pixels in bands as it makes the mask: the mask-weighted sums of each band
// of pixels (AddMaskFillSums over its pixels in order, on a fresh
// MaskFillSums), then the fill from the sums of bands that together cover
// every pixel of the image once, in any order. The same bytes as
// MaskExtendSource4.
struct MaskFillSums {
  double wsum = 0.0, sums[3] = {0.0, 0.0, 0.0};
  double magnitude[4] = {0.0, 0.0, 0.0, 0.0};  // the sums of |term|
  int lowest_bit = 0x7fffffff;  // binary exponent of the lowest place any term uses
  bool finite = true;
};
void AddMaskFillSums(MaskFillSums& s, const float* src, const float* mask, size_t begin, size_t end);
void MaskExtendSource4FromSums(float* dst, const float* src, const float* mask, int w, int h,
                               const MaskFillSums* bands, size_t band_count);
float OverlayBlend(float base, float blend);
void FreqSeparation(float* dst, const float* src, int w, int h, float blur_radius,
                    float beauty_amount, float extract_sigma);

}  // namespace hostweave
