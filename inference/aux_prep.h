// Preparation and decoding of the point-map, lip segmentation and body
// key-point networks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kx2 {

constexpr int32_t kPointmapW = 768;
constexpr int32_t kPointmapH = 1024;
constexpr size_t kPointmapTensorFloats = 3u * 1024u * 768u;
constexpr int32_t kLipSegClasses = 29;
constexpr size_t kLipSegLogits = 29u * 1024u * 768u;  // 22,806,528

void pointmap_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                         std::vector<float>& tensor);
// output: 3 planes of 1024 x 768; points: width x height x 3 (X, Y, Z).
void pointmap_postprocess(const float* output, float scale, int32_t width, int32_t height,
                          std::vector<float>& points);

// rect: x0, y0, x1, y1 (x1, y1 exclusive) in frame pixels.
void lip_seg_preprocess(const uint8_t* frame, int32_t width, int32_t height, const int32_t rect[4],
                        std::vector<float>& tensor);
void lip_seg_postprocess(const float* logits, int32_t rect_w, int32_t rect_h,
                         std::vector<uint8_t>& labels);

// The body crop of a box: origin and step (frame pixels per input pixel).
struct RtmposeCrop {
    double ox = 0.0, oy = 0.0, step = 0.0;
};
constexpr int32_t kRtmposeW = 288;
constexpr int32_t kRtmposeH = 384;
constexpr int32_t kRtmposePoints = 17;
bool rtmpose_crop(const float box[4], RtmposeCrop& crop);
void rtmpose_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                        const RtmposeCrop& crop, std::vector<float>& tensor);
// simcc_x: 17 x 576, simcc_y: 17 x 768 (rows of at least that many values).
void rtmpose_decode(const float* simcc_x, const float* simcc_y, const RtmposeCrop& crop,
                    std::vector<float>& keypoints, std::vector<float>& scores);

}  // namespace kx2
