// Edge-aware skin smoothing: a domain-transform recursive filter run twice
// (a broad base and a fine, more edge-preserving run whose removed detail is
// added back at the zone's detail weight), an optional local-contrast stop,
// and an optional shine reduction keyed in CIE LCh between a skin tone and
// white. Images are four floats a pixel (alpha, red, green, blue).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx2 {

struct BeautyZoneConfig;

struct SkinSmoothParams {
    bool skip = true;           // neither smoothing nor shine
    float sigma = 0.f;          // spatial sigma of the smoothing, pixels
    float detail = 1.f;         // weight of the fine detail added back
    int32_t contrast_radius = 0;
    float contrast = 0.f;       // 0 or 0.5..1
    float shine = 0.f;          // 0..1
    float shine_sigma = 0.f;    // pixels
    int32_t footprint = 8;      // margin the smoothing reads around the mask
};

// The skin tone of the shine key (8-bit 255, 174, 149).
constexpr float kShineSkin[3] = {1.0f, 0.6823530f, 0.5843138f};

SkinSmoothParams skin_smooth_params(const BeautyZoneConfig& zone);

// out = in, smoothed over the mask's bounding rectangle grown by the
// footprint; the mask only chooses the rectangle. out and in must differ.
void skin_smooth(float* out, const float* in, const float* mask, int width, int height,
                 const SkinSmoothParams& params);

// Widens box {x0, y0, x1, y1} (inclusive) over the pixels of rows [y0, y1)
// of the mask (width pixels a row) that choose skin_smooth's rectangle.
void skin_smooth_mask_box(const float* mask, int width, int y0, int y1, int box[4]);

// skin_smooth with the mask's box already found (skin_smooth_mask_box over
// every row, starting from {width, height, -1, -1}).
void skin_smooth_in_box(float* out, const float* in, const int bounds[4], int width, int height,
                        const SkinSmoothParams& params);

// skin_smooth_in_box for a caller that reads out only where the mask is
// above skin_smooth_mask_box's threshold (inside `bounds`): out is written
// over the smoothing's rectangle (bounds grown by its footprint) and left as
// it was elsewhere, where skin_smooth_in_box copies `in`. When nothing is
// smoothed every pixel is a copy, as there.
void skin_smooth_in_box_only(float* out, const float* in, const int bounds[4], int width, int height,
                             const SkinSmoothParams& params);

// Smooths a whole image (out and in must differ).
void skin_smooth_image(float* out, const float* in, int width, int height, const SkinSmoothParams& params);

// Feedback factor of one domain-transform iteration.
float skin_smooth_inv(float sigma, int iteration, int iterations);

// The contrast term's map on its own: e (width x height) = the sum over red,
// green and blue of the maximum minus the minimum in the (2 radius + 1)^2
// window around each pixel (clipped to the image), of an image of four
// floats a pixel, packed.
void skin_contrast_map(float* e, const float* img, int width, int height, int radius);

// bounds {x0, y0, x1, y1} inclusive grown by margin and clipped: rect {left,
// top, right, bottom}, right and bottom exclusive. False when x1 < x0 or y1 < y0.
bool skin_smooth_rect(const int bounds[4], int width, int height, int margin, int rect[4]);

// The shine step on pixels [begin, end) of out (four floats a pixel): the
// colour pulled towards c1's ratio of d where the result keys as shine;
// c1 and d are the shine's base and its twice-filtered copy, t the amount.
void skin_shine_mix(float* out, const float* c1, const float* d, size_t begin, size_t end, float t);

// The shine key's box and widths (hue, chroma, lightness).
void skin_shine_key(float lower[3], float upper[3], float width[3]);

// sRGB colour to (hue, chroma, lightness) scaled to about 0..1.
void shine_lch(const float rgb[3], float hcl[3]);

}  // namespace kx2
