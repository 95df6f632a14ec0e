#pragma once
// The records the face reshape passes between the render driver, the field
// build and the field's application. Free of OpenCV so that the effect can
// include it cheaply.
//
// Image-space conventions of every reshape record: x to the right, y down,
// row 0 at the top of the picture whatever the host's row order. Offsets are
// backward: output pixel (x, y) takes the source colour at (x + dx, y + dy).
#include <cstdint>
#include <vector>

namespace kx2 {

// The user's reshape settings; the initial values are the record's defaults
// and the fields marked fixed are reached by no parameter.
struct ReshapeSettings {
    float slim = 0.f;           // cheek slimming strength (negative widens)
    float chin = 0.f;           // chin lift, millimetres of head-up motion
    float lift_center = 0.f;    // lifted segment position along the lower contour, -1..1
    float lift_width = 0.5f;    // width of the lifted segment
    float lift_inside = 0.25f;  // inside reach of the lift, fraction of face length
    float lift_soft = 0.5f;     // soft fade at each end of the lifted segment
    float ear_height = 0.f;     // upper cheek pin shift, percent of face length
    float chin_width = 0.35f;   // lower cheek pin separation relative to the hold width
    float temple = 0.7f;        // temple protection
    float jaw = 0.6f;           // jaw emphasis
    float far = 1.0f;           // far-cheek falloff
    float midline_width = 0.35f;  // fixed
    float hold = 1.06f;         // feature-hold hull scale about its centroid
    float outer = 1.3f;         // background reach
    float ramp = 0.28f;         // fixed
    float slim_blur = 0.1f;     // fixed
    float slim_gamma = 1.0f;    // fixed
    float chin_reach = 0.55f;   // outside reach of the lift, fraction of face length
    float chin_band = 0.35f;    // fixed
    float chin_blur = 0.11f;    // fixed
    float chin_angle = 0.f;     // lift direction, degrees from screen up, + toward right
    int32_t grid_step = 4;      // fixed: requested pixels per grid cell
    bool contour_guided = true;   // fixed
    bool slim_along_axis = true;  // fixed
};

// One frame's projected head; n is the head model's vertex count.
struct ReshapeFrame {
    std::vector<float> points;    // 2n: x, y in output pixels, top-down rows
    std::vector<float> normal_z;  // n: camera-space normal z (negative faces the camera)
    std::vector<float> slim_px;   // n: pixels moved by 1 mm along the slimming direction
    float up[2] = {0.f, 0.f};     // pixels moved by 1 mm along the head's up axis
    float turn = 0.f;             // head rotation element (row 2, column 0)
};

// The warp of one frame. Per-pixel planes are row-major, width x height.
struct ReshapeField {
    int32_t width = 0;
    int32_t height = 0;
    float scale = 1.f;                    // fold-protection factor already applied
    std::vector<float> offsets;           // dx, dy per pixel (backward)
    std::vector<uint8_t> hold_mask;       // 255 inside the feature hold
    std::vector<uint8_t> face_mask;       // 255 inside the face hull
    std::vector<uint8_t> outer_mask;      // 255 inside the background limit
    std::vector<float> lift_guide;        // start, centre, end, arrow tip (x, y each)
    std::vector<float> cheek_pins;        // x, y pairs
    std::vector<float> source_contour;    // x, y pairs, pinned face contour
    std::vector<float> achieved_contour;  // x, y pairs, where each source point lands
    std::vector<float> slim_influence;    // one per pixel, 0..1
    std::vector<float> lift_influence;    // one per pixel, 0..1
};

}  // namespace kx2
