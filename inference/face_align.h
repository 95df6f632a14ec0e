// Five-point face alignment for the identity network, and the person-box
// crop and heatmap decoding of the pose network that yields a head box.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inference/person_box.h"

namespace kx2 {

constexpr float kArcfaceTemplate[5][2] = {{38.2946f, 51.6963f}, {73.5318f, 51.5014f},
                                          {56.0252f, 71.7366f}, {41.5493f, 92.3655f},
                                          {70.7299f, 92.2041f}};
constexpr int32_t kSapiensInW = 576;
constexpr int32_t kSapiensInH = 768;
constexpr size_t kSapiensTensorFloats = 3u * 768u * 576u;  // 1,327,104

// Least-squares similarity from the five points to the template scaled to
// size; m = [a, -b, tx; b, a, ty]. False (m untouched) for degenerate points.
bool arcface_estimate_norm(const float kx[5], const float ky[5], int32_t size, float m[6]);

// Aligned size x size crop, planes R, G, B, (byte - 127.5) / 127.5, -1
// outside the frame.
bool arcface_norm_crop_chw(const uint8_t* frame, int32_t width, int32_t height, const float kx[5],
                           const float ky[5], int32_t size, std::vector<float>& tensor);

void sapiens_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                        const PersonBox& person, float padding, std::vector<float>& tensor,
                        float& x0, float& y0, float& sx, float& sy);

// Heatmaps: k maps of h x w floats. Writes the head box corners and score.
bool sapiens_postprocess(const float* heatmaps, int32_t k, int32_t h, int32_t w, float x0,
                         float y0, float sx, float sy, HeadBox& head);

}  // namespace kx2
