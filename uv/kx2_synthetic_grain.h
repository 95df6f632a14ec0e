#pragma once
// Procedural film grain for pixels a rewrap changed: per-channel value noise
// shaped by a luminance response and kept inside [0, alpha] by a limiter.
// Deterministic for a seed, frame and pixel position.
#include <cstdint>

#include "src/image_buf.h"

namespace kx2 {

struct SyntheticGrainSettings {
    float intensity = 0.05f;
    float size = 0.5f;
    float softness = 0.4f;
    float saturation = 0.6f;
    float amp_r = 0.9f, amp_g = 1.0f, amp_b = 1.4f;
    float size_r = 0.5f, size_g = 0.75f, size_b = 2.0f;
    int32_t colorspace = 1;  // 0 linear, 1 Rec.709 / sRGB, 2 ACEScct
    float shadow = 1.6f;
    float mid = 1.0f;
    float hi = 0.25f;
    float midpoint = 0.4f;
    float dark_rolloff = 0.1f;
    int32_t seed = 0;
    float mix = 1.0f;
    float aspect = 1.0f;
};

// Grain over the pixels where image differs from reference (difference mask).
void apply_rewrap_synthetic_grain(hostweave::ImageBuf& image, const hostweave::ImageBuf& reference,
                                  int offset_x, int offset_y, float sensitivity,
                                  const SyntheticGrainSettings& settings, double time,
                                  double frame_rate, float downsample, float pixel_aspect);

// Grain over the image, weighted by strength x mask where a mask (mask_w x
// mask_h floats placed at mask_x0, mask_y0) is given.
void apply_synthetic_grain_in_place(hostweave::ImageBuf& image, int offset_x, int offset_y,
                                    double time, double frame_rate, float downsample,
                                    float pixel_aspect, const SyntheticGrainSettings& settings,
                                    const float* mask, int mask_x0, int mask_y0, int mask_w,
                                    int mask_h, float strength);

}  // namespace kx2

// One row of value noise in [-1, 1].
void grain_noise_scalar_scanline(float* out, int count, float y, uint32_t seed, float inverse_cell,
                                 bool two_octaves, int x_start, float x_scale, float y_scale);
