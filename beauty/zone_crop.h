// A zone's retouch run on the part of the frame it can reach: the box of its
// mask grown by the reach of every filter the retouch runs, so that the
// keyer, mask shaping, smoothing, grain and colour steps cost the zone's
// size instead of the frame's. Pixels outside the zone's mask are never
// changed by the retouch, so the rest of the frame is left alone.
#pragma once

#include <vector>

#include "beauty/single_zone.h"
#include "beauty/zone_mask.h"

namespace kx2 {

struct BeautyGlobalConfig;
struct BeautyZoneConfig;

// Pixels a box-approximated Gaussian of this sigma reaches (three passes).
int gauss_reach(float sigma);

// How far outside its mask's box a zone's retouch reads, in pixels.
int zone_reach(const BeautyZoneConfig& zone);

// {x0, y0, x1, y1} inclusive of the mask's values above 0; false when none.
bool mask_box(const ZoneMask& mask, int box[4]);

// mask_box of a mask whose values above 0 all lie inside `within`
// ({x0, y0, x1, y1} inclusive): only that part is read.
bool mask_box_within(const ZoneMask& mask, const int within[4], int box[4]);

// Copies of the frame and masks over one zone's rectangle, reused by the
// zones of a pass.
struct ZoneCropScratch {
    std::vector<float> frame;
    ZoneMask zone, exclusion, post;
    BeautyScratch retouch;
};

// process_single_zone on the frame (width x height, alpha, red, green, blue,
// changed in place) confined to `box` (inclusive, holding every value of the
// zone mask above 0, as mask_box's does) grown by zone_reach.
// Only for the retouch itself: the debug views, which replace the whole
// frame, take process_single_zone. exclusion and post may be null.
void process_zone_cropped(float* frame, const ZoneMask& zone_mask, const int box[4], const ZoneMask* exclusion,
                          const BeautyZoneConfig& zone, int width, int height, const BeautyGlobalConfig& global,
                          ZoneCropScratch& scratch, const ZoneMask* post);

// A zone's mask held in a window of its own, as the pass draws it: the
// value at frame pixel (x, y) of `window` ({x0, y0, x1, y1} inclusive) is
// data[(y - y0) * stride + x - x0]. Used with a box inside the window: the
// mask is the window's values inside the box and 0 everywhere else.
struct ZoneMaskWindow {
    const float* data = nullptr;
    size_t stride = 0;
    int window[4] = {0, 0, -1, -1};
};

// process_zone_cropped of the frame-sized mask holding zone_mask's values
// inside box ({x0, y0, x1, y1} inclusive, inside its window, holding every
// value above 0) and 0 elsewhere, read straight from the window: no
// frame-sized mask is written or cleared for the zone.
void process_zone_cropped(float* frame, const ZoneMaskWindow& zone_mask, const int box[4], const ZoneMask* exclusion,
                          const BeautyZoneConfig& zone, int width, int height, const BeautyGlobalConfig& global,
                          ZoneCropScratch& scratch, const ZoneMask* post);

// BlurMask of a mask that is zero outside a small region, run on that
// region grown by the blur's reach only.
void blur_mask_inside(ZoneMask& mask, float sigma);

// The same for a mask whose values above 0 all lie inside box ({x0, y0, x1,
// y1} inclusive), which is then widened over every pixel the blur wrote.
void blur_mask_inside(ZoneMask& mask, float sigma, int box[4]);

}  // namespace kx2
