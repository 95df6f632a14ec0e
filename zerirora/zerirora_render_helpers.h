// Small image functions around Zerirora: the skin matte of a segmentation
// plane in the work-buffer grid, the hair choke and hair test of render's
// occlusion stage, and the debug overlay (status banner, offset sticks,
// tracked points).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "src/image_buf.h"

namespace kx2 {

struct ZeriroraViz {
    int32_t state = 0;  // 0 disabled, 1 no fold for this frame, 2 offsets applied
    int32_t frame = -1;
    int32_t frame_count = 0;
    float max_offset = 0.0f;
    float chin_dy = 0.0f;
    int32_t chin_count = 0;
};

// Planes hold one class byte per cell (1 skin, 2 hair); the crop box x0, y0,
// x1, y1 places the plane in the frame's pixels. Images are A, R, G, B floats.
bool build_zerirora_skin_argb(const uint8_t* plane, int plane_w, int plane_h, const float* crop, const float* src,
                              size_t src_count, int img_w, int img_h, std::vector<float>& out);
void choke_occseg_hair(std::vector<uint8_t>& plane, int plane_w, int plane_h, int passes);
bool occseg_plate_is_hair(const uint8_t* plane, int plane_w, int plane_h, const float* crop, int src_w, int src_h,
                          float x, float y, int plate_w, int plate_h);

// The banner's text for a state (at most 95 characters).
std::string zerirora_banner_text(const ZeriroraViz& viz);
void draw_zerirora_banner(hostweave::ImageBuf& img, const ZeriroraViz& viz, bool rows_up = false);
void draw_zerirora_sticks(hostweave::ImageBuf& img, const float* start, const float* end, int count, int stride,
                          const float* weights);
// Tracks over an atlas that fills the image; rows_up: the image's rows run
// bottom-up, so atlas row 0 is its last row.
void draw_zerirora_tracks(hostweave::ImageBuf& img, const float* birth, const float* pos, int track_count,
                          int frame, int atlas_side, bool rows_up = false);

}  // namespace kx2
