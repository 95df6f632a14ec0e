// Settings handed from render to the beauty pass: one record per zone plus
// the global keyer, colour shift and remove colours the zones fall back on.
#pragma once

#include <cstdint>
#include <vector>

namespace kx2 {

struct Rgb8 {
    uint8_t r = 0, g = 0, b = 0;
};

struct BeautyGlobalConfig {
    Rgb8 keyer_dark;
    Rgb8 keyer_light;
    float hue_tol = 0.f, sat_tol = 0.f, light_tol = 0.f, keyer_blur = 0.f;
    float hue_shift = 0.f, sat_shift = 0.f, light_shift = 0.f;
    Rgb8 remove1;
    float remove1_hue_tol = 0.f, remove1_sat_tol = 0.f, remove1_light_tol = 0.f;
    Rgb8 remove2;
    float remove2_hue_tol = 0.f, remove2_sat_tol = 0.f, remove2_light_tol = 0.f;
};

struct BeautyZoneConfig {
    bool enabled = false;
    bool mask_shown = false;
    float offset_x = 0.f, offset_y = 0.f;
    float blur_radius = 0.f;
    float amount = 0.f;
    float smoothing = 0.f;
    float skin_detail = 0.f;
    float contrast = 0.f;
    float shine = 0.f;
    float resolution_scale = 1.f;   // set by set_skin_scale
    float skin_scale = 1.f;         // set by set_skin_scale
    float grain_preserve = 0.f;
    float grain_size = 0.f;
    float mask_choke = 0.f;
    float mask_blur = 0.f;
    float fixed_blur_size = 10.f;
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
    bool add_eye_sides = false;
    std::vector<float> painted_weights;   // 17821 values when a painted zone is loaded
};

// For all 14 zones: resolution scale max(1, min(width, height)) / 1080 and
// the given skin scale.
void set_skin_scale(BeautyZoneConfig* zones, int width, int height, float scale);

}  // namespace kx2
