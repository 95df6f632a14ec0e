// Settings handed from render to the beauty pass: one record per zone plus
// the global keyer, colour shift and remove colours the zones fall back on.
// Colours are bytes (channel x 255, truncated); the passes divide by 255.
#pragma once

#include <cstdint>
#include <vector>

namespace kx2 {

struct Rgb8 {
    uint8_t r = 0, g = 0, b = 0;
};

// Filled by render from the global beauty parameters every frame. The pass
// itself reads only `enable` and `debug`; the rest reaches the retouch
// through the zone records, which copy it unless a zone overrides it.
struct BeautyGlobalConfig {
    bool enable = false;           // beauty_enable
    Rgb8 keyer_dark;               // beauty_dark_color
    Rgb8 keyer_light;              // beauty_light_color
    float hue_tol = 0.f, sat_tol = 0.f, light_tol = 0.f;  // percent
    float keyer_blur = 0.f;        // pixels
    float hue_shift = 0.f;         // degrees
    float sat_shift = 0.f, light_shift = 0.f;  // percent
    Rgb8 remove1;                  // black turns the remove colour off
    float remove1_hue_tol = 0.f, remove1_sat_tol = 0.f, remove1_light_tol = 0.f;
    Rgb8 remove2;
    float remove2_hue_tol = 0.f, remove2_sat_tol = 0.f, remove2_light_tol = 0.f;
    int32_t debug = 0;             // beauty_debug: 0 off, 1 zone masks, 2 keyer, 3 freq sep
};

struct BeautyZoneConfig {
    bool enabled = false;          // the zone is processed
    bool mask_shown = false;       // show the final mask instead of retouching
    float offset_x = 0.f, offset_y = 0.f;  // mask shift, work-frame pixels (+ right, + down)
    float blur_radius = 0.f;       // read for the parameter set; the pass does not use it
    float amount = 0.f;            // likewise
    float smoothing = 0.f;         // smoothing size, pixels at 1080p
    float skin_detail = 0.f;       // percent of fine detail smoothed away
    float contrast = 0.f;          // 0..100: smoothing stops at local contrast
    float shine = 0.f;             // 0..100
    float resolution_scale = 1.f;  // max(1, min(plate w, h)) / 1080, set by set_skin_scale
    float skin_scale = 1.f;        // the render's downsample factor, set by set_skin_scale
    float grain_preserve = 0.f;    // 0..100
    float grain_size = 0.f;        // pixels
    float mask_choke = 0.f;        // -100..100
    float mask_blur = 0.f;         // pixels
    float fixed_blur_size = 10.f;  // feather of the Face zone's post mask, pixels
    bool keyer_bypass = false;
    bool keyer_override = false;
    Rgb8 keyer_dark;
    Rgb8 keyer_light;
    float hue_tol = 0.f, sat_tol = 0.f, light_tol = 0.f, keyer_blur = 0.f;
    float hue_shift = 0.f, sat_shift = 0.f, light_shift = 0.f;
    bool remove_override = false;
    Rgb8 remove1;
    float remove1_hue_tol = 0.f, remove1_sat_tol = 0.f, remove1_light_tol = 0.f;
    Rgb8 remove2;
    float remove2_hue_tol = 0.f, remove2_sat_tol = 0.f, remove2_light_tol = 0.f;
    bool add_eye_sides = false;    // Eyes only: add the painted eye sides
    std::vector<float> painted_weights;   // custom zones: empty or 17821 values
};

// For all 14 zones: resolution scale max(1, min(width, height)) / 1080 and
// the given downsample factor. A smaller side below 2 counts as 1.
void set_skin_scale(BeautyZoneConfig* zones, int width, int height, float downsample);

}  // namespace kx2
