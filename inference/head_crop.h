// The square head crop every head network sees, the plain [0, 1] tensor of
// the 518 networks, and the binding and decoding of the dense head
// network's outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "inference/person_box.h"

namespace kx2 {

constexpr int32_t kHeadCropSide = 518;
constexpr size_t kHeadCropPixels = 518u * 518u;          // 268,324
constexpr size_t kHeadTensorFloats = 3u * kHeadCropPixels;  // 804,972

struct HeadCrop {
    float cx = 0.f;
    float cy = 0.f;
    float height = 0.f;
    float aspect = 1.f;  // crop height per crop width
    int32_t image_width = 0;
    int32_t image_height = 0;
    float x0 = 0.f, y0 = 0.f, x1 = 0.f, y1 = 0.f;  // whole numbers
};

// The dense head network's result for one crop; P = map_width x map_height.
struct DensePrediction {
    std::vector<float> canonical;   // 3 x P planar
    std::vector<float> confidence;  // P
    std::vector<float> mask;        // P, 0 or 1
    std::vector<float> normal;      // 3 x P or empty
    std::vector<float> seg;         // 6 x P or empty
    std::vector<float> occseg;      // 8 x P or empty
    std::vector<uint8_t> in_frame;  // P or empty
    int32_t map_width = 518;
    int32_t map_height = 518;
    float crop_cx = 0.f;
    float crop_cy = 0.f;
    float crop_scale = 0.f;  // crop pixels per map pixel

    DensePrediction() = default;
    DensePrediction(DensePrediction&&) = default;
    DensePrediction& operator=(DensePrediction&&) = default;
    DensePrediction(const DensePrediction&) = default;
    DensePrediction& operator=(const DensePrediction&) = default;
};

HeadCrop compute_head_crop(const HeadBox& head, int32_t image_width, int32_t image_height,
                           float aspect);
// The crop of the given height (width height / aspect) centred on (cx, cy),
// its corners rounded to whole pixels.
HeadCrop head_crop_around(float cx, float cy, float height, int32_t image_width, int32_t image_height,
                          float aspect);

// Resamples the crop rectangle into size x size RGB bytes (size <= 0: 518);
// mask (optional) gets 1 where the pixel centre lies inside the frame.
void extract_head_crop_rgb518(const uint8_t* frame, int32_t width, int32_t height,
                              const HeadCrop& crop, std::vector<uint8_t>& image, int32_t size,
                              std::vector<uint8_t>* mask);

void a1_sapiens2_preprocess(const std::vector<uint8_t>& image, std::vector<float>& tensor);

// Slots of the dense head network's outputs.
struct A1Slots {
    const float* canonical = nullptr;
    const float* conf = nullptr;
    const float* normal = nullptr;
    const float* mask = nullptr;
    const float* seg = nullptr;
    const float* occseg = nullptr;
};

// Binds one output by name (substring) or, failing that, by channel count.
// Returns the slot it took (nullptr when ignored).
const float** bind_a1_output(const std::string& name, const float* data, int64_t c, int64_t h,
                             int64_t w, A1Slots& slots, int32_t& map_height, int32_t& map_width);

// Output vectors holding exactly a slot's values (the same pointer), which
// a1_postprocess may move from instead of copying.
struct A1SlotBuffers {
    std::vector<float>* canonical = nullptr;
    std::vector<float>* normal = nullptr;
    std::vector<float>* seg = nullptr;
    std::vector<float>* occseg = nullptr;
    // Turned into the prediction's confidence and mask in place.
    std::vector<float>* conf = nullptr;
    std::vector<float>* mask = nullptr;
};

DensePrediction a1_postprocess(const A1Slots& slots, int32_t map_height, int32_t map_width,
                               const HeadCrop& crop, const A1SlotBuffers& movable = A1SlotBuffers());

}  // namespace kx2
