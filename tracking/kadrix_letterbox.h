// The detection core's input: the frame scaled without distortion into a
// square, centred, padded with mid-grey, as planar RGB in [0, 1]; and the
// mapping of letterbox points back to frame pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace kx2 {

constexpr int kKadrixInputSize = 640;

struct LetterboxInfo {
    float scale = 0.f;
    float pad_x = 0.f;
    float pad_y = 0.f;
    int32_t src_width = 0;
    int32_t src_height = 0;
    int32_t size = 0;
    float aspect = 1.f;
};

// Geometry of a w x h frame in a T x T letterbox (content size included).
LetterboxInfo letterbox_geometry(int w, int h, int T, float aspect, int* content_w = nullptr,
                                 int* content_h = nullptr);

// Letterbox point to frame pixel, clamped into the frame (NaN becomes 0).
void letterbox_to_frame(const LetterboxInfo& info, float u, float v, float& x, float& y);

// Packed BGR to ARGB bytes.
void bgr_to_argb8(const uint8_t* bgr, int width, int height, std::vector<uint8_t>& out);

// Pixels are four channels per pixel (alpha, red, green, blue) of 8-bit,
// 16-bit or float depth, told by the row stride. Not reentrant: it reuses
// one process-wide working image (the V1 track's lock serialises callers).
LetterboxInfo LetterboxPreprocess(const void* pixels, int width, int height, int stride, int T,
                                  std::vector<float>& out, float aspect);

}  // namespace kx2
