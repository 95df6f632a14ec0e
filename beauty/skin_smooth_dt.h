// The domain-transform recursive filter of the skin smoothing (internal to
// the beauty library).
#pragma once

#include <cstddef>
#include <vector>

#include "beauty/band_loops.h"

namespace kx2 {

// Three iterations in place on a w x h image of four floats a pixel; red,
// green and blue are filtered (channel 0 is left in an unspecified state).
// The derivatives come from the image as given: 1 + sigma_s / sigma_r x the
// summed colour differences to the left (upper) pixel, plus k x edge at the
// pixel when edge (w x h) is given.
void dt_blur(float* img, int w, int h, float sigma_s, float sigma_r, const float* edge, float k);

// One image of dt_blur_images with its own range sigma and edge term. With
// src given, the image filtered is src (w x h, row y at src + y x
// src_stride floats) and img (packed) only receives the result, as if src
// had been copied into it first.
struct DtImage {
    float* img;
    float sigma_r;
    const float* edge;  // may be null
    float k;
    const float* src = nullptr;
    size_t src_stride = 0;
};

// dt_blur of several images of the same size and spatial sigma at once;
// each comes out as dt_blur alone would give it.
void dt_blur_images(const DtImage* images, int count, int w, int h, float sigma_s);

// dt_blur_images as loops appended to `loops`, for a caller that runs them
// together with loops of its own. `scratch` holds dt_blur_scratch_floats
// floats; it and the images must outlive the loops.
size_t dt_blur_scratch_floats(int count, int w, int h, float sigma_s);
void append_dt_blur_loops(std::vector<BandLoop>& loops, const DtImage* images, int count, int w, int h,
                          float sigma_s, float* scratch);

// exp(x) for the filter's feedback coefficients, within two units in the
// last place of std::exp; NaN and values below -87.3 give exp(-87.3), about
// 1.2e-38. Vectorisable.
float dt_exp(float x);

}  // namespace kx2
