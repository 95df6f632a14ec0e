#pragma once
// Where a rewrap changed the plate, and putting the plate's own grain back.
// A reference pixel (x, y) pairs with output pixel (x + offset x, y + offset y).
#include <vector>

#include "src/image_buf.h"

namespace uvgrain {

// Soft mask (w x h floats, region of the output covered by the shifted
// reference) of opaque output pixels that differ from the reference.
bool build_rewrap_diff_mask(const hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                            int offset_x, int offset_y, float sensitivity, std::vector<float>& mask,
                            int& x0, int& y0, int& w, int& h);

// The difference mask's blur, and the alpha below which it is cut to zero.
constexpr float kDiffMaskSigma = 1.5f;
constexpr float kDiffMaskMinAlpha = 1e-4f;

// build_rewrap_diff_mask without its last step, the cut of values over
// pixels of alpha below kDiffMaskMinAlpha, for a caller that skips those
// pixels itself as it reads the mask.
bool build_rewrap_diff_mask_uncut(const hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                                  int offset_x, int offset_y, float sensitivity, std::vector<float>& mask,
                                  int& x0, int& y0, int& w, int& h);

// build_rewrap_diff_mask_uncut's mask over the box (x0, y0, w, h) of its
// region that holds every value above `negligible`: inside the box the
// values are the same to the bit, outside it none is above `negligible`.
// Only the pixels whose colour differs from the reference and the blur's
// reach around them are worked on. False when there is no region or no
// pixel differs (the whole mask is then 0).
bool build_rewrap_diff_mask_near_changes(const hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                                         int offset_x, int offset_y, float sensitivity, float negligible,
                                         std::vector<float>& mask, int& x0, int& y0, int& w, int& h);

// Replaces the output with the mask: (v, v, v, 1) on opaque pixels,
// transparent black elsewhere.
void show_rewrap_diff_mask(hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                           int offset_x, int offset_y, float sensitivity);

// Zeroes mask values whose image pixel has an alpha below threshold.
void kill_mask_off_head(std::vector<float>& mask, int w, int h, int x0, int y0,
                        const hostweave::ImageBuf& image, float threshold);

void clear_image(hostweave::ImageBuf& image);

// Adds the plate's fine detail back where the output lost it (or shows the
// mask of where it would).
void reinject_plate_grain(hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                          int offset_x, int offset_y, float size, float amount, float sensitivity,
                          bool show_mask, bool tight_box);

}  // namespace uvgrain

namespace kx2 {

void show_rewrap_diff_mask(hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                           int offset_x, int offset_y, float sensitivity);
void reinject_plate_grain(hostweave::ImageBuf& output, const hostweave::ImageBuf& reference,
                          int offset_x, int offset_y, float size, float amount, float sensitivity,
                          bool show_mask);

}  // namespace kx2
