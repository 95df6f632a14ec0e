// Input tensors of the three detectors and the decoding of their outputs
// into boxes in frame pixels. Frames are 8-bit BGR, rows packed, top row
// first; tensors are planar floats for a batch of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "inference/person_box.h"

namespace kx2 {

struct RFDETRConfig {
    static constexpr float MEAN[3] = {123.675f, 116.28f, 103.53f};
    static constexpr float STD[3] = {58.395f, 57.12f, 57.375f};
    static constexpr int32_t SIZE = 384;
    static constexpr int32_t QUERIES = 300;
};

struct SCRFDConfig {
    static constexpr int32_t STRIDES[3] = {8, 16, 32};
    static constexpr int32_t SIZE = 640;
    // Anchors of stride index k: (640 / stride)^2 cells, two anchors each.
    static constexpr int32_t anchors(int k) { return (SIZE / STRIDES[k]) * (SIZE / STRIDES[k]) * 2; }
};

constexpr int32_t kRtmdetSize = 640;
constexpr size_t kRtmdetTensorFloats = 3u * 640u * 640u;  // 1,228,800
constexpr size_t kRfdetrTensorFloats = 3u * 384u * 384u;  // 442,368

// Whole frame stretched to dst_w x dst_h, planes R, G, B, each
// (value - mean) / std (null mean = 0, null std = 1).
void resize_and_normalise_chw(const uint8_t* frame, int32_t width, int32_t height, float* dst,
                              int32_t dst_w, int32_t dst_h, const float* mean, const float* stdev);

// RTMDet: frame into the top-left corner of a grey 640 x 640 canvas.
void rtmdet_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                       std::vector<float>& tensor, float& scale, float& pad_x, float& pad_y);
// dets: n x 5 (x0, y0, x1, y1, score in input pixels); labels may be null.
std::vector<PersonBox> rtmdet_postprocess(const float* dets, const float* labels, int64_t n,
                                          float scale, float pad_x, float pad_y,
                                          int32_t frame_height, int32_t frame_width,
                                          float score_threshold, float containment_threshold);

// Greedy suppression in the given order; frame_area 0 switches the
// large-box exemption off.
std::vector<PersonBox> nms(const std::vector<PersonBox>& boxes, float iou_threshold,
                           float containment_threshold, float frame_area);

void scrfd_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                      std::vector<float>& tensor, float& scale);
// Arrays per stride index; each entry must hold SCRFDConfig::anchors(k)
// values (x4 for boxes, x10 for key points). Null key points leave them zero.
std::vector<PersonBox> scrfd_postprocess(const float* const scores[3], const float* const boxes[3],
                                         const float* const kps[3], float scale,
                                         float score_threshold);

void rfdetr_preprocess(const uint8_t* frame, int32_t width, int32_t height,
                       std::vector<float>& tensor);
// boxes: 300 x 4 (cx, cy, w, h as fractions); logits: 300 x 2.
std::vector<PersonBox> rfdetr_postprocess(const float* boxes, const float* logits,
                                          int32_t frame_width, int32_t frame_height,
                                          float score_threshold);

}  // namespace kx2
