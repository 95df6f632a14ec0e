// SAM2 prompt points, hole filling of the chosen mask and the encoder
// tensor, shared by the isolation step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kx2 {

constexpr int32_t kSam2Side = 1024;
constexpr int32_t kSam2MaxPoints = 32;

struct Sam2Prompts {
    float coords[kSam2MaxPoints * 2] = {};
    float labels[kSam2MaxPoints];
    int32_t count = 0;
    Sam2Prompts() {
        for (float& l : labels) l = -1.f;
    }
};

// n grid points over the inner 70% of box (x0, y0, x1, y1 in crop pixels),
// scaled by (sx, sy) into encoder pixels; reports in crop pixels.
void add_grid_points(const float box[4], int32_t n, Sam2Prompts& prompts, float label, float sx,
                     float sy, std::vector<std::pair<float, float>>* positives,
                     std::vector<std::pair<float, float>>* negatives);

// Background not connected to the border (value <= 0) becomes 1.
void fill_mask_holes(std::vector<float>& mask, int32_t width, int32_t height);

// The N x N RGB crop, nearest-sampled to 1024 x 1024, ImageNet-normalised.
void sam2_encoder_tensor(const std::vector<uint8_t>& image, int32_t n, std::vector<float>& tensor);

// Index of the best of three mask scores; ties keep the lower index.
int32_t sam2_best_mask(const float scores[3]);

// Blacks out every crop pixel whose nearest mask value is 0 or below.
void sam2_paint(std::vector<uint8_t>& image, int32_t n, const float* mask1024);

}  // namespace kx2
