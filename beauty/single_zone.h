// The CPU retouch of one beauty zone: key the skin inside the zone's mask,
// shape the mask, smooth the skin, restore grain, shift the colour and blend
// the result back through the mask; also the zone debug views.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "beauty/zone_mask.h"

namespace kx2 {

struct BeautyGlobalConfig;
struct BeautyZoneConfig;

// Scratch buffers shared by the zones of one pass; they only grow.
struct BeautyScratch {
    std::vector<float> key;     // keyer mask, >= n
    std::vector<float> mask;    // working mask, >= n
    std::vector<float> smooth;  // retouched image, >= 4n
    std::vector<float> ext;     // extended source, >= 4n
    std::vector<float> remove;  // a remove colour's mask, >= n once a zone has one

    void ensure_size(size_t n);
};

// True when none of the zone's retouch controls does anything (no smoothing,
// shine, grain or colour shift): such a zone leaves the frame as it was.
bool zone_controls_all_zero(const BeautyZoneConfig& zone);

// frame_out and frame_in are width x height images (alpha, red, green, blue)
// and may be the same buffer. exclusion and post may be null; with global
// null the keyer is on and no debug view is chosen; with scratch null the
// buffers are made for the call.
void process_single_zone(float* frame_out, const float* frame_in, const ZoneMask& zone_mask,
                         const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width, int height,
                         const BeautyGlobalConfig* global, BeautyScratch* scratch, const ZoneMask* post);

// process_single_zone, then after(y0, y1) once over every band of the rows
// it may have changed when the retouch is done with them: for a caller that
// hands the changed rows on (the cropped zone copies them back into the
// frame), in the same parallel loop as the retouch's last step where it
// can. Rows it is not called for are left as frame_out held them.
void process_single_zone_then(float* frame_out, const float* frame_in, const ZoneMask& zone_mask,
                              const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width, int height,
                              const BeautyGlobalConfig* global, BeautyScratch* scratch, const ZoneMask* post,
                              const std::function<void(int, int)>& after);

// process_single_zone_then for a caller that has already found the rows of
// zone_mask holding a value above 0: [zone_rows[0], zone_rows[1]), empty
// (zone_rows[1] <= zone_rows[0]) when none does. The retouch then does not
// look for them again.
void process_single_zone_then(float* frame_out, const float* frame_in, const ZoneMask& zone_mask,
                              const ZoneMask* exclusion, const BeautyZoneConfig& zone, int width, int height,
                              const BeautyGlobalConfig* global, BeautyScratch* scratch, const ZoneMask* post,
                              const int zone_rows[2], const std::function<void(int, int)>& after);

}  // namespace kx2
