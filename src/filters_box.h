#pragma once
// Box-pass building blocks of the Gaussian blurs (internal to the filters).

#include <cstddef>

namespace hostweave {
namespace filters_detail {

// Box radius for a Gaussian of this sigma: round(sigma), 1..127. The caller
// has already turned a sigma below 0.5 (or NaN) into a no-op.
int BoxRadiusForSigma(float sigma);

// The three box widths, one per pass (all 2r + 1); writes the debug line.
void BoxSizesForGauss(float sigma, int sizes[3]);

// One horizontal then one vertical box pass of radius r over plane, using
// scratch (w x h floats) in between; the result is back in plane.
void BoxBlurPass(float* plane, float* scratch, int w, int h, int r);

void BoxBlurH(float* dst, const float* src, int w, int h, int r);
void BoxBlurV(float* dst, const float* src, int w, int h, int r);

inline size_t PlaneSize(int w, int h) { return static_cast<size_t>(w) * static_cast<size_t>(h); }

}  // namespace filters_detail
}  // namespace hostweave
